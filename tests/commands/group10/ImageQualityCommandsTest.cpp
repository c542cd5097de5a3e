// The image-quality commands sent over TCP: modes and their presets, bit width
// with the test colour, black level, gamma, highlights and shadows, the
// group's automatic brightness sent at once, and the colour switch.
#include <sstream>

#include "platform/FpgaFrameLog.h"
#include "tests/commands/group10/Group10Loop.h"
#include "tests/support/LogCapture.h"

using namespace group10test;
using devicetest::command;

namespace {

// Payload with the group at 0 and `value` of `width` bytes at `offset`.
Bytes at(size_t offset, uint32_t value, size_t width = 1, uint8_t group = 0) {
    // The buffer ends right behind the value, so a payload is as long as offset plus width: at(1,
    // 4100, 2) gives 00 04 10.
    Bytes p(offset + width, 0);
    p[0] = group;
    put(p, offset, value, width);
    return p;
}

// Parameter frames with this command byte in the emulated FPGA's log.
size_t framesWithCommand(uint8_t commandByte) {
    // The whole log is read again on each call, so the count is a running total and callers
    // compare it with an earlier one.
    std::istringstream in(zelvotest::readFile(platform::FpgaFrameLog::path()));
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string ms, link, hex;
        fields >> ms >> link >> hex;
        // Two hex digits stand for one byte. The command is byte 16, or byte 48 on a "lan" line,
        // so the position is 32 or 96; the size check below skips lines that end before it.
        const size_t pos = 2 * ((link == "lan" ? 32 : 0) + 16);
        if (hex.size() >= pos + 2 && std::stoi(hex.substr(pos, 2), nullptr, 16) == commandByte) ++n;
    }
    return n;
}

}  // namespace

class ImageQualityCommands : public Group10Loop {
protected:
    tagSOGBrightColor colour() {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // Returns a copy taken under the lock, so a test can go on sending commands while it
        // compares the old values.
        return group->getOutputGroupInfo().fixed.brightColor;
    }
};

TEST_F(ImageQualityCommands, SwitchingModesKeepsEachModesSettings) {
    exchange(command(0x106a01, at(4, 2)));
    EXPECT_EQ(pushed(), "27,45");
    EXPECT_EQ(queued(), std::vector<std::string>{"g0:3d"});
    tagSOGBrightColor c = colour();
    EXPECT_EQ(+c.bright, 4000);
    EXPECT_EQ(+c.colorTemp.colorTemp, 5500);
    EXPECT_EQ(c.colorTemp.colorFlags & 1, 0);
    EXPECT_EQ(+c.picture.contrast, 9000);

    exchange(command(0x105000, at(1, 4100, 2)));
    pushed();
    queued();
    // Mode 0 must show its own 10000, not the 4100 just written while mode 2 was current.
    exchange(command(0x106a01, at(4, 0)));
    c = colour();
    EXPECT_EQ(+c.bright, 10000);
    EXPECT_EQ(+c.picture.contrast, 10000);
    exchange(command(0x106a01, at(4, 2)));
    EXPECT_EQ(+colour().bright, 4100) << "the change made in mode 2 came back";
    // Drops what the two switches above left behind, so the empty results below speak for the
    // loop's commands alone.
    pushed();
    queued();

    // 2 is already the current mode and 5 is not accepted; neither may push or report.
    for (uint8_t mode : {uint8_t(2), uint8_t(5)}) {
        exchange(command(0x106a01, at(4, mode)));
        EXPECT_EQ(pushed(), "") << +mode;
        EXPECT_TRUE(queued().empty()) << +mode;
    }
}

TEST_F(ImageQualityCommands, ResetWorksOnlyOnTheCurrentModeAndAlwaysPushes) {
    exchange(command(0x106a01, at(4, 4)));
    pushed();
    queued();
    exchange(command(0x106a02, at(4, 3)));
    EXPECT_EQ(pushed(), "") << "not the current mode";
    // Uploads were last read before the refused reset, so the single "g0:3d" in round 0 also shows
    // that the refusal queued nothing. Round 1 resets values that are already the defaults.
    for (int round = 0; round < 2; ++round) {
        exchange(command(0x106a02, at(4, 4)));
        EXPECT_EQ(pushed(), "27,45") << round;
        EXPECT_EQ(queued(), std::vector<std::string>{"g0:3d"}) << "even with the defaults in place";
    }
    const tagSOGBrightColor c = colour();
    // Compared as unsigned, 62464; a signed 16-bit field would promote to -3072 and fail.
    EXPECT_EQ(+c.picture.hue, 0xF400);
    EXPECT_EQ(+c.bright, 7000);
}

