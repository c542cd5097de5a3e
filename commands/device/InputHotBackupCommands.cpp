// Input hot-backup pairs: add, enable one or all, modify, delete. Every
// change is saved with the basic parameters, reported as block 0x8b and
// pushed to the FPGA for every output group; a value already held changes
// nothing, and a pair that does not exist is refused.
#include <spdlog/spdlog.h>

#include "commands/device/DeviceSettingHandlers.h"
#include "commands/device/DeviceSettingSupport.h"
#include "core/LogRateLimit.h"
#include "device/DataBlockCodes.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/CPreviewBoardSimulator.h"
#include "protocol/HostAnswerResult.h"

using namespace devicecmd::setting;

namespace {

// Port type that reportMosaicInputs looks for to decide whether a board is reported.
constexpr uint8_t kMosaicInputPortType = 0x25;

// Types pushed when a pair is added, modified or deleted. Switching pairs on or off uses
// kSwitchTypes, which holds the same two and also 68 and 69.
const std::set<int> kPairTypes{50, 64};
const std::set<int> kSwitchTypes{50, 64, 68, 69};

// False (logged) when no pair has that id.
bool hasPair(const CHostToArmBaseFrame& command, uint8_t id) {
    // Run before the setters, so that an unknown id is answered as an invalid parameter and is not
    // mistaken for "nothing changed", which their false result means below.
    for (const tagSInputHotBackupInfo& pair : helper().getProcessorParam().getInputHotBackupInfo().pairs)
        if (pair.id == id) return true;
    CHostToArmBaseFrame::logRefusal(fmt::format("{}: no input hot-backup pair {}: refused", command.getClassName(), +id));
    return false;
}

// Writes three log lines, one for the pair and one for each video. The unary plus promotes small
// integers so that they print as numbers.
void logPair(const CHostToArmBaseFrame& command, uint8_t id, uint8_t enable, const tagSVideoId& main,
             const tagSVideoId& backup) {
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}::SAddInputHotBackupInfo backupId={}, enableHotBackup={}",
                      command.getClassName(), +id, +enable);
    ZELVO_LOG_LIMITED(spdlog::level::info, "masterVideo: slot={}, board={}, index={}", +main.slot, +main.boardType,
                      +main.videoIdx);
    ZELVO_LOG_LIMITED(spdlog::level::info, "backupVideo: slot={}, board={}, index={}", +backup.slot, +backup.boardType,
                      +backup.videoIdx);
}

// Boards with a mosaic input report their mosaic block again, and the preview
// board its signal and layer blocks, once per such board.
void reportMosaicInputs(CHostToArmBaseFrame& command) {
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    for (CInputBoardSimulator* board : sim->getInputBoardList(true)) {
        const auto ports = board->getInputPorts();
        // One matching port is enough to select the board. The port list may hold null entries,
        // hence the test before the type is read.
        const bool mosaic = std::any_of(ports.begin(), ports.end(), [](const CInputPortSimulator* port) {
            return port && port->getPortType() == kMosaicInputPortType;
        });
        if (!mosaic) continue;
        command.saveInputBoardParamAndUploadBlocks(board->getSlot(), board->getBoardType(),
                                                   {DB_InputBoardVideoMosaicInfo});
        // Sits inside the loop, so with two mosaic boards the preview blocks go out twice, and
        // with none not at all. A null preview board skips only this part.
        if (CPreviewBoardSimulator* preview = sim->getPreviewBoard(true))
            group00(command).savePreviewBoardParamAndUploadBlocks(
                preview->getSlot(), preview->getBoardType(), {DB_PreviewBoardSignalInfo, DB_PreviewBoardLayerInfo});
    }
}

}  // namespace

