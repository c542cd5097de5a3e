#include "media/CProcessInfoHandle.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/CApplication.h"
#include "core/CConfigure.h"
#include "core/CThreadManager.h"
#include "core/CWorkerManager.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CLoadPresetSceneCyclicallyThread.h"
#include "platform/ShellRunner.h"

namespace {

constexpr int32_t kBusyStartup = 1;
constexpr uint16_t kProgressBlock = 0x80;
constexpr uint16_t kProgressDoneBlock = 0x60;

CThreadManager* threadManager() { return isApplicationCreated() ? getThreadManager() : nullptr; }

// The helper is reached under the model lock only: the model may be rebuilt
// between two steps.
template <class F>
auto withHelper(F&& f) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return f(*CDeviceSimulatorHelper::getInstance());
}

bool deviceReady() {
    return withHelper([](CDeviceSimulatorHelper& h) { return h.isDeviceParamReady(); });
}

void setStartupBusy(bool busy) {
    withHelper([busy](CDeviceSimulatorHelper& h) { h.setWorkBusy(kBusyStartup, busy); });
}

void storeProgress(uint16_t value, const std::vector<uint16_t>& blocks = {kProgressBlock}) {
    withHelper([value](CDeviceSimulatorHelper& h) { h.setStartupProgress(value); });
    CThreadManager* threads = threadManager();
    if (CActiveUploadDataThread* upload = threads ? threads->getActiveUploadThread() : nullptr)
        upload->uploadProtocolBlocks(blocks);
}

// False when the service stopped during the pause.
bool pause(std::chrono::milliseconds time) {
    return waitUnlessStopping(time) && isApplicationCreated();
}

// Removes a marker file between a read-write and a read-only remount.
void removeMarker(const std::string& path, const char* mountPoint, const char* partition) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return;
    platform::runCommand(std::string("mount -o rw,remount ") + mountPoint);
    std::filesystem::remove(path, ec);
    platform::runCommand(std::string("mount -o ro,remount ") + mountPoint);
    platform::runCommand("sync");
    spdlog::info("{}: remove {} dynamicPartition file!", "devicesStartingInfo", partition);
}

}  // namespace

CProcessInfoHandle::CProcessInfoHandle() { init(EWorkerEventType_ProcessInfo, nullptr); }

void CProcessInfoHandle::setCallback(std::function<void()> callback, const tagSProcessParam& param) {
    m_callback = std::move(callback);
    m_processParam = param;
}

void CProcessInfoHandle::run() {
    if (!m_callback) {
        spdlog::error("CProcessInfoHandle::{} : callback function is nullptr", "run");
        return;
    }
    m_callback();
}

void CProcessInfoHandle::devicesStartingInfo() {
    using namespace std::chrono_literals;
    setStartupBusy(true);
    bool running = true;
    uint16_t v = 0;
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
        if (v <= 9949) v += 50;
        storeProgress(v);
        running = pause(500ms);
        if (running && deviceReady()) break;
    }
    while (running && v < 9600) {
        v += 400;
        storeProgress(v);
        running = pause(200ms);
    }
    if (!running) {
        setStartupBusy(false);
        return;
    }
    withHelper([](CDeviceSimulatorHelper& h) { h.setStartupProgress(10000); });
    setStartupBusy(false);
    storeProgress(10000, {kProgressBlock, kProgressDoneBlock});

    CThreadManager* threads = threadManager();
    if (CLoadPresetSceneCyclicallyThread* cyclic = threads ? threads->getPresetCyclicThread() : nullptr)
        cyclic->refreshCycleState();

    const CConfigure configure;
    removeMarker(configure.getSystemDynamicPartitionFile(), "/", "system");
    removeMarker(configure.getSystemExtDynamicPartitionFile(), "/system_ext", "system_ext");
}

void CProcessInfoWork::process(const std::shared_ptr<CBaseEvent>& event) {
    if (auto handle = std::dynamic_pointer_cast<CProcessInfoHandle>(event)) handle->run();
}

bool CProcessInfoWork::match(const std::shared_ptr<CBaseEvent>& event) {
    return event && event->getType() == EWorkerEventType_ProcessInfo;
}