TEST_F(ImageQualityCommands, BitWidthSetsTheTestColourToTheDepthsBrightestValue) {
    exchange(command(0x106900, at(1, 1)));
    EXPECT_EQ(pushed(), "4,32");
    EXPECT_EQ(queued(), (std::vector<std::string>{"g0:57", "g0:4b", "10cb", "3cb"}));
    {
        // Scoped so the lock is released before pushed(), which takes it itself. Value 1 means 10
        // bits: 2^10 - 1 = 1023.
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_EQ(+group->getScreenCtrl().testR, 1023);
        EXPECT_EQ(+group->getScreenCtrl().testB, 1023);
    }
    exchange(command(0x106900, at(1, 1)));
    EXPECT_EQ(pushed(), "");
    EXPECT_TRUE(queued().empty());

    exchange(command(0x106900, at(1, 2)));
    EXPECT_EQ(pushed(), "4,32");
    queued();
    // 7 also means 12 bits: the test colour is already 4095.
    exchange(command(0x106900, at(1, 7)));
    // Code 32 and block 4b are absent because they accompany only a changed test colour.
    EXPECT_EQ(pushed(), "4");
    EXPECT_EQ(queued(), (std::vector<std::string>{"g0:57", "10cb", "3cb"}));
    zelvo::ModelLock lock(zelvo::modelMutex());
    // The raw 7 is kept, not turned into 2.
    EXPECT_EQ(group->getBitWidth(), 7);
    EXPECT_EQ(+group->getScreenCtrl().testG, 4095);
}

TEST_F(ImageQualityCommands, StoredOnlyValuesGoToBlock61) {
    struct Case {
        uint32_t code;
        size_t offset;
        uint32_t value;
        const char* push;
    };
    const Case cases[] = {
        {0x106b00, 6, 9000, "48"}, {0x106f02, 4, 300, ""},   {0x106f10, 4, 1, "49"}, {0x106f11, 4, 2, "49"},
        {0x106f12, 4, 3, "49"},    {0x106f20, 4, 4, "49"},   {0x106f21, 4, 5, "49"}, {0x106f22, 4, 6, "49"},
    };
    for (const Case& c : cases) {
        Bytes payload = at(c.offset, c.value, 2);
        // Starts at 1 to keep the group number in byte 0 and stops before the value.
        for (size_t i = 1; i < c.offset; ++i) payload[i] = 0xEE;  // bytes that are not read
        exchange(command(c.code, payload));
        EXPECT_EQ(pushed(), c.push) << std::hex << c.code;
        EXPECT_EQ(queued(), std::vector<std::string>{"g0:3d"}) << std::hex << c.code;
        // The same value again reports nothing. A push from this repeat would surface in the next
        // case: one from 106b00 would break the empty result expected for 106f02.
        exchange(command(c.code, payload));
        EXPECT_TRUE(queued().empty()) << std::hex << c.code;
    }
    const tagSOGPictureAdjust pa = colour().picture;
    EXPECT_EQ(+pa.blackLevel, 9000);
    EXPECT_EQ(+pa.gamma, 300u);
    EXPECT_EQ(+pa.redHighLight, 1u);
    EXPECT_EQ(+pa.blueShadow, 6u);
}

TEST_F(ImageQualityCommands, HdrPushesTheGamutForTheGroupAndItsPartner) {
    COutputGroup* partner = addPartner();
    exchange(command(0x106700, at(1, 3)));
    EXPECT_EQ(pushed(partner), "28");
    EXPECT_EQ(pushed(), "28");
    // Both commands name group 0 only, yet the partner's block is queued too, and first.
    EXPECT_EQ(queued(), (std::vector<std::string>{"g1:3f", "g0:3f"}));
    exchange(command(0x106800, at(1, 1)));
    EXPECT_EQ(queued(), (std::vector<std::string>{"g1:3f", "g0:3f"}));
    zelvo::ModelLock lock(zelvo::modelMutex());
    // The low byte is the 3 from 106700, the high byte the 1 from 106800.
    EXPECT_EQ(partner->getHdrInfo(), 0x0103);
}

TEST_F(ImageQualityCommands, AutoBrightnessIsSentAtOnceDuringABatchAndColourSwitchIsOnlyKept) {
    zelvotest::LogCapture log(spdlog::level::info);
    const size_t before = framesWithCommand(0x58);
    exchange(command(0x106d00, zelvotest::hexBytes("00 01 50")));
    EXPECT_TRUE(log.contains("CHostToArmFrame106d00:SSetOGAutoBright groupIdx=0, enable=1, bright=80"));
    // Polled, as the frame may reach the log after the exchange has returned.
    EXPECT_TRUE(zelvotest::waitUntil([&] { return framesWithCommand(0x58) > before; }))
        << "the batch of group 0 is open, the frame goes out all the same";
    EXPECT_EQ(pushed(), "");
    EXPECT_TRUE(queued().empty()) << "nothing reported";
    exchange(command(0x106f01, at(4, 1)));
    EXPECT_EQ(pushed(), "");
    EXPECT_TRUE(queued().empty());
    exchange(command(0x106f03, at(3, 0)));
    EXPECT_TRUE(queued().empty());
    zelvo::ModelLock lock(zelvo::modelMutex());
    // Enable sits in the low byte and brightness in the high one: 1 | 0x50 << 8 = 0x5001.
    EXPECT_EQ(group->getAutoBright(), 1 | 0x50 << 8);
    EXPECT_EQ(+group->getPictureAdjust().colorSwitch, 1u);
}
