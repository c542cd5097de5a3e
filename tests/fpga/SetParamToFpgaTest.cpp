// SetParamToFpga: what each code set puts on the links, the sleeps it asks
// for, and the power-on push, read from the emulated FPGA's record.
#include "fpga/SetParamToFpga.h"

#include <gtest/gtest-spi.h>

#include "core/ApplicationParts.h"
#include "tests/fpga/FpgaRecordFixture.h"
#include "tests/support/LanQueue.h"
#include "tests/support/LogCapture.h"

using namespace fpgarec;

namespace {

std::set<EFpgaParamType> codes(std::initializer_list<uint8_t> list) {
    std::set<EFpgaParamType> out;
    for (uint8_t c : list) out.insert(static_cast<EFpgaParamType>(c));
    return out;
}

std::vector<uint8_t> commands(const std::vector<Bytes>& frames) {
    std::vector<uint8_t> out;
    for (const Bytes& f : frames) out.push_back(f.size() > 16 ? f[16] : 0);
    return out;
}

// The frames addressed to one FPGA slot (payload bytes 1-2), in the order they
// arrived. The LAN link paces each slot on its own, so only the frames of one
// slot keep the order in which they were sent.
std::vector<Bytes> toSlot(const std::vector<Bytes>& frames, uint16_t slot) {
    std::vector<Bytes> out;
    for (const Bytes& f : frames)
        if (f.size() > 16 && u16(f, 1) == slot) out.push_back(f);
    return out;
}

class SetParamToFpgaTest : public FpgaRecordTest {};

}  // namespace

TEST_F(SetParamToFpgaTest, CodeSetsAndWhatTheySend) {
    struct Case {
        const char* name;
        std::set<EFpgaParamType> types;
        bool skip;
        std::vector<uint8_t> commands;
        std::vector<int64_t> sleeps;
    } cases[] = {
        {"0: the vsync batch", codes({0}), false, {0x48, 0x34, 0x49}, {}},
        {"0 with skip: nothing", codes({0}), true, {}, {}},
        {"14 only changes how scaler frames are built", codes({14}), false, {}, {}},
        {"6, 8, 11 select nothing", codes({6, 8, 11}), false, {}, {}},
        {"44 and 46: one fade list of the second form", codes({44, 46}), false, {0x48, 0x86, 0x49}, {}},
        {"51 alone does not wait", codes({51}), false, {}, {}},
        {"51 with 17 waits 50 ms", codes({51, 17}), false, {}, {50}},
        {"56 waits 20 ms after the grey range", codes({56}), false, {}, {20}},
        {"29: screen enable in a batch", codes({29}), false, {0x48, 0x81, 0x49}, {}},
        {"10: screen disable in a batch", codes({10}), false, {0x48, 0x81, 0x49}, {}},
        {"7: added delay, no batch", codes({7}), false, {0x46}, {}},
        {"1: layout switch and the fixed receiving-card frame", codes({1}), false, {0x8A, 0xCC}, {}},
    };
    COutputGroup* g = group(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fpga().reset();
        services.sleeps.clear();
        zelvotest::LogCapture log(spdlog::level::info);
        SetParamToFpga(c.types, {g}, 0, c.skip);
        const auto frames = record();
        EXPECT_EQ(commands(frames), c.commands);
        EXPECT_EQ(services.sleeps, c.sleeps);
        EXPECT_EQ(log.count("SetParamToFpga end"), 1u);
    }
    // The fade list of {44, 46} is the second form (no partner: 1000 ms, on);
    // {44} alone the first.
    fpga().reset();
    SetParamToFpga(codes({44, 46}), {g}, 0, false);
    EXPECT_EQ(u16(record().at(1), 24), 1000);
    fpga().reset();
    g->setFadeInOutTime(300);
    SetParamToFpga(codes({44}), {g}, 0, false);
    EXPECT_EQ(u16(record().at(1), 24), 300);
}

// A command handler calls it with the model lock held: the lock is let go of
// while it waits for the FPGA, so other hosts' commands are not held up, and
// held again when it returns.
TEST_F(SetParamToFpgaTest, TheWaitsLetGoOfTheModelLock) {
    inputPort(16, 0, true);
    zelvo::ModelLock hold(zelvo::modelMutex());
    zelvo::ModelLock deeper(zelvo::modelMutex());
    COutputGroup* g = group(0);
    SetParamToFpga(codes({51, 56, 17, 23}), {g}, 0, false);
    EXPECT_EQ(services.sleeps, (std::vector<int64_t>{5, 5, 50, 20}));
    EXPECT_EQ(services.sleptWithModelLock, 0u);
    EXPECT_TRUE(zelvo::modelMutex().heldByCurrentThread());
}

