/*
 * Exercises a queue of parameter saves that merges requests, holds them until the device's
 * parameters are ready and hands them to a writer in batches. A recording writer takes the place
 * of real files, and a small set of device lists with a readiness flag decides which requests are
 * valid. Timing is tested with a running thread and real sleeps. Merging is tested without a
 * thread: requests pile up, then start() followed at once by stop() writes them, so the results
 * can be checked without waiting. Further cases cover the backup job runner, settings that arrive
 * over the message bus, and the query that tells whether a board still has a save outstanding.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/MessageTopics.h"
#include "core/ModelLock.h"
#include "core/SharedText.h"
#include "core/SelfMessager.h"
#include "device/CDeviceSimulatorHelper.h"
#include "monitor/MonitorMessage.h"
#include "params/files/CParamBackUp.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "core/ThreadUtils.h"
#include "tests/support/LogCapture.h"

using namespace std::chrono_literals;

namespace {

// Records what the save thread writes, and when.
struct SavedLog {
    // Guards both vectors, which the save thread fills while the test thread waits or counts.
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<SSaveParamRequest> saved;
    std::vector<std::chrono::steady_clock::time_point> at;

    // The callable keeps a pointer to this log, so the log has to exist for as long as the save
    // thread may write. Tests that declare the log after the thread call stop() before leaving.
    CSaveProcessorParamThread::Saver saver() {
        return [this](const SSaveParamRequest& r) {
            std::lock_guard<std::mutex> lock(mutex);
            saved.push_back(r);
            // Pushed under the same lock as the request, so at[i] is the time of saved[i].
            at.push_back(std::chrono::steady_clock::now());
            cond.notify_all();
            return true;
        };
    }
    bool waitCount(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        // A surplus of writes also ends the wait, so callers that need an exact number check
        // count() afterwards.
        return cond.wait_for(lock, timeout, [&] { return saved.size() >= n; });
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return saved.size();
    }
};

struct Model {
    // Atomic because a test flips it while the save thread runs. The lists below are plain
    // vectors, which the tests change only before start().
    std::atomic<bool> ready{false};
    std::vector<uint8_t> groups{0, 2};
    // A board is a slot with a type, and both must match: slot 3 with 0x81 exists among the
    // outputs, slot 3 with 0x84 does not.
    std::vector<SaveBoardKey> inputs{{16, 0x18}};
    std::vector<SaveBoardKey> outputs{{1, 0x84}, {3, 0x81}};

    // Each callback copies the current list when it is called, so changes made after
    // setModelView() are still seen. The model must outlive the thread that holds the view.
    CSaveProcessorParamThread::ModelView view() {
        return {[this] { return ready.load(); }, [this] { return groups; }, [this] { return inputs; },
                [this] { return outputs; }};
    }
};

}  // namespace

TEST(SaveProcessorParamThread, SavesABurstOnceAfterTheQuietTimeAndOnlyWhenReady) {
    Model model;
    SavedLog log;
    CSaveProcessorParamThread thread;
    thread.setModelView(model.view());
    thread.setSaver(log.saver());
    thread.start();

    thread.requestSaveBasicParam();
    thread.requestSaveOutputGroupParam(2);
    std::this_thread::sleep_for(300ms);
    // Read before the refreshing request, so the elapsed time checked at the end starts no later
    // than that request.
    const auto last = std::chrono::steady_clock::now();
    thread.requestSaveBasicParam();         // refreshes the pending one
    thread.requestSaveOutputGroupParam(7);  // no such group: nothing
    // Four calls leave two requests: the basic one, asked twice, and group 2. Group 7 is not in
    // {0, 2}.
    EXPECT_EQ(thread.pendingRequests(), 2u);

    // Not ready: the quiet time passes and nothing is written.
    std::this_thread::sleep_for(CSaveProcessorParamThread::kQuietTime + 200ms);
    EXPECT_EQ(log.count(), 0u);

    // The flag must be set before the notification, or the woken thread could still find the
    // parameters not ready.
    model.ready = true;
    thread.notifyDeviceReady();
    // The minute is only a ceiling for slow machines; the wait ends with the second write.
    ASSERT_TRUE(log.waitCount(2, 60s));
    // Leaves a moment for an unwanted third write to show up, which waitCount() would not notice.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(log.count(), 2u) << "an equal request was saved twice";
    EXPECT_EQ(log.saved[0].kind, ESaveParamType_Basic);
    EXPECT_EQ(log.saved[1].kind, ESaveParamType_OutputGroup);
    EXPECT_EQ(log.saved[1].outputGroups, std::vector<uint8_t>{2});
    EXPECT_GE(log.at[0] - last, CSaveProcessorParamThread::kQuietTime);
    EXPECT_EQ(thread.pendingRequests(), 0u);
}

TEST(SaveProcessorParamThread, RequestsNameTheBoardsAndGroupsThatExistAndRunLowestKindFirst) {
    Model model;
    CSaveProcessorParamThread thread;  // not started: requests stay pending
    thread.setModelView(model.view());
    SavedLog log;
    thread.setSaver(log.saver());

    thread.requestSavePreviewBoardParam();
    thread.requestSaveInputBoardParam(16, 0x18);
    thread.requestSaveInputBoardParam(17, 0x18);  // no such board
    thread.requestSaveOutputBoardParam(3, 0x81);
    thread.requestSaveOutputBoardParam(3, 0x84);  // wrong type in that slot
    thread.requestSaveAllOutputBoardParam();
    thread.requestSaveAllOutputGroupParam();
    thread.requestSaveSecurityParam();
    // Eight calls, less two for boards that do not exist and one merged, leave five.
    EXPECT_EQ(thread.pendingRequests(), 5u) << "the two output-board requests are one";

    // Stopping writes what is pending once the parameters are ready.
    model.ready = true;
    thread.start();
    // The count is read straight after this, so stop() must not return until the pending batch is
    // written.
    thread.stop();
    ASSERT_EQ(log.count(), 5u);
    EXPECT_EQ(log.saved[0].kind, ESaveParamType_Security);
    EXPECT_EQ(log.saved[1].kind, ESaveParamType_AllOutputGroup);
    EXPECT_EQ(log.saved[1].outputGroups, model.groups);
    EXPECT_EQ(log.saved[2].inputBoards, (std::vector<SaveBoardKey>{{16, 0x18}}));
    // The request for slot 3 alone was absorbed by the one for all output boards, so both boards
    // are named.
    EXPECT_EQ(log.saved[3].outputBoards, model.outputs);
    EXPECT_EQ(log.saved[4].kind, ESaveParamType_PreviewBoard);
}

// A host making screens one after another asks, each time, for a save of
// every group (with the groups of then) and of the output boards: the queue
// holds one request of each kind, and the save names the groups of when it runs.
TEST(SaveProcessorParamThread, RequestsOfOneKindMergeAndASaveOfEveryGroupTakesInSingleOnes) {
    Model model;
    CSaveProcessorParamThread thread;  // not started: requests stay pending
    thread.setModelView(model.view());
    SavedLog log;
    thread.setSaver(log.saver());
    model.groups.clear();
    // The counter is a uint8_t, so the bound has to stay at 255 or below for the loop to end.
    for (uint8_t group = 0; group < 250; ++group) {
        // The group is added before it is asked for, since a request for an unknown group is
        // dropped.
        model.groups.push_back(group);
        thread.requestSaveAllOutputBoardParam();
        thread.requestSaveAllOutputGroupParam();
        thread.requestSaveOutputGroupParam(group);
    }
    thread.requestSaveInputBoardParam(16, 0x18);
    thread.requestSaveOutputBoardParam(3, 0x81);
    // 752 calls come down to three: all groups, one input board, all output boards.
    EXPECT_EQ(thread.pendingRequests(), 3u);
    model.groups.pop_back();  // deleted before the save runs
    model.ready = true;
    thread.start();
    thread.stop();
    ASSERT_EQ(log.count(), 3u);
    EXPECT_EQ(log.saved[0].kind, ESaveParamType_AllOutputGroup);
    // Groups 0 to 248 are expected; 249 was asked for but had gone by the time of the save.
    EXPECT_EQ(log.saved[0].outputGroups, model.groups);
    EXPECT_EQ(log.saved[1].kind, ESaveParamType_InputBoard);
    EXPECT_EQ(log.saved[2].kind, ESaveParamType_OutputBoard);
    EXPECT_EQ(log.saved[2].outputBoards, model.outputs);

    // Single groups merge into one save of them all.
    CSaveProcessorParamThread single;
    single.setModelView(model.view());
    // The same log is shared, so this save lands at index 3, after the three above.
    single.setSaver(log.saver());
    single.requestSaveOutputGroupParam(2);
    single.requestSaveOutputGroupParam(0);
    single.requestSaveOutputGroupParam(2);
    EXPECT_EQ(single.pendingRequests(), 1u);
    single.start();
    single.stop();
    ASSERT_EQ(log.count(), 4u);
    // Asked as 2, 0, 2: the duplicate is dropped and the groups come out in ascending order.
    EXPECT_EQ(log.saved[3].outputGroups, (std::vector<uint8_t>{0, 2}));
}

TEST(SaveProcessorParamThread, SavingEverythingCoversTheRestOfItsBatchWithTheListsOfThen) {
    Model model;
    CSaveProcessorParamThread thread;
    thread.setModelView(model.view());
    SavedLog log;
    thread.setSaver(log.saver());
    // One request comes before the save of everything and one after it, so being covered does not
    // depend on arrival order.
    thread.requestSaveOutputGroupParam(2);
    thread.requestSaveAllParam();
    thread.requestSaveBasicParam();
    // A group added and a board pulled before the save runs.
    model.groups = {0, 2, 5};
    model.outputs = {{1, 0x84}};
    model.ready = true;
    thread.start();
    thread.stop();
    ASSERT_EQ(log.count(), 1u);
    const auto& all = log.saved[0];
    EXPECT_EQ(all.kind, ESaveParamType_All);
    EXPECT_EQ(all.outputGroups, model.groups);
    EXPECT_EQ(all.inputBoards, model.inputs);
    EXPECT_EQ(all.outputBoards, model.outputs);
    EXPECT_EQ(thread.getSaveCount(), 1u) << "one batch, one number";
}

TEST(SaveProcessorParamThread, NothingIsWrittenBeforeTheParametersAreReadyNotEvenAtStop) {
    Model model;
    SavedLog log;
    {
        // The inner scope destroys the thread with its request still pending, before the log is
        // checked.
        CSaveProcessorParamThread thread;
        thread.setModelView(model.view());
        thread.setSaver(log.saver());
        thread.start();
        thread.requestSaveBasicParam();
    }
    EXPECT_EQ(log.count(), 0u);
}

TEST(ParamBackUp, RunsJobsOneAfterAnotherOnItsOwnThreadAndSurvivesAFailingOne) {
    zelvotest::LogCapture captured;
    CParamBackUp backup;
    backup.start();
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::string> ran;
    auto record = [&](std::string what) {
        std::lock_guard<std::mutex> lock(mutex);
        // Jobs note the name of the thread they run on, which shows they do not run on the
        // caller's.
        ran.push_back(what + "@" + zelvo::getThreadName());
        cond.notify_all();
    };
    backup.queueJob("backup", [&] { record("backup"); });
    backup.queueJob("export", [] { throw std::runtime_error("no space"); });
    backup.queueJob("import", [&] { record("import"); });
    std::unique_lock<std::mutex> lock(mutex);
    // Two entries, not three, because the throwing job records nothing. The import entry shows
    // that the queue went on after the exception.
    ASSERT_TRUE(cond.wait_for(lock, 60s, [&] { return ran.size() == 2; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"backup@CParamBackUp", "import@CParamBackUp"}));
    EXPECT_TRUE(captured.contains("export failed: no space"));
}

TEST(SaveProcessorParamThread, MonitoringSettingsFromTheBusReplaceTheOnesWaiting) {
    Model model;
    const std::string topic = getMessageTopic(EMessageTopic_MonitorInfoSaveParams);
    ASSERT_EQ(topic, "MonitorInfoSaveParams");
    {
        // Never started, yet it receives the messages below: the subscription does not depend on
        // start().
        CSaveProcessorParamThread thread;
        thread.setModelView(model.view());
        SelfMessager::publish(topic, MonitorMessage::tagMonitorParams{0, 0, 1, "{\"a\":1}"});
        const SharedText second("{\"a\":2}");
        SelfMessager::publish(topic, MonitorMessage::tagMonitorParams{0, 0, 1, second});
        const auto until = std::chrono::steady_clock::now() + 60s;
        // Delivery is polled for, as the text may arrive some time after publish() returns.
        while (thread.getMonitorParamText() != "{\"a\":2}" && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(thread.getMonitorParamText(), "{\"a\":2}");
        EXPECT_EQ(thread.pendingRequests(), 1u);
        // The text published is the one kept and saved: never copied on its way.
        EXPECT_TRUE(thread.getMonitorParamText().sameObject(second));
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            EXPECT_TRUE(CDeviceSimulatorHelper::getInstance()->getMonitorParamText().sameObject(second));
        }
        const auto batch = thread.takeSaveRequests();
        ASSERT_EQ(batch.size(), 1u);
        EXPECT_TRUE(batch[0].monitorText.sameObject(second));
    }
    // Gone and unsubscribed: a later message reaches nobody.
    MonitorMessage::tagMonitorParams late{0, 0, 1, "late"};
    // The text is checked afterwards because a handler could have taken it out of the message.
    SelfMessager::send(topic, late);
    EXPECT_EQ(late.monitorParams, "late");
}

// A board plugged back loads its document only when no save of it waits or
// runs: a batch taken off the queue has not written its documents yet.
TEST(SaveProcessorParamThread, ABoardsSaveCountsUntilItsBatchHasWrittenIt) {
    Model model;
    model.ready = true;
    CSaveProcessorParamThread thread;  // not started: the batch runs below
    thread.setModelView(model.view());
    std::mutex mutex;
    std::condition_variable cond;
    bool entered = false, released = false;
    // Holds the first write open until the test releases it. The flag stays true, so the other
    // writes of the batch pass straight through.
    thread.setSaver([&](const SSaveParamRequest&) {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        cond.notify_all();
        cond.wait(lock, [&] { return released; });
        return true;
    });
    thread.requestSaveInputBoardParam(16, 0x18);
    thread.requestSaveOutputBoardParam(3, 0x81);
    thread.requestSavePreviewBoardParam();
    // Lists what is reported as outstanding. Output board 1 was not asked for, and the input
    // board's key asked as an output must not match, so neither may appear.
    const auto pending = [&] {
        std::string out;
        out += thread.savePending(ESaveParamType_InputBoard, {16, 0x18}) ? "in16 " : "";
        out += thread.savePending(ESaveParamType_OutputBoard, {3, 0x81}) ? "out3 " : "";
        out += thread.savePending(ESaveParamType_OutputBoard, {1, 0x84}) ? "out1 " : "";
        out += thread.savePending(ESaveParamType_OutputBoard, {16, 0x18}) ? "in16-as-output " : "";
        out += thread.savePending(ESaveParamType_PreviewBoard, {}) ? "preview " : "";
        return out;
    };
    EXPECT_EQ(pending(), "in16 out3 preview ") << "queued";

    std::thread batch([&] { thread.processSaveRequests(); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cond.wait_for(lock, 60s, [&] { return entered; }));
    }
    // The queue is already empty while the write is blocked, so this count cannot tell whether a
    // board's document is written; savePending() can.
    EXPECT_EQ(thread.pendingRequests(), 0u);
    EXPECT_EQ(pending(), "in16 out3 preview ") << "taken, not written";
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex, so the saver cannot miss the wake-up between testing the flag and
        // going to sleep.
        released = true;
    }
    cond.notify_all();
    batch.join();
    EXPECT_EQ(pending(), "") << "written";
}

// A save of everything names the boards the model held when it was asked: a
// board plugged since (out from the start) has nothing newer than its
// document, and loads it.
TEST(SaveProcessorParamThread, ASaveOfEverythingNamesTheBoardsOfItsRequest) {
    Model model;
    CSaveProcessorParamThread thread;  // not started: the request stays queued
    thread.setModelView(model.view());
    thread.requestSaveAllParam();
    // The save itself would include this board, since it reads the lists when it runs;
    // savePending() answers from the lists at the time of the request.
    model.inputs.push_back({17, 0x18});
    EXPECT_TRUE(thread.savePending(ESaveParamType_InputBoard, {16, 0x18}));
    EXPECT_TRUE(thread.savePending(ESaveParamType_OutputBoard, {3, 0x81}));
    EXPECT_TRUE(thread.savePending(ESaveParamType_PreviewBoard, {}));
    EXPECT_FALSE(thread.savePending(ESaveParamType_InputBoard, {17, 0x18})) << "plugged since the request";
    EXPECT_FALSE(thread.savePending(ESaveParamType_OutputBoard, {16, 0x18})) << "no output board";
}
