// The turn-taking mutex of the host parser: a thread that lets go and asks
// again at once queues behind those already waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/TurnMutex.h"
#include "tests/support/JoiningThread.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

TEST(TurnMutex, AThreadThatAsksAgainAtOnceWaitsBehindTheOnesAlreadyWaiting) {
    zelvo::TurnMutex mutex;
    std::vector<int> order;  // written under the mutex
    std::atomic<bool> done{false};
    mutex.lock();
    // Two more threads ask while the first holds it, one after the other.
    zelvotest::JoiningThread second([&] {
        std::lock_guard<zelvo::TurnMutex> lock(mutex);
        order.push_back(2);
    });
    ASSERT_TRUE(zelvotest::waitUntil([&] { return mutex.waiting() == 1; }, 60s));
    zelvotest::JoiningThread third([&] {
        std::lock_guard<zelvo::TurnMutex> lock(mutex);
        order.push_back(3);
        done = true;
    });
    ASSERT_TRUE(zelvotest::waitUntil([&] { return mutex.waiting() == 2; }, 60s));
    // The holder lets go and asks again at once, three times over (taking
    // it again inside each turn, as a handler does).
    for (int turn = 0; turn < 3; ++turn) {
        mutex.lock();
        order.push_back(1);
        mutex.unlock();
        mutex.unlock();
        mutex.lock();
    }
    mutex.unlock();
    second.join();
    third.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 1, 1})) << "the waiting threads were passed";
    EXPECT_TRUE(mutex.try_lock());
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
    mutex.unlock();
    EXPECT_EQ(mutex.waiting(), 0u);
}
