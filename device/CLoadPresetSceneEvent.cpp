/*
 * Loads a preset scene on an output group as a background job and keeps the host informed of its
 * progress. post claims the busy flag and queues the event, and the worker then calls execute,
 * which checks the preset and takes either the single or the paired route. Each route runs the
 * load beside a progress thread, which moves slowly until m_done is set, then climbs to the end
 * and does the saves and uploads. The route joins that thread before execute clears the busy flag.
 * The model lock is held only for short model accesses, not across pauses or pushes.
 */
#include "device/CLoadPresetSceneEvent.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <thread>

#include "core/CWorkerManager.h"
#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/COutputPortSimulator.h"
#include "device/CPreviewBoardSimulator.h"
#include "device/ModelServices.h"

namespace {

constexpr uint32_t kProgressDone = 10000;
// Phase 1 never reaches "done" while the load itself still runs.
constexpr float kPhaseOneCeiling = 9990.0f;

// Progress sits in the upper 16 bits and the result in the lower 16: 10000 with result 0 gives
// 0x27100000.
uint32_t processValue(uint32_t progress, uint32_t result) { return progress << 16 | result; }



// Both take the model lock: the job and its progress thread run outside it.
void setProcessState(uint32_t value) {
    // execute reaches this through endEarly with the model lock already held, so the lock has to
    // be re-entrant.
    zelvo::ModelLock lock(zelvo::modelMutex());
    helper().getProcessorParam().setProcessState(CLoadPresetSceneEvent::kBusyKind, value);
}

void setWorkBusy(bool busy) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    helper().setWorkBusy(CLoadPresetSceneEvent::kBusyKind, busy);
}

}  // namespace

CLoadPresetSceneEvent::CLoadPresetSceneEvent(uint8_t groupIdx, uint16_t presetId, uint16_t hostSerial,
                                             FrameWrapperPtr requester, uint8_t sendDisplayParam,
                                             CEventCreator* creator)
    : m_groupIdx(groupIdx),
      m_presetId(presetId),
      m_sendDisplayParam(sendDisplayParam),
      m_hostSerial(hostSerial),
      m_requester(std::move(requester)) {
    init(EWorkerEventType_LoadPresetScene, creator);
}

// Returns true once the job is queued, not when the preset is loaded. A null pool means the shared
// worker pool.
bool CLoadPresetSceneEvent::post(uint8_t groupIdx, uint16_t presetId, uint16_t hostSerial, FrameWrapperPtr requester,
                                 CWorkerManager* pool, uint8_t sendDisplayParam) {
    CDeviceSimulatorHelper* h = &helper();
    // The flag is claimed before queueing, so a second request is refused here instead of waiting
    // behind the first.
    if (!h->tryWorkBusy(kBusyKind)) {
        ZELVO_LOG_LIMITED(spdlog::level::warn,
                          "CLoadPresetSceneEvent: preset load busy, group = {} preset = {} refused", groupIdx,
                          presetId);
        return false;
    }
    h->getProcessorParam().setProcessState(kBusyKind, kStateRunning);
    CWorkerManager* wm = pool ? pool : modelServices().workerPool();
    auto event = std::make_shared<CLoadPresetSceneEvent>(groupIdx, presetId, hostSerial, std::move(requester),
                                                          sendDisplayParam);
    if (!wm || !wm->run(event)) {
        // No job will run to release the claim, so it is released here; otherwise later loads
        // would be refused as busy.
        h->setWorkBusy(kBusyKind, false);
        h->getProcessorParam().setProcessState(kBusyKind, processValue(kProgressDone, kStateFailed));
        return false;
    }
    return true;
}

std::set<int> CLoadPresetSceneEvent::getPresetSceneParamTypes(bool changed, bool) {
    // A load takes down the screen's subtitles and puts up those its layers
    // show: the subtitle frame (39) goes with the layers.
    std::set<int> types{15, 23, 39, 44, 72};
    if (changed) types.insert({27, 28, 45});
    return types;
}

// The first flag picks 46 in place of 44, the second adds 47. The paired route pushes this set
// once without 47 and once with it.
std::set<int> CLoadPresetSceneEvent::getPresetSwitchParamTypes(bool a, bool b) {
    std::set<int> types{0, 4, 15, 18, 23, 27, 28, 45, 72};
    types.insert(a ? 46 : 44);
    if (b) types.insert(47);
    return types;
}

