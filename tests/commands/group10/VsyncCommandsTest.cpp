// The vsync and frequency-multiplication commands sent over TCP: the current
// vsync recomputed for the group and its partner, the order of the reports,
// and the sub-frame index bound.
#include "tests/commands/group10/Group10Loop.h"
#include "tests/support/LogCapture.h"

using namespace group10test;
using devicetest::command;

namespace {

// Each field is an offset with a value and its width in bytes; everything else stays zero,
// including the group in byte 0. {{1, {6000, 4}}} with size 5 gives a zero byte followed by 6000
// in four bytes.
Bytes vsyncPayload(std::initializer_list<std::pair<size_t, std::pair<uint32_t, size_t>>> fields, size_t size) {
    Bytes p(size, 0);
    for (const auto& [offset, v] : fields) put(p, offset, v.first, v.second);
    return p;
}

Bytes byteCommand(uint32_t code, uint8_t value) { return command(code, Bytes{0, value}); }

}  // namespace

class VsyncCommands : public Group10Loop {
protected:
    // Group 0 takes its vsync from its own frame interval, 50 Hz.
    void SetUp() override {
        Group10Loop::SetUp();
        zelvo::ModelLock lock(zelvo::modelMutex());
        group->setVsyncSrc(2);
        // The interval is in hundredths of a hertz, so 5000 is 50 Hz. Setting it does not change
        // the current rate until calCurrentVsync takes it over.
        group->setFrameInterval(1, 5000);
        group->calCurrentVsync();
    }
    // A default argument cannot name the fixture's own group member, so null stands for it.
    float currentRate(COutputGroup* g = nullptr) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return (g ? g : group)->getCurrentVsyncRate();
    }
};

TEST_F(VsyncCommands, FrameIntervalBecomesTheCurrentRate) {
    zelvotest::LogCapture log(spdlog::level::info);
    const Bytes frame = command(0x108503, vsyncPayload({{1, {6000, 4}}}, 5));
    exchange(frame);
    EXPECT_TRUE(log.contains("CHostToArmFrame108503:SSetOGFrameInterval groupIdx=0,frameInterval=6000"));
    EXPECT_TRUE(log.contains("calCurrentVsync: change current vsync!"));
    EXPECT_FLOAT_EQ(currentRate(), 60.0f);
    EXPECT_EQ(pushed(), "0");
    EXPECT_EQ(queued(), (std::vector<std::string>{"g0:55", "10cb", "3cb"}));
    // The same frame again changes nothing, so it must neither push nor queue a report.
    exchange(frame);
    EXPECT_EQ(pushed(), "");
    EXPECT_TRUE(queued().empty());

    // 59.94 has no exact float value. Sending 5994 twice checks that rounding does not make the
    // repeated interval look like a new one.
    exchange(command(0x108503, vsyncPayload({{1, {5994, 4}}}, 5)));
    EXPECT_NEAR(currentRate(), 59.94f, 0.001f);
    // These two calls only empty what the first frame produced, so that the check after the repeat
    // sees that frame alone.
    pushed();
    queued();
    exchange(command(0x108503, vsyncPayload({{1, {5994, 4}}}, 5)));
    EXPECT_TRUE(queued().empty());
}

TEST_F(VsyncCommands, SourceAndIntervalReportTheGroupAndItsPartnerInTheirOrder) {
    COutputGroup* partner = addPartner();
    exchange(byteCommand(0x108501, 0));
    EXPECT_EQ(pushed(), "0");
    EXPECT_EQ(pushed(partner), "") << "only the group is pushed";
    EXPECT_EQ(queued(), (std::vector<std::string>{"g0:55", "g1:55", "10cb", "3cb"}));
    EXPECT_EQ(currentRate(), 0.0f) << "source 0 names no usable input";
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_EQ(partner->getVsyncInfo().source, 0);
    }

    exchange(command(0x108502, vsyncPayload({{1, {0x18, 2}}, {3, {0x10, 1}}, {6, {2, 1}}}, 7)));
    EXPECT_EQ(queued(), (std::vector<std::string>{"g0:55", "g1:55", "10cb", "3cb"}));

    // From here the partner is reported before the group, the reverse of the two source commands
    // above. The expected lists pin that order, so it cannot be swapped unnoticed.
    exchange(command(0x108503, vsyncPayload({{1, {2500, 4}}}, 5)));
    EXPECT_EQ(queued(), (std::vector<std::string>{"g1:55", "g0:55", "10cb", "3cb"}));

    exchange(command(0x108504, vsyncPayload({{1, {77, 4}}}, 5)));
    EXPECT_EQ(pushed(), "0");
    // A phase change reports both groups but lacks the 10cb and 3cb entries, which come with the
    // commands that recompute the current vsync.
    EXPECT_EQ(queued(), (std::vector<std::string>{"g1:55", "g0:55"}));
    // Only group 0 was addressed, so finding the phase 77 and slot 0x18 in the partner shows that
    // the settings were copied to it.
    zelvo::ModelLock lock(zelvo::modelMutex());
    EXPECT_EQ(+partner->getVsyncInfo().phase, 77u);
    EXPECT_EQ(+partner->getVsyncInfo().sourceVideo.slot, 0x18);
}

