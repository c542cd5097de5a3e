// The import and export jobs of the host's file notices: a parameter backup
// package loaded into the running device, a firmware package staged and
// checked, a front-panel logo staged, and an exported backup handed to the
// web server's export folder. Each reports through the file progress record
// (block 0x78); every failure ends in a failure code, never "running".
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/ApplicationParts.h"
#include "core/CConfigure.h"
#include "core/CThreadManager.h"
#include "core/FileUtils.h"
#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "device/DataBlockCodes.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CLoadPresetSceneCyclicallyThread.h"
#include "device/IUpgradeFileManager.h"
#include "device/ModelServices.h"
#include "media/CProcessInfoHandle.h"
#include "params/files/CLoadAllParam.h"
#include "params/files/COpProcessorParamFile.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "params/files/DurableFile.h"
#include "params/files/PackageBounds.h"
#include "platform/FileIdentity.h"
#include "platform/ShellRunner.h"
#include "upgrade/BmpReader.h"

namespace {

constexpr const char* kImportedBackup = "backup.zip";
constexpr const char* kImportedFirmware = "upgrade.fw";
constexpr const char* kKeptFirmware = "Quend.upgrade.fw";
constexpr const char* kImportedLogo = "logo.bmp";
constexpr uint8_t kFileRunning = 255;
constexpr uint8_t kFileDone = 0;
constexpr uint8_t kFileFailed = 14;
constexpr uint8_t kFirmwareCheckFailed = 5;
constexpr uint16_t kFileComplete = 10000;
constexpr int kImportProgressSteps = 50;

void setTransferOf(const tagSRequesterLink& host, uint8_t result, uint16_t progress) {
    withLockedHelper(
        [&](CDeviceSimulatorHelper& h) { h.getProcessorParam().setFileTransferProgress(host, result, progress); });
}

IUpgradeFileManager* upgradeFiles() {
    return withLockedHelper([](CDeviceSimulatorHelper& h) { return &h.getUpgradeFileManager(); });
}

CLoadPresetSceneCyclicallyThread* importCyclicThread() {
    CThreadManager* threads = runningThreads();
    return threads ? threads->getPresetCyclicThread() : nullptr;
}

// Copies a file of a web import folder to `target` through a temporary
// copy beside it, so a refused or failed copy leaves the target as it was.
// Only a regular file of its own within `maxBytes` is taken: a link could
// name any file of the system, and opening a FIFO would hold the import for
// ever.
bool copyImportedFile(const std::string& source, const std::string& target, uint64_t maxBytes) {
    if (const int error = zelvo::copyFileDurably({"", source}, target, maxBytes, "DCopyFile"); error != 0) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "DCopyFile failed! {}", std::strerror(error));
        return false;
    }
    return true;
}

using platform::regularFileIdentity;
using platform::SFileIdentity;

// What each kept file was staged from, and what it was right after: a host
// repeating an import of a file of up to 2 GiB would otherwise have it copied
// and compared whole each time, for a few bytes of request.
struct SStagedFrom {
    std::string source;
    SFileIdentity sourceWas;
    SFileIdentity keptWas;
};
// One staging at a time: imports a host sent together find the file the
// first one staged instead of each copying it. Guards g_staged.
std::mutex g_stagingMutex;
std::map<std::string, SStagedFrom> g_staged;  // by kept name

// True when the kept file is the one staged from `source` and neither has
// changed since.
bool stagedAlready(const std::string& source, const std::optional<SFileIdentity>& sourceNow, const std::string& keptName,
                   const std::string& kept) {
    const auto it = g_staged.find(keptName);
    return sourceNow && it != g_staged.end() && it->second.source == source && it->second.sourceWas == *sourceNow &&
           regularFileIdentity(kept) == it->second.keptWas;
}

