// The loud-host table (tests/commands/group10/LoudHostRows.h) at a size for
// CI: a device of a handful of screens, 200 UDP addresses, ten paused
// readers, four half-second rounds of the quiet host per row, one service
// for the whole table.
#include <gtest/gtest.h>

#include "tests/commands/group10/LoudHostRows.h"

namespace {

using namespace std::chrono_literals;

// A host expects its setting on the FPGA within 1 s and its read answered
// within 100 ms. Under ASan and UBSan the service runs two to three times
// slower, and on two shared cores the test's own loud hosts take turns with
// it, so the bounds here are 3 s and 1 s: still far below what a loud host
// held a setting or a read for when it held them (a push over every screen,
// a churn or a UDP flood held a setting until it ended; reads behind reset
// or paused hosts' reads waited for all of theirs).
constexpr auto kSettingBound = 3s;
constexpr auto kReadBound = 1s;

class LoudHosts : public loudhosts::LoudHosts {};

}  // namespace

TEST_F(LoudHosts, AQuietHostsSettingAndReadAreServedSoonBesideEveryLoudHostAndTheFpgaEndsInSerialOrder) {
    const loudhosts::Size size{6, 200, 4, 10};
    runTable(size, [](const loudhosts::Figures& f) {
        SCOPED_TRACE(f.what);
        loudhosts::printFigures(f);
        EXPECT_EQ(f.settingsLost, 0) << "a setting never reached the FPGA";
        EXPECT_EQ(f.readsLost, 0) << "a read was never answered";
        EXPECT_LE(f.worstSetting, kSettingBound);
        EXPECT_LE(f.worstRead, kReadBound);
    });
}
