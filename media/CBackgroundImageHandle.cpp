/*
 * Carries out a background image change for an output group and its double-canvas partner as a
 * worker job, reporting progress to the host meanwhile. The worker calls onStart, then run for
 * operation 1 only, then onEnd. run starts runBody on a second thread and advances the progress
 * until m_done tells that the body has ended, then publishes the result and requests the saves.
 * Model access goes through withLockedHelper, while uploads and pauses happen outside those locked
 * sections.
 */
#include "media/CBackgroundImageHandle.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <future>
#include <vector>

#include "core/CWorkerManager.h"
#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/DataBlockCodes.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COGPresetScene.h"
#include "device/COutputGroup.h"
#include "device/ModelServices.h"

namespace {

constexpr uint8_t kBackgroundItemKind = 1;
constexpr int kBackgroundParams = 70;
constexpr int kBackgroundPictures = 71;
// Fills the low 16 bits of the state word while the job runs; the result code takes that place at
// the end.
constexpr uint32_t kRunning = 255;

// The group and its double-canvas partner when that one exists; empty
// without the group. Model lock held.
std::vector<COutputGroup*> backgroundJobGroups(CDeviceSimulatorHelper& h, uint8_t groupIdx) {
    std::vector<COutputGroup*> out;
    COutputGroup* group = h.getOutputGroup(groupIdx);
    if (!group) return out;
    out.push_back(group);
    uint8_t idx = 0;
    if (group->getDoubleCanvasMapCanvas(idx))
        if (COutputGroup* partner = h.getOutputGroup(idx); partner && partner != group) out.push_back(partner);
    return out;
}

}  // namespace

CBackgroundImageHandle::CBackgroundImageHandle(uint8_t operation, uint8_t groupIdx, uint8_t imageId,
                                               uint16_t hostSerial, FrameWrapperPtr request)
    : m_operation(operation),
      m_groupIdx(groupIdx),
      m_imageId(imageId),
      m_hostSerial(hostSerial),
      m_request(std::move(request)) {
    init(EWorkerEventType_BackgroundImage, nullptr);
    // Inserted before the lookup, so the index is there even when the group no longer exists. run
    // uses this set for its closing uploads and saves, while runBody looks the groups up again.
    m_groups.insert(groupIdx);
    withLockedHelper([this](CDeviceSimulatorHelper& h) {
        for (COutputGroup* g : backgroundJobGroups(h, m_groupIdx)) m_groups.insert(g->getGroupIdx());
    });
}

CBackgroundImageHandle::~CBackgroundImageHandle() { releaseClaimedBusyKind(); }

// A negative kind means nothing is claimed, so the second call, from the destructor after onEnd,
// does nothing. The destructor covers a handle that is dropped before onEnd.
void CBackgroundImageHandle::releaseClaimedBusyKind() {
    if (m_claimedBusyKind < 0) return;
    const int32_t kind = m_claimedBusyKind;
    withLockedHelper([kind](CDeviceSimulatorHelper& h) { h.setWorkBusy(kind, false); });
    m_claimedBusyKind = -1;
}

void CBackgroundImageHandle::onStart() {
    ZELVO_LOG_LIMITED(spdlog::level::info, "start process backgroundimage groupIdx={}, imageId={}", m_groupIdx,
                      m_imageId);
    withLockedHelper([this](CDeviceSimulatorHelper& h) {
        // Posted for a deleted group: a group under that index now is a new
        // one, whose record is its own.
        if (m_operation == kRecordOnly && h.getOutputGroup(m_groupIdx))
            ZELVO_LOG_LIMITED(spdlog::level::info,
                              "{}: output group {} was made again since, its background record stays",
                              "CBackgroundImageHandle", m_groupIdx);
        else
            h.getProcessorParam().setBgImageProcess(m_groupIdx, m_imageId);
    });
}

void CBackgroundImageHandle::onEnd() {
    releaseClaimedBusyKind();
    ZELVO_LOG_LIMITED(spdlog::level::info, "end process backgroundimage groupId={}, imageId={}", m_groupIdx, m_imageId);
}

// The upload follows once the lock is released. Progress is in hundredths of a percent in the high
// 16 bits: 4 % is 400 << 16 | 255, or 0x019000FF.
void CBackgroundImageHandle::setState(uint32_t state) {
    withLockedHelper([state](CDeviceSimulatorHelper& h) { h.getProcessorParam().setProcessState(kBusyKind, state); });
    modelServices().uploadOutputGroupProcessInfo(kBusyKind, m_groupIdx, m_hostSerial, m_request);
}

