/*
 * Drives a CThreadManager through start, repeated start, work in flight, rest and stop, and checks
 * that its service threads exist exactly as long as they should. Two kinds of evidence are
 * combined: captured log lines give the order of events, and the task directories under /proc give
 * the threads the kernel really has. The cases share a process, so the manager's threads are
 * counted against a map taken before it is made. The event and worker classes carry a raw pointer
 * to the manager into pool jobs, which ties the manager's lifetime to the pool's. The last case
 * looks at a separate service process from outside and ends it with SIGINT.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/CThreadManager.h"
#include "core/CWorkerManager.h"
#include "core/SelfMessager.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "device/CLoadPresetSceneCyclicallyThread.h"
#include "monitor/CPrometheusUpdateParamThread.h"
#include "params/files/CParamBackUp.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

// How many threads of this process bear each name.
std::map<std::string, int> threadNames() {
    std::map<std::string, int> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        // A thread can end between the listing and the open. The read then fails and the thread is
        // counted under the empty name, which no case asks for.
        std::string name;
        std::getline(in, name);
        ++names[name];
    }
    return names;
}

// Polls, since a thread that has just started may not bear its own name yet. The count must match
// exactly, so one thread too many runs into the timeout just as one too few does.
bool waitForThreadName(const std::string& name, int count, std::chrono::milliseconds timeout = 60s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (threadNames()[name] == count) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The "<name> started"/"<name> stopped" lines of the manager, in log order.
std::vector<std::string> managerLines(const zelvotest::LogCapture& log, const std::string& what) {
    std::vector<std::string> names;
    for (const auto& line : log.texts()) {
        const std::string prefix = "CThreadManager/";
        // For "CThreadManager/startThreads CParamBackUp started" the first space is at 27, so the
        // name starts at 28; " started" is found at 40, and the 12 characters between are
        // "CParamBackUp".
        auto end = line.rfind(" " + what);
        // rfind from position 0 is a starts-with test. It keeps out lines that the threads log
        // themselves.
        if (line.rfind(prefix, 0) != 0 || end == std::string::npos) continue;
        auto start = line.find(' ') + 1;
        names.push_back(line.substr(start, end - start));
    }
    return names;
}

class SaveAndUploadEvent : public CBaseEvent {
public:
    // The manager is not owned here: it must outlive every event that is queued or being
    // processed.
    SaveAndUploadEvent(int32_t type, CThreadManager* threads) : m_threads(threads) { init(type, nullptr); }
    CThreadManager* m_threads;
};

class SaveAndUploadWorker : public CWorker {
public:
    void process(const std::shared_ptr<CBaseEvent>& event) override {
        // The cast is unchecked, so this worker may be registered only for a type whose events are
        // SaveAndUploadEvent.
        auto* threads = std::static_pointer_cast<SaveAndUploadEvent>(event)->m_threads;
        // Stretches the jobs: 200 of them need at least 200 ms of worker time between them, which
        // makes it likely that many are still waiting when the service threads stop.
        std::this_thread::sleep_for(1ms);
        // Each getter gives null once the manager has stopped its threads, so a job that runs late
        // skips the call.
        if (auto* save = threads->getSaveParamThread()) save->requestSaveBasicParam();
        if (auto* upload = threads->getActiveUploadThread()) upload->uploadProtocolBlocks({0x10cb, 0x71});
        if (auto* cyclic = threads->getPresetCyclicThread()) cyclic->refreshCycleState();
    }
};

}  // namespace

// The two orders differ: the save thread starts before the cyclic preset thread but stops after
// it.
TEST(ThreadManager, StartsTheFourServiceThreadsOnceInOrderAndStopsThemInSlotOrder) {
    zelvotest::LogCapture log;
    auto before = threadNames();
    {
        CThreadManager manager(0);
        EXPECT_EQ(manager.getPresetCyclicThread(), nullptr);
        EXPECT_EQ(manager.getSaveParamThread(), nullptr);
        EXPECT_EQ(manager.getActiveUploadThread(), nullptr);
        EXPECT_EQ(manager.getParamBackUp(), nullptr);

        manager.startThreads();
        auto* cyclic = manager.getPresetCyclicThread();
        auto* save = manager.getSaveParamThread();
        auto* upload = manager.getActiveUploadThread();
        auto* backup = manager.getParamBackUp();
        ASSERT_TRUE(cyclic && save && upload && backup);
        EXPECT_EQ(managerLines(log, "started"),
                  (std::vector<std::string>{"CSaveProcessorParamThread", "CLoadPresetSceneCyclicallyThread",
                                            "CActiveUploadDataThread", "CParamBackUp"}));

        // Names are cut to the system's 15 characters.
        EXPECT_TRUE(waitForThreadName("CSaveProcessorP", before["CSaveProcessorP"] + 1));
        EXPECT_TRUE(waitForThreadName("CActiveUploadDa", before["CActiveUploadDa"] + 1));
        EXPECT_TRUE(waitForThreadName("CParamBackUp", before["CParamBackUp"] + 1));
        EXPECT_EQ(threadNames()["CBaseThread"], before["CBaseThread"]) << "the cyclic preset thread names itself";

        // A second start must change nothing. Equal pointers show that no thread object was
        // replaced, and the count of four "started" lines shows that none was started again.
        manager.startThreads();
        EXPECT_EQ(manager.getPresetCyclicThread(), cyclic);
        EXPECT_EQ(manager.getSaveParamThread(), save);
        EXPECT_EQ(manager.getActiveUploadThread(), upload);
        EXPECT_EQ(manager.getParamBackUp(), backup);
        EXPECT_EQ(managerLines(log, "started").size(), 4u);

        manager.startPrometheusThread();
        manager.startPrometheusThread();
        EXPECT_EQ(log.count("CPrometheusUpdateParamThread started"), 1u);

        manager.stopAllThreads();
        EXPECT_EQ(manager.getPresetCyclicThread(), nullptr);
        EXPECT_EQ(manager.getSaveParamThread(), nullptr);
        EXPECT_EQ(manager.getActiveUploadThread(), nullptr);
        EXPECT_EQ(manager.getParamBackUp(), nullptr);
    }
    // Read after the manager is destroyed, so a second stop by its destructor would show here as
    // repeated names.
    EXPECT_EQ(managerLines(log, "stopped"),
              (std::vector<std::string>{"CLoadPresetSceneCyclicallyThread", "CSaveProcessorParamThread",
                                        "CActiveUploadDataThread", "CParamBackUp", "CPrometheusUpdateParamThread"}));
    // Taken once, without polling: the threads must be gone by the time the manager is.
    auto after = threadNames();
    EXPECT_EQ(after["CSaveProcessorP"], before["CSaveProcessorP"]);
    EXPECT_EQ(after["CActiveUploadDa"], before["CActiveUploadDa"]);
    EXPECT_EQ(after["CParamBackUp"], before["CParamBackUp"]);
    EXPECT_EQ(after["CPrometheusUpd"], before["CPrometheusUpd"]);
}

TEST(ThreadManager, MetricsThreadServesOnTheLoopbackAddressUntilStopped) {
    int port = 0;
    {
        CThreadManager manager(0);
        manager.startPrometheusThread();
        CPrometheusUpdateParamThread* exporter = manager.prometheusSlot().get();
        ASSERT_NE(exporter, nullptr);
        // The listener opens after the exporter's start delay.
        ASSERT_TRUE(exporter->waitUntilListening(60000));
        // Copied out because the exporter belongs to the manager and the port is still needed
        // after both are gone.
        port = exporter->listeningPort();
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(2);
        int status = 0;
        // "/metrics" answers once the first registry is in place.
        zelvotest::waitUntil([&] {
            // A failed request leaves status as it was, so 0 at the end means that no answer ever
            // came.
            if (auto res = client.Get("/metrics")) status = res->status;
            return status == 200;
        });
        EXPECT_EQ(status, 200);
    }
    // A fresh client has to open a connection of its own. Any HTTP answer, even an error status,
    // would make the result true and fail the check.
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    EXPECT_FALSE(client.Get("/metrics")) << "listener still open after the manager went";
}

TEST(ThreadManager, DestructionInApplicationOrderWithJobsInFlightEndsCleanly) {
    // Jobs still reach the service threads while everything shuts down.
    constexpr int32_t kType = 1101;
    // The factory has to be known before the first run() of this type.
    CWorkerManager::registerWorkerFactory(kType, [] { return std::make_unique<SaveAndUploadWorker>(); });
    auto threads = std::make_unique<CThreadManager>(0);
    threads->startThreads();
    auto workers = std::make_unique<CWorkerManager>();
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(workers->run(std::make_shared<SaveAndUploadEvent>(kType, threads.get())));

    // As the application object goes: the service threads end first, the pool
    // drains with its jobs still reaching them, then both managers go.
    threads->stopAllThreads();
    EXPECT_EQ(threads->getSaveParamThread(), nullptr);
    // The pool goes before the manager because its events hold the manager's raw pointer; the
    // other way round, a late job would call into a destroyed object.
    workers.reset();
    threads.reset();
    CWorkerManager::registerWorkerFactory(kType, nullptr);
}

TEST(LoadPresetSceneCyclicallyThread, StartsPausedAndStaysPausedWhileNoGroupCycles) {
    zelvotest::LogCapture log;
    CLoadPresetSceneCyclicallyThread thread;
    EXPECT_EQ(thread.getName(), "CBaseThread");
    thread.start();
    // start() can return before the new thread has reached preRun, so the pause state is read only
    // after this line is logged.
    ASSERT_TRUE(log.waitFor("CLoadPresetSceneCyclicallyThread preRun running: true pause: true"));
    EXPECT_TRUE(thread.isPaused());

    thread.refreshCycleState();
    EXPECT_TRUE(thread.isPaused());
    EXPECT_TRUE(thread.getCycleEntries().empty());
    thread.pending();
    EXPECT_TRUE(log.contains("CLoadPresetSceneCyclicallyThread pending running: true pause: true"));

    // A paused thread has to be woken to end; the time limit catches a stop that waits out the
    // pause instead.
    const auto before = std::chrono::steady_clock::now();
    thread.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 60s) << "stopping a paused thread hung";
}

TEST(ThreadManager, IdleServiceThreadsAndTheMessageThreadSleepInsteadOfPolling) {
    // An earlier case of the process may have started the application's own
    // service threads and the message thread: the same names, idle too.
    const auto before = threadNames();
    // Threads of that name from before this case, 0 if there were none; the waits and the switch
    // limit below both build on it.
    auto earlier = [&](const std::string& name) {
        const auto it = before.find(name);
        return it == before.end() ? 0 : it->second;
    };
    CThreadManager manager(0);
    manager.startThreads();
    // Only the address matters: it identifies the subscriber, and the unsubscribe at the end
    // passes the same one.
    int owner = 0;
    SelfMessager::subscribe<int>("test.idle", {1, 1, &owner, [](int&) {}});
    SelfMessager::publish(std::string("test.idle"), 1);  // starts the message thread
    const std::vector<std::string> names = {"CSaveProcessorP", "CActiveUploadDa", "CParamBackUp"};
    for (const auto& name : names) ASSERT_TRUE(waitForThreadName(name, earlier(name) + 1)) << name;
    ASSERT_TRUE(waitForThreadName("CSelfMessagerTh", 1)) << "one message thread in a process";
    // Lets the start-up work settle, so that its switches fall before the first reading.
    std::this_thread::sleep_for(100ms);
    std::map<std::string, long> switches;
    for (const auto& name : names) switches[name] = zelvotest::threadSwitches(name);
    switches["CSelfMessagerTh"] = zelvotest::threadSwitches("CSelfMessagerTh");
    // With no earlier thread of the name, fewer than 10 switches are allowed in these 300 ms; each
    // earlier one raises the limit by 10.
    std::this_thread::sleep_for(300ms);
    // A thread that polled every millisecond would switch about 300 times.
    for (const auto& [name, count] : switches)
        EXPECT_LT(zelvotest::threadSwitches(name) - count, 10 * (earlier(name) + 1)) << name;
    SelfMessager::unsubscribe<int>("test.idle", {1, 1, &owner, nullptr});
}

TEST(ThreadManager, TheRunningServiceHasItsServiceThreadsAndEndsThemAtSigint) {
    zelvotest::TempRoot root;
    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
    // Generous: under a loaded machine the sanitized service starts slowly.
    ASSERT_TRUE(zelvo.waitForOutput("CThreadManager/startThreads CParamBackUp started", 30s)) << zelvo.output();
    const std::string tasks = "/proc/" + std::to_string(zelvo.pid()) + "/task";
    auto names = [&] {
        // A multiset keeps duplicates, so a count of 1 below also rules out a thread started
        // twice.
        std::multiset<std::string> found;
        // With the error code, a process that has already gone gives an empty list here instead of
        // an exception.
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
            std::ifstream in(task.path() / "comm");
            std::string name;
            std::getline(in, name);
            found.insert(name);
        }
        return found;
    };
    const std::vector<std::string> expected = {"CSaveProcessorP", "CActiveUploadDa", "CParamBackUp"};
    auto seen = names();
    // The log line can come before the threads bear their names, so this looks again for up to 100
    // times 50 ms, about 5 s.
    for (int i = 0; i < 100 && !std::all_of(expected.begin(), expected.end(), [&](auto& n) { return seen.count(n); });
         ++i) {
        std::this_thread::sleep_for(50ms);
        seen = names();
    }
    for (const auto& name : expected) EXPECT_EQ(seen.count(name), 1u) << name;

    // Ctrl-C is the main loop's to handle only once the loop has started.
    ASSERT_TRUE(zelvo.waitForOutput("main thread enter: ", 30s)) << zelvo.output();
    zelvo.signal(SIGINT);
    // Status 0 shows that the service handled the signal and left by itself; the default action of
    // SIGINT would have killed it.
    EXPECT_EQ(zelvo.waitExit(30s), 0) << zelvo.output();
    const std::string out = zelvo.output();
    EXPECT_LT(out.find("CLoadPresetSceneCyclicallyThread stopped"), out.find("CParamBackUp stopped"));
}
