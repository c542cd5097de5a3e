// The model lock is handed on in the order it was asked for: the main loop
// (an FPGA report, a TCP host's command) waits for one command of the UDP
// thread, which takes the lock command after command, never for a run of them.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "core/ModelLock.h"
#include "tests/support/JoiningThread.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

// Whether the thread `tid` of this process sleeps (blocked, here in the lock).
bool sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

}  // namespace

TEST(ModelLock, AThreadThatTakesItAgainAtOnceWaitsBehindTheOneAlreadyWaiting) {
    zelvo::ModelMutex mutex;
    // A few times over: the scheduler lets the old holder through now and then.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<int> order;  // written under the mutex
        std::atomic<pid_t> waiter{0};
        mutex.lock();
        zelvotest::JoiningThread other([&] {
            waiter = ::gettid();
            std::lock_guard<zelvo::ModelMutex> lock(mutex);
            order.push_back(2);
        });
        EXPECT_TRUE(zelvotest::waitUntil([&] { return waiter != 0 && sleeping(waiter); }, 60s));
        // Command after command, as the UDP thread runs them, each taking the
        // lock again inside (as a handler's helpers do).
        for (int command = 0; command < 50; ++command) {
            mutex.unlock();
            mutex.lock();
            std::lock_guard<zelvo::ModelMutex> again(mutex);
            order.push_back(1);
        }
        EXPECT_TRUE(mutex.heldByCurrentThread());
        mutex.unlock();
        other.join();
        ASSERT_EQ(order.size(), 51u);
        EXPECT_EQ(order.front(), 2) << "the waiting thread was passed by "
                                    << (std::find(order.begin(), order.end(), 2) - order.begin()) << " commands";
    }
    // Let go and taken again across a wait, as deep as it was held.
    mutex.lock();
    mutex.lock();
    const unsigned depth = mutex.releaseAll();
    EXPECT_EQ(depth, 2u);
    EXPECT_FALSE(mutex.heldByCurrentThread());
    mutex.reacquire(depth);
    EXPECT_TRUE(mutex.heldByCurrentThread());
    mutex.unlock();
    mutex.unlock();
    EXPECT_FALSE(mutex.heldByCurrentThread());
}
