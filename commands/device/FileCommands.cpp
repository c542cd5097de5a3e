// Files the host keeps on the device: an output group's quick file, the
// receiving-card parameter files and the upgrade files. The handlers check
// the request and hand the work to the job, manager or upgrader that owns it.
#include <spdlog/spdlog.h>

#include <memory>
#include <vector>

#include "commands/device/DeviceCommandHandlers.h"
#include "commands/device/DeviceSettingSupport.h"
#include "commands/device/RequestSource.h"
#include "core/ApplicationParts.h"
#include "core/CWorkerManager.h"
#include "core/LogRateLimit.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CRcvFileManager.h"
#include "device/IUpgradeFileManager.h"
#include "device/JobTurn.h"
#include "media/CProcessInfoHandle.h"
#include "media/CQuickFileOpHandle.h"
#include "protocol/FrameHexRows.h"
#include "protocol/HostAnswerResult.h"
#include "upgrade/CUpgradeFileManager.h"
#include "upgrade/CUpgradeManager.h"

namespace {

constexpr size_t kQuickFileHead = 36;
constexpr size_t kQuickFileInfo = 24;
// A quick-file write never carries more than one host frame holds.
constexpr uint32_t kQuickFileMaxOpLen = 16384;
constexpr uint8_t kQuickFileKind = 0;

constexpr uint8_t kQuickFileRead = 1;
constexpr uint8_t kQuickFileCrc = 2;
constexpr uint8_t kQuickFileWrite = 5;
constexpr uint8_t kQuickFileDelete = 6;

constexpr size_t kChipEntrySize = sizeof(tagSUDiskChipEntry);
constexpr size_t kImportSelectionBytes = 3;  // item (2 bytes), list kind

using devicecmd::setting::u32At;

// The range of a quick-file request stays inside the 32-bit file.
bool rangeFits(const CHostToArmBaseFrame& command, const std::vector<uint8_t>& head) {
    const uint64_t start = u32At(head, 24), length = u32At(head, 28);
    if (start + length <= UINT64_C(0xFFFFFFFF)) return true;
    ZELVO_LOG_LIMITED(spdlog::level::err, "{}: range refused, startAddr {}, opLen {}", command.getClassName(), start,
                      length);
    return false;
}

// A quick-file request names the one kind of file there is.
bool isQuickFileKind(const CHostToArmBaseFrame& command, uint8_t kind) {
    if (kind == kQuickFileKind) return true;
    ZELVO_LOG_LIMITED(spdlog::level::err, "{}: no quick file of kind {}: refused", command.getClassName(), +kind);
    return false;
}

void postQuickFileJob(CHostToArmBaseFrame& command, uint8_t op, std::vector<uint8_t> payload) {
    auto job = std::make_shared<CQuickFileOpHandle>(op, std::move(payload), false, command.hostSerial(),
                                                    makeRequesterLink(command.frame()));
    CQuickFileOpHandle::post(job);
}

// The file id a receiving-card file command names.
uint16_t fileIdOf(CHostToArmBaseFrame& command) {
    const auto p = command.copyPayload(2, 0);
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

CUpgradeManager* upgradeManager() { return isApplicationCreated() ? getUpgradeManager() : nullptr; }

}  // namespace

namespace devicecmd {

std::list<FrameWrapperPtr> deleteQuickFile(CHostToArmBaseFrame& command) {
    ZELVO_LOG_LIMITED(spdlog::level::info, "CHostToArmFrame000801 start...");
    auto p = command.copyPayload(kQuickFileInfo, 0);
    if (!isQuickFileKind(command, p[0])) return command.answeredWith(HostAnswer_InvalidParam);
    postQuickFileJob(command, kQuickFileDelete, std::move(p));
    return {};
}

std::list<FrameWrapperPtr> writeQuickFile(CHostToArmBaseFrame& command) {
    ZELVO_LOG_LIMITED(spdlog::level::info, "CHostToArmFrame000802 start...");
    const auto head = command.copyPayload(kQuickFileHead, 0);
    zelvo::logFrameHexRows(command.frame()->bytes());
    if (!isQuickFileKind(command, head[0])) return command.answeredWith(HostAnswer_InvalidParam);
    // The frame carries the opLen bytes it writes (its row's list).
    const uint32_t opLen = u32At(head, 28);
    if (opLen > kQuickFileMaxOpLen) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: write refused, opLen {} above {}", command.getClassName(), opLen,
                          kQuickFileMaxOpLen);
        return command.answeredWith(HostAnswer_InvalidParam);
    }
    if (!rangeFits(command, head)) return command.answeredWith(HostAnswer_InvalidParam);
    postQuickFileJob(command, kQuickFileWrite, command.copyPayload(kQuickFileHead + opLen, 0));
    return {};
}

std::list<FrameWrapperPtr> checkQuickFile(CHostToArmBaseFrame& command) {
    ZELVO_LOG_LIMITED(spdlog::level::info, "CHostToArmFrame000803 start...");
    auto p = command.copyPayload(kQuickFileHead, 0);
    if (!isQuickFileKind(command, p[0]) || !rangeFits(command, p)) return command.answeredWith(HostAnswer_InvalidParam);
    postQuickFileJob(command, kQuickFileCrc, std::move(p));
    return {};
}

