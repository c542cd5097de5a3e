#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "datablocks/CActiveUploadDataThread.h"

using namespace std::chrono_literals;

namespace {

struct Sent {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<SActiveUploadRequest> requests;
    std::vector<std::thread::id> threads;

    CActiveUploadDataThread::Sender sender() {
        return [this](const SActiveUploadRequest& r) {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(r);
            threads.push_back(std::this_thread::get_id());
            cond.notify_all();
        };
    }
    bool waitCount(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, 5s, [&] { return requests.size() >= n; });
    }
};

}  // namespace

TEST(ActiveUploadDataThread, EntryPointsQueueTheirRequestsInOrderForTheSender) {
    Sent sent;
    CActiveUploadDataThread thread;
    thread.setSender(sent.sender());
    thread.start();

    auto requester = makeFrameWrapper();
    const uint32_t inputBoard = CActiveUploadDataThread::boardKey(0x18, 16);
    EXPECT_EQ(inputBoard, 0x18u * 65536u + 16u);

    struct Case {
        std::function<void()> call;
        EActiveUploadKind kind;
        std::vector<uint16_t> codes;
        uint8_t batch;
    };
    const std::vector<Case> cases = {
        {[&] { thread.uploadProtocolBlocks({0x10cb, 0, 0x3cb}, 0x1234, requester); }, EActiveUploadKind_Device,
         {0x10cb, 0x3cb}, 0},
        {[&] { thread.uploadProtocolBlocks({0, 0}); }, EActiveUploadKind_Device, {}, 0},  // nothing left: not queued
        {[&] { thread.uploadInputBoardProtocolBlocks(inputBoard, {0x20}); }, EActiveUploadKind_InputBoard, {0x20}, 0},
        {[&] { thread.uploadBoardProtocolBlocks(inputBoard, {0xF1}); }, EActiveUploadKind_Board, {0xF1}, 0},
        {[&] { thread.uploadBoardPlugChange(inputBoard); }, EActiveUploadKind_BoardPlugChange, {}, 0},
        {[&] { thread.uploadAllBoards(); }, EActiveUploadKind_AllBoards, {}, 5},
        {[&] { thread.uploadOutputGroupIndexedBlocks(2, 4, {0x33}); }, EActiveUploadKind_OutputGroupIndexed, {0x33},
         0},
        {[&] { thread.uploadOutputGroupDetails(2); }, EActiveUploadKind_OutputGroupDetails, {}, 9},
        {[&] { thread.uploadOutputGroupAll(2); }, EActiveUploadKind_OutputGroupAll, {}, 1},
        {[&] { thread.uploadOutputGroupPresetScenes(2); }, EActiveUploadKind_OutputGroupPresets, {}, 10},
        {[&] { thread.uploadAllOutputGroups(); }, EActiveUploadKind_AllOutputGroups, {}, 1},
        {[&] { thread.uploadProcessInfoProtocolBlocks(19, {0x8a}, 0, {}, 0); }, EActiveUploadKind_ProcessInfo,
         {0x8a}, 0},
    };
    size_t expected = 0;
    for (const auto& c : cases) {
        c.call();
        if (!(c.kind != EActiveUploadKind_BoardPlugChange && c.batch == 0 && c.codes.empty())) ++expected;
    }
    ASSERT_TRUE(sent.waitCount(expected));
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(sent.requests.size(), expected);

    size_t i = 0;
    for (const auto& c : cases) {
        if (c.kind != EActiveUploadKind_BoardPlugChange && c.batch == 0 && c.codes.empty()) continue;
        const auto& r = sent.requests[i++];
        EXPECT_EQ(r.kind, c.kind) << i;
        EXPECT_EQ(r.blockCodes, c.codes) << i;
        EXPECT_EQ(r.batch, c.batch) << i;
        EXPECT_NE(sent.threads[i - 1], std::this_thread::get_id());
    }
    EXPECT_EQ(sent.requests[0].hostSerial, 0x1234);
    EXPECT_EQ(sent.requests[0].requester, requester);
    EXPECT_EQ(sent.requests[1].boardKey, inputBoard);
    EXPECT_EQ(sent.requests[5].groupIdx, 2);
    EXPECT_EQ(sent.requests[5].itemIdx, 4);
    EXPECT_EQ(sent.requests.back().processKind, 19);
}

TEST(ActiveUploadDataThread, StopsPromptlyWhileIdle) {
    CActiveUploadDataThread thread;
    thread.start();
    std::this_thread::sleep_for(20ms);
    const auto before = std::chrono::steady_clock::now();
    thread.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}
