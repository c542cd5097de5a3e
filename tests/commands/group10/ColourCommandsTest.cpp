// The colour commands sent over TCP: what each stores, the code it pushes and
// the block it reports, the double-canvas partner first, and nothing at all
// for an unchanged value or a missing group.
#include <cstring>
#include <functional>

#include "tests/commands/group10/Group10Loop.h"
#include "tests/support/LogCapture.h"

using namespace group10test;
using devicetest::command;

namespace {

// The braces make a vector of one byte holding the group, not one of `group` zero bytes. The value
// follows in `width` bytes, which must match what the command reads.
Bytes oneValue(uint8_t group, uint32_t value, size_t width) {
    Bytes p{group};
    put(p, 1, value, width);
    return p;
}

// Copying the bits instead of converting the number keeps -0.0f distinct from 0.0f, which the byte
// comparison test needs. Writing at p.size() appends, so n floats give 1 + 4 * n bytes.
Bytes floats(uint8_t group, const std::vector<float>& values) {
    Bytes p{group};
    for (float f : values) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        put(p, p.size(), bits);
    }
    return p;
}

}  // namespace

using ColourCommands = Group10Loop;

// The value bytes 88 13, low byte first, are 0x1388 = 5000. The calls that read the pushed codes
// and queued reports also empty them, so each check sees only what came since the one before.
TEST_F(ColourCommands, BrightnessIsPushedSavedAndReportedOnceChanged) {
    zelvotest::LogCapture log(spdlog::level::info);
    std::vector<uint16_t> serials;
    EXPECT_TRUE(exchange(command(0x105000, zelvotest::hexBytes("00 88 13"), 0x0555)).empty());
    EXPECT_TRUE(log.contains("CHostToArmFrame105000:SSetOGBright groupIdx=0,brightness=5000"));
    EXPECT_EQ(pushed(), "27");
    // The report carries the serial of the request that caused it, here 0x0555.
    EXPECT_EQ(queued(&serials), std::vector<std::string>{"g0:3d"});
    EXPECT_EQ(serials, std::vector<uint16_t>{0x0555});
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_EQ(group->getBright() & 0xFFFF, 5000u);
    }
    EXPECT_TRUE(exchange(command(0x105000, zelvotest::hexBytes("00 88 13"))).empty());
    EXPECT_EQ(pushed(), "");
    EXPECT_TRUE(queued().empty());
}

TEST_F(ColourCommands, EachOneValueCommandStoresItsFieldAndPushesItsCode) {
    struct Case {
        uint32_t code;
        uint32_t value;
        size_t width;
        const char* push;
        const char* block;
        // Reads the field back from the group, widened to 32 bits so that one and two byte fields
        // compare with the same `value`.
        std::function<uint32_t(const COutputGroup&)> stored;
    };
    const Case cases[] = {
        {0x105200, 9300, 2, "27", "g0:3d", [](const COutputGroup& g) { return +g.getColorTemperatureInfo().colorTemp; }},
        {0x105300, 100, 2, "27", "g0:3d", [](const COutputGroup& g) { return +g.getColorTemperatureInfo().r; }},
        {0x105400, 200, 2, "27", "g0:3d", [](const COutputGroup& g) { return +g.getColorTemperatureInfo().g; }},
        {0x105500, 300, 2, "27", "g0:3d", [](const COutputGroup& g) { return +g.getColorTemperatureInfo().b; }},
        {0x105800, 0xFFF6, 2, "45", "g0:3d", [](const COutputGroup& g) { return +g.getPictureAdjust().brightCompensation; }},
        {0x105900, 19999, 2, "45", "g0:3d", [](const COutputGroup& g) { return +g.getPictureAdjust().contrast; }},
        {0x105b00, 1, 1, "28", "g0:3e", [](const COutputGroup& g) { return +g.getPreciseColor().enable; }},
        {0x105c00, 14, 1, "28", "g0:3e", [](const COutputGroup& g) { return +g.getPreciseColor().outputColorSpaceMode; }},
        {0x105e00, 2, 1, "28", "g0:3e", [](const COutputGroup& g) { return +g.getPreciseColor().beforeCaliLxyMode; }},
        {0x106000, 3, 1, "28", "g0:3e", [](const COutputGroup& g) { return +g.getPreciseColor().afterCaliLxyMode; }},
        {0x106100, 9, 1, "28", "g0:3e", [](const COutputGroup& g) { return +g.getPreciseColor().afterCaliColorSpaceMode; }},
        {0x106200, 700, 2, "28", "g0:3e", [](const COutputGroup& g) { return +g.getPreciseColor().afterCaliColorSpaceBright; }},
    };
    // The rows share one group and run in order. A new row needs a value that differs from what
    // the group holds by then, or the command counts as a repeat and pushes nothing.
    for (const Case& c : cases) {
        const Bytes frame = command(c.code, oneValue(0, c.value, c.width));
        EXPECT_TRUE(exchange(frame).empty()) << std::hex << c.code;
        EXPECT_EQ(pushed(), c.push) << std::hex << c.code;
        EXPECT_EQ(queued(), std::vector<std::string>{c.block}) << std::hex << c.code;
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            // 0xFFF6 must come back as 65526. A field read as signed would widen to 0xFFFFFFF6 and
            // fail here.
            EXPECT_EQ(c.stored(*group), c.value) << std::hex << c.code;
        }
        exchange(frame);
        EXPECT_EQ(pushed(), "") << std::hex << c.code;
        EXPECT_TRUE(queued().empty()) << std::hex << c.code;
    }
}

