// The save-and-upload services of the command bases: what each posts to the
// real save thread and queues on the real upload thread of the application.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <tuple>

#include "core/CApplication.h"
#include "core/CThreadManager.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "protocol/HostGroupFrames.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/TestSupport.h"

using namespace hostframes;

namespace {

using Codes = std::vector<uint16_t>;

// An upload request reduced to what the services decide.
struct Upload {
    EActiveUploadKind kind;
    Codes codes;
    uint32_t boardKey = 0;
    uint8_t group = 0;
    uint8_t itemIdx = 0;
    uint32_t itemId = 0;
    uint8_t flag = 0;
    std::vector<uint32_t> ids{};
    bool operator==(const Upload&) const = default;
};

using Save = std::tuple<int, std::vector<uint8_t>, std::vector<SaveBoardKey>, std::vector<SaveBoardKey>>;

class HandlerServices : public testing::Test {
protected:
    void SetUp() override {
        CThreadManager* threads = getThreadManager();
        ASSERT_NE(threads, nullptr);
        threads->startThreads();
        save = threads->getSaveParamThread();
        upload = threads->getActiveUploadThread();
        ASSERT_TRUE(save && upload);
        save->setModelView({[] { return true; }, [] { return std::vector<uint8_t>{1, 2}; },
                            [] { return std::vector<SaveBoardKey>{{2, 0x11}}; },
                            [] { return std::vector<SaveBoardKey>{{3, 0x81}}; }});
        save->setSaver([this](const SSaveParamRequest& r) {
            std::lock_guard<std::mutex> lock(mutex);
            saves.insert({r.kind, r.outputGroups, r.inputBoards, r.outputBoards});
            return true;
        });
        upload->setSender([this](const SActiveUploadRequest& r) {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(r.hostSerial, 0x4321);
            EXPECT_EQ(r.requester, request);
            uploads.push_back({r.kind, r.blockCodes, r.boardKey, r.groupIdx, r.itemIdx, r.itemId, r.flag, r.ids});
            cond.notify_all();
        });
        Header h;
        h.serial = 0x4321;
        request = wrap(frame(h));
        f00.setData(request);
        f10.setData(request);
    }

    // The threads belong to the application and outlive this test.
    void TearDown() override {
        if (upload) upload->setSender(nullptr);
        if (save) save->setSaver(nullptr);
    }

    std::vector<Upload> waitForUploads(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait_for(lock, std::chrono::seconds(5), [&] { return uploads.size() >= n; });
        return uploads;
    }

    zelvotest::TempRoot root;
    CSaveProcessorParamThread* save = nullptr;
    CActiveUploadDataThread* upload = nullptr;
    FrameWrapperPtr request;
    CHostToArmFrame00 f00{"CHostToArmFrame000000"};
    CHostToArmFrame10 f10{"CHostToArmFrame100000"};
    std::mutex mutex;
    std::condition_variable cond;
    std::set<Save> saves;
    std::vector<Upload> uploads;
};

}  // namespace

