#pragma once
// Runs the service's main loop (CLibevent::run) on its own thread of the test
// process for the life of the object, on free TCP and UDP ports, so a test
// reaches the links and handlers the way a host or a microcontroller does.
#include <thread>

namespace zelvotest {

class MainLoopThread {
public:
    MainLoopThread();
    ~MainLoopThread();
    MainLoopThread(const MainLoopThread&) = delete;
    MainLoopThread& operator=(const MainLoopThread&) = delete;

    // The TCP host port the loop bound.
    int tcpPort() const;
    int udpPort() const;
    // The thread the loop runs on (the service's main thread).
    std::thread::id id() const { return m_thread.get_id(); }

private:
    std::thread m_thread;
};

// Ends the background jobs the cases so far started, as the end of a run
// does: their waits end, they queue nothing more, and the worker pool is idle
// before the next case begins. For cases that post jobs without a loop.
void endBackgroundJobs();

}  // namespace zelvotest
