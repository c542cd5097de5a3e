/*
 * Gives jobs their turn on shared states, which are bits of a mask. A job joins m_line,
 * grantLocked() moves it to m_held once its states are free, and its Claim stands for the turn
 * until release() lets the next ones go. Threads in take() are woken through m_changed, while
 * callbacks are collected in m_ready and run by runReady() after m_mutex is unlocked. busyFlags()
 * takes the model lock, so it is called before m_mutex is locked. A service stop drops the jobs
 * that were in line before it.
 */
#include "device/JobTurn.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <iterator>

#include "core/ApplicationParts.h"
#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"

namespace {

// The busy flags live in the model's companion; the flag itself needs no lock.
CDeviceSimulatorHelper& busyFlags() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return *CDeviceSimulatorHelper::getInstance();
}

}  // namespace

// Shared by the line, m_ready and the thread in take(), so it outlives its removal from m_line:
// take() still reads granted afterwards.
struct JobTurn::SEntry {
    uint64_t id;
    EJobKind kind;
    unsigned states;
    uint64_t stopsSeen;  // a stop asked after the entry was made drops it
    std::function<void(Claim)> start;  // empty for a thread waiting in take()
    bool ofHost = false;               // a host's job (whenTurnFor): `host` is its host
    tagSRequesterLink host;
    bool granted = false;
    bool dropped = false;
};

const SJobKind& jobKind(EJobKind kind) {
    for (const SJobKind& k : kJobKinds)
        if (k.kind == kind) return k;
    // An unlisted kind falls back to the first row, which keeps the index computed in mark() in
    // range.
    return kJobKinds[0];
}

// Id 0 means no turn is held; clearing the source leaves one object to give the turn back.
JobTurn::Claim::Claim(Claim&& other) noexcept : m_turn(other.m_turn), m_id(other.m_id), m_kind(other.m_kind) {
    other.m_id = 0;
}

JobTurn::Claim& JobTurn::Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        // The turn held so far goes back first; overwriting its id would leave it in m_held and
        // block its states for good.
        release();
        m_turn = other.m_turn;
        m_id = other.m_id;
        m_kind = other.m_kind;
        other.m_id = 0;
    }
    return *this;
}

void JobTurn::Claim::release() {
    if (m_id == 0) return;
    const uint64_t id = m_id;
    m_id = 0;
    m_turn->release(id);
}

void JobTurn::mark(EJobKind kind, bool takes) {
    // A host that repeats a job writes a mark each time: limited per kind and
    // mark, not per job.
    static zelvo::LogRateLimit limits[std::size(kJobKinds)][2];
    // jobKind() returns a reference into kJobKinds, so the pointer difference is the row number.
    const size_t at = static_cast<size_t>(&jobKind(kind) - kJobKinds);
    zelvo::logLimited(limits[at][takes ? 1 : 0], spdlog::level::info, "job {} {} its turn", jobKind(kind).name,
                      takes ? "takes" : "gives back");
}

JobTurn::JobTurn() { addServiceStopWaker(&JobTurn::stopWake); }

JobTurn& JobTurn::instance() {
    // Never destroyed: jobs hold claims until the process is gone.
    static JobTurn* turn = new JobTurn;
    return *turn;
}

// Call this last, when nothing else blocks the entry: success leaves the device's busy flag taken
// until release() clears it.
bool JobTurn::takeStatesLocked(CDeviceSimulatorHelper& helper, const SEntry& entry) {
    if (!(entry.states & JobState_ImportExport)) return true;
    return helper.tryWorkBusy(DeviceWork_UDiskImport);
}

// Needs m_mutex held. One pass from the front of the line grants every job whose states neither a
// holder nor an earlier waiting job claims.
void JobTurn::grantLocked(CDeviceSimulatorHelper& helper) {
    unsigned blocked = 0;
    for (const SHeld& held : m_held) blocked |= held.states;
    bool granted = false;
    for (auto it = m_line.begin(); it != m_line.end();) {
        SEntry& entry = **it;
        // Nobody passes an earlier job in line on a state that job waits for.
        if ((entry.states & blocked) || !takeStatesLocked(helper, entry)) {
            // With state 1 held and jobs in line for 1|2, 2 and 4, the first makes blocked 3, so
            // the second stays although 2 is free, and the third is granted.
            blocked |= entry.states;
            ++it;
            continue;
        }
        m_held.push_back({entry.id, entry.kind, entry.states});
        mark(entry.kind, true);
        entry.granted = true;
        granted = true;
        blocked |= entry.states;
        // The callback is put aside, not called: it may give its claim back, and release() locks
        // m_mutex again.
        if (entry.start) m_ready.emplace_back(*it, Claim(this, entry.id, entry.kind));
        it = m_line.erase(it);
    }
    if (granted) m_changed.notify_all();
}

