#include "params/files/CParamBackUp.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <mutex>
#include <vector>

#include "core/LogRateLimit.h"
#include "device/CBasicData.h"
#include "core/ApplicationParts.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/JobTurn.h"
#include "params/files/CBackUpFileOpHandle.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;

struct tm toLocal(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    localtime_r(&t, &local);
    return local;
}

// The day of `day` at the schedule's time of day, `addDays` later.
int64_t atTimeOfDay(struct tm day, uint32_t timeOfDay, int64_t addDays) {
    day.tm_hour = timeOfDay & 0xFF;
    day.tm_min = (timeOfDay >> 8) & 0xFF;
    day.tm_sec = (timeOfDay >> 16) & 0xFF;
    day.tm_mday += static_cast<int>(addDays);
    day.tm_isdst = -1;  // the calendar decides across daylight-saving changes
    return static_cast<int64_t>(mktime(&day));
}

}  // namespace

namespace {

// The backup threads of the process, woken when the stop's mark changes.
// Never destroyed: a stop made while the process exits (an application
// object ended by the exit handlers) still looks at them.
std::mutex& instancesMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::vector<CParamBackUp*>& instances() {
    static auto* all = new std::vector<CParamBackUp*>;
    return *all;
}

}  // namespace

CParamBackUp::CParamBackUp() : CBaseThread(&CParamBackUp::threadBody, this, "CParamBackUp") {
    addServiceStopWaker(&CParamBackUp::wakeAtStopMark);
    std::lock_guard<std::mutex> lock(instancesMutex());
    instances().push_back(this);
}

CParamBackUp::~CParamBackUp() {
    {
        std::lock_guard<std::mutex> lock(instancesMutex());
        instances().erase(std::remove(instances().begin(), instances().end(), this), instances().end());
    }
    stop();
}

void CParamBackUp::wakeAtStopMark() {
    std::lock_guard<std::mutex> lock(instancesMutex());
    for (CParamBackUp* backUp : instances()) {
        // Between its look at the mark and its wait, the thread holds its
        // mutex: the change is seen either way.
        { std::lock_guard<std::mutex> own(backUp->m_mutex); }
        backUp->m_cond.notify_all();
    }
}

void CParamBackUp::stop() {
    m_running = false;
    // A job waiting for the model's turn gives up.
    JobTurn::instance().wakeWaiters();
    size_t restoresDropped = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_jobs.empty())
            spdlog::warn("CParamBackUp/{}: {} requests not begun are dropped at the stop", __func__, m_jobs.size());
        m_jobs.clear();
        restoresDropped = m_restoresWaiting;
        m_restoresWaiting = 0;
        m_waitingOf.clear();
        m_joinableExports.clear();
    }
    m_cond.notify_all();
    // A job waiting for an export that will not run now ends its wait.
    { std::lock_guard<std::mutex> lock(m_completeMutex); }
    m_completeCond.notify_all();
    CBaseThread::stop();
    // A restore clears the busy flag of restores when it ends; those dropped
    // never will. With the thread ended, none runs any more.
    if (restoresDropped != 0) {
        zelvo::ModelLock model(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->setWorkBusy(DeviceWork_BackupFile, false);
    }
}

void CParamBackUp::queueJob(std::string name, Job job) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.emplace_back(std::move(name), std::move(job));
    }
    m_cond.notify_all();
}

bool CParamBackUp::isBusy() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jobRunning || !m_jobs.empty();
}

bool CParamBackUp::isRestoreWaiting() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_restoresWaiting != 0;
}

void CParamBackUp::threadBody(void* self) { static_cast<CParamBackUp*>(self)->runNextJob(); }

bool CParamBackUp::autoBackUpDue(std::chrono::seconds& sleep) {
    sleep = kLongestSleep;
    {
        // Nothing to look at before a schedule was loaded or set (nor a
        // model to create for it).
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_scheduleSeen) return false;
    }
    // The model lock comes first, then this object's mutex (as the schedule
    // command takes them).
    zelvo::ModelLock model(zelvo::modelMutex());
    const bool ready = CDeviceSimulatorHelper::getInstance()->isDeviceParamReady();
    const uint8_t power = CDeviceSimulatorHelper::getInstance()->getProcessorParam().getDataBackupPower();
    std::lock_guard<std::mutex> lock(m_mutex);
    sleep = kLongestSleep;
    if (!power) return false;
    // Before the parameters are ready the schedule may still change.
    if (!ready) {
        sleep = std::chrono::seconds(3);
        return false;
    }
    if (m_nextAutoBackUpTime == kNoAutoBackUp) return false;
    const int64_t left = m_nextAutoBackUpTime - nowLocked();
    if (left <= 2) return true;
    sleep = std::min<std::chrono::seconds>(std::chrono::seconds(left - 2), kLongestSleep);
    return false;
}

void CParamBackUp::runAutoBackUp() {
    // The start rule: the backup starts 3 s after the look that found it due.
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_cond.wait_for(lock, std::chrono::seconds(3), [this] { return !m_running.load(); })) return;
        m_jobRunning = true;
    }
    {
        zelvo::ModelLock model(zelvo::modelMutex());
        calcNextAutoBackUpTime();
    }
    spdlog::info("CParamBackUp/{} automatic backup start", __func__);
    try {
        CBackUpFileOpHandle({}, {}).dealBackUpRequest({}, EParamBackUpType_Auto, 0);
    } catch (const std::exception& e) {
        spdlog::error("CParamBackUp/{} automatic backup failed: {}", __func__, e.what());
    }
    spdlog::info("CParamBackUp/{} automatic backup end", __func__);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobRunning = false;
}

