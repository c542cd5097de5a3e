// Monitoring in the running service, on a fresh PC root whose receiving-card
// file describes 2 ports with 3 and 2 cards: the switch-on at the end of
// start-up, the passes, an edit of the cards, a reading file that goes, the
// pause that a host's receiving-card traffic causes, and the working mode
// that switches monitoring off and on.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using zelvotest::Bytes;

namespace {

constexpr const char* kSwitchOn =
    "monitorSwitchFun switch flag: 1 enableCaptureRecv: 1 enableCaptureDevice: 1 enableCaputreBoard: 0";
constexpr const char* kSwitchOff =
    "monitorSwitchFun switch flag: 0 enableCaptureRecv: 0 enableCaptureDevice: 0 enableCaputreBoard: 0";
constexpr const char* kPass = "RecvDataCaptureThread portcount:";
constexpr const char* kStop = "stopThread!!!";

std::string cardsFile(int firstPortCards, int secondPortCards) {
    auto cards = [](int n) {
        std::string list;
        for (int i = 0; i < n; ++i) list += std::string(i ? "," : "") + "{\"model\":" + std::to_string(100 + i) + "}";
        return list;
    };
    return R"({"ports":[{"boardId":1,"boardType":160,"interfaceId":0,"cards":[)" + cards(firstPortCards) +
           R"(]},{"boardId":1,"boardType":160,"interfaceId":1,"cards":[)" + cards(secondPortCards) + "]}]}";
}

Bytes command(uint32_t code, const Bytes& payload) {
    hostframes::Header h;
    h.mainType = static_cast<uint16_t>(code >> 8);
    h.subCmd = static_cast<uint8_t>(code);
    h.flags = 0;
    return hostframes::frame(h, payload);
}

// The position in the output of the `nth` (0-based) line containing `text`
// at or after line `from`; npos when there is none.
size_t lineAt(const std::vector<std::string>& lines, const std::string& text, size_t from, size_t nth = 0) {
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos && nth-- == 0) return i;
    }
    return std::string::npos;
}

size_t countBetween(const std::vector<std::string>& lines, const std::string& text, size_t from, size_t to) {
    size_t n = 0;
    for (size_t i = from; i < to && i < lines.size(); ++i) n += lines[i].find(text) != std::string::npos;
    return n;
}

class MonitorService : public ::testing::Test {
protected:
    std::vector<std::string> lines() { return zelvo->outputLines(""); }
    // Waits until the output has a line containing `text` at or after line
    // `from`; its position, or npos on time-out.
    size_t waitLine(const std::string& text, size_t from, std::chrono::seconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const size_t at = lineAt(lines(), text, from);
            if (at != std::string::npos || !zelvo->running()) return at;
            std::this_thread::sleep_for(50ms);
        }
        return std::string::npos;
    }
    // Fails the test when the service does not answer behind the frame.
    void exchange(zelvotest::TcpHostClient& host, const Bytes& frame) { zelvotest::exchange(host, frame); }

    zelvotest::TempRoot root;
    std::unique_ptr<zelvotest::ZelvoProcess> zelvo;
};

