#pragma once
// The backup thread: runs the backup, restore, export and import jobs of the
// parameter files one after the other, away from the threads that handle
// commands. With no job queued it blocks. Owned by the thread manager.
// Thread-safe: jobs may be queued from any thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "core/CBaseThread.h"

class CParamBackUp : public CBaseThread {
public:
    using Job = std::function<void()>;

    CParamBackUp();
    ~CParamBackUp() override;

    // Wakes the thread, then ends its loop and joins it. Queued jobs that have
    // not started are dropped.
    void stop();

    // Queues one file job; `name` is what the logs call it.
    void queueJob(std::string name, Job job);

private:
    static void threadBody(void* self);
    void runNextJob();

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<std::pair<std::string, Job>> m_jobs;
};