// Both commands get the bytes 00 F4, which are 0xF400 = 62464 unsigned and 62464 - 65536 = -3072
// as a signed 16-bit number. Only the hue is logged signed.
TEST_F(ColourCommands, HueAndSaturationReadTheSameBitsSignedAndUnsigned) {
    zelvotest::LogCapture log(spdlog::level::info);
    exchange(command(0x105600, zelvotest::hexBytes("00 00 F4")));
    EXPECT_TRUE(log.contains("groupIdx=0,hue=-3072"));
    EXPECT_FALSE(log.contains("CHostToArmFrame105600")) << "the hue line carries no class name";
    EXPECT_EQ(pushed(), "45");
    zelvotest::LogCapture saturation(spdlog::level::info);
    exchange(command(0x105700, zelvotest::hexBytes("00 00 F4")));
    EXPECT_TRUE(saturation.contains("groupIdx=0,saturation=62464"));
    EXPECT_EQ(pushed(), "45");
    zelvo::ModelLock lock(zelvo::modelMutex());
    // The sign shows only in the log line: the stored hue keeps the plain 16 bits.
    EXPECT_EQ(+group->getPictureAdjust().hue, 0xF400);
    EXPECT_EQ(+group->getPictureAdjust().saturation, 62464);
}

TEST_F(ColourCommands, FlagSettersStoreBitZeroAndCompareWhatTheyStore) {
    // Colour temperature is off: 2 stores bit 0 (off), which it already is.
    exchange(command(0x105100, oneValue(0, 2, 1)));
    EXPECT_EQ(pushed(), "") << "2 on an off switch stores off: no change";
    EXPECT_TRUE(queued().empty());
    // 3 has bit 0 set, so it stores 1 and is a change. Comparing the raw 3 with the stored 1
    // instead would make every repeat look like a change.
    exchange(command(0x105100, oneValue(0, 3, 1)));
    EXPECT_EQ(pushed(), "27");
    EXPECT_EQ(queued(), std::vector<std::string>{"g0:3d"});
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_EQ(group->getColorTemperatureInfo().colorFlags & 1, 1);
    }
    exchange(command(0x105100, oneValue(0, 1, 1)));
    EXPECT_EQ(pushed(), "") << "1 after 3 is no change";
    exchange(command(0x105100, oneValue(0, 0, 1)));
    EXPECT_EQ(pushed(), "27");
    // Switched on again so that the last check finds this bit set while the other one has been
    // cleared.
    exchange(command(0x105100, oneValue(0, 1, 1)));
    EXPECT_EQ(pushed(), "27");
    // Better gray is on in a new group: 3 keeps it on.
    exchange(command(0x105a00, oneValue(0, 3, 1)));
    EXPECT_EQ(pushed(), "");
    exchange(command(0x105a00, oneValue(0, 0, 1)));
    EXPECT_EQ(pushed(), "27");
    zelvo::ModelLock lock(zelvo::modelMutex());
    // The whole field is compared, not just bit 0, so a better gray bit left behind would show.
    EXPECT_EQ(+group->getColorTemperatureInfo().colorFlags, 1) << "colour temperature on, better gray off";
}

