// The save-and-upload services of the command bases: what each posts to the
// real save thread and queues on the real upload thread of the application.
#include <gtest/gtest.h>

#include <cstring>

#include <condition_variable>
#include <mutex>
#include <set>
#include <tuple>

#include "service/CApplication.h"
#include "core/CThreadManager.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "tests/protocol/UploadSpelling.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "protocol/HostGroupFrames.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/TestSupport.h"

using namespace hostframes;

namespace {

using Codes = std::vector<uint16_t>;

using Save = std::tuple<int, std::vector<uint8_t>, std::vector<SaveBoardKey>, std::vector<SaveBoardKey>>;

// Runs the handler services against the application's own save and upload threads, with callbacks
// that record what arrives. Saves and uploads are noted on other threads than the test's, so both
// records are guarded by `mutex`. Uploads are awaited after each call, while saves are compared
// once at the end, after the save thread has stopped.
class HandlerServices : public testing::Test {
protected:
    void SetUp() override {
        CThreadManager* threads = getThreadManager();
        ASSERT_NE(threads, nullptr);
        // The threads must exist before they can be fetched and given callbacks below.
        threads->startThreads();
        save = threads->getSaveParamThread();
        upload = threads->getActiveUploadThread();
        ASSERT_TRUE(save && upload);
        // Gives the save thread a fixed picture of the model: output groups 1 and 2, one input
        // board {2, 0x11} and one output board {3, 0x81}. A save of everything lists its targets
        // from here, which is where the values in the expected saves come from.
        save->setModelView({[] { return true; }, [] { return std::vector<uint8_t>{1, 2}; },
                            [] { return std::vector<SaveBoardKey>{{2, 0x11}}; },
                            [] { return std::vector<SaveBoardKey>{{3, 0x81}}; }});
        // Takes the place of the real writing and reports success. Collecting into a set makes the
        // order of the saves irrelevant and lets equal ones count once.
        save->setSaver([this](const SSaveParamRequest& r) {
            std::lock_guard<std::mutex> lock(mutex);
            saves.insert({r.kind, r.outputGroups, r.inputBoards, r.outputBoards});
            return true;
        });
        // Checks every queued block for the serial and the link of the request, since an upload
        // has to go back to the host that caused it. `request` is read here, so it must be set
        // before a service queues anything.
        upload->setQueueObserverForTesting([this](const tagSUploadBlock& r) {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(r.hostSerial, 0x4321);
            EXPECT_EQ(r.requesterLink.descriptor, request->descriptor);
            EXPECT_EQ(0, std::memcmp(r.requesterLink.peer, request->peer, sizeof request->peer));
            uploads.push_back(uploadspelling::spell(r));
            cond.notify_all();
        });
        Header h;
        h.serial = 0x4321;
        request = wrap(frame(h));
        zelvo::ModelLock lock(zelvo::modelMutex());  // as the parser holds it
        // Both command objects get the same request, so one pair of checks in the observer covers
        // the services of both bases.
        f00.setData(request);
        f10.setData(request);
    }

    // The threads belong to the application and outlive this test.
    void TearDown() override {
        // The callbacks hold a pointer to this fixture, so they must be removed before it is
        // destroyed. The null checks cover a SetUp that stopped before the threads were found.
        if (upload) upload->setQueueObserverForTesting(nullptr);
        if (save) save->setSaver(nullptr);
    }

    // Waits for a total since the start of the test, not for n new uploads. On a timeout it
    // returns what has arrived, so a missing upload ends in a failed size check instead of a hang.
    // The result is a copy made under the lock.
    std::vector<std::string> waitForUploads(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait_for(lock, std::chrono::seconds(60), [&] { return uploads.size() >= n; });
        return uploads;
    }

    zelvotest::TempRoot root;
    CSaveProcessorParamThread* save = nullptr;
    CActiveUploadDataThread* upload = nullptr;
    FrameWrapperPtr request;
    CHostToArmFrame00 f00{"CHostToArmFrame000000"};
    CHostToArmFrame10 f10{"CHostToArmFrame100000"};
    // Guards `saves` and `uploads`, which the callbacks fill while the test reads them.
    std::mutex mutex;
    std::condition_variable cond;
    // Each entry holds kind, output groups, input boards and output boards, in that order.
    std::set<Save> saves;
    std::vector<std::string> uploads;
};

}  // namespace

