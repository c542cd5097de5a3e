#include "media/CImageLibOpHandle.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <set>

#include "core/CApplication.h"
#include "core/CThreadManager.h"
#include "core/CWorkerManager.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COGPresetScene.h"
#include "device/COutputGroup.h"
#include "fpga/SetParamToFpga.h"
#include "media/CArmToImageLibFrame.h"
#include "params/files/CSaveProcessorParamThread.h"

namespace {

using namespace std::chrono_literals;

constexpr uint8_t kReadFile = 1;
constexpr uint8_t kUpdateImageLib = 9;
constexpr auto kAnswerWait = 1000ms;
constexpr auto kRetryPause = 100ms;
constexpr auto kRequestGap = 5ms;
constexpr uint8_t kBackgroundItems = 1;
constexpr uint16_t kOGLayerInfo = 0x36;
constexpr uint16_t kOGImage = 0x3c;
constexpr uint16_t kOGLogoInfo = 0x42;
constexpr uint16_t kMonitoringInfo = 0x89;
const std::vector<uint16_t> kLibraryBlocks = {0xab1, 0xbb1, 0xdb1};
constexpr uint8_t kLayerParams = 0x48;

struct SOperation {
    const char* name;
    uint8_t fileOp;
};
constexpr SOperation kOperations[] = {
    {"readFile", 1}, {"writeFile", 2}, {"writeFileOnly", 4}, {"deleteFile", 5},
    {"addImage", 7}, {"updateImageLibStorageCapacity", 8}, {"updateImageLib", kUpdateImageLib},
};

// Jobs that talk to the application run one at a time.
std::mutex& jobMutex() {
    static std::mutex m;
    return m;
}

// Wakes a job waiting for the application's answers when one is counted.
struct SAnswerSignal {
    std::mutex mutex;
    std::condition_variable cond;
    uint64_t generation = 0;
};
SAnswerSignal& answerSignal() {
    static SAnswerSignal s;
    return s;
}

// Library updates posted and not yet started: a retry is left out while
// another update is on its way, so registrations do not pile up retry chains.
std::atomic<int> s_pendingUpdates{0};

template <class F>
auto withHelper(F&& f) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return f(*CDeviceSimulatorHelper::getInstance());
}

CImageLibInfo& library(CDeviceSimulatorHelper& h) { return h.getProcessorParam().getImageLibInfo(); }

bool answered() {
    return withHelper([](CDeviceSimulatorHelper& h) { return library(h).isImageLibAnswerReceived(); });
}

// True once every request counted so far has its answer; false after `time`
// or when the service stops.
bool waitForAnswers(std::chrono::milliseconds time) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    SAnswerSignal& s = answerSignal();
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            seen = s.generation;
        }
        if (answered()) return true;
        if (isServiceStopping()) return false;
        std::unique_lock<std::mutex> lock(s.mutex);
        if (!s.cond.wait_until(lock, deadline, [&] { return s.generation != seen; })) return answered();
    }
}

void countRequest() {
    withHelper([](CDeviceSimulatorHelper& h) { library(h).increaseImageLibRequestCount(); });
}

void resetCounters() {
    withHelper([](CDeviceSimulatorHelper& h) { library(h).resetImageLibRequestCounters(); });
}


void saveGroup(uint8_t groupIdx) {
    CSaveProcessorParamThread* save = saveThread();
    if (!save) return;
    save->requestSaveAllOutputBoardParam();
    save->requestSaveOutputGroupParam(groupIdx);
}

// Clears from every output group the pictures whose library image is gone;
// model lock held.
void removeMissingPictures(CDeviceSimulatorHelper& h, const std::vector<uint32_t>& existing) {
    CActiveUploadDataThread* upload = uploadThread();
    const std::vector<COutputGroup*> groups = h.getOutputGroups();
    for (COutputGroup* group : groups) {
        if (!group) continue;
        const uint8_t idx = group->getGroupIdx();
        const std::vector<uint8_t> backgrounds = group->removeBackgroundsMissingFromImageLib(existing);
        if (!backgrounds.empty()) {
            saveGroup(idx);
            if (upload)
                upload->uploadOutputGroupImageProtocolBlocks(
                    idx, kBackgroundItems, std::vector<uint32_t>(backgrounds.begin(), backgrounds.end()), {kOGImage});
        }
        for (uint8_t logo : group->removeLogosMissingFromImageLib(existing)) {
            saveGroup(idx);
            if (upload) upload->uploadOutputGroupItemProtocolBlocks(idx, {kOGLogoInfo}, logo);
        }
        if (group->invalidateLayersWithMissingResource()) {
            SetParamToFpga({static_cast<EFpgaParamType>(kLayerParams)}, {group}, 0, false);
            saveGroup(idx);
            if (upload) upload->uploadOutputGroupProtocolBlocks(idx, {kOGLayerInfo});
        }
        if (!group->getPresetScenesWithMissingImages(existing).empty()) saveGroup(idx);
    }
}

}  // namespace

