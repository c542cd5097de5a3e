/*
 * Checks how events handed to CWorkerManager run on pool threads and are reported to their
 * creators, and how ThreadPool stops and hands back results. To run a job, a test registers
 * TestWorker for an event type and passes a TestEvent to run(); the worker notes its thread in the
 * event and calls the event's action. Turnstile holds such actions, so a test can queue, stop or
 * destroy while a thread is known to be busy. WaitingCreator collects the reports, and tests wait
 * on its count before they look at the outcome.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/ApplicationParts.h"
#include "core/Backlog.h"
#include "core/CBaseEvent.h"
#include "core/CEventCreator.h"
#include "core/CWorker.h"
#include "core/CWorkerManager.h"
#include "core/ThreadPool.h"
#include "core/ThreadUtils.h"
#include "tests/support/LogCapture.h"
#include "tests/support/JoiningThread.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

// A creator whose test thread waits until it was told, like the package
// loader waits for its OSD job.
class WaitingCreator : public CEventCreator {
public:
    // Detaches here because the finished list and the onEventFinished override are gone by the
    // time a base class destructor runs, while an event may still be on a pool thread.
    ~WaitingCreator() override { detachEvents(); }

    void onEventFinished(const std::shared_ptr<CBaseEvent>& event) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        finished.push_back(event);
        finishedOn = std::this_thread::get_id();
        m_cond.notify_all();
    }

    // The count is cumulative, since the list only grows: after waiting for 1, a test waits for 2
    // to see one more report. Returns false if the time runs out first.
    bool waitFinished(size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, timeout, [&] { return finished.size() >= count; });
    }

    size_t finishedCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return finished.size();
    }

    // Tests read this and finishedOn without the lock, so they must first have waited for the last
    // report due; a later push would race with the read.
    std::vector<std::shared_ptr<CBaseEvent>> finished;
    std::thread::id finishedOn;
};

class TestEvent : public CBaseEvent {
public:
    TestEvent(int32_t type, CEventCreator* creator) { init(type, creator); }
    // Stays a default id until a worker processes the event, which lets a test tell a dropped
    // event from one that ran.
    std::thread::id ranOn;
    std::string threadName;
    std::function<void()> action;
};

class TestWorker : public CWorker {
public:
    // The cast is unchecked, so only a TestEvent may be posted under a type registered for this
    // worker. The thread is noted before the action, which may block or throw; an exception passes
    // on to the manager.
    void process(const std::shared_ptr<CBaseEvent>& event) override {
        auto test = std::static_pointer_cast<TestEvent>(event);
        test->ranOn = std::this_thread::get_id();
        test->threadName = zelvo::getThreadName();
        if (test->action) test->action();
    }
};

// Registers the test worker for one type for the life of the object.
struct ScopedWorkerType {
    // Registration is static, so it is not tied to one manager. Tests declare this object ahead of
    // the manager, which keeps the factory in place until the manager is gone.
    explicit ScopedWorkerType(int32_t t) : type(t) {
        CWorkerManager::registerWorkerFactory(type, [] { return std::make_unique<TestWorker>(); });
    }
    ~ScopedWorkerType() { CWorkerManager::registerWorkerFactory(type, nullptr); }
    int32_t type;
};

// A gate the test opens one job at a time.
class Turnstile {
public:
    // Counts the caller as waiting before it blocks and takes one ticket on the way out. Tickets
    // add up, so a release that comes before the pass is not lost. The waiting count drops only
    // once the woken thread runs, so it can still include jobs already let go.
    void pass() {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_waiting;
        m_cond.notify_all();
        m_cond.wait(lock, [this] { return m_tickets > 0; });
        --m_tickets;
        --m_waiting;
    }
    void release(int n = 1) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tickets += n;
        // Jobs in pass() and a test in waitForWaiting() share this condition. Waking just one
        // could pick a thread whose condition is not met and leave the right one asleep.
        m_cond.notify_all();
    }
    bool waitForWaiting(int n, std::chrono::milliseconds timeout = 60s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, timeout, [&] { return m_waiting >= n; });
    }
    int waiting() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waiting;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_waiting = 0;
    int m_tickets = 0;
};

}  // namespace

TEST(WorkerManager, RunsAJobOnAPoolThreadAndTellsTheCreatorAfterwards) {
    ScopedWorkerType type(1001);
    CWorkerManager manager;
    WaitingCreator creator;
    auto event = std::make_shared<TestEvent>(1001, &creator);
    std::atomic<bool> toldBeforeProcessEnded{false};
    // The pause leaves time for a report sent too early to show: the count would then be 1 while
    // the action still runs.
    event->action = [&] {
        std::this_thread::sleep_for(20ms);
        toldBeforeProcessEnded = creator.finishedCount() != 0;
    };

    ASSERT_TRUE(manager.run(event));
    ASSERT_TRUE(creator.waitFinished(1));
    EXPECT_EQ(creator.finished[0], event);
    EXPECT_NE(event->ranOn, std::this_thread::get_id());
    EXPECT_EQ(creator.finishedOn, event->ranOn);
    EXPECT_EQ(event->threadName, "CWorkerManager");
    EXPECT_FALSE(toldBeforeProcessEnded);
}

TEST(WorkerManager, TwelveJobsRunAtOnceAndTheThirteenthWaitsForAFreeThread) {
    ScopedWorkerType type(1002);
    Turnstile gate;
    std::vector<std::shared_ptr<TestEvent>> events;
    std::atomic<int> started{0};
    {
        CWorkerManager manager;
        for (int i = 0; i < 13; ++i) {
            auto event = std::make_shared<TestEvent>(1002, nullptr);
            event->action = [&] {
                ++started;
                gate.pass();
            };
            events.push_back(event);
            ASSERT_TRUE(manager.run(event));
        }
        ASSERT_TRUE(gate.waitForWaiting(12));
        // Twelve waiting jobs alone do not prove the limit; the pause gives a thirteenth time to
        // start if there were a thread for it.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(started.load(), 12) << "the pool runs more than twelve jobs at once";

        gate.release(1);  // the first job ends; the thirteenth takes its thread
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (started.load() < 13 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(started.load(), 13);
        // One ticket was given above; these twelve free the other eleven of the first batch and
        // the thirteenth job. The manager then ends with the scope, so ranOn is read below with no
        // job running.
        gate.release(12);
    }
    std::set<std::thread::id> threads;
    for (const auto& e : events) threads.insert(e->ranOn);
    EXPECT_EQ(threads.size(), 12u);
}

TEST(WorkerManager, EventsWithoutAWorkerAreAcceptedDroppedAndStillReported) {
    zelvotest::LogCapture log;
    CWorkerManager manager;
    WaitingCreator creator;
    // 12 and 3 are types nobody runs; 1004 was never registered.
    for (int32_t type : {12, 3, 1004}) {
        auto event = std::make_shared<TestEvent>(type, &creator);
        EXPECT_TRUE(manager.run(event)) << type;
    }
    ASSERT_TRUE(creator.waitFinished(3));
    for (const auto& e : creator.finished) {
        EXPECT_EQ(std::static_pointer_cast<TestEvent>(e)->ranOn, std::thread::id()) << "dropped event was processed";
    }
    // The three run on pool threads at once and the line is one cause, let
    // out once a second: whichever comes first is told.
    EXPECT_TRUE(log.contains("no worker for event type 12") || log.contains("no worker for event type 3") ||
                log.contains("no worker for event type 1004"));
    // No worker means null here, yet run() returned true for the same type: its result says that
    // the event was taken, not that it will be processed.
    EXPECT_EQ(manager.createWorker(std::make_shared<TestEvent>(12, nullptr)), nullptr);
}

TEST(WorkerManager, AnEventWithoutCreatorRunsAndNobodyIsTold) {
    ScopedWorkerType type(1005);
    std::promise<void> ran;
    {
        CWorkerManager manager;
        auto event = std::make_shared<TestEvent>(1005, nullptr);
        event->action = [&] { ran.set_value(); };
        EXPECT_FALSE(event->hasCreator());
        ASSERT_TRUE(manager.run(event));
        EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
    }
}

TEST(WorkerManager, AThrowingWorkerIsLoggedAndItsCreatorStillTold) {
    ScopedWorkerType type(1006);
    zelvotest::LogCapture log;
    CWorkerManager manager;
    WaitingCreator creator;
    auto failing = std::make_shared<TestEvent>(1006, &creator);
    // An exception that left the pool thread's own function would end the process through
    // std::terminate, so it has to be caught and logged before the creator is told.
    failing->action = [] { throw std::runtime_error("disk full"); };
    ASSERT_TRUE(manager.run(failing));
    ASSERT_TRUE(creator.waitFinished(1));
    EXPECT_TRUE(log.contains("worker of event type 1006 failed: disk full"));

    // The pool thread that ran it is still usable.
    auto next = std::make_shared<TestEvent>(1006, &creator);
    ASSERT_TRUE(manager.run(next));
    ASSERT_TRUE(creator.waitFinished(2));
}

// A stop ends within seconds however many jobs hosts queued: those not begun
// are dropped (their creators told), those running end, later posts are
// refused.
TEST(WorkerManager, DestructionDropsJobsNotBegunTellsTheirCreatorsAndRefusesLaterPosts) {
    ScopedWorkerType type(1007);
    zelvotest::LogCapture log;
    WaitingCreator creator;
    std::atomic<int> ran{0};
    std::atomic<bool> refused{false};
    Turnstile gate;
    // On the heap, so another thread can run the destructor while this one watches the log and
    // opens the gate. The poster and the holder occupy both threads, leaving none to begin the
    // queued jobs.
    auto* manager = new CWorkerManager(2);

    // Both threads are held; one job posts again once let through.
    auto poster = std::make_shared<TestEvent>(1007, nullptr);
    poster->action = [&] {
        gate.pass();
        ++ran;
        auto follow = std::make_shared<TestEvent>(1007, nullptr);
        follow->action = [&] { ++ran; };
        refused = !manager->run(follow);
    };
    auto holder = std::make_shared<TestEvent>(1007, nullptr);
    holder->action = [&] {
        gate.pass();
        ++ran;
    };
    ASSERT_TRUE(manager->run(poster));
    ASSERT_TRUE(manager->run(holder));
    ASSERT_TRUE(gate.waitForWaiting(2));
    constexpr int kQueued = 20;
    for (int i = 0; i < kQueued; ++i) {
        auto job = std::make_shared<TestEvent>(1007, &creator);
        job->action = [&] { ++ran; };
        ASSERT_TRUE(manager->run(job));
    }
    zelvotest::JoiningThread destroyer([&] { delete manager; });
    // The gate stays shut until the stop has begun. Opened sooner, the poster's follow-up could
    // still be accepted and the freed threads could start queued jobs.
    ASSERT_TRUE(log.waitFor("CWorkerManager stopping", 1, 60s));
    gate.release(2);
    destroyer.join();

    EXPECT_TRUE(refused);
    // The poster and the holder add one each; the refused follow-up and the twenty dropped jobs
    // add nothing. Those two have no creator, so the twenty reports awaited next are all for
    // dropped jobs.
    EXPECT_EQ(ran.load(), 2) << "a job not begun at the stop ran";
    EXPECT_TRUE(creator.waitFinished(kQueued));
    EXPECT_TRUE(log.contains("20 jobs not begun were dropped at the stop"));
    EXPECT_TRUE(log.contains("CWorkerManager worker 1007 exists"));
}

// Jobs queued in a run of the service that has since stopped never run,
// though the manager lives on (a test process runs one loop after another).
TEST(WorkerManager, JobsQueuedBeforeAServiceStopAreDropped) {
    ScopedWorkerType type(1007);
    WaitingCreator creator;
    std::atomic<int> ran{0};
    Turnstile gate;
    CWorkerManager manager(1);
    auto holder = std::make_shared<TestEvent>(1007, nullptr);
    holder->action = [&] { gate.pass(); };
    ASSERT_TRUE(manager.run(holder));
    ASSERT_TRUE(gate.waitForWaiting(1));
    auto queued = std::make_shared<TestEvent>(1007, &creator);
    queued->action = [&] { ++ran; };
    ASSERT_TRUE(manager.run(queued));
    // The stop is already cleared when the gate opens, so checking the flag just before starting a
    // job would not be enough: a stop between queueing and start must still count.
    requestServiceStop();
    clearServiceStop();
    gate.release();
    EXPECT_TRUE(creator.waitFinished(1));
    auto later = std::make_shared<TestEvent>(1007, &creator);
    later->action = [&] { ++ran; };
    ASSERT_TRUE(manager.run(later));
    EXPECT_TRUE(creator.waitFinished(2));
    EXPECT_EQ(ran.load(), 1) << "only the job of the new run runs";
}

// An ended host connection stays open for the answers of the jobs its
// commands posted: a job counts for its sender until it ran, or was dropped
// at a stop, and the end of its last one is stamped.
TEST(WorkerManager, AJobCountsForTheSenderThatPostedItUntilItRanOrWasDropped) {
    ScopedWorkerType type(1009);
    WaitingCreator creator;
    Turnstile gate;
    CWorkerManager manager(1);
    const zelvo::BacklogSenderPtr sender = zelvo::BacklogSender::forThread("poster");
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "dropped at a stop" : "ran");
        // The creator is shared by both rounds: this is 0 in the first and 2 in the second, so the
        // waits below are for 2 and 4 reports.
        const std::size_t told = creator.finishedCount();
        auto holder = std::make_shared<TestEvent>(1009, &creator);
        holder->action = [&] { gate.pass(); };
        auto queued = std::make_shared<TestEvent>(1009, &creator);
        {
            // Covers only the two posts: a job is counted for the sender in scope when run() is
            // called, and stays so after the scope ends.
            zelvo::ScopedBacklogSender scope(sender);
            ASSERT_TRUE(manager.run(holder));
            ASSERT_TRUE(manager.run(queued));
        }
        ASSERT_TRUE(gate.waitForWaiting(1));
        EXPECT_TRUE(sender->hasJobs());
        const std::int64_t endedBefore = sender->lastJobEndedNs();
        if (stop) {
            requestServiceStop();
            clearServiceStop();
        }
        gate.release();
        ASSERT_TRUE(creator.waitFinished(told + 2));
        // Polled, because a report to the creator does not show that the sender's count has
        // already gone down.
        EXPECT_TRUE(zelvotest::waitUntil([&] { return !sender->hasJobs(); }));
        EXPECT_GT(sender->lastJobEndedNs(), endedBefore);
    }
}

TEST(WorkerManager, ACreatorThatGaveUpIsNotCalledWhenItsEventEndsLater) {
    ScopedWorkerType type(1008);
    Turnstile gate;
    CWorkerManager manager;
    auto event = std::make_shared<TestEvent>(1008, nullptr);
    {
        WaitingCreator creator;
        // The event is made outside this block so that it outlives its creator, which detaches
        // from it at the closing brace while the job is still held at the gate.
        event->init(1008, &creator);
        event->action = [&] { gate.pass(); };
        ASSERT_TRUE(manager.run(event));
        EXPECT_FALSE(creator.waitFinished(1, 50ms));  // its time limit passes; it goes
    }
    // Finishing now must not reach the destroyed creator (AddressSanitizer).
    std::promise<void> after;
    auto marker = std::make_shared<TestEvent>(1008, nullptr);
    marker->action = [&] { after.set_value(); };
    gate.release(2);
    ASSERT_TRUE(manager.run(marker));
    EXPECT_EQ(after.get_future().wait_for(60s), std::future_status::ready);
}

TEST(ThreadPool, RefusesTasksOnceStoppingAndDrainsTheQueue) {
    auto* pool = new ThreadPool(2);
    Turnstile gate;
    std::atomic<int> ran{0};
    // This held job keeps the destructor from finishing, so the loop below can go on calling
    // enqueue until the stop is noticed.
    pool->enqueue([&] { gate.pass(); });
    ASSERT_TRUE(gate.waitForWaiting(1));
    zelvotest::JoiningThread destroyer([&] { delete pool; });

    std::string error;
    int accepted = 0;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (error.empty() && std::chrono::steady_clock::now() < until) {
        try {
            pool->enqueue([&] { ++ran; });
            ++accepted;
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    }
    gate.release();
    destroyer.join();
    EXPECT_EQ(error, "enqueue on stopped ThreadPool");
    // How many tasks got in varies from run to run, so the two counts are compared with each
    // other. CWorkerManager drops what has not begun; ThreadPool runs it.
    EXPECT_EQ(ran.load(), accepted) << "tasks queued before the stop were dropped";
}

TEST(ThreadPool, TheFutureCarriesTheResultOrTheException) {
    ThreadPool pool(1);
    auto value = pool.enqueue([] { return 42; });
    // The return type is spelled out because a lambda that only throws would be deduced as void.
    // The exception is rethrown by get() on the calling thread.
    auto failure = pool.enqueue([]() -> int { throw std::logic_error("bad"); });
    EXPECT_EQ(value.get(), 42);
    EXPECT_THROW(failure.get(), std::logic_error);
}
