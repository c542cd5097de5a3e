// The work behind the backup thread's requests: manual and automatic
// backups, delete, restore, rename and export, with the progress estimate
// that runs beside a manual backup or a restore.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "core/ApplicationParts.h"
#include "core/CConfigure.h"
#include "core/CThreadManager.h"
#include "core/FileUtils.h"
#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/DataBlockCodes.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CHardwareMonitor.h"
#include "device/CImageLibInfo.h"
#include "device/CLoadPresetSceneCyclicallyThread.h"
#include "device/JobTurn.h"
#include "device/ModelServices.h"
#include "media/CArmToImageLibFrame.h"
#include "params/files/CBackUpFileOpHandle.h"
#include "params/files/CBaseSaveParam.h"
#include "params/files/CLoadAllParam.h"
#include "params/files/CParamBackUp.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "params/files/DurableFile.h"
#include "platform/DeviceRoot.h"
#include "platform/ShellRunner.h"

namespace {


// Takes the helper's lock itself, so call it without holding that lock.
void setBackUpBusy(int32_t id, bool busy) {
    withLockedHelper([&](CDeviceSimulatorHelper& h) { h.setWorkBusy(id, busy); });
}

// Null while the service's threads are not running; callers test the pointer before each use.
CLoadPresetSceneCyclicallyThread* backUpCyclicThread() {
    CThreadManager* threads = runningThreads();
    return threads ? threads->getPresetCyclicThread() : nullptr;
}

// False when the service is stopping.
bool backUpPause(std::chrono::milliseconds time) { return waitUnlessStopping(time); }

// Waits for the model's turn on the backup thread (device/JobTurn.h): an
// import or another job that replaces the model ends first. Empty when the
// thread or the service stops meanwhile.
JobTurn::Claim takeModelTurn(EJobKind kind) {
    // The second argument ends the wait early: it turns true once the backup thread exists and is
    // no longer running. With no backup thread at all it stays false and does not end the wait.
    CParamBackUp* backUp = backupThread();
    return JobTurn::instance().take(kind, [backUp] { return backUp && !backUp->isRunning(); });
}

// Read by waitImbLibPackZipFlish, where 1 means the archive is finished and 255 that the wait goes
// on; other values end the wait.
uint32_t exportResultOfLibrary() {
    return withLockedHelper(
        [](CDeviceSimulatorHelper& h) { return h.getProcessorParam().getImageLibInfo().getImageLibExportResult(); });
}

}  // namespace

// The directories are read from the configuration once, so all steps of one operation use the same
// ones even if the configuration changes meanwhile. The requester is kept as a frame, since
// uploads answer it throughout the operation.
CBackUpFileOpHandle::CBackUpFileOpHandle(uint16_t hostSerial, const tagSRequesterLink& requester)
    : m_hostSerial(hostSerial), m_requester(makeRequesterFrame(requester)) {
    const CConfigure config;
    m_autoDir = config.getAutoBackUpDir();
    m_manualDir = config.getManualBackUpDir();
    m_tempDir = config.getTempBackUpDataDir();
    m_imageLibDir = config.getImageLibraryBackUpDir();
    m_exportDir = config.getExportDir();
}

// The number returned becomes the "_idx" of the next file stored in that directory. Kinds that
// store nothing in a backup directory get 0.
uint32_t CBackUpFileOpHandle::makeRoomForBackUp(int32_t kind) const {
    if (kind == EParamBackUpType_Manual) return makeRoomForBackUp(m_manualDir);
    if (kind == EParamBackUpType_Auto) return makeRoomForBackUp(m_autoDir);
    return 0;
}

// A key holds both a type and an id: the type picks the directory, the id the file in it. An
// unknown type gives an empty path, which callers take as "no such backup".
std::string CBackUpFileOpHandle::findBackUpFile(uint64_t fileKey) const {
    switch (getBackUpFileType(fileKey)) {
        case EBackUpFileType_Auto: return findBackUpFile(m_autoDir, getBackUpFileId(fileKey));
        case EBackUpFileType_Manual: return findBackUpFile(m_manualDir, getBackUpFileId(fileKey));
        default: return {};
    }
}

