// Data backups (schedule, manual backup, rename, restore, delete, the
// dual-device switch) and the file import and export notices. The handlers
// check the limits and hand the work to the backup thread or to a job; those
// report the outcome to the requester later.
#include <spdlog/spdlog.h>

#include <cstring>
#include <memory>
#include <string>

#include "commands/device/DeviceCommandHandlers.h"
#include "core/ApplicationParts.h"
#include "core/CThreadManager.h"
#include "core/Backlog.h"
#include "core/CWorkerManager.h"
#include "core/LogRateLimit.h"
#include "platform/Charset.h"
#include "device/DataBlockCodes.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CHardwareMonitor.h"
#include "device/CImageLibInfo.h"
#include "device/JobTurn.h"
#include "media/CArmToImageLibFrame.h"
#include "media/CProcessInfoHandle.h"
#include "params/files/CBackUpFileOpHandle.h"
#include "params/files/CParamBackUp.h"
#include "protocol/FrameHexRows.h"
#include "protocol/HostAnswerResult.h"

namespace {

constexpr size_t kMaxManualBackups = 5;
constexpr size_t kBackupNameWidth = 32;

constexpr uint32_t kBackupAccepted = 0;
constexpr uint32_t kBackupInvalid = 10;
constexpr uint32_t kBackupNoRoom = 12;

// Import file types of 001c01, also the operation types of the progress record.
constexpr uint8_t kImportUpgradeFile = 0;
constexpr uint8_t kImportLogo = 2;
constexpr uint8_t kImportBackup = 4;
constexpr uint8_t kImportRunning = 255;



uint32_t fieldU32(const std::vector<uint8_t>& p, size_t at) {
    return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | static_cast<uint32_t>(p[at + 3]) << 24;
}
uint16_t fieldU16(const std::vector<uint8_t>& p, size_t at) { return static_cast<uint16_t>(p[at] | p[at + 1] << 8); }

// A GB2312 name field as UTF-8 (ended at its first NUL).
std::string nameField(const std::vector<uint8_t>& p, size_t at) {
    const char* field = reinterpret_cast<const char*>(p.data() + at);
    return zelvo::gb2312ToUtf8(std::string(field, strnlen(field, kBackupNameWidth)));
}

// Whether the backup a rename or delete names is there: its package, or for
// a delete its image-library archive alone too. One that is not is refused
// (10) and nothing is asked of the backup thread or the image library.
bool namesABackup(CHostToArmBaseFrame& command, uint64_t key, bool archiveToo) {
    const CBackUpFileOpHandle files({}, {});
    if (!files.findBackUpFile(key).empty() || (archiveToo && !files.findImageLibBackUpFile(key).empty())) return true;
    CHostToArmBaseFrame::logRefusal(fmt::format("{}: no backup of type {} id {}: refused", command.getClassName(),
                                                getBackUpFileType(key), getBackUpFileId(key)));
    return false;
}

// A request the backup thread has no room for (its queue, or this host's
// share of it, is full) or that finds no backup thread: answered 12, and
// nothing is queued.
std::list<FrameWrapperPtr> queueRefused(CHostToArmBaseFrame& command) {
    CHostToArmBaseFrame::logRefusal(fmt::format("{}: the backup queue has no room: refused", command.getClassName()));
    return command.answeredWith(kBackupNoRoom);
}

// The image-library part of a backup or export starts afresh.
void resetImageLibExport() {
    CImageLibInfo& library = helper().getProcessorParam().getImageLibInfo();
    library.setImageLibExportResult(0);
    library.clearImageLibExportFilePath();
    library.resetImageLibImportIdMap();
}

tagSProcessParam processParamOf(CHostToArmBaseFrame& command) {
    tagSProcessParam param;
    param.requestSerial = command.hostSerial();
    param.requester = makeRequesterLink(command.frame());
    return param;
}

// The import waits its turn (device/JobTurn.h) in the order the commands
// came, and is posted once the states it needs are its own; meanwhile its
// host reads its record as running at 0.
void postImportWhenItsTurnComes(CHostToArmBaseFrame& command, EJobKind kind, const tagSRequesterLink& host,
                                const std::shared_ptr<CProcessInfoHandle>& job) {
    job->setRequestFrame(command.frame());
    const bool queued = JobTurn::instance().whenTurnFor(
        kind, host, [job, who = command.getClassName(), sender = zelvo::currentBacklogSender(),
               code = zelvo::currentBacklogCommand()](JobTurn::Claim claim) {
            // Charged to the host whose command it is, as a job posted by it.
            zelvo::ScopedBacklogSender scope(sender);
            zelvo::ScopedBacklogCommand commandScope(code);
            if (!claim) {
                ZELVO_LOG_LIMITED(spdlog::level::info, "{}: the service stops, the import waiting is dropped", who);
                job->endUnrun();
                return;
            }
            job->holdTurn(std::move(claim));
            CWorkerManager* workers = isApplicationCreated() ? getWorkerManager() : nullptr;
            if (workers && workers->run(job)) return;
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: no worker for the file job", who);
            job->endUnrun();
        });
    if (!queued) job->endUnrun();
}

}  // namespace