// The result says whether codes held anything, not whether a picture went out: {15} sends nothing
// and still returns true, so the caller waits anyway.
bool CLoadPresetSceneEvent::sendPresetPictures(const std::set<int>& codes, const std::vector<uint8_t>& groups) {
    if (codes.empty()) return false;
    IModelServices& s = modelServices();
    // The list fixes the sending order; walking the set itself would give 37, 38, 70, 71.
    for (int code : {70, 37, 71, 38}) {
        if (codes.count(code)) s.sendPresetPicture(code, groups);
    }
    return true;
}

// Blocks for the settle time, so call it without the model lock, or the progress thread and other
// users of the model would stall.
void CLoadPresetSceneEvent::sendPresetImageFrames(const std::set<int>& codes, const std::vector<uint8_t>& groups) {
    if (sendPresetPictures(codes, groups)) modelServices().pauseJob(kPictureSettleMs);
}

// Leaves the busy flag alone; execute clears it on every path that ends here.
void CLoadPresetSceneEvent::endEarly() {
    // The host sees the load end (with a failure result) instead of a load
    // that stays "running" for ever.
    setProcessState(processValue(kProgressDone, kStateFailed));
    modelServices().uploadProcessInfo(kBusyKind, m_hostSerial, m_requester);
}

void CLoadPresetSceneEvent::execute() {
    // A host may ask for loads back to back.
    ZELVO_LOG_LIMITED(spdlog::level::info, "load preset start");
    uint8_t pairedIdx = 0;
    bool paired = false;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        COutputGroup* group = helper().getOutputGroup(m_groupIdx);
        if (!group) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "CLoadPresetSceneEvent: can't find output group = {}", m_groupIdx);
            endEarly();
            setWorkBusy(false);
            return;
        }
        // Starts as empty, and a failed lookup also refuses the load.
        uint8_t empty = 1;
        if (!group->isPresetSceneResourceNull(m_presetId, empty) || empty) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "CLoadPresetSceneEvent: preset={} is resourceNull", m_presetId);
            endEarly();
            setWorkBusy(false);
            return;
        }
        // The paired route needs all three conditions; pairedIdx is used only when they hold.
        const tagSOGDoubleCanvasInfo dc = group->getDoubleCanvasInfo();
        paired = dc.valid != 0 && dc.canvasMode == 0 && group->getCanvasType() == 1;
        pairedIdx = dc.mapCanvas;
    }
    // Cycling is paused before the load and refreshed after it, so that it doesn't change presets
    // in the middle of this one.
    modelServices().pauseCyclicPresets();

    if (paired) {
        loadPairedPresetScene(pairedIdx);
    } else {
        loadSinglePresetScene();
    }

    modelServices().refreshCyclicPresets();
    if (m_sendDisplayParam == 1) modelServices().pushFpgaParams({67}, {}, 0);
    // A second load may start only once this one's tail went out.
    setWorkBusy(false);
    spdlog::info("load preset end");
}

// Loads straight onto the requested group. The lock is dropped before the pictures go out, because
// the progress thread needs it to store its state.
void CLoadPresetSceneEvent::loadSinglePresetScene() {
    IModelServices& s = modelServices();
    std::thread progress([this] { reportPresetLoadProgress(0); });
    bool changed = false;
    std::set<EFpgaParamType> codes;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        codes = helper().loadPresetScene(m_groupIdx, m_presetId, changed);
    }
    sendPresetImageFrames(std::set<int>(codes.begin(), codes.end()), {m_groupIdx});
    // Set once the pictures have settled; it moves the progress thread from its slow steps to the
    // final climb.
    m_done = 1;
    s.pushFpgaParams(getPresetSceneParamTypes(changed, false), {m_groupIdx}, 0);
    // The thread uses this event and sets the busy flag itself, so it must end before execute
    // clears that flag.
    progress.join();
}