// Library archives are stored for manual backups only. They are found by the id of the package
// they belong to, so the same key leads to both files.
std::string CBackUpFileOpHandle::findImageLibBackUpFile(uint64_t fileKey) const {
    if (getBackUpFileType(fileKey) != EBackUpFileType_Manual) return {};
    return findBackUpFile(m_imageLibDir, getBackUpFileId(fileKey));
}

// Besides returning the estimate it stores it in m_backUpTime, from which the reporter takes its
// pace and the library wait its limit. It must therefore run before the reporter thread is
// started. Kinds other than restore and manual, and a restore whose file is not found, get
// kMinBackUpSeconds.
uint32_t CBackUpFileOpHandle::calculateBackUpPossessTime(int32_t kind, uint64_t fileKey) {
    uint32_t seconds = kMinBackUpSeconds;
    if (kind == EParamBackUpType_Restore) {
        const std::string path = findBackUpFile(fileKey);
        if (!path.empty()) {
            // A negative size counts as 0; cast to unsigned as it is, it would become a huge
            // length and push the estimate to its maximum.
            const uint64_t length = static_cast<uint64_t>(std::max<int64_t>(zelvo::getFileSize(path), 0));
            ZELVO_LOG_LIMITED(spdlog::level::info, "{} loadFilePath {} size {}", "calculateBackUpPossessTime", path,
                              static_cast<uint32_t>(length));
            seconds = restoreSeconds(length);
        }
    } else if (kind == EParamBackUpType_Manual) {
        uint64_t total = 0, used = 0;
        withLockedHelper([&](CDeviceSimulatorHelper& h) {
            h.getProcessorParam().getImageLibInfo().getImageLibStorageCapacity(total, used);
        });
        ZELVO_LOG_LIMITED(spdlog::level::info, "{} usedStoreSize {} ", "calculateBackUpPossessTime", used);
        seconds = manualBackUpSeconds(used);
    }
    // The upper bound also limits how long waitImbLibPackZipFlish can hold up a backup.
    m_backUpTime = std::min(seconds, kMaxBackUpSeconds);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{} backupTime {}", "calculateBackUpPossessTime", m_backUpTime);
    return m_backUpTime;
}

// State and progress share one 32-bit value: the state in the low 16 bits, the progress above
// them. State 14 with progress 10000 gives 10000 * 65536 + 14 = 655360014. A state above 65535
// would run into the progress.
void CBackUpFileOpHandle::setProcessProgress(int32_t process, uint32_t state, uint32_t progress) {
    withLockedHelper(
        [&](CDeviceSimulatorHelper& h) { h.getProcessorParam().setProcessState(process, state | progress << 16); });
}

void CBackUpFileOpHandle::uploadBlocks(const std::vector<uint16_t>& codes) {
    modelServices().uploadDeviceBlocks(codes, m_hostSerial, m_requester);
}

void CBackUpFileOpHandle::uploadProcess(int32_t process) {
    modelServices().uploadProcessInfo(process, m_hostSerial, m_requester);
}

