#include "service/CParamInitWorker.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "core/BoardType.h"
#include "device/BridgeNetwork.h"
#include "service/CApplication.h"
#include "core/CBaseEvent.h"
#include "core/CThreadManager.h"
#include "core/CUart.h"
#include "core/CWorkerManager.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/CMainBoardSimulator.h"
#include "device/COGPresetScene.h"
#include "device/COutputGroup.h"
#include "device/CVideoSource.h"
#include "device/StorageBudget.h"
#include "fpga/ScreenFrames.h"
#include "fpga/SetParamToFpga.h"
#include "monitor/CTimer1s.h"
#include "monitor/IMonitorManager.h"
#include "params/files/CLoadAllParam.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "platform/DeviceRoot.h"
#include "upgrade/CDetectUDiskThread.h"
#include "web/CommManager.h"

namespace {

constexpr uint8_t kMcuChipType = 2;
constexpr int kHttpPort = 8080;
constexpr int kHttpPortsTried = 100;

using zelvo::ModelLock;
using zelvo::modelMutex;

// The service ends while the job sleeps: the rest of the start-up is not
// wanted any more, and the managers it would start are going.
bool serviceStopping() {
    if (isApplicationCreated() && !isServiceStopping()) return false;
    spdlog::info("{}: the service is stopping, start-up left", "process");
    return true;
}

std::vector<COutputGroup*> copyOutputGroups() {
    ModelLock lock(modelMutex());
    return CDeviceSimulatorHelper::getInstance()->getOutputGroups();
}

}  // namespace

CParamInitWorker::~CParamInitWorker() { detachEvents(); }

bool CParamInitWorker::match(const std::shared_ptr<CBaseEvent>& event) {
    return event && event->getType() == EWorkerEventType_ParamInit;
}

void CParamInitWorker::onEventFinished(const std::shared_ptr<CBaseEvent>& event) {
    if (!event || event->getType() != EWorkerEventType_Osd) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cond.notify_all();
}

void CParamInitWorker::process(const std::shared_ptr<CBaseEvent>&) {
    CDeviceSimulatorHelper* helper = nullptr;
    {
        ModelLock lock(modelMutex());
        helper = CDeviceSimulatorHelper::getInstance();
    }

    if (CSaveProcessorParamThread* save = saveThread()) save->setWriteParamFiles(true);
    // The fixed PGM and PVW ports are there before the parameters load: their
    // names and settings are saved with the input board and come back with it.
    {
        ModelLock lock(modelMutex());
        helper->makePgmPvwInputs();
    }
    // The loader may wait for the OSD jobs it posts: no model lock around it.
    CLoadAllParam loader;
    const bool loaded = loader.powerOnLoadParam();
    {
        ModelLock lock(modelMutex());
        if (!loaded) {
            helper->initDefaultOutputGroups();
            spdlog::info("{}: load param faild, init default param!", "process");
        }
        helper->updateLayerSourceCache();
        tagSResourceUsageItems presets;
        presets.items = tagSResourceUsageItems::kAll | tagSResourceUsageItems::kPresets;
        helper->updatePresetSceneResourceUsage(presets, false);
    }

    zelvo::setupBridgeNetwork(1);
    if (serviceStopping()) return;
    zelvo::applyNetworkTuning();

    pushAllParamToFpga(copyOutputGroups());
    waitUnlessStopping(std::chrono::seconds(3));
    if (serviceStopping()) return;
    sendEnableScreen(copyOutputGroups());
    helper->setParamPushedToFpga(true);

    spdlog::info("rcvfile loadRcvFileInDevice ready");
    helper->getRcvFileManager().loadRcvFileInDevice();

    if (serviceStopping()) return;
    // Hosts and scrapers read the monitor from ready on: it holds figures
    // read from its sources by then, never its start values.
    CTimer1s::getInstance()->checkHardware();
    if (CThreadManager* threads = getThreadManager()) threads->startPrometheusThread();
    CTimer1s::getInstance()->start(1000);
    CDetectUDiskThread::getInstance()->start();

    {
        ModelLock lock(modelMutex());
        sendMcuNotices();
    }

    if (!loaded) {
        if (CSaveProcessorParamThread* save = saveThread()) save->requestSaveAllParam();
    }

    {
        ModelLock lock(modelMutex());
        SetParamToFpga(getPreviewParamTypes(), {}, 0, 0);
    }

    {
        ModelLock lock(modelMutex());
        const storagebudget::SLimits limits = storagebudget::limits();
        spdlog::info("storage budget: documents {} of {} bytes, copied files {} of {} bytes",
                     storagebudget::modelDocumentBytes(), limits.documents, storagebudget::filesBytes(), limits.files);
    }
    // Measured before the device is ready: a host's first backup must not be
    // refused for a room nobody has measured yet.
    helper->getHardwareMonitor().updateStorageUsage();
    helper->setDeviceParamReady(true);
    spdlog::info("setDeviceParamReady ready");
    if (CSaveProcessorParamThread* save = saveThread()) save->notifyDeviceReady();
    if (CActiveUploadDataThread* upload = uploadThread()) upload->notifyDeviceReady();

    addHttpApiInterface();
}

void CParamInitWorker::sendMcuNotices() {
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    CFrontPanelSimulator* front = sim->getFrontPanel(false);
    const bool frontUnknown = front && !front->findChipVersion(kMcuChipType, 1);
    CMainBoardSimulator* main = sim->getMainBoard(true);
    const bool mainUnknown = main && !main->findChipVersion(kMcuChipType, 0);
    if (frontUnknown) CUart::getUart()->answerSTM32(1, 0);
    if (mainUnknown) CUart::getUart()->answerSTM32(0, 0);
}

void CParamInitWorker::addHttpApiInterface() {
    IMonitorManager* monitor = getMonitorManager();
    CommManager* comm = getCommManager();
    if (!monitor || !comm) return;
    HttpApiMap getApis;
    HttpApiMap postApis;
    monitor->getHttpGetApis(getApis);
    monitor->getHttpPostApis(postApis);
    for (auto& [path, handler] : getApis) {
        spdlog::info("addHttpApiInterface Get:{}", path);
        comm->addHttpHandler(0, path, handler);
    }
    for (auto& [path, handler] : postApis) {
        spdlog::info("addHttpApiInterface Post:{}", path);
        comm->addHttpHandler(1, path, handler);
    }
    // ZELVO_HTTP_PORT=0 takes a port the kernel picks: a test's service then
    // shares its port with no other program.
    const int first = portSetting("ZELVO_HTTP_PORT", kHttpPort, 0);
    int port = first;
    bool listening = comm->startHttpServer(port);
    // A PC run shares the machine with other services (and test runs with
    // each other): like the host port, the API moves on to the next free one.
    while (!listening && platform::isPcRoot() && port != 0 && port < first + kHttpPortsTried && port < 65535) {
        listening = comm->startHttpServer(++port);
    }

    bool wanted;
    {
        ModelLock lock(modelMutex());
        wanted = CDeviceSimulatorHelper::getInstance()->getProcessorParam().monitoringWanted();
    }
    if (!wanted) return;
    monitor->monitorSwitchFun(MonitorMessage::monitorSwitchOn());
}