TEST_F(SetParamToFpgaTest, LayerChangeSendsOneDisplayBatch) {
    inputPort(16, 0, true);
    COutputGroup* g = group(0);
    g->setOGLayers({videoLayer(1, 16, 0x11, 0, 0, 0, 1920, 1080)});
    SetParamToFpga(codes({23, 28}), {g}, 0, false);
    // The LAN link may pause between its passes longer than the record's
    // quiet spell: wait for the audio choice, which goes last.
    ASSERT_TRUE(zelvotest::waitUntil([] {
        for (const auto& f : fpga().frames()) {
            const size_t at = (f.link == platform::EmulatedFpga::Link::Lan ? 32 : 0) + 16;
            if (f.bytes.size() > at && f.bytes[at] == 0xC2) return true;
        }
        return false;
    }));
    const auto frames = record();
    const auto cmd = commands(frames);
    ASSERT_GE(cmd.size(), 3u);
    EXPECT_EQ(cmd.front(), 0x48);
    const auto end = std::find(cmd.begin(), cmd.end(), 0x49);
    ASSERT_NE(end, cmd.end());
    const size_t endAt = size_t(end - cmd.begin());
    EXPECT_EQ(u16(frames[0], 19), u16(frames[endAt], 19)) << "one batch number";
    // Inside: the standby windows and the windows (7 whole layers and two
    // halves each; with hot backup off the standby ones are marked invalid)
    // and the two filter tables.
    EXPECT_EQ(std::count(cmd.begin(), cmd.begin() + endAt, 0x1A), 9 + 9);
    EXPECT_EQ(std::count(cmd.begin(), cmd.begin() + endAt, 0x18), 2);
    // Then the vsync batch, the gamut coefficients of the group and the audio choice.
    EXPECT_EQ(std::vector<uint8_t>(end + 1, cmd.end()), (std::vector<uint8_t>{0x48, 0x34, 0x49, 0x5C, 0xC2}));
}

// A clip or signal change pushes 14 (the hot-backup form of the windows)
// with 50: the layer windows go in every device mode, as a push without 14
// would send them.
TEST_F(SetParamToFpgaTest, TheHotBackupFormStillSendsTheLayerWindowsInEveryDeviceMode) {
    inputPort(16, 0, true);
    COutputGroup* g = group(0);
    g->setOGLayers({videoLayer(1, 16, 0x11, 0, 0, 0, 640, 360)});
    const auto windows = [&](std::initializer_list<uint8_t> list) {
        fpga().reset();
        SetParamToFpga(codes(list), {g}, 0, true);
        std::vector<Bytes> out;
        for (const Bytes& f : record())
            if (f.size() > 22 && f[16] == 0x1A && !(f[22] & 0x02)) out.push_back(f);
        return out;
    };
    for (uint8_t mode : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << "device mode " << +mode);
        helper->getProcessorParam().setDeviceMode(mode);
        const std::vector<Bytes> plain = windows({50});
        ASSERT_FALSE(plain.empty());
        EXPECT_EQ(windows({14, 50}), plain);
    }
    helper->getProcessorParam().setDeviceMode(0);
}

// The LAN thread takes a pass off its queue and sends its frames over the
// pass's pacing after that: the record of a case waits for the pass as well,
// however long the thread takes to send it (here: held from its first frame).
TEST_F(SetParamToFpgaTest, TheRecordWaitsForAPassTheLinkTookAndHasNotSent) {
    auto* lan = dynamic_cast<CFpgaLanOutputThread*>(getOutputManager()->getOutputThread(FrameChannelType_ATF_LAN));
    ASSERT_NE(lan, nullptr);
    const auto vsync = [](uint8_t groupIdx) {
        tagSFrame f;
        SParamFrameTarget target;
        target.groupFlag = 1;
        target.groupIdx = groupIdx;
        initParamFrame(f, target, 0x34, 34);
        return sendSFrameWrapper_ex(f, "vsync");
    };
    lan->setHold(true);
    struct Release {
        CFpgaLanOutputThread* lan;
        ~Release() { lan->setHold(false); }
    } release{lan};
    // Two frames in one list: a serial frame, which waits while its thread is held.
    sendFrameList({vsync(0), vsync(1)});
    ASSERT_TRUE(zelvotest::waitUntil([&] { return lan->getPendingFrameCount() == 0; })) << "the thread took the pass";
    EXPECT_EQ(fpga().framesWritten(), 0u);
    bool allOut = true;
    EXPECT_NONFATAL_FAILURE(allOut = zelvotest::waitForLanQueueEmpty({}, 300ms), "a pass not yet sent");
    EXPECT_FALSE(allOut);
    lan->setHold(false);
    EXPECT_EQ(commands(record()), (std::vector<uint8_t>{0x34, 0x34}));
}