TEST_F(HandlerServices, EachServicePostsItsSaveAndQueuesItsUpload) {
    const Codes blocks = {0x21, 0, 0x22};  // code 0 is never queued
    struct Row {
        const char* service;
        std::function<void()> call;
        std::vector<std::string> uploads;
    };
    // Each row names a service, calls it and lists the uploads it must queue, in order. The
    // spelling shows block codes in hex but slots, types and items in decimal: 0xC0 is 192, 0x11
    // is 17, 0x81 is 129 and 0xABCD is 43981. Group 9 is not in the model view, yet its blocks are
    // still queued. An empty block list queues nothing.
    const std::vector<Row> rows = {
        {"saveBasicParamAndUploadBlocks", [&] { f00.saveBasicParamAndUploadBlocks(blocks); }, {"0x21", "0x22"}},
        {"uploadBlocks", [&] { f00.uploadBlocks(blocks); }, {"0x21", "0x22"}},
        {"uploadBlocksForItems", [&] { f00.uploadBlocksForItems(blocks, {7, 8}); },
         {"0x21 ids=7,8", "0x22 ids=7,8"}},
        {"saveSecurityParamAndUploadBlocks", [&] { f00.saveSecurityParamAndUploadBlocks(blocks); },
         {"0x21", "0x22"}},
        {"uploadPreviewBoardBlocks", [&] { f00.uploadPreviewBoardBlocks(0xC0, 0xC0, blocks); },
         {"0x21 main=192/192", "0x22 main=192/192"}},
        {"savePreviewBoardParamAndUploadBlocks", [&] { f00.savePreviewBoardParamAndUploadBlocks(0xC0, 0xC0, blocks); },
         {"0x21 main=192/192", "0x22 main=192/192"}},
        {"saveInputBoardParamAndUploadBlocks", [&] { f00.saveInputBoardParamAndUploadBlocks(2, 0x11, blocks); },
         {"0x21 in=2/17", "0x22 in=2/17"}},
        {"saveOutputBoardParamAndUploadAreaBlocks",
         [&] { f00.saveOutputBoardParamAndUploadAreaBlocks(3, 0x81, blocks); }, {"0x21 vo=3/129", "0x22 vo=3/129"}},
        {"saveOutputBoardParamAndUploadBlocks", [&] { f00.saveOutputBoardParamAndUploadBlocks(3, 0x81, blocks); },
         {"0x21 led=3/129", "0x22 led=3/129"}},
        {"saveOutputGroupListAndUploadBlocks", [&] { f10.saveOutputGroupListAndUploadBlocks({1, 2}); },
         {"b9 g1", "b9 g2"}},
        {"saveOutputGroupAndUploadItemBlocks", [&] { f10.saveOutputGroupAndUploadItemBlocks(1, 0xABCD, blocks); },
         {"0x21 item=1/43981", "0x22 item=1/43981"}},
        {"saveOutputGroupAndUploadLayerBlocks", [&] { f10.saveOutputGroupAndUploadLayerBlocks(2, 5, blocks); },
         {"0x21 g2 kind=5", "0x22 g2 kind=5"}},
        {"saveOutputGroupAndUploadBlockList", [&] { f10.saveOutputGroupAndUploadBlockList(1, 1, blocks, {9}); },
         {"0x21 g1 kind=1 ids=9", "0x22 g1 kind=1 ids=9"}},
        {"saveOutputGroupAndUploadProtocolBlocks", [&] { f10.saveOutputGroupAndUploadProtocolBlocks(1, blocks); },
         {"0x21 g1", "0x22 g1"}},
        {"saveOutputGroupAndUploadProtocolBlocks, no blocks",
         [&] { f10.saveOutputGroupAndUploadProtocolBlocks(2, {}); }, {}},
        {"saveOutputGroupAndUploadProtocolBlocks, absent group",
         [&] { f10.saveOutputGroupAndUploadProtocolBlocks(9, blocks); }, {"0x21 g9", "0x22 g9"}},
        {"uploadOutputGroupBlocks, no blocks", [&] { f10.uploadOutputGroupBlocks(2, {}); }, {}},
        {"uploadOutputGroupBlocks", [&] { f10.uploadOutputGroupBlocks(2, blocks); }, {"0x21 g2", "0x22 g2"}},
        {"saveAllOutputGroupsAndUploadBlocks", [&] { f10.saveAllOutputGroupsAndUploadBlocks(2); }, {"b1 g2"}},
        {"saveAllOutputGroupsAndUpload", [&] { f10.saveAllOutputGroupsAndUpload(); }, {"b1 allg"}},
        {"saveOutputGroupParamAndUploadBlocks", [&] { f10.saveOutputGroupParamAndUploadBlocks(1); }, {"b10 g1"}},
        {"saveOutputGroupsAndUploadBlocks", [&] { f10.saveOutputGroupsAndUploadBlocks({2, 1}); },
         {"b10 g2", "b10 g1"}},
        {"saveAllParamAndUploadBlocks", [&] { f10.saveAllParamAndUploadBlocks(); }, {"b5 allg allb"}},
    };
    // Grows row by row to the whole sequence of uploads, because `uploads` is never cleared
    // between services.
    std::vector<std::string> expected;
    for (const auto& row : rows) {
        // A pending save of everything covers its batch: the others go first.
        if (std::string(row.service) == "saveAllParamAndUploadBlocks") save->processSaveRequests();
        row.call();
        // Marks where this row's uploads begin, so that a mismatch is reported under the service
        // that caused it.
        const size_t before = expected.size();
        expected.insert(expected.end(), row.uploads.begin(), row.uploads.end());
        auto got = waitForUploads(expected.size());
        // The sizes must be equal, not just large enough. Rows without uploads do not wait, so an
        // extra upload of theirs may show only at a later row. The assertion also keeps the
        // indexing below within `got`.
        ASSERT_EQ(got.size(), expected.size()) << row.service;
        for (size_t i = before; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << row.service;
    }

    // Stopping the save thread writes what is pending at once.
    save->stop();
    const std::vector<SaveBoardKey> none;
    // Far fewer saves than calls are expected, because requests for the same thing fall together:
    // two rows save output board {3, 0x81}, and one entry remains. Group 9 appears nowhere, as the
    // view lists only groups 1 and 2. The entry for everything stands beside the narrower ones
    // because those were processed before it was posted.
    const std::set<Save> expectedSaves = {
        {ESaveParamType_All, {1, 2}, {{2, 0x11}}, {{3, 0x81}}},
        {ESaveParamType_Basic, {}, none, none},
        {ESaveParamType_Security, {}, none, none},
        {ESaveParamType_PreviewBoard, {}, none, none},
        {ESaveParamType_InputBoard, {}, {{2, 0x11}}, none},
        {ESaveParamType_OutputBoard, {}, none, {{3, 0x81}}},
        // The save of every group takes in the saves of groups 1 and 2.
        {ESaveParamType_AllOutputGroup, {1, 2}, none, none},
    };
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(saves, expectedSaves);
}
