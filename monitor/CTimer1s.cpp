#include "monitor/CTimer1s.h"

#include <net/if.h>
#include <spdlog/spdlog.h>

#include "core/CThreadManager.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "device/DataBlockCodes.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CHardwareMonitor.h"

namespace {
constexpr const char* kBridge = "br0";
}

CTimer1s* CTimer1s::getInstance() {
    static CTimer1s instance;
    return &instance;
}

CTimer1s::CTimer1s() : CTimerThread("CTimerThread") {
    // The logging registry is made before this object is complete, so that at
    // exit it is destroyed after it: the timer thread logs until then.
    spdlog::default_logger();
    CTimerThread::start();
}

CTimer1s::~CTimer1s() {
    if (const int32_t id = m_timerId.load()) killTimer(id);
    stop();
}

void CTimer1s::start(int64_t intervalMs) {
    static std::mutex startMutex;  // two starts at once must not make two timers
    std::lock_guard<std::mutex> lock(startMutex);
    if (const int32_t id = m_timerId.load()) {
        restartTimer(id, intervalMs);
    } else {
        m_timerId = startTimer(intervalMs);
    }
}

void CTimer1s::timerEvent(int32_t timerId) {
    if (timerId != m_timerId.load()) return;
    ++m_ticks;
    checkHardware();
    checkBr0State();
}

void CTimer1s::checkHardware() {
    // The monitor lives in the model's helper: held for the whole check, so
    // the helper is never replaced (a test's reset) under it.
    zelvo::ModelLock lock(zelvo::modelMutex());
    CHardwareMonitor& monitor = hardwareMonitor();
    monitor.detectDeviceTempState();
    monitor.detectSystemState();
    monitor.detectDeviceFanState();
    monitor.detectHdmiState();
}

void CTimer1s::checkBr0State() {
    zelvo::tagSNetworkState state{};
    // Without a bridge (a PC) the record stays zero; said once, not each second.
    const bool present = if_nametoindex(kBridge) != 0;
    {
        std::lock_guard<std::mutex> lock(m_bridgeMutex);
        if (!present && !m_bridgeMissing) spdlog::info("CTimer1s/{}: no interface {}", __func__, kBridge);
        m_bridgeMissing = !present;
    }
    if (present) zelvo::getNetworkState(state, kBridge);
    const std::vector<uint16_t> codes = bridgeChange(state);
    if (codes.empty()) return;
    if (CActiveUploadDataThread* thread = uploadThread()) thread->uploadProtocolBlocks(codes);
}

std::vector<uint16_t> CTimer1s::bridgeChange(const zelvo::tagSNetworkState& state) {
    std::lock_guard<std::mutex> lock(m_bridgeMutex);
    if (state.running != m_bridgeRunning) {
        m_bridgeRunning = state.running;
        return {DB_Network, DB_ProcessorBasicInfo};
    }
    if (zelvo::updateNetStateCache(kBridge, state)) return {DB_Network};
    return {};
}