void recordStaged(const std::string& source, const std::optional<SFileIdentity>& sourceWas, const std::string& keptName,
                  const std::string& kept) {
    const auto keptNow = regularFileIdentity(kept);
    if (sourceWas && keptNow)
        g_staged[keptName] = {source, *sourceWas, *keptNow};
    else
        g_staged.erase(keptName);
}

// One imported file on its way into the update folder, under g_stagingMutex.
// Only the namesake is replaced: the other staged files stay. The import
// folder's file is read once, into a temporary file beside the kept one.
struct SArrival {
    SArrival(std::string from, std::string name)
        : source(std::move(from)), keptName(std::move(name)),
          kept(zelvo::joinPath(CConfigure().getUpdateDir(), keptName)), sourceWas(regularFileIdentity(source)) {}
    ~SArrival() { discard(); }
    SArrival(const SArrival&) = delete;
    SArrival& operator=(const SArrival&) = delete;
    std::string source;
    std::string keptName;
    std::string kept;
    // Taken before the copy: a file written meanwhile differs from it next time.
    std::optional<SFileIdentity> sourceWas;
    std::string arriving;  // the copy beside the kept file; empty while none was made

    // Copies the source beside the kept file, unless the kept one is its
    // unchanged copy already. False when the copy failed.
    bool copy(uint64_t maxBytes) {
        if (!arriving.empty() || stagedAlready(source, sourceWas, keptName, kept)) return true;
        const std::string temp = zelvo::durableTempPath(kept, "import");
        if (!copyImportedFile(source, temp, maxBytes)) {
            recordStaged(source, std::nullopt, keptName, kept);
            return false;
        }
        arriving = temp;
        return true;
    }
    // The copy is not used.
    void discard() {
        if (!arriving.empty()) zelvo::removeRegularFile(arriving);
        arriving.clear();
    }
    // The kept file becomes the copy unless it has the same contents; a
    // kept file that changed since it was found unchanged is copied now.
    // False when the kept file could not be replaced.
    bool putInPlace(uint64_t maxBytes) {
        if (arriving.empty() && stagedAlready(source, sourceWas, keptName, kept)) {
            ZELVO_LOG_LIMITED(spdlog::level::info, "Import duplicate files: {} unchanged since it was staged", keptName);
            return true;
        }
        if (!copy(maxBytes)) return false;
        if (upgradeFiles()->compareFiles(arriving, kept)) {
            discard();
            ZELVO_LOG_LIMITED(spdlog::level::info, "Import duplicate files");
            recordStaged(source, sourceWas, keptName, kept);
            return true;
        }
        if (!zelvo::renameDurably(arriving, kept)) {
            discard();
            ZELVO_LOG_LIMITED(spdlog::level::err, "DCopyFile failed! {} not replaced", kept);
            recordStaged(source, std::nullopt, keptName, kept);
            return false;
        }
        arriving.clear();
        recordStaged(source, sourceWas, keptName, kept);
        return true;
    }
};

// Refused while chips upgrade: the folder holds the package they are
// written from. Looked at before a copy (a refused import copies nothing);
// the firmware import looks again once its copy is made, before it puts the
// package in place (resetImportStateOfHeldImport).
bool refusedWhileUpgrading(const std::string& keptName) {
    if (!upgradeFiles()->isChipUpgradeUnderWay()) return false;
    ZELVO_LOG_LIMITED(spdlog::level::err, "some chips is upgrading!!!, {} is not staged", keptName);
    return true;
}

// Copies an imported file into the update folder as `keptName` unless the
// kept one has the same contents; false when the copy failed or was refused.
bool stageImportedFile(const std::string& source, const std::string& keptName, uint64_t maxBytes) {
    std::lock_guard<std::mutex> oneAtATime(g_stagingMutex);
    if (refusedWhileUpgrading(keptName)) return false;
    SArrival arrival(source, keptName);
    return arrival.copy(maxBytes) && arrival.putInPlace(maxBytes);
}

}  // namespace

void CProcessInfoHandle::setTransfer(uint8_t result, uint16_t progress) const {
    setTransferOf(m_processParam.requester, result, progress);
}