// Runs on the reporter thread beside the work. It never sends 10000, the value for a finished
// operation: manualBackUp or restore sends that with the result after joining this thread. A
// stopping service ends it at the next pause.
void CBackUpFileOpHandle::sendProgressToHost(int32_t kind) {
    const int32_t process = kind == EParamBackUpType_Restore ? DeviceWork_BackupFile : DeviceWork_BackupRequest;
    const auto step = std::chrono::seconds(progressStepSeconds(m_backUpTime));
    // These five reports are paced by the estimate alone and do not look at m_stepRunning, so work
    // that ends early still has them sent before the join returns. A step of 0 seconds sends them
    // without a pause.
    for (uint32_t progress : {0u, 2000u, 4000u, 6000u, 8000u}) {
        setProcessProgress(process, 255, progress);
        uploadProcess(process);
        uploadBlocks({DB_ProcessorBasicInfo});
        if (step.count() > 0 && !backUpPause(step)) return;
    }
    uint32_t progress = 8000;
    for (;;) {
        // This operation's own step, not the busy flag: a restore queued
        // behind this one keeps the flag of restores set.
        const bool busy = m_stepRunning.load();
        // Past the estimate the progress creeps on by 100 a second: 8100, 8200 and so on, reaching
        // 9500 at the fifteenth pass and staying there. As the flag was read before this report,
        // one more report goes out after the work has ended.
        progress = std::min(progress + 100, 9500u);
        setProcessProgress(process, 255, progress);
        uploadProcess(process);
        ZELVO_LOG_LIMITED(spdlog::level::info, "{} slowImportPerctent {}  workNotFinishFlag {} ", "sendProgressToHost",
                          progress, busy);
        if (!busy) return;
        if (!backUpPause(std::chrono::seconds(1))) return;
    }
}

// Polls the library's result every two seconds for about m_backUpTime seconds. With 5 the budget
// runs 5, 3, 1, 0: three pauses, then the result is put back to 0 and the wait given up. Nothing
// is returned, so the caller goes on to pack whether or not the archive was finished.
void CBackUpFileOpHandle::waitImbLibPackZipFlish(int32_t kind) {
    if (kind != EParamBackUpType_Manual && kind != EParamBackUpType_Export) return;
    uint32_t budget = m_backUpTime;
    while (exportResultOfLibrary() != 1) {
        if (budget == 0) {
            withLockedHelper(
                [](CDeviceSimulatorHelper& h) { h.getProcessorParam().getImageLibInfo().setImageLibExportResult(0); });
            return;
        }
        budget = budget < 2 ? 0 : budget - 2;
        ZELVO_LOG_LIMITED(spdlog::level::info, "{} backUpTime {}", "waitImbLibPackZipFlish", budget);
        if (!backUpPause(std::chrono::seconds(2))) return;
        // Only 255 keeps the wait going; a result of 1 and any other value both end it here.
        if (exportResultOfLibrary() != 255) return;
    }
}

namespace {

// Everything, with the groups and boards of now.
SSaveParamRequest backUpAllParamRequest() {
    CThreadManager* threads = runningThreads();
    // Without a save thread the request comes from the static function instead, so a backup does
    // not depend on that thread.
    if (CSaveProcessorParamThread* save = threads ? threads->getSaveParamThread() : nullptr)
        return save->allParamRequest();
    return CSaveProcessorParamThread::deviceAllParamRequest();
}

}  // namespace

