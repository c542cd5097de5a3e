#include "params/files/CLoadAllParam.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <chrono>
#include <thread>
#include <tuple>

#include "core/ApplicationParts.h"
#include "core/CBaseEvent.h"
#include "core/CConfigure.h"
#include "core/CThreadManager.h"
#include "core/CWorkerManager.h"
#include "core/CZipHelper.h"
#include "core/FileUtils.h"
#include "core/MemoryRelease.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/StorageBudget.h"
#include "params/files/CBaseSaveParam.h"
#include "params/files/CParamBackUp.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "params/files/DurableFile.h"
#include "params/files/PackageBounds.h"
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

// The bytes of the files a load copies back (quick files, pictures): every
// regular file of the tree but its documents, the image library's archive and
// the web's files.
uint64_t copiedFileBytes(const std::string& tree) {
    namespace fs = std::filesystem;
    uint64_t bytes = 0;
    std::error_code ec;
    const fs::path library = fs::path(COpProcessorParamFile::getImageLibPath(tree));
    const fs::path web = fs::path(tree) / "iJetty";
    for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path() == library || it->path() == web) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(ec) || it->path().extension() == ".json") continue;
        bytes += it->file_size(ec);
    }
    return bytes;
}

// Whether the model the staged documents make fits the storage budget: the
// parts a package replaces as staged, the others as they are now.
bool fitsStorageBudget(const std::string& package, const CStagedLoadParam& basic, const CStagedLoadParam& inputBoards,
                       const CStagedLoadParam& outputGroups, const CStagedLoadParam& monitor, uint64_t files) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    uint64_t documents = storagebudget::hardwareDocumentBytes() + outputGroups.getStagedBytes();
    documents += basic.hasStaged() ? basic.getStagedBytes()
                                   : storagebudget::basicDocumentBytes(helper->getProcessorParam());
    documents += monitor.hasStaged() ? monitor.getStagedBytes() : helper->getMonitorParamTextSize();
    if (CDeviceSimulator* sim = CDeviceSimulator::getInstance()) {
        for (const CInputBoardSimulator* board : sim->getInputBoardList(false)) {
            if (!board) continue;
            const auto staged = inputBoards.getStagedBoards().find({board->getSlot(), board->getBoardType()});
            documents += staged != inputBoards.getStagedBoards().end() ? staged->second
                                                                         : storagebudget::inputBoardBytes(*board);
        }
    }
    const uint64_t largest =
        std::max({basic.getLargestStagedBytes(), inputBoards.getLargestStagedBytes(),
                  outputGroups.getLargestStagedBytes(), monitor.getLargestStagedBytes()});
    return storagebudget::admitsState("loadParam " + package, documents, largest, files);
}

}  // namespace

CLoadAllParam::CLoadAllParam() = default;

CLoadAllParam::~CLoadAllParam() { detachEvents(); }

CSaveProcessorParamThread* CLoadAllParam::saveThread() const {
    if (m_saveThread) return m_saveThread;
    CThreadManager* threads = isApplicationCreated() ? getThreadManager() : nullptr;
    return threads ? threads->getSaveParamThread() : nullptr;
}

std::vector<std::string> CLoadAllParam::findSavedPackages() {
    const std::string dir = CConfigure().getSaveParamDir();
    std::vector<std::string> names;
    for (const auto& name : zelvo::listRegularFiles(dir)) {
        if (name.find("zip") == std::string::npos) continue;
        uint32_t idx = 0;
        if (getIdxFromFileName(zelvo::joinPath(dir, name), idx))
            names.push_back(name);
        else
            spdlog::warn("{}: {} is not named as a package (\"_idx<N>.zip\", N at most {}): left alone",
                         "findSavedPackages", name, kMaxPackageIdx);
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
        // A stop ends the wait: the library will not come up for this run.
        if (!waitUnlessStopping(std::chrono::milliseconds(100))) return false;
    }
    return false;
}

