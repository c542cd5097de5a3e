// The output-group blocks written on a small model: where each value lands,
// the vsync blanking rules, variable records (3D, frequency multiplication),
// texts cut to their fields, preset layers and names, buffers that end a block,
// and the blocks the group batches of an active upload carry.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "service/CApplication.h"
#include "core/CUart.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadData.h"
#include "datablocks/OutputGroupBlocks.h"
#include "device/BoardTypes.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/COGOsdInfo.h"
#include "device/COGPresetScene.h"
#include "device/COutputGroup.h"
#include "tests/datablocks/FrameBytes.h"
#include "tests/support/HostClient.h"
#include "tests/support/PtyLines.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

using namespace framebytes;
using GroupWriter = uint32_t (*)(CArmToHostAnswer&);

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An answer that names what the test sets, with a buffer of the test's size.
class GroupAnswer : public CActiveUploadData {
public:
    // The base gets an empty request, because the overrides below supply what is asked for. The
    // default of 2000 bytes matters to the list test: it holds 14 layer records or 6 background
    // records after the 32-byte header, and no more.
    explicit GroupAnswer(size_t size = 2000) : CActiveUploadData(tagSResolvedUploadBlock{}, 0), m_size(size) {}

    std::vector<COutputGroup*> groups;
    std::vector<std::pair<uint8_t, COGOsdInfo>> osds;
    COutputGroup* itemGroup = nullptr;
    std::vector<uint32_t> itemIds;
    // Each key packs a preset id in the upper 16 bits and a group index in the low bits, so
    // `uint32_t(1) << 16 | 5` is preset 1 of group 5. The same list answers both key queries
    // below.
    std::vector<uint32_t> presetKeys;
    tagSAnswerRequester requester{};
    uint8_t itemKind = 0;  // 0x33 lists the layers of each group when set

    // The block a writer leaves, cut to the length it returned; the whole
    // buffer in `whole`.
    Bytes write(GroupWriter writer, Bytes* whole = nullptr) {
        // The buffer starts as zeros, so a test that looks at `whole` can tell whether the writer
        // touched bytes beyond the length it returned.
        Bytes buffer(m_size, 0);
        m_answer = buffer.data();
        m_answerSize = buffer.size();
        const uint32_t length = writer(*this);
        // The buffer dies when this function returns, so the answer must not keep pointing at it.
        m_answer = nullptr;
        m_answerSize = 0;
        if (whole) *whole = buffer;
        // These checks are EXPECT and not ASSERT, because a fatal gtest assertion can only stand
        // in a function that returns void.
        EXPECT_LE(length, buffer.size());
        // Bytes 6-7 hold the block length. A writer that gives up returns 0, and then there is no
        // header to compare.
        if (length >= 8) {
            EXPECT_EQ(u16At(buffer, 6), length);
        }
        // The length is clamped, so a writer that claims too much fails the check above without
        // this copy running past the buffer.
        return Bytes(buffer.begin(), buffer.begin() + std::min<size_t>(length, buffer.size()));
    }

    std::vector<COutputGroup*> getOutputGroups() override { return groups; }
    void getOsdInfos(std::vector<std::pair<uint8_t, COGOsdInfo>>& out) override { out = osds; }
    COutputGroup* getOutputGroupItemIds(std::vector<uint32_t>& ids) override {
        ids = itemIds;
        return itemGroup;
    }
    std::vector<uint32_t> getOutputGroupLayerKeys() override { return presetKeys; }
    std::vector<uint32_t> getPresetSceneKeys() override { return presetKeys; }
    tagSAnswerRequester getRequester() override { return requester; }
    // The map is keyed by group index, so a group listed twice in `groups` appears here once.
    uint8_t getOutputGroupItemList(std::map<uint8_t, std::vector<uint32_t>>& out) override {
        for (COutputGroup* g : groups) out[g->getGroupIdx()] = outputGroupItemIds(*g, itemKind);
        return itemKind;
    }
    // The unordered map loses the order of the layers, so any order seen in the written block has
    // to come from the writer.
    void getOutputGroupLayers(std::map<uint8_t, std::unordered_map<uint32_t, tagSOGLayerInfo>>& out) override {
        for (COutputGroup* g : groups) {
            auto& set = out[g->getGroupIdx()];
            for (const tagSOGLayerInfo& l : g->getOGLayers()) set[uint32_t{l.layerId}] = l;
        }
    }
    // Only the first listed group is reported. With no groups the result is false and both outputs
    // stay as the caller passed them.
    bool getOutputGroupSceneGroups(uint8_t& groupIdx, std::vector<tagSOGPresetSceneGroup>& out) override {
        if (groups.empty()) return false;
        groupIdx = groups[0]->getGroupIdx();
        out = groups[0]->getOGSceneGroups();
        return true;
    }

private:
    size_t m_size;
};

// Holds the model lock from set-up to tear-down and gives each test a newly reset simulator, so
// groups built by one test do not reach the next.
class OutputGroupBlocksTest : public ::testing::Test {
protected:
    void SetUp() override {
        getApplication();
        lock.emplace(zelvo::modelMutex());
        // The helper is fetched after the reset, so it belongs to the simulator this test uses.
        CDeviceSimulator::resetInstanceForTesting();
        helper = CDeviceSimulatorHelper::getInstance();
    }
    void TearDown() override {
        // The simulator is reset while the lock is still held. Releasing the lock first would
        // leave the model changing without it.
        CDeviceSimulator::resetInstanceForTesting();
        lock.reset();
    }

    COutputGroup* group(uint8_t idx) { return helper->addOutputGroup(idx, 1, 0); }

    // A group starts with a scene group of its own.
    static void dropSceneGroups(COutputGroup* g) {
        for (const tagSOGPresetSceneGroup& s : g->getOGSceneGroupList()) g->deleteOGSceneGroup(s.id);
        // A fatal failure here ends only this helper. The calling test runs on unless it checks
        // for the failure itself.
        ASSERT_TRUE(g->getOGSceneGroups().empty());
    }

    // Presets `ids` in this order; each holds `layers` layers (ids 100 + i).
    static void givePresets(COutputGroup* g, const std::vector<uint16_t>& ids, size_t layers = 0) {
        std::vector<COGPresetScene> list;
        for (uint16_t id : ids) {
            COGPresetScene p(id);
            // Flags start at 0, so a nonzero flag byte in a block comes from what the test set
            // afterwards.
            p.setPresetSceneFlags(0);
            CPresetSceneOGInfo info;
            for (size_t i = 0; i < layers; ++i) {
                tagSOGLayerInfo l{};
                l.layerId = static_cast<uint32_t>(100 + i);
                // A negative position shows that the sign survives: -5 goes out as FB FF FF FF.
                l.x = -5;
                l.transparency = 0x1234;
                l.sourceType = kSourceBackground;
                info.OGLayerInfo.push_back(l);
            }
            p.setPresetSceneOGInfo(info);
            list.push_back(p);
        }
        g->setPresetScenes(list);
    }

