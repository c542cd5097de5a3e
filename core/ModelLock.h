#pragma once
// The one lock of the device model. Frames reach the host parser from the main
// thread and the UDP thread, and pool jobs, service threads and the FPGA status
// steps write the model too; each of them holds this lock around its whole
// piece of work on the model (recursive, so a handler may call helpers that
// take it again). Never wait on another thread while holding it.
//
// The mutex knows the thread that holds it, so that in debug and sanitizer
// builds the model's lookups can check their caller holds it
// (ZELVO_ASSERT_MODEL_LOCKED); release builds check nothing.
#include <atomic>
#include <mutex>
#include <thread>

namespace zelvo {

class ModelMutex {
public:
    void lock();
    bool try_lock();
    void unlock();
    // True when the calling thread holds the lock.
    bool heldByCurrentThread() const { return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    std::recursive_mutex m_mutex;
    std::atomic<std::thread::id> m_owner{};
    unsigned m_depth = 0;  // only the owner touches it
};

ModelMutex& modelMutex();

using ModelLock = std::lock_guard<ModelMutex>;
using ModelUniqueLock = std::unique_lock<ModelMutex>;

// Ends the process with the lookup's name when the calling thread does not
// hold the model lock.
void assertModelLocked(const char* lookup);

}  // namespace zelvo

#if !defined(NDEBUG) || defined(ZELVO_CHECK_MODEL_LOCK)
#define ZELVO_ASSERT_MODEL_LOCKED() ::zelvo::assertModelLocked(__func__)
#else
#define ZELVO_ASSERT_MODEL_LOCKED() ((void)0)
#endif
