// A layer command against the running service on a fresh data root: the
// FPGA frames it causes, the change report the registered host receives, and
// nothing at all for a repeat of the same value.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "tests/commands/group10/Group10Loop.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/RunningService.h"

using namespace std::chrono_literals;
using namespace group10test;

namespace {

// The command bytes (parameter header byte 16) of the FPGA frames logged so far.
std::vector<uint8_t> loggedCommandBytes(const zelvotest::RunningService& service) {
    std::vector<uint8_t> out;
    for (const Bytes& f : service.fpgaFrames())
        if (f.size() > 16) out.push_back(f[16]);
    return out;
}

}  // namespace

TEST(LayerService, TransparencyReachesTheFpgaAndTheRegisteredHostOnce) {
    zelvotest::RunningService service;
    ASSERT_TRUE(service.ready());
    zelvotest::TcpHostClient host = service.registeredHost();
    const size_t framesBefore = loggedCommandBytes(service).size();

    hostframes::Header h;
    h.mainType = 0x1027;
    h.subCmd = 0x14;
    h.flags = 0x04;  // answer wanted: none comes
    h.serial = 0x0321;
    const Bytes frame = hostframes::frame(h, layerList(0, 12, 1, {valueRecord(kVideoLayer, 50, 2)}));
    ASSERT_TRUE(host.send(frame));
    const zelvotest::HostReport report = zelvotest::readHostReport(host, 0x0321, 30s);
    EXPECT_FALSE(report.answered);
    // The layer block's frames carry the request's serial, then the closing
    // frame of the report.
    EXPECT_TRUE(report.opened);
    EXPECT_TRUE(report.closed);
    EXPECT_FALSE(report.blocks.empty()) << "the layer block's data";
    for (const auto& block : report.blocks) EXPECT_EQ(block.code, 0x36);
    ASSERT_TRUE(service.zelvo.waitForOutput("SetParamToFpga end", 30s));

    const auto bytes = loggedCommandBytes(service);
    const std::vector<uint8_t> sent(bytes.begin() + static_cast<std::ptrdiff_t>(framesBefore), bytes.end());
    const std::set<uint8_t> seen(sent.begin(), sent.end());
    for (uint8_t c : {0x1A, 0x85, 0x48, 0x49, 0x34}) EXPECT_TRUE(seen.count(c)) << std::hex << int(c);

    // The same value again: no frame, no report.
    const size_t framesAfter = bytes.size();
    ASSERT_TRUE(host.send(frame));
    const zelvotest::HostReport again = zelvotest::readHostReport(host, 0x0321, 1500ms);
    EXPECT_FALSE(again.opened || again.closed || again.answered);
    EXPECT_EQ(loggedCommandBytes(service).size(), framesAfter);
}