namespace devicecmd {

std::list<FrameWrapperPtr> setDataBackupSchedule(CHostToArmBaseFrame& command) {
    zelvo::logFrameHexRows(command.frame()->bytes());
    const auto p = command.copyPayload(8, 0);
    const uint8_t power = p[0], frequency = p[4];
    const uint32_t timeOfDay = p[5] | p[6] << 8 | p[7] << 16;
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}:SDataBackUpParam power={} frequency={} time={}:{}:{}",
                      command.getClassName(), power, frequency,
                      p[5], p[6], p[7]);
    const bool changed = helper().getProcessorParam().setDataBackupParam(power, frequency, timeOfDay) == 1;
    if (power) {
        if (CParamBackUp* backup = backupThread()) {
            backup->setReplyInfo(command.hostSerial(), makeRequesterLink(command.frame()));
            backup->calcNextAutoBackUpTime();
        }
    }
    if (changed) command.saveBasicParamAndUploadBlocks({DB_DATABACKUP});
    return {};
}

std::list<FrameWrapperPtr> startManualBackup(CHostToArmBaseFrame& command) {
    const auto p = command.copyPayload(kBackupNameWidth, 0);
    const size_t fileNum = getManualBackupCount();
    const uint64_t remainSize = helper().getHardwareMonitor().getBackupStorageSize();
    ZELVO_LOG_LIMITED(spdlog::level::info, "{} fileNum:{} RemainSize:{}", command.getClassName(), fileNum, remainSize);
    if (fileNum >= kMaxManualBackups) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "The data backup capacity has reached its max 5 files");
        command.send(command.host_answer_immediately(kBackupNoRoom, 0));
        return {};
    }
    if (remainSize == 0) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "The data backup capacity has reached its maximum value");
        command.send(command.host_answer_immediately(kBackupNoRoom, 0));
        return {};
    }
    const std::string name = nameField(p, 0);
    if (!CBackUpFileOpHandle::isSafeBackUpName(name)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: backup name refused: {}", command.getClassName(), name);
        command.send(command.host_answer_immediately(kBackupInvalid, 0));
        return {};
    }
    resetImageLibExport();
    CParamBackUp* backup = backupThread();
    if (!backup) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: no backup thread, backup refused", command.getClassName());
        command.send(command.host_answer_immediately(kBackupNoRoom, 0));
        return {};
    }
    backup->setReplyInfo(command.hostSerial(), makeRequesterLink(command.frame()));
    // Backups accepted but not stored yet count against the limit too.
    switch (backup->setManualBackUpRequest(name, kMaxManualBackups - fileNum)) {
        case EBackUpRequestResult::Queued:
            command.send(command.host_answer_immediately(kBackupAccepted, 0));
            break;
        case EBackUpRequestResult::LimitReached:
            ZELVO_LOG_LIMITED(spdlog::level::err, "The data backup capacity has reached its max 5 files");
            command.send(command.host_answer_immediately(kBackupNoRoom, 0));
            break;
        case EBackUpRequestResult::QueueFull:
        case EBackUpRequestResult::Stopped:
            command.send(command.host_answer_immediately(kBackupNoRoom, 0));
            break;
    }
    return {};
}

std::list<FrameWrapperPtr> renameBackup(CHostToArmBaseFrame& command) {
    zelvo::logFrameHexRows(command.frame()->bytes());
    const auto p = command.copyPayload(40, 0);
    const uint8_t type = p[0];
    const uint32_t id = fieldU32(p, 4);
    const std::string name = nameField(p, 8);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}:SRenameBackUpFile backUpType:{} backUpFileId:{} name:{}",
                      command.getClassName(), type, id, name);
    if (!CBackUpFileOpHandle::isSafeBackUpName(name)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: backup name refused: {}", command.getClassName(), name);
        return command.answeredWith(kBackupInvalid);
    }
    if (!namesABackup(command, makeBackUpFileKey(type, id), false)) return command.answeredWith(kBackupInvalid);
    CParamBackUp* backup = backupThread();
    if (backup) backup->setReplyInfo(command.hostSerial(), makeRequesterLink(command.frame()));
    if (!backup || backup->setRenameRequest(makeBackUpFileKey(type, id), name) != EBackUpRequestResult::Queued)
        return queueRefused(command);
    return {};
}

