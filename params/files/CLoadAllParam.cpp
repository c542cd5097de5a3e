#include "params/files/CLoadAllParam.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <thread>
#include <tuple>

#include "core/CApplication.h"
#include "core/CBaseEvent.h"
#include "core/CConfigure.h"
#include "core/CThreadManager.h"
#include "core/CWorkerManager.h"
#include "core/CZipHelper.h"
#include "core/FileUtils.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulatorHelper.h"
#include "params/files/CParamBackUp.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "params/files/DurableFile.h"
#include "params/files/WebBackupScript.h"

namespace {

bool skipImageLibLoad() {
    CThreadManager* threads = isApplicationCreated() ? getThreadManager() : nullptr;
    CParamBackUp* backUp = threads ? threads->getParamBackUp() : nullptr;
    return !backUp || backUp->getSkipImageLibLoad() != 0;
}

struct Package {
    uint32_t idx;
    std::string name;
};

}  // namespace

CLoadAllParam::CLoadAllParam() = default;

CLoadAllParam::~CLoadAllParam() { detachEvents(); }

CSaveProcessorParamThread* CLoadAllParam::saveThread() const {
    if (m_saveThread) return m_saveThread;
    CThreadManager* threads = isApplicationCreated() ? getThreadManager() : nullptr;
    return threads ? threads->getSaveParamThread() : nullptr;
}

std::vector<std::string> CLoadAllParam::findSavedPackages() {
    std::vector<std::string> names;
    for (const auto& name : zelvo::listRegularFiles(CConfigure().getSaveParamDir())) {
        if (name.find("zip") != std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool CLoadAllParam::checkIsImport(const std::string& tree) {
    for (const auto& path : findFiles("json", "", tree, true)) {
        uint32_t written = 0;
        if (!getCrcFromFileName(path, written) || written != calcFileCrc32(path)) return false;
    }
    return true;
}

bool CLoadAllParam::documentsParse(const std::string& tree) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(tree, ec); !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!it->is_regular_file(ec) || name.find("json") == std::string::npos) continue;
        nlohmann::json document;
        if (!readJsonFile(it->path().string(), document)) return false;
    }
    return !ec;
}

