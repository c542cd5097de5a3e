// Single cases of the FPGA's places against the two pushes of the service's
// model that must write nothing new there (a pull and plug of the main board,
// a restart on the saved package), on the built `zelvo`. The cases of a suite
// share one service, started for the suite: each compares the FPGA with what
// the service re-sends from its whole model, so what a case before left is
// part of that model, never a difference. The suites (one topic each) start a
// service of their own, so ctest runs them side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iomanip>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/FileUtils.h"
#include "device/COutputGroup.h"
#include "device/OutputGroupRecords.h"
#include "platform/ByteWriter.h"
#include "platform/FpgaParamAddress.h"
#include "tests/commands/group10/FpgaFrameLogFollower.h"
#include "tests/commands/group10/FpgaServiceState.h"
#include "tests/commands/group10/Group10Requests.h"
#include "tests/commands/group10/HostCommandRecords.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HexBytes.h"
#include "tests/support/HostClient.h"
#include "tests/support/RunningService.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using zelvotest::Bytes;

namespace {

class FpgaStateReplugCases : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service = std::make_unique<zelvotest::RestartableService>();
        if (service->start()) log = std::make_unique<group10test::FpgaFrameLogFollower>(service->root().path());
    }
    static void TearDownTestSuite() {
        log.reset();
        service.reset();
        fpga = {};
    }
    void SetUp() override { ASSERT_NE(log, nullptr) << service->output(); }

    // Sends `request` asking for its answer, which comes when a command is
    // refused: a case's set-up and closing lines must be taken, or the cases
    // after it find state it meant to undo.
    static void send(const Bytes& request, bool roomMayBeFull = false) {
        Bytes asked = request;
        asked[9] |= 0x04;  // answer wanted
        hostframes::seal(asked);
        zelvotest::TcpHostClient host = service->connect();
        const Bytes answer = zelvotest::immediateAnswerTo(zelvotest::exchange(host, asked), asked);
        EXPECT_TRUE(answer.empty() || group10test::resultIn(answer) == 0 ||
                    (roomMayBeFull && group10test::resultIn(answer) == 12))
            << "command " << std::hex << (request[0] | request[1] << 8) << std::setw(2) << std::setfill('0')
            << +request[2] << " was refused with " << std::dec << group10test::resultIn(answer);
    }
    // Pulls the main board (false) or plugs it back (true), seen by the service.
    static void mainBoard(bool present) {
        const size_t mark = service->mark();
        ASSERT_TRUE(group10test::setMainBoardPresent(service->root().path(), present));
        ASSERT_TRUE(service->waitForOutputSince(
            mark, present ? "board insert,slot = 16,boardType = 24!" : "board pullout,slot = 0x10"))
            << service->outputSince(mark);
    }
    // Gives the main board a second HDMI input like its first one, for good
    // (a case that takes it away gives it back).
    static void mainSecondInput() {
        ASSERT_TRUE(group10test::editChassis(service->root().path(), [](nlohmann::json& d) {
            nlohmann::json& list = d["mainBoard"]["inputBoard"]["ports"];
            if (list.size() >= 2) return;
            nlohmann::json second = list[0];
            second["index"] = 1;
            list.push_back(second);
        }));
        // The board takes a changed port list when it is plugged in.
        mainBoard(false);
        mainBoard(true);
    }
    // Two HDMI inputs on the main board, the first the main of an enabled
    // hot-backup pair with the second.
    static void pairedMainInputs() {
        mainSecondInput();
        if (::testing::Test::HasFatalFailure()) return;
        // The cases share one service: the same pair, added by the cases
        // before, may already fill the device's five places (answered 12).
        send(hostframes::command(0x006a01, {1, 0, 0, 0, 0x10, 0, 0x18, 0, 0x22, 0, 0x10, 0, 0x18, 0, 0x22, 1}), true);
        send(hostframes::command(0x006a03, {1, 0, 0, 0, 0, 0, 0, 0}));
    }
    // The FPGA switching screen 0's first video layer to its backup input
    // (or taking it back), as the chassis description tells it.
    static bool fpgaSwitches(bool backup) {
        return group10test::editChassis(service->root().path(), [&](nlohmann::json& d) {
            d["mainBoard"]["fpgaLayers"] = nlohmann::json::array({{{"backup", backup}}});
        });
    }
    // Screen 0's first video layer on the main input over 960 x 540, which the
    // FPGA then switches to its backup input (defined below the requests).
    static void firstVideoLayerSwitchedToItsBackup();
    // Edits the main board's first input port (or `input`); returns once the
    // report that takes the changed signal has ended with its resource check.
    static void mainInputSignal(const std::function<void(nlohmann::json& port)>& edit, size_t input = 0) {
        const size_t mark = service->mark();
        ASSERT_TRUE(group10test::editChassis(service->root().path(), [&](nlohmann::json& d) {
            edit(d["mainBoard"]["inputBoard"]["ports"][input]);
        }));
        ASSERT_TRUE(service->waitForOutputSince(mark, "signalInfo: change", 60s)) << service->outputSince(mark);
        const size_t seen = mark + service->outputSince(mark).find("signalInfo: change");
        ASSERT_TRUE(service->waitForOutputSince(seen, "judgeResourceCapacity finish.", 60s))
            << service->outputSince(seen);
    }
    // The main board's first input: its signal on or off at that size.
    static void mainInputSignal(bool on, unsigned width, unsigned height) {
        mainInputSignal([&](nlohmann::json& port) {
            port["signal"] = on;
            port["width"] = width;
            port["height"] = height;
        });
    }
    // The main board's first input (or `input`): its signal at that size and rate.
    static void mainInputMode(unsigned width, unsigned height, double rate, size_t input = 0) {
        mainInputSignal(
            [&](nlohmann::json& port) {
                port["width"] = width;
                port["height"] = height;
                port["frameRateHz"] = rate;
            },
            input);
    }
    // Waits for the device and the link to go quiet and takes what the
    // service wrote meanwhile into `fpga`; false when they never did.
    static bool settled() { return group10test::settleInto(*service, *log, fpga); }
    // The places a pull and plug of the main board writes anew, one a line.
    static std::string anewAfterPlug() {
        std::vector<std::string> anew;
        group10test::pullAndPlug(*service, *log, fpga, anew);
        return group10test::listed(anew);
    }
    // The places a restart on the saved package writes anew, one a line;
    // with `afterAStatusPass`, once a status pass of the new run ran.
    static std::string anewAtRestart(bool afterAStatusPass = false) {
        std::vector<std::string> anew;
        group10test::restartAndCompare(*service, *log, fpga, anew, afterAStatusPass);
        return group10test::listed(anew);
    }

    // The dual-device backup switch set (1) or cleared (0).
    static void dualDeviceBackup(uint8_t on);
    static void waitForLine(size_t mark, const char* line);
    // A manual backup named by `name`, as a host asks it; its package's path.
    static std::string manualBackup(char name);
    // A restore of `package` (a manual backup) or an import of it with the
    // dual-device flag, as a host asks them; returns once the model is saved.
    enum class ELoad { kRestore, kImport };
    static void load(ELoad door, const std::string& package);
    // Each load of `package` in turn, after `beforeEach` and a change of
    // port 5's layout: a plug after each and a start after both write
    // nothing new.
    static void loadEachWay(const std::string& package, const std::function<void()>& beforeEach = {});

    static inline std::unique_ptr<zelvotest::RestartableService> service;
    static inline std::unique_ptr<group10test::FpgaFrameLogFollower> log;
    static inline platform::FpgaParamState fpga;  // the FPGA's places, as the log left them
};

// Inputs in hot-backup pairs, and layers whose input goes over their capacity.
class FpgaStateReplugHotBackup : public FpgaStateReplugCases {};
// The main board plugged back with other ports, commands given while it is
// out, and loads of a manual backup.
class FpgaStateReplugBoardsAndLoads : public FpgaStateReplugCases {};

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

