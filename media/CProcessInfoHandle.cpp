/*
 * Runs the long device operations of this unit as steps on a pool thread, each step storing its
 * progress in the shared model and then asking the upload thread to report it. A poster puts a
 * callback and its parameters into a job, the worker manager matches the job by event type, and
 * the worker calls its run, which calls the callback. The model is touched only in short locked
 * steps, so the lock is free during pauses, uploads, shell commands and file work. Each job pauses
 * between steps, and a pause that returns false ends it after its busy id is given back.
 */
#include "media/CProcessInfoHandle.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/ApplicationParts.h"
#include "core/CConfigure.h"
#include "core/CThreadManager.h"
#include "core/CWorkerManager.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CLoadPresetSceneCyclicallyThread.h"
#include "device/BridgeNetwork.h"
#include "core/FileUtils.h"
#include "device/DataBlockCodes.h"
#include "device/ModelServices.h"
#include "upgrade/CDetectUDiskThread.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "params/files/WebBackupScript.h"
#include "platform/ShellRunner.h"

namespace {

constexpr int32_t kBusyStartup = 1;
constexpr int32_t kFactoryReset = 6;  // busy id and operation kind
constexpr int32_t kSetEdid = CProcessInfoHandle::kSetEdidBusy;  // busy id and operation kind
constexpr uint16_t kOtherProcessBlock = 0x8a;
constexpr uint16_t kProgressBlock = 0x80;
constexpr uint16_t kProgressDoneBlock = 0x60;


// The helper is reached under the model lock only: the model may be rebuilt
// between two steps.
template <class F>
auto withModelHelper(F&& f) {
    // The lock is held until the result has been made. The plain auto return type drops
    // references, so a caller gets a value; a pointer returned this way is used after the lock is
    // gone.
    zelvo::ModelLock lock(zelvo::modelMutex());
    return f(*CDeviceSimulatorHelper::getInstance());
}

bool deviceReady() {
    return withModelHelper([](CDeviceSimulatorHelper& h) { return h.isDeviceParamReady(); });
}

void setStartupBusy(bool busy) {
    withModelHelper([busy](CDeviceSimulatorHelper& h) { h.setWorkBusy(kBusyStartup, busy); });
}

// The value goes into the model first and the upload is requested after the lock is released.
// Without an upload thread the value is still stored.
void storeProgress(uint16_t value, const std::vector<uint16_t>& blocks = {kProgressBlock}) {
    withModelHelper([value](CDeviceSimulatorHelper& h) { h.setStartupProgress(value); });
    CThreadManager* threads = runningThreads();
    if (CActiveUploadDataThread* upload = threads ? threads->getActiveUploadThread() : nullptr)
        upload->uploadProtocolBlocks(blocks);
}

}  // namespace

// The type set here is the one CProcessInfoWork::match looks for; with another type that worker
// would not accept the job.
CProcessInfoHandle::CProcessInfoHandle() { init(EWorkerEventType_ProcessInfo, nullptr); }

bool CProcessInfoHandle::pause(std::chrono::milliseconds time) const {
    return waitUnlessStopping(time, m_stopsSeen) && isApplicationCreated();
}

void CProcessInfoHandle::setCallback(std::function<void()> callback, const tagSProcessParam& param) {
    m_callback = std::move(callback);
    m_processParam = param;
}

bool CProcessInfoHandle::postHoldingBusy(void (CProcessInfoHandle::*work)(), const tagSProcessParam& param,
                                         FrameWrapperPtr request, int32_t busyKind, const std::string& who,
                                         const char* what) {
    auto job = std::make_shared<CProcessInfoHandle>();
    CProcessInfoHandle* self = job.get();
    // The callback holds a raw pointer because the job itself stores the callback: a shared_ptr
    // here would make the job own itself and never be freed.
    job->setCallback([self, work] { (self->*work)(); }, param);
    job->setRequestFrame(std::move(request));
    // Before the application is created there is no manager to ask, and the job takes the same
    // path as one that no pool thread accepted.
    CWorkerManager* workers = isApplicationCreated() ? getWorkerManager() : nullptr;
    if (workers && workers->run(job)) return true;
    spdlog::error("{}: no worker for the {} job", who, what);
    withModelHelper([busyKind](CDeviceSimulatorHelper& h) { h.setWorkBusy(busyKind, false); });
    return false;
}

void CProcessInfoHandle::run() {
    // Calling an empty std::function throws std::bad_function_call, so a job without a callback is
    // logged and dropped instead.
    if (!m_callback) {
        spdlog::error("CProcessInfoHandle::{} : callback function is nullptr", "run");
        return;
    }
    m_callback();
}