TEST_F(SetParamToFpgaTest, PowerOnPush) {
    auto* fiber = static_cast<CFiberBoardSimulator*>(sim->createSubBoard(24, 24, 0x9A, 0, 5, 1, 1, 0xF0));
    for (uint8_t f = 0; f < 6; ++f) fiber->addFiberPort(0x81, f, f, uint8_t(4 * f), uint16_t(4 * f), uint16_t(4 * f), 4);
    inputPort(16, 0, true);
    COutputGroup* g = group(0);
    zelvotest::LogCapture log(spdlog::level::info);
    pushAllParamToFpga({g});
    const auto all = record(259);
    // The input board (FPGA slot 16): its EDID, later its grey range.
    EXPECT_EQ(commands(toSlot(all, 16)), (std::vector<uint8_t>{0x69, 0x6B}));
    const std::vector<Bytes> frames = toSlot(all, 0xF0);
    EXPECT_EQ(frames.size() + 2, all.size()) << "no frame to another slot";
    ASSERT_GT(frames.size(), 257u);
    for (size_t i = 0; i < 256; ++i) {
        ASSERT_EQ(frames[i].size(), 1418u) << i;
        ASSERT_EQ(frames[i][16], 0) << i;
    }
    EXPECT_EQ(frames[256][16], 0x38) << "every net port switched off, once per LED board type";
    EXPECT_EQ(Bytes(frames[256].begin() + 21, frames[256].begin() + 24), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(frames[256][24], 0);
    ASSERT_GE(services.sleeps.size(), 3u);
    EXPECT_EQ(services.sleeps.front(), 1000) << "1 s between the flush and the parameters";
    EXPECT_EQ(std::vector<int64_t>(services.sleeps.end() - 2, services.sleeps.end()), (std::vector<int64_t>{50, 20}))
        << "the EDIDs settle before the grey range is sent";
    EXPECT_EQ(services.sleptWithModelLock, 0u);

    // The main FPGA: after the flush first the display batch, then the vsync batch.
    const auto cmd = commands(frames);
    ASSERT_EQ(cmd.at(257), 0x48) << "then the display batch";
    const auto end = std::find(cmd.begin() + 258, cmd.end(), 0x49);
    ASSERT_NE(end, cmd.end());
    EXPECT_EQ(u16(frames[257], 19), u16(frames[size_t(end - cmd.begin())], 19));
    EXPECT_GE(std::count(cmd.begin() + 258, end, 0x1A), 7);
    ASSERT_GE(cmd.end() - end, 4);
    EXPECT_EQ(std::vector<uint8_t>(end + 1, end + 4), (std::vector<uint8_t>{0x48, 0x34, 0x49}))
        << "the vsync batch follows";
    EXPECT_EQ(log.count("SetParamToFpga end"), 1u);
}

TEST_F(SetParamToFpgaTest, FixedCodeSets) {
    EXPECT_EQ(getPowerOnParamTypes().size(), 49u);
    EXPECT_EQ(getAllParamTypes().size(), 56u);
    EXPECT_EQ(getDeleteOutputGroupParamTypes().size(), 16u);
    EXPECT_EQ(getOutputPortAreaParamTypes(), codes({19, 27}));
    // A new screen: the power-on codes less the device's own and the blank, with the enable.
    EXPECT_EQ(getNewOutputGroupParamTypes(),
              codes({0,  1,  2,  3,  4,  5,  6,  7,  8,  15, 18, 19, 20, 21, 22, 23, 25, 26, 27, 28, 29, 30,
                     31, 32, 40, 41, 42, 43, 44, 45, 50, 52, 53, 54, 57, 58, 59, 60, 61, 62, 63, 64, 65}));
    EXPECT_EQ(getPresetSceneParamTypes(false), codes({15, 23, 39, 44, 72}));
    EXPECT_EQ(getPresetSceneParamTypes(true), codes({15, 23, 27, 28, 39, 44, 45, 72}));
    EXPECT_EQ(getPairedPresetSceneParamTypes(true), codes({0, 4, 15, 18, 23, 27, 28, 44, 45, 47, 72}));
}
