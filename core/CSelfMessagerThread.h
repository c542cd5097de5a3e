#pragma once
// The one thread that delivers the messages published on the bus, strictly in
// the order they were published. Created by the first publish and stopped at
// process exit; deliveries still queued then are dropped. Thread-safe.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class CSelfMessagerThread {
public:
    using Task = std::function<void()>;

    // The process-wide message thread, started on first use; none once it
    // was destroyed at exit.
    static CSelfMessagerThread* getInstance();

    // Queues one delivery on the message thread and wakes it; after the
    // thread's end at exit the delivery is dropped.
    static void postDelivery(Task task);

    void post(Task task);

    ~CSelfMessagerThread();
    CSelfMessagerThread(const CSelfMessagerThread&) = delete;
    CSelfMessagerThread& operator=(const CSelfMessagerThread&) = delete;

private:
    CSelfMessagerThread();
    void threadLoop();

    std::deque<Task> m_queue;
    std::mutex m_mutex;
    bool m_stop = false;
    std::condition_variable m_cond;
    std::thread m_thread;  // last: started once the members above exist
};