bool removeDynamicPartitionMarker(const std::string& path, const std::string& mountPoint, const char* partition,
                                  const std::function<bool(const std::string&)>& remove) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    // Built before the read-write remount, so its destructor also runs when that remount or the
    // removal fails. The check for the file comes earlier: without a marker file nothing is
    // remounted.
    struct ReadOnlyAgain {
        const std::string& mountPoint;
        ~ReadOnlyAgain() {
            if (const int rc = platform::runCommand("mount -o ro,remount " + mountPoint); rc != 0)
                spdlog::error("{}: read-only remount of {} failed ({})", "devicesStartingInfo", mountPoint, rc);
            platform::runCommand("sync");
        }
    } readOnlyAgain{mountPoint};
    if (const int rc = platform::runCommand("mount -o rw,remount " + mountPoint); rc != 0) {
        spdlog::error("{}: read-write remount of {} failed ({}), {} kept", "devicesStartingInfo", mountPoint, rc,
                      path);
        return false;
    }
    // The error-code form of remove returns false without an error when the file is already gone,
    // so that case counts as not removed too.
    const bool removed = remove ? remove(path) : std::filesystem::remove(path, ec) && !ec;
    if (!removed) {
        spdlog::error("{}: could not remove {}", "devicesStartingInfo", path);
        return false;
    }
    spdlog::info("{}: remove {} dynamicPartition file!", "devicesStartingInfo", partition);
    return true;
}

void CProcessInfoHandle::devicesStartingInfo() {
    using namespace std::chrono_literals;
    setStartupBusy(true);
    bool running = true;
    uint16_t v = 0;
    // Twenty steps of 300 at half a second reach 6000 in about ten seconds; a device that is ready
    // sooner jumps straight there.
    while (running && v < 6000) {
        v += 300;
        storeProgress(v);
        running = pause(500ms);
        if (running && deviceReady()) {
            v = 6000;
            storeProgress(v);
            break;
        }
    }
    // Creeps on (never past 9999) until the power-on job has finished.
    while (running) {
        // From 6000 the value grows by 50 per pass: 9900 becomes 9950, which fails the test and
        // stays. A device already ready still makes one pass here and leaves with 6050.
        if (v <= 9949) v += 50;
        storeProgress(v);
        running = pause(500ms);
        if (running && deviceReady()) break;
    }
    // Closes the gap quickly after an early finish: 6050 takes nine steps to 9650, while a value
    // of 9600 or more skips the loop.
    while (running && v < 9600) {
        v += 400;
        storeProgress(v);
        running = pause(200ms);
    }
    if (!running) {
        setStartupBusy(false);
        return;
    }
    // 10000 is stored before the busy id clears, so whoever sees the start-up over also finds its
    // progress complete. The upload follows both.
    withModelHelper([](CDeviceSimulatorHelper& h) { h.setStartupProgress(10000); });
    setStartupBusy(false);
    storeProgress(10000, {kProgressBlock, kProgressDoneBlock});

    CThreadManager* threads = runningThreads();
    if (CLoadPresetSceneCyclicallyThread* cyclic = threads ? threads->getPresetCyclicThread() : nullptr)
        cyclic->refreshCycleState();

    const CConfigure configure;
    removeDynamicPartitionMarker(configure.getSystemDynamicPartitionFile(), "/", "system");
    removeDynamicPartitionMarker(configure.getSystemExtDynamicPartitionFile(), "/system_ext", "system_ext");

    // A disk plugged in before the service started sent no hot-plug message.
    CDetectUDiskThread::getInstance();
    waitUDiskMounted();
}

