// What the core hands on to the folders above it, filled in when the program
// loads: every program linking the service (the service itself, the tests,
// the benches, the fuzz targets) runs with the same wiring. The core only
// holds the slots, tables and callbacks; the classes named here live above it.
#include <spdlog/spdlog.h>

#include <cstring>
#include <memory>

#include "core/ApplicationParts.h"
#include "core/CFrameDispatcher.h"
#include "core/CLibevent.h"
#include "core/CThreadManager.h"
#include "core/CUart.h"
#include "core/CWorkerManager.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CLoadPresetSceneCyclicallyThread.h"
#include "fpga/COutputManager.h"
#include "fpga/COutputRawFrame.h"
#include "fpga/FpgaParamFrame.h"
#include "media/CBackgroundImageHandle.h"
#include "media/CImageLibOpHandle.h"
#include "media/COsdHandle.h"
#include "media/CProcessInfoHandle.h"
#include "media/CQuickFileOpHandle.h"
#include "monitor/CPrometheusUpdateParamThread.h"
#include "params/files/CParamBackUp.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "protocol/CFtaParser.h"
#include "protocol/CHtaParser.h"
#include "protocol/HostGroupFrames.h"
#include "service/CParamInitWorker.h"
#include "upgrade/CUpgradeWorker.h"

namespace {

// ---------------------------------------------------------------------------
// Frames: received ones to the parsers, those to send to the output manager.

class ServiceFrameRoutes final : public IFrameRoutes {
public:
    void parseHostFrame(const FrameWrapperPtr& frame) override { CHtaParser::getInstance()->parse(frame); }
    void parseFpgaFrame(const FrameWrapperPtr& frame) override { CFtaParser::getInstance()->parse(frame); }
    std::shared_ptr<COutputBaseFrame> makeRawFrame(const FrameWrapperPtr& frame) override {
        return std::make_shared<COutputRawFrame>(frame);
    }
    void queueOutputFrame(const std::shared_ptr<COutputBaseFrame>& frame) override {
        if (COutputManager* output = getOutputManager()) output->setOutputBaseFrame(frame);
    }
    void releaseParsers() override {
        CHtaParser::releaseInstance();
        CFtaParser::releaseInstance();
    }
};

// ---------------------------------------------------------------------------
// The service threads: which exist and how each starts.

template <class T>
void startThread(CThreadSlot<T>& slot, std::shared_ptr<T> thread, const char* starter, const char* name) {
    // In the slot before it runs: the thread may ask the manager for itself.
    slot.hold(thread, [](T& running) { running.stop(); });
    thread->start();
    spdlog::info("CThreadManager/{} {} started", starter, name);
}

void startServiceThreads(CThreadManager& manager) {
    constexpr const char* kStarter = "startThreads";
    if (!manager.getSaveParamThread())
        startThread(manager.saveParamSlot(), std::make_shared<CSaveProcessorParamThread>(), kStarter,
                    "CSaveProcessorParamThread");
    if (!manager.getPresetCyclicThread())
        startThread(manager.presetCyclicSlot(), std::make_shared<CLoadPresetSceneCyclicallyThread>(), kStarter,
                    "CLoadPresetSceneCyclicallyThread");
    if (!manager.getActiveUploadThread())
        startThread(manager.activeUploadSlot(), std::make_shared<CActiveUploadDataThread>(), kStarter,
                    "CActiveUploadDataThread");
    if (!manager.getParamBackUp())
        startThread(manager.paramBackUpSlot(), std::make_shared<CParamBackUp>(), kStarter, "CParamBackUp");
}

void startMetricsThread(CThreadManager& manager) {
    CThreadSlot<CPrometheusUpdateParamThread>& slot = manager.prometheusSlot();
    if (slot.get()) return;
    auto thread = std::make_shared<CPrometheusUpdateParamThread>(manager.metricsPort());
    thread->setInterval(5);
    slot.hold(thread, [](CPrometheusUpdateParamThread& running) { running.stop(); });
    thread->start(CThreadManager::metricsHost());
    spdlog::info("CThreadManager/{} {} started", "startPrometheusThread", "CPrometheusUpdateParamThread");
}

// ---------------------------------------------------------------------------
// The workers of the pool, by event type.

template <class W>
void registerWorker(int32_t type) {
    CWorkerManager::registerWorkerFactory(type, [] { return std::make_unique<W>(); });
}

void registerServiceWorkers() {
    registerWorker<CBackgroundImageWorker>(EWorkerEventType_BackgroundImage);
    registerWorker<CParamInitWorker>(EWorkerEventType_ParamInit);
    registerWorker<CUpgradeWorker>(EWorkerEventType_FwUpgrade);
    registerWorker<CUpgradeWorker>(EWorkerEventType_RKImgUpgrade);
    registerWorker<CUpgradeWorker>(EWorkerEventType_UpgradeOther);
    registerWorker<CProcessInfoWork>(EWorkerEventType_ProcessInfo);
    registerWorker<COsdWorker>(EWorkerEventType_Osd);
    registerWorker<CImageLibWork>(EWorkerEventType_ImageLibOp);
    registerWorker<CQuickFileWork>(EWorkerEventType_QuickFileOp);
}

// ---------------------------------------------------------------------------
// The main loop's hand-offs.

// The start-up job (event type 8) that reports the start-up progress.
void postStartupJob() {
    auto startup = std::make_shared<CProcessInfoHandle>();
    // The event holds its own callback: a plain pointer, so that it does not keep itself alive.
    CProcessInfoHandle* job = startup.get();
    startup->setCallback([job] { job->devicesStartingInfo(); }, tagSProcessParam{});
    if (CWorkerManager* workers = getWorkerManager()) workers->run(startup);
}

CLibevent::SHandOffs loopHandOffs() {
    CLibevent::SHandOffs handOffs;
    handOffs.loopStarting = [] {
        if (CThreadManager* threads = getThreadManager()) threads->startThreads();
        postStartupJob();
    };
    handOffs.detectBoards = [] {
        detectAllBoardInfo();
        detectOneBoardInfo(0);
    };
    handOffs.connectionFreed = [](TcpClientHandle handle) {
        _stFrameWrapper source;
        CLibevent::setTcpHandle(source, handle);
        CHtaParser::getInstance()->dropSource(source);
        CHostToArmFrame10::endParamBatchesOf(handle);
        CQuickFileOpHandle::dropReadsOf(handle);
        // What the reports thread kept for it goes.
        if (CActiveUploadDataThread* upload = uploadThread()) upload->outputMayHaveRoom();
    };
    handOffs.outputDrained = [](TcpClientHandle) {
        if (CActiveUploadDataThread* upload = uploadThread()) upload->outputMayHaveRoom();
    };
    handOffs.connectionEnded = [](TcpClientHandle handle) { CQuickFileOpHandle::connectionEnded(handle); };
    return handOffs;
}

bool addressCascadeAnswer(_stFrameWrapper& answer) {
    tagSLastRequester requester;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
        if (!helper) return false;
        requester = helper->getLastRequester();
    }
    answer.channelType = requester.channelType;
    answer.descriptor = requester.descriptor;
    std::memcpy(answer.peer, requester.peer, sizeof answer.peer);
    return true;
}

const bool g_serviceWired = [] {
    CFrameDispatcher::setRoutes(new ServiceFrameRoutes);  // used until exit
    CThreadManager::setStarters(&startServiceThreads, &startMetricsThread);
    registerServiceWorkers();
    CLibevent::setHandOffs(loopHandOffs());
    CUart::setCascadeRequesterLookup(&addressCascadeAnswer);
    return true;
}();

}  // namespace
