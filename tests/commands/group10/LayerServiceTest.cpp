// A layer command against the running service on a fresh data root: the
// FPGA frames it causes, the change report the registered host receives, and
// nothing at all for a repeat of the same value.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/FpgaFrameLog.h"
#include "tests/commands/group10/Group10Loop.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using namespace group10test;

namespace {

// The command bytes (payload byte 16) of the parameter frames logged so far.
std::vector<uint8_t> loggedCommandBytes(const std::string& path) {
    std::istringstream in(zelvotest::readFile(path));
    std::vector<uint8_t> out;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string ms, link, hex;
        fields >> ms >> link >> hex;
        const size_t at = 2 * ((link == "lan" ? 32 : 0) + 16);
        if (hex.size() >= at + 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(at, 2), nullptr, 16)));
    }
    return out;
}

// What the host received for the request with `serial` (the device's own
// reports, serial 0, are left out).
struct SReport {
    std::vector<uint16_t> blocks;  // block codes of the data frames
    bool opened = false;           // a 32-byte frame with byte 12 = 0
    bool closed = false;           // the 32-byte closing frame (byte 12 = 1)
    bool answered = false;         // an immediate answer (0xEF)
};

// The frames the service sends the host until the closing frame or `window` of quiet.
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
            const bool closing = length == 32 && got[at + 12] == 1;
            if (ours && got[at] == 0xF8) (closing ? report.closed : report.opened) = true;
            if (ours && got[at] == 0xF8 && length > 40 && got[at + 32] == 0xAB)
                report.blocks.push_back(static_cast<uint16_t>(got[at + 36] | got[at + 37] << 8));
            at += length;
        }
        got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(at));
        if (report.closed) break;
    }
    return report;
}

}  // namespace

TEST(LayerService, TransparencyReachesTheFpgaAndTheRegisteredHostOnce) {
    zelvotest::TempRoot root;
    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
    const int port = zelvotest::tcpPortOf(zelvo);
    ASSERT_GT(port, 0) << zelvo.output();
    ASSERT_TRUE(zelvo.waitForOutput("setDeviceParamReady ready", 120s)) << zelvo.output();

    zelvotest::TcpHostClient host(port);
    ASSERT_TRUE(host.connected());
    // Registered for active uploads.
    ASSERT_TRUE(host.send(zelvotest::hexBytes("82 00 00 15 00 00 00 00 00 00 00 00 01 00 00 00 FF 00 00 00 01")));
    readReport(host, 0, 500ms);
    const std::string log = root.path() + "/platform/fpga-frames.log";
    const size_t framesBefore = loggedCommandBytes(log).size();

    hostframes::Header h;
    h.mainType = 0x1027;
    h.subCmd = 0x14;
    h.flags = 0x04;  // answer wanted: none comes
    h.serial = 0x0321;
    const Bytes frame = hostframes::frame(h, layerList(0, 12, 1, {valueRecord(kVideoLayer, 50, 2)}));
    ASSERT_TRUE(host.send(frame));
    const SReport report = readReport(host, 0x0321, 3000ms);
    EXPECT_FALSE(report.answered);
    // The layer block's frames carry the request's serial, then the closing
    // frame of the report.
    EXPECT_TRUE(report.opened);
    EXPECT_TRUE(report.closed);
    EXPECT_FALSE(report.blocks.empty()) << "the layer block's data";
    for (uint16_t code : report.blocks) EXPECT_EQ(code, 0x36);
    ASSERT_TRUE(zelvo.waitForOutput("SetParamToFpga end", 30s));

    const auto bytes = loggedCommandBytes(log);
    const std::vector<uint8_t> sent(bytes.begin() + static_cast<std::ptrdiff_t>(framesBefore), bytes.end());
    const std::set<uint8_t> seen(sent.begin(), sent.end());
    for (uint8_t c : {0x1A, 0x85, 0x48, 0x49, 0x34}) EXPECT_TRUE(seen.count(c)) << std::hex << int(c);

    // The same value again: no frame, no report.
    const size_t framesAfter = bytes.size();
    ASSERT_TRUE(host.send(frame));
    const SReport again = readReport(host, 0x0321, 1500ms);
    EXPECT_FALSE(again.opened || again.closed || again.answered);
    EXPECT_EQ(loggedCommandBytes(log).size(), framesAfter);
}
