// The import and export jobs of the host's file notices: a parameter backup
// package loaded into the running device, a firmware package staged and
// checked, a front-panel logo staged, and an exported backup handed to the
// web server's export folder. Each reports through the file progress record
// (block 0x78); every failure ends in a failure code, never "running".
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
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
#include "platform/ShellRunner.h"
#include "upgrade/BmpReader.h"
#include "upgrade/StagedArrival.h"

namespace {

constexpr const char* kImportedBackup = "backup.zip";
constexpr const char* kImportedFirmware = "upgrade.fw";
constexpr const char* kKeptFirmware = "Quend.upgrade.fw";
constexpr const char* kImportedLogo = "logo.bmp";
constexpr uint8_t kExportOperation = 4;
constexpr uint8_t kFileRunning = 255;
constexpr uint8_t kFileDone = 0;
constexpr uint8_t kFileFailed = 14;
constexpr uint8_t kFirmwareCheckFailed = 5;
constexpr uint16_t kFileComplete = 10000;
constexpr int kImportProgressSteps = 50;

void setTransferOf(const tagSFileProgressTicket& job, uint8_t result, uint16_t progress) {
    withLockedHelper(
        [&](CDeviceSimulatorHelper& h) { h.getProcessorParam().setFileTransferProgress(job, result, progress); });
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
bool copyDone(int error) {
    if (error == 0) return true;
    ZELVO_LOG_LIMITED(spdlog::level::err, "DCopyFile failed! {}", std::strerror(error));
    return false;
}

bool copyImportedFile(const std::string& source, const std::string& target, uint64_t maxBytes) {
    return copyDone(zelvo::copyFileDurably({"", source}, target, maxBytes, "DCopyFile"));
}

// A file of a web import folder on its way into the update folder as
// `keptName` (upgrade/StagedArrival.h: one staging at a time, skipped while
// the kept file is the unchanged copy of the unchanged source).
struct SWebArrival : CStagedArrival {
    SWebArrival(const std::string& source, const std::string& keptName)
        : CStagedArrival({"", source}, zelvo::joinPath(CConfigure().getUpdateDir(), keptName), "DCopyFile") {}
    bool copyIn(uint64_t maxBytes) { return copyDone(copy(maxBytes)); }
    bool putIn(uint64_t maxBytes) { return copyDone(putInPlace(*upgradeFiles(), maxBytes)); }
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
    SWebArrival arrival(source, keptName);
    if (refusedWhileUpgrading(keptName)) return false;
    return arrival.copyIn(maxBytes) && arrival.putIn(maxBytes);
}

}  // namespace

void CProcessInfoHandle::setTransfer(uint8_t result, uint16_t progress) const {
    setTransferOf(m_processParam.progress, result, progress);
}

void CProcessInfoHandle::setProcessing(uint8_t result, uint16_t progress) const {
    withLockedHelper([&](CDeviceSimulatorHelper& h) {
        h.getProcessorParam().setFileProcessProgress(m_processParam.progress, result, progress);
    });
}

void CProcessInfoHandle::endUnrun() {
    setTransfer(kFileFailed, kFileComplete);
    setProcessing(kFileFailed, kFileComplete);
    uploadFileProgress();
}

bool CProcessInfoHandle::isImportExportHeldOutsideTheTurn() {
    return JobTurn::instance().holders(JobState_ImportExport).empty() &&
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
    bool modelTouched = false;  // a load ran that was not refused whole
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
            modelTouched = loaded || !loader.wasRefused();
        }
        // The model it applied is on disk before its host reads it done: a
        // power cut after that keeps the import.
        // A load that failed part way saves what it changed as usual; one
        // refused whole, or never begun (no file), changed nothing to save.
        if (loaded && save && !save->saveAllParamNow()) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "importBackupFile: the imported settings could not be saved");
            loaded = false;
        } else if (!loaded && modelTouched && save) {
            save->requestSaveAllParam();
        }
        setFinished();
        progress.join();
        if (loaded) {
            setProcessing(kFileDone, kFileComplete);
            spdlog::info("importBackupFile success!");
        } else {
            setProcessing(kFileFailed, kFileComplete);
            ZELVO_LOG_LIMITED(spdlog::level::err, "importBackupFile failed!");
        }
        uploadFileProgress();
        if (CActiveUploadDataThread* upload = threads ? threads->getActiveUploadThread() : nullptr)
            upload->uploadAllBoards();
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
        SWebArrival arrival(config.getWebUpgradeDir() + kImportedFirmware, kKeptFirmware);
        if (!refusedWhileUpgrading(kKeptFirmware) && arrival.copyIn(IUpgradeFileManager::kMaxImportFileBytes)) {
            if (!files->resetImportStateOfHeldImport()) {
                ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} refused, the staged package is kept", __func__,
                                  kKeptFirmware);
            } else if (arrival.putIn(IUpgradeFileManager::kMaxImportFileBytes)) {
                staged = true;
                setCopyDone();
                setTransfer(kFileDone, kFileComplete);
                // This import's own result, of the package it put in place.
                result = files->parseHeldPackage(arrival.kept());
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
    ZELVO_LOG_LIMITED(spdlog::level::info, "importLogoFileInfo start!!!");
    upgradeFiles()->resetImportStateOfHeldImport();
    const CConfigure config;
    const bool staged =
        stageImportedFile(zelvo::joinPath(config.getWebFrontBoardUpgradeDir(), kImportedLogo), kImportedLogo,
                          kMaxLogoFileBytes);
    // A logo that could not be copied is reported as failed, not as done.
    // Staging is all there is to it: both halves of its record end here, so
    // no record of a logo import reads running for good.
    setTransfer(staged ? kFileDone : kFileFailed, kFileComplete);
    setProcessing(staged ? kFileDone : kFileFailed, kFileComplete);
    uploadFileProgress();
    // The web folder's logo stays where it is: a host can stage it again
    // and again. Its host reads the end in its own record.
    ZELVO_LOG_LIMITED(spdlog::level::info, "importLogoFileInfo end!!!");
}

