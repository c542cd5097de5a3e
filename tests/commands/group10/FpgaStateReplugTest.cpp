// Seeded runs of every group-10 command from two TCP hosts and a UDP host
// racing, against the built `zelvo`: once the link is quiet, the main board
// is pulled and plugged back through the chassis description, and what the
// service then re-sends from its model must be what the FPGA held already,
// place by place (the emulated FPGA's frame log).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/COutputGroup.h"
#include "device/OutputGroupRecords.h"
#include "platform/ByteWriter.h"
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
using Places = platform::FpgaParamState::Settings;
using zelvotest::Bytes;

using group10test::pullAndPlug;
using group10test::settle;

namespace {

// Restarts the service on what it saved and gives the places the start
// wrote otherwise than `held`, the screen controls aside (a start shows the
// picture). With `awaited`, the comparison waits for that line of the new
// run first.
void restartOnTheSavedPackage(zelvotest::RestartableService& service, group10test::FpgaFrameLogFollower& log,
                              const Places& held, std::vector<std::string>& anew, const char* awaited = nullptr) {
    ASSERT_TRUE(service.restart()) << service.output();
    if (awaited) ASSERT_TRUE(service.waitForOutputSince(0, awaited, 60s)) << service.output();
    ASSERT_TRUE(settle(service, log));
    platform::FpgaParamState start;
    for (const auto& frame : log.more()) start.apply(frame);
    ASSERT_FALSE(log.lostFrames());
    anew = group10test::placesWrittenAnew(held, start.settings(), true);
}

// The places, one a line.
std::string listed(const std::vector<std::string>& places) {
    std::string out;
    for (const std::string& place : places) out += "  " + place + "\n";
    return out;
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
    EXPECT_TRUE(anew.empty()) << "a board plugged back writes " << anew.size() << " places anew:\n" << listed(anew);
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
    // What the screen's frames took from the board went nowhere while it was
    // out: the board's return brings it.
    std::vector<std::string> anew;
    group10test::restartAndCompare(service, log, fpga, anew);
    if (HasFatalFailure()) return;
    std::string places;
    for (const std::string& place : anew) places += place + "\n";
    EXPECT_EQ(places, "") << "a start writes anew";
}

// An input clip set while its switch is off is applied at once, and the
// next report's automatic clip gives the input its whole picture again: from
// then on the run, a plug and a start on what was saved hold the same window
// on every frame that carries it (the layer windows and the standby windows
// of the hot backup alike).
TEST(FpgaStateReplug, AnInputClipSetWithItsSwitchOffLeavesEveryWindowOnTheWholePicture) {
    // The automatic clip resetting the input to its whole picture.
    constexpr const char* kWholePicture = "setVibVideoClipAutoInfo xPosPrecent:0 yPosPrecent:0 wPrecent:1 hPrecent:1";
    zelvotest::RestartableService service;
    ASSERT_TRUE(service.start()) << service.output();
    group10test::FpgaFrameLogFollower log(service.root().path());
    platform::FpgaParamState fpga;
    size_t mark = 0;
    {
        zelvotest::TcpHostClient host = service.connect();
        // Screen 0: its layer at position 2 shows the main board's HDMI input
        // (slot 0x10, board type 0x18, port 0x22/0) over one pixel.
        Bytes layer(156, 0);
        layer[4] = 1;      // layers by position
        layer[8] = 132;    // record length
        layer[20] = 1;     // one record
        layer[24] = 2;     // position 2
        zelvo::putLe(layer, 24 + 44, 0x10, 2);
        layer[24 + 46] = 0x18;
        layer[24 + 48] = 0x22;
        layer[24 + 52] = 1;   // clip id
        layer[24 + 68] = 3;   // status
        zelvo::putLe(layer, 24 + 80, 1, 4);   // width
        zelvo::putLe(layer, 24 + 84, 1, 4);   // height
        zelvo::putLe(layer, 24 + 104, 1280, 4);  // restore width, height
        zelvo::putLe(layer, 24 + 108, 720, 4);
        zelvo::putLe(layer, 24 + 116, 0x0FFF, 2);  // transparency
        zelvo::putLe(layer, 24 + 124, 3, 4);       // aspect ratio height
        zelvotest::exchange(host, hostframes::command(0x102705, layer));
        // The clip of that input, far right and taller than the picture: on
        // the 1920 x 1080 signal it is fitted to x 1665, width 255.
        Bytes clip(14, 0);
        clip[0] = 0x10;
        clip[2] = 0x18;
        clip[4] = 0x22;
        zelvo::putLe(clip, 6, 0xF773, 2);
        zelvo::putLe(clip, 8, 2, 2);
        zelvo::putLe(clip, 10, 255, 2);
        zelvo::putLe(clip, 12, 4095, 2);
        mark = service.mark();
        zelvotest::exchange(host, hostframes::command(0x040300, clip));
    }
    auto expectAPlugWritesNothingNew = [&](const char* after) {
        ASSERT_TRUE(service.waitForOutputSince(mark, kWholePicture, 60s)) << service.outputSince(mark);
        std::vector<std::string> anew;
        pullAndPlug(service, log, fpga, anew);
        EXPECT_EQ(listed(anew), "") << "a board plugged back after " << after << " writes anew";
    };
    expectAPlugWritesNothingNew("the clip");
    if (HasFatalFailure()) return;

    // Switched on and off again: the applied clip goes back to the whole
    // picture, the standby windows with it.
    mark = service.mark();
    {
        zelvotest::TcpHostClient host = service.connect();
        for (uint8_t on : {1, 0})
            zelvotest::exchange(host, hostframes::command(0x040200, {0x10, 0, 0x18, 0, 0x22, 0, on}));
    }
    expectAPlugWritesNothingNew("the switch on and off");
    if (HasFatalFailure()) return;

    std::vector<std::string> anew;
    restartOnTheSavedPackage(service, log, fpga.settings(), anew, kWholePicture);
    if (HasFatalFailure()) return;
    EXPECT_EQ(listed(anew), "") << "a start on the saved package writes anew";
}

namespace {

// A 102705 list for screen 0's first video layer, fed by the main board's
// input (slot 0x10, board 0x18, port type 0x22, index 0) with `flag`.
Bytes firstVideoLayerOnTheMainInput(uint8_t flag) {
    Bytes layer(132, 0);
    zelvo::putLe32(layer, 0, COutputGroup::kFirstLayerId + 1);
    zelvo::putLe32(layer, 28, 0xFFFF);
    zelvo::putLe16(layer, 44, 0x10);
    layer[46] = 0x18;
    layer[48] = 0x22;
    layer[60] = flag;
    Bytes list(24, 0);
    list[8] = 132;
    list[20] = 1;
    list.insert(list.end(), layer.begin(), layer.end());
    return hostframes::command(0x102705, list);
}

// The freeze bits of the FPGA's freeze places of channel 0, the main
// input's (type 0x22 freezes by its port index), one per screen.
std::vector<int> mainInputFreezes(const platform::FpgaParamState& fpga) {
    std::vector<int> freezes;
    for (const auto& [place, frame] : fpga.settings())
        if (platform::inputFreezeChannelOf(frame) == 0) freezes.push_back(frame[32 + 19] & 1);
    return freezes;
}

}  // namespace

// A freeze a host set on an input of the main board is not in the board's
// document: the board plugged back is the same board, so the freeze holds on
// in the model, and the plug writes it. The freeze command sends nothing
// while no screen shows the input; a layer change that makes a screen show
// it brings the freeze the model holds, whichever came first.
TEST(FpgaStateReplug, AnInputFrozenBeforeThePullIsStillFrozenAfterThePlug) {
    const auto freeze = [](uint8_t flag) {
        return hostframes::command(0x048001, {0x10, 0x00, 0x18, 0, 0x22, 0, flag});
    };
    struct Step {
        const char* what;
        Bytes request;
        int frozen;  // what the FPGA holds for the input after a plug; -1: no plug yet
    } steps[] = {
        {"frozen, shown by no screen", freeze(1), -1},
        {"then shown by screen 0", firstVideoLayerOnTheMainInput(0), 1},
        {"hidden", firstVideoLayerOnTheMainInput(kLayerHidden), -1},
        {"unfrozen while hidden", freeze(0), -1},
        {"shown again", firstVideoLayerOnTheMainInput(0), 0},
        {"frozen while shown", freeze(1), -1},
        {"hidden", firstVideoLayerOnTheMainInput(kLayerHidden), 1},
    };
    zelvotest::RestartableService service;
    ASSERT_TRUE(service.start()) << service.output();
    group10test::FpgaFrameLogFollower log(service.root().path());
    platform::FpgaParamState fpga;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        {
            zelvotest::TcpHostClient host = service.connect();
            zelvotest::exchange(host, step.request);
        }
        if (step.frozen < 0) continue;
        std::vector<std::string> anew;
        pullAndPlug(service, log, fpga, anew);
        if (HasFatalFailure()) return;
        EXPECT_EQ(listed(anew), "") << "a board plugged back writes anew";
        const std::vector<int> freezes = mainInputFreezes(fpga);
        ASSERT_FALSE(freezes.empty()) << "the FPGA holds no freeze for the input";
        for (int f : freezes) EXPECT_EQ(f, step.frozen);
    }
}