bool CLoadAllParam::checkAndLoad(bool& webImportDirMade) {
    m_refused = true;
    zelvo::removeDir(m_loadDirPath);
    CZipHelper zip;
    // An import may bring the image library's archive.
    zip.setUnpackLimits(packagebounds::unpackLimits(m_importMode));
    if (!zip.unzipToFolder(m_loadZipFilePath, m_loadDirPath)) return false;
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
    if (!profile.loadParam()) return false;
    // Every document is read, parsed once and mapped before anything of the
    // model changes: one that fails refuses the package whole.
    CLoadBasicParam basic(m_loadDirPath, m_importMode);
    CLoadSecurityParam security(m_loadDirPath);
    CLoadInputBoardParam inputBoards(m_loadDirPath);
    CLoadOutputBoardParam outputBoards(m_loadDirPath);
    CLoadPreviewBoardParam previewBoard(m_loadDirPath);
    CLoadOutputGroupParam outputGroups(m_loadDirPath);
    CLoadMonitorParam monitor(m_loadDirPath);
    std::vector<ApplyLoad> applies;
    // Applied in this order: the input boards before the screens, whose
    // layers are judged against their inputs' capacity as they load.
    for (CStagedLoadParam* loader : std::initializer_list<CStagedLoadParam*>{
             &basic, &security, &inputBoards, &outputBoards, &previewBoard, &outputGroups, &monitor}) {
        ApplyLoad apply;
        if (!loader->stage(apply)) {
            spdlog::error("{}: {} refused, nothing of it applied", "loadParam", m_loadZipFilePath);
            return false;
        }
        // The documents that carry receiving-card layouts.
        if (loader == &outputBoards || loader == &outputGroups) apply = keepingRcvCardLayouts(std::move(apply));
        applies.push_back(std::move(apply));
    }
    // A package that would make more than the service accepts is refused
    // whole: what the service holds, it must save and load back.
    if (!fitsStorageBudget(m_loadZipFilePath, basic, inputBoards, outputGroups, monitor,
                           copiedFileBytes(m_loadDirPath))) {
        spdlog::error("{}: {} holds more than a package may: refused, nothing of it applied", "loadParam",
                      m_loadZipFilePath);
        return false;
    }
    if (m_importMode && !webBackupScriptPrepare()) {
        spdlog::error("{}: checkIsImport failed", "loadParam");
        return false;
    }
    m_refused = false;
    if (m_beforeApply) m_beforeApply();

    if (!skipImageLibLoad()) {
        CLoadImageLibFileParam(m_loadDirPath).loadParam();
        waitImageLibReady();
    }
    // A part that does not apply (a board not in the device) is left as it
    // was; the others still apply.
    for (const ApplyLoad& apply : applies) apply();

    if (m_importMode && !webBackupScriptImport()) {
        spdlog::error("{}: load sql failed", "loadParam");
        return false;
    }
    if (m_restoring) writeOutBoardDocuments();
    return true;
}

ApplyLoad CLoadAllParam::keepingRcvCardLayouts(ApplyLoad apply) const {
    return [this, apply = std::move(apply)] {
        if (!m_keepRcvCardLayouts) return apply();
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper& helper = *CDeviceSimulatorHelper::getInstance();
        const CDeviceSimulatorHelper::SRcvCardLayouts running = helper.getRcvCardLayouts();
        const bool applied = apply();
        helper.setRcvCardLayouts(running);
        return applied;
    };
}

void CLoadAllParam::writeOutBoardDocuments() const {
    CSaveProcessorParamThread* save = saveThread();
    auto dirLock = save ? save->lockTempSaveDir() : std::unique_lock<std::mutex>();
    const std::string working = CConfigure().getTempSaveParamDir();
    // A board the model holds is written from it by the save of everything
    // that follows; another type in the slot replaced it.
    auto slotHeld = [](uint16_t slot, uint8_t) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return CDeviceSimulator::getInstance()->getSubBoard(slot, 0xFF, false) != nullptr;
    };
    for (const bool input : {true, false}) {
        auto writeOut = [&](const std::string& path, uint16_t slot, uint8_t boardType) {
            const std::string to = input ? getInputBoardDir(working) : getOutputBoardDir(working);
            for (const std::string& old : findAllJsonFiles(to)) {
                uint16_t oldSlot = 0;
                uint8_t oldType = 0;
                if (getBoardFromFileName(old, oldSlot, oldType) && oldSlot == slot && oldType == boardType)
                    zelvo::removeRegularFile(old);
            }
            const std::string name = path.substr(zelvo::getParentPath(path).size() + 1);
            if (!zelvo::copyRegularFile(path, zelvo::joinPath(to, name)))
                spdlog::error("{}: {} could not be written to the working tree", "backUpLoadParam", path);
            return true;  // the first by name, written or not
        };
        forEachStoredBoardDocument(m_loadDirPath, input, slotHeld, writeOut);
    }
}

bool CLoadAllParam::loadParam() {
    bool webImportDirMade = false;
    const bool result = checkAndLoad(webImportDirMade);
    if (webImportDirMade) zelvo::removeDir(CConfigure().getWebBackupImportDir());
    zelvo::removeDir(m_loadDirPath);
    zelvo::releaseFreedMemory();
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
        getIdxFromFileName(zelvo::joinPath(packageDir, name), idx);
        spdlog::info("powerOnLoadParam saveCount={}", idx);
        packages.push_back({idx, name});
        highest = std::max(highest, idx);
        any = true;
    }
    // Highest idx first; of two with one idx, the later time stamp first.
    std::sort(packages.begin(), packages.end(),
              [](const Package& a, const Package& b) { return std::tie(a.idx, a.name) > std::tie(b.idx, b.name); });

    CSaveProcessorParamThread* save = saveThread();
    // The next package is numbered above everything present, refused ones
    // too (past the highest number, the save thread numbers them anew).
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
