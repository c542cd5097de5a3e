// The device working mode (bypass and the others), the fiber working mode,
// and what one output of the preview board shows.
#include <spdlog/spdlog.h>

#include "commands/device/DeviceSettingHandlers.h"
#include "commands/device/DeviceSettingSupport.h"
#include "core/ApplicationParts.h"
#include "core/LogRateLimit.h"
#include "device/DataBlockCodes.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CLoadPresetSceneEvent.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/COutputPortSimulator.h"
#include "device/CPreviewBoardSimulator.h"
#include "monitor/IMonitorManager.h"

using namespace devicecmd::setting;

namespace {


// Compared with both the new and the previous mode, since entering and leaving bypass each need
// their own preparation and a full save.
constexpr uint8_t kBypassWorkingMode = 1;
constexpr uint8_t kFiberBoardType = 0x9A;
constexpr int kWorkingModeType = 12;
constexpr int kFiberModeType = 13;
constexpr int kPreviewDisplayType = 67;
// Answer code for a preview request whose board, port or output group cannot be found.
constexpr uint32_t kInvalidRequest = 10;

// The PGM input that start-up adds to the main board's input section.
constexpr uint16_t kPgmSlot = 16;
constexpr uint8_t kPgmBoardType = 0x18;
constexpr uint8_t kPgmVideoType = 0x40;
constexpr uint8_t kPgmVideoIdx = 4;

// Passes the switch on only when the application exists and has a monitor manager; otherwise the
// call does nothing. getMonitorManager() is not called before isApplicationCreated() has returned
// true.
void switchMonitoring(bool on) {
    const MonitorMessage::tagMonitorSwitch value = on ? MonitorMessage::monitorSwitchOn() : MonitorMessage::monitorSwitchOff();
    if (IMonitorManager* monitor = isApplicationCreated() ? getMonitorManager() : nullptr)
        monitor->monitorSwitchFun(value);
}

}  // namespace

namespace devicecmd {

// Stores the mode, prepares the model for entering or leaving bypass, pushes the parameter types
// that this transition needs to all groups, then saves. The preparation comes before the push, so
// what is pushed reflects the prepared model. The host gets no answer frame from here.
std::list<FrameWrapperPtr> setDeviceWorkingMode(CHostToArmBaseFrame& command) {
    const uint8_t mode = command.copyPayload(1, 0)[0];
    dumpRequest(command);
    CBasicData& basic = helper().getProcessorParam();
    // The mode sits in bits 16-23 of the misc word: 0x00010200 >> 16 gives 1, which is bypass. It
    // has to be read before setDeviceMode() replaces it, or the test for leaving bypass would
    // compare the new mode.
    const uint8_t last = static_cast<uint8_t>(basic.getMiscParam() >> 16);
    const int changed = basic.setDeviceMode(mode);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}::setDeviceWorkingMode last={}, mode={}", command.getClassName(), +last,
                      +mode);
    // A zero result ends the command here, with nothing pushed or saved and monitoring left as it
    // is.
    if (!changed) return {};

    // The transition picks the set, and type 12 is added to whichever was picked. Mode 0 to 1
    // pushes ten types, 1 to 0 pushes six, and 0 to 2 pushes 12, 23 and 72.
    std::set<int> types;
    if (mode == kBypassWorkingMode) {
        helper().enterBypassModePretreated();
        types = {0, 3, 7, 15, 23, 40, 50, 64, 72};
    } else if (last == kBypassWorkingMode) {
        helper().exitBypassModePretreated();
        types = {7, 23, 40, 64, 72};
    } else {
        types = {23, 72};
    }
    types.insert(kWorkingModeType);
    pushToAllGroups(types);
    // Entering or leaving bypass changes layers, OSDs and clips everywhere.
    if (mode == kBypassWorkingMode || last == kBypassWorkingMode)
        command.saveAllParamAndUploadBlocks();
    else
        command.saveBasicParamAndUploadBlocks({DB_VPMiscellaneous});
    // Asked after the new mode is stored, so the decision is made on the current basic data and
    // not on the state before the command.
    switchMonitoring(basic.monitoringWanted());
    return {};
}

// Stores the mode, saves the basic data and the fiber boards, then pushes type 13. A mode that
// setFiberMode() reports as no change returns before the dump, so such a request leaves no trace
// in the log from here.
std::list<FrameWrapperPtr> setFiberWorkingMode(CHostToArmBaseFrame& command) {
    const uint8_t mode = command.copyPayload(1, 0)[0];
    if (!helper().getProcessorParam().setFiberMode(mode)) return {};
    dumpRequest(command);
    command.saveBasicParamAndUploadBlocks({DB_VPMiscellaneous});
    for (COutputBoardSimulator* board : CDeviceSimulator::getInstance()->getLedOutputBoardList(true)) {
        // Other boards in the LED output list are skipped; the two Fob blocks are saved for boards
        // of type 0x9A.
        if (board->getBoardType() == kFiberBoardType)
            command.saveOutputBoardParamAndUploadBlocks(board->getSlot(), board->getBoardType(),
                                                        {DB_FobOr5GobInfo, DB_FobNetportOrNobInfo});
    }
    modelServices().pushFpgaParams({kFiberModeType}, {}, 0);
    return {};
}

