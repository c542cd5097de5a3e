/*
 * Handles the 3D settings of an output group. Each handler reads its fields from the payload, logs
 * them, looks up the group named by byte 0 and hands the values to that group's setter. Only a
 * setter result of 1 leads on to the hardware push and the save; an unknown group or another
 * result returns an empty list.
 */
#include "commands/group10/ThreeDCommands.h"

#include <spdlog/spdlog.h>

#include <cstring>

#include "commands/group10/Group10Support.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "device/StorageBudget.h"

namespace group10 {
namespace {

constexpr uint16_t kBlock3DInfo = 0x53;  // DB_OG3DInfo
constexpr size_t kRightEyeStart = 4;
constexpr size_t kRightEyeRecord = sizeof(tagS3DRightEyeInput);

// Callers come here only after the setter has returned 1, so the group already holds the new
// values when it is pushed and saved.
void pushAndSave(SOutputGroupRequest& request, COutputGroup& group, int code) {
    CHostToArmFrame10::setParamToFpgaOrDefer(group, paramCodes({code}));
    request.command.saveOutputGroupAndUploadProtocolBlocks(group.getGroupIdx(), {kBlock3DInfo});
}

}  // namespace

std::list<FrameWrapperPtr> enable3D(SOutputGroupRequest& request) {
    const auto& p = request.payload;
    request.logLine(request.className(), +p[0], +p[1]);
    COutputGroup* group = outputGroup(p[0]);
    if (group && group->enable3D(p[1]) == 1) pushAndSave(request, *group, 33);
    return {};
}

std::list<FrameWrapperPtr> set3DOutputOrder(SOutputGroupRequest& request) {
    const auto& p = request.payload;
    const uint32_t delayTime = u32At(p, 2);
    request.logLine(request.className(), +p[0], +p[1], delayTime);
    COutputGroup* group = outputGroup(p[0]);
    if (group && group->set3DOutputOrder(p[1], delayTime) == 1) pushAndSave(request, *group, 35);
    return {};
}

std::list<FrameWrapperPtr> set3DOutputMode(SOutputGroupRequest& request) {
    const auto& p = request.payload;
    const uint16_t rowStart = u16At(p, 2), lineStart = u16At(p, 4);
    request.logLine(request.className(), +p[0], +p[1], lineStart, rowStart);
    COutputGroup* group = outputGroup(p[0]);
    if (group && group->set3DOutputMode(p[1], rowStart, lineStart) == 1) pushAndSave(request, *group, 36);
    return {};
}

std::list<FrameWrapperPtr> set3DRightEyeInput(SOutputGroupRequest& request) {
    const auto& p = request.payload;
    const uint8_t count = p[1];
    request.logLine(request.className(), +p[0], +count);
    COutputGroup* group = outputGroup(p[0]);
    if (!group) return {};
    // The frame carries every record it counts (its row's list).
    std::vector<tagS3DRightEyeInput> inputs(count);
    // Records start at byte 4, so a count of 3 copies 3 * kRightEyeRecord bytes from there. With a
    // count of 0 the memcpy is skipped, because the data() of an empty vector may be null.
    const std::vector<uint8_t> bytes = request.command.copyPayload(count * kRightEyeRecord, kRightEyeStart);
    if (count) std::memcpy(inputs.data(), bytes.data(), bytes.size());
    // The budget weighs the old list length against the new one before the setter runs, so a
    // refusal leaves the group's list as it was.
    if (!storagebudget::admit(request.className(),
                              storagebudget::listChange(storagebudget::groupDocumentBytes(*group),
                                                        group->get3DInfo().rightEyeInputs.size(), inputs.size(),
                                                        storagebudget::kRightEyeInputBytes)))
        return answer(request, HostAnswer_ResourceExceed);
    if (group->set3DRightEyeInput(inputs) == 1) pushAndSave(request, *group, 36);
    return {};
}

}  // namespace group10
