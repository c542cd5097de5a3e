#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/CBaseThread.h"
#include "core/CTimerThread.h"
#include "core/ThreadUtils.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

TEST(CBaseThread, RunsBodyWithArgumentUntilStopped) {
    std::atomic<int> calls{0};
    int marker = 0;
    std::atomic<void*> seen{nullptr};
    CBaseThread thread(
        [&](void* arg) {
            seen = arg;
            ++calls;
            std::this_thread::sleep_for(1ms);
        },
        &marker, "CountingThread");
    EXPECT_TRUE(thread.isRunning());
    EXPECT_FALSE(thread.isStarted());
    thread.start();
    ASSERT_TRUE(zelvotest::waitUntil([&] { return calls > 3; }));
    EXPECT_EQ(seen.load(), &marker);
    thread.stop();
    int after = calls;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls, after);
    EXPECT_FALSE(thread.isRunning());
}

TEST(CBaseThread, PausedOrBodylessThreadNeverCallsBody) {
    std::atomic<int> calls{0};
    CBaseThread paused([&](void*) { ++calls; }, nullptr);
    paused.start();
    paused.setPause(true);
    int before = calls;
    std::this_thread::sleep_for(30ms);
    // At most the pass that was under way when the pause came.
    EXPECT_LE(calls - before, 1);
    int stable = calls;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(calls, stable);
    paused.setPause(false);
    EXPECT_TRUE(zelvotest::waitUntil([&] { return calls > stable; }));
    paused.stop();

    CBaseThread bodyless(nullptr, nullptr);
    bodyless.start();
    std::this_thread::sleep_for(10ms);
    bodyless.stop();  // joins promptly although it has nothing to do
}

TEST(CBaseThread, StopWithoutStartOnlyClearsFlag) {
    CBaseThread thread([](void*) {}, nullptr);
    thread.stop();
    EXPECT_FALSE(thread.isRunning());
    EXPECT_FALSE(thread.isStarted());
}

TEST(CBaseThread, NamesItselfCutTo15Characters) {
    std::mutex m;
    std::string name;
    CBaseThread thread(
        [&](void*) {
            {
                std::lock_guard<std::mutex> lock(m);
                name = zelvo::getThreadName();
            }
            std::this_thread::sleep_for(1ms);
        },
        nullptr, "CSaveProcessorParamThread");
    thread.start();
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return !name.empty();
    }));
    thread.stop();
    EXPECT_EQ(name, "CSaveProcessorP");
}

// A body that sleeps long does not hold up stop when it waits through the base.
class SlowThread : public CBaseThread {
public:
    SlowThread() : CBaseThread([](void* self) { static_cast<SlowThread*>(self)->pass(); }, this, "SlowThread") {}
    ~SlowThread() override { stop(); }
    void pass() {
        ++passes;
        waitWhileRunning(300s);
    }
    std::atomic<int> passes{0};
};

TEST(CBaseThread, StopInterruptsAWaitingBody) {
    std::chrono::steady_clock::time_point stopped;
    {
        SlowThread thread;
        thread.start();
        ASSERT_TRUE(zelvotest::waitUntil([&] { return thread.passes > 0; }));
        stopped = std::chrono::steady_clock::now();
    }
    // Far below the body's wait, however busy the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 60s) << "the stop waited out the body";
}

class RecordingTimer : public CTimerThread {
public:
    RecordingTimer() : CTimerThread("RecordingTimer") { start(); }
    ~RecordingTimer() override { stop(); }

    struct Fire {
        int32_t id;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Fire> fires() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fires;
    }
    size_t count(int32_t id) {
        size_t n = 0;
        for (auto& f : fires()) n += f.id == id;
        return n;
    }
    std::function<void(RecordingTimer&, int32_t)> onFire;

protected:
    void timerEvent(int32_t id) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_fires.push_back({id, std::chrono::steady_clock::now()});
        }
        if (onFire) onFire(*this, id);
    }

private:
    std::mutex m_mutex;
    std::vector<Fire> m_fires;
};

TEST(CTimerThread, IdsAreSharedAcrossTimerThreadsAndNeverReused) {
    RecordingTimer a;
    RecordingTimer b;
    int32_t first = a.startTimer(100000);
    int32_t second = b.startTimer(100000);
    a.killTimer(first);
    int32_t third = a.startTimer(100000);
    EXPECT_GE(first, 1001);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(third, second + 1);
}

