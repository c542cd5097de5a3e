#include "device/CLoadPresetSceneCyclicallyThread.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CLoadPresetSceneEvent.h"
#include "device/COutputGroup.h"
#include "device/ModelServices.h"
#include "device/DataBlockCodes.h"

namespace {

// The longest the thread sleeps without checking its entries again.
constexpr int64_t kMaxIdleNanos = 1'000'000'000;

bool isPresetValid(const COutputGroup& group, uint16_t presetId) {
    // An emptied slot keeps its old valid byte but has nothing to show.
    uint16_t valid = 0;
    uint8_t empty = 1;
    return group.getPresetSceneValid(presetId, valid) && valid == 1 &&
           group.isPresetSceneResourceNull(presetId, empty) && !empty;
}

uint16_t dwellSeconds(const tagSOGPresetSceneEntry& e) {
    return std::max(e.interval, CLoadPresetSceneCyclicallyThread::kMinDwellSeconds);
}

bool hasValidPreset(const COutputGroup& group, const tagSOGPresetSceneGroup& scene) {
    return std::any_of(scene.entries.begin(), scene.entries.end(),
                       [&](const tagSOGPresetSceneEntry& e) { return isPresetValid(group, e.presetId); });
}

}  // namespace

CLoadPresetSceneCyclicallyThread::CLoadPresetSceneCyclicallyThread()
    : CBaseThread(&CLoadPresetSceneCyclicallyThread::cyclicLoadPresetSceneBody, this) {}

CLoadPresetSceneCyclicallyThread::~CLoadPresetSceneCyclicallyThread() { stop(); }

void CLoadPresetSceneCyclicallyThread::stop() {
    m_running = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_wakeups;
    }
    m_cond.notify_all();
    zelvo::wakeBacklogWaiters();
    CBaseThread::stop();
}

void CLoadPresetSceneCyclicallyThread::preRun() {
    setPause(true);
    ZELVO_LOG_LIMITED(spdlog::level::info, "CLoadPresetSceneCyclicallyThread preRun running: {} pause: {}",
                      m_running.load(), m_pause.load());
}

void CLoadPresetSceneCyclicallyThread::pending() {
    {
        // Under the model lock, so a pass that checked the flag under it
        // finishes its push before the change that paused it begins.
        zelvo::ModelLock model(zelvo::modelMutex());
        setPause(true);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_wakeups;
    }
    m_cond.notify_all();
    ZELVO_LOG_LIMITED(spdlog::level::info, "CLoadPresetSceneCyclicallyThread pending running: {} pause: {}",
                      m_running.load(), m_pause.load());
}

void CLoadPresetSceneCyclicallyThread::refreshCycleState() {
    zelvo::ModelLock model(zelvo::modelMutex());
    rebuildCycleList();
    setPause(!isAnyOutputGroupCyclic());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_wakeups;
    }
    m_cond.notify_all();
}

std::vector<tagSCyclePresetEntry> CLoadPresetSceneCyclicallyThread::getCycleEntries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
}

void CLoadPresetSceneCyclicallyThread::cyclicLoadPresetSceneBody(void* self) {
    auto* t = static_cast<CLoadPresetSceneCyclicallyThread*>(self);
    {
        // Its loads are its own: while those before still wait for the FPGA
        // past the bound, the next waits.
        zelvo::ScopedBacklogSender sender(t->m_sender);
        if (!zelvo::waitForBacklogRoom(*t->m_sender, 1u << static_cast<int>(zelvo::EBacklog::FpgaLinks),
                                       [t] { return !t->m_running; }))
            return;
        t->checkCyclicOutputGroups();
    }
    // Sleep until the next dwell time ends or something changes.
    std::unique_lock<std::mutex> lock(t->m_mutex);
    const uint64_t seen = t->m_wakeups;
    int64_t wait = kMaxIdleNanos;
    lock.unlock();
    const int64_t due = t->nanosUntilNextDue();
    if (due >= 0) wait = std::min(due, kMaxIdleNanos);
    lock.lock();
    if (wait <= 0) return;
    t->m_cond.wait_for(lock, std::chrono::nanoseconds(wait),
                       [t, seen] { return !t->m_running || t->m_wakeups != seen; });
}

bool CLoadPresetSceneCyclicallyThread::isAnyOutputGroupCyclic() const {
    zelvo::ModelLock model(zelvo::modelMutex());
    for (const COutputGroup* g : CDeviceSimulatorHelper::getInstance()->getOutputGroups()) {
        tagSOGPresetSceneGroup scene;
        if (g && g->getPollingOGSceneGroup(scene) && hasValidPreset(*g, scene)) return true;
    }
    return false;
}

void CLoadPresetSceneCyclicallyThread::rebuildCycleList() {
    zelvo::ModelLock model(zelvo::modelMutex());
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::erase_if(m_entries, [helper](const tagSCyclePresetEntry& e) {
            const COutputGroup* g = helper->getOutputGroup(e.groupIdx);
            tagSOGPresetSceneGroup scene;
            if (!g || !g->getOGSceneGroup(e.sceneGroupId, scene) || !(scene.pollingEnable & 1)) return true;
            return !hasValidPreset(*g, scene);
        });
    }
    for (const COutputGroup* g : helper->getOutputGroups()) {
        tagSOGPresetSceneGroup scene;
        if (g && g->getPollingOGSceneGroup(scene) && hasValidPreset(*g, scene)) {
            updateCycleEntry(g->getGroupIdx(), scene.id);
        }
    }
}

