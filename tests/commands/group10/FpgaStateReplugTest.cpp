// Seeded runs of every group-10 command from two TCP hosts and a UDP host
// racing, against the built `zelvo`: once the link is quiet, the main board
// is pulled and plugged back through the chassis description, and what the
// service then re-sends from its model must be what the FPGA held already,
// place by place (the emulated FPGA's frame log).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/FpgaParamAddress.h"
#include "tests/commands/group10/FpgaFrameLogFollower.h"
#include "tests/commands/group10/FpgaServiceState.h"
#include "tests/commands/group10/FpgaStateDraw.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/BlockSnapshot.h"
#include "tests/support/HostClient.h"
#include "tests/support/JoiningThread.h"
#include "tests/support/RunningService.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using group10test::SDrawnCommand;
using zelvotest::Bytes;

using group10test::pullAndPlug;

TEST(FpgaStateReplug, AfterAnyRunOfCommandsFromRacingHostsAPullAndPlugOfTheMainBoardWritesNothingNew) {
    // ZELVO_FPGA_SEEDS, ZELVO_FPGA_FIRST_SEED and ZELVO_FPGA_COMMANDS run others;
    // ZELVO_FPGA_HOSTS=1 sends a seed's commands in order from one host.
    const int first = group10test::settingFromEnvironment("ZELVO_FPGA_FIRST_SEED", 1);
    const int seeds = group10test::settingFromEnvironment("ZELVO_FPGA_SEEDS", 10);
    const size_t length = size_t(group10test::settingFromEnvironment("ZELVO_FPGA_COMMANDS", 200));
    const bool oneHost = group10test::settingFromEnvironment("ZELVO_FPGA_HOSTS", 3) == 1;
    zelvotest::RestartableService service;
    ASSERT_TRUE(service.start()) << service.output();
    group10test::FpgaFrameLogFollower log(service.root().path());
    platform::FpgaParamState fpga;  // the FPGA's places, as the log left them
    const std::vector<uint32_t> codes = group10test::recordedGroup10Codes();
    ASSERT_GT(codes.size(), 100u);

    for (int seed = first; seed < first + seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::vector<SDrawnCommand> run = group10test::FpgaStateDraw(unsigned(seed), 3, codes).run(length);
        if (oneHost)
            for (SDrawnCommand& c : run) c.host = 0;
        {
            zelvotest::TcpHostClient tcp[2] = {service.connect(), service.connect()};
            zelvotest::UdpHostClient udp;
            // Host 0 and 1 over TCP, host 2 over UDP, each in its own order.
            std::vector<zelvotest::JoiningThread> hosts;
            for (int host = 0; host < 3; ++host) {
                hosts.emplace_back([&, host] {
                    uint16_t serial = 0;
                    for (const SDrawnCommand& c : run) {
                        if (c.host != host) continue;
                        const zelvotest::Bytes frame = hostframes::command(c.code, c.payload, ++serial);
                        if (host < 2) zelvotest::exchange(tcp[host], frame);
                        else zelvotest::exchange(udp, service.udpPort(), frame);
                    }
                });
            }
            for (zelvotest::JoiningThread& host : hosts) host.join();
            // Batches left open hold their screens' frames back: closed, they go.
            // Every index in one write: screens come and go with the run.
            zelvotest::Bytes closes;
            for (int idx = 0; idx < 255; ++idx) {
                const zelvotest::Bytes close = hostframes::command(0x101700, {uint8_t(idx), 0});
                closes.insert(closes.end(), close.begin(), close.end());
            }
            zelvotest::exchange(tcp[0], closes);
        }
        std::vector<std::string> anew;
        pullAndPlug(service, log, fpga, anew);
        if (HasFatalFailure()) return;
        if (anew.empty()) continue;
        std::string commands;
        for (const SDrawnCommand& c : run) commands += "  " + group10test::describeCommand(c) + "\n";
        std::string places;
        for (size_t i = 0; i < anew.size() && i < 8; ++i) places += "  " + anew[i] + "\n";
        ADD_FAILURE() << "a board plugged back writes " << anew.size() << " places anew, first:\n"
                      << places << "the run:\n" << commands;
        return;
    }
}
