#include "core/CWorkerManager.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <map>
#include <stdexcept>

#include "core/ApplicationParts.h"
#include "core/LogRateLimit.h"
#include "core/Backlog.h"
#include "core/ThreadPool.h"
#include "core/ThreadUtils.h"

namespace {

// Factories by event type. The task worker is entered on first use; the
// workers of the folders above the core are registered by the composition
// root when the program loads.
struct FactoryTable {
    std::mutex mutex;
    std::map<int32_t, CWorkerManager::WorkerFactory> factories;
};

// Runs the function a task event carries.
class CTaskWorker : public CWorker {
public:
    void process(const std::shared_ptr<CBaseEvent>& event) override {
        if (const auto* task = dynamic_cast<const CTaskEvent*>(event.get())) task->runTask();
    }
    bool match(const std::shared_ptr<CBaseEvent>& event) override {
        return dynamic_cast<const CTaskEvent*>(event.get()) != nullptr;
    }
};

FactoryTable& factoryTable() {
    // Kept until exit: jobs may run during it.
    static FactoryTable* table = [] {
        auto* t = new FactoryTable();
        t->factories[EWorkerEventType_HostCommand] = [] { return std::make_unique<CTaskWorker>(); };
        return t;
    }();
    return *table;
}

// A job counted for its sender from its post to its end.
struct SPostedJob {
    explicit SPostedJob(zelvo::BacklogSenderPtr s) : sender(std::move(s)) {
        if (sender) sender->jobPosted();
    }
    ~SPostedJob() {
        if (sender) sender->jobEnded();
    }
    SPostedJob(const SPostedJob&) = delete;
    SPostedJob& operator=(const SPostedJob&) = delete;
    zelvo::BacklogSenderPtr sender;
};

}  // namespace

CWorkerManager::CWorkerManager(size_t threadCount) : m_pool(std::make_unique<ThreadPool>(threadCount)) {}

CWorkerManager::~CWorkerManager() {
    std::unique_ptr<ThreadPool> pool;
    {
        std::lock_guard<std::mutex> lock(m_poolMutex);
        pool = std::move(m_pool);
    }
    if (!pool) return;
    // Set before the line: whoever reads it may let the running jobs go,
    // and the threads must not take the queued ones meanwhile.
    m_dropping = true;
    spdlog::info("CWorkerManager stopping: jobs not begun are dropped");
    // Joined outside the lock: running jobs may still post (and are refused).
    pool.reset();
    if (const size_t dropped = m_dropped.load(); dropped != 0)
        spdlog::warn("CWorkerManager: {} jobs not begun were dropped at the stop", dropped);
}

void CWorkerManager::dropEvent(const std::shared_ptr<CBaseEvent>& event) {
    ++m_dropped;
    ZELVO_LOG_LIMITED(spdlog::level::warn, "CWorkerManager: job of event type {} not begun at the stop, dropped",
                      event->getType());
    // Told all the same, so that a creator waiting for it does not wait forever.
    event->notifyCreator(event);
}

bool CWorkerManager::run(const std::shared_ptr<CBaseEvent>& event) {
    if (!event) {
        ZELVO_LOG_LIMITED(spdlog::level::warn, "CWorkerManager/{} no event", __func__);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_poolMutex);
    if (!m_pool) {
        ZELVO_LOG_LIMITED(spdlog::level::warn, "CWorkerManager worker {} exists", event->getType());
        return false;
    }
    try {
        // The job holds its own reference, so the event lives until the job
        // ends. What it queues for the device is charged to the sender of
        // the command that posted it, and counted against that command.
        // A job belongs to the run of the service that queued it: one not
        // begun when that run stops never runs.
        // Its sender's host may wait for its answers (an ended connection
        // stays open for them): it counts for the sender until it ran or was
        // dropped.
        zelvo::BacklogSenderPtr sender = zelvo::currentBacklogSender();
        auto posted = std::make_shared<SPostedJob>(sender);
        m_pool->enqueue([this, event, sender, posted, command = zelvo::currentBacklogCommand(),
                         stops = serviceStopRequests()] {
            if (m_dropping || serviceStopRequests() != stops) {
                dropEvent(event);
                return;
            }
            zelvo::ScopedBacklogSender scope(sender ? sender : zelvo::BacklogSender::service());
            zelvo::ScopedBacklogCommand commandScope(command);
            runEvent(event);
        });
    } catch (const std::exception& e) {
        ZELVO_LOG_LIMITED(spdlog::level::warn, "CWorkerManager/{} event type {} refused: {}", __func__,
                          event->getType(), e.what());
        return false;
    }
    return true;
}

bool CWorkerManager::waitIdle(std::chrono::milliseconds timeout) {
    ThreadPool* pool = nullptr;
    {
        // Not held while waiting: a running job may post another.
        std::lock_guard<std::mutex> lock(m_poolMutex);
        pool = m_pool.get();
    }
    return !pool || pool->waitIdle(timeout);
}

void CWorkerManager::runEvent(const std::shared_ptr<CBaseEvent>& event) {
    zelvo::setThreadName("CWorkerManager");
    std::unique_ptr<CWorker> worker = createWorker(event);
    if (!worker) {
        // Told all the same, so that a creator waiting for it does not wait forever.
        ZELVO_LOG_LIMITED(spdlog::level::warn, "CWorkerManager/{} no worker for event type {}", __func__,
                          event->getType());
        event->notifyCreator(event);
        return;
    }
    // A job whose sender's earlier work still waits for the FPGA past the
    // bound waits before it queues more (core/Backlog.h); the job of a
    // command that never queued anything there goes on.
    const std::uint32_t command = zelvo::currentBacklogCommand();
    unsigned kinds = 1u << static_cast<int>(zelvo::EBacklog::FpgaLinks);
    if (command != zelvo::ScopedBacklogCommand::kNone) kinds &= zelvo::backlogKindsOf(command);
    if (zelvo::BacklogSenderPtr sender = zelvo::currentBacklogSender(); sender && kinds != 0)
        zelvo::waitForBacklogRoom(*sender, kinds);
    try {
        worker->process(event);
    } catch (const std::exception& e) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "CWorkerManager/{} worker of event type {} failed: {}", __func__,
                          event->getType(), e.what());
    } catch (...) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "CWorkerManager/{} worker of event type {} failed", __func__,
                          event->getType());
    }
    event->notifyCreator(event);
}

std::unique_ptr<CWorker> CWorkerManager::createWorker(const std::shared_ptr<CBaseEvent>& event) {
    if (!event) return nullptr;
    WorkerFactory factory;
    {
        auto& table = factoryTable();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.factories.find(event->getType());
        if (it == table.factories.end()) return nullptr;
        factory = it->second;
    }
    return factory();
}

void CWorkerManager::registerWorkerFactory(int32_t type, WorkerFactory factory) {
    auto& table = factoryTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (factory) {
        table.factories[type] = std::move(factory);
    } else {
        table.factories.erase(type);
    }
}