    zelvotest::TempRoot root;
    std::optional<zelvo::ModelLock> lock;
    CDeviceSimulatorHelper* helper = nullptr;
};

// One writer with the block code it must put in bytes 4-5 and the size it must announce when it
// has no records.
struct SEmptyCase {
    uint16_t code;
    GroupWriter write;
    uint32_t recordSizeField;  // bytes 8-11
};

}  // namespace

TEST_F(OutputGroupBlocksTest, AnAnswerWithoutGroupsOrKeysGivesTheHeaderAlone) {
    // The size is stated even when no record follows. A 0 marks blocks that announce no size while
    // empty. 0x5a is one of these, yet it reads 32 once two groups are named, as the polling check
    // further down shows.
    const SEmptyCase cases[] = {
        {0x33, writeOGParamCnt, 4},           {0x34, writeOGOutputPortJoint, 76},
        {0x35, writeOGOutputPortPos, 36},     {0x36, writeOGLayerInfo, 132},
        {0x38, writeOGName, 68},              {0x39, writeOGEDID, 269},
        {0x3b, writeOGOsd, 1316},             {0x3c, writeOGImage, 304},
        {0x3d, writeOGColorAndBrightInfo, 56}, {0x3e, writeOGPreciseColorManagement, 144},
        {0x3f, writeOGHDRInfo, 3},            {0x42, writeOGLOGOInfo, 427},
        {0x44, writeOGCustomLayerSplitLine, 140}, {0x45, writeOGSceneGroupCnt, 0},
        {0x46, writeOGPresetSceneCnt, 0},     {0x47, writePresetSceneName, 138},
        {0x48, writePresetScene, 60},         {0x49, writeOGSplitLine, 136},
        {0x4b, writeOGScreenStatus, 18},      {0x4c, writeOGLoadPresetSceneCyclically, 272},
        {0x4d, writeOGOutputPortSplitLine, 136}, {0x4e, writeOGMultiPresetScene, 60},
        {0x4f, writeOGSceneGroupInfo, 8},     {0x53, writeOG3DInfo, 0},
        {0x54, writeOGInputSignalBackupWay, 0}, {0x55, writeOGVsyncInfo, 39},
        {0x56, writeOGFreqMultInfo, 20},      {0x57, writeOG3DMisc, 68},
        {0x5a, writeOGPollingInfo, 0},        {0xdb9, writePresetSceneFlags, 3},
    };
    group(0);  // exists, but the answer names nothing
    for (const SEmptyCase& c : cases) {
        SCOPED_TRACE(c.code);
        GroupAnswer answer;
        Bytes whole;
        const Bytes b = answer.write(c.write, &whole);
        ASSERT_EQ(b.size(), 32u);
        EXPECT_EQ(slice(b, 0, 6), (Bytes{0xAB, 0xAB, 0xAB, 0xAB, uint8_t(c.code), uint8_t(c.code >> 8)}));
        // Some blocks keep a two-byte size here and their count in bytes 10-11. Reading four bytes
        // still gives the plain size, because the count is 0.
        EXPECT_EQ(u32At(b, 8), c.recordSizeField);
        EXPECT_EQ(slice(whole, 12, 2000 - 12), Bytes(2000 - 12, 0)) << "count 0 and nothing after the header";

        // One byte less than the header: the writer must return nothing, not a cut header.
        GroupAnswer tooShort(31);
        EXPECT_EQ(tooShort.write(c.write).size(), 0u);
    }
    // These two writers produce no block at all, not even a header, although a group is named.
    for (GroupWriter empty : {writeOGCurProjectInfo, writeOGProjectInfoList}) {
        GroupAnswer answer;
        answer.groups = {helper->getOutputGroup(0)};
        EXPECT_TRUE(answer.write(empty).empty());
    }
}