// Returns the path of a package in the temporary directory, which the caller stores elsewhere and
// removes, or an empty string when none was made. The order matters: take the model's turn, write
// the documents, give the turn back, run beforePacking, and only then pack.
std::string CBackUpFileOpHandle::generateBackUpPackage(EJobKind kind, const std::function<void()>& beforePacking) {
    // The model is read whole, as one state: no import or restore replaces
    // it while its documents are written.
    JobTurn::Claim turn = takeModelTurn(kind);
    // An empty claim means the wait was ended by a stop; reading the model without the turn could
    // mix two states of it.
    if (!turn) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: the backup thread stops, no backup package made",
                          "generateBackUpPackage");
        return {};
    }
    CSaveAllParam saver(backUpAllParamRequest(), m_tempDir);
    saver.setExportMode(true);
    {
        // The documents of boards out since the start live in the working
        // tree only; read while no save replaces it.
        CThreadManager* threads = runningThreads();
        CSaveProcessorParamThread* save = threads ? threads->getSaveParamThread() : nullptr;
        // The lock lives only for this block, so the save thread can use its tree again while the
        // backup's own documents are written. With no save thread an empty lock stands in.
        auto dirLock = save ? save->lockTempSaveDir() : std::unique_lock<std::mutex>();
        saver.takeStoredBoardDocuments(CConfigure().getTempSaveParamDir());
    }
    // The parameters are written first: what the library's export takes
    // meanwhile changes only the library archive packed with them.
    saver.saveParam(false, 0);
    // The documents are on disk in m_tempDir by now, so the model is no longer needed. Keeping the
    // turn through the library wait would block imports and other jobs for up to the whole
    // estimate.
    turn.release();
    // The library wait has to end before archiveSaveDir, which copies the library archive into the
    // tree before it zips it.
    if (beforePacking) beforePacking();
    std::string package;
    // A tree that lacks a document is not packed: restoring such a package would bring back only
    // part of the settings.
    if (saver.failed())
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: a parameter file was not written", "generateBackUpPackage");
    else
        package = saver.archiveSaveDir(0, true);
    // The tree goes whatever the outcome, so the next backup does not pack documents left from
    // this one.
    zelvo::removeDir(m_tempDir);
    if (package.empty()) ZELVO_LOG_LIMITED(spdlog::level::err, "{}: no backup package made", "generateBackUpPackage");
    return package;
}

// Moves `source` into the store: 0 stores a backup package, 1 the library archive that goes with
// it. The source is removed after a copy, a failed copy or a refused name; an unknown `what`
// leaves it alone. An empty `source`, from a package that was not made, gives false.
bool CBackUpFileOpHandle::manualGenerate(const std::string& source, const std::string& name, int what) {
    // For an archive this number is already the one after its package. If the package was stored
    // as idx 7, this gives 8 and the archive is named with 8 - 1 = 7, so one id finds both.
    // Storing an archive without its package just before would pair it with the wrong backup.
    const uint32_t idx = makeRoomForBackUp(EParamBackUpType_Manual);
    std::string target;
    if (what == 0) {
        target = zelvo::joinPath(m_manualDir, name + "_idx" + std::to_string(idx) + ".zip");
    } else if (what == 1) {
        // The package was stored just before: its idx is one below the next.
        target = zelvo::joinPath(m_imageLibDir,
                                 name + "_imageLibrary_idx" + std::to_string(idx == 0 ? 0 : idx - 1) + ".zip");
    } else {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} fileType error", "manualGenerate");
        return false;
    }
    // The name becomes part of a path, so it is checked before anything is written under it.
    if (!isSafeBackUpName(name)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: backup name refused: {}", "manualGenerate", name);
        zelvo::removeRegularFile(source);
        return false;
    }
    if (!zelvo::isRegularFile(source)) return false;
    const bool copied = zelvo::copyOwnFileDurably(
        what == 0 ? zelvo::EDurableWriter::ManualBackUp : zelvo::EDurableWriter::BackUpImageLibrary, source, target,
        "manualGenerate");
    if (!copied) ZELVO_LOG_LIMITED(spdlog::level::err, "{}: could not store {}", "manualGenerate", target);
    // Also reached after a failed copy: the temporary package is not kept for another try, and the
    // result tells the caller.
    zelvo::removeRegularFile(source);
    return copied;
}

// Automatic backups share one base name and differ by number only, such as "backup_idx3.zip". As
// in manualGenerate, the source is consumed once it exists.
bool CBackUpFileOpHandle::autoGenerate(const std::string& source) {
    const uint32_t idx = makeRoomForBackUp(EParamBackUpType_Auto);
    if (!zelvo::isRegularFile(source)) return false;
    const std::string target = zelvo::joinPath(m_autoDir, "backup_idx" + std::to_string(idx) + ".zip");
    const bool copied = zelvo::copyOwnFileDurably(zelvo::EDurableWriter::AutoBackUp, source, target, "autoGenerate");
    if (!copied) ZELVO_LOG_LIMITED(spdlog::level::err, "{}: could not store {}", "autoGenerate", target);
    zelvo::removeRegularFile(source);
    return copied;
}

