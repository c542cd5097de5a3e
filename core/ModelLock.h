#pragma once
// The one lock of the device model. Frames reach the host parser from the main
// thread and the UDP thread, and pool jobs, service threads and the FPGA status
// steps write the model too; each of them holds this lock around its whole
// piece of work on the model (recursive, so a handler may call helpers that
// take it again). Never wait on another thread while holding it, and let go
// of it (ModelLockReleased) around sleeps and long work that needs no model,
// such as decoding a picture: every host command would wait meanwhile.
//
// The mutex knows the thread that holds it, so that in debug and sanitizer
// builds the model's lookups can check their caller holds it
// (ZELVO_ASSERT_MODEL_LOCKED); release builds check nothing.
#include <atomic>
#include <mutex>
#include <thread>

#include "core/TurnMutex.h"

namespace zelvo {

class ModelMutex {
public:
    void lock();
    bool try_lock();
    void unlock();
    // True when the calling thread holds the lock.
    bool heldByCurrentThread() const { return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
    // The owner lets go of every level it holds; gives how many, for
    // reacquire(). Only for the thread that holds the lock.
    unsigned releaseAll();
    void reacquire(unsigned depth);

private:
    // Handed on in the order it was asked for: a thread that lets go and
    // takes it again at once (the UDP thread, command after command) waits
    // behind the main loop's FPGA report or host command already waiting.
    TurnMutex m_mutex;
    std::atomic<std::thread::id> m_owner{};
    unsigned m_depth = 0;  // only the owner touches it
};

ModelMutex& modelMutex();

using ModelLock = std::lock_guard<ModelMutex>;
using ModelUniqueLock = std::unique_lock<ModelMutex>;

// Lets go of the model lock for its scope when the calling thread holds it
// (at whatever depth), and takes it back as deep at the end. Whatever the
// caller looked up in the model before may be gone after: look it up again.
class ModelLockReleased {
public:
    explicit ModelLockReleased(ModelMutex& mutex = modelMutex())
        : m_mutex(mutex), m_depth(mutex.heldByCurrentThread() ? mutex.releaseAll() : 0) {}
    ~ModelLockReleased() {
        if (m_depth) m_mutex.reacquire(m_depth);
    }
    ModelLockReleased(const ModelLockReleased&) = delete;
    ModelLockReleased& operator=(const ModelLockReleased&) = delete;

private:
    ModelMutex& m_mutex;
    unsigned m_depth;
};

// Ends the process with the lookup's name when the calling thread does not
// hold the model lock.
void assertModelLocked(const char* lookup);

}  // namespace zelvo

#if !defined(NDEBUG) || defined(ZELVO_CHECK_MODEL_LOCK)
#define ZELVO_ASSERT_MODEL_LOCKED() ::zelvo::assertModelLocked(__func__)
#else
#define ZELVO_ASSERT_MODEL_LOCKED() ((void)0)
#endif
