// Whole-device operations: factory reset, the display parameter push, the
// readiness probe, the heartbeat and the host's flash packets.
#include <spdlog/spdlog.h>

#include <memory>

#include "commands/device/DeviceCommandHandlers.h"
#include "core/ApplicationParts.h"
#include "core/CWorkerManager.h"
#include "core/LogRateLimit.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COGPresetScene.h"
#include "fpga/SetParamToFpga.h"
#include "media/CProcessInfoHandle.h"
#include "protocol/FrameHexRows.h"
#include "upgrade/CFlashOperation.h"

namespace {

// resetToFactory claims this id with tryWorkBusy and passes the same id to postHoldingBusy, so
// both uses have to stay in step.
constexpr int32_t kFactoryReset = 6;  // busy id of the reset job
// Bytes 2 and 6 of the copy are indexed without a size check, so the size asked for has to reach
// past them.
constexpr size_t kFlashPacketSize = 1047;
constexpr uint8_t kMainBoard = 0xF0;
constexpr uint8_t kVirtualFlash = 4;


}  // namespace

namespace devicecmd {

// Claims the busy id first, then posts the job, resets the model, pushes the parameters and
// recounts resources. A busy device gets only the answer: no job is posted and no setting is
// touched.
std::list<FrameWrapperPtr> resetToFactory(CHostToArmBaseFrame& command) {
    const auto p = command.copyPayload(4, 0);
    zelvo::logFrameHexRows(command.frame()->bytes());
    const uint16_t options = static_cast<uint16_t>(p[0] | p[1] << 8);
    // One bit per thing to keep, from bit 0 up. Payload bytes 05 00 give options 5, so keepIp and
    // keepEdid are true and the other three are false.
    const bool keepIp = options & 1, keepLayout = options >> 1 & 1, keepEdid = options >> 2 & 1,
               keepUser = options >> 3 & 1, keepImageLib = options >> 4 & 1;
    ZELVO_LOG_LIMITED(spdlog::level::info,
                      "{}: bSaveIp={}, bSaveLayout={}, bSaveEdid={}, bSaveUserInfo={}, bSaveImageLib={}",
                      command.getClassName(), +keepIp, +keepLayout, +keepEdid, +keepUser, +keepImageLib);
    // A second reset while the job runs would leave a model nobody saves or reports.
    if (!helper().tryWorkBusy(kFactoryReset)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "The device is undergoing reset factory operations");
        return command.answeredWith(HostAnswer_Busy);
    }
    tagSProcessParam param;
    param.requestSerial = command.hostSerial();
    param.requester = makeRequesterLink(command.frame());
    // The sense flips here: the request says "keep the IP", the job parameter says "reset the
    // network". The EDID and image library flags are not put in param; they go only to
    // resetToFactoryDefault below.
    param.networkReset = keepIp ? 0 : 1;
    param.bSaveLayout = keepLayout;
    param.bSaveUserInfo = keepUser;
    CProcessInfoHandle::postHoldingBusy(&CProcessInfoHandle::resertFactorySettingInfo, param, command.frame(),
                                        kFactoryReset, command.getClassName(), "reset");

    helper().resetToFactoryDefault(keepIp, keepLayout, keepEdid, keepUser, keepImageLib);
    // Has to follow the model reset, or the output groups would be sent the settings that were
    // just dropped.
    SetParamToFpga(getAllParamTypes(), helper().getOutputGroups(), 0, false);
    tagSResourceUsageItems items;
    items.items = tagSResourceUsageItems::kAll | tagSResourceUsageItems::kPresets;
    helper().updatePresetSceneResourceUsage(items, false);
    return {};
}

// Reads nothing from the request and passes an empty type set, where resetToFactory names the full
// set.
std::list<FrameWrapperPtr> pushDisplayParams(CHostToArmBaseFrame&) {
    SetParamToFpga({}, helper().getOutputGroups(), 0, false);
    return {};
}

// The answer goes out through send, so the returned list stays empty and does not carry it a
// second time.
std::list<FrameWrapperPtr> answerReadinessProbe(CHostToArmBaseFrame& command) {
    command.send(command.host_answer_immediately(0, 0));
    return {};
}

bool isDeviceReady(CHostToArmBaseFrame&) { return helper().isDeviceParamReady(); }

// Unlike the readiness probe, the answer travels back in the returned list. The bytes are fixed
// and depend on neither the payload nor the device state.
std::list<FrameWrapperPtr> answerHeartbeat(CHostToArmBaseFrame& command) {
    static constexpr uint8_t kAnswer[8] = {0x99, 0x99, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};
    return {command.replyFrame(kAnswer, sizeof kAnswer, command.getClassName())};
}

std::list<FrameWrapperPtr> handFlashPacket(CHostToArmBaseFrame& command) {
    ZELVO_LOG_LIMITED(spdlog::level::info, "{} start...", command.getClassName());
    const auto packet = command.copyPayload(kFlashPacketSize, 0);
    // A packet for another board or another flash is dropped here with no answer, leaving just the
    // start line in the log.
    if (packet[2] != kMainBoard || packet[6] != kVirtualFlash) return {};
    const _stFrameWrapper& request = *command.frame();
    // The frame's own payload length goes along because the copy is requested at 1047 bytes
    // whatever the host sent.
    CFlashOperation::getInstance()->dealHostFlashCommand(command.payloadLength(), packet, request.channelType,
                                                         command.hostSerial(), command.frame());
    return {};
}

}  // namespace devicecmd