// Removes the package and, for a manual backup, the library archive with the same id. One of the
// two being there is enough for true; false makes dealBackUpRequest skip its report to the host.
bool CBackUpFileOpHandle::deleteBackUpFiles(uint64_t fileKey) {
    bool found = false;
    for (const std::string& path : {findBackUpFile(fileKey), findImageLibBackUpFile(fileKey)}) {
        if (path.empty()) continue;
        found = true;
        zelvo::removeRegularFile(path);
    }
    return found;
}

// Expects the caller to hold the model's turn, as restore does, because the load replaces the
// model.
bool CBackUpFileOpHandle::restoreBackUp(uint64_t fileKey) {
    const std::string path = findBackUpFile(fileKey);
    if (path.empty()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: no backup of type {} id {}", "restoreBackUp",
                          getBackUpFileType(fileKey), getBackUpFileId(fileKey));
        return false;
    }
    CLoadAllParam loader;
    loader.setImportMode(true);
    const std::string dir = zelvo::getParentPath(path);
    // The loader wants name and directory apart; the + 1 skips the slash between them. For
    // "/b/x_idx3.zip" the directory "/b" has 2 characters and the name starts at 3.
    return loader.backUpLoadParam(path.substr(dir.size() + 1), CConfigure().getTmpDir(), dir);
}

// Only the package is renamed. Its library archive keeps the old name and is still found, because
// the lookup goes by id.
bool CBackUpFileOpHandle::renameBackUp(uint64_t fileKey, const std::string& newName) {
    const std::string path = findBackUpFile(fileKey);
    if (path.empty()) return false;
    if (!isSafeBackUpName(newName)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: backup name refused: {}", "renameBackUp", newName);
        return false;
    }
    const std::string dir = zelvo::getParentPath(path);
    const std::string target = zelvo::joinPath(dir, renamedBackUpName(path.substr(dir.size() + 1), newName));
    // The same name again counts as done. Without this line the next check would find the file
    // itself in the way and report a failure.
    if (target == path) return true;
    // A rename would silently replace a file already at the target, so an existing one refuses the
    // request.
    if (zelvo::isRegularFile(target) || !zelvo::renameFile(path, target)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: could not rename {} to {}", "renameBackUp", path, target);
        return false;
    }
    return true;
}

std::string CBackUpFileOpHandle::exportBackUp(const std::string& source, const std::string& fileName) {
    // Owns the temporary backup tree only; nothing of the model is written.
    CSaveAllParam saver(backUpAllParamRequest(), m_tempDir);
    return saver.generateExportBackupFile(source, fileName);
}

// The library export is started first and runs beside the writing of the parameters;
// generateBackUpPackage waits for it just before packing. The reporter thread covers everything
// from there until the files are stored.
void CBackUpFileOpHandle::manualBackUp(const std::string& name) {
    const uint32_t idx = makeRoomForBackUp(EParamBackUpType_Manual);
    CArmToImageLibFrame::exportImageLib(idx, "true", "");
    calculateBackUpPossessTime(EParamBackUpType_Manual, 0);
    setBackUpBusy(DeviceWork_BackupRequest, true);
    // Must be set before the reporter starts: its loop ends at the first pass that reads false.
    m_stepRunning = true;
    std::thread reporter([this] { sendProgressToHost(EParamBackUpType_Manual); });
    // The backup holds the parameters of its start, not of the end of the
    // wait for the library: a host changes them meanwhile.
    const std::string package =
        generateBackUpPackage(EJobKind::ManualBackup, [this] { waitImbLibPackZipFlish(EParamBackUpType_Manual); });
    const bool stored = manualGenerate(package, name, 0);
    // Comes after the package because its number is derived from the package's, and only if that
    // was stored, so no archive is left without a backup.
    if (stored) manualGenerate(platform::devicePath(CBaseSaveParam::kImageLibraryArchive), name, 1);
    setBackUpBusy(DeviceWork_BackupRequest, false);
    m_stepRunning = false;
    // The flag is cleared before this join, since the reporter's loop waits for it. The join comes
    // before the final report, so a late 9500 cannot overwrite the 10000 sent below.
    reporter.join();
    // A backup that was not stored is reported as failed, not as done.
    setProcessProgress(DeviceWork_BackupRequest, stored ? 0 : 14, 10000);
    uploadProcess(DeviceWork_BackupRequest);
}