TEST_F(HandlerServices, EachServicePostsItsSaveAndQueuesItsUpload) {
    const Codes blocks = {0x21, 0, 0x22};  // code 0 is never queued
    const Codes kept = {0x21, 0x22};
    const uint32_t input = 0x11u << 16 | 2, output = 0x81u << 16 | 3, preview = 0xC0u << 16 | 0xC0;
    struct Row {
        const char* service;
        std::function<void()> call;
        std::vector<Upload> uploads;
    };
    const std::vector<Row> rows = {
        {"saveBasicParamAndUploadBlocks", [&] { f00.saveBasicParamAndUploadBlocks(blocks); },
         {{EActiveUploadKind_Device, kept}}},
        {"uploadBlocks", [&] { f00.uploadBlocks(blocks); }, {{EActiveUploadKind_Device, kept}}},
        {"uploadBlocksForItems", [&] { f00.uploadBlocksForItems(blocks, {7, 8}); },
         {{EActiveUploadKind_ImageLib, kept, 0, 0, 0, 0, 0, {7, 8}}}},
        {"saveSecurityParamAndUploadBlocks", [&] { f00.saveSecurityParamAndUploadBlocks(blocks); },
         {{EActiveUploadKind_Device, kept}}},
        {"uploadPreviewBoardBlocks", [&] { f00.uploadPreviewBoardBlocks(0xC0, 0xC0, blocks); },
         {{EActiveUploadKind_MainBoard, kept, preview}}},
        {"savePreviewBoardParamAndUploadBlocks", [&] { f00.savePreviewBoardParamAndUploadBlocks(0xC0, 0xC0, blocks); },
         {{EActiveUploadKind_MainBoard, kept, preview}}},
        {"saveInputBoardParamAndUploadBlocks", [&] { f00.saveInputBoardParamAndUploadBlocks(2, 0x11, blocks); },
         {{EActiveUploadKind_InputBoard, kept, input}}},
        {"saveOutputBoardParamAndUploadAreaBlocks",
         [&] { f00.saveOutputBoardParamAndUploadAreaBlocks(3, 0x81, blocks); },
         {{EActiveUploadKind_OutputBoard, kept, output}}},
        {"saveOutputBoardParamAndUploadBlocks", [&] { f00.saveOutputBoardParamAndUploadBlocks(3, 0x81, blocks); },
         {{EActiveUploadKind_FobOr5GobBoard, kept, output}}},
        {"saveOutputGroupListAndUploadBlocks", [&] { f10.saveOutputGroupListAndUploadBlocks({1, 2}); },
         {{EActiveUploadKind_OutputGroupDetails, {}, 0, 1}, {EActiveUploadKind_OutputGroupDetails, {}, 0, 2}}},
        {"saveOutputGroupAndUploadItemBlocks", [&] { f10.saveOutputGroupAndUploadItemBlocks(1, 0xABCD, blocks); },
         {{EActiveUploadKind_OutputGroupItem, kept, 0, 1, 0, 0xABCD}}},
        {"saveOutputGroupAndUploadLayerBlocks", [&] { f10.saveOutputGroupAndUploadLayerBlocks(2, 5, blocks); },
         {{EActiveUploadKind_OutputGroupIndexed, kept, 0, 2, 5}}},
        {"saveOutputGroupAndUploadBlockList", [&] { f10.saveOutputGroupAndUploadBlockList(1, 1, blocks, {9}); },
         {{EActiveUploadKind_OutputGroupImages, kept, 0, 1, 0, 0, 1, {9}}}},
        {"saveOutputGroupAndUploadProtocolBlocks", [&] { f10.saveOutputGroupAndUploadProtocolBlocks(1, blocks); },
         {{EActiveUploadKind_OutputGroup, kept, 0, 1}}},
        {"saveOutputGroupAndUploadProtocolBlocks, no blocks",
         [&] { f10.saveOutputGroupAndUploadProtocolBlocks(2, {}); }, {}},
        {"saveOutputGroupAndUploadProtocolBlocks, absent group",
         [&] { f10.saveOutputGroupAndUploadProtocolBlocks(9, blocks); }, {{EActiveUploadKind_OutputGroup, kept, 0, 9}}},
        // Handed to the upload thread, which has nothing to send for it.
        {"uploadOutputGroupBlocks, no blocks", [&] { f10.uploadOutputGroupBlocks(2, {}); }, {}},
        {"uploadOutputGroupBlocks", [&] { f10.uploadOutputGroupBlocks(2, blocks); },
         {{EActiveUploadKind_OutputGroup, kept, 0, 2}}},
        {"saveAllOutputGroupsAndUploadBlocks", [&] { f10.saveAllOutputGroupsAndUploadBlocks(2); },
         {{EActiveUploadKind_OutputGroupAll, {}, 0, 2}}},
        {"saveAllOutputGroupsAndUpload", [&] { f10.saveAllOutputGroupsAndUpload(); },
         {{EActiveUploadKind_AllOutputGroups, {}}}},
        {"saveOutputGroupParamAndUploadBlocks", [&] { f10.saveOutputGroupParamAndUploadBlocks(1); },
         {{EActiveUploadKind_OutputGroupPresets, {}, 0, 1}}},
        {"saveOutputGroupsAndUploadBlocks", [&] { f10.saveOutputGroupsAndUploadBlocks({2, 1}); },
         {{EActiveUploadKind_OutputGroupPresets, {}, 0, 2}, {EActiveUploadKind_OutputGroupPresets, {}, 0, 1}}},
        {"saveAllParamAndUploadBlocks", [&] { f10.saveAllParamAndUploadBlocks(); }, {{EActiveUploadKind_AllBoards, {}}}},
    };
    std::vector<Upload> expected;
    for (const auto& row : rows) {
        // A pending save of everything covers its batch: the others go first.
        if (std::string(row.service) == "saveAllParamAndUploadBlocks") save->processSaveRequests();
        row.call();
        const size_t before = expected.size();
        expected.insert(expected.end(), row.uploads.begin(), row.uploads.end());
        auto got = waitForUploads(expected.size());
        ASSERT_EQ(got.size(), expected.size()) << row.service;
        for (size_t i = before; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << row.service;
    }

    // Stopping the save thread writes what is pending at once.
    save->stop();
    const std::vector<SaveBoardKey> none;
    const std::set<Save> expectedSaves = {
        {ESaveParamType_All, {1, 2}, {{2, 0x11}}, {{3, 0x81}}},
        {ESaveParamType_Basic, {}, none, none},
        {ESaveParamType_Security, {}, none, none},
        {ESaveParamType_PreviewBoard, {}, none, none},
        {ESaveParamType_InputBoard, {}, {{2, 0x11}}, none},
        {ESaveParamType_OutputBoard, {}, none, {{3, 0x81}}},
        {ESaveParamType_OutputGroup, {1}, none, none},
        {ESaveParamType_OutputGroup, {2}, none, none},
        {ESaveParamType_AllOutputGroup, {1, 2}, none, none},
    };
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(saves, expectedSaves);
}
