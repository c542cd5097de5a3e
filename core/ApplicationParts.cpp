/*
 * Gives access to the application's managers and keeps the service's stop mark. Manager lookups go
 * through an installed maker function and yield null when there is none. The mark pairs a flag
 * with a running count of stops under one mutex. A stop changes both, then wakes the timed waits,
 * the backlog waiters and the registered wakers, and last ends the running child programs.
 */
#include "core/ApplicationParts.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <condition_variable>
#include <mutex>

#include "core/Backlog.h"
#include "platform/ChildProcesses.h"

namespace {
std::atomic<bool> g_created{false};
std::atomic<ApplicationMaker> g_maker{nullptr};

// The stop mark and the waits it ends. Never destroyed: jobs may wait until
// the process is gone.
struct StopMark {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    uint64_t requests = 0;  // stops asked so far
    static constexpr size_t kMaxWakers = 4;
    void (*wakers[kMaxWakers])() = {};
};
StopMark& stopMark() {
    static StopMark* mark = new StopMark;
    return *mark;
}
}  // namespace

void CApplicationParts::setCreated(bool created) { g_created = created; }

void setApplicationMaker(ApplicationMaker maker) { g_maker = maker; }

CApplicationParts* applicationParts() {
    // One load serves both the test and the call, so they see the same pointer.
    ApplicationMaker maker = g_maker.load();
    return maker ? &maker() : nullptr;
}

bool isApplicationCreated() { return g_created; }

void requestServiceStop() {
    StopMark& mark = stopMark();
    {
        std::lock_guard<std::mutex> lock(mark.mutex);
        mark.stopping = true;
        ++mark.requests;
    }
    mark.changed.notify_all();
    // The mark's mutex must be free here: a backlog waiter calls isServiceStopping while it holds
    // the backlog's mutex, so taking the two in the opposite order could deadlock.
    zelvo::wakeBacklogWaiters();
    void (*wakers[StopMark::kMaxWakers])() = {};
    {
        // The wakers are copied under the lock and run without it, since one that calls
        // isServiceStopping would otherwise lock the same mutex twice.
        std::lock_guard<std::mutex> lock(mark.mutex);
        std::copy(std::begin(mark.wakers), std::end(mark.wakers), wakers);
    }
    for (auto wake : wakers)
        if (wake) wake();
    // A job waiting for a program ends with it, not at the program's limit.
    if (const int ended = platform::endRunningChildren(); ended != 0)
        spdlog::warn("the service stops: {} running programs ended", ended);
}

void addServiceStopWaker(void (*wake)()) {
    StopMark& mark = stopMark();
    std::lock_guard<std::mutex> lock(mark.mutex);
    // Slots fill from the front and are not emptied again, so the first empty one shows that wake
    // is not stored yet. Once four are stored, a fifth different one is only logged.
    for (auto& slot : mark.wakers) {
        if (slot == wake) return;
        if (!slot) {
            slot = wake;
            return;
        }
    }
    spdlog::error("addServiceStopWaker: no room for another waker");
}

void clearServiceStop() {
    StopMark& mark = stopMark();
    void (*wakers[StopMark::kMaxWakers])() = {};
    {
        std::lock_guard<std::mutex> lock(mark.mutex);
        // With no stop in force nothing is woken. The request count is left alone, so jobs holding
        // an older count still see that a stop happened.
        if (!mark.stopping) return;
        mark.stopping = false;
        std::copy(std::begin(mark.wakers), std::end(mark.wakers), wakers);
    }
    // What waits for the stop's end looks again.
    mark.changed.notify_all();
    for (auto wake : wakers)
        if (wake) wake();
}

bool isServiceStopping() {
    StopMark& mark = stopMark();
    std::lock_guard<std::mutex> lock(mark.mutex);
    return mark.stopping;
}

uint64_t serviceStopRequests() {
    StopMark& mark = stopMark();
    std::lock_guard<std::mutex> lock(mark.mutex);
    return mark.requests;
}

bool waitUnlessStopping(std::chrono::milliseconds time, uint64_t stopsSeen) {
    StopMark& mark = stopMark();
    std::unique_lock<std::mutex> lock(mark.mutex);
    // With stopsSeen at 2, a stop raises the count to 3. Even if clearServiceStop lowers the flag
    // before this thread wakes, 3 != 2 still ends the wait with false.
    return !mark.changed.wait_for(lock, time, [&] { return mark.stopping || mark.requests != stopsSeen; });
}

bool waitUnlessStopping(std::chrono::milliseconds time) { return waitUnlessStopping(time, serviceStopRequests()); }

namespace {
template <class T>
T* part(T* (CApplicationParts::*getter)() const) {
    CApplicationParts* application = applicationParts();
    return application ? (application->*getter)() : nullptr;
}
}  // namespace

CFrameDispatcher* getFrameDispatcher() { return part(&CApplicationParts::getFrameDispatcher); }
CUpgradeManager* getUpgradeManager() { return part(&CApplicationParts::getUpgradeManager); }
CWorkerManager* getWorkerManager() { return part(&CApplicationParts::getWorkerManager); }
COutputManager* getOutputManager() { return part(&CApplicationParts::getOutputManager); }
CThreadManager* getThreadManager() { return part(&CApplicationParts::getThreadManager); }
IMonitorManager* getMonitorManager() { return part(&CApplicationParts::getMonitorManager); }
CommManager* getCommManager() { return part(&CApplicationParts::getCommManager); }