std::list<FrameWrapperPtr> restoreBackup(CHostToArmBaseFrame& command) {
    zelvo::logFrameHexRows(command.frame()->bytes());
    const auto p = command.copyPayload(8, 0);
    const uint8_t type = p[0];
    const uint32_t id = fieldU32(p, 4);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{} backUpType:{} backUpFileId:{}", command.getClassName(), type, id);
    CParamBackUp* backup = backupThread();
    if (!backup) return queueRefused(command);
    // The restored package brings its image library with it.
    backup->setSkipImageLibLoad(0);
    backup->setReplyInfo(command.hostSerial(), makeRequesterLink(command.frame()));
    if (backup->setBackUpFileRequest(EParamBackUpType_Restore, makeBackUpFileKey(type, id)) !=
        EBackUpRequestResult::Queued)
        return queueRefused(command);
    return {};
}

std::list<FrameWrapperPtr> deleteBackup(CHostToArmBaseFrame& command) {
    zelvo::logFrameHexRows(command.frame()->bytes());
    const auto p = command.copyPayload(8, 0);
    const uint8_t type = p[0];
    const uint32_t id = fieldU32(p, 4);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}:SDeleteBackUpFile backUpType:{} backUpFileId:{}",
                      command.getClassName(), type, id);
    if (!namesABackup(command, makeBackUpFileKey(type, id), true)) return command.answeredWith(kBackupInvalid);
    CParamBackUp* backup = backupThread();
    if (backup) backup->setReplyInfo(command.hostSerial(), makeRequesterLink(command.frame()));
    if (!backup || backup->setDeleteRequest(makeBackUpFileKey(type, id)) != EBackUpRequestResult::Queued)
        return queueRefused(command);
    CArmToImageLibFrame::deleteImageLibBackUsage(id);
    return {};
}

std::list<FrameWrapperPtr> setDualDeviceBackup(CHostToArmBaseFrame& command) {
    zelvo::logFrameHexRows(command.frame()->bytes());
    const auto p = command.copyPayload(5, 0);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}: flag={}", command.getClassName(), p[0]);
    if (helper().getProcessorParam().setDualDeviceBackup(p[0] & 1))
        command.saveBasicParamAndUploadBlocks({DB_ProcessorBasicInfo});
    return {};
}

std::list<FrameWrapperPtr> noticeFileImport(CHostToArmBaseFrame& command) {
    const auto p = command.copyPayload(3, 0);
    const uint8_t fileType = p[0];
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}:SFileImportNotice, filetype:{}", command.getClassName(), fileType);
    zelvo::logFrameHexRows(command.frame()->bytes());
    CBasicData& basic = helper().getProcessorParam();

    auto job = std::make_shared<CProcessInfoHandle>();
    CProcessInfoHandle* self = job.get();
    std::function<void()> work;
    EJobKind kind = EJobKind::BackupImport;
    switch (fileType) {
        case kImportBackup:
            // The imported package brings its image library with it: told to
            // the loader when the accepted import's turn comes, so a refused
            // one leaves the flag as it is.
            work = [self] {
                if (CParamBackUp* backup = backupThread()) backup->setSkipImageLibLoad(0);
                self->importBackupFile();
            };
            break;
        case kImportLogo:
            work = [self] { self->importLogoFileInfo(); };
            kind = EJobKind::LogoImport;
            break;
        case kImportUpgradeFile:
            work = [self] { self->importUpgradeFile(); };
            kind = EJobKind::FirmwareImport;
            break;
        default:
            command.send(command.host_answer_immediately(kBackupInvalid, 0));
            return {};
    }
    tagSProcessParam param = processParamOf(command);
    // One import of a kind per host waits in line: a host that repeats it
    // meanwhile is answered busy, and its record and the line stay as they
    // are (the one waiting finds what the repeat would have).
    if (JobTurn::instance().hostWaits(kind, param.requester)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: this host's {} already waits for its turn, import refused",
                          command.getClassName(), jobKind(kind).name);
        command.send(command.host_answer_immediately(HostAnswer_Busy, 0));
        return {};
    }
    // The switch travels with the job: a refused import leaves it as it is.
    if (fileType == kImportBackup) param.dualDeviceBackup = p[1] & 1;
    // This host's next job begins: its record tells of this one from now on.
    // With every place holding a job under way it is refused, and nothing
    // changes.
    param.progress = basic.beginFileProgress(param.requester, fileType, kImportRunning, kImportRunning);
    if (!param.progress) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: every file-progress record tells of a job under way, import refused",
                          command.getClassName());
        command.send(command.host_answer_immediately(HostAnswer_Busy, 0));
        return {};
    }
    job->setCallback(std::move(work), param);
    postImportWhenItsTurnComes(command, kind, param.requester, job);
    return {};
}