// Sets many values on one group, then writes each block and compares chosen bytes. The values are
// mostly distinct and often wider than one byte, so a shifted field, a swapped byte order or a
// wrong width shows up.
TEST_F(OutputGroupBlocksTest, EachGroupValueLandsAtItsPlaceInItsRecord) {
    // The index is nonzero, so the group byte at the start of a record cannot be mistaken for
    // untouched buffer.
    COutputGroup* g = group(3);
    g->setImageQualityMode(3);
    uint8_t name[64];
    std::memset(name, 'n', sizeof name);  // a full name, without terminator
    g->setOGName(name);
    g->setCanvasSize(3840, 2160);
    g->setCanvasCalcFlag(1);
    g->setBoxDistribution(2, 3, 640, 480);
    g->setOutputPortJoint({4, 1, 2, 2});
    g->setDoubleCanvasValid(1);
    g->setDoubleCanvasMapCanvas(7);
    g->setDoubleCanvasCanvasMode(2);
    g->setDoubleCanvasSwitchMode(1);
    tagSOGEDIDInfo edid{};
    // The whole EDID struct is filled with one byte value. The table then checks bytes 3 and 268
    // of the 269-byte record, so the data must start after a three-byte head and run to the last
    // byte.
    std::memset(&edid, 0x5A, sizeof edid);
    g->setEdidInfo(edid);
    g->setBright(7000);
    g->enableColorTemperature(1);
    g->setBetterGray(1);
    g->setColorTemperature(6500);
    g->setColorR(101);
    g->setColorG(102);
    g->setColorB(103);
    g->setHue(11);
    g->setBlackLevel(15);
    // Wider than its field on purpose: 0x1FF goes out as the single byte FF.
    g->setColorSwitch(0x1FF);
    // 70000 is 0x11170, and the two-byte field keeps 70 11.
    g->setGamma(70000);
    // Only the low 16 bits show in the record: 0x10005 goes out as 5, 0, followed by zeros.
    g->setBlueShadow(0x10005);
    g->enablePreciseColor(1);
    g->setOutputColorSpaceMode(2);
    // The eight floats start at record byte 5, so the last one, 8.5, is at 5 + 7 * 4 = 33.
    // Checking the last element proves the whole array is in place.
    const float space[8] = {1, 2, 3, 4, 5, 6, 7, 8.5f};
    g->setCustomOutputColorSpace(space);
    g->setAfterCaliScreenColorSpaceBright(0x0102);
    float lxy[12] = {};
    // The twelve floats start at byte 96, so the last is at 96 + 11 * 4 = 140 and ends exactly at
    // the record size of 144.
    lxy[11] = 0.25f;
    g->setAfterCaliScreenCustomLxy(lxy);
    g->setHdrMode(2);
    g->setHdrDynamicCali(1);
    const uint8_t positions[3] = {10, 20, 30};
    g->enableSplitLine(1);
    // Positions for one direction start at record byte 8. The output-port call below uses the
    // other direction, whose list starts 64 bytes later, at byte 72.
    g->setSplitLinePos(3, 0, positions, sizeof positions);
    g->setOutputPortSplitLinePos(2, 1, positions, 2);
    g->enableScreen(1);
    g->setSenderTestMode({5, 1});
    g->setTestModeRGB(0x111, 0x222, 0x333);
    g->enableLayout(1);
    g->setLowDelayEnable(1);
    g->setFadeInOutStatus(1);
    g->setFadeInOutTime(500);
    g->setBitWidth(10);
    g->setLowDelayStatus(4, 9, 6);  // frame count, condition, effect layer
    g->setBlackFadeTime(300);
    g->setAddedDelayCnt(2);
    g->setInputSignalBackup(3, {tagSVideoId{1, 2, 0, 3, 4}, tagSVideoId{1, 2, 0, 3, 5}});
    g->setInputSignalBackupStatus(1);
    g->setPresetSceneCyclicallyMode(1);
    g->enablePresetSceneCyclically(1);
    // Four different bytes make the byte order visible: the record must carry 4, 3, 2, 1.
    g->setPresetSceneCyclicallyInterval(0x01020304);
    const uint16_t cycle[2] = {7, 9};
    g->setPresetSceneCyclicallyList(2, cycle, sizeof cycle);

    // An expected run of bytes in one block. The offset counts from the start of the record, so
    // the 32-byte header is added when it is compared.
    struct Field {
        GroupWriter write;
        size_t at;  // in the first record
        Bytes value;
    };
    // Both floats are exact in binary, so they can be compared as raw bytes without a tolerance.
    float f85 = 8.5f, f025 = 0.25f;
    Bytes f85Bytes(4), f025Bytes(4);
    std::memcpy(f85Bytes.data(), &f85, 4);
    std::memcpy(f025Bytes.data(), &f025, 4);
    // Multi-byte values are little-endian: a brightness of 7000 is 58 1B and a canvas width of
    // 3840 is 00 0F 00 00. The A0 0F (4000) in the brightness block is not set above. It is the
    // group's own value, and the service test at the end finds it at the same place on a fresh
    // device.
    const Field fields[] = {
        {writeOGOutputPortJoint, 0, {3}},
        {writeOGOutputPortJoint, 4, {4, 0, 0, 0}},
        {writeOGOutputPortJoint, 12, {2, 0, 0, 0, 2, 0, 0, 0}},
        {writeOGOutputPortJoint, 24, {0x00, 0x0F, 0, 0, 0x70, 0x08, 0, 0}},
        {writeOGOutputPortJoint, 36, {3}},
        {writeOGOutputPortJoint, 44, {1, 0, 7, 2, 1}},
        {writeOGOutputPortJoint, 56, {2, 0, 3, 0, 0x80, 0x02, 0, 0, 0xE0, 0x01, 0, 0}},
        {writeOGName, 1, Bytes(64, 'n')},
        {writeOGName, 65, {0, 0, 0}},
        {writeOGEDID, 1, {0, 0, 0x5A}},
        {writeOGEDID, 268, {0x5A}},
        {writeOGColorAndBrightInfo, 1, {0x58, 0x1B, 3, 0x64, 0x19, 101, 0, 102, 0, 103, 0, 0xA0, 0x0F}},
        {writeOGColorAndBrightInfo, 16, {11, 0}},
        {writeOGColorAndBrightInfo, 24, {15, 0, 3, 0, 0, 0xFF, 0x70, 0x11}},
        {writeOGColorAndBrightInfo, 50, {5, 0, 0, 0, 0, 0}},
        {writeOGPreciseColorManagement, 0, {3, 1, 0, 0, 2}},
        {writeOGPreciseColorManagement, 33, f85Bytes},
        {writeOGPreciseColorManagement, 94, {2, 1}},
        {writeOGPreciseColorManagement, 140, f025Bytes},
        {writeOGHDRInfo, 0, {3, 2, 1}},
        {writeOGSplitLine, 0, {3, 1, 3, 0, 0, 0, 0, 0, 10, 20, 30, 0}},
        {writeOGOutputPortSplitLine, 0, {3, 0, 0, 2}},
        {writeOGOutputPortSplitLine, 72, {10, 20, 0}},
        {writeOGScreenStatus, 0, {3, 1, 0, 0, 0, 0, 0, 5, 0x11, 1, 0x22, 2, 0x33, 3, 1, 0, 0, 0}},
        {writeOG3DMisc, 4, {5}},
        {writeOG3DMisc, 13, {1, 0xF4, 0x01, 0, 0, 10}},
        {writeOG3DMisc, 28, {4, 9, 0}},
        {writeOG3DMisc, 60, {0x2C, 0x01, 0, 0, 2, 0, 0, 0}},
        {writeOGInputSignalBackupWay, 0, {3, 3, 1, 0, 2}},
        {writeOGLoadPresetSceneCyclically, 0, {0, 1, 1, 4, 3, 2, 1, 0, 0}},
        {writeOGLoadPresetSceneCyclically, 14, {2, 0, 7, 0, 9, 0, 0, 0}},
    };
    for (const Field& f : fields) {
        GroupAnswer answer;
        answer.groups = {g};
        const Bytes b = answer.write(f.write);
        SCOPED_TRACE(testing::Message() << std::hex << u16At(b, 4) << " at " << std::dec << f.at);
        // Stops the test before the slice below could reach past a block that came out too short.
        ASSERT_GE(b.size(), 32 + f.at + f.value.size());
        EXPECT_EQ(b[12], 1);
        EXPECT_EQ(slice(b, 32 + f.at, f.value.size()), f.value);
    }

    // Way 2 sends no video count; three groups of HDR make 41 bytes.
    g->setInputSignalBackup(2, {tagSVideoId{1, 2, 0, 3, 4}, tagSVideoId{1, 2, 0, 3, 5}});
    // Byte 36 is byte 4 of the record, which held the count 2 for way 3 in the table above. The
    // two videos are still set, yet the count must now be 0.
    GroupAnswer answer;
    answer.groups = {g};
    EXPECT_EQ(answer.write(writeOGInputSignalBackupWay)[36], 0);
    // The same group is named three times, and each mention must give its own record: 32 + 3 * 3 =
    // 41.
    answer.groups = {g, g, g};
    EXPECT_EQ(answer.write(writeOGHDRInfo).size(), 41u);
}

