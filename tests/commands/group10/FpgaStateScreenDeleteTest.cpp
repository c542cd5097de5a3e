// A screen deleted on the built `zelvo` leaves the FPGA as a pull and plug of
// the main board and a start on the saved package find it. Screen 0 of a
// fresh service holds the main board's net ports, so their brightness entries
// (the better-grey flag of the screen's colour) and their areas change with
// the delete. Each case deletes screen 0, so each starts a service of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ByteWriter.h"
#include "platform/FpgaParamAddress.h"
#include "tests/commands/group10/FpgaFrameLogFollower.h"
#include "tests/commands/group10/FpgaServiceState.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/RunningService.h"

using zelvotest::Bytes;

namespace {

constexpr uint8_t kBrightColour = 0x80;
constexpr size_t kPayload = 32;  // a parameter frame's payload, in the frame log's bytes

// The better-grey flags of the net ports' brightness entries the FPGA holds
// (payload byte 17 = 1: the net-port form; entries of 8 bytes from byte 22,
// the flag in the fifth).
std::vector<int> netportGreyFlags(const platform::FpgaParamState& fpga) {
    std::vector<int> flags;
    for (const auto& [place, frame] : fpga.settings()) {
        if (platform::paramCommandOf(frame) != kBrightColour || frame.size() < kPayload + 23 ||
            frame[kPayload + 17] != 1)
            continue;
        for (size_t at = kPayload + 22; at + 8 <= frame.size(); at += 8) flags.push_back(frame[at + 4]);
    }
    return flags;
}

}  // namespace

TEST(FpgaStateScreenDelete, ScreenZeroDeletedLeavesItsNetPortsAsAPlugAndAStartWriteThem) {
    const struct {
        const char* what;
        std::vector<Bytes> steps;
    } cases[] = {
        {"screen 0 deleted", {hostframes::command(0x100c02, {0})}},
        // The batch holds the screen's frames; the delete takes the screen and its batch.
        {"screen 0 deleted in its own batch, its better grey switched off in it",
         {hostframes::command(0x101700, {0, 1}), hostframes::command(0x105a00, {0, 0}),
          hostframes::command(0x100c02, {0})}},
        {"a screen made, then screen 0 deleted",
         {hostframes::command(0x100c01,
                              [] {
                                  Bytes screen(84, 0);
                                  screen[0] = 1;
                                  screen[4] = 'S';
                                  zelvo::putLe(screen, 72, 1920, 4);
                                  zelvo::putLe(screen, 76, 1080, 4);
                                  screen[82] = screen[83] = 1;
                                  return screen;
                              }()),
          hostframes::command(0x100c02, {0})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zelvotest::RestartableService service;
        ASSERT_TRUE(service.start()) << service.output();
        group10test::FpgaFrameLogFollower log(service.root().path());
        platform::FpgaParamState fpga;
        ASSERT_TRUE(group10test::settleInto(service, log, fpga)) << "the started service never settled";
        // The premise: the ports belong to screen 0, whose better grey is on.
        const std::vector<int> before = netportGreyFlags(fpga);
        ASSERT_FALSE(before.empty()) << "no net-port brightness on the FPGA";
        ASSERT_EQ(before.front(), 1) << "the first net port is not screen 0's with its better grey on";
        {
            zelvotest::TcpHostClient host = service.connect();
            for (const Bytes& step : c.steps) zelvotest::exchange(host, step);
        }
        std::vector<std::string> anew;
        group10test::pullAndPlug(service, log, fpga, anew);
        if (HasFatalFailure()) return;
        EXPECT_EQ(group10test::listed(anew), "") << "a pull and plug of the main board writes anew";
        group10test::restartAndCompare(service, log, fpga, anew);
        if (HasFatalFailure()) return;
        EXPECT_EQ(group10test::listed(anew), "") << "a start on the saved package writes anew";
    }
}