// Chooses what one preview output shows: a single source, or an output group by way of the PGM
// input. All lookups come before the port is written, so a refused request leaves its records as
// they were. After that either a preset load is posted, or the display is pushed and saved
// directly.
std::list<FrameWrapperPtr> setPreviewDisplay(CHostToArmBaseFrame& command) {
    const auto p = command.copyPayload(24, 0);
    dumpRequest(command);
    const uint16_t slot = u16At(p, 0);
    const uint8_t boardType = p[2];
    const uint8_t showType = p[10];
    const uint8_t groupIdx = p[18];
    const uint8_t loadPreset = p[19];
    const uint16_t presetId = u16At(p, 20);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}:{} bOneShowSwitch:{} showType:{}", command.getClassName(), 1969, p[8],
                      showType);

    CPreviewBoardSimulator* preview = CDeviceSimulator::getInstance()->getPreviewBoard(true);
    // The device's preview board must match both the slot and the board type in the request; a
    // request for another board is refused, not redirected.
    if (!preview || preview->getSlot() != slot || preview->getBoardType() != boardType) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "can't find preview board !");
        return command.answeredWith(kInvalidRequest);
    }
    CVideoOutputPortSimulator* port = preview->getOutputPort(p[5]);
    if (!port) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "can't find preview port simulator !");
        return command.answeredWith(kInvalidRequest);
    }
    // The stored word holds three bytes, lowest first: 0x00030201 unpacks to 1, 2, 3. Starting
    // from the stored values means that a field the branches below leave alone does not count as a
    // change.
    const uint32_t stored = port->getPreviewLoadPresetInfo();
    tagSPreviewLoadPresetInfo load{static_cast<uint8_t>(stored), static_cast<uint8_t>(stored >> 8),
                                   static_cast<uint8_t>(stored >> 16)};
    // Zeroed first, so the fields a branch does not set are 0. For a group whose canvas type is
    // not 0, the video type and index stay 0.
    tagSPreviewDisplayInfo display{};
    display.displayMode = p[8];
    display.displayType = showType;
    // Type 0 takes the source from the request itself. Any other type shows the group through the
    // PGM slot, and the group has to exist.
    if (showType == 0) {
        display.singleVideoSlot = u16At(p, 12);
        display.singleVideoBoardType = p[14];
        display.singleVideoVideoType = p[16];
        display.singleVideoVideoIdx = p[17];
        load.isLoadPreset = 0;
    } else {
        COutputGroup* group = helper().getOutputGroup(groupIdx);
        if (!group) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "can't find output group !");
            return {command.host_answer_immediately(kInvalidRequest, 0)};
        }
        ZELVO_LOG_LIMITED(spdlog::level::info, "{} groupIdx:{} bLoadPreset:{} presetId:{}", command.getClassName(),
                          +groupIdx, +loadPreset,
                          presetId);
        load.groupIdx = groupIdx;
        display.singleVideoSlot = kPgmSlot;
        display.singleVideoBoardType = kPgmBoardType;
        // Canvas type 0 names the PGM video source explicitly and clears the load flag.
        if (group->getCanvasType() == 0) {
            display.singleVideoVideoType = kPgmVideoType;
            display.singleVideoVideoIdx = kPgmVideoIdx;
            load.isLoadPreset = 0;
        }
    }
    // Both setters run before either result is tested, so both records are stored whichever of
    // them changed.
    const int displayChanged = port->setPreviewDisplayInfo(display);
    const int presetChanged = port->setPreviewLoadPresetInfo(load);

    // Needs a changed load record as well as the request's load byte. The job is told through its
    // last argument whether the display changed, and the push and save below are skipped on this
    // path, even when posting fails.
    if (presetChanged && loadPreset) {
        // The load runs for seconds: on the worker pool, not on the link's thread.
        if (!CLoadPresetSceneEvent::post(groupIdx, presetId, command.hostSerial(), command.frame(), nullptr,
                                         displayChanged ? 1 : 0))
            ZELVO_LOG_LIMITED(spdlog::level::warn, "{}: preset {} of group {} not loaded", command.getClassName(),
                              presetId, +groupIdx);
        return {};
    }
    if (!displayChanged) return {};
    modelServices().pushFpgaParams({kPreviewDisplayType}, {}, 0);
    if (presetChanged) {
        // A null result means no paired group was synced, and then no layer parameters are pushed.
        // Otherwise the source cache is refreshed before the push, and the layer block is saved
        // for the synced group, whose index may differ from the requested one.
        if (COutputGroup* synced = helper().syncPairedGroupLayout(groupIdx)) {
            helper().updateLayerSourceCache();
            modelServices().pushFpgaParams({23, 28, 37, 39, 70}, {synced->getGroupIdx()}, 0);
            command.saveOutputGroupAndUploadProtocolBlocks(synced->getGroupIdx(), {DB_OGLayerInfo});
        }
    }
    group00(command).savePreviewBoardParamAndUploadBlocks(slot, boardType,
                                                          {DB_PreviewBoardSignalInfo, DB_PreviewBoardLayerInfo});
    return {};
}

}  // namespace devicecmd