// The eight floats sent first equal the defaults to the last bit, so the command must see no
// change.
TEST_F(ColourCommands, FloatRecordsCompareByBytes) {
    const std::vector<float> space = {0.64f, 0.33f, 0.3f, 0.6f, 0.15f, 0.06f, 0.3127f, 0.329f};
    exchange(command(0x105d00, floats(0, space)));
    EXPECT_EQ(pushed(), "") << "the values of a new group";
    std::vector<float> negativeZero(8, 0.0f);
    exchange(command(0x105d00, floats(0, negativeZero)));
    EXPECT_EQ(pushed(), "28");
    EXPECT_EQ(queued(), std::vector<std::string>{"g0:3e"});
    // As floats the two zeros compare equal; only the sign bit, 0x80000000 against 0, tells them
    // apart.
    negativeZero[7] = -0.0f;
    exchange(command(0x105d00, floats(0, negativeZero)));
    EXPECT_EQ(pushed(), "28") << "-0.0 differs from 0.0 by its bytes";

    // 13 payload bytes: three floats of twelve sent, refused.
    const tagSOGPreciseColor before = [&] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return group->getPreciseColor();
    }();
    // Twelve floats need 1 + 4 * 12 = 49 bytes with the group; this request has 13.
    exchange(command(0x105f00, floats(0, {1.0f, 2.0f, 3.0f})));
    EXPECT_EQ(pushed(), "");
    std::vector<float> twelve(12, 0.0f);
    twelve[2] = 3.0f;
    exchange(command(0x105f00, floats(0, twelve)));
    EXPECT_EQ(pushed(), "28");
    zelvo::ModelLock lock(zelvo::modelMutex());
    const tagSOGPreciseColor pc = group->getPreciseColor();
    EXPECT_NE(before.beforeCali.v[2], 3.0f);
    EXPECT_EQ(pc.beforeCali.v[2], 3.0f);
    for (int i = 3; i < 12; ++i) EXPECT_EQ(pc.beforeCali.v[i], 0.0f) << i;
    EXPECT_EQ(pc.afterCali.v[0], 244.0f) << "the after-calibration record is another command's";
}

// The partner is written even where its own value would not change: it already holds 1234, yet is
// pushed and reported. The change in the addressed group decides for both.
TEST_F(ColourCommands, ThePartnerIsChangedPushedAndReportedFirst) {
    COutputGroup* partner = addPartner();
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        partner->setColorR(1234);  // the partner already holds the value
    }
    exchange(command(0x105300, oneValue(0, 1234, 2)));
    EXPECT_EQ(pushed(partner), "27");
    EXPECT_EQ(pushed(), "27");
    EXPECT_EQ(queued(), (std::vector<std::string>{"g1:3d", "g0:3d"}));
    exchange(command(0x105b00, oneValue(0, 1, 1)));
    EXPECT_EQ(pushed(partner), "28");
    EXPECT_EQ(queued(), (std::vector<std::string>{"g1:3e", "g0:3e"}));
    zelvo::ModelLock lock(zelvo::modelMutex());
    EXPECT_EQ(+partner->getPreciseColor().enable, 1);
}

TEST_F(ColourCommands, AGroupPairedWithItselfIsSetOnceAndReportedTwice) {
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // Group 0 names itself as partner, so the partner's report and its own are the same block,
        // queued twice.
        group->setDoubleCanvasValid(1);
        group->setDoubleCanvasMapCanvas(0);
    }
    exchange(command(0x105000, oneValue(0, 7000, 2)));
    EXPECT_EQ(queued(), (std::vector<std::string>{"g0:3d", "g0:3d"}));
    // A partner index that names no group: only the group itself.
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        group->setDoubleCanvasMapCanvas(7);
    }
    // 7001 and not 7000 again: a repeat would queue nothing, and the missing partner could not be
    // told from an unchanged value.
    exchange(command(0x105000, oneValue(0, 7001, 2)));
    EXPECT_EQ(queued(), std::vector<std::string>{"g0:3d"});
}

TEST_F(ColourCommands, AMissingGroupIsRefusedAndTheEmptyRowIgnoresEverything) {
    zelvotest::LogCapture log(spdlog::level::info);
    exchange(command(0x105000, oneValue(5, 100, 2)));
    EXPECT_TRUE(log.contains("CHostToArmFrame105000: no screen 5: refused"));
    EXPECT_TRUE(queued().empty());
    // Cleared so that the search below sees only lines of the next command, which is sent to an
    // existing group and still leaves no trace.
    log.clear();
    exchange(command(0x106300, oneValue(0, 100, 2)));
    EXPECT_FALSE(log.contains("CHostToArmFrame106300"));
    EXPECT_EQ(pushed(), "");
    EXPECT_TRUE(queued().empty());
}
