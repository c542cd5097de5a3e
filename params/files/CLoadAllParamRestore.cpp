// Restore and import: a package loaded into the running device.
#include <spdlog/spdlog.h>

#include <chrono>
#include <set>
#include <thread>

#include "core/ApplicationParts.h"
#include "core/CThreadManager.h"
#include "core/CWorkerManager.h"
#include "core/FileUtils.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COGPresetScene.h"
#include "device/COutputGroup.h"
#include "fpga/BackgroundLogoFrames.h"
#include "fpga/ScreenFrames.h"
#include "fpga/SetParamToFpga.h"
#include "media/COsdHandle.h"
#include "params/files/CLoadAllParam.h"
#include "params/files/CParamBackUp.h"
#include "params/files/CSaveProcessorParamThread.h"

namespace {

constexpr auto kBackgroundPause = std::chrono::milliseconds(300);

void refreshLayerCaches() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulatorHelper& h = *CDeviceSimulatorHelper::getInstance();
    h.updateLayerSourceCache();
    tagSResourceUsageItems items;
    items.items = tagSResourceUsageItems::kAll | tagSResourceUsageItems::kPresets;
    h.updatePresetSceneResourceUsage(items, false);
}

CParamBackUp* paramBackUp() {
    CThreadManager* threads = isApplicationCreated() ? getThreadManager() : nullptr;
    return threads ? threads->getParamBackUp() : nullptr;
}

}  // namespace

bool CLoadAllParam::backUpLoadParam(const std::string& fileName, const std::string& loadBaseDir,
                                    const std::string& packageDir) {
    spdlog::info("backUpLoadParam start");
    CSaveHold hold(saveThread());
    uint8_t dualBackup = 0;
    std::set<uint8_t> layoutsOnFpga;  // the screens whose layout frames the FPGA holds
    // The live model goes only once the package passed every check. Two
    // devices sharing one backup each keep their own walls: with the switch
    // set, the running receiving-card layouts stay in the model over the
    // reset and the package's documents, as they stay on the FPGA (the push
    // below leaves them out where the FPGA has them).
    m_beforeApply = [this, &dualBackup, &layoutsOnFpga] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper& h = *CDeviceSimulatorHelper::getInstance();
        dualBackup = m_dualDeviceBackup.value_or(h.getProcessorParam().getDualDeviceBackup());
        m_keepRcvCardLayouts = dualBackup != 0;
        for (const COutputGroup* group : h.getOutputGroups())
            if (layoutTarget(group)) layoutsOnFpga.insert(group->getGroupIdx());
        keepingRcvCardLayouts([&h] {
            h.resetToFactoryDefault(true, false, false, false, true);
            return true;
        })();
    };
    setPackage(zelvo::joinPath(packageDir, fileName), zelvo::joinPath(loadBaseDir, zelvo::getFileStem(fileName)));
    spdlog::info("backUpLoadParam, m_loadZipFilePath:{}, m_loadDirPath:{}", m_loadZipFilePath, m_loadDirPath);
    m_restoring = true;
    const bool loaded = loadParam();
    m_restoring = false;
    m_keepRcvCardLayouts = false;
    m_beforeApply = nullptr;
    if (!loaded) {
        spdlog::error("backUpLoadParam failed");
        m_importMode = false;
        if (wasRefused()) return false;  // nothing of the model changed
        if (CParamBackUp* backUp = paramBackUp()) backUp->setSkipImageLibLoad(1);
        powerOnLoadParam();
        refreshLayerCaches();
        return false;
    }

    spdlog::info("backUpLoadParam end");
    std::set<EFpgaParamType> types = getAllParamTypes();
    std::vector<COutputGroup*> groups;
    // Layout frames are per screen and port: a screen the load makes where
    // the FPGA had none never got any, so it takes them as a start writes them.
    std::vector<COutputGroup*> layoutsAnew;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper& h = *CDeviceSimulatorHelper::getInstance();
        h.getProcessorParam().setDualDeviceBackup(dualBackup);
        if (dualBackup) {
            types.erase(EFpgaParamType(1));
            types.erase(EFpgaParamType(2));
        }
        for (int code : {0x25, 0x27, 0x46}) types.erase(EFpgaParamType(code));
        groups = h.getOutputGroups();
        if (dualBackup)
            for (COutputGroup* group : groups)
                if (group && !layoutsOnFpga.count(group->getGroupIdx())) layoutsAnew.push_back(group);
    }
    refreshLayerCaches();
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        SetParamToFpga(types, groupsStillInModel(groups), 0, false);
        if (!layoutsAnew.empty())
            SetParamToFpga({EFpgaParamType(1), EFpgaParamType(2)}, groupsStillInModel(layoutsAnew), 0, false);
    }
    initOsd();
    resendBackgroundImages(groups);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        SetParamToFpga({EFpgaParamType(0x48)}, groupsStillInModel(groups), 0, false);
    }
    return true;
}

void CLoadAllParam::initOsd() {
    spdlog::info("{}: init osd start", "initOsd");
    CWorkerManager* workers = isApplicationCreated() ? getWorkerManager() : nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_osdDone = false;
    }
    if (!workers || !workers->run(std::make_shared<COsdHandle>(COsdHandle::kOpInitAll, this))) {
        spdlog::error("{}: no worker for the OSD job", "initOsd");
    } else {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The flag, not the notification alone: the job may end before the wait begins.
        if (!m_cond.wait_for(lock, std::chrono::seconds(kInitOsdWaitSeconds), [this] { return m_osdDone; }))
            spdlog::warn("{}: the OSD job did not end within {} s", "initOsd", kInitOsdWaitSeconds);
    }
    spdlog::info("{}: init osd end", "initOsd");
}

void resendBackgroundImages(const std::vector<COutputGroup*>& groups) {
    if (groups.empty()) return;
    std::vector<uint8_t> pictures;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        const std::vector<COutputGroup*> live = groupsStillInModel(groups);
        if (live.empty()) return;
        sendBackgroundImageParam(live, 0, 1);
        for (const SOGImageInfo& background : live.front()->getBackgroundList(false))
            if (background.type == 0 && !(background.flag & 1)) pictures.push_back(background.id);
    }
    for (uint8_t id : pictures) {
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            const std::vector<COutputGroup*> live = groupsStillInModel(groups);
            if (live.empty()) return;
            for (COutputGroup* group : live) group->setCurrentBackgroundId(id);
            sendBackgroundImage(live);
        }
        if (!waitUnlessStopping(kBackgroundPause)) return;
    }
    zelvo::ModelLock lock(zelvo::modelMutex());
    for (COutputGroup* group : groupsStillInModel(groups)) {
        uint8_t shown = 0;
        if (!group->getImageMasterSwitch() || !group->getShownBackgroundId(shown)) continue;
        group->setCurrentBackgroundId(shown);
        sendBackgroundImageParam({group}, 0, 0);
    }
}