namespace devicecmd {

std::list<FrameWrapperPtr> addInputHotBackup(CHostToArmBaseFrame& command) {
    // Byte 0 is the enable flag, since the id is chosen here and not by the host;
    // modifyInputHotBackup has the id in byte 0 and the flag in byte 1. The main video starts at
    // byte 4 and the backup video at byte 10 in both.
    const auto p = command.copyPayload(16, 0);
    dumpRequest(command);
    CBasicData& basic = helper().getProcessorParam();
    // Filled by addInputHotBackup; the pair is then written under this id in a second call.
    uint8_t id = 0;
    // The pair limit (logged there): a host told nothing would count on a pair that is not there.
    if (!basic.addInputHotBackup(id)) return command.answeredWith(HostAnswer_ResourceExceed);
    tagSInputHotBackupInfo pair{};
    pair.id = id;
    pair.enable = p[0];
    pair.mainVideo = videoAt(p, 4);
    pair.backupVideo = videoAt(p, 10);
    // A new pair is a change, whatever it holds.
    basic.setInputHotBackupInfo(id, pair);
    logPair(command, id, p[0], pair.mainVideo, pair.backupVideo);
    command.saveBasicParamAndUploadBlocks({DB_InputHotBackup});
    pushToAllGroups(kPairTypes);
    return {};
}

std::list<FrameWrapperPtr> modifyInputHotBackup(CHostToArmBaseFrame& command) {
    const auto p = command.copyPayload(16, 0);
    dumpRequest(command);
    if (!hasPair(command, p[0])) return command.answeredWith(HostAnswer_InvalidParam);
    // The stored pair is replaced as a whole, enable flag and both videos, so the host must send
    // all values and not just the changed one.
    tagSInputHotBackupInfo pair{};
    pair.id = p[0];
    pair.enable = p[1];
    pair.mainVideo = videoAt(p, 4);
    pair.backupVideo = videoAt(p, 10);
    logPair(command, p[0], p[1], pair.mainVideo, pair.backupVideo);
    // Logged above either way, but a pair equal to the stored one ends here, without a save, a
    // report or a push to the FPGA.
    if (!helper().getProcessorParam().setInputHotBackupInfo(p[0], pair)) return {};
    command.saveBasicParamAndUploadBlocks({DB_InputHotBackup});
    pushToAllGroups(kPairTypes);
    return {};
}

std::list<FrameWrapperPtr> setInputSingleHotBackupEnable(CHostToArmBaseFrame& command) {
    const auto p = command.copyPayload(8, 0);
    dumpRequest(command);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}::SSetInputSingleHotBackupEnable backupId={}, enableHotBackup={}",
                      command.getClassName(), p[0],
                      p[1]);
    if (!hasPair(command, p[0])) return command.answeredWith(HostAnswer_InvalidParam);
    // The model is changed first, and everything after this line depends on that change: the save,
    // the mosaic report and the push would only repeat what is already held.
    if (!helper().getProcessorParam().setInputHotBackupEnable(p[0], p[1])) return {};
    command.saveBasicParamAndUploadBlocks({DB_InputHotBackup});
    // For a single pair the mosaic blocks are reported again only for ids 4 and 5;
    // setInputGlobalHotBackupEnable does so for any change, as it is not tied to one id.
    if (p[0] == 4 || p[0] == 5) reportMosaicInputs(command);
    pushToAllGroups(kSwitchTypes);
    return {};
}

std::list<FrameWrapperPtr> setInputGlobalHotBackupEnable(CHostToArmBaseFrame& command) {
    const auto p = command.copyPayload(8, 0);
    dumpRequest(command);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}::SSetInputGlobalHotBackupEnable enable={}", command.getClassName(),
                      +p[0]);
    // Takes no pair id, so there is no hasPair check; the flag is in byte 0, where the single-pair
    // request has its id.
    if (!helper().getProcessorParam().setInputHotBackupGlobalEnable(p[0])) return {};
    command.saveBasicParamAndUploadBlocks({DB_InputHotBackup});
    reportMosaicInputs(command);
    // Uses the wider set, as the single switch does, so types 68 and 69 are pushed as well.
    pushToAllGroups(kSwitchTypes);
    return {};
}

std::list<FrameWrapperPtr> deleteInputHotBackup(CHostToArmBaseFrame& command) {
    const auto p = command.copyPayload(8, 0);
    dumpRequest(command);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}::SDeleteInputHotBackup backupId={}", command.getClassName(), +p[0]);
    // An unknown id is refused with an answer, whereas a deletion that the model reports as no
    // change returns an empty list.
    if (!hasPair(command, p[0])) return command.answeredWith(HostAnswer_InvalidParam);
    if (!helper().getProcessorParam().deleteInputHotBackup(p[0])) return {};
    command.saveBasicParamAndUploadBlocks({DB_InputHotBackup});
    // Comes after the deletion, so the push works from the model without the pair.
    pushToAllGroups(kPairTypes);
    return {};
}

}  // namespace devicecmd
