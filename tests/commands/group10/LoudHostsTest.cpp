// The loud-host table (tests/commands/group10/LoudHostRows.h) at a size for
// CI: a device of a handful of screens, 200 UDP addresses, ten paused
// readers, hosts that reset with 1000 block reads each (36 KB, past a
// connection's buffer), four half-second rounds of the quiet host per row,
// one service for the whole table.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/commands/group10/LoudHostRows.h"

namespace {

using namespace std::chrono_literals;

// A host expects its setting on the FPGA within 1 s and its read answered
// within 100 ms. Under ASan and UBSan the service runs two to three times
// slower, and on two shared cores the test's own loud hosts (a hundred
// connections that each send 108 KB of reads and reset, ten that send reads
// and never read) take turns with it in this process: the bounds here are
// 2 s for the setting and 1 s for the read. The worst seen in a CI run on two
// shared cores: a setting 496 ms, a read 331 ms (behind the paused readers);
// before the pushes went screen by screen and UDP hosts shared a lane, a
// setting behind the UDP flood took 13.7 s and was then lost for good; before
// a host's reset was looked for ahead of its turn, a read behind the hundred
// hosts that reset took 2.2-2.3 s in CI (3000 reads each), and 1.1-1.3 s on
// two cores shared with four busy loops at this size (9-185 ms since).
constexpr auto kSettingBound = 2s;
constexpr auto kReadBound = 1s;

class LoudHosts : public loudhosts::LoudHosts {};

}  // namespace

TEST_F(LoudHosts, AQuietHostsSettingAndReadAreServedSoonBesideEveryLoudHostAndTheFpgaEndsInSerialOrder) {
    const loudhosts::Size size{6, 200, 4, 10, 1000};
    runTable(size, [](const loudhosts::Figures& f) {
        SCOPED_TRACE(f.what);
        loudhosts::printFigures(f);
        EXPECT_EQ(f.settingsLost, 0) << "a setting never reached the FPGA";
        EXPECT_EQ(f.readsLost, 0) << "a read was never answered";
        EXPECT_LE(f.worstSetting, kSettingBound);
        EXPECT_LE(f.worstRead, kReadBound);
    });
}
