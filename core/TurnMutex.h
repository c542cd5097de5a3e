#pragma once
// A recursive mutex taken in turns: threads that wait get it in the order
// they asked, so a thread that lets go and asks again at once (the UDP
// thread, command after command) queues behind the ones already waiting
// instead of taking it back before they wake. The standard mutexes leave
// that order to the scheduler, which favours the running thread.
// Thread-safe; recursive (the holder may lock again, and unlocks as often).
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace zelvo {

class TurnMutex {
public:
    void lock();
    bool try_lock();
    void unlock();
    // Threads waiting for it now (tests and diagnostics).
    std::uint64_t waiting() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_turn;
    std::uint64_t m_nextTicket = 0;  // the ticket the next thread to ask takes
    std::uint64_t m_serving = 0;     // the ticket whose turn it is
    std::thread::id m_owner{};
    unsigned m_depth = 0;
};

}  // namespace zelvo