std::list<FrameWrapperPtr> exportBackupFile(CHostToArmBaseFrame& command) {
    zelvo::logFrameHexRows(command.frame()->bytes());
    const auto p = command.copyPayload(8, 0);
    const uint8_t type = p[0];
    const uint32_t id = fieldU32(p, 4);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}: export backup file type:{}, id is {}", command.getClassName(), type,
                      id);
    tagSProcessParam param = processParamOf(command);
    param.backupType = type;
    param.backupId = id;
    // The device's one import or export claimed outside the turn: this
    // export would only be refused when its turn came. An import that holds
    // it or waits for it in the turn has the export wait behind it.
    if (CProcessInfoHandle::isImportExportHeldOutsideTheTurn()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "The device is undergoing import or export operations");
        CProcessInfoHandle::endRefusedExport(helper(), param.requester);
        command.send(command.host_answer_immediately(HostAnswer_Busy, 0));
        return {};
    }
    // With every place of the file-progress records holding a job under way
    // it is refused, and no record changes. Its ticket goes with the request;
    // its record begins once the backup thread took it (under the model
    // lock, before any step of it can write), so a refused request takes no
    // other host's place.
    CBasicData& basic = helper().getProcessorParam();
    if (!basic.canBeginFileProgress(param.requester)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: every file-progress record tells of a job under way, export refused",
                          command.getClassName());
        command.send(command.host_answer_immediately(HostAnswer_Busy, 0));
        return {};
    }
    param.progress = basic.reserveFileProgress(param.requester);
    // The export waits its turn on the backup thread behind the requests
    // before it; the device's one import or export at a time is claimed
    // when it begins, not here, so another host's export waits instead of
    // being refused, and the image-library state of a running one stays.
    // Exports of one backup waiting together are one pass: each of their
    // hosts' records is written.
    auto turn = std::make_shared<JobTurn::Claim>();
    SExportSteps steps;
    steps.begin = [turn](const SExportSteps::Hosts& hosts) {
        CParamBackUp* backUp = backupThread();
        if (!CProcessInfoHandle::beginExport(hosts, *turn, [backUp] { return backUp && !backUp->isRunning(); }))
            return false;
        withLockedHelper([](CDeviceSimulatorHelper&) { resetImageLibExport(); });
        return true;
    };
    steps.deliver = [param, turn](const SExportSteps::Hosts& hosts) {
        CProcessInfoHandle::importExportBackup(param, hosts);
        turn->release();
    };
    steps.dropped = [](const SExportSteps::Hosts& hosts) { CProcessInfoHandle::endExports(hosts); };
    CParamBackUp* backup = backupThread();
    if (backup) backup->setReplyInfo(command.hostSerial(), param.requester, param.progress);
    if (!backup || backup->setExportRequest(makeBackUpFileKey(type, id), std::move(steps)) !=
                       EBackUpRequestResult::Queued) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: export of type {} id {} refused", command.getClassName(), type,
                          id);
        CProcessInfoHandle::endRefusedExport(helper(), param.requester);
        command.send(command.host_answer_immediately(HostAnswer_Busy, 0));
        return {};
    }
    // This host's next job begins: its record tells of this one from now on.
    CProcessInfoHandle::startExportProgress(helper(), param.progress);
    return {};
}

std::list<FrameWrapperPtr> noticeBackgroundImport(CHostToArmBaseFrame& command) {
    zelvo::logFrameHexRows(command.frame()->bytes());
    const auto p = command.copyPayload(172, 0);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{} import backGround file groupID:{}, id mode:{}", command.getClassName(),
                      p[0], p[5]);
    return {};
}

std::list<FrameWrapperPtr> noticeOsdLogoImport(CHostToArmBaseFrame& command) {
    const auto p = command.copyPayload(200, 0);
    ZELVO_LOG_LIMITED(spdlog::level::info,
                      "{} import osd logo groupID:{}, switch:{}, show area x:{}, y:{}, w:{}, h:{}",
                      command.getClassName(),
                      p[0], p[172], fieldU16(p, 187), fieldU16(p, 189), fieldU16(p, 191), fieldU16(p, 193));
    return {};
}

}  // namespace devicecmd
