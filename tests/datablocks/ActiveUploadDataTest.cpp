// The frames of one change report: how a block is cut into 0x00F8 frames, what
// a report sends for a block code, for its batch, and how lists are chunked.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "service/CApplication.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "tests/datablocks/FrameBytes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataBlocks.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace framebytes;

// Copies the whole frame, header included, so that offsets in the checks count from the start of
// the frame.
Bytes bytesOf(const FrameWrapperPtr& f) { return Bytes(f->data.get(), f->data.get() + f->bufferSize); }

// The length the next writeLength call claims. The writer receives nothing but the answer, so a
// test sets this before packing.
size_t g_length = 0;
// Fills the answer with a pattern that repeats every 256 bytes. The 1400-byte piece size is no
// multiple of that, so the second piece starts with 73 where the first starts with 1, and a
// swapped or repeated piece shows. Writing stops at the buffer's end, but the claimed length is
// returned unchanged.
uint32_t writeLength(CArmToHostAnswer& answer) {
    auto buffer = answer.answerBuffer();
    for (size_t i = 0; i < g_length && i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 7 + 1);
    return static_cast<uint32_t>(g_length);
}

// What each writer saw of the answer when it ran.
struct SCall {
    uint16_t code;
    // The number of output groups the answer held during the call, which tells a block sent once
    // for all from one sent for each group.
    size_t groups;
    std::vector<uint32_t> presetKeys;
    std::vector<uint32_t> itemIds;
    uint8_t itemKind;
};
// Filled by the recording writers in call order. It outlives a test, so it is cleared in SetUp and
// again between the steps of a test.
std::vector<SCall> g_calls;

// A writer is not told which block it runs for, so each code gets its own instantiation that
// records the code.
template <uint16_t Code>
uint32_t recordCall(CArmToHostAnswer& answer) {
    SCall call{Code, answer.getOutputGroups().size(), answer.getPresetSceneKeys(), {}, 0};
    answer.getOutputGroupItemIds(call.itemIds);
    std::map<uint8_t, std::vector<uint32_t>> items;
    call.itemKind = answer.getOutputGroupItemList(items);
    g_calls.push_back(call);
    return 4;  // one frame of 36 bytes
}

std::vector<uint16_t> codesCalled() {
    std::vector<uint16_t> codes;
    for (const SCall& c : g_calls) codes.push_back(c.code);
    return codes;
}

// Runs each test on a reset device model. The lock is a member, so it is taken before SetUp and
// released only after TearDown, and both resets happen under it.
class ActiveUploadDataTest : public ::testing::Test {
protected:
    // The test plays the upload thread's part, which builds its frames under
    // the model lock.
    zelvo::ModelUniqueLock modelHold{zelvo::modelMutex()};
    void SetUp() override {
        getApplication();
        CDeviceSimulator::resetInstanceForTesting();
        helper = CDeviceSimulatorHelper::getInstance();
        g_calls.clear();
    }
    void TearDown() override { CDeviceSimulator::resetInstanceForTesting(); }

    zelvotest::TempRoot m_root;
    CDeviceSimulatorHelper* helper = nullptr;
};

}  // namespace

TEST_F(ActiveUploadDataTest, ABlockIsCutInto1400BytePiecesBehindA32ByteHeader) {
    struct Case {
        size_t length;
        std::vector<size_t> frames;
        uint32_t total;
    };
    // The total counts the headers too: 20000 bytes make 14 pieces of 1400 and one of 400, so
    // 20000 + 15 * 32 = 20480. A block of no bytes still gives one frame with only the header.
    const Case cases[] = {
        {0, {32}, 32},
        {1400, {1432}, 1432},
        {1401, {1432, 33}, 1465},
        {20000, {1432, 1432, 1432, 1432, 1432, 1432, 1432, 1432, 1432, 1432, 1432, 1432, 1432, 1432, 432}, 20480},
    };
    tagSResolvedUploadBlock request;
    // Two different bytes, so that a swapped byte order would show at offset 13.
    request.hostSerial = 0x0302;
    request.requesterPeerId = 255;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        CActiveUploadData upload(request, 0x1234);
        g_length = c.length;
        std::vector<FrameWrapperPtr> frames;
        // The flag passed here asks for the closing mark at offset 12, which these frames must not
        // carry.
        upload.packBlockFrames(writeLength, false, frames);
        ASSERT_EQ(frames.size(), c.frames.size());
        Bytes joined;
        for (size_t i = 0; i < frames.size(); ++i) {
            const Bytes f = bytesOf(frames[i]);
            ASSERT_EQ(f.size(), c.frames[i]);
            EXPECT_EQ(u16At(f, 0), 0x00F8);
            EXPECT_EQ(f[2], 0x01);
            EXPECT_EQ(u16At(f, 3), f.size());
            EXPECT_EQ(u16At(f, 5), 0);
            EXPECT_TRUE(checksumHolds(f));
            EXPECT_EQ(f[8], 255);
            EXPECT_EQ(f[9], 0);
            EXPECT_EQ(u16At(f, 10), 0x1234);
            EXPECT_EQ(f[12], 0) << "no closing flag";
            EXPECT_EQ(u16At(f, 13), 0x0302);
            // Every frame repeats the size of the whole block, while offset 3 gives the size of
            // that frame alone.
            EXPECT_EQ(u32At(f, 16), c.total);
            EXPECT_EQ(u16At(f, 20), frames.size());
            // Frame numbers start at 0, so the last one is the count less one.
            EXPECT_EQ(u16At(f, 22), i);
            EXPECT_EQ(Bytes(f.begin() + 24, f.begin() + 32), Bytes(8, 0));
            joined.insert(joined.end(), f.begin() + 32, f.end());
        }
        // With the headers cut off, the pieces must join to the writer's bytes without a gap or an
        // overlap.
        ASSERT_EQ(joined.size(), c.length);
        for (size_t i = 0; i < joined.size(); ++i) ASSERT_EQ(joined[i], static_cast<uint8_t>(i * 7 + 1)) << i;
    }
    // A writer claiming more than the buffer is not believed.
    CActiveUploadData upload(request, 0);
    // One byte beyond the longest case above. The whole block is dropped instead of cut short,
    // leaving the same lone header as a length of 0.
    g_length = 20001;
    std::vector<FrameWrapperPtr> frames;
    upload.packBlockFrames(writeLength, true, frames);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->bufferSize, 32);
}