std::list<FrameWrapperPtr> readQuickFile(CHostToArmBaseFrame& command) {
    ZELVO_LOG_LIMITED(spdlog::level::info, "CHostToArmFrame000804 start...");
    auto p = command.copyPayload(32, 0);
    if (!isQuickFileKind(command, p[0]) || !rangeFits(command, p)) return command.answeredWith(HostAnswer_InvalidParam);
    postQuickFileJob(command, kQuickFileRead, std::move(p));
    return {};
}

// The manager accepts or refuses the job before the host's next frame is
// read: an accepted one already reads as running in a block read behind it.
std::list<FrameWrapperPtr> importRcvFiles(CHostToArmBaseFrame&) {
    helper().getRcvFileManager().request(EJobKind::RcvImport, 0);
    return {};
}

std::list<FrameWrapperPtr> sendRcvFile(CHostToArmBaseFrame& command) {
    helper().getRcvFileManager().request(EJobKind::RcvSend, fileIdOf(command));
    return {};
}

std::list<FrameWrapperPtr> saveRcvFile(CHostToArmBaseFrame& command) {
    helper().getRcvFileManager().request(EJobKind::RcvSave, fileIdOf(command));
    return {};
}

std::list<FrameWrapperPtr> deleteRcvFile(CHostToArmBaseFrame& command) {
    helper().getRcvFileManager().request(EJobKind::RcvDelete, fileIdOf(command));
    return {};
}

std::list<FrameWrapperPtr> importUDiskUpgradeFile(CHostToArmBaseFrame& command) {
    const auto p = command.copyPayload(kImportSelectionBytes, 0);
    const uint16_t item = static_cast<uint16_t>(p[0] | p[1] << 8);
    IUpgradeFileManager& files = helper().getUpgradeFileManager();
    files.resetImportState();
    // Refused for another job's turn, it is answered busy where it asks: the
    // import status in block 0x6e is the running job's, not this one's.
    if (!files.importUDiskFile(item, p[2] != 0)) command.send(command.host_answer_immediately(HostAnswer_Busy, 0));
    return {};
}

std::list<FrameWrapperPtr> upgradeUDiskChips(CHostToArmBaseFrame& command) {
    const auto head = command.copyPayload(3, 0);
    const size_t count = head[1];
    const auto records = command.copyPayload(count * kChipEntrySize, 3);
    std::vector<tagSUDiskChipEntry> chips(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* r = records.data() + i * kChipEntrySize;
        chips[i].boardSlot = static_cast<uint16_t>(r[0] | r[1] << 8);
        chips[i].boardType = r[2];
        chips[i].third = r[3];
        chips[i].chipType = r[4];
        chips[i].chipIndex = r[5];
    }
    // Accepted, it answers nothing of its own: its chips' progress goes out
    // in block 0x6d. Refused, it is answered where it asks (busy, or a chip
    // the staged package lacks) and its chips read "not started" in block
    // 0x6d; block 0x60's busy flags say which job holds the staged files.
    switch (helper().getUpgradeFileManager().startUDiskFwUpgrade(chips, command.hostSerial(),
                                                                 makeRequesterLink(command.frame()))) {
        case EChipSelection::Started: return {};
        case EChipSelection::Busy: return command.answeredWith(HostAnswer_Busy);
        case EChipSelection::NoSuchChip: return command.answeredWith(HostAnswer_InvalidParam);
    }
    return {};
}

std::list<FrameWrapperPtr> upgradeByType(CHostToArmBaseFrame& command) {
    const auto p = command.copyPayload(3, 0);
    ZELVO_LOG_LIMITED(spdlog::level::info, "CHostToArmFrame00a104 : upgradeType {}", p[0]);
    const _stFrameWrapper& request = *command.frame();
    // The cascade MCU numbers the types from the system image; hosts from the logo.
    const int effective = isFromMcuCascadeLine(request) ? p[0] : p[0] + 1;
    const std::string source = requestSourceOf(request).text(request.channelType);
    switch (effective) {
        case 1: {
            // Only an image that was staged and checked, and still has the
            // checksum it was checked with, may replace the system. Reading
            // the whole image is a job: the host's thread is not held.
            IUpgradeFileManager* files = &helper().getUpgradeFileManager();
            auto job = std::make_shared<CProcessInfoHandle>();
            job->setCallback(
                [files, name = command.getClassName(), source] {
                    if (!files->isSystemImageReady()) {
                        ZELVO_LOG_LIMITED(spdlog::level::err,
                                          "{}: no checked system image staged, update refused ({})", name, source);
                        return;
                    }
                    ZELVO_LOG_LIMITED(spdlog::level::info, "{}: system image update requested by {}", name, source);
                    startRkImageUpdate();
                },
                tagSProcessParam{});
            CWorkerManager* workers = isApplicationCreated() ? getWorkerManager() : nullptr;
            if (!workers || !workers->run(job))
                ZELVO_LOG_LIMITED(spdlog::level::err, "{}: no worker for the system image update",
                                  command.getClassName());
            return {};
        }
        case 2:
        case 3: {
            CUpgradeManager* upgrades = upgradeManager();
            if (!upgrades) return {};
            // Refused while any upgrade runs: busy, that run's type and host kept.
            if (!upgrades->startFrontPanelFor(effective == 2,
                                              effective == 2 ? "/data/local/videoProcessor/update/logo.bmp"
                                                             : "/data/local/videoProcessor/update/utf8_fangzheng.bin",
                                              command.hostSerial(), makeRequesterLink(command.frame())))
                return command.answeredWith(HostAnswer_Busy);
            return {};
        }
        default:
            return {};
    }
}

}  // namespace devicecmd