// Loads the preset onto the partner canvas, then switches the pair over. The order matters:
// unfreeze, load and push the partner, wait, then push the switch types to both groups.
void CLoadPresetSceneEvent::loadPairedPresetScene(uint8_t pairedIdx) {
    IModelServices& s = modelServices();
    uint32_t fade = 0;
    std::vector<CInputBoardSimulator*> unfrozen;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        COutputGroup* group = helper().getOutputGroup(m_groupIdx);
        COutputGroup* partner = helper().getOutputGroup(pairedIdx);
        // The lock was released since execute looked the group up, so both are fetched again.
        // Returning here is simple because no progress thread has been started yet.
        if (!group || !partner) {
            endEarly();
            return;
        }
        fade = group->getFadeInOut();
    }
    // The low byte is the enable flag and the next 16 bits are the time: 0x0003E801 gives enable 1
    // and time 1000.
    const uint8_t fadeEnable = fade & 0xFF;
    const uint16_t fadeTime = static_cast<uint16_t>(fade >> 8);
    std::thread progress([this, fadeTime] { reportPresetLoadProgress(fadeTime); });
    const std::vector<uint8_t> both{m_groupIdx, pairedIdx};
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        if (COutputGroup* g = helper().getOutputGroup(m_groupIdx)) g->freezeScreen(0);
        if (COutputGroup* p = helper().getOutputGroup(pairedIdx)) p->freezeScreen(0);
        // Each board that was unfrozen is saved and reported to the host, so the stored and
        // displayed states follow the model.
        for (CInputBoardSimulator* board : helper().unfreezeAllInputs()) {
            s.requestSaveInputBoard(board->getSlot(), board->getBoardType());
            s.uploadInputBoardBlocks(IModelServices::boardKey(board->getBoardType(), board->getSlot()),
                                     {0x25}, m_hostSerial, m_requester);
        }
    }
    s.pushFpgaParams({30, 65}, both, 0);
    bool changed = false;
    std::set<EFpgaParamType> codes;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // The target is pairedIdx, not m_groupIdx; the requested group is not loaded here.
        codes = helper().loadPresetScene(pairedIdx, m_presetId, changed);
    }
    sendPresetImageFrames(std::set<int>(codes.begin(), codes.end()), {pairedIdx});
    s.pushFpgaParams(getPresetSceneParamTypes(changed, false), {pairedIdx}, 1);
    s.pauseJob(200);
    // The final climb starts here and is stretched by fadeTime, so it runs alongside the switch
    // below.
    m_done = 1;
    bool useMap = false;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        COutputGroup* g = helper().getOutputGroup(m_groupIdx);
        COutputGroup* p = helper().getOutputGroup(pairedIdx);
        if (g) g->setUseMapCanvasIdx(fadeEnable != 0);
        if (p) p->setUseMapCanvasIdx(fadeEnable != 0);
        // Stays false if the requested group has gone, which skips the extra push; the final
        // switch push below goes out either way.
        useMap = g && g->isUseMapCanvasIdx();
    }
    if (useMap) s.pushFpgaParams(getPresetSwitchParamTypes(false, false), both, 1);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulator* sim = CDeviceSimulator::getInstance();
        if (CPreviewBoardSimulator* preview = sim ? sim->getPreviewBoard(true) : nullptr) {
            for (COutputPortSimulator* port : preview->getOutputPorts()) {
                if (auto* video = dynamic_cast<CVideoOutputPortSimulator*>(port)) {
                    // The flag and group index are unpacked and written back unchanged; only the
                    // preset id is replaced.
                    const uint32_t packed = video->getPreviewLoadPresetInfo();
                    tagSPreviewLoadPresetInfo info{};
                    info.isLoadPreset = packed & 0xFF;
                    info.groupIdx = (packed >> 8) & 0xFF;
                    info.presetId = static_cast<uint8_t>(m_presetId & 0xFF);
                    video->setPreviewLoadPresetInfo(info);
                }
            }
        }
    }
    std::set<int> switchTypes = getPresetSwitchParamTypes(false, true);
    // 67 always goes with the paired switch, whereas execute adds it only when m_sendDisplayParam
    // is 1.
    switchTypes.insert(67);
    s.pushFpgaParams(switchTypes, both, 1);
    s.sendVsync(both);
    progress.join();
}