TEST_F(ActiveUploadDataTest, EveryReportEndsWithTheOnlyClosingFrame) {
    struct Case {
        const char* what;
        tagSResolvedUploadBlock request;
        size_t blockFrames;  // before the closing frame
    };
    tagSResolvedUploadBlock network;
    network.protocolBlocks = {0x61};
    tagSResolvedUploadBlock unknown;
    unknown.protocolBlocks = {0x1234};  // no writer of its own: one header-only frame
    tagSResolvedUploadBlock outside;
    outside.protocolBlocks = {0xFFFF};  // no writer at all: skipped
    tagSResolvedUploadBlock nothing;    // neither code nor batch
    tagSResolvedUploadBlock batch11;
    batch11.batch = 11;
    const Case cases[] = {
        {"block 0x61", network, 1}, {"unknown code", unknown, 1}, {"0xFFFF", outside, 0},
        {"empty request", nothing, 0}, {"batch 11", batch11, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so the batch message can only come from the case that
        // checks for it.
        zelvotest::LogCapture log;
        CActiveUploadData upload(c.request, 41);
        const auto frames = upload.fillFrames();
        // The counter moves on by one for a report, not for a frame: the block frame and the
        // closing frame both carry 41, and the next report would carry 42.
        EXPECT_EQ(upload.getUploadCounter(), 42);
        ASSERT_EQ(frames.size(), c.blockFrames + 1);
        for (size_t i = 0; i < frames.size(); ++i) {
            const Bytes f = bytesOf(frames[i]);
            EXPECT_EQ(f[12], i + 1 == frames.size() ? 1 : 0) << i;
            EXPECT_EQ(u16At(f, 10), 41);
            EXPECT_TRUE(checksumHolds(f));
        }
        // The closing frame is framed on its own, as frame 0 of 1 with a total of 32. It is not
        // counted among the frames of the block before it.
        const Bytes closing = bytesOf(frames.back());
        EXPECT_EQ(closing.size(), 32u);
        EXPECT_EQ(u32At(closing, 16), 32u);
        EXPECT_EQ(u16At(closing, 20), 1);
        EXPECT_EQ(u16At(closing, 22), 0);
        // An unknown batch is logged but not dropped: block 0x60 still goes out, 300 bytes behind
        // the 32-byte header. Its code follows the first four bytes of the block.
        if (c.request.batch == 11) {
            const Bytes first = bytesOf(frames[0]);
            EXPECT_EQ(first.size(), 332u) << "block 0x60 leads a batch";
            EXPECT_EQ(u16At(first, 32 + 4), 0x60);
            EXPECT_TRUE(log.contains("fillFrames: unknow upload batch data block 11"));
        }
        if (c.request.protocolBlocks == std::vector<uint16_t>{0x61}) {
            // 160 bytes of block 0x61 behind the 32-byte header.
            EXPECT_EQ(frames[0]->bufferSize, 192);
        }
    }
}

TEST_F(ActiveUploadDataTest, ImageIdsGoToTheWritersSixtyFourAtATime) {
    zelvotest::ScopedDataBlock info(0xbb1, "DB_ImageLibImageInfo", recordCall<0xbb1>);
    zelvotest::ScopedDataBlock thumbs(0xdb1, "DB_ImageLibImageThumbnailInfo", recordCall<0xdb1>);
    // Asking for either code runs both writers, so the expected calls are the same in both rounds.
    for (uint16_t code : {uint16_t{0xbb1}, uint16_t{0xdb1}}) {
        SCOPED_TRACE(code);
        g_calls.clear();
        tagSResolvedUploadBlock request;
        request.protocolBlocks = {code};
        for (int32_t id = 1; id <= 130; ++id) request.itemIds.push_back(id);
        const auto frames = CActiveUploadData(request, 0).fillFrames();
        EXPECT_EQ(frames.size(), 6u + 1u);
        // 130 ids make chunks of 64, 64 and 2, and each chunk goes to both writers before the next
        // begins: six calls, one frame each.
        EXPECT_EQ(codesCalled(), (std::vector<uint16_t>{0xbb1, 0xdb1, 0xbb1, 0xdb1, 0xbb1, 0xdb1}));
        ASSERT_EQ(g_calls.size(), 6u);
        EXPECT_EQ(g_calls[0].itemIds.size(), 64u);
        // Call 2 opens the second chunk, which starts at id 65; call 5 is the second writer on the
        // last chunk, with the two ids left over.
        EXPECT_EQ(g_calls[2].itemIds.front(), 65u);
        EXPECT_EQ(g_calls[5].itemIds, (std::vector<uint32_t>{129, 130}));
    }
    g_calls.clear();
    tagSResolvedUploadBlock none;
    none.protocolBlocks = {0xbb1};
    EXPECT_EQ(CActiveUploadData(none, 0).fillFrames().size(), 1u) << "no ids: only the closing frame";
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(ActiveUploadDataTest, GroupBatchesMakeEachGroupCurrentInTurn) {
    zelvotest::ScopedDataBlock count(0x4a, "DB_OGCnt", recordCall<0x4a>);
    zelvotest::ScopedDataBlock name(0x38, "DB_OGName", recordCall<0x38>);
    zelvotest::ScopedDataBlock presetNames(0x47, "DB_PresetSceneName", recordCall<0x47>);
    zelvotest::ScopedDataBlock params(0x33, "DB_OGParamCnt", recordCall<0x33>);
    // Indexes 0 and 2 leave a gap, so a group's position in the list cannot pass for its index.
    COutputGroup* g0 = helper->addOutputGroup(0, 1, 0);
    COutputGroup* g2 = helper->addOutputGroup(2, 1, 0);
    ASSERT_TRUE(g0 && g2);

    // Batch 8: the group count once, then each group's name.
    tagSResolvedUploadBlock list;
    list.batch = EBatchDataBlock_OutputGroupList;
    list.outputGroups = {g0, g2};
    CActiveUploadData(list, 0).fillFrames();
    EXPECT_EQ(codesCalled(), (std::vector<uint16_t>{0x4a, 0x38, 0x38}));
    // The count block runs with no group in the answer; each name block then sees exactly one.
    EXPECT_EQ(g_calls[0].groups, 0u);
    EXPECT_EQ(g_calls[1].groups, 1u);

    // Block 0x47 for both groups: one framing per preset scene of each, keyed
    // by preset id and group.
    g_calls.clear();
    tagSResolvedUploadBlock names;
    names.protocolBlocks = {0x47};
    names.outputGroups = {g0, g2};
    CActiveUploadData(names, 0).fillFrames();
    // Taken from the model, so the check holds for whatever number of preset scenes a new group
    // has.
    const size_t presets = g0->getPresetSceneCount() + g2->getPresetSceneCount();
    ASSERT_EQ(g_calls.size(), presets);
    EXPECT_EQ(g_calls.front().presetKeys,
              (std::vector<uint32_t>{uint32_t(g0->getPresetScenes().front().getPresetSceneId()) << 16}));
    // The key holds the preset id in the upper 16 bits and the group index in the lower. For group
    // 0 the lower half is zero, so this last call is the one that shows the index being added.
    EXPECT_EQ(g_calls.back().presetKeys,
              (std::vector<uint32_t>{uint32_t(g2->getPresetScenes().back().getPresetSceneId()) << 16 | 2}));

    // Without groups, 0x47 names its preset by the item group and id.
    g_calls.clear();
    tagSResolvedUploadBlock item;
    item.protocolBlocks = {0x47};
    item.itemOutputGroupIdx = 2;
    item.itemId = 7;
    CActiveUploadData(item, 0).fillFrames();
    // One call is expected, with preset 7 of group 2 giving the key 0x00070002.
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].presetKeys, (std::vector<uint32_t>{7u << 16 | 2}));
    item.itemOutputGroupIdx = 5;  // gone: nothing but the closing frame
    EXPECT_EQ(CActiveUploadData(item, 0).fillFrames().size(), 1u);

    // Batch 9 asks for the item kinds in order.
    g_calls.clear();
    tagSResolvedUploadBlock details;
    details.batch = EBatchDataBlock_OutputGroupDetails;
    details.outputGroups = {g2};
    CActiveUploadData(details, 0).fillFrames();
    std::vector<uint8_t> kinds;
    // Only blocks with a recorder leave a call here. The kinds are compared in call order, as 8
    // and 9 have to come before 1, 2 and 3.
    for (const SCall& c : g_calls) kinds.push_back(c.itemKind);
    EXPECT_EQ(kinds, (std::vector<uint8_t>{8, 9, 1, 2, 3}));
}
