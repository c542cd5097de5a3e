// Creating a screen and switching it off against the running service on a
// fresh data root: the create answer reaches the registered host before any
// report of that request, and the screen enable frame carries the fade time
// of the request that changed it.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using zelvotest::Bytes;

namespace {

// The payloads (after the LAN header) of the parameter frames logged so far.
std::vector<Bytes> loggedPayloads(const std::string& path) {
    std::istringstream in(zelvotest::readFile(path));
    std::vector<Bytes> out;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string ms, link, hex;
        fields >> ms >> link >> hex;
        const size_t skip = 2 * (link == "lan" ? 32 : 0);
        if (hex.size() <= skip) continue;
        out.push_back(zelvotest::hexBytes(hex.substr(skip)));
    }
    return out;
}

// The frames the host receives until the closing report frame of `serial`
// or `window` of quiet, in arrival order.
std::vector<Bytes> hostFrames(zelvotest::TcpHostClient& host, uint16_t serial, std::chrono::milliseconds window) {
    std::vector<Bytes> frames;
    Bytes got;
    bool closed = false;
    while (!closed) {
        const Bytes more = host.receiveFor(window);
        if (more.empty()) break;
        got.insert(got.end(), more.begin(), more.end());
        size_t at = 0;
        while (got.size() - at >= 32) {
            const size_t length = got[at + 3] | got[at + 4] << 8;
            if (length < 5 || got.size() - at < length) break;
            frames.emplace_back(got.begin() + static_cast<std::ptrdiff_t>(at),
                                got.begin() + static_cast<std::ptrdiff_t>(at + length));
            const Bytes& f = frames.back();
            const bool ours = f[0] == 0xF8 && (f[13] | f[14] << 8) == serial;
            if (ours && length == 32 && f[12] == 1) closed = true;
            at += length;
        }
        got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return frames;
}

Bytes request(uint16_t mainType, uint8_t sub, uint16_t serial, bool answer, const Bytes& payload) {
    hostframes::Header h;
    h.mainType = mainType;
    h.subCmd = sub;
    h.flags = answer ? 0x04 : 0x00;
    h.serial = serial;
    return hostframes::frame(h, payload);
}

}  // namespace

TEST(OutputGroupService, CreateAnswersFirstAndTheEnableFrameFadesWithTheNewTime) {
    zelvotest::TempRoot root;
    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
    const int port = zelvotest::tcpPortOf(zelvo);
    ASSERT_GT(port, 0) << zelvo.output();
    ASSERT_TRUE(zelvo.waitForOutput("setDeviceParamReady ready", 120s)) << zelvo.output();

    zelvotest::TcpHostClient host(port);
    ASSERT_TRUE(host.connected());
    ASSERT_TRUE(host.send(zelvotest::hexBytes("82 00 00 15 00 00 00 00 00 00 00 00 01 00 00 00 FF 00 00 00 01")));
    hostFrames(host, 0, 500ms);

    // The default screen 0 exists: the new one is screen 1.
    Bytes create(84, 0);
    create[0] = 1;
    create[4] = 'B';
    create[72] = 0x80;  // 1920 x 1080
    create[73] = 0x07;
    create[76] = 0x38;
    create[77] = 0x04;
    ASSERT_TRUE(host.send(request(0x100c, 0x01, 0x1234, true, create)));
    const std::vector<Bytes> frames = hostFrames(host, 0x1234, 3000ms);
    size_t answerAt = frames.size(), firstReport = frames.size();
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i][0] == 0xEF && answerAt == frames.size()) answerAt = i;
        if (frames[i][0] == 0xF8 && (frames[i][13] | frames[i][14] << 8) == 0x1234 && firstReport == frames.size())
            firstReport = i;
    }
    ASSERT_LT(answerAt, frames.size()) << "no answer";
    EXPECT_EQ(frames[answerAt], zelvotest::hexBytes("EF 00 00 24 00 00 00 F7 34 12 0C 10 01 00 00 00 00 00 00 00 "
                                                    "00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00"));
    ASSERT_LT(firstReport, frames.size()) << "no report";
    EXPECT_LT(answerAt, firstReport) << "the index comes before any report of the request";

    // Screen 1 on with a 700 ms fade: its enable frame carries 700.
    const std::string log = root.path() + "/platform/fpga-frames.log";
    const size_t before = loggedPayloads(log).size();
    ASSERT_TRUE(host.send(request(0x1010, 0x00, 0x2345, false, {1, 1, 0xBC, 0x02})));
    hostFrames(host, 0x2345, 3000ms);
    bool found = false;
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        const auto payloads = loggedPayloads(log);
        for (size_t i = before; i < payloads.size(); ++i) {
            const Bytes& p = payloads[i];
            if (p.size() < 20 || p[16] != 0x81 || p[5] != 1) continue;
            found = true;
            EXPECT_EQ(p[17], 1);
            EXPECT_EQ(p[18] | p[19] << 8, 700);
        }
        return found;
    }, 30s)) << "no screen enable frame for screen 1";
}