void CProcessInfoHandle::resertFactorySettingInfo() {
    using namespace std::chrono_literals;
    CThreadManager* threads = runningThreads();
    CActiveUploadDataThread* upload = threads ? threads->getActiveUploadThread() : nullptr;
    const uint16_t serial = m_processParam.requestSerial;
    // The result sits in the low 16 bits and the progress above it, as the shift binds before the
    // or: result 255 at step 2000 gives 0x07D000FF.
    auto setState = [](uint32_t result, uint32_t progress) {
        withModelHelper([&](CDeviceSimulatorHelper& h) {
            h.getProcessorParam().setProcessState(kFactoryReset, result | progress << 16);
        });
    };
    auto uploadState = [&] {
        if (upload) upload->uploadProcessInfoProtocolBlocks(0, {kOtherProcessBlock}, serial, m_request, kFactoryReset);
    };
    auto release = [] { withModelHelper([](CDeviceSimulatorHelper& h) { h.setWorkBusy(kFactoryReset, false); }); };
    // Each step is followed by a one-second pause, so the script starts about six seconds in, and
    // a stop during those seconds leaves the settings untouched.
    for (uint32_t step : {0u, 2000u, 4000u, 5000u, 6000u, 8000u}) {
        setState(255, step);
        uploadState();
        if (step == 8000 && upload) upload->uploadAllBoards(serial, m_request);
        // A service that is stopping runs no further step (nor the script).
        if (!pause(1s)) {
            release();
            return;
        }
    }
    const bool keepUser = m_processParam.bSaveUserInfo, keepLayout = m_processParam.bSaveLayout;
    spdlog::info("{}: bSaveIp m_processParam.bSaveUserInfo={}, m_processParam.bSaveLayout={}",
                 "resertFactorySettingInfo", +m_processParam.bSaveUserInfo, +m_processParam.bSaveLayout);
    // Both flags count as set for any nonzero value. With bSaveUserInfo 1 and bSaveLayout 0 the
    // argument is " -r keepuser".
    runWebBackupScript(keepUser ? (keepLayout ? " -r keepuser_keepsplice" : " -r keepuser")
                                : (keepLayout ? " -r keepsplice" : " -r restoreall"));
    // Whoever reads the final state finds the reset over.
    setState(0, 10000);
    release();
    uploadState();

    // Only the monitor's address is fetched under the lock; the refresh itself runs without it.
    withModelHelper([](CDeviceSimulatorHelper& h) { return &h.getHardwareMonitor(); })->updateStorageUsage();
    const CConfigure configure;
    // With an error code these calls do not throw on a file system error, so a folder that is
    // missing or cannot be removed does not keep the later steps from running.
    std::error_code ec;
    std::filesystem::remove_all(configure.getTmpDir() + "/videoProcessor/bkg", ec);
    const std::string thumbnails = configure.getThumbnailDir();
    std::filesystem::remove_all(thumbnails, ec);
    // The thumbnail folder was removed whole, so it is made again empty and its access rights are
    // set anew.
    std::filesystem::create_directories(thumbnails, ec);
    zelvo::chmodGoRx(thumbnails);
    if (CSaveProcessorParamThread* save = threads ? threads->getSaveParamThread() : nullptr)
        save->requestSaveAllParam();
    if (upload) upload->uploadAllBoards(serial, m_request);

    // The bridge is changed last, two seconds after the boards were uploaded; a stop within that
    // pause leaves it as it is.
    if (!m_processParam.networkReset) return;
    if (!pause(2s)) return;
    zelvo::setupBridgeNetwork(0);
    if (upload) upload->uploadProtocolBlocks({DB_Network}, serial, m_request);
}

void CProcessInfoHandle::setEdidInfo() {
    using namespace std::chrono_literals;
    const uint16_t serial = m_processParam.requestSerial;
    auto setState = [](uint32_t result, uint32_t progress) {
        withModelHelper([&](CDeviceSimulatorHelper& h) {
            h.getProcessorParam().setProcessState(kSetEdid, result | progress << 16);
        });
    };
    for (uint32_t i = 0; i < 12; ++i) {
        // Progress runs 0, 800 and so on to 8800 over twelve seconds; 10000 is set only after the
        // loop.
        setState(255, i * 800);
        modelServices().uploadProcessInfo(kSetEdid, serial, m_request);
        if (!pause(1s)) {
            withModelHelper([](CDeviceSimulatorHelper& h) { h.setWorkBusy(kSetEdid, false); });
            return;
        }
    }
    setState(0, 10000);
    // Read after the twelve seconds and not at the start, so a target changed meanwhile is the one
    // reported and saved.
    const tagSVideoId target =
        withModelHelper([](CDeviceSimulatorHelper& h) { return h.getProcessorParam().getEdidTargetVideo(); });
    modelServices().uploadInputBoardBlocks(CActiveUploadDataThread::boardKey(target.boardType, target.slot),
                                           {0x04}, serial, m_request);  // DB_InputBoardVideoEDID
    // Cleared after the final state is stored and before the last report is requested.
    withModelHelper([](CDeviceSimulatorHelper& h) { h.setWorkBusy(kSetEdid, false); });
    modelServices().uploadProcessInfo(kSetEdid, serial, m_request);
    CThreadManager* threads = runningThreads();
    if (CSaveProcessorParamThread* save = threads ? threads->getSaveParamThread() : nullptr)
        save->requestSaveInputBoardParam(target.slot, target.boardType);
    withModelHelper([](CDeviceSimulatorHelper& h) { h.judgeResourceCapacity(true, true); });
}

void CProcessInfoWork::process(const std::shared_ptr<CBaseEvent>& event) {
    // An event of another class makes the cast give null and is ignored.
    if (auto handle = std::dynamic_pointer_cast<CProcessInfoHandle>(event)) handle->run();
}

bool CProcessInfoWork::match(const std::shared_ptr<CBaseEvent>& event) {
    // A null event is refused before its type is read.
    return event && event->getType() == EWorkerEventType_ProcessInfo;
}