void CParamBackUp::runNextJob() {
    std::pair<std::string, Job> job;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_running) return;
        // Once the service stops nothing more begins: the thread itself stops
        // only after the final save, and a backup begun meanwhile held the
        // exit for seconds. stop() drops what waits.
        if (isServiceStopping()) {
            spdlog::info("CParamBackUp/{}: the service stops, {} requests wait for the stop", __func__, m_jobs.size());
            // A main loop that starts clears the mark (tests run many in one
            // process): the thread goes on then.
            m_cond.wait(lock, [this] { return !m_running.load() || !isServiceStopping(); });
            return;
        }
        if (m_jobs.empty()) {
            lock.unlock();
            std::chrono::seconds sleep;
            if (autoBackUpDue(sleep)) {
                runAutoBackUp();
                return;
            }
            lock.lock();
            m_cond.wait_for(lock, sleep, [this] { return !m_running || !m_jobs.empty() || m_scheduleChanged; });
            m_scheduleChanged = false;
            return;
        }
        job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_jobRunning = true;
    }
    ZELVO_LOG_LIMITED(spdlog::level::info, "CParamBackUp/{} {} start", __func__, job.first);
    try {
        job.second();
        ZELVO_LOG_LIMITED(spdlog::level::info, "CParamBackUp/{} {} end", __func__, job.first);
    } catch (const std::exception& e) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "CParamBackUp/{} {} failed: {}", __func__, job.first, e.what());
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobRunning = false;
}

void CParamBackUp::setClock(Clock clock) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clock = std::move(clock);
}

int64_t CParamBackUp::now() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return nowLocked();
}

int64_t CParamBackUp::nowLocked() const { return m_clock ? m_clock() : static_cast<int64_t>(time(nullptr)); }

SAutoBackUpSchedule CParamBackUp::readSchedule() const {
    const CBasicData& data = CDeviceSimulatorHelper::getInstance()->getProcessorParam();
    SAutoBackUpSchedule s;
    s.power = data.getDataBackupPower();
    s.frequency = data.getDataBackupFrequency();
    s.timeOfDay = data.getDataBackupTime();
    s.startTime = data.getDataBackupStartTime();
    return s;
}

int64_t CParamBackUp::nextAutoBackUpTimeFromStart(const SAutoBackUpSchedule& schedule, int64_t now, int64_t current) {
    if (schedule.frequency == 0) return kNoAutoBackUp;
    if (schedule.startTime > static_cast<uint64_t>(now)) return current;
    const struct tm startDay = toLocal(static_cast<int64_t>(schedule.startTime));
    int64_t candidate = atTimeOfDay(startDay, schedule.timeOfDay, 0);
    // Jump close to now first: a start years back would otherwise take one
    // calendar step per period.
    int64_t periods = (now - candidate) / (kSecondsPerDay * schedule.frequency) - 1;
    if (periods < 0) periods = 0;
    int64_t days = periods * schedule.frequency;
    candidate = atTimeOfDay(startDay, schedule.timeOfDay, days);
    // Within two periods of now after the jump; the bound only guards against
    // a calendar that cannot convert.
    for (int step = 0; candidate < now && step < 1000; ++step) {
        days += schedule.frequency;
        candidate = atTimeOfDay(startDay, schedule.timeOfDay, days);
    }
    return candidate;
}

int64_t CParamBackUp::nextAutoBackUpTime(const SAutoBackUpSchedule& schedule, int64_t now) {
    if (schedule.frequency == 0) return kNoAutoBackUp;
    const struct tm today = toLocal(now);
    if (schedule.frequency == 1) {
        const int64_t candidate = atTimeOfDay(today, schedule.timeOfDay, 0);
        return now > candidate ? atTimeOfDay(today, schedule.timeOfDay, 1) : candidate;
    }
    return atTimeOfDay(today, schedule.timeOfDay, schedule.frequency);
}

void CParamBackUp::calcNextAutoBackUpTimeFromStart() {
    const SAutoBackUpSchedule schedule = readSchedule();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nextAutoBackUpTime = nextAutoBackUpTimeFromStart(schedule, nowLocked(), m_nextAutoBackUpTime);
        m_scheduleChanged = m_scheduleSeen = true;
    }
    m_cond.notify_all();
}

void CParamBackUp::calcNextAutoBackUpTime() {
    const SAutoBackUpSchedule schedule = readSchedule();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nextAutoBackUpTime = nextAutoBackUpTime(schedule, nowLocked());
        m_scheduleChanged = m_scheduleSeen = true;
    }
    m_cond.notify_all();
}

int64_t CParamBackUp::getNextAutoBackUpTime() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nextAutoBackUpTime;
}

void CParamBackUp::setBackupComplete(bool complete) {
    {
        std::lock_guard<std::mutex> lock(m_completeMutex);
        m_backupComplete = complete;
    }
    m_completeCond.notify_all();
}

bool CParamBackUp::waitBackupFileFinish() {
    std::unique_lock<std::mutex> lock(m_completeMutex);
    // Woken at once when the export file is ready or the thread stops; a
    // stop of the service asked meanwhile is seen within a pass.
    const uint64_t stops = serviceStopRequests();
    auto ended = [&] { return m_backupComplete.load() || !m_running.load() || serviceStopRequests() != stops; };
    for (int remaining = kBackupWaitPasses - 1;; --remaining) {
        spdlog::info(" {} m_backupComplete {} waitTimeoutCnt {}", "waitBackupFileFinish", m_backupComplete.load(),
                     remaining);
        if (m_completeCond.wait_for(lock, std::chrono::seconds(1), ended) || remaining == 0) break;
    }
    if (!m_backupComplete) spdlog::warn("{}: no export file, the wait ends", "waitBackupFileFinish");
    return m_backupComplete;
}