void CLoadPresetSceneCyclicallyThread::updateCycleEntry(uint8_t groupIdx, uint16_t sceneGroupId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find_if(m_entries.begin(), m_entries.end(),
                           [groupIdx](const tagSCyclePresetEntry& e) { return e.groupIdx == groupIdx; });
    if (it != m_entries.end()) {
        if (it->sceneGroupId == sceneGroupId) return;
        m_entries.erase(it);
    }
    tagSCyclePresetEntry entry;
    entry.groupIdx = groupIdx;
    entry.sceneGroupId = sceneGroupId;
    m_entries.push_back(entry);
}

int64_t CLoadPresetSceneCyclicallyThread::nanosUntilNextDue() const {
    zelvo::ModelLock model(zelvo::modelMutex());
    const std::vector<tagSCyclePresetEntry> entries = getCycleEntries();
    const int64_t now = modelServices().steadyNanos();
    int64_t best = -1;
    for (const tagSCyclePresetEntry& e : entries) {
        if (!e.visited) return 0;
        const COutputGroup* g = CDeviceSimulatorHelper::getInstance()->getOutputGroup(e.groupIdx);
        tagSOGPresetSceneGroup scene;
        if (!g || !g->getOGSceneGroup(e.sceneGroupId, scene) || e.position >= scene.entries.size()) continue;
        const int64_t due = e.lastLoadTime + int64_t(dwellSeconds(scene.entries[e.position])) * 1'000'000'000 - now;
        const int64_t left = std::max<int64_t>(due, 0);
        if (best < 0 || left < best) best = left;
    }
    return best;
}

void CLoadPresetSceneCyclicallyThread::checkCyclicOutputGroups() {
    zelvo::ModelUniqueLock model(zelvo::modelMutex());
    // A change paused the thread while this pass waited for the model.
    if (isPaused()) return;
    std::vector<tagSCyclePresetEntry> entries = getCycleEntries();
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    for (tagSCyclePresetEntry& e : entries) {
        // A change paused the thread while a load let go of the model.
        if (isPaused()) break;
        // Not loaded: paused, or the service stops (a pass of many groups
        // pauses a second for each).
        if (!e.visited) {
            if (!loadNextPreset(e, model)) break;
            e.visited = 1;
            continue;
        }
        const COutputGroup* g = helper->getOutputGroup(e.groupIdx);
        tagSOGPresetSceneGroup scene;
        if (!g || !g->getOGSceneGroup(e.sceneGroupId, scene) || !(scene.pollingEnable & 1) ||
            e.position >= scene.entries.size()) {
            continue;
        }
        const double elapsed = double(modelServices().steadyNanos() - e.lastLoadTime) / 1e9;
        if (elapsed >= dwellSeconds(scene.entries[e.position]) && !loadNextPreset(e, model)) break;
    }
    // Write the state back to the entries that still exist.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const tagSCyclePresetEntry& done : entries) {
        for (tagSCyclePresetEntry& e : m_entries) {
            if (e.groupIdx == done.groupIdx && e.sceneGroupId == done.sceneGroupId) e = done;
        }
    }
}

bool CLoadPresetSceneCyclicallyThread::loadNextPreset(tagSCyclePresetEntry& entry,
                                                      zelvo::ModelUniqueLock& model) {
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    COutputGroup* g = helper->getOutputGroup(entry.groupIdx);
    tagSOGPresetSceneGroup scene;
    if (!g || !g->getOGSceneGroup(entry.sceneGroupId, scene) || !(scene.pollingEnable & 1) ||
        scene.entries.empty()) {
        return true;
    }
    const size_t count = scene.entries.size();
    size_t firstValid = count;
    for (size_t i = 0; i < count; ++i) {
        if (isPresetValid(*g, scene.entries[i].presetId)) {
            firstValid = i;
            break;
        }
    }
    if (firstValid == count) return true;

    // The next valid position after the one on screen, wrapping to the first.
    size_t pos = entry.position;
    do {
        pos = (pos < count - 1) ? pos + 1 : firstValid;
    } while (!isPresetValid(*g, scene.entries[pos].presetId));
    const uint16_t id = scene.entries[pos].presetId;

    IModelServices& s = modelServices();
    if (id != entry.lastPresetId) {
        bool changed = false;
        // The load refreshes the layer source cache itself.
        const std::set<EFpgaParamType> codes = helper->loadPresetScene(entry.groupIdx, id, changed);
        // The pictures take a second to settle: host commands may use the
        // model meanwhile.
        if (CLoadPresetSceneEvent::sendPresetPictures(std::set<int>(codes.begin(), codes.end()), {entry.groupIdx})) {
            model.unlock();
            const bool settled = s.pauseJob(CLoadPresetSceneEvent::kPictureSettleMs);
            model.lock();
            if (!settled) {
                spdlog::info("CLoadPresetSceneCyclicallyThread: the service stops, preset {} not pushed", id);
                return false;
            }
        }
        // A change that paused the loader meanwhile owns the screen now; the
        // entry stays as it was so the next pass tries this preset again.
        if (isPaused()) {
            spdlog::info("CLoadPresetSceneCyclicallyThread: paused, preset {} not pushed", id);
            return false;
        }
        s.pushFpgaParams(CLoadPresetSceneEvent::getPresetSceneParamTypes(changed, false), {entry.groupIdx}, 0);
        entry.lastPresetId = id;
        spdlog::info("Last Load Preset: {}", id);
        // The group may have gone while the model was let go.
        g = helper->getOutputGroup(entry.groupIdx);
        if (!g) return true;
    }
    g->setOGSceneGroupPollState(entry.sceneGroupId, id, static_cast<uint16_t>(pos));
    s.uploadOutputGroupDetails(entry.groupIdx, 0);
    s.uploadDeviceBlocks({DB_PreviewBoardSourceInfo, DB_PreviewBoardLayerInfo, DB_Audio}, 0);
    entry.position = static_cast<uint16_t>(pos);
    entry.lastLoadTime = s.steadyNanos();
    return true;
}
