// The loud-host table (tests/commands/group10/LoudHostRows.h) at a size for
// CI: a device of a handful of screens, 200 UDP addresses, ten paused
// readers, hosts that reset with 1000 block reads each (36 KB, past a
// connection's buffer), hosts that connect per command from 16 addresses
// two at once, two half-second rounds of the quiet host alone and
// four beside the loud host per row, one service for the whole table.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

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
// Those bounds hold on a machine at CI's usual load. On one loaded far past
// it every time stretches: at a load of about 50 a CI run's slowest setting
// took 3.2 s and its slowest read 2.6 s (behind the paused readers). So a
// loud row is judged against the machine's pace in the same run: the
// slowest setting of the quiet host alone (the rounds at the start of every
// row, no loud host running). Each bound is the larger of the one above and
// a multiple of that pace. A read alone is no measure of it: one read is
// answered at one wake-up, and beside twelve busy loops on the test's two
// cores it still took 28 ms at most while a setting alone took 247 ms and a
// read behind the hundred reset hosts 1,059 ms. The figures, quiet (the
// test alone on two cores) and beside those twelve loops: the pace 31 and
// 247 ms; the slowest loud setting 151 and 1,349 ms (4.9 and 5.5 times the
// pace), the slowest loud read 121 and 1,059 ms (3.9 and 4.3 times). A quiet
// or usually loaded machine's pace stays far below 125 ms, where the fixed
// bounds stand; the faults above (a setting 13.7 s late or lost, reads
// 2.2 s late) fail either bound unless the machine runs eight times slower
// than quiet, and then the same fault takes that much longer. At a load of
// about 60 (eight builds beside CI's two cores) the pace was 304 ms and the
// read behind the hundred reset hosts 2,582 ms, 8.5 times it: a read's tail
// stretches with the load as a setting's does, so both take the same
// multiple.
constexpr int kSettingPace = 16;
constexpr int kReadPace = 16;

// The quiet host alone meets the fixed bounds on a machine at CI's usual
// load, but not on one loaded far past it (3.9 s for a setting alone at a
// load of about 40, while the loud rows' medians were 2.4 s). Its own times
// cannot widen its bounds, so the machine's stretch is measured apart from
// the service: how much longer than its CPU time a short spin of the test's
// thread takes, the median of three, before and after each row (the larger
// counts). About 1 on a quiet machine, where the fixed bounds stand as they
// are; the fixed bounds are stretched by it, never narrowed.
double machineStretch() {
    const auto cpuNs = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    constexpr int64_t kSpinNs = 10'000'000;
    std::vector<double> stretches;
    for (int sample = 0; sample < 3; ++sample) {
        const auto wall = std::chrono::steady_clock::now();
        const int64_t start = cpuNs();
        while (cpuNs() - start < kSpinNs) {
        }
        stretches.push_back(static_cast<double>((std::chrono::steady_clock::now() - wall).count()) /
                            static_cast<double>(kSpinNs));
    }
    std::sort(stretches.begin(), stretches.end());
    return std::max(1.0, stretches[1]);
}

std::chrono::milliseconds stretched(std::chrono::milliseconds bound, double stretch) {
    return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(bound.count()) * stretch));
}

class LoudHosts : public loudhosts::LoudHosts {};

}  // namespace

TEST_F(LoudHosts, AQuietHostsSettingAndReadAreServedSoonBesideEveryLoudHostAndTheFpgaEndsInSerialOrder) {
    const loudhosts::Size size{6, 200, 4, 10, 1000, 8, 2};
    double stretchBefore = machineStretch();
    const std::vector<loudhosts::Figures> table = runTable(size, [&](const loudhosts::Figures& f) {
        SCOPED_TRACE(f.what);
        loudhosts::printFigures(f);
        EXPECT_EQ(f.settingsLost, 0) << "a setting never reached the FPGA";
        EXPECT_EQ(f.readsLost, 0) << "a read was never answered";
        // Alone, the quiet host meets the fixed bounds, stretched only by
        // what the machine withholds from a spin of the test: a fault that
        // slows it even there cannot widen the bounds of the loud rows unseen.
        const double stretchAfter = machineStretch();
        const double stretch = std::max(stretchBefore, stretchAfter);
        stretchBefore = stretchAfter;
        std::printf("[ loud ] the machine's stretch around the row: %.1f\n", stretch);
        EXPECT_LE(f.quietSetting, stretched(kSettingBound, stretch))
            << "the quiet host's setting alone; the machine's stretch " << stretch;
        EXPECT_LE(f.quietRead, stretched(kReadBound, stretch))
            << "the quiet host's read alone; the machine's stretch " << stretch;
    });
    // The pace: the slowest setting of the quiet host alone in the run.
    std::chrono::milliseconds pace{0};
    for (const loudhosts::Figures& f : table) pace = std::max(pace, f.quietSetting);
    const std::chrono::milliseconds settingBound = std::max<std::chrono::milliseconds>(kSettingBound, kSettingPace * pace);
    const std::chrono::milliseconds readBound = std::max<std::chrono::milliseconds>(kReadBound, kReadPace * pace);
    std::printf("[ loud ] the quiet host's slowest setting alone %lld ms; bounds: setting %lld ms, read %lld ms\n",
                static_cast<long long>(pace.count()), static_cast<long long>(settingBound.count()),
                static_cast<long long>(readBound.count()));
    for (const loudhosts::Figures& f : table) {
        SCOPED_TRACE(f.what);
        EXPECT_LE(f.worstSetting, settingBound);
        EXPECT_LE(f.worstRead, readBound);
    }
}