// Loads a backup into the model, saves it, and only then reports the result. No path returns
// early, so the busy flag, the reporter and the cyclic thread are all put back after a failure
// too.
void CBackUpFileOpHandle::restore(uint64_t fileKey) {
    // The model is this restore's until it is loaded and pushed: an import
    // or a backup begun meanwhile waits for its end.
    const JobTurn::Claim turn = takeModelTurn(EJobKind::Restore);
    // The hold lives to the end of the function, past the load, the save and the uploads.
    CThreadManager* threads = runningThreads();
    CSaveHold hold(threads ? threads->getSaveParamThread() : nullptr);
    // Paired with refreshCycleState at the end of the function.
    if (CLoadPresetSceneCyclicallyThread* cyclic = backUpCyclicThread()) cyclic->pending();
    calculateBackUpPossessTime(EParamBackUpType_Restore, fileKey);
    setBackUpBusy(DeviceWork_BackupFile, true);
    m_stepRunning = true;
    std::thread reporter([this] { sendProgressToHost(EParamBackUpType_Restore); });
    // An empty turn, from a stopping thread, skips the load; the operation then ends as failed
    // with state 14.
    bool restored = turn && restoreBackUp(fileKey);
    // The model it brought is on disk before its host reads it done (busy
    // flag 15 clear, the result): a power cut after that keeps the restore.
    CSaveProcessorParamThread* save = threads ? threads->getSaveParamThread() : nullptr;
    // After a good load the save is done here and its failure turns the restore into a failed one.
    // After a failed load a save is only requested, and its outcome does not change what is
    // reported.
    if (restored && save && !save->saveAllParamNow()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "restore: the restored settings could not be saved");
        restored = false;
    } else if (!restored && save) {
        save->requestSaveAllParam();
    }
    m_stepRunning = false;
    withLockedHelper([](CDeviceSimulatorHelper& h) {
        // Still busy while another restore waits its turn (set by its
        // command under this lock).
        CParamBackUp* backUp = backupThread();
        if (!backUp || !backUp->isRestoreWaiting()) h.setWorkBusy(DeviceWork_BackupFile, false);
    });
    // As in manualBackUp, the reporter has to be gone before the final state is written, or it
    // could overwrite it.
    reporter.join();
    setProcessProgress(DeviceWork_BackupFile, restored ? 0 : 14, 10000);
    uploadProcess(DeviceWork_BackupFile);
    uploadBlocks({DB_DATABACKUP});
    // All boards are sent whether or not the restore succeeded, so the host sees the model as it
    // now is.
    if (CActiveUploadDataThread* upload = threads ? threads->getActiveUploadThread() : nullptr)
        upload->uploadAllBoards(m_hostSerial, m_requester);
    if (CLoadPresetSceneCyclicallyThread* cyclic = backUpCyclicThread()) cyclic->refreshCycleState();
}