// Does not wait or join the line. States wanted by waiting jobs count as taken, so this cannot
// overtake them; on refusal the claim is empty.
JobTurn::Claim JobTurn::tryTake(EJobKind kind) {
    CDeviceSimulatorHelper& helper = busyFlags();
    const SJobKind& info = jobKind(kind);
    std::lock_guard<std::mutex> lock(m_mutex);
    unsigned taken = 0;
    for (const SHeld& held : m_held) taken |= held.states;
    for (const auto& entry : m_line) taken |= entry->states;
    const SEntry probe{m_nextId, kind, info.states, 0, {}};
    if ((info.states & taken) || !takeStatesLocked(helper, probe)) return {};
    m_held.push_back({m_nextId, kind, info.states});
    mark(kind, true);
    return Claim(this, m_nextId++, kind);
}

// Blocks until the turn comes; the claim is empty when a stop or giveUp ended the wait.
JobTurn::Claim JobTurn::take(EJobKind kind, const std::function<bool()>& giveUp) {
    // The job ahead needs the model lock in release(), so a waiter that kept it could wait
    // forever.
    zelvo::ModelLockReleased unlocked;
    CDeviceSimulatorHelper& helper = busyFlags();
    auto entry = std::make_shared<SEntry>(SEntry{0, kind, jobKind(kind).states, serviceStopRequests(), {}});
    std::unique_lock<std::mutex> lock(m_mutex);
    entry->id = m_nextId++;
    m_line.push_back(entry);
    grantLocked(helper);
    const bool waits = !entry->granted;
    lock.unlock();
    // What the grant let go of others' (a U-disk import's flag cleared meanwhile).
    runReady();
    if (waits) ZELVO_LOG_LIMITED(spdlog::level::info, "the {} waits for its turn", jobKind(kind).name);
    lock.lock();
    // giveUp runs with m_mutex held and must not call back into this class. A change in its answer
    // is noticed at the next notification, for which wakeWaiters() serves.
    m_changed.wait(lock, [&] {
        return entry->granted || entry->dropped || serviceStopRequests() != entry->stopsSeen || (giveUp && giveUp());
    });
    // Checked before the other reasons to wake: a turn granted at the same moment as a stop is
    // already in m_held and needs a claim to give it back.
    if (entry->granted) return Claim(this, entry->id, kind);
    // Out of the line: those behind it may go now.
    m_line.erase(std::remove(m_line.begin(), m_line.end(), entry), m_line.end());
    grantLocked(helper);
    lock.unlock();
    runReady();
    return {};
}

// With the turn free, start may run on this thread before the call returns; otherwise it runs on
// the thread that frees the turn. After a service stop it gets an empty claim and must check for
// that.
void JobTurn::whenTurn(EJobKind kind, std::function<void(Claim)> start) {
    queue(std::make_shared<SEntry>(SEntry{0, kind, jobKind(kind).states, serviceStopRequests(), std::move(start)}));
}

// False means the host already has a job of this kind in line, and start is then dropped uncalled.
bool JobTurn::whenTurnFor(EJobKind kind, const tagSRequesterLink& host, std::function<void(Claim)> start) {
    auto entry =
        std::make_shared<SEntry>(SEntry{0, kind, jobKind(kind).states, serviceStopRequests(), std::move(start)});
    entry->ofHost = true;
    entry->host = host;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (hostWaitsLocked(kind, host)) return false;
    }
    // Only the host's own next command could queue one between the check and
    // the line; a host's commands are handled one after the other.
    queue(entry);
    return true;
}

bool JobTurn::hostWaits(EJobKind kind, const tagSRequesterLink& host) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return hostWaitsLocked(kind, host);
}

// Looks at m_line alone, so a job that already has its turn does not count as waiting. Needs
// m_mutex held.
bool JobTurn::hostWaitsLocked(EJobKind kind, const tagSRequesterLink& host) const {
    return std::any_of(m_line.begin(), m_line.end(), [&](const std::shared_ptr<SEntry>& entry) {
        return entry->ofHost && entry->kind == kind && sameRequester(entry->host, host);
    });
}