void CProcessInfoHandle::setProcessing(uint8_t result, uint16_t progress) const {
    withLockedHelper([&](CDeviceSimulatorHelper& h) {
        h.getProcessorParam().setFileProcessProgress(m_processParam.requester, result, progress);
    });
}

void CProcessInfoHandle::endUnrun() {
    setTransfer(kFileFailed, kFileComplete);
    setProcessing(kFileFailed, kFileComplete);
    uploadFileProgress();
}

bool CProcessInfoHandle::isImportUnderWay() {
    auto anImport = [](EJobKind kind) { return kind != EJobKind::Export; };
    const JobTurn& turn = JobTurn::instance();
    const std::vector<EJobKind> holding = turn.holders(JobState_ImportExport);
    const std::vector<EJobKind> waiting = turn.waiting(JobState_ImportExport);
    if (std::any_of(holding.begin(), holding.end(), anImport) || std::any_of(waiting.begin(), waiting.end(), anImport))
        return true;
    // The flag claimed outside the turn stands for an import too.
    return holding.empty() &&
           withLockedHelper([](CDeviceSimulatorHelper& h) { return h.isWorkBusy(DeviceWork_UDiskImport); });
}

void CProcessInfoHandle::setCopyDone() {
    {
        std::lock_guard<std::mutex> lock(m_progressMutex);
        m_copyDone = 1;
    }
    m_progressCond.notify_all();
}

void CProcessInfoHandle::setFinished() {
    {
        std::lock_guard<std::mutex> lock(m_progressMutex);
        m_finished = 1;
    }
    m_progressCond.notify_all();
}

bool CProcessInfoHandle::waitFinished(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(m_progressMutex);
    return m_progressCond.wait_for(lock, time, [this] { return m_finished.load() != 0; });
}

void CProcessInfoHandle::uploadFileProgress() {
    CThreadManager* threads = runningThreads();
    if (CActiveUploadDataThread* upload = threads ? threads->getActiveUploadThread() : nullptr)
        upload->uploadProtocolBlocks({DB_ImportFile}, m_processParam.requestSerial, m_request);
}

void CProcessInfoHandle::importProgressThread(int count) {
    using namespace std::chrono_literals;
    const uint16_t step = static_cast<uint16_t>(7000 / count);
    int transferSteps = 0, p = 0;
    while (p < count && transferSteps < 20) {
        if (waitFinished(1s)) return;
        if (!m_copyDone) {
            ++transferSteps;
            setTransfer(kFileRunning, static_cast<uint16_t>(step * transferSteps));
        } else {
            ++p;
            setProcessing(kFileRunning, static_cast<uint16_t>(step * p));
            uploadFileProgress();
        }
    }
    for (int k = 0; k < 180; ++k) {
        if (waitFinished(1s)) return;
        if (k > 178) continue;
        setProcessing(kFileRunning, static_cast<uint16_t>(step * p + 16 * (k + 1)));
        uploadFileProgress();
    }
}