// A 102705 list for screen 0's layer at position 2, showing the main
// board's HDMI input (slot 0x10, board type 0x18, port 0x22/0) over
// `width` x `height` at the canvas' corner, with `flag`; of `screen`.
Bytes layerTwoOnTheMainInput(uint32_t width, uint32_t height, uint8_t flag = 0, uint8_t screen = 0) {
    Bytes layer(156, 0);
    layer[0] = screen;
    layer[4] = 1;      // layers by position
    layer[8] = 132;    // record length
    layer[20] = 1;     // one record
    layer[24] = 2;     // position 2
    zelvo::putLe(layer, 24 + 44, 0x10, 2);
    layer[24 + 46] = 0x18;
    layer[24 + 48] = 0x22;
    layer[24 + 52] = 1;   // clip id
    layer[24 + 60] = flag;
    layer[24 + 68] = 3;   // status
    zelvo::putLe(layer, 24 + 80, width, 4);
    zelvo::putLe(layer, 24 + 84, height, 4);
    zelvo::putLe(layer, 24 + 104, 1280, 4);  // restore width, height
    zelvo::putLe(layer, 24 + 108, 720, 4);
    zelvo::putLe(layer, 24 + 116, 0x0FFF, 2);  // transparency
    zelvo::putLe(layer, 24 + 124, 3, 4);       // aspect ratio height
    return hostframes::command(0x102705, layer);
}

// Whether screen 0's working document holds a video layer on the main
// board's HDMI input `port` at `x`, `width` wide, of `capacity`.
bool savedScreenZeroLayer(const std::string& root, uint8_t port, int x, int width, int capacity) {
    const std::filesystem::path dir =
        std::filesystem::path(root) / "data/local/tmp/videoProcessor/saveParam/outputGroup/og0_pos0";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().filename().string().rfind("ogParam", 0) != 0) continue;
        std::ifstream in(entry.path());
        const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
        if (!doc.is_object() || !doc.contains("outputGroupInfo")) continue;
        const nlohmann::json& layers = doc["outputGroupInfo"].value("OGLayerInfo", nlohmann::json::array());
        for (const nlohmann::json& l : layers)
            if (l.is_object() && l.value("OGLayerInfo_sourceType", -1) == kSourceVideo &&
                l.value("OGLayerInfo_videoType", -1) == 0x22 && l.value("OGLayerInfo_videoIdx", -1) == port &&
                l.value("OGLayerInfo_x", -1) == x && l.value("OGLayerInfo_width", -1) == width &&
                l.value("OGLayerInfo_layerCapacity", -1) == capacity)
                return true;
    }
    return false;
}

// The 040200 clip switch of the main board's HDMI input.
Bytes mainInputClipSwitch(uint8_t on) { return hostframes::command(0x040200, {0x10, 0, 0x18, 0, 0x22, 0, on}); }

// A 040300 clip of the main board's HDMI input (slot 0x10, board type
// 0x18, port 0x22): x, y, width and height as the host writes them.
Bytes mainInputClip(uint16_t x, uint16_t y, uint16_t width, uint16_t height) {
    Bytes clip(14, 0);
    clip[0] = 0x10;
    clip[2] = 0x18;
    clip[4] = 0x22;
    zelvo::putLe(clip, 6, x, 2);
    zelvo::putLe(clip, 8, y, 2);
    zelvo::putLe(clip, 10, width, 2);
    zelvo::putLe(clip, 12, height, 2);
    return hostframes::command(0x040300, clip);
}

// A 100c01 screen of `type`, named by one letter: 1920 x 1080, one line
// of one column.
Bytes screenOf1080(uint8_t type, char name) {
    Bytes screen(84, 0);
    screen[0] = type;
    screen[4] = static_cast<uint8_t>(name);
    zelvo::putLe(screen, 72, 1920, 4);
    zelvo::putLe(screen, 76, 1080, 4);
    screen[82] = screen[83] = 1;
    return screen;
}

// A 102705 list putting screen 0's layer at `position` on the main board's
// HDMI input `port` (slot 0x10, board type 0x18, port type 0x22), over
// `width` x `height` at (`x`, 0), with `flag`; `sourceType` 3 makes it the
// background over the whole 1920 x 1080 canvas instead.
Bytes layerAtPosition(uint8_t position, uint8_t port, uint32_t x, uint32_t width, uint32_t height, uint8_t flag = 0,
                      uint8_t sourceType = kSourceVideo, uint8_t capacity = 0) {
    Bytes list(24, 0);
    list[4] = 1;  // layers by position
    list[8] = 132;
    list[20] = 1;
    Bytes layer(132, 0);
    layer[0] = position;
    layer[16] = sourceType;
    layer[17] = capacity;
    if (sourceType == kSourceVideo) {
        const uint8_t input[] = {0x10, 0, 0x18, 0, 0x22, port};
        std::copy(std::begin(input), std::end(input), layer.begin() + 44);
    }
    layer[60] = flag;
    for (size_t at : {size_t(72), size_t(96)}) {  // the window and its restore
        zelvo::putLe(layer, at, x, 4);
        zelvo::putLe(layer, at + 8, width, 4);
        zelvo::putLe(layer, at + 12, height, 4);
    }
    list.insert(list.end(), layer.begin(), layer.end());
    return hostframes::command(0x102705, list);
}

