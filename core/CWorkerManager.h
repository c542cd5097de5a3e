#pragma once
// Runs background events as jobs on a fixed pool of 12 threads. Each job makes
// the worker of the event's type, lets it process the event, tells the
// event's creator that it finished and deletes the worker. Posting never
// waits for the job. A job works as the backlog sender of the thread that
// posted it (core/Backlog.h) and, while that sender must wait for the FPGA
// links, waits before it starts. Owned by the application object.
//
// Thread-safe: run() may be called from any thread, also from a job. Once the
// manager is being destroyed run() refuses new events (false). At a stop of
// the service (or the manager's destruction) jobs not yet begun are dropped
// with a log line, their creators told; running jobs end on their own.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/CBaseEvent.h"
#include "core/CWorker.h"

class ThreadPool;

// Event types, as posted by the service.
enum EWorkerEventType : int32_t {
    EWorkerEventType_BackgroundImage = 0,
    EWorkerEventType_ParamInit = 1,
    EWorkerEventType_FwUpgrade = 2,
    EWorkerEventType_RKImgUpgrade = 6,
    EWorkerEventType_UpgradeOther = 7,
    EWorkerEventType_ProcessInfo = 8,
    EWorkerEventType_LoadPresetScene = 9,
    EWorkerEventType_Osd = 10,
    EWorkerEventType_ImageLibOp = 11,
    EWorkerEventType_QuickFileOp = 13,
    EWorkerEventType_HostCommand = 14,
};

// An event whose job is a function given by its poster (a long host command
// run off the thread that received it).
class CTaskEvent : public CBaseEvent {
public:
    CTaskEvent(int32_t type, std::function<void()> task) : m_task(std::move(task)) { init(type, nullptr); }
    void runTask() const {
        if (m_task) m_task();
    }

private:
    const std::function<void()> m_task;
};

class CWorkerManager {
public:
    using WorkerFactory = std::function<std::unique_ptr<CWorker>()>;

    static constexpr size_t kPoolThreads = 12;

    explicit CWorkerManager(size_t threadCount = kPoolThreads);
    ~CWorkerManager();
    CWorkerManager(const CWorkerManager&) = delete;
    CWorkerManager& operator=(const CWorkerManager&) = delete;

    // Queues one job for the event. True once queued; false (and a log line)
    // when the pool is gone or stopping, or there is no event.
    bool run(const std::shared_ptr<CBaseEvent>& event);

    // Waits until no job is queued or running; false after `timeout`. Not
    // while the manager is being destroyed.
    bool waitIdle(std::chrono::milliseconds timeout);

    // The body of one job, on a pool thread.
    void runEvent(const std::shared_ptr<CBaseEvent>& event);

    // The worker for the event's type, or none.
    std::unique_ptr<CWorker> createWorker(const std::shared_ptr<CBaseEvent>& event);

    // Workers that live above the core (preset loading, the start-up job)
    // register their factory here at start-up. An empty factory removes it.
    static void registerWorkerFactory(int32_t type, WorkerFactory factory);

private:
    // Told to the event's creator instead of running it.
    void dropEvent(const std::shared_ptr<CBaseEvent>& event);

    std::atomic<bool> m_dropping{false};  // set once destruction begins
    std::atomic<size_t> m_dropped{0};
    std::mutex m_poolMutex;  // guards m_pool against a concurrent destruction
    std::unique_ptr<ThreadPool> m_pool;
};