TEST_F(OutputGroupBlocksTest, VsyncRatesAndWhenTheCurrentRateIsBlanked) {
    // The cast is unchecked. It relies on this board type creating a CInputBoardSimulator, so the
    // two must change together.
    auto* board = static_cast<CInputBoardSimulator*>(
        CDeviceSimulator::getInstance()->createSubBoard(16, 16, 0x18, 0, EBoardSet_VideoInputBoard, 1, 0, 0));
    board->setDisabled(0);
    board->addInputPort(0x22, 0, 0);
    const tagSVideoId input{16, 0x18, 0, 0x22, 0};
    // Same board as `input`, but video index 5, for which no port was added.
    const tagSVideoId missing{16, 0x18, 0, 0x22, 5};
    COutputGroup* g = group(0);
    g->setFrameInterval(1, 6000);  // 60 Hz
    // The second rate is set once and checked in every case, so blanking the current rate must
    // leave it alone.
    g->setReportedVsyncRateB(0, 50.0f);

    struct Case {
        const char* what;
        uint8_t source;
        tagSVideoId video;
        bool signal;
        uint8_t fpgaFlag;
        bool blanked;
    };
    // For source 0 the signal decides, for source 1 the FPGA flag. The flag is set against the
    // expected result in the first two rows, which shows it has no say there. A missing port is
    // not a lost signal, so its rate stays.
    const Case cases[] = {
        {"input with signal", 0, input, true, 0, false},
        {"input that lost its signal", 0, input, false, 1, true},
        {"input port that is not there", 0, missing, false, 1, false},
        {"device reference, unlocked", 1, input, true, 0, true},
        {"device reference, locked", 1, input, true, 1, false},
        {"own rate, unlocked", 2, input, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tagSSignalInfo signal{};
        signal.flags = c.signal ? 1 : 0;
        // Signal and FPGA flag are set anew for each case, because the board, port and group are
        // shared by all of them.
        board->getInputPort(0)->getVideoSource()->setSignalInfo(signal);
        helper->getProcessorParam().setFpgaVsyncInfo(c.fpgaFlag, 0);
        g->setCurrentVsync(c.source, c.video, 59.94f);
        GroupAnswer answer;
        answer.groups = {g};
        const Bytes b = answer.write(writeOGVsyncInfo);
        ASSERT_EQ(b.size(), 32u + 39u);
        const Bytes r = slice(b, 32, 39);
        EXPECT_EQ(u32At(r, 6), 6000u);
        EXPECT_EQ(r[18], c.source);
        EXPECT_EQ(slice(r, 19, 6), (Bytes{uint8_t(c.video.slot), 0, 0x18, 0, 0x22, c.video.videoIdx}));
        // The rate is sent twice at different scales: 59.94 Hz is 5994 in hundredths and 599400 in
        // ten-thousandths. Blanking must zero both.
        EXPECT_EQ(u16At(r, 25), c.blanked ? 0 : 5994);
        EXPECT_EQ(u32At(r, 27), c.blanked ? 0u : 599400u);
        // 50 Hz in ten-thousandths.
        EXPECT_EQ(u32At(r, 35), 500000u) << "the second rate stays";
    }
}

TEST_F(OutputGroupBlocksTest, VariableRecordsGoOutWholeOrNotAtAll) {
    COutputGroup* g = group(1);
    // Frequency multiplication: sub-frames 0 to n, never past sub-frame 9.
    g->setFreqMultMultiple(4);
    g->setFreqMultFpgaState(2);
    g->setFreqMultContent(9, 0x33);
    g->setFreqMultRGB(0, 1, 2, 3);
    g->setFreqMultCoordinate(9, 0x11, 0x22);
    // The record is a 16-byte head plus 20 bytes for each sub-frame from 0 to `remap`: 3 gives 16
    // + 4 * 20 = 96. From 9 upward it stays at 16 + 10 * 20 = 216, which is why 200 gives the same
    // size.
    struct FreqCase {
        uint8_t remap;
        size_t record;
    };
    for (const FreqCase c : {FreqCase{0, 36}, FreqCase{3, 96}, FreqCase{9, 216}, FreqCase{200, 216}}) {
        SCOPED_TRACE(int(c.remap));
        g->setFrameRemappingMultiple(c.remap);
        GroupAnswer answer;
        answer.groups = {g};
        const Bytes b = answer.write(writeOGFreqMultInfo);
        ASSERT_EQ(b.size(), 32 + c.record);
        // The header announces the size of one sub-frame entry, not of the whole record, so a
        // reader has to work out the record length from the sub-frame count.
        EXPECT_EQ(u32At(b, 8), 20u);
        EXPECT_EQ(slice(b, 32, 16), (Bytes{1, 0, 0, 4, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0}));
        EXPECT_EQ(slice(b, 48, 10), (Bytes{0, 0, 0, 0, 1, 0, 2, 0, 3, 0}));
        // Only the longest record reaches sub-frame 9. Its entry starts 9 * 20 = 180 bytes after
        // the head, and its coordinates start 12 bytes into the entry.
        if (c.record == 216) {
            EXPECT_EQ(slice(b, 48 + 180, 2), (Bytes{9, 0x33}));
            EXPECT_EQ(slice(b, 48 + 192, 8), (Bytes{0x11, 0, 0, 0, 0x22, 0, 0, 0}));
        }
    }
    // 3D with three right-eye inputs: a 47-byte record.
    g->enable3D(1);
    g->set3DOutputOrder(1, 0x0A0B0C0D);
    g->set3DRightEyeInput({{16, 0x18, 0, 0x22, 1, 7}, {16, 0x18, 0, 0x22, 2, 0}, {17, 0x24, 1, 0x25, 0, 0x1FF}});
    GroupAnswer answer;
    answer.groups = {g};
    Bytes b = answer.write(writeOG3DInfo);
    // The record is a 17-byte head plus 10 bytes for each input: 17 + 3 * 10 = 47.
    ASSERT_EQ(b.size(), 32u + 47u);
    EXPECT_EQ(slice(b, 32, 7), (Bytes{1, 1, 1, 0x0D, 0x0C, 0x0B, 0x0A}));
    EXPECT_EQ(b[32 + 16], 3);
    EXPECT_EQ(slice(b, 32 + 17, 10), (Bytes{16, 0, 0x18, 0, 0x22, 1, 7, 0, 0, 0}));
    // The clip id is one byte in a four-byte field: the group keeps no more.
    EXPECT_EQ(slice(b, 32 + 37, 10), (Bytes{17, 0, 0x24, 1, 0x25, 0, 0xFF, 0, 0, 0}));

    // A second group whose entries do not fit leaves no head behind.
    for (auto [write, first] : {std::pair<GroupWriter, size_t>{writeOG3DInfo, 47}, {writeOGFreqMultInfo, 216}}) {
        // The 20 bytes left over would hold the second record's head (17 or 16 bytes) but not its
        // entries. A writer that checked the head alone would leave one behind. The loop above
        // left the multiple at 200, hence the 216-byte first record.
        GroupAnswer tight(32 + first + 20);
        tight.groups = {g, g};
        Bytes whole;
        const Bytes t = tight.write(write, &whole);
        EXPECT_EQ(t.size(), 32 + first);
        // The count must name the records written, not the two groups asked for.
        EXPECT_EQ(t[12], 1);
        EXPECT_EQ(slice(whole, 32 + first, 20), Bytes(20, 0));
    }
}

TEST_F(OutputGroupBlocksTest, LongListsEndTheBlockWithinTheBuffer) {
    COutputGroup* g = group(2);
    // Removes the scene group the new group starts with, so the polling checks below see only 4
    // and 5.
    dropSceneGroups(g);
    std::vector<tagSOGLayerInfo> layers(20);
    // The ids run backwards from 19 to 0, so the ascending order expected below cannot come from
    // insertion order.
    for (uint32_t i = 0; i < layers.size(); ++i) layers[i].layerId = 19 - i;
    g->setOGLayers(layers);
    g->resetBackgroundList();
    for (uint8_t id = 0; id < 8; ++id) g->setBackgroundShow(id, 1);

    GroupAnswer answer;
    answer.groups = {g};
    Bytes whole;
    Bytes b = answer.write(writeOGLayerInfo, &whole);
    // 14 records end at byte 1880, and a fifteenth would need 2012.
    EXPECT_EQ(b.size(), 32u + 14 * 132) << "14 of the 20 layers fit 2000 bytes";
    EXPECT_EQ(b[15], 2);
    // This count is of layers written, not of layers the group has.
    EXPECT_EQ(u32At(b, 20), 14u);
    EXPECT_EQ(u32At(b, 32 + 4), 0u) << "layers in id order";
    EXPECT_EQ(u32At(b, 32 + 13 * 132 + 4), 13u);
    EXPECT_EQ(slice(whole, b.size(), 2000 - b.size()), Bytes(2000 - b.size(), 0));

    answer.itemGroup = g;
    answer.itemIds = {0, 1, 2, 3, 4, 5, 6, 7};
    b = answer.write(writeOGImage, &whole);
    // Six records end at byte 1856, and a seventh would need 2160.
    EXPECT_EQ(b.size(), 32u + 6 * 304) << "6 of the 8 backgrounds fit";
    // Unlike the layer block, this count is not lowered to what fitted, so a reader has to take
    // the number of records from the block length.
    EXPECT_EQ(b[12], 8) << "the ids asked for";
    EXPECT_EQ(slice(b, 15, 2), (Bytes{2, 1}));
    EXPECT_EQ(slice(whole, b.size(), 2000 - b.size()), Bytes(2000 - b.size(), 0));

    // 0x33 drops the whole block when a list does not fit.
    GroupAnswer small(32 + 20 + 4 * 19);
    small.groups = {g};
    small.itemKind = EOutputGroupItem_Layer;
    EXPECT_TRUE(small.write(writeOGParamCnt).empty());
    GroupAnswer enough(32 + 20 + 4 * 20);
    enough.groups = {g};
    enough.itemKind = EOutputGroupItem_Layer;
    b = enough.write(writeOGParamCnt);
    ASSERT_EQ(b.size(), 32u + 100);
    EXPECT_EQ(b[12], 1);
    EXPECT_EQ(b[20], EOutputGroupItem_Layer);
    EXPECT_EQ(u32At(b, 32 + 8), 20u);

    // Scene-group polling: the first polling scene group, else the last one.
    for (uint16_t id : {uint16_t{4}, uint16_t{5}}) g->addOGSceneGroup(id);
    // The two values go out in the opposite order to the arguments: for scene group 5 the record
    // carries 0x4444 and then 0x3333.
    g->setOGSceneGroupPollState(4, 0x1111, 0x2222);
    g->setOGSceneGroupPollState(5, 0x3333, 0x4444);
    COutputGroup* without = group(6);
    dropSceneGroups(without);
    answer.groups = {g, without};
    b = answer.write(writeOGPollingInfo);
    // Two records of 16 bytes. A group without scene groups still gets one, with its index and
    // zeros after it.
    ASSERT_EQ(b.size(), 64u);
    EXPECT_EQ(u32At(b, 8), 32u);
    EXPECT_EQ(slice(b, 32, 8), (Bytes{2, 0, 5, 0, 0x44, 0x44, 0x33, 0x33}));
    EXPECT_EQ(slice(b, 48, 8), (Bytes{6, 0, 0, 0, 0, 0, 0, 0}));
    // Scene group 4 now wins over 5, although 5 is the last in the list.
    g->enableOGSceneGroupPolling(4, 1);
    b = answer.write(writeOGPollingInfo);
    EXPECT_EQ(slice(b, 32, 8), (Bytes{2, 1, 4, 0, 0x22, 0x22, 0x11, 0x11}));
}

// Both OSD writers get the same two entries and must each pick their own kind. Over-long texts are
// used to find the end of each field.
TEST_F(OutputGroupBlocksTest, OsdTextsAreCutToTheirFieldsAndLogosSplitTheirPath) {
    COGOsdInfo subtitle;
    subtitle.id = 2;
    subtitle.flag = 0;
    subtitle.type = 0;
    subtitle.name = std::string(40, 's');  // longer than its 32 bytes
    subtitle.listHidden = 1;
    // The content field takes the last 1024 bytes of the record, from 292 to 1316, so 76 of these
    // characters must be dropped rather than spill over.
    subtitle.textParam.content = std::string(1100, 'c');
    subtitle.thumbnailPath = "/data/thumb/s.png";
    COGOsdInfo logo;
    logo.id = 7;
    logo.flag = 0;
    logo.type = 1;
    logo.enable = 0x101;
    logo.name = "\xE4\xB8\xAD\xE6\x96\x87";  // two Chinese characters in UTF-8
    logo.fromImageLib = 1;
    logo.citedImageId = 0x01020304;
    logo.pictureWidth = 320;
    logo.pictureHeight = 240;
    logo.thumbnailPath = "/data/local/videoProcessor/thumbnail/logo_7.png";
    logo.displayX = 0xFFFF;  // -1 on the canvas

    GroupAnswer answer;
    // The first value of each pair is the group index, which must show up in header byte 15 and in
    // byte 0 of each record.
    answer.osds = {{4, subtitle}, {4, logo}};
    Bytes b = answer.write(writeOGOsd);
    ASSERT_EQ(b.size(), 32u + 1316) << "the logo is not a subtitle";
    EXPECT_EQ(slice(b, 12, 4), (Bytes{1, 0, 0, 4}));
    const Bytes s = slice(b, 32, 1316);
    EXPECT_EQ(slice(s, 0, 6), (Bytes{4, 2, 0, 0, 0, 0}));
    // A name that fills its field has no terminator, so a reader must stop at 32 bytes. The next
    // byte already belongs to another field.
    EXPECT_EQ(slice(s, 8, 33), cat(Bytes(32, 's'), {1})) << "name cut at 32, list-hidden after it";
    EXPECT_EQ(slice(s, 164, 17), Bytes(subtitle.thumbnailPath.begin(), subtitle.thumbnailPath.end()));
    EXPECT_EQ(slice(s, 292, 1024), Bytes(1024, 'c'));

    b = answer.write(writeOGLOGOInfo);
    ASSERT_EQ(b.size(), 32u + 427) << "the subtitle is not a logo";
    const Bytes l = slice(b, 32, 427);
    EXPECT_EQ(slice(l, 0, 6), (Bytes{4, 7, 0, 0, 1, 1}));
    // Six UTF-8 bytes become four GB2312 bytes, so the name is converted before it is written.
    EXPECT_EQ(slice(l, 8, 5), (Bytes{0xD6, 0xD0, 0xCE, 0xC4, 0})) << "GB2312";
    EXPECT_EQ(slice(l, 40, 9), (Bytes{2, 4, 3, 2, 1, 0x40, 1, 0xF0, 0}));
    const std::string dir = "/data/local/videoProcessor/thumbnail";
    // The path is split at its last slash. In both places the folder comes first, without the
    // trailing slash, and the file name follows 128 bytes later, at 189 and 369.
    for (size_t at : {size_t{61}, size_t{241}}) {
        EXPECT_EQ(slice(l, at, dir.size() + 1), cat(Bytes(dir.begin(), dir.end()), {0}));
        EXPECT_EQ(slice(l, at + 128, 10), (Bytes{'l', 'o', 'g', 'o', '_', '7', '.', 'p', 'n', 'g'}));
    }
    EXPECT_EQ(slice(l, 225, 4), (Bytes{0x40, 1, 0x40, 1}));
    EXPECT_EQ(slice(l, 406, 2), (Bytes{0xFF, 0xFF}));

    // Backgrounds: a picture sends its split path, a solid colour its colour.
    COutputGroup* g = group(4);
    SOGImageInfo picture;
    picture.id = 1;
    picture.flag = 0;
    picture.name = std::string(50, 'p');
    picture.thumbnailPath = "a/b.png";
    SOGImageInfo solid;
    solid.id = 3;
    solid.type = 2;
    solid.solidR = 9;
    solid.solidG = 8;
    solid.solidB = 7;
    // Given a path on purpose: a solid colour must leave both path fields empty even when one is
    // set.
    solid.thumbnailPath = "a/b.png";
    g->resetBackgroundList();
    g->updateBackground(1, picture);
    g->updateBackground(3, solid);
    answer.itemGroup = g;
    // The ids are out of order, and one of them is not held. The records must follow the request
    // order, so 3 comes first and 1 second.
    answer.itemIds = {3, 12, 1};
    b = answer.write(writeOGImage);
    ASSERT_EQ(b.size(), 32u + 2 * 304) << "id 12 is not held";
    EXPECT_EQ(b[12], 3);
    const Bytes c = slice(b, 32, 304), p = slice(b, 336, 304);
    EXPECT_EQ(slice(c, 0, 3), (Bytes{4, 3, 2}));
    // Covers the folder field at 72 and the start of the file name field at 200.
    EXPECT_EQ(slice(c, 72, 160), Bytes(160, 0));
    EXPECT_EQ(slice(c, 301, 3), (Bytes{9, 8, 7}));
    EXPECT_EQ(slice(p, 28, 33), cat(Bytes(32, 'p'), {0}));
    EXPECT_EQ(slice(p, 72, 2), (Bytes{'a', 0}));
    EXPECT_EQ(slice(p, 200, 6), (Bytes{'b', '.', 'p', 'n', 'g', 0}));
    EXPECT_EQ(slice(p, 301, 3), Bytes(3, 0));
}

TEST_F(OutputGroupBlocksTest, PresetIdsFlagsAndLayers) {
    COutputGroup* g = group(0);
    std::vector<uint16_t> ids;
    for (uint16_t i = 0; i < 128; ++i) ids.push_back(static_cast<uint16_t>(i + 1));
    givePresets(g, ids, 2);
    // Sets a flag on preset 2 alone, so the flags block must read 0 for preset 1 and 1 for preset
    // 2.
    g->setPresetSceneResourceNull(2, 1);
    dropSceneGroups(g);
    GroupAnswer answer;
    answer.groups = {g};

    Bytes b = answer.write(writeOGPresetSceneCnt);
    // Three bytes of head plus a two-byte id for each of 128 presets: 3 + 256 = 259.
    ASSERT_EQ(b.size(), 32u + 259);
    EXPECT_EQ(slice(b, 32, 7), (Bytes{0, 0x80, 0, 1, 0, 2, 0}));
    b = answer.write(writePresetSceneFlags);
    // Here each preset takes three bytes, an id and a flag: 32 + 3 + 128 * 3 = 419.
    ASSERT_EQ(b.size(), 419u);
    EXPECT_EQ(slice(b, 32, 9), (Bytes{0, 0x80, 0, 1, 0, 0, 2, 0, 1}));
    // 0x46 asks room for 128 presets: 258 bytes left are not enough.
    GroupAnswer tight(32 + 258);
    tight.groups = {g};
    EXPECT_EQ(tight.write(writeOGPresetSceneCnt).size(), 32u);
    b = answer.write(writeOGSceneGroupCnt);
    // This group has no scene groups left, so only the fixed 9 bytes remain. Each scene group adds
    // a two-byte id.
    EXPECT_EQ(b.size(), 32u + 9);

    // 0x48: the layers of one preset; an id the group lacks is an empty preset.
    answer.presetKeys = {uint32_t(5) << 16};
    b = answer.write(writePresetScene);
    ASSERT_EQ(b.size(), 32u + 120);
    EXPECT_EQ(u16At(b, 8), 60);
    // The preset details sit in the header: byte 23 is 0 for a preset that was found, then come
    // the id 5 and the layer count 2, four bytes each.
    EXPECT_EQ(slice(b, 23, 9), (Bytes{0, 5, 0, 0, 0, 2, 0, 0, 0}));
    // The second layer, at 32 + 60, is checked, so the distance between records is tested too.
    const Bytes layer = slice(b, 92, 60);
    EXPECT_EQ(slice(layer, 0, 2), (Bytes{0, 1}));
    EXPECT_EQ(slice(layer, 11, 6), (Bytes{0x34, 0x12, 0xFB, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(layer[31], kSourceBackground);
    EXPECT_EQ(u32At(layer, 48), 101u);
    answer.presetKeys = {uint32_t(0x7FFF) << 16};
    b = answer.write(writePresetScene);
    ASSERT_EQ(b.size(), 32u);
    EXPECT_EQ(b[23], 1);
    EXPECT_EQ(u32At(b, 28), 0u);

    // 0x4e: each preset whole; one that does not fit ends the block, counted right.
    GroupAnswer multi(32 + 2 * 128 + 100);
    multi.presetKeys = {uint32_t(1) << 16, uint32_t(0x7FFF) << 16, uint32_t(3) << 16, uint32_t(4) << 16};
    Bytes whole;
    b = multi.write(writeOGMultiPresetScene, &whole);
    ASSERT_EQ(b.size(), 32u + 128 + 8 + 128);
    EXPECT_EQ(u16At(b, 10), 3);
    EXPECT_EQ(slice(b, 32, 8), (Bytes{1, 0, 2, 0, 0, 0, 0, 0}));
    // A missing preset still has its place in the list, marked by a 1 in byte 6 of its head, so
    // the answers stay in step with the keys.
    EXPECT_EQ(slice(b, 160, 8), (Bytes{0xFF, 0x7F, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(slice(whole, b.size(), 8), Bytes(8, 0)) << "no head for preset 4";
}

TEST_F(OutputGroupBlocksTest, PresetNamesReachTheFrontPanelInUtf8) {
    COutputGroup* g = group(0);
    givePresets(g, {1, 2});
    const uint8_t chinese[] = {0xD6, 0xD0, 0xCE, 0xC4, 0};  // two characters in GB2312
    g->setPresetSceneName(1, chinese);
    uint8_t full[64];
    std::memset(full, 'x', sizeof full);  // 64 bytes, no terminator
    g->setPresetSceneName(2, full);
    g->setPresetSceneAttributeColor(1, 0xAABBCCDD);

    // The pseudo terminal must stand in for the device before the UART is initialised, or there
    // would be no line to open and no descriptor.
    zelvotest::PtyLine frontPanel(root.path(), "/dev/ttyS6");
    ASSERT_TRUE(frontPanel.ok());
    CUart::getUart()->FrontKeyUartInit();
    const int fd = CUart::getUart()->getFrontKeyUartFd();
    ASSERT_GE(fd, 0);

    GroupAnswer answer;
    // The keys mix three outcomes: held presets, a preset that group 0 lacks, and a group that
    // does not exist. A missing preset still gets a record, a missing group gets none.
    answer.presetKeys = {uint32_t(1) << 16, uint32_t(9) << 16 | 5, uint32_t(2) << 16, uint32_t(0x7FFF) << 16,
                         uint32_t(1) << 16 | 5};
    Bytes b = answer.write(writePresetSceneName);
    ASSERT_EQ(b.size(), 32u + 3 * 138) << "group 5 does not exist";
    EXPECT_EQ(slice(b, 8, 7), (Bytes{138, 0, 0, 0, 5, 3, 0})) << "last key's group 5, three records";
    EXPECT_EQ(slice(b, 32 + 6, 5), (Bytes{0xD6, 0xD0, 0xCE, 0xC4, 0})) << "a host gets the stored bytes";
    EXPECT_EQ(u32At(b, 32 + 134), 0xAABBCCDDu);
    // Records start at 32, 170 and 308, that is 138 bytes apart, with the name at byte 6 of each.
    EXPECT_EQ(slice(b, 170 + 6, 64), Bytes(64, 'x'));
    EXPECT_EQ(slice(b, 308, 6), (Bytes{0xFF, 0x7F, 0, 0, 0, 0}));
    EXPECT_EQ(u32At(b, 308 + 134), 0u) << "no colour for a preset the group lacks";

    // The keys stay the same and only the requester changes. Matching the front panel's descriptor
    // is what switches the names to UTF-8.
    answer.requester.descriptor = fd;
    b = answer.write(writePresetSceneName);
    ASSERT_EQ(b.size(), 32u + 3 * 138);
    EXPECT_EQ(slice(b, 32 + 6, 7), (Bytes{0xE4, 0xB8, 0xAD, 0xE6, 0x96, 0x87, 0}));
    EXPECT_EQ(slice(b, 170 + 6, 65), cat(Bytes(64, 'x'), {0})) << "a full name is read to its 64th byte only";
}

TEST_F(OutputGroupBlocksTest, SceneGroupsAndCustomSplitLines) {
    COutputGroup* g = group(1);
    givePresets(g, {1, 2, 3});
    dropSceneGroups(g);
    g->addOGSceneGroup(8);
    uint8_t name[32] = {'s', 'g'};
    g->setOGSceneGroupName(8, name);
    g->setOGSceneGroupPresetScenes(8, {{1, 30}, {3, 60}});
    g->addOGSceneGroup(9);
    GroupAnswer answer;
    answer.groups = {g};
    Bytes b = answer.write(writeOGSceneGroupInfo);
    // A scene group takes 50 bytes plus 8 for each preset: 66 for group 8 with two presets, 50 for
    // group 9 with none.
    ASSERT_EQ(b.size(), 32u + 66 + 50);
    EXPECT_EQ(slice(b, 12, 4), (Bytes{2, 0, 0, 1}));
    EXPECT_EQ(slice(b, 32, 3), (Bytes{1, 8, 0}));
    EXPECT_EQ(slice(b, 32 + 12, 3), (Bytes{'s', 'g', 0}));
    // The preset count takes two bytes. Each entry then holds the preset id followed by its time,
    // so preset 3 with 60 reads 3, 0, 60, 0.
    EXPECT_EQ(slice(b, 32 + 48, 18), (Bytes{2, 0, 1, 0, 30, 0, 0, 0, 0, 0, 3, 0, 60, 0, 0, 0, 0, 0}));
    b = answer.write(writeOGSceneGroupCnt);
    EXPECT_EQ(slice(b, 32, 13), (Bytes{1, 0, 0, 0, 0, 0, 0, 2, 0, 8, 0, 9, 0}));

    // Custom split lines: a group without them still names itself in byte 15.
    g->addCustomLayerSplitLine(4);
    const uint8_t pos[2] = {1, 2};
    g->setCustomLayerSplitLinePos(4, 2, 1, pos, sizeof pos);
    answer.groups = {g, group(7)};
    b = answer.write(writeOGCustomLayerSplitLine);
    ASSERT_EQ(b.size(), 32u + 140);
    // One record comes from group 1, while the header names group 7, the last one asked for.
    EXPECT_EQ(slice(b, 12, 4), (Bytes{1, 0, 0, 7}));
    EXPECT_EQ(slice(b, 32, 8), (Bytes{1, 4, 0, 0, 0, 0, 0, 2}));
    EXPECT_EQ(slice(b, 32 + 76, 3), (Bytes{1, 2, 0}));
}

// Builds whole batches instead of single blocks and compares the sequence of block codes found in
// their frames.
TEST_F(OutputGroupBlocksTest, GroupBatchesCarryTheGroupBlocksInOrder) {
    COutputGroup* g = group(0);
    g->resetOsdList();
    g->resetBackgroundList();
    givePresets(g, {1, 2});
    auto codesOf = [](const std::vector<FrameWrapperPtr>& frames) {
        std::vector<uint16_t> codes;
        for (const FrameWrapperPtr& f : frames) {
            const Bytes bytes(f->data.get(), f->data.get() + f->bufferSize);
            // Each frame has 32 bytes in front of its block, so the block code is at 32 + 4 = 36
            // and a frame needs 38 bytes to hold it. Frames with a nonzero value at byte 22 are
            // not counted.
            if (u16At(bytes, 22) == 0 && bytes.size() >= 38) codes.push_back(u16At(bytes, 36));
        }
        return codes;
    };
    // Reused for all three batches, with only the batch kind changed in between.
    tagSResolvedUploadBlock request;
    request.outputGroups = {g};

    request.batch = EBatchDataBlock_OutputGroupList;
    EXPECT_EQ(codesOf(CActiveUploadData(request, 0).fillFrames()), (std::vector<uint16_t>{0x60, 0x4a, 0x38}));

    // Six subtitle and ten logo OSDs are listed (two logos are hidden slots).
    request.batch = EBatchDataBlock_OutputGroupDetails;
    // 0x33, the item list, comes up several times: twice near the start and again right before the
    // backgrounds, the subtitles and the logos. The order is part of the check.
    std::vector<uint16_t> details = {0x60, 0x33, 0x33, 0x34, 0x35, 0x36, 0x3d, 0x3e, 0x3f, 0x44, 0x49,
                                     0x4b, 0x4d, 0x5a, 0x55, 0x57, 0x54, 0x33, 0x3c, 0x33};
    // The number of blocks is taken from the group itself, one for each listed OSD, and not fixed
    // in the test.
    details.insert(details.end(), g->getOsdIdsByType(0, false).size(), 0x3b);
    details.push_back(0x33);
    details.insert(details.end(), g->getOsdIdsByType(1, false).size(), 0x42);
    const auto frames = CActiveUploadData(request, 0).fillFrames();
    EXPECT_EQ(codesOf(frames), details);
    for (const FrameWrapperPtr& f : frames) {
        const Bytes bytes(f->data.get(), f->data.get() + f->bufferSize);
        if (bytes.size() >= 38 && u16At(bytes, 36) == 0x3b) {
            EXPECT_EQ(bytes.size(), 32u + 32 + 1316) << "each subtitle in its own block";
        }
    }

    request.batch = EBatchDataBlock_PresetScenes;
    // The closing pair 0x47, 0x48 (name, then layers) appears once for each of the two presets
    // given above.
    EXPECT_EQ(codesOf(CActiveUploadData(request, 0).fillFrames()),
              (std::vector<uint16_t>{0x60, 0x46, 0x45, 0x4f, 0x47, 0x48, 0x47, 0x48}));
}

namespace {

// A block read of `code`; `tail` is the request from payload byte 18 on.
Bytes groupBlockRead(uint16_t code, const Bytes& tail = {}) {
    Bytes r(16 + 18, 0);
    r[0] = 0x01;
    r[12] = 0x2A;
    r[22] = static_cast<uint8_t>(code);
    r[23] = static_cast<uint8_t>(code >> 8);
    r.insert(r.end(), tail.begin(), tail.end());
    r[3] = static_cast<uint8_t>(r.size());
    return r;
}

// The block of the one answer frame (0x00F1, 8-byte header).
Bytes readGroupBlock(zelvotest::TcpHostClient& host, uint16_t code, const Bytes& tail = {}) {
    EXPECT_TRUE(host.send(groupBlockRead(code, tail)));
    const Bytes head = host.receive(8, 60s);
    // Without a full header the length below cannot be read. The empty result then makes the size
    // check in the calling test fail.
    if (head.size() != 8) {
        ADD_FAILURE() << "no answer to " << std::hex << code;
        return {};
    }
    EXPECT_EQ(u16At(head, 0), 0x00F1);
    // The length in the header counts the whole frame, so the 8 bytes already received are taken
    // off.
    Bytes frame = cat(head, host.receive(u16At(head, 3) - 8u, 60s));
    EXPECT_EQ(frame.size(), u16At(head, 3));
    EXPECT_TRUE(checksumHolds(frame));
    Bytes block = slice(frame, 8, frame.size() - 8);
    EXPECT_EQ(u16At(block, 4), code);
    EXPECT_EQ(u16At(block, 6), block.size());
    return block;
}

}  // namespace

// Runs the real service as a process of its own on a temporary root and reads blocks over TCP, to
// show that requests reach the writers tested above and that a fresh device has the expected
// defaults.
TEST(OutputGroupBlocksInService, TheHostReadsGroupZeroOfAFreshDevice) {
    zelvotest::TempRoot root;
    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
    const int port = zelvotest::tcpPortOf(zelvo);
    ASSERT_GT(port, 0) << zelvo.output();
    // The connection is opened only after this line appears, because the blocks read below depend
    // on the device parameters being ready.
    ASSERT_TRUE(zelvo.waitForOutput("setDeviceParamReady ready", 120s)) << zelvo.output();
    zelvotest::TcpHostClient host(port);
    ASSERT_TRUE(host.connected());
    const Bytes group0 = {0x01, 0x00};

    Bytes b = readGroupBlock(host, 0x3f, group0);
    ASSERT_EQ(b.size(), 35u);
    EXPECT_EQ(slice(b, 8, 5), (Bytes{3, 0, 0, 0, 1}));
    EXPECT_EQ(b[32], 0);

    b = readGroupBlock(host, 0x3d, group0);
    ASSERT_EQ(b.size(), 32u + 56);
    // The same 4000 at record byte 12 that the field table above expects without setting it.
    EXPECT_EQ(slice(b, 32 + 12, 2), (Bytes{0xA0, 0x0F}));

    b = readGroupBlock(host, 0x4b, group0);
    ASSERT_EQ(b.size(), 50u);
    EXPECT_EQ(b[32], 0);

    b = readGroupBlock(host, 0x46, group0);
    // The same size as with 128 presets in the test above, so a fresh group already holds 128.
    ASSERT_EQ(b.size(), 291u);
    EXPECT_EQ(slice(b, 32, 3), (Bytes{0, 0x80, 0}));
    b = readGroupBlock(host, 0xdb9, group0);
    ASSERT_EQ(b.size(), 419u);
    EXPECT_EQ(slice(b, 32, 3), (Bytes{0, 0x80, 0}));

    b = readGroupBlock(host, 0x4a);
    ASSERT_EQ(b.size(), 33u);
    EXPECT_EQ(b[12], 1);
    EXPECT_EQ(b[32], 0);

    // A preset id the group does not hold reads as an empty preset.
    b = readGroupBlock(host, 0x48, {0x00, 0xFF, 0x7F});
    ASSERT_EQ(b.size(), 32u);
    EXPECT_EQ(b[23], 1);
    EXPECT_EQ(u32At(b, 28), 0u);

    // Backgrounds of a group that does not exist: the ids asked for are counted.
    b = readGroupBlock(host, 0x3c, {0x7F, 0, 0, 0, 3, 0, 1, 0, 2, 0, 3, 0});
    ASSERT_EQ(b.size(), 32u);
    EXPECT_EQ(b[12], 3);
    // Byte 16 was 1 for the existing group in the list test, and here it must be 0.
    EXPECT_EQ(slice(b, 15, 2), (Bytes{0, 0}));

    // The group exists but has no custom split lines, so the answer is the header alone with count
    // 0.
    b = readGroupBlock(host, 0x44, group0);
    ASSERT_EQ(b.size(), 32u);
    EXPECT_EQ(b[12], 0);
    EXPECT_EQ(b[15], 0);
}