void CBackgroundImageHandle::run() {
    IModelServices& services = modelServices();
    withLockedHelper([](CDeviceSimulatorHelper& h) {
        h.setWorkBusy(kBusyKind, true);
        h.getProcessorParam().setProcessState(kBusyKind, kRunning);
    });
    services.uploadDeviceBlocks({uint16_t(DB_ProcessorBasicInfo)}, m_hostSerial, m_request);
    services.uploadOutputGroupProcessInfo(kBusyKind, m_groupIdx, m_hostSerial, m_request);

    // Cleared before the body starts; clearing it later could wipe out the body's own signal and
    // leave the loop below waiting.
    m_done.store(0, std::memory_order_release);
    std::future<uint32_t> body = std::async(std::launch::async, [this] { return runBody(); });

    // 4 % a second up to 76 %, then 1 % a second up to 99 %, until the body ends.
    double p = 0;
    // Turns false when pauseJob does, which ends the loop after one more progress report and skips
    // the fill-up below.
    bool running = true;
    for (;;) {
        running = services.pauseJob(1000);
        if (std::trunc(p + 400) < 8000)
            p += 400;
        else if (std::trunc(p + 100) < 10000)
            p += 100;
        setState(uint32_t(std::trunc(p)) << 16 | kRunning);
        if (m_done.load(std::memory_order_acquire) || !running) break;
    }
    // A quick load still shows the bar filling up.
    if (running && p < 8000) {
        // A body that ends during the second pause leaves p at 800; eight steps then take it to
        // 8800, about 0.8 seconds later. From any start below 8000 it ends under 10000, which is
        // kept for the final state.
        do {
            if (!services.pauseJob(100)) break;
            p += 1000;
            setState(uint32_t(std::trunc(p)) << 16 | kRunning);
        } while (p <= 8500);
    }
    // Waits for the body even when the loop stopped early, because the body still uses this
    // object.
    const uint32_t result = body.get();
    // A job whose group is gone ends as a failure, not as done.
    withLockedHelper([this, result](CDeviceSimulatorHelper& h) {
        // Final state and busy flag change under one lock, so a reader holding it can't see a
        // finished job that is still marked busy.
        h.getProcessorParam().setProcessState(kBusyKind, 10000u << 16 | result);
        h.setWorkBusy(kBusyKind, false);
        tagSResourceUsageItems items;
        items.items = tagSResourceUsageItems::kBackgrounds;
        items.backgroundId = m_imageId;
        h.updatePresetSceneResourceUsage(items, false);
    });
    services.uploadOutputGroupProcessInfo(kBusyKind, m_groupIdx, m_hostSerial, m_request);
    services.uploadDeviceBlocks({uint16_t(DB_ProcessorBasicInfo)}, m_hostSerial, m_request);
    for (uint8_t g : m_groups)
        services.uploadOutputGroupKindBlocks(g, kBackgroundItemKind, {m_imageId}, {uint16_t(DB_OGImage)}, m_hostSerial,
                                             m_request);
    for (uint8_t g : m_groups) services.requestSaveOutputGroup(g);
}

uint32_t CBackgroundImageHandle::runBody() {
    // The destructor raises the flag on every way out, early return and exception included, so run
    // can't wait forever. It may be raised just before the future is ready; get() covers that gap.
    struct SDone {
        std::atomic<uint8_t>& flag;
        ~SDone() { flag.store(1, std::memory_order_release); }
    } done{m_done};
    IModelServices& services = modelServices();
    // Indices are kept instead of pointers, since a group may be deleted once the lock is
    // released.
    std::vector<uint8_t> groups, shown;
    withLockedHelper([&](CDeviceSimulatorHelper& h) {
        for (COutputGroup* g : backgroundJobGroups(h, m_groupIdx)) {
            g->setCurrentBackgroundId(m_imageId);
            groups.push_back(g->getGroupIdx());
            if (g->isBackgroundShown(m_imageId)) shown.push_back(g->getGroupIdx());
        }
    });
    if (groups.empty()) return kResultNoGroup;
    // Parameters go only to groups that show this image, but the picture push covers every group
    // found.
    for (uint8_t g : shown) services.sendPresetPicture(kBackgroundParams, {g});
    services.pushFpgaParams({kBackgroundPictures}, groups, 0);
    // The FPGA takes its time to show the picture.
    services.pauseJob(1200);
    return kResultDone;
}

// Null or foreign events are ignored. Operations other than 1 only update the record in onStart
// and release a claimed busy kind in onEnd.
void CBackgroundImageWorker::process(const std::shared_ptr<CBaseEvent>& event) {
    auto handle = std::dynamic_pointer_cast<CBackgroundImageHandle>(event);
    if (!handle) return;
    handle->onStart();
    if (handle->m_operation == 1) handle->run();
    handle->onEnd();
}

bool CBackgroundImageWorker::match(const std::shared_ptr<CBaseEvent>& event) {
    return event && event->getType() == EWorkerEventType_BackgroundImage;
}