TEST_F(VsyncCommands, PhaseDoesNotRecomputeTheCurrentVsync) {
    zelvotest::LogCapture log(spdlog::level::info);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // Leaves a pending 30 Hz beside the current 50 Hz. If the phase command recomputed the
        // vsync, the rate would drop to 30 and the log would show the change.
        group->setFrameInterval(1, 3000);  // not yet taken as the current rate
    }
    exchange(command(0x108504, vsyncPayload({{1, {1, 4}}}, 5)));
    EXPECT_EQ(pushed(), "0");
    EXPECT_EQ(queued(), std::vector<std::string>{"g0:55"});
    EXPECT_FALSE(log.contains("change current vsync"));
    EXPECT_FLOAT_EQ(currentRate(), 50.0f);
}

TEST_F(VsyncCommands, FrequencyMultiplicationSettingsPushTheirCodes) {
    // Each value must differ from what the group holds when its row is reached, because the first
    // sending has to count as a change and only the second as a repeat.
    const struct {
        Bytes frame;
        const char* push;
    } cases[] = {
        {byteCommand(0x108601, 1), "3,25"},
        {byteCommand(0x108602, 2), "3"},
        {byteCommand(0x108603, 4), "3"},
        {byteCommand(0x108604, 1), "3,25"},
        {byteCommand(0x108605, 2), "3"},
        {command(0x108606, Bytes{0, 9, 7}), "25"},
        {command(0x108607, vsyncPayload({{1, {3, 1}}, {6, {500, 2}}}, 8)), "25"},
        {command(0x108608, vsyncPayload({{1, {0, 1}}, {2, {640, 4}}, {6, {360, 4}}}, 10)), "25"},
    };
    for (const auto& c : cases) {
        exchange(c.frame);
        // The unary plus makes a failure print the byte as a number instead of a character.
        EXPECT_EQ(pushed(), c.push) << +c.frame[2];
        EXPECT_EQ(queued(), std::vector<std::string>{"g0:56"}) << +c.frame[2];
        exchange(c.frame);
        EXPECT_EQ(pushed(), "") << +c.frame[2];
        EXPECT_TRUE(queued().empty()) << +c.frame[2];
    }
    // Sub-frame 10 does not exist.
    for (const Bytes& frame : {command(0x108606, Bytes{0, 10, 7}), command(0x108607, Bytes{0, 10, 1}),
                               command(0x108608, Bytes{0, 200, 1})}) {
        // 9 is the highest index accepted above, so 10 tests the first one past the end and 200
        // one far beyond it.
        exchange(frame);
        EXPECT_EQ(pushed(), "");
        EXPECT_TRUE(queued().empty());
    }
    zelvo::ModelLock lock(zelvo::modelMutex());
    // Read after the refused frames, so it also shows that they left the accepted values in place:
    // 7 at index 9, 500 in b of entry 3 with r still 0, and 360 as y of entry 0.
    const tagSOGFreqMultInfo f = group->getFreqMultInfo();
    EXPECT_EQ(f.content[9], 7);
    EXPECT_EQ(+f.rgb[3].b, 500);
    EXPECT_EQ(+f.rgb[3].r, 0);
    EXPECT_EQ(+f.coordinate[0].y, 360u);
    EXPECT_EQ(f.multiple, 4);
}