void JobTurn::queue(const std::shared_ptr<SEntry>& entry) {
    CDeviceSimulatorHelper& helper = busyFlags();
    bool waits = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        entry->id = m_nextId++;
        m_line.push_back(entry);
        grantLocked(helper);
        // Read under the mutex, since another thread may grant the entry as soon as it is
        // unlocked.
        waits = !entry->granted;
    }
    if (waits) ZELVO_LOG_LIMITED(spdlog::level::info, "the {} waits for its turn", jobKind(entry->kind).name);
    runReady();
}

void JobTurn::release(uint64_t id) {
    CDeviceSimulatorHelper& helper = busyFlags();
    bool importExport = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = std::find_if(m_held.begin(), m_held.end(), [id](const SHeld& h) { return h.id == id; });
        if (it == m_held.end()) return;
        importExport = it->states & JobState_ImportExport;
        mark(it->kind, false);
        m_held.erase(it);
        // For an import or export the busy flag is still set here, so the next such job would be
        // refused; its grant waits until the flag is cleared below, outside m_mutex because
        // onBusyCleared() locks it.
        if (!importExport) grantLocked(helper);
    }
    // Clearing the flag hands the turn on (onBusyCleared).
    if (importExport) helper.setWorkBusy(DeviceWork_UDiskImport, false);
    runReady();
}

void JobTurn::onBusyCleared(CDeviceSimulatorHelper& helper, int32_t id) {
    if (id != DeviceWork_UDiskImport) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_line.empty()) return;
        grantLocked(helper);
    }
    runReady();
}

// Call without m_mutex held, after anything that may have granted a job.
void JobTurn::runReady() {
    // A start that gives its claim back hands the turn on from within this
    // loop; the outer pass runs what that granted.
    static thread_local bool draining = false;
    // The flag is per thread: a nested call returns at once instead of recursing, while other
    // threads drain on their own.
    if (draining) return;
    draining = true;
    for (;;) {
        std::vector<std::pair<std::shared_ptr<SEntry>, Claim>> ready;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Swapped out so the callbacks run unlocked; the loop repeats until no start has
            // granted another job.
            ready.swap(m_ready);
        }
        if (ready.empty()) break;
        for (auto& [entry, claim] : ready) {
            try {
                entry->start(std::move(claim));
            } catch (const std::exception& e) {
                // Caught per job, so one failing start does not keep the rest of the batch from
                // running.
                spdlog::error("the start of a {} failed: {}", jobKind(entry->kind).name, e.what());
            }
        }
    }
    draining = false;
}

void JobTurn::stopWake() {
    JobTurn& turn = instance();
    {
        std::lock_guard<std::mutex> lock(turn.m_mutex);
        const uint64_t stops = serviceStopRequests();
        for (auto it = turn.m_line.begin(); it != turn.m_line.end();) {
            // An entry that saw the current count joined after the stop and stays: at count 1, one
            // made at 0 is dropped and one made at 1 is kept.
            if ((*it)->stopsSeen == stops) {
                ++it;
                continue;
            }
            (*it)->dropped = true;
            // The empty claim tells a callback its turn will not come; a thread in take() sees
            // dropped instead.
            if ((*it)->start) turn.m_ready.emplace_back(*it, Claim());
            it = turn.m_line.erase(it);
        }
        turn.m_changed.notify_all();
    }
    turn.runReady();
}

void JobTurn::wakeWaiters() {
    // Locking first keeps the wake-up from falling between a waiter's check of giveUp and its
    // sleep, where it would be lost.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_changed.notify_all();
}

// A snapshot with one element per job, so a kind can appear twice; a job matches when it shares at
// least one bit with states.
std::vector<EJobKind> JobTurn::holders(unsigned states) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<EJobKind> kinds;
    for (const SHeld& held : m_held)
        if (held.states & states) kinds.push_back(held.kind);
    return kinds;
}

// As holders(), but for the jobs in line, in the order they joined.
std::vector<EJobKind> JobTurn::waiting(unsigned states) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<EJobKind> kinds;
    for (const auto& entry : m_line)
        if (entry->states & states) kinds.push_back(entry->kind);
    return kinds;
}