CImageLibOpHandle::CImageLibOpHandle(std::string operation, std::vector<uint8_t> payload, uint16_t requestSerial,
                                     tagSRequesterLink requester)
    : m_operation(std::move(operation)),
      m_payload(std::move(payload)),
      m_requestSerial(requestSerial),
      m_requester(requester) {
    init(EWorkerEventType_ImageLibOp, nullptr);
}

uint8_t CImageLibOpHandle::fileOpOf(const std::string& operation) {
    for (const SOperation& op : kOperations)
        if (operation == op.name) return op.fileOp;
    return 0;
}

bool CImageLibOpHandle::post(const std::shared_ptr<CImageLibOpHandle>& job) {
    if (!job) return false;
    const bool update = fileOpOf(job->m_operation) == kUpdateImageLib;
    if (update) ++s_pendingUpdates;
    CWorkerManager* workers = isApplicationCreated() ? getWorkerManager() : nullptr;
    if (workers && workers->run(job)) return true;
    if (update) --s_pendingUpdates;
    spdlog::error("CImageLibOpHandle: {} could not be posted", job->m_operation);
    return false;
}

void CImageLibOpHandle::notifyImageLibAnswer() {
    SAnswerSignal& s = answerSignal();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.generation;
    }
    s.cond.notify_all();
}

void CImageLibOpHandle::run() {
    const uint8_t fileOp = fileOpOf(m_operation);
    spdlog::info("CImageLibOpHandle run fileOp={}!", fileOp);
    if (fileOp == kUpdateImageLib) {
        std::lock_guard<std::mutex> lock(jobMutex());
        --s_pendingUpdates;
        updateImageLib();
        return;
    }
    // The other jobs come with the media subsystem;
    // until then the job says so instead of reporting success.
    spdlog::warn("CImageLibOpHandle::run: image-library jobs are not available, operation={}", m_operation);
    if (fileOp == kReadFile && m_payload.size() >= 12) {
        // The thumbnail read ends, sent or not: the library is not left marked
        // as being read, which would refuse clearing it for good.
        uint32_t imageId = 0;
        std::memcpy(&imageId, m_payload.data() + 8, sizeof imageId);
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->getProcessorParam().getImageLibInfo().setImageLibReadingImage(0, imageId);
    }
}

void CImageLibOpHandle::updateImageLib() {
    resetCounters();
    countRequest();
    CArmToImageLibFrame::queryImageLibInfo();
    if (!waitForAnswers(kAnswerWait)) {
        // Asked again until the application answers (while the service runs).
        if (waitUnlessStopping(kRetryPause) && s_pendingUpdates.load() == 0)
            post(std::make_shared<CImageLibOpHandle>(m_operation, std::vector<uint8_t>{}, m_requestSerial,
                                                     m_requester));
        spdlog::info("CImageLibOpHandle {} run!", "updateImageLib");
        return;
    }

    const std::vector<uint32_t> ids =
        withHelper([](CDeviceSimulatorHelper& h) { return library(h).getImageLibImageIdList(); });
    if (!ids.empty()) {
        countRequest();
        CArmToImageLibFrame::queryImageInfo(ids);
        waitUnlessStopping(kRequestGap);
        countRequest();
        CArmToImageLibFrame::queryImageThumbnail(ids);
        waitForAnswers(kAnswerWait);
    }

    bool ready = false;
    std::vector<uint32_t> existing;
    withHelper([&](CDeviceSimulatorHelper& h) {
        CImageLibInfo& lib = library(h);
        lib.setImageLibReady(1);
        lib.setImageLibUpdating(0);
        ready = h.isDeviceParamReady();
        if (!ready) return;
        existing = lib.getImageLibImageIds();
        removeMissingPictures(h, existing);
    });
    if (ready) {
        withHelper([](CDeviceSimulatorHelper& h) { h.getHardwareMonitor().updateImageLibStorageUsage(); });
        if (CActiveUploadDataThread* upload = uploadThread()) {
            upload->uploadProtocolBlocks({kMonitoringInfo});
            upload->uploadImageLibProtocolBlocks(kLibraryBlocks, existing);
        }
        withHelper([](CDeviceSimulatorHelper& h) {
            tagSResourceUsageItems items;
            items.items = tagSResourceUsageItems::kAll | tagSResourceUsageItems::kImages;
            h.updatePresetSceneResourceUsage(items, true);
        });
    }
    resetCounters();
    spdlog::info("CImageLibOpHandle {} run!", "updateImageLib");
}

void CImageLibWork::process(const std::shared_ptr<CBaseEvent>& event) {
    if (auto handle = std::dynamic_pointer_cast<CImageLibOpHandle>(event)) handle->run();
}

bool CImageLibWork::match(const std::shared_ptr<CBaseEvent>& event) {
    return event && event->getType() == EWorkerEventType_ImageLibOp;
}