void CProcessInfoHandle::importBackupFile() {
    // The model and the device's one import are this job's until it returns.
    const JobTurn::Claim turn = std::move(m_turn);
    m_copyDone = 0;
    m_finished = 0;
    const CConfigure config;
    zelvo::removeDir(config.getMasterControlImportDir());
    const std::string importDir = config.getMasterControlImportDir();  // made again
    std::thread progress([this] { importProgressThread(kImportProgressSteps); });

    CThreadManager* threads = runningThreads();
    CSaveProcessorParamThread* save = threads ? threads->getSaveParamThread() : nullptr;
    bool loaded = false;
    {
        // No package is made from the start of the load to the save of
        // everything after it.
        CSaveHold hold(save);
        const std::string source = zelvo::joinPath(config.getWebImportDir(), kImportedBackup);
        if (!copyImportedFile(source, zelvo::joinPath(importDir, kImportedBackup), packagebounds::kMaxPackageBytes)) {
            setTransfer(kFileFailed, kFileComplete);
        } else {
            zelvo::removeRegularFile(source);
            setCopyDone();
            setTransfer(kFileDone, kFileComplete);
            if (CLoadPresetSceneCyclicallyThread* cyclic = importCyclicThread()) cyclic->pending();
            CLoadAllParam loader;
            loader.setImportMode(true);
            loader.setDualDeviceBackup(m_processParam.dualDeviceBackup);
            loaded = loader.backUpLoadParam(kImportedBackup, config.getTmpDir(), importDir);
        }
        setFinished();
        progress.join();
        if (loaded) {
            setProcessing(kFileDone, kFileComplete);
            spdlog::info("importBackupFile success!");
        } else {
            setProcessing(kFileFailed, kFileComplete);
            spdlog::error("importBackupFile failed!");
        }
        uploadFileProgress();
        if (CActiveUploadDataThread* upload = threads ? threads->getActiveUploadThread() : nullptr)
            upload->uploadAllBoards();
        if (save) save->requestSaveAllParam();
    }
    if (CLoadPresetSceneCyclicallyThread* cyclic = importCyclicThread()) cyclic->refreshCycleState();
}

void CProcessInfoHandle::importUpgradeFile() {
    using namespace std::chrono_literals;
    // The staged files and the device's one import are this job's until it returns.
    const JobTurn::Claim turn = std::move(m_turn);
    m_copyDone = 0;
    m_finished = 0;
    IUpgradeFileManager* files = upgradeFiles();
    std::thread progress([this] { importProgressThread(kImportProgressSteps); });
    const CConfigure config;
    bool staged = false;
    uint8_t result = IUpgradeFileManager::kNoCheckResult;
    {
        // The job holds its turn (the staged files and the one import or
        // export), so no chip selection is accepted meanwhile; an upgrade
        // claimed or running outside it by the time the copy is made keeps
        // the package it writes from, and the copy goes: refused, nothing
        // staged. The import's state is forgotten only once that is known.
        std::lock_guard<std::mutex> oneAtATime(g_stagingMutex);
        SArrival arrival(config.getWebUpgradeDir() + kImportedFirmware, kKeptFirmware);
        if (!refusedWhileUpgrading(kKeptFirmware) && arrival.copy(IUpgradeFileManager::kMaxImportFileBytes)) {
            if (!files->resetImportStateOfHeldImport()) {
                ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} refused, the staged package is kept", __func__,
                                  kKeptFirmware);
            } else if (arrival.putInPlace(IUpgradeFileManager::kMaxImportFileBytes)) {
                staged = true;
                setCopyDone();
                setTransfer(kFileDone, kFileComplete);
                // This import's own result, of the package it put in place.
                result = files->parseHeldPackage(arrival.kept);
            }
        }
    }
    if (!staged) {
        setCopyDone();
        setTransfer(kFileFailed, kFileComplete);
    }
    setFinished();
    progress.join();
    if (result != 0) {
        setProcessing(kFirmwareCheckFailed, kFileComplete);
        // A host may import a missing or wrong file as often as it likes.
        ZELVO_LOG_LIMITED(spdlog::level::err, "parseUpgradeFile failed!");
    } else {
        setProcessing(kFileDone, kFileComplete);
        // As often as a host imports the package again.
        ZELVO_LOG_LIMITED(spdlog::level::info, "ImportUpgradeFile success!");
    }
    uploadFileProgress();
    std::this_thread::sleep_for(5ms);
    CThreadManager* threads = runningThreads();
    if (CActiveUploadDataThread* upload = threads ? threads->getActiveUploadThread() : nullptr)
        upload->uploadProtocolBlocks({DB_UpgradeFwInfo}, m_processParam.requestSerial, m_request);
}