void FpgaStateReplugCases::firstVideoLayerSwitchedToItsBackup() {
    send(layerAtPosition(1, 0, 0, 960, 540));
    ASSERT_TRUE(group10test::settle(*service, *log)) << "the FPGA link never emptied";
    const size_t mark = service->mark();
    ASSERT_TRUE(fpgaSwitches(true));
    ASSERT_TRUE(service->waitForOutputSince(mark, "change layerVideo", 60s)) << service->outputSince(mark);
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

// An input clip set while its switch is off is applied at once, and the
// next report's automatic clip gives the input its whole picture again: from
// then on the run, a plug and a start on what was saved hold the same window
// on every frame that carries it (the layer windows and the standby windows
// of the hot backup alike). The board is pulled and plugged back right after
// the clip, before its save's quiet time is over: it keeps the clip, which
// its saved document does not hold yet.
TEST_F(FpgaStateReplugCases, AnInputClipSetWithItsSwitchOffLeavesEveryWindowOnTheWholePicture) {
    // Screen 0: its layer at position 2 shows the main board's HDMI input
    // over one pixel.
    send(layerTwoOnTheMainInput(1, 1));
    // The clip of that input, far right and taller than the picture: on
    // the 1920 x 1080 signal it is fitted to x 1665, width 255.
    send(mainInputClip(0xF773, 2, 255, 4095));
    mainBoard(false);
    mainBoard(true);
    if (HasFatalFailure()) return;
    // Once a status pass ran after it, the input's automatic clip has given
    // it its whole picture again.
    auto expectAPlugWritesNothingNew = [&](const char* after) {
        ASSERT_TRUE(group10test::statusPassRan(*service)) << "no status pass ran after " << after;
        EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back after " << after << " writes anew";
    };
    expectAPlugWritesNothingNew("the clip");
    if (HasFatalFailure()) return;

    // Switched on and off again: the applied clip goes back to the whole
    // picture, the standby windows with it.
    for (uint8_t on : {1, 0}) send(hostframes::command(0x040200, {0x10, 0, 0x18, 0, 0x22, 0, on}));
    expectAPlugWritesNothingNew("the switch on and off");
    if (HasFatalFailure()) return;

    EXPECT_EQ(anewAtRestart(true), "") << "a start on the saved package writes anew";

    // Hidden, as the cases after it find the input shown by no screen.
    send(layerTwoOnTheMainInput(1, 1, kLayerHidden));
}

// A layer that scales a clip inside an input's picture reads a border
// around the clip, as far as the signal reaches. The board plugged back
// loads its saved parameters, which hold no signal: it keeps its inputs'
// live signal across the load, so the plug writes the windows the run wrote
// (the next report finds the signal as it was and pushes nothing).
TEST_F(FpgaStateReplugCases, APluggedBoardsInputsKeepTheirSignalAcrossTheLoadOfItsSavedParameters) {
    // The middle 960 x 540 of the main input's 1920 x 1080 picture, on a
    // 640 x 360 layer of screen 0.
    size_t mark = service->mark();
    send(layerTwoOnTheMainInput(640, 360));
    send(mainInputClip(480, 270, 960, 540));
    send(mainInputClipSwitch(1));
    // Saved before the pull: a save still waiting keeps the board's
    // settings and skips the load.
    ASSERT_TRUE(service->waitForOutputSince(mark, "save input board param")) << service->outputSince(mark);
    const size_t saved = mark + service->outputSince(mark).find("save input board param");
    ASSERT_TRUE(service->waitForOutputSince(saved, "fileLen")) << "the save's package never came";

    mark = service->mark();
    EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back after its save writes anew";
    ASSERT_EQ(service->outputSince(mark).find("its settings are kept"), std::string::npos)
        << "a save was still waiting at the plug: the board's saved parameters were not loaded";

    // As the cases after it find the input: its whole picture, shown by no screen.
    send(mainInputClipSwitch(0));
    send(layerTwoOnTheMainInput(640, 360, kLayerHidden));
}

// In device working mode 2, as in mode 0, a signal of another size on an
// input moves the windows of the layers showing it: the automatic clip that
// follows pushes them, so a plug afterwards writes the windows the FPGA holds.
TEST_F(FpgaStateReplugCases, InWorkingModeTwoASignalOfAnotherSizeMovesTheWindowsOfTheLayersShowingIt) {
    const std::string root = service->root().path();
    // Returns once the status pass on the new signal, its automatic clip
    // among it, has run.
    const auto signalSize = [&](int width, int height) {
        ASSERT_TRUE(group10test::setMainInputSignal(root, width, height));
        ASSERT_TRUE(group10test::statusPassRan(*service)) << "no status pass ran after the signal changed";
    };
    send(hostframes::command(0x006801, {2}));
    send(layerTwoOnTheMainInput(640, 360));
    signalSize(1280, 720);
    if (HasFatalFailure()) return;
    EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back after the signal changed writes anew";

    // As the cases after it find the device: working mode 0, the input's
    // 1920 x 1080 picture, shown by no screen.
    signalSize(1920, 1080);
    send(hostframes::command(0x006801, {0}));
    send(layerTwoOnTheMainInput(640, 360, kLayerHidden));
}

// A screen whose vsync follows an input of the main board: the plug loads the
// board's saved parameters and pushes the vsync its inputs' live signal
// gives, so the plug leaves the FPGA as it found it.
TEST_F(FpgaStateReplugCases, AScreenFollowingAnInputOfThePluggedBoardGetsItsVsyncBackWithTheSignal) {
    // Screen 0's vsync from its source video, the main board's first input.
    send(hostframes::command(0x108501, {0, 0}));
    EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back writes anew";
}

// A freeze a host set on an input of the main board is not in the board's
// document: the board plugged back is the same board, so the freeze holds on
// in the model, and the plug writes it. The freeze command sends nothing
// while no screen shows the input; a layer change that makes a screen show
// it brings the freeze the model holds, whichever came first.
TEST_F(FpgaStateReplugCases, AnInputFrozenBeforeThePullIsStillFrozenAfterThePlug) {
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
        // Left running, as the cases after it find the input.
        {"unfrozen while hidden", freeze(0), -1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        send(step.request);
        if (step.frozen < 0) continue;
        EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back writes anew";
        if (HasFatalFailure()) return;
        const std::vector<int> freezes = mainInputFreezes(fpga);
        ASSERT_FALSE(freezes.empty()) << "the FPGA holds no freeze for the input";
        for (int f : freezes) EXPECT_EQ(f, step.frozen);
    }
}

// The subtitle frame follows every change of what it carries: a preset load
// takes down the screen's subtitles and puts up those its layers show
// (whether asked by slot or by position), a canvas changed replaces the
// layers the subtitle's window sits on.
TEST_F(FpgaStateReplugCases, TheSubtitleFrameFollowsPresetLoadsAndCanvasChanges) {
    // Subtitle slot 1 of screen 0, a short text the device draws.
    Bytes subtitle(hostcommands::records().at(0x10300c), 0);
    subtitle[1] = 1;
    constexpr char kFace[] = "simhei.ttf";
    std::copy(kFace, kFace + sizeof kFace - 1, subtitle.begin() + 6);
    subtitle[70] = 48;  // font size
    for (size_t i = 0; i < 5; ++i) subtitle[100 + i] = uint8_t('A' + i);
    zelvo::putLe(subtitle, 1144, 320, 2);  // width, height
    zelvo::putLe(subtitle, 1146, 96, 2);
    send(hostframes::command(0x10300c, subtitle));
    // Layer position 3 of screen 0: its source (subtitle 1) or its hiding.
    const auto layerRecord = [](uint32_t code, std::initializer_list<std::pair<size_t, uint8_t>> fields) {
        Bytes list(24, 0);
        list[4] = 1;  // layers by position
        list[8] = code == 0x102715 ? 60 : 12;
        list[20] = 1;
        Bytes record(list[8], 0);
        record[0] = 3;
        for (const auto& [at, value] : fields) record[at] = value;
        list.insert(list.end(), record.begin(), record.end());
        return hostframes::command(code, list);
    };
    const Bytes subtitleOn = layerRecord(0x102715, {{16, 4}, {28, 1}});
    const Bytes shown = layerRecord(0x102716, {{8, 0}});
    const Bytes hidden = layerRecord(0x102716, {{8, 1}});
    const auto canvas = [](uint32_t width, uint32_t height) {
        Bytes p(9, 0);
        zelvo::putLe(p, 1, width, 4);
        zelvo::putLe(p, 5, height, 4);
        return hostframes::command(0x107300, p);
    };
    send(subtitleOn);
    send(shown);
    send(hostframes::command(0x100705, {0, 5, 0, 0}));  // preset 5 catches the subtitle shown
    const struct {
        const char* what;
        std::vector<Bytes> requests;
    } changes[] = {
        {"a preset loaded by slot", {hidden, hostframes::command(0x100200, {0, 5, 0})}},
        {"a preset loaded by position", {hidden, hostframes::command(0x100703, {0, 5, 0})}},
        // The last: a canvas changed empties the presets.
        {"the canvas changed", {subtitleOn, shown, canvas(1280, 720)}},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        for (const Bytes& request : change.requests) send(request);
        EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back writes anew";
        if (HasFatalFailure()) return;
    }
    // As the cases after it find screen 0.
    send(canvas(1920, 1080));
}

// A screen's subtitle frame has one place on the FPGA, whatever it carries:
// slot 0's scroll turned while it is off rewrites the frame with other
// values, and the FPGA holds the last of them alone, which is what a plug
// writes again.
TEST_F(FpgaStateReplugCases, AScreensSubtitleFrameHoldsOnePlaceWhateverItCarries) {
    for (const uint8_t direction : {1, 0, 1}) {
        SCOPED_TRACE(::testing::Message() << "slot 0 scrolling in direction " << +direction);
        Bytes scroll(11, 0);
        scroll[5] = 1;
        scroll[6] = direction;
        zelvo::putLe(scroll, 7, 300, 4);
        send(hostframes::command(0x103008, scroll));
        ASSERT_TRUE(settled()) << "the FPGA link never emptied";
        std::vector<Bytes> held;  // screen 0's subtitle frames the FPGA holds
        for (const auto& [place, frame] : fpga.settings())
            if (platform::paramCommandOf(frame) == 0x66 && frame.size() == 32 + 99 && frame[32 + 17] == 2 &&
                frame[32 + 5] == 0)
                held.push_back(frame);
        ASSERT_EQ(held.size(), 1u) << "screen 0's subtitle frame is held by " << held.size() << " places";
        EXPECT_EQ(held[0][32 + 86] & 1, direction) << "the frame held is not the one of the last scroll";
    }
    EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back writes anew";
}

// Commands given while the main board is out: what their frames took from
// the board went nowhere, and the board's return brings it, so once the link
// is quiet a restart on the saved package writes nothing new (the screen
// controls aside).
TEST_F(FpgaStateReplugBoardsAndLoads, CommandsGivenWhileTheMainBoardIsOutReachItOnceItIsBack) {
    const Bytes screen = screenOf1080(1, 'S');
    const struct {
        const char* what;
        Bytes request;
    } whileOut[] = {
        {"a screen made", hostframes::command(0x100c01, screen)},
        // Every output port of the device, those of the board that is out too.
        {"every output port disabled", hostframes::command(0x0b3401, {1})},
        // Screen 0, which drives the board's net ports, saved with them out
        // and a brightness that its ports' brightness frame carries.
        {"screen 0's brightness set", hostframes::command(0x105000, {0, 0x88, 0x13})},
        // The preview output on the board's HDMI input, which is out: the
        // FPGA is told the main board's own picture meanwhile.
        {"the preview output set to the board's input",
         hostframes::command(0x006311, {0xC0, 0, 0xC0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x10, 0, 0x18, 0, 0x22, 0, 0, 0,
                                        0, 0, 0, 0})},
    };
    mainBoard(false);
    if (HasFatalFailure()) return;
    for (const auto& command : whileOut) send(command.request);
    mainBoard(true);
    if (HasFatalFailure()) return;
    std::string given;
    for (const auto& command : whileOut) given += std::string(" ") + command.what + ";";
    EXPECT_EQ(anewAtRestart(), "") << "a start writes anew after, with the board out:" << given;
}

// A layer resized scales its input by another factor: the FPGA's pieces of
// its filter tables then hold the tables of the new size, one per layer,
// direction and piece, though a table of more taps has longer pieces.
TEST_F(FpgaStateReplugCases, AResizedLayersFilterTablesReplaceThoseOfItsFormerSize) {
    const Bytes screen = screenOf1080(2, 'F');
    hostframes::Header asking;  // asks for the immediate answer, which names the index taken
    asking.mainType = 0x100c;
    asking.subCmd = 0x01;
    asking.flags = 0x04;
    const Bytes make = hostframes::frame(asking, screen);
    zelvotest::TcpHostClient host = service->connect();
    const Bytes answer = zelvotest::immediateAnswerTo(zelvotest::exchange(host, make), make);
    ASSERT_EQ(answer.size(), 36u) << "the make was not answered";
    ASSERT_EQ(answer[20] | answer[21] << 8, 0) << "the make was refused";
    const uint8_t kScreen = answer[22];  // the index the screen took
    // The main input's 1920 x 1080 picture across 640 (12 taps: a piece of
    // 512 coefficients and one of 256), 480 (16 taps: two of 512) and 640
    // again; downwards always 8 taps.
    const struct {
        uint32_t width, height;
        unsigned taps, formerTaps;
    } sizes[] = {{640, 360, 12, 16}, {480, 270, 16, 12}, {640, 360, 12, 16}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(::testing::Message() << "layer of " << size.width << " x " << size.height);
        send(layerTwoOnTheMainInput(size.width, size.height, 0, kScreen));
        ASSERT_TRUE(settled()) << "the FPGA link never emptied";
        // (layer, main or standby, direction, piece) -> the taps of every place holding it.
        std::map<std::array<uint8_t, 4>, std::vector<unsigned>> pieces;
        std::set<unsigned> acrossTaps;
        for (const auto& [place, frame] : fpga.settings()) {
            if (platform::paramCommandOf(frame) != 0x18 || frame.size() < 32 + 53) continue;
            const uint8_t* p = frame.data() + 32;
            if (p[5] != kScreen) continue;
            const unsigned taps = p[39] | p[40] << 8;
            pieces[{p[20], p[22], p[23], p[25]}].push_back(taps);
            if (p[23] == 0) acrossTaps.insert(taps);
        }
        ASSERT_FALSE(pieces.empty()) << "the FPGA holds no filter table of the screen";
        for (const auto& [piece, taps] : pieces)
            EXPECT_EQ(taps.size(), 1u) << "layer " << +piece[0] << " kind " << +piece[1] << " direction "
                                       << +piece[2] << " piece " << +piece[3] << " is held by " << taps.size()
                                       << " places";
        EXPECT_EQ(acrossTaps.count(size.taps), 1u) << "the layer's table across is not on the FPGA";
        EXPECT_EQ(acrossTaps.count(size.formerTaps), 0u) << "the table of the former size is still held";
    }
    EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back writes anew";

    // As the cases after it find the input: shown by no screen.
    send(layerTwoOnTheMainInput(640, 360, kLayerHidden, kScreen));
}

// An input in an enabled hot-backup pair (here the main input paired with
// itself) that screen 0 shows: with its board out, a layer command takes the
// layer sources in anew without it, as its layer's source is away. Back with
// its board, the layer shows it again, and a new signal mode that takes no
// more of the device (720p50 after 1080p60: no layer's resources change)
// gives the input a new automatic clip, which every window showing it
// carries.
TEST_F(FpgaStateReplugHotBackup, ANewSignalModeReachesTheWindowsOfAPairedInputShownAgainOnceItsBoardIsBack) {
    // Returns once the status pass on the new mode, its automatic clip
    // among it, has run.
    const auto signalMode = [](unsigned width, unsigned height, double rate) {
        ASSERT_TRUE(group10test::setMainInputSignal(service->root().path(), width, height, rate));
        ASSERT_TRUE(group10test::statusPassRan(*service)) << "no status pass ran after the signal changed";
    };
    const auto hotBackup = [](uint8_t on) { return hostframes::command(0x006a03, {on, 0, 0, 0, 0, 0, 0, 0}); };
    send(hostframes::command(0x006a01, {1, 0, 0, 0, 0x10, 0, 0x18, 0, 0x22, 0, 0x10, 0, 0x18, 0, 0x22, 0}));
    send(hotBackup(1));
    send(layerTwoOnTheMainInput(640, 360));
    mainBoard(false);
    if (HasFatalFailure()) return;
    // The layer's transparency set: the layer sources are taken in anew.
    Bytes transparency(24 + 12, 0);
    transparency[4] = 1;  // layers by position
    transparency[8] = 12;
    transparency[20] = 1;
    transparency[24] = 2;
    zelvo::putLe(transparency, 24 + 8, 0x0800, 2);
    send(hostframes::command(0x102714, transparency));
    mainBoard(true);
    if (HasFatalFailure()) return;
    signalMode(1280, 720, 50);
    if (HasFatalFailure()) return;
    EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back after the new signal mode writes anew";
    EXPECT_EQ(anewAtRestart(), "") << "a start on the saved package writes anew";

    // As a case after it would find the input: its old signal, unpaired, shown by no screen.
    signalMode(1920, 1080, 60);
    send(hotBackup(0));
    send(layerTwoOnTheMainInput(640, 360, kLayerHidden));
}

// While no single subtitle of a screen is on, its subtitle frame carries the
// current slot, the one a command last named; a start names slot 0 and
// writes its settings. Slot 0's scroll set while it is off reaches the FPGA
// at once, so a start on the saved package writes nothing new.
TEST_F(FpgaStateReplugCases, TheSubtitleFrameFollowsTheScrollOfASlotThatIsOff) {
    // Slot 0 of screen 0, scrolling up at 300.
    Bytes scroll(11, 0);
    scroll[5] = 1;
    scroll[6] = 1;
    zelvo::putLe(scroll, 7, 300, 4);
    send(hostframes::command(0x103008, scroll));
    EXPECT_EQ(anewAtRestart(), "") << "a start on the saved package writes anew";
}

// Two inputs of the main board in an enabled hot-backup pair, shown side by
// side on screen 0's layers 0 and 1 with no background below them. A new
// signal on the backup input gives it a new automatic clip, whose push finds
// each layer's backup state under the key the layer source cache gave that
// layer: every layer keeps its own input in its window, the partner in its
// standby window and the standby filter table of the partner's size, as a
// plug writes them.
TEST_F(FpgaStateReplugHotBackup, ANewSignalOnAPairedInputKeepsEachLayersOwnInputAndItsStandbyPartner) {
    const std::string root = service->root().path();
    // Returns once the status pass on the new signal, its automatic clip
    // among it, has run.
    const auto secondInputSignal = [&](int width, int height) {
        ASSERT_TRUE(group10test::editChassis(root, [width, height](nlohmann::json& d) {
            nlohmann::json& port = d["mainBoard"]["inputBoard"]["ports"][1];
            port["width"] = width;
            port["height"] = height;
        }));
        ASSERT_TRUE(group10test::statusPassRan(*service)) << "no status pass ran after the signal changed";
    };
    const auto hotBackup = [](uint8_t on) { return hostframes::command(0x006a03, {on, 0, 0, 0, 0, 0, 0, 0}); };
    mainSecondInput();
    if (HasFatalFailure()) return;
    send(hostframes::command(0x006a01, {1, 0, 0, 0, 0x10, 0, 0x18, 0, 0x22, 0, 0x10, 0, 0x18, 0, 0x22, 1}));
    send(hotBackup(1));
    send(layerAtPosition(0, 0, 0, 960, 540));
    send(layerAtPosition(1, 1, 960, 960, 540));
    secondInputSignal(3840, 2160);
    if (HasFatalFailure()) return;
    EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back after the backup input's new signal writes anew";

    // As the cases after it find the device: hot backup off, the background
    // back on layer 0 (unbound and hidden, as a new screen has it: a bound
    // one needs a background the screen holds), both inputs shown by no
    // screen.
    secondInputSignal(1920, 1080);
    send(hotBackup(0));
    send(layerAtPosition(0, 0, 0, 1920, 1080, kLayerHidden | kLayerUnbound, kSourceBackground));
    send(layerAtPosition(1, 0, 0, 1920, 1080, kLayerHidden));
}

// Two inputs of the main board in an enabled hot-backup pair; screen 0's
// first video layer, over the background, shows the first. The FPGA
// switches the layer to the second and reports it showing the backup: the
// windows name the live input and the standby one by that backup state,
// which the layer sources keep through a pull and plug of the board and a
// start, as the FPGA still reports it.
TEST_F(FpgaStateReplugHotBackup, TheFpgasSwitchToALayersBackupInputOutlivesAPlugAndAStart) {
    pairedMainInputs();
    if (HasFatalFailure()) return;
    firstVideoLayerSwitchedToItsBackup();
    if (HasFatalFailure()) return;
    EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back writes anew";
    EXPECT_EQ(anewAtRestart(), "") << "a start on the saved package writes anew";
    // The switched layer's window moved: a push that does not ask for the
    // hot-backup form names the inputs by the same backup state.
    send(layerAtPosition(1, 1, 0, 640, 360));
    EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back after the switched layer moved writes anew";

    // As the cases after it find the device: the FPGA switched back, hot
    // backup off, layer 1 a hidden layer on the main input in place of the
    // backup input the FPGA switched it to, both inputs shown by no screen.
    ASSERT_TRUE(fpgaSwitches(false));
    send(hostframes::command(0x006a03, {0, 0, 0, 0, 0, 0, 0, 0}));
    send(layerAtPosition(1, 0, 0, 1920, 1080, kLayerHidden));
}

// Two inputs of the main board in an enabled hot-backup pair, the second's
// signal 3840 x 2160 at 30 Hz: more than a layer of capacity 0 takes.
// Screen 0's first video layer, of capacity 0, shows the first; the FPGA
// switches it to the second, which the layer then shows. Over its capacity
// there, it is shown no more, as a start on the saved package finds it.
TEST_F(FpgaStateReplugHotBackup, ALayerTheFpgaSwitchesToAnInputOverItsCapacityIsShownNoMore) {
    const auto secondInputSignal = [](unsigned width, unsigned height, double rate) {
        mainInputMode(width, height, rate, 1);
    };
    pairedMainInputs();
    if (HasFatalFailure()) return;
    secondInputSignal(3840, 2160, 30);
    if (HasFatalFailure()) return;
    firstVideoLayerSwitchedToItsBackup();
    if (HasFatalFailure()) return;
    EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back after the switch writes anew";
    EXPECT_EQ(anewAtRestart(), "") << "a start on the saved package writes anew";

    // As the cases after it find the device: the FPGA switched back, hot
    // backup off, layer 1 a hidden layer on the main input, the second input
    // of 1920 x 1080 at 60 Hz again.
    ASSERT_TRUE(fpgaSwitches(false));
    send(hostframes::command(0x006a03, {0, 0, 0, 0, 0, 0, 0, 0}));
    send(layerAtPosition(1, 0, 0, 1920, 1080, kLayerHidden));
    secondInputSignal(1920, 1080, 60);
}

// Two inputs of the main board in an enabled hot-backup pair; screen 0's
// first video layer, of capacity 0, and its second, of capacity 2, show the
// first. The FPGA switches the first layer to the second input, and then the
// first input goes to 3840 x 2160 at 60 Hz, over capacity 0: the switched
// layer, on the backup, is still shown. A start takes the switch by the rank
// of the shown layers, so it must find the switched layer on the input it
// shows: on the first input it would be over its capacity and the switch
// would fall on the second layer.
TEST_F(FpgaStateReplugHotBackup, ALayerSwitchedToItsBackupKeepsItsRankThroughAStartOnceItsMainInputIsOverItsCapacity) {
    pairedMainInputs();
    if (HasFatalFailure()) return;
    send(layerAtPosition(2, 0, 960, 960, 540, 0, kSourceVideo, 2));
    send(layerAtPosition(1, 0, 0, 960, 540));
    // Both saved before the switch, so no save of theirs can carry it.
    const std::string root = service->root().path();
    ASSERT_TRUE(zelvotest::waitUntil(
        [&] { return savedScreenZeroLayer(root, 0, 0, 960, 0) && savedScreenZeroLayer(root, 0, 960, 960, 2); },
        60s))
        << "the layers were never saved";
    ASSERT_TRUE(group10test::settle(*service, *log)) << "the FPGA link never emptied";
    const size_t mark = service->mark();
    ASSERT_TRUE(fpgaSwitches(true));
    ASSERT_TRUE(service->waitForOutputSince(mark, "change layerVideo", 60s)) << service->outputSince(mark);
    mainInputMode(3840, 2160, 60);
    if (HasFatalFailure()) return;
    EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back after the main input's new mode writes anew";
    EXPECT_EQ(anewAtRestart(), "") << "a start on the saved package writes anew";

    // As the cases after it find the device: the FPGA switched back, hot
    // backup off, layers 1 and 2 hidden on the main input, back at 1080p60.
    ASSERT_TRUE(fpgaSwitches(false));
    send(hostframes::command(0x006a03, {0, 0, 0, 0, 0, 0, 0, 0}));
    send(layerAtPosition(1, 0, 0, 1920, 1080, kLayerHidden));
    send(layerTwoOnTheMainInput(640, 360, kLayerHidden));
    mainInputMode(1920, 1080, 60);
}

// In bypass mode (device working mode 1) the service switches a pair
// itself: two inputs of the main board in an enabled hot-backup pair, and
// screen 0's first video layer on the first. The first input loses its
// signal, and the service moves the layer to the second; the signal comes
// back and the layer stays there. A start on the saved package must find it
// on the second input, not back on the first.
TEST_F(FpgaStateReplugHotBackup, ALayerTheServiceSwitchesToItsBackupInBypassModeStaysThereThroughAStart) {
    pairedMainInputs();
    if (HasFatalFailure()) return;
    send(hostframes::command(0x006801, {1}));
    send(layerAtPosition(1, 0, 0, 960, 540));
    const std::string root = service->root().path();
    ASSERT_TRUE(zelvotest::waitUntil([&] { return savedScreenZeroLayer(root, 0, 0, 960, 0); }, 60s))
        << "the layer was never saved";
    ASSERT_TRUE(group10test::settle(*service, *log)) << "the FPGA link never emptied";
    mainInputSignal(false, 1920, 1080);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(zelvotest::waitUntil([&] { return savedScreenZeroLayer(root, 1, 0, 960, 0); }, 60s))
        << "the layer switched to the second input was never saved";
    mainInputSignal(true, 1920, 1080);
    if (HasFatalFailure()) return;
    EXPECT_EQ(anewAtRestart(), "") << "a start on the saved package writes anew";

    // As the cases after it find the device: hot backup off, out of bypass
    // mode, layer 1 hidden on the main input.
    send(hostframes::command(0x006a03, {0, 0, 0, 0, 0, 0, 0, 0}));
    send(hostframes::command(0x006801, {0}));
    send(layerAtPosition(1, 0, 0, 1920, 1080, kLayerHidden));
}

// In bypass mode a host puts screen 0's first video layer, of capacity 0,
// on the first input of a pair, which has lost its signal; the service moves
// it to the second, which runs 3840 x 2160 at 60 Hz, over that capacity.
// There the layer is shown no more, as a start on the saved screen judges
// it: no signal changes after the move, so no signal step judges it.
TEST_F(FpgaStateReplugHotBackup, ALayerTheServiceSwitchesInBypassModeOntoAnInputOverItsCapacityIsShownNoMore) {
    const std::string root = service->root().path();
    pairedMainInputs();
    if (HasFatalFailure()) return;
    mainInputMode(3840, 2160, 60, 1);
    if (HasFatalFailure()) return;
    mainInputSignal(false, 1920, 1080);
    if (HasFatalFailure()) return;
    send(hostframes::command(0x006801, {1}));
    send(layerAtPosition(1, 0, 0, 960, 540));
    ASSERT_TRUE(zelvotest::waitUntil([&] { return savedScreenZeroLayer(root, 1, 0, 960, 0); }, 60s))
        << "the layer switched to the second input was never saved";
    EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back after the switch writes anew";
    EXPECT_EQ(anewAtRestart(), "") << "a start on the saved package writes anew";

    // As the cases after it find the device: hot backup off, out of bypass
    // mode, layer 1 hidden on the main input, both inputs at 1080p60.
    send(hostframes::command(0x006a03, {0, 0, 0, 0, 0, 0, 0, 0}));
    send(hostframes::command(0x006801, {0}));
    send(layerAtPosition(1, 0, 0, 1920, 1080, kLayerHidden));
    mainInputSignal(true, 1920, 1080);
    mainInputMode(1920, 1080, 60, 1);
}

// A layer of capacity 0 (byte 17 of its 102705 record) on the main input,
// whose 1080p60 fits it. The main board is pulled and comes back with the
// input at 4096 x 2160, 24 Hz, over that capacity: the report that brings the
// board back takes in the signal while the layer's source is still away, so
// the layer is judged once its source is there again, as a start judges it,
// and shown no more.
TEST_F(FpgaStateReplugHotBackup, ALayerWhoseBoardComesBackWithASignalOverItsCapacityIsShownNoMore) {
    const std::string root = service->root().path();
    send(layerAtPosition(1, 0, 100, 480, 270));
    ASSERT_TRUE(group10test::settle(*service, *log)) << "the FPGA link never emptied";
    mainBoard(false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(group10test::setMainInputSignal(root, 4096, 2160, 24));
    const size_t mark = service->mark();
    mainBoard(true);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(service->waitForOutputSince(mark, "input board hot plug", 60s)) << service->outputSince(mark);
    EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back after the board came back writes anew";
    EXPECT_EQ(anewAtRestart(), "") << "a start on the saved package writes anew";

    // As the cases after it find the device: the input at 1080p60 again, layer 1 hidden.
    mainInputMode(1920, 1080, 60);
    send(layerAtPosition(1, 0, 0, 1920, 1080, kLayerHidden));
}

// Two inputs of the main board in an enabled hot-backup pair; screen 0's
// first video layer shows the second, so its standby window names the first
// and carries that input's clip. A host switching on the clip of the first,
// which no layer shows, and moving it moves that standby window and its
// filter tables: a plug writes what the FPGA holds.
TEST_F(FpgaStateReplugHotBackup, AClipGivenToTheStandbyPartnerOfAShownInputReachesItsStandbyWindow) {
    pairedMainInputs();
    if (HasFatalFailure()) return;
    send(layerAtPosition(1, 1, 0, 960, 540));
    send(mainInputClip(100, 100, 800, 600));
    send(mainInputClipSwitch(1));
    EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back after the partner's clip was switched on writes anew";
    send(mainInputClip(200, 150, 640, 360));
    EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back after the partner's clip moved writes anew";

    // As the cases after it find the device: the main input's clip off, hot
    // backup off, layer 1 a hidden layer on the main input.
    send(mainInputClipSwitch(0));
    send(hostframes::command(0x006a03, {0, 0, 0, 0, 0, 0, 0, 0}));
    send(layerAtPosition(1, 0, 0, 1920, 1080, kLayerHidden));
}

// A layer that scales a clip inside an input's picture reads a border
// around the clip as far as the signal reaches, with the clip switched on
// as well: the signal lost takes the border away and the signal back at
// the same size, where the clip stays where it was, gives it back. Each
// time the windows follow, so a plug writes the windows the FPGA holds.
TEST_F(FpgaStateReplugCases, ASignalLostAndBackMovesTheBordersOfTheWindowsOfASwitchedOnClip) {
    const auto signal = [](bool on) { mainInputSignal([on](nlohmann::json& port) { port["signal"] = on; }); };
    send(layerTwoOnTheMainInput(640, 360));
    send(mainInputClip(480, 270, 960, 540));
    send(mainInputClipSwitch(1));
    signal(false);
    if (HasFatalFailure()) return;
    EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back after the signal was lost writes anew";
    signal(true);
    if (HasFatalFailure()) return;
    EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back after the signal came back writes anew";

    // As the cases after it find the input: its whole picture, shown by no screen.
    send(mainInputClipSwitch(0));
    send(layerTwoOnTheMainInput(640, 360, kLayerHidden));
}

// An input whose clip is off shows its whole picture through an automatic
// clip fitted to its signal. Once the signal is lost a start has none to fit
// and applies the input's single clip, the one its document keeps: the run
// goes back to it as well, so a start writes nothing new.
TEST_F(FpgaStateReplugCases, AnInputWhoseSignalIsLostGoesBackToTheClipAStartApplies) {
    send(layerTwoOnTheMainInput(640, 360));
    // Too small to refit the single clip: only the automatic clip follows it
    // (in the report that takes the signal, which mainInputSignal waits for).
    mainInputSignal(true, 1, 1);
    if (HasFatalFailure()) return;
    mainInputSignal(false, 1, 1);
    if (HasFatalFailure()) return;
    EXPECT_EQ(anewAtRestart(), "") << "a start on the saved package writes anew";

    // As the cases after it find the input: its 1920 x 1080 picture, shown by no screen.
    mainInputSignal(true, 1920, 1080);
    send(layerTwoOnTheMainInput(640, 360, kLayerHidden));
}

// Without a signal an input whose clip is off holds the clip a start on its
// document applies: the EDID's picture, or the single clip over it once
// that is not the port type's own. An EDID given before the signal goes, or
// after it went over a clip the host set, leaves the run where a start is.
TEST_F(FpgaStateReplugCases, WithoutASignalAnInputHoldsTheClipAStartAppliesWhateverItsEdidAndClip) {
    const auto signal = [](bool on) { mainInputSignal([on](nlohmann::json& port) { port["signal"] = on; }); };
    // A 040400 EDID of the main board's HDMI input: the port type's own
    // record but for its size.
    const auto edid = [](uint16_t width, uint16_t height) {
        Bytes payload(272, 0);
        payload[0] = 0x10;
        payload[2] = 0x18;
        payload[4] = 0x22;
        zelvo::putLe(payload, 6, 6000, 2);
        zelvo::putLe(payload, 8, width, 2);
        zelvo::putLe(payload, 10, height, 2);
        zelvo::putLe(payload, 12, 0x0200, 2);
        return hostframes::command(0x040400, payload);
    };
    send(layerTwoOnTheMainInput(640, 360));
    send(edid(1280, 720));
    signal(false);
    if (HasFatalFailure()) return;
    EXPECT_EQ(anewAtRestart(), "") << "a start writes anew after an EDID and the signal lost";

    send(mainInputClip(0, 0, 960, 540));
    send(edid(640, 480));
    EXPECT_EQ(anewAtRestart(), "") << "a start writes anew after a clip and an EDID without the signal";

    // As the cases after it find the input: its own EDID and clip, its
    // 1920 x 1080 picture, shown by no screen.
    send(edid(1920, 1080));
    send(mainInputClip(0, 0, 1920, 1080));
    signal(true);
    send(layerTwoOnTheMainInput(640, 360, kLayerHidden));
}

// A clip given on the port type's own rectangle over a larger signal keeps
// the fractions of that signal, which its document keeps: a start without
// the signal, whose fresh clip already has that rectangle, holds them too,
// and refits the clip from them when the signal comes back.
TEST_F(FpgaStateReplugCases, AClipOnThePortTypesOwnRectangleOverALargerSignalOutlivesAStart) {
    send(layerTwoOnTheMainInput(640, 360));
    mainInputSignal(true, 3840, 2160);
    if (HasFatalFailure()) return;
    // The top left quarter of the signal, the rectangle a fresh input holds.
    send(mainInputClip(0, 0, 1920, 1080));
    send(mainInputClipSwitch(1));
    // The places once the signal is lost and back in this run.
    mainInputSignal(false, 3840, 2160);
    mainInputSignal(true, 3840, 2160);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(settled());
    const platform::FpgaParamState::Settings held = fpga.settings();

    mainInputSignal(false, 3840, 2160);
    if (HasFatalFailure()) return;
    EXPECT_EQ(anewAtRestart(), "") << "a start without the signal writes anew";
    mainInputSignal(true, 3840, 2160);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(settled());
    EXPECT_EQ(group10test::listed(group10test::placesWrittenAnew(held, fpga.settings(), true)), "")
        << "the signal back after a start writes otherwise than in the run that saved the clip";

    // As the cases after it find the input: its whole 1920 x 1080 picture, shown by no screen.
    send(mainInputClipSwitch(0));
    mainInputSignal(true, 1920, 1080);
    send(mainInputClip(0, 0, 1920, 1080));
    send(layerTwoOnTheMainInput(640, 360, kLayerHidden));
}

// The main board pulled and plugged back with another port layout (another
// fiber section swapped in while running: more net ports a fiber, one fiber
// port only, and back): the ports the service then holds are those a start
// makes for it, bound to the screen a start binds them to, so neither a start
// on the saved package nor another plug writes anything new. Screen 0's
// better grey on shows the binding in the net ports' brightness entries.
TEST_F(FpgaStateReplugBoardsAndLoads, ABoardPluggedWithAnotherPortLayoutHoldsThePortsAStartMakes) {
    send(hostframes::command(0x105a00, {0, 1}));
    const struct Layout {
        int fibers, netPorts;
    } layouts[] = {{6, 4}, {1, 4}, {6, 2}};  // the last as the cases after it find the board
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(::testing::Message() << layout.fibers << " fiber ports of " << layout.netPorts << " net ports");
        mainBoard(false);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(group10test::editChassis(service->root().path(), [layout](nlohmann::json& d) {
            d["mainBoard"]["ledOutputBoard"]["fiberPorts"] = layout.fibers;
            d["mainBoard"]["ledOutputBoard"]["netPortsPerFiber"] = layout.netPorts;
        }));
        mainBoard(true);
        if (HasFatalFailure()) return;
        EXPECT_EQ(anewAtRestart(), "") << "a start writes anew";
        EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back writes anew";
    }
}

// In bypass mode a host puts screen 0's layer 1 (capacity 0) on the main
// input at 1080p60, which fits it; the input's signal then goes to 4096 x
// 2160 at 24 Hz, over that capacity. Leaving bypass mode marks the video
// layers' inputs present: the layer stays shown no more, as a start on the
// saved package finds it.
TEST_F(FpgaStateReplugHotBackup, ALayerWhoseInputWentOverItsCapacityInBypassModeIsShownNoMoreAfterIt) {
    send(hostframes::command(0x006801, {1}));
    send(layerAtPosition(1, 0, 100, 480, 270));
    ASSERT_TRUE(group10test::settle(*service, *log)) << "the FPGA link never emptied";
    mainInputMode(4096, 2160, 24);
    if (HasFatalFailure()) return;
    send(hostframes::command(0x006801, {0}));
    EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back after bypass mode writes anew";
    EXPECT_EQ(anewAtRestart(), "") << "a start on the saved package writes anew";

    // As the cases after it find the device: the input at 1080p60 again, layer 1 hidden.
    mainInputMode(1920, 1080, 60);
    send(layerAtPosition(1, 0, 0, 1920, 1080, kLayerHidden));
}

// The dual-device backup switch (0x002101) set or cleared.
void FpgaStateReplugCases::dualDeviceBackup(uint8_t on) { send(hostframes::command(0x002101, {on, 0, 0, 0, 0})); }

// A 0b3200 grid of `columns` x 2 cards of 128 x 64 on net port 5.
Bytes port5Layout(uint8_t columns) {
    return hostframes::command(0x0b3200, {5, 0, 7, 0, 0, 0, 0, 0x80, 0, 0x40, 0, columns, 0, 2, 0});
}

void FpgaStateReplugCases::waitForLine(size_t mark, const char* line) {
    ASSERT_TRUE(service->waitForOutputSince(mark, line, 120s)) << line << "\n" << service->outputSince(mark);
}

std::string FpgaStateReplugCases::manualBackup(char name) {
    Bytes request(32, 0);
    request[0] = static_cast<uint8_t>(name);
    zelvotest::TcpHostClient host = service->connect();
    const size_t mark = service->mark();
    zelvotest::exchange(host, hostframes::command(0x002002, request));
    waitForLine(mark, "request kind 1 end");
    if (::testing::Test::HasFatalFailure()) return {};
    const std::string dir = service->at("/data/local/videoProcessor/backUpData/manualBackUp");
    for (const std::string& file : zelvo::listRegularFiles(dir))
        if (file.rfind(std::string(1, name) + "_idx", 0) == 0) return zelvo::joinPath(dir, file);
    ADD_FAILURE() << "no backup " << name;
    return {};
}

void FpgaStateReplugCases::load(ELoad door, const std::string& package) {
    zelvotest::TcpHostClient host = service->connect();
    const size_t mark = service->mark();
    if (door == ELoad::kRestore) {
        const uint32_t id = uint32_t(std::stoul(zelvo::getFileStem(package).substr(5)));
        zelvotest::exchange(host, hostframes::command(0x002004, {1, 0, 0, 0, static_cast<uint8_t>(id),
                                                                 static_cast<uint8_t>(id >> 8),
                                                                 static_cast<uint8_t>(id >> 16),
                                                                 static_cast<uint8_t>(id >> 24)}));
        waitForLine(mark, "backUpLoadParam end");
    } else {
        const std::string importDir = service->at("/data/local/web/backupData/import");
        zelvo::makeDirs(importDir);
        ASSERT_TRUE(zelvo::copyRegularFile(package, zelvo::joinPath(importDir, "backup.zip")));
        // File type 4 with the switch's flag, as a host imports for two devices.
        zelvotest::exchange(host, hostframes::command(0x001c01, {4, 1, 0}));
        waitForLine(mark, "importBackupFile success!");
    }
    waitForLine(mark, "save all param");
}

void FpgaStateReplugCases::loadEachWay(const std::string& package, const std::function<void()>& beforeEach) {
    const struct {
        ELoad door;
        uint8_t columns;
        const char* what;
    } loads[] = {{ELoad::kRestore, 4, "the restore"}, {ELoad::kImport, 2, "the import"}};
    for (const auto& row : loads) {
        SCOPED_TRACE(row.what);
        if (beforeEach) beforeEach();
        send(port5Layout(row.columns));
        load(row.door, package);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back after " << row.what << " writes anew";
    }
    EXPECT_EQ(anewAtRestart(), "") << "a start after the loads writes anew";
}

// With the dual-device backup switch set, a restore or an import of a package
// pushes no receiving-card layout (nor layout switch) for the screens the
// device runs: the layouts it runs stay on the FPGA and in the model, so a
// plug and a start on the package saved after it write what the FPGA holds.
TEST_F(FpgaStateReplugBoardsAndLoads, ALoadWithTheDualDeviceBackupSwitchSetKeepsTheRunningLayoutsEverywhere) {
    dualDeviceBackup(1);
    const std::string package = manualBackup('D');
    if (HasFatalFailure() || package.empty()) return;
    loadEachWay(package);
    dualDeviceBackup(0);
}

// Layout frames are per screen and net port: a screen the load brings back,
// deleted since the backup, held none of the running layouts on the FPGA, so
// the load gives it them, as a start would.
TEST_F(FpgaStateReplugBoardsAndLoads, ALoadWithTheDualDeviceBackupSwitchSetGivesAScreenItBringsBackTheRunningLayouts) {
    dualDeviceBackup(1);
    hostframes::Header asking;  // asks for the immediate answer, which names the index taken
    asking.mainType = 0x100c;
    asking.subCmd = 0x01;
    asking.flags = 0x04;
    const Bytes make = hostframes::frame(asking, screenOf1080(1, 'B'));
    zelvotest::TcpHostClient host = service->connect();
    const Bytes answer = zelvotest::immediateAnswerTo(zelvotest::exchange(host, make), make);
    ASSERT_EQ(answer.size(), 36u) << "the make was not answered";
    ASSERT_EQ(answer[20] | answer[21] << 8, 0) << "the make was refused";
    const uint8_t screen = answer[22];
    const std::string package = manualBackup('B');
    if (HasFatalFailure() || package.empty()) return;
    loadEachWay(package, [screen] { send(hostframes::command(0x100c02, {screen})); });
    dualDeviceBackup(0);
}

// The main board pulled and plugged back with other inputs on its input
// section (an input fewer, another type at an index, and back): the inputs
// the service then holds are those a start makes, the fixed PGM and PVW
// inputs of start-up among them, so the section's grey-range frame counts
// them as a start does and neither a start nor another plug writes anew.
TEST_F(FpgaStateReplugBoardsAndLoads, AnInputSectionPluggedWithOtherInputsHoldsTheInputsAStartMakes) {
    mainSecondInput();
    if (HasFatalFailure()) return;
    const struct Inputs {
        const char* what;
        std::vector<uint8_t> types;  // by index
    } inputs[] = {{"one HDMI input", {0x22}}, {"HDMI and DP", {0x22, 0x12}}, {"two HDMI inputs", {0x22, 0x22}}};
    for (const Inputs& in : inputs) {  // the last as the cases after it find the board
        SCOPED_TRACE(in.what);
        mainBoard(false);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(group10test::editChassis(service->root().path(), [&in](nlohmann::json& d) {
            nlohmann::json& list = d["mainBoard"]["inputBoard"]["ports"];
            const nlohmann::json first = list[0];
            list = nlohmann::json::array();
            for (size_t i = 0; i < in.types.size(); ++i) {
                nlohmann::json port = first;
                port["type"] = in.types[i];
                port["index"] = i;
                list.push_back(port);
            }
        }));
        mainBoard(true);
        if (HasFatalFailure()) return;
        EXPECT_EQ(anewAtRestart(), "") << "a start writes anew";
        EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back writes anew";
    }
}

// Screen 0 measuring its colour space (its gamut the identity) with its first
// video layer on the main board's second input, which the board then comes
// back without: the start that ends the test mode writes the gamut a plug
// writes for a layer whose input is gone, not keep the identity.
TEST_F(FpgaStateReplugBoardsAndLoads, AStartEndsAMeasuringTestModeOnAScreenWhoseLayerLostItsInput) {
    mainSecondInput();
    if (HasFatalFailure()) return;
    send(layerAtPosition(1, 1, 0, 960, 540));
    send(hostframes::command(0x101200, {0, 1, 7}));
    mainBoard(false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(group10test::editChassis(service->root().path(), [](nlohmann::json& d) {
        nlohmann::json& list = d["mainBoard"]["inputBoard"]["ports"];
        list.erase(list.begin() + 1, list.end());
    }));
    mainBoard(true);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(settled());
    // The start changes what the test mode held, so it is no comparison itself.
    ASSERT_TRUE(service->restart()) << service->output();
    ASSERT_TRUE(settled());
    EXPECT_EQ(anewAfterPlug(), "") << "a plug after the start writes anew";

    // As the cases after it find the device: both inputs, the layer hidden.
    mainSecondInput();
    send(layerAtPosition(1, 1, 0, 960, 540, kLayerHidden));
}

// The main board out when the service stops and plugged late (the FPGA
// reporting it late, a board reseated during boot): once the start is ready,
// as the start begins its load, or as the load ends. The board ends as a
// start with it in makes it: the mixed-video board gets its PGM and PVW
// inputs (counted in the grey-range frame 0x6B, one place per board whatever
// it counts), and the fiber board's net ports bind to screen 0, whose saved
// document holds them (its better grey shows the binding in their brightness
// entries 0x80), also when screen 0 is saved while the board is out. A report
// landing after the load took the boards but before the status steps run
// (the push and its wait) must bring the board's document, its PGM and PVW
// inputs and the push of a plug; one landing later is a plug after the start
// ("inWindow" tells which). A plug and a start afterwards write nothing new.
TEST_F(FpgaStateReplugCases, ABoardPluggedLateEndsAsAStartWithItInMakesIt) {
    send(hostframes::command(0x105a00, {0, 1}));
    ASSERT_TRUE(settled());
    const platform::FpgaParamState::Settings held = fpga.settings();

    const struct {
        const char* when;
        const char* point;  // the start's line the board is plugged at; none for once it is ready
    } plugs[] = {{"once the start is ready", nullptr},
                 {"as the load begins", "powerOnLoadParam start"},
                 {"as the load ends", "powerOnLoadParam end"}};
    const auto plugIn = [] { return group10test::setMainBoardPresent(service->root().path(), true); };
    for (const auto& plug : plugs) {
        SCOPED_TRACE(plug.when);
        mainBoard(false);
        if (HasFatalFailure()) return;
        if (!plug.point) {
            ASSERT_TRUE(service->restart()) << service->output();
            ASSERT_EQ(service->output().find("board insert,slot = 16"), std::string::npos)
                << "the start found the board";
            // Screen 0 saved while the board is out.
            send(hostframes::command(0x105a00, {0, 0}));
            send(hostframes::command(0x105a00, {0, 1}));
            ASSERT_TRUE(plugIn());
        } else {
            ASSERT_TRUE(service->restart(plug.point, [&plugIn] { EXPECT_TRUE(plugIn()); })) << service->output();
        }
        // A board the run never held logs its insert once, in hex.
        const char* insert = "board insert,slot = 0x10,boardType = 0x18";
        ASSERT_TRUE(service->waitForOutputSince(0, insert, 60s)) << service->output();
        if (plug.point) {
            const std::string out = service->output();
            const size_t pushed = out.find("rcvfile loadRcvFileInDevice ready");
            RecordProperty(std::string("inWindow ") + plug.point, out.find(insert) < pushed ? "yes" : "no");
        }
        ASSERT_TRUE(settled());
        EXPECT_EQ(group10test::listed(group10test::placesWrittenAnew(held, fpga.settings(), true)), "")
            << "the board plugged " << plug.when << " leaves the FPGA otherwise than a start with it in";
        EXPECT_EQ(anewAfterPlug(), "") << "a board plugged back writes anew";
        EXPECT_EQ(anewAtRestart(), "") << "a start writes anew";
    }
}