void CProcessInfoHandle::startExportProgress(CDeviceSimulatorHelper& h, const tagSFileProgressTicket& reserved) {
    h.getProcessorParam().beginFileProgress(reserved, kExportOperation, kFileRunning, kFileDone);
}

void CProcessInfoHandle::endRefusedExport(CDeviceSimulatorHelper& h, const tagSRequesterLink& host) {
    // Its own record or a free place only: the progress of the import or
    // export running, and another host's result, are those hosts' own.
    h.getProcessorParam().endRefusedFileProgress(host, {kExportOperation, kFileFailed, kFileComplete, kFileDone, 0});
}

void CProcessInfoHandle::endExports(const std::vector<tagSFileProgressTicket>& hosts) {
    withLockedHelper([&hosts](CDeviceSimulatorHelper& h) {
        for (const tagSFileProgressTicket& host : hosts)
            h.getProcessorParam().setFileTransferProgress(host, kFileFailed, kFileComplete);
    });
}

bool CProcessInfoHandle::beginExport(const std::vector<tagSFileProgressTicket>& hosts, JobTurn::Claim& claim,
                                     const std::function<bool()>& giveUp) {
    // A job of the turn that gives the claim back clears the flag a moment
    // after it leaves the holders: only a flag still set a little later is
    // held outside the turn.
    bool outside = isImportExportHeldOutsideTheTurn();
    for (int look = 0; outside && look < 3; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        outside = isImportExportHeldOutsideTheTurn();
    }
    if (!outside) claim = JobTurn::instance().take(EJobKind::Export, giveUp);
    if (claim) return true;
    ZELVO_LOG_LIMITED(spdlog::level::err, "The device is undergoing import or export operations");
    endExports(hosts);
    return false;
}

void CProcessInfoHandle::importExportBackup(const tagSProcessParam& param,
                                            const std::vector<tagSFileProgressTicket>& hosts) {
    // Every end of the export leaves a result in each of its hosts' records:
    // the file handed over, or a failure code.
    auto end = [&hosts](bool exported) {
        for (const tagSFileProgressTicket& host : hosts)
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
    if (!zelvo::copyOwnFileDurably(zelvo::EDurableWriter::ExportHandOver, source, target, "importExportBackup")) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: could not copy {} to {}", "importExportBackup", source, target);
        end(false);
        return;
    }
    // One line per package handed over, each a whole copy its host waited
    // its turn for: the lines that end a job that took a file away (a
    // backup import that loaded, this one) stay whole, a record of work done
    // one job at a time; a logo import (its file stays) and an import that
    // found nothing to take go through the rate limit.
    spdlog::info("export back file:{} sucess", source);
    zelvo::chmodGoRx(target);
    zelvo::removeRegularFile(source);
    platform::runCommand("sync");
    end(true);
}