void CProcessInfoHandle::importLogoFileInfo() {
    // The staged files and the device's one import are this job's until it returns.
    const JobTurn::Claim turn = std::move(m_turn);
    spdlog::info("importLogoFileInfo start!!!");
    upgradeFiles()->resetImportStateOfHeldImport();
    const CConfigure config;
    const bool staged =
        stageImportedFile(zelvo::joinPath(config.getWebFrontBoardUpgradeDir(), kImportedLogo), kImportedLogo,
                          kMaxLogoFileBytes);
    // A logo that could not be copied is reported as failed, not as done.
    setTransfer(staged ? kFileDone : kFileFailed, kFileComplete);
    uploadFileProgress();
    spdlog::info("importLogoFileInfo end!!!");
}

void CProcessInfoHandle::startExportProgress(CDeviceSimulatorHelper& h, const tagSRequesterLink& host) {
    h.getProcessorParam().beginFileProgress(host, 4, kFileRunning, kFileDone);
}

void CProcessInfoHandle::endRefusedExport(CDeviceSimulatorHelper& h, const tagSRequesterLink& host) {
    // Its own record only: the progress of the import or export running is
    // that job's host's.
    startExportProgress(h, host);
    h.getProcessorParam().setFileTransferProgress(host, kFileFailed, kFileComplete);
}

bool CProcessInfoHandle::beginExport(const std::vector<tagSRequesterLink>& hosts, JobTurn::Claim& claim) {
    claim = JobTurn::instance().tryTake(EJobKind::Export);
    if (claim) return true;
    ZELVO_LOG_LIMITED(spdlog::level::err, "The device is undergoing import or export operations");
    withLockedHelper([&hosts](CDeviceSimulatorHelper& h) {
        for (const tagSRequesterLink& host : hosts)
            h.getProcessorParam().setFileTransferProgress(host, kFileFailed, kFileComplete);
    });
    return false;
}

void CProcessInfoHandle::importExportBackup(const tagSProcessParam& param,
                                            const std::vector<tagSRequesterLink>& hosts) {
    // Every end of the export leaves a result in each of its hosts' records:
    // the file handed over, or a failure code.
    auto end = [&hosts](bool exported) {
        for (const tagSRequesterLink& host : hosts)
            setTransferOf(host, exported ? kFileDone : kFileFailed, kFileComplete);
    };
    const uint8_t type = static_cast<uint8_t>(param.backupType);
    if (type != 0 && type != 1) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "unknow backUp type");
        end(false);
        return;
    }
    const CConfigure config;
    const std::string exportDir = config.getExportDir();
    std::string package;
    for (const std::string& name : zelvo::listRegularFiles(exportDir)) {
        uint32_t idx = 0;
        if (COpProcessorParamFile::getIdxFromFileName(name, idx) && idx == param.backupId) {
            package = name;
            break;
        }
    }
    if (package.empty()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: no exported backup with id {}", "importExportBackup",
                          param.backupId);
        end(false);
        return;
    }
    zelvo::removeDir(config.getMasterControlExportDir());
    const std::string targetDir = config.getMasterControlExportDir();  // made again
    // The web server reads it; only the service writes it.
    zelvo::chmodGoRx(targetDir);
    const std::string source = zelvo::joinPath(exportDir, package);
    const std::string target = zelvo::joinPath(targetDir, package.substr(0, package.rfind("_idx")) + ".zip");
    if (!zelvo::copyRegularFile(source, target) || !zelvo::fsyncFile(target)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: could not copy {} to {}", "importExportBackup", source, target);
        zelvo::removeRegularFile(target);
        end(false);
        return;
    }
    // One line per package handed over, each a whole copy its host waited
    // its turn for: the lines that end a job that ran (an import's result,
    // a logo import's start and end, this one) stay whole, a record of work
    // done one job at a time; refusals go through the rate limit.
    spdlog::info("export back file:{} sucess", source);
    zelvo::chmodGoRx(target);
    zelvo::removeRegularFile(source);
    platform::runCommand("sync");
    end(true);
}
