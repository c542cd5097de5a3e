// Seeded runs of every group-10 command from two TCP hosts and a UDP host
// racing, against the built `zelvo`: once the link is quiet, the main board
// is pulled and plugged back through the chassis description, and what the
// service then re-sends from its model must be what the FPGA held already,
// place by place (the emulated FPGA's frame log).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/FpgaParamAddress.h"
#include "tests/commands/group10/FpgaFrameLogFollower.h"
#include "tests/commands/group10/FpgaStateDraw.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/BlockSnapshot.h"
#include "tests/support/HostClient.h"
#include "tests/support/JoiningThread.h"
#include "tests/support/RunningService.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using group10test::SDrawnCommand;
using Places = platform::FpgaParamState::Settings;
using zelvotest::Bytes;

namespace {

// Whether no job of the device is busy (block 0x60, bytes 248-251): an OSD
// or preset job draws or loads before it writes, so a second of silence on
// the link does not say it is done.
bool deviceIdle(zelvotest::BlockReadLink& blocks) {
    Bytes basic;
    return blocks.read(0x60, {}, basic) && zelvotest::noDeviceJobBusy(basic);
}

// Waits until the device's jobs are done and the link has written all they
// and the commands before them queued. Markers go one by one, each once the
// one before reached the FPGA: when nothing else came between the first and
// the third, the link's queue held nothing but the second as it took it (a
// pass of the link takes the head of every slot that waits). Silence on the
// link proves nothing on a busy machine: the link's thread may just not run.
bool settle(zelvotest::RestartableService& service, group10test::FpgaFrameLogFollower& log) {
    static uint16_t marker = 0;
    zelvotest::BlockReadLink blocks;
    if (!blocks.connect(service.tcpPort())) return false;
    zelvotest::TcpHostClient host = service.connect();
    for (int round = 0; round < 60; ++round) {
        if (!zelvotest::waitUntil([&] { return deviceIdle(blocks); }, 120s)) return false;
        size_t between = 0;
        for (int step = 0; step < 3; ++step) {
            const uint16_t id = ++marker;
            zelvotest::exchange(host, hostframes::command(0x00cb00, group10test::FpgaFrameLogFollower::markerPayload(id)));
            const std::optional<size_t> others = log.framesBeforeMarker(id);
            if (!others) return false;
            if (step > 0) between += *others;
        }
        if (between == 0 && deviceIdle(blocks)) return true;
    }
    return false;
}

// Waits for the device's jobs and the link to go quiet, pulls the main board
// and plugs it back through the chassis description, and gives the places
// the service then wrote otherwise than `fpga` (the FPGA's places so far,
// kept up to date) held them.
void pullAndPlug(zelvotest::RestartableService& service, group10test::FpgaFrameLogFollower& log,
                 platform::FpgaParamState& fpga, std::vector<std::string>& anew) {
    ASSERT_TRUE(settle(service, log)) << "the device stayed busy or the FPGA link never emptied";
    for (const auto& frame : log.more()) fpga.apply(frame);
    const Places held = fpga.settings();

    const size_t mark = service.mark();
    ASSERT_TRUE(group10test::setMainBoardPresent(service.root().path(), false));
    ASSERT_TRUE(service.waitForOutputSince(mark, "board pullout,slot = 0x10", 60s)) << service.outputSince(mark);
    ASSERT_TRUE(group10test::setMainBoardPresent(service.root().path(), true));
    ASSERT_TRUE(service.waitForOutputSince(mark, "board insert,slot = 16,boardType = 24!", 60s))
        << service.outputSince(mark);
    // The re-send goes in steps (a screen's windows cleared, then set), and on
    // a busy machine the link may pause between two steps for longer than any
    // quiet time: the places are compared once they hold again what they
    // held, or once a long wait says they never will.
    platform::FpgaParamState plug;
    const auto giveUp = std::chrono::steady_clock::now() + 120s;
    do {
        ASSERT_TRUE(log.waitForQuiet()) << "the FPGA link never went quiet after the plug";
        for (const auto& frame : log.more()) {
            plug.apply(frame);
            fpga.apply(frame);
        }
        anew = group10test::placesWrittenAnew(held, plug.settings());
    } while ((plug.settings().empty() || !anew.empty()) && std::chrono::steady_clock::now() < giveUp);
    ASSERT_FALSE(log.lostFrames()) << "the frame log rotated away unread: no comparison";
    EXPECT_FALSE(plug.settings().empty()) << "the plug re-sent nothing";
}

}  // namespace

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

// A screen whose vsync follows an input of the main board: the plug loads the
// board's saved parameters, signal included, and pushes the vsync they give;
// the next report brings the live signal back, and with it the vsync the
// model says, so the plug leaves the FPGA as it found it.
TEST(FpgaStateReplug, AScreenFollowingAnInputOfThePluggedBoardGetsItsVsyncBackWithTheSignal) {
    zelvotest::RestartableService service;
    ASSERT_TRUE(service.start()) << service.output();
    group10test::FpgaFrameLogFollower log(service.root().path());
    platform::FpgaParamState fpga;
    {
        zelvotest::TcpHostClient host = service.connect();
        // Screen 0's vsync from its source video, the main board's first input.
        zelvotest::exchange(host, hostframes::command(0x108501, {0, 0}));
    }
    std::vector<std::string> anew;
    pullAndPlug(service, log, fpga, anew);
    if (HasFatalFailure()) return;
    std::string places;
    for (const std::string& place : anew) places += "  " + place + "\n";
    EXPECT_TRUE(anew.empty()) << "a board plugged back writes " << anew.size() << " places anew:\n" << places;
}

TEST(FpgaStateReplug, AScreenMadeWhileTheMainBoardIsOutHoldsWhatAStartWritesOnceTheBoardIsBack) {
    zelvotest::RestartableService service;
    ASSERT_TRUE(service.start()) << service.output();
    group10test::FpgaFrameLogFollower log(service.root().path());
    platform::FpgaParamState fpga;
    {
        zelvotest::TcpHostClient host = service.connect();
        const size_t mark = service.mark();
        ASSERT_TRUE(group10test::setMainBoardPresent(service.root().path(), false));
        ASSERT_TRUE(service.waitForOutputSince(mark, "board pullout,slot = 0x10")) << service.outputSince(mark);
        zelvotest::Bytes screen(84, 0);
        screen[0] = 1;
        screen[4] = 'S';
        screen[73] = 1920 >> 8, screen[72] = 1920 & 0xFF;
        screen[77] = 1080 >> 8, screen[76] = 1080 & 0xFF;
        screen[82] = screen[83] = 1;
        zelvotest::exchange(host, hostframes::command(0x100c01, screen));
        ASSERT_TRUE(group10test::setMainBoardPresent(service.root().path(), true));
        ASSERT_TRUE(service.waitForOutputSince(mark, "board insert,slot = 16,boardType = 24!"))
            << service.outputSince(mark);
    }
    ASSERT_TRUE(settle(service, log));
    for (const auto& frame : log.more()) fpga.apply(frame);
    const Places held = fpga.settings();

    // What the screen's frames took from the board went nowhere while it was
    // out: the board's return brings it.
    ASSERT_TRUE(service.restart()) << service.output();
    ASSERT_TRUE(settle(service, log));
    platform::FpgaParamState start;
    for (const auto& frame : log.more()) start.apply(frame);
    ASSERT_FALSE(log.lostFrames());
    std::string anew;
    for (const std::string& place : group10test::placesWrittenAnew(held, start.settings(), true)) anew += place + "\n";
    EXPECT_EQ(anew, "") << "a start writes anew";
}