TEST(CTimerThread, PeriodicTimerNeverFiresEarly) {
    RecordingTimer timer;
    auto started = std::chrono::steady_clock::now();
    int32_t id = timer.startTimer(50);
    ASSERT_TRUE(zelvotest::waitUntil([&] { return timer.count(id) >= 4; }));
    timer.killTimer(id);
    auto fires = timer.fires();
    auto previous = started;
    for (auto& f : fires) {
        EXPECT_GE(f.at - previous, 49ms);
        previous = f.at;
    }
}

TEST(CTimerThread, DueTimersFireInAscendingIdWithinOneCheck) {
    std::mutex m;
    std::condition_variable cv;
    bool blocked = false, go = false;
    std::atomic<int32_t> blocker{0};
    // Made after what its callback reads: its periodic timers fire until it is gone.
    RecordingTimer timer;
    // The first timer holds the timer thread while four more fall due, so
    // the next check finds all four due at once.
    timer.onFire = [&](RecordingTimer& t, int32_t id) {
        if (id != blocker) return;
        t.killTimer(id);
        std::unique_lock<std::mutex> lock(m);
        blocked = true;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
    };
    blocker = timer.startTimer(100000);
    timer.restartTimer(blocker, 0);
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return blocked; }));
    }
    std::vector<int32_t> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(timer.startTimer(1));
    std::this_thread::sleep_for(10ms);
    {
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    ASSERT_TRUE(zelvotest::waitUntil([&] { return timer.fires().size() >= 5; }, 60s));
    auto fires = timer.fires();
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(fires[i + 1].id, ids[i]);
}

TEST(CTimerThread, DisableKeepsTimerAndRestartGivesFullPeriod) {
    RecordingTimer timer;
    int32_t id = timer.startTimer(20);
    ASSERT_TRUE(zelvotest::waitUntil([&] { return timer.count(id) >= 1; }));
    timer.disableTimer(id);
    std::this_thread::sleep_for(30ms);
    size_t afterDisable = timer.count(id);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(timer.count(id), afterDisable);

    auto restarted = std::chrono::steady_clock::now();
    timer.restartTimer(id, 80);
    ASSERT_TRUE(zelvotest::waitUntil([&] { return timer.count(id) > afterDisable; }));
    EXPECT_GE(timer.fires().back().at - restarted, 79ms);
}

TEST(CTimerThread, UnknownIdsChangeNothing) {
    RecordingTimer timer;
    EXPECT_EQ(timer.killTimer(999999), 0);
    timer.restartTimer(999999, 1);
    timer.disableTimer(999999);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(timer.fires().empty());
}

TEST(CTimerThread, HandlerMayKillItsOwnTimerAndStartAnother) {
    std::atomic<int32_t> follow{0};
    RecordingTimer timer;  // after what its callback reads
    timer.onFire = [&](RecordingTimer& t, int32_t id) {
        if (follow == 0) {
            t.killTimer(id);
            follow = t.startTimer(10);
        }
    };
    int32_t id = timer.startTimer(10);
    ASSERT_TRUE(zelvotest::waitUntil([&] { return follow != 0 && timer.count(follow) >= 2; }));
    EXPECT_EQ(timer.count(id), 1u);
}

TEST(CTimerThread, LongIntervalsDoNotOverflow) {
    RecordingTimer timer;
    // 3,000,000 ms does not fit 32-bit microseconds; it must not fire at once.
    int32_t id = timer.startTimer(3000000);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(timer.count(id), 0u);
}

// Fires every tick into a member of its own; destroyed while firing.
class BusyTimer : public CTimerThread {
public:
    BusyTimer() : CTimerThread("BusyTimer") {
        startTimer(0);
        start();
    }
    ~BusyTimer() override { stop(); }

protected:
    void timerEvent(int32_t) override { m_samples.push_back(static_cast<int>(m_samples.size())); }

private:
    std::vector<int> m_samples;
};

TEST(CTimerThread, DestroyedWhileFiringNeverCallsIntoAGoneObject) {
    // Under the sanitizers a call on a half-destroyed object or a freed member
    // would abort here.
    for (int i = 0; i < 30; ++i) {
        BusyTimer timer;
        std::this_thread::sleep_for(std::chrono::microseconds(300 * (i % 5)));
    }
}

TEST(CTimerThread, ConstructAndDestroyQuicklyWithoutTimers) {
    // The loop must end whether it is told to stop before or after it began.
    for (int i = 0; i < 50; ++i) {
        RecordingTimer timer;
        if (i % 2) timer.startTimer(1);
    }
}

}  // namespace
