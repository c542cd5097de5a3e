// Whatever a command changes, the FPGA ends holding what the model says: a
// push of the whole model afterwards (as a start on it, or a board plugged
// back) writes nothing new.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/commands/group10/FpgaStateLoop.h"

using group10test::FpgaStateLoop;
using zelvotest::Bytes;
using devicetest::command;

namespace {

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

}  // namespace

TEST_F(FpgaStateLoop, ScreensMadeDeletedAndMadeAgainHoldWhatAStartWrites) {
    struct Case {
        const char* what;
        std::function<void()> steps;
    };
    const Case cases[] = {
        {"a screen made at an index never used", [&] { EXPECT_GE(makeScreen(), 1); }},
        {"a screen with low and added delay deleted, another made at its index",
         [&] {
             const int idx = makeScreen();
             ASSERT_GE(idx, 1);
             exchange(command(0x10b201, {uint8_t(idx), 1}));
             exchange(command(0x10b501, {uint8_t(idx), 3}));
             exchange(command(0x100c02, {uint8_t(idx)}));
             EXPECT_EQ(makeScreen(), idx);
         }},
        {"a large canvas deleted, a small one made at its index",
         [&] {
             const int idx = makeScreen(3840, 2160);
             ASSERT_GE(idx, 1);
             exchange(command(0x100c02, {uint8_t(idx)}));
             EXPECT_EQ(makeScreen(1280, 720), idx);
         }},
        {"output-port areas added to a screen made without any",
         [&] {
             const int idx = makeScreen();
             ASSERT_GE(idx, 1);
             Bytes areas(24 + 32, 0);
             areas[0] = uint8_t(idx);
             areas[8] = 1;    // one area
             areas[12] = 32;  // of 32 bytes
             areas[24] = 1;   // its id
             areas[24 + 4] = 0x18;  // board slot, then its type
             areas[24 + 6] = 0x18;
             zelvo::putLe(areas, 24 + 24, 1920, 4);
             zelvo::putLe(areas, 24 + 28, 1080, 4);
             exchange(command(0x10a806, areas));
         }},
        {"the screen before another deleted",
         [&] {
             const int first = makeScreen(3840, 2160);
             ASSERT_GE(makeScreen(1280, 720), 1);
             exchange(command(0x100c02, {uint8_t(first)}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.steps();
        if (HasFatalFailure()) return;
        EXPECT_EQ(joined(anewAtStart()), "") << "a start writes anew";
        EXPECT_EQ(joined(anewAfterPlug()), "") << "a board plugged back writes anew";
        for (int idx : groupIndexes())
            if (idx != 0) exchange(command(0x100c02, {uint8_t(idx)}));
    }
}

TEST_F(FpgaStateLoop, AScreenMadeHoldsTheSubtitleFrameAStartsFirstReportOfRatesBrings) {
    // A start's first report of the screens' rates pushes every screen's
    // subtitle frame; a screen made later may get no such report.
    const int idx = makeScreen();
    ASSERT_GE(idx, 1);
    const std::vector<std::string> anew = writtenAnew([&] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        SetParamToFpga({EFpgaParamType(39)}, {helper->getOutputGroup(uint8_t(idx))}, 0, false);
    });
    EXPECT_EQ(joined(anew), "") << "the subtitle frame of the screen made";
}

TEST_F(FpgaStateLoop, ACanvasChangedReachesEveryFrameThatCarriesItsSize) {
    for (const uint32_t side : {1280u, 3840u}) {
        SCOPED_TRACE(side);
        Bytes canvas(9, 0);
        zelvo::putLe(canvas, 1, side, 4);
        zelvo::putLe(canvas, 5, side * 9 / 16, 4);
        exchange(command(0x107300, canvas));
        EXPECT_EQ(joined(anewAtStart()), "") << "a start writes anew";
        EXPECT_EQ(joined(anewAfterPlug()), "") << "a board plugged back writes anew";
    }
}

TEST_F(FpgaStateLoop, SenderTestModeOfOneScreenLeavesEveryScreensFramesAsTheModelSays) {
    ASSERT_EQ(makeScreen(), 1);
    anewAtStart();
    // Measuring on screen 1, then on screen 0 (whose test mode is 1 too).
    for (const Bytes& request : {Bytes{1, 1, 1}, Bytes{0, 1, 1}, Bytes{1, 0, 0}, Bytes{0, 0, 0}}) {
        SCOPED_TRACE(std::to_string(request[0]) + "," + std::to_string(request[1]) + "," + std::to_string(request[2]));
        exchange(command(0x101200, request));
        EXPECT_EQ(joined(anewAtStart()), "") << "a start writes anew";
    }
}

TEST_F(FpgaStateLoop, ImageQualityModesBringTheirPictureAdjustmentToTheFpga) {
    // Mode 0 gets a saturation of its own; mode 2 and back to 0 bring each
    // mode's colour, a reset of mode 0 its defaults.
    exchange(command(0x105700, {0, 0xF8, 0x2A}));
    anewAtStart();
    for (const Bytes& request : {Bytes{0, 0, 0, 0, 2}, Bytes{0, 0, 0, 0, 0}}) {
        exchange(command(0x106a01, request));
        EXPECT_EQ(joined(anewAtStart()), "") << "mode " << int(request[4]);
    }
    exchange(command(0x106a02, {0, 0, 0, 0, 0}));
    EXPECT_EQ(joined(anewAtStart()), "") << "reset";
}
