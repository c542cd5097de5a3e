#pragma once
// A thread a test starts, joined wherever the scope that owns it ends: a
// failed ASSERT returns early, and a joinable std::thread destroyed there
// aborts the whole binary ("terminate called without an active exception")
// with every later case unrun. `stop`, when given, runs first on that path
// only (not after an explicit join()), to end a body that would otherwise go
// on (a loop on a flag) or wait on something the test holds (a gate, a
// blocked socket). Bodies report with EXPECT_*, never ASSERT_*: an ASSERT in
// a helper thread ends only the body, silently. Not thread-safe itself:
// owned by the thread that starts it.
#include <functional>
#include <thread>
#include <utility>

namespace zelvotest {

class JoiningThread {
public:
    JoiningThread() = default;
    template <typename Body>
    explicit JoiningThread(Body&& body, std::function<void()> stop = {})
        : m_stop(std::move(stop)), m_thread(std::forward<Body>(body)) {}
    ~JoiningThread() { stopAndJoin(); }
    JoiningThread(JoiningThread&& other) noexcept = default;
    JoiningThread& operator=(JoiningThread&& other) noexcept {
        if (this != &other) {
            stopAndJoin();
            m_stop = std::move(other.m_stop);
            m_thread = std::move(other.m_thread);
        }
        return *this;
    }
    JoiningThread(const JoiningThread&) = delete;
    JoiningThread& operator=(const JoiningThread&) = delete;

    // The body's normal end: waits for it without running `stop`.
    void join() {
        if (m_thread.joinable()) m_thread.join();
    }
    bool joinable() const { return m_thread.joinable(); }

private:
    void stopAndJoin() {
        if (!m_thread.joinable()) return;
        if (m_stop) m_stop();
        m_thread.join();
    }

    std::function<void()> m_stop;
    std::thread m_thread;
};

}  // namespace zelvotest