// Puts the backup's library archive in the exchange place, lets the library process it, then
// builds the export file from the stored package. exportBackUp packs whatever lies in the exchange
// place, so that step must come last.
void CBackUpFileOpHandle::exportFile(uint64_t fileKey) {
    CParamBackUp* backUp = backupThread();
    if (backUp) backUp->setBackupComplete(false);
    const std::string exchange = platform::devicePath(CBaseSaveParam::kImageLibraryArchive);
    const std::string archive = findImageLibBackUpFile(fileKey);
    if (!archive.empty() &&
        zelvo::copyOwnFileDurably(zelvo::EDurableWriter::ImageLibraryArchive, archive, exchange, "exportFile")) {
        zelvo::chmodGoRx(exchange);
        CArmToImageLibFrame::exportImageLib(getBackUpFileId(fileKey), "false", exchange);
        // Keeps exportBackUp from packing the exchange file while the library still works on it.
        waitImbLibPackZipFlish(EParamBackUpType_Export);
    } else {
        // An automatic backup has no archive: it goes without one, and no
        // library of another backup may ride along.
        ZELVO_LOG_LIMITED(spdlog::level::err, "copy src image:{} to target image:{} Failed", archive, exchange);
        zelvo::removeRegularFile(exchange);
    }
    // The export keeps the backup's own file name: "/b/x_idx2.zip" is exported as "x_idx2.zip".
    const std::string package = findBackUpFile(fileKey);
    if (package.empty()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: no backup of type {} id {}", "exportBackUp",
                          getBackUpFileType(fileKey), getBackUpFileId(fileKey));
    } else if (exportBackUp(package, package.substr(package.rfind('/') + 1)).empty()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: no export file made of {}", "exportBackUp", package);
    }
    // The waiting job wakes either way and finds the file, or none.
    if (backUp) backUp->setBackupComplete(true);
}

// A restore has already sent its own blocks, so it gets only the sync. The storage usage is worked
// out again only for a new manual backup or the deletion of one.
void CBackUpFileOpHandle::closeRequest(int32_t kind, uint64_t fileKey) {
    if (kind != EParamBackUpType_Restore) {
        uploadBlocks({DB_ProcessorBasicInfo, DB_DATABACKUP});
        if (kind == EParamBackUpType_Manual ||
            (kind == EParamBackUpType_Delete && getBackUpFileType(fileKey) == EBackUpFileType_Manual)) {
            // The lock covers only fetching the monitor; the update itself runs after its release
            // and cannot count on the helper staying locked.
            withLockedHelper([](CDeviceSimulatorHelper& h) { return &h.getHardwareMonitor(); })
                ->updateBackupStorageUsage();
            uploadBlocks({DB_DeviceMonitoringInfo});
        }
    }
    // Flushes the file system's buffers, so that a removal or rename reported to the host also
    // outlasts a power cut.
    platform::runCommand("sync");
}

// Entry point for one request. `name` is used by manual backup and rename only, `fileKey` by the
// kinds that work on an existing backup. Only delete and rename can leave `changed` false; manual
// backup and restore report their failures through the process state instead.
void CBackUpFileOpHandle::dealBackUpRequest(const std::string& name, int32_t kind, uint64_t fileKey) {
    // A delete or rename that found nothing to do (a request before it took
    // the backup) changed nothing: no report tells the host otherwise.
    bool changed = true;
    switch (kind) {
        case EParamBackUpType_Manual: manualBackUp(name); break;
        case EParamBackUpType_Delete:
            changed = deleteBackUpFiles(fileKey);
            if (changed) CArmToImageLibFrame::deleteImageLibBackUsage(getBackUpFileId(fileKey));
            break;
        case EParamBackUpType_Restore: restore(fileKey); break;
        // Runs without a reporter, a library export or a beforePacking step, so it packs the
        // library archive as it lies in the exchange place.
        case EParamBackUpType_Auto: autoGenerate(generateBackUpPackage(EJobKind::AutoBackup)); break;
        case EParamBackUpType_Rename: changed = renameBackUp(fileKey, name); break;
        case EParamBackUpType_Export: exportFile(fileKey); break;
        default: break;
    }
    if (changed) {
        closeRequest(kind, fileKey);
    } else {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: kind {}: no backup of type {} id {} was changed", __func__, kind,
                          getBackUpFileType(fileKey), getBackUpFileId(fileKey));
    }
}
