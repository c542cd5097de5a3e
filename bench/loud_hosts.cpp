// The loud-host table (tests/commands/group10/LoudHostRows.h) at full size,
// on the service's main loop in this process (Release build): a device of
// 200 screens, UDP makes and deletes from 1,000 addresses, ten paused
// readers, 100 hosts that each send 3000 block reads and reset, hosts that
// connect per command from 64 addresses (eight at once), ten half-second
// rounds of the quiet host per row (after two alone). Prints a line per
// row: the slowest and the median time the quiet host's brightness took to
// reach the FPGA and its block read to be answered, the row's seconds, and
// whether the FPGA ended as the commands' serial order leaves it.
//
//   bench_loud_hosts [--screens S] [--udp-addresses N] [--cycles C] [--paused P]
//                    [--per-command-addresses A] [--per-command-at-once K] [--row TEXT]
//   (--row: only the rows whose name holds TEXT)
//   (gtest flags pass through)
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/commands/group10/LoudHostRows.h"

namespace {

loudhosts::Size g_size{200, 1000, 10, 10, 3000, 64};

class LoudHostsBench : public loudhosts::LoudHosts {};

TEST_F(LoudHostsBench, Figures) {
    std::printf("screens %d, UDP addresses %d, rounds %d, paused readers %d\n", g_size.screens,
                g_size.udpAddresses, g_size.cycles, g_size.pausedReaders);
    runTable(g_size, [](const loudhosts::Figures& f) { loudhosts::printFigures(f); });
}

}  // namespace

int main(int argc, char** argv) {
    // Ports the kernel picks, as the tests take them.
    for (const char* name : {"ZELVO_TCP_PORT", "ZELVO_HTTP_PORT", "ZELVO_METRICS_PORT"}) ::setenv(name, "0", 0);
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--row")) {
            g_size.only = argv[i + 1];
            continue;
        }
        const int value = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--screens")) g_size.screens = value;
        else if (!std::strcmp(argv[i], "--udp-addresses")) g_size.udpAddresses = value;
        else if (!std::strcmp(argv[i], "--cycles")) g_size.cycles = value;
        else if (!std::strcmp(argv[i], "--paused")) g_size.pausedReaders = value;
        else if (!std::strcmp(argv[i], "--per-command-addresses")) g_size.perCommandAddresses = value;
        else if (!std::strcmp(argv[i], "--per-command-at-once")) g_size.perCommandAtOnce = value;
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
