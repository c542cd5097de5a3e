// Colour, vsync and area commands against the running service on a fresh data
// root: the FPGA frames they cause, the change reports the registered host
// receives, nothing for a repeat, and a hostile area count that does not hold
// up the service.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "tests/commands/group10/Group10Loop.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using namespace group10test;

namespace {

// The parameter frames logged so far, as their bytes from the 16-byte
// parameter header on (the LAN header dropped).
std::vector<Bytes> loggedParamFrames(const std::string& path) {
    std::istringstream in(zelvotest::readFile(path));
    std::vector<Bytes> out;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string ms, link, hex;
        fields >> ms >> link >> hex;
        const size_t skip = 2 * (link == "lan" ? 32 : 0);
        if (hex.size() < skip + 34) continue;
        out.push_back(zelvotest::hexBytes(hex.substr(skip)));
    }
    return out;
}

struct SBlock {
    uint16_t code;
    Bytes data;  // the block from its 0xABABABAB header on
};

struct SReport {
    std::vector<SBlock> blocks;
    bool closed = false;
    bool answered = false;
};

// What the host received for the request with `serial` until the closing
// frame of its report or `window` of quiet.
SReport readReport(zelvotest::TcpHostClient& host, uint16_t serial, std::chrono::milliseconds window) {
    SReport report;
    Bytes got;
    for (;;) {
        const Bytes more = host.receiveFor(window);
        if (more.empty()) break;
        got.insert(got.end(), more.begin(), more.end());
        size_t at = 0;
        while (got.size() - at >= 32) {
            const size_t length = got[at + 3] | got[at + 4] << 8;
            if (length < 5 || got.size() - at < length) break;
            const bool ours = (got[at + 13] | got[at + 14] << 8) == serial;
            if (got[at] == 0xEF) report.answered = true;
            if (ours && got[at] == 0xF8 && length == 32 && got[at + 12] == 1) report.closed = true;
            if (ours && got[at] == 0xF8 && length > 40 && got[at + 32] == 0xAB)
                report.blocks.push_back({static_cast<uint16_t>(got[at + 36] | got[at + 37] << 8),
                                         Bytes(got.begin() + static_cast<std::ptrdiff_t>(at + 32),
                                               got.begin() + static_cast<std::ptrdiff_t>(at + length))});
            at += length;
        }
        got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(at));
        if (report.closed) break;
    }
    return report;
}

bool hasBlock(const SReport& r, uint16_t code) {
    for (const SBlock& b : r.blocks)
        if (b.code == code) return true;
    return false;
}

Bytes frame(uint32_t code, const Bytes& payload, uint16_t serial) {
    hostframes::Header h;
    h.mainType = static_cast<uint16_t>(code >> 8);
    h.subCmd = static_cast<uint8_t>(code);
    h.flags = 0x04;  // answer wanted: none comes
    h.serial = serial;
    return hostframes::frame(h, payload);
}

}  // namespace

class ColourService : public testing::Test {
protected:
    void SetUp() override {
        port = zelvotest::tcpPortOf(zelvo);
        ASSERT_GT(port, 0) << zelvo.output();
        ASSERT_TRUE(zelvo.waitForOutput("setDeviceParamReady ready", 120s)) << zelvo.output();
        ASSERT_TRUE(host.connect(port));
        // Registered for active uploads.
        ASSERT_TRUE(host.send(zelvotest::hexBytes("82 00 00 15 00 00 00 00 00 00 00 00 01 00 00 00 FF 00 00 00 01")));
        readReport(host, 0, 500ms);
    }
    std::vector<Bytes> framesSince(size_t before) {
        const auto all = loggedParamFrames(log);
        return std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
    }

    zelvotest::TempRoot root;
    zelvotest::ZelvoProcess zelvo{root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))}};
    zelvotest::TcpHostClient host;
    int port = 0;
    const std::string log = root.path() + "/platform/fpga-frames.log";
};