// Runs on its own thread in two phases, then a tail that saves and uploads. w lengthens the second
// phase, in milliseconds.
void CLoadPresetSceneEvent::reportPresetLoadProgress(uint16_t w) {
    IModelServices& s = modelServices();
    setWorkBusy(true);
    s.uploadDeviceBlocks({0x60}, m_hostSerial, m_requester);

    float p = 0.0f;
    // A stop ends the steps (a long fade takes a minute); the tail still runs.
    bool stopping = false;
    // Since the first phase is capped at 9990, only m_done or a stop ends this loop.
    while (!m_done && static_cast<uint32_t>(p) < kProgressDone) {
        if (!s.pauseJob(1000)) {
            stopping = true;
            break;
        }
        // Twenty steps of 450 reach 9000, as 8550 + 450 is still below 9001; from there steps of
        // 10 creep up to 9990 and stay there.
        if (static_cast<uint32_t>(p + 450) < 9001) {
            p += 450;
        } else {
            p = std::min(p + 10, kPhaseOneCeiling);
        }
        setProcessState(processValue(static_cast<uint32_t>(p), kStateRunning));
        s.uploadProcessInfo(kBusyKind, m_hostSerial, m_requester);
        spdlog::info("CLoadPresetSceneEvent: progress={}", p);
    }
    if (!stopping && static_cast<uint32_t>(p) < kProgressDone) {
        // With p at 900 and w at 1000, the step is 9100 / 1300 * 100 = 700, and 13 steps of 100 ms
        // end at 10000.
        const float step = (kProgressDone - p) / (w + 300) * 100;
        // The steps needed in exact arithmetic; the last lands on 10000 even
        // where float sums fall a hair short of it.
        const uint32_t steps = (uint32_t(w) + 300 + 99) / 100;
        // Rounded up, so a w of 1250 takes 16 steps, not 15.
        uint32_t taken = 0;
        do {
            if (!s.pauseJob(100)) break;
            p = ++taken >= steps ? float(kProgressDone) : p + step;
            // The final value is left to the report after the loop, so the host gets "done" once.
            if (p < kProgressDone) {
                setProcessState(processValue(static_cast<uint32_t>(p), kStateRunning));
                s.uploadProcessInfo(kBusyKind, m_hostSerial, m_requester);
            }
            spdlog::info("CLoadPresetSceneEvent: progress={}", p);
        } while (static_cast<uint32_t>(p) < kProgressDone);
    }

    setProcessState(processValue(kProgressDone, 0));
    s.uploadProcessInfo(kBusyKind, m_hostSerial, m_requester);
    s.uploadDeviceBlocks({0x60, 0x71}, m_hostSerial, m_requester);

    s.requestSaveAllOutputBoards();
    std::vector<uint8_t> groups;
    bool previewUsable = false;
    uint32_t previewKey = 0;
    {
        // Indexes and the board key are copied under the lock, so the saves and uploads below run
        // without it.
        zelvo::ModelLock lock(zelvo::modelMutex());
        groups = helper().getOutputGroupIndexes();
        CDeviceSimulator* sim = CDeviceSimulator::getInstance();
        if (CPreviewBoardSimulator* preview = sim ? sim->getPreviewBoard(true) : nullptr) {
            previewUsable = true;
            previewKey = IModelServices::boardKey(preview->getBoardType(), preview->getSlot());
        }
    }
    for (uint8_t g : groups) {
        s.requestSaveOutputGroup(g);
        s.uploadOutputGroupDetails(g, m_hostSerial, m_requester);
    }
    if (previewUsable) {
        s.requestSavePreviewBoard();
        s.uploadPreviewBoardBlocks(previewKey, {0x9c, 0x10cb, 0x3cb}, m_hostSerial, m_requester);
    }
    s.sendPreviewBoardSourceInfo();
}

// An event of another type is ignored.
void CLoadPresetSceneWorker::process(const std::shared_ptr<CBaseEvent>& event) {
    if (auto* e = dynamic_cast<CLoadPresetSceneEvent*>(event.get())) e->execute();
}

// A null event doesn't match.
bool CLoadPresetSceneWorker::match(const std::shared_ptr<CBaseEvent>& event) {
    return event && event->getType() == EWorkerEventType_LoadPresetScene;
}

void CLoadPresetSceneWorker::registerWorker() {
    CWorkerManager::registerWorkerFactory(EWorkerEventType_LoadPresetScene,
                                          [] { return std::make_unique<CLoadPresetSceneWorker>(); });
}