TEST_F(MonitorService, CapturesAfterStartUpPausesForHostTrafficAndFollowsTheWorkingMode) {
    const std::string cards = root.path() + "/platform/receiving-cards.json";
    zelvotest::writeFile(cards, cardsFile(3, 2));
    zelvo = std::make_unique<zelvotest::ZelvoProcess>(
        root.path(), std::vector<std::string>{std::to_string(zelvotest::freePort(SOCK_DGRAM))});

    // The fresh root's reading files get the service's stand-ins as it
    // starts. The thermal zone's goes at once (its failure is seen below);
    // the samples read the others without a failure.
    const std::string thermalFile = root.path() + "/sys/devices/virtual/thermal/thermal_zone0/temp";
    ASSERT_TRUE(zelvotest::waitUntil([&] { return std::filesystem::exists(thermalFile) || !zelvo->running(); }, 60s));
    ASSERT_TRUE(std::filesystem::remove(thermalFile)) << "no thermal zone stand-in on a fresh root";
    const std::string thermal = "GetRkChipTemperature open file fail";

    const size_t ready = waitLine("setDeviceParamReady ready", 0, 180s);
    ASSERT_NE(ready, std::string::npos);
    const size_t on = waitLine(kSwitchOn, ready);
    ASSERT_NE(on, std::string::npos);
    ASSERT_NE(waitLine("RecvDataCaptureThread portcount:2 recvCount:5", on), std::string::npos);

    // A card less in the file: a following pass finds 4.
    zelvotest::writeFile(cards, cardsFile(3, 1));
    ASSERT_NE(waitLine("RecvDataCaptureThread portcount:2 recvCount:4", on), std::string::npos);

    // Without the thermal zone each device sample logs the failure, a sample
    // about every 10 s.
    ASSERT_TRUE(zelvo->waitForLines(thermal, 2));
    const auto warnings = zelvo->outputLines(thermal);
    EXPECT_GE(zelvotest::logLineTime(warnings[1]) - zelvotest::logLineTime(warnings[0]), 9990ms);
    // Those samples read the other stand-ins.
    for (const char* failure : {"GetMemoryUsage failed", "GetSingleDiskInfo get info failed"})
        EXPECT_EQ(zelvo->outputLines(failure).size(), 0u) << failure;

    // Two receiving-card frames from a host 3 s apart: capture stops at the
    // first and comes back 6 s after the second. A busy machine may keep the
    // frames 6 s apart or more, the capture coming back between them: such a
    // try tells nothing, and once the capture is back the pair goes again.
    zelvotest::TcpHostClient host(zelvotest::tcpPortOf(*zelvo));
    ASSERT_TRUE(host.connected());
    const Bytes toCards = command(0x00cd00, zelvotest::hexBytes("00 00 01 00 04 00 09 09 09 09"));
    std::vector<std::string> all;
    bool within = false;
    for (int attempt = 0; attempt < 5 && !within; ++attempt) {
        const size_t beforeFirst = lines().size();
        const auto firstSent = std::chrono::steady_clock::now();
        exchange(host, toCards);
        std::this_thread::sleep_for(3s);
        const auto secondSent = std::chrono::system_clock::now();
        exchange(host, toCards);
        within = std::chrono::steady_clock::now() - firstSent < 6s;
        const size_t stop = waitLine(kStop, beforeFirst);
        ASSERT_NE(stop, std::string::npos);
        size_t restarted = waitLine(kPass, stop);
        while (!within && restarted != std::string::npos &&
               zelvotest::logLineTime(lines()[restarted]) < secondSent + 6s - 10ms)
            restarted = waitLine(kPass, restarted + 1);
        ASSERT_NE(restarted, std::string::npos);
        all = lines();
        if (!within) continue;
        EXPECT_EQ(countBetween(all, kStop, beforeFirst, restarted), 1u);
        EXPECT_GE(zelvotest::logLineTime(all[restarted]), secondSent + 6s - 10ms);
        EXPECT_NE(all[restarted].find("recvCount:4"), std::string::npos);
    }
    EXPECT_TRUE(within) << "no two frames reached the service within 6 s in five tries";

    // Working mode 2 switches monitoring off, any other mode on again.
    const size_t beforeModes = all.size();
    exchange(host, command(0x006801, {2}));
    const size_t off = waitLine(kSwitchOff, beforeModes);
    ASSERT_NE(off, std::string::npos);
    exchange(host, command(0x006801, {0}));
    const size_t onAgain = waitLine(kSwitchOn, off);
    ASSERT_NE(onAgain, std::string::npos);
    all = lines();
    EXPECT_EQ(countBetween(all, kStop, off, onAgain), 2u) << "both capture threads stopped";
    EXPECT_EQ(countBetween(all, kPass, off, onAgain), 0u);
    const size_t passAgain = waitLine(kPass, onAgain);
    ASSERT_NE(passAgain, std::string::npos);
    EXPECT_NE(lines()[passAgain].find("recvCount:4"), std::string::npos);
}

}  // namespace