TEST_F(ColourService, BrightnessReachesTheNetPortsAndTheHostOnce) {
    const size_t before = loggedParamFrames(log).size();
    const Bytes request = frame(0x105000, zelvotest::hexBytes("00 88 13"), 0x0441);
    ASSERT_TRUE(host.send(request));
    const SReport report = readReport(host, 0x0441, 3000ms);
    EXPECT_FALSE(report.answered);
    EXPECT_TRUE(report.closed);
    ASSERT_TRUE(hasBlock(report, 0x3D));
    for (const SBlock& b : report.blocks) {
        ASSERT_EQ(b.code, 0x3D);
        ASSERT_GE(b.data.size(), 32u + 56u);
        EXPECT_EQ(b.data[32], 0) << "group 0";
        EXPECT_EQ(b.data[33] | b.data[34] << 8, 5000);
    }
    EXPECT_TRUE(zelvo.waitForOutput("CHostToArmFrame105000:SSetOGBright groupIdx=0,brightness=5000", 10s));
    ASSERT_TRUE(zelvo.waitForOutput("SetParamToFpga end", 30s));
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        for (const Bytes& f : framesSince(before))
            if (f[16] == 0x80) return true;
        return false;
    })) << "the net-port brightness frames";

    const size_t after = loggedParamFrames(log).size();
    ASSERT_TRUE(host.send(request));
    const SReport again = readReport(host, 0x0441, 1500ms);
    EXPECT_FALSE(again.closed || again.answered || !again.blocks.empty());
    EXPECT_EQ(loggedParamFrames(log).size(), after);
}

TEST_F(ColourService, FrameIntervalReachesTheVsyncFrame) {
    // Take the vsync from the frame interval at 50 Hz, then change the interval.
    ASSERT_TRUE(host.send(frame(0x108501, Bytes{0, 2}, 0x0501)));
    readReport(host, 0x0501, 1500ms);
    ASSERT_TRUE(host.send(frame(0x108503, zelvotest::hexBytes("00 88 13 00 00"), 0x0503)));
    readReport(host, 0x0503, 1500ms);
    const size_t before = loggedParamFrames(log).size();
    ASSERT_TRUE(host.send(frame(0x108503, zelvotest::hexBytes("00 70 17 00 00"), 0x0502)));
    const SReport report = readReport(host, 0x0502, 3000ms);
    EXPECT_TRUE(hasBlock(report, 0x55));
    EXPECT_TRUE(zelvo.waitForOutput("CHostToArmFrame108503:SSetOGFrameInterval groupIdx=0,frameInterval=6000", 10s));
    EXPECT_TRUE(zelvotest::waitUntil([&] {
        for (const Bytes& f : framesSince(before))
            if (f[16] == 0x34 && f.size() >= 25 && f[21] == 0x05 && f[22] == 0xCA && f[23] == 0x1F && f[24] == 0x00)
                return true;
        return false;
    })) << "the vsync frame at 60 Hz: " << [&] {
        std::string seen;
        for (const Bytes& f : framesSince(before)) {
            if (f[16] != 0x34) continue;
            for (size_t i = 0; i < std::min<size_t>(f.size(), 40); ++i) seen += std::to_string(f[i]) + " ";
            seen += "\n";
        }
        return seen;
    }();
}

TEST_F(ColourService, AHostileAreaCountEndsAtOnceAndHeartbeatsAreAnswered) {
    Bytes payload(24, 0);
    put(payload, 8, 0x10001);
    put(payload, 12, 32);
    for (int i = 0; i < 2; ++i) {
        Bytes sub(32, 0);
        sub[9] = static_cast<uint8_t>(i);
        put(sub, 24, 64);
        put(sub, 28, 64);
        payload.insert(payload.end(), sub.begin(), sub.end());
    }
    ASSERT_TRUE(host.send(frame(0x10a806, payload, 0x0601)));
    const Bytes heartbeat = zelvotest::hexBytes("99 99 00 08 00 00 00 00");
    ASSERT_TRUE(host.send(heartbeat));
    const auto start = std::chrono::steady_clock::now();
    Bytes got;
    while (std::chrono::steady_clock::now() - start < 10s) {
        const Bytes more = host.receiveFor(100ms);
        got.insert(got.end(), more.begin(), more.end());
        if (std::search(got.begin(), got.end(), heartbeat.begin(), heartbeat.end()) != got.end()) break;
    }
    EXPECT_NE(std::search(got.begin(), got.end(), heartbeat.begin(), heartbeat.end()), got.end())
        << "the heartbeat is echoed";
    EXPECT_TRUE(zelvo.waitForOutput("CHostToArmFrame10a806:SAddGMultOutputPortAreasHeader: groupIdx=0, isIdx=0, "
                                    "portCnt=65537, subblockLen=32",
                                    10s));
}