bool waitImageLibReady() {
    for (int i = 0; i < CLoadAllParam::kImageLibReadyPolls; ++i) {
        bool ready;
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            ready = CDeviceSimulatorHelper::getInstance()->getProcessorParam().getImageLibInfo().isImageLibReady();
        }
        if (ready) {
            spdlog::info("finish init Imagelib");
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool CLoadAllParam::checkAndLoad(bool& webImportDirMade) {
    m_refused = true;
    zelvo::removeDir(m_loadDirPath);
    if (!CZipHelper().unzipToFolder(m_loadZipFilePath, m_loadDirPath)) return false;
    if (!zelvo::isDirectory(m_loadDirPath)) return false;
    CLoadProfile profile(m_loadDirPath);
    if (!profile.checkProfileMd5()) return false;

    const std::string webImportDir = CConfigure().getWebBackupImportDir();
    webImportDirMade = true;
    // The web server reads it; only the service writes it.
    ::chmod(webImportDir.c_str(), 0755);
    const std::string jetty = zelvo::joinPath(m_loadDirPath, "iJetty");
    if (zelvo::isDirectory(jetty)) zelvo::copyDir(jetty, webImportDir);

    if (!checkIsImport(m_loadDirPath)) return false;
    if (!documentsParse(m_loadDirPath)) return false;
    if (!profile.loadParam()) return false;
    if (m_importMode && !webBackupScriptPrepare()) {
        spdlog::error("{}: checkIsImport failed", "loadParam");
        return false;
    }
    m_refused = false;

    if (!skipImageLibLoad()) {
        CLoadImageLibFileParam(m_loadDirPath).loadParam();
        waitImageLibReady();
    }
    // A loader that fails leaves its part as it was; the others still run.
    CLoadBasicParam(m_loadDirPath, m_importMode).loadParam();
    CLoadSecurityParam(m_loadDirPath).loadParam();
    CLoadInputBoardParam(m_loadDirPath).loadParam();
    CLoadOutputBoardParam(m_loadDirPath).loadParam();
    CLoadPreviewBoardParam(m_loadDirPath).loadParam();
    CLoadOutputGroupParam(m_loadDirPath).loadParam();
    CLoadMonitorParam(m_loadDirPath).loadParam();

    if (m_importMode && !webBackupScriptImport()) {
        spdlog::error("{}: load sql failed", "loadParam");
        return false;
    }
    return true;
}

bool CLoadAllParam::loadParam() {
    bool webImportDirMade = false;
    const bool result = checkAndLoad(webImportDirMade);
    if (webImportDirMade) zelvo::removeDir(CConfigure().getWebBackupImportDir());
    zelvo::removeDir(m_loadDirPath);
    return result;
}

bool CLoadAllParam::powerOnLoadParam() {
    spdlog::info("powerOnLoadParam start");
    CConfigure config;
    const std::string packageDir = config.getSaveParamDir();
    std::vector<Package> packages;
    uint32_t highest = 0;
    bool any = false;
    for (const auto& name : findSavedPackages()) {
        uint32_t idx = 0;
        if (!getIdxFromFileName(zelvo::joinPath(packageDir, name), idx)) idx = 0;
        spdlog::info("powerOnLoadParam saveCount={}", idx);
        packages.push_back({idx, name});
        highest = std::max(highest, idx);
        any = true;
    }
    // Highest idx first; of two with one idx, the later time stamp first.
    std::sort(packages.begin(), packages.end(),
              [](const Package& a, const Package& b) { return std::tie(a.idx, a.name) > std::tie(b.idx, b.name); });

    CSaveProcessorParamThread* save = saveThread();
    // The next package is numbered above everything present, refused ones too.
    if (save && any) save->setSaveCount(highest + 1);

    bool result = false;
    for (const Package& package : packages) {
        const std::string path = zelvo::joinPath(packageDir, package.name);
        setPackage(path, zelvo::joinPath(config.getTmpDir(), zelvo::getFileStem(package.name)));
        if (loadParam()) {
            bool unpacked;
            {
                auto dirLock = save ? save->lockTempSaveDir() : std::unique_lock<std::mutex>();
                const std::string working = config.getTempSaveParamDir();
                zelvo::removeDir(working);
                unpacked = CZipHelper().unzipToFolder(path, working);
            }
            if (!unpacked) {
                // The working tree is incomplete: the next save rebuilds it whole.
                spdlog::error("{}: {} could not be unpacked as the working tree", "powerOnLoadParam", path);
                if (save) save->requestSaveAllParam();
            }
            spdlog::info("load param file success: {}", path);
            result = true;
            break;
        }
        if (m_refused) {
            // Out of the way of the loader and of pruning, kept for a look.
            const std::string rejectedDir = zelvo::joinPath(packageDir, kRejectedDir);
            zelvo::makeDirs(rejectedDir);
            // A few are enough to look at; packages may be large.
            auto kept = zelvo::listRegularFiles(rejectedDir);
            std::sort(kept.begin(), kept.end());
            for (size_t i = 0; i + kKeptRejected <= kept.size(); ++i)
                zelvo::removeRegularFile(zelvo::joinPath(rejectedDir, kept[i]));
            if (zelvo::renameFile(path, zelvo::joinPath(rejectedDir, package.name))) {
                zelvo::syncDirectory(packageDir);
                spdlog::warn("{}: {} refused, moved to {}", "powerOnLoadParam", package.name, rejectedDir);
            }
        }
    }
    spdlog::info("powerOnLoadParam end");
    return result;
}

void CLoadAllParam::onEventFinished(const std::shared_ptr<CBaseEvent>& event) {
    if (!event || event->getType() != EWorkerEventType_Osd) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_osdDone = true;
    m_cond.notify_all();
}
