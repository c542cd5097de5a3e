#include "commands/group10/OutputGroupEditCommands.h"

#include <spdlog/spdlog.h>

#include <set>

#include "commands/group10/Group10Support.h"
#include "commands/group10/GroupSettingSteps.h"
#include "core/LogRateLimit.h"
#include "core/LogText.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "device/StorageBudget.h"
#include "core/CWorkerManager.h"
#include "fpga/SetParamToFpga.h"
#include "media/CBackgroundImageHandle.h"

namespace group10 {
namespace {

constexpr uint16_t kBlockCustomSplitLine = 0x44;      // DB_OGCustomLayerSplitLine
constexpr uint16_t kBlockSplitLine = 0x49;            // DB_OGSplitLine
constexpr uint16_t kBlockOutputPortSplitLine = 0x4D;  // DB_OGOutputPortSplitLine
constexpr size_t kNameLength = 64;
constexpr int kCodeAudioChoice = 15;                // every screen's audio source frame

// 100900, 100d01: payload 0 group, 1 show byte.
std::list<FrameWrapperPtr> showSplitLine(SOutputGroupRequest& request, int (COutputGroup::*setter)(uint8_t),
                                         uint16_t block) {
    const auto& p = request.payload;
    request.logLine(request.className(), +p[0], +p[1]);
    COutputGroup* group = outputGroup(p[0]);
    if (group && (group->*setter)(p[1]) == 1) request.command.saveOutputGroupAndUploadProtocolBlocks(p[0], {block});
    return {};
}

// 100a00, 100d02: payload 0 group, 1 count, 2 direction, 3-66 positions.
using PositionSetter = int (COutputGroup::*)(uint8_t, uint8_t, const uint8_t*, size_t);
std::list<FrameWrapperPtr> placeSplitLines(SOutputGroupRequest& request, PositionSetter setter, uint16_t block) {
    const auto& p = request.payload;
    request.logLine(request.className(), +p[0], +p[2], +p[1]);
    COutputGroup* group = outputGroup(p[0]);
    // Byte 2 picks the horizontal (0) or the vertical (1) lines.
    if (group && p[2] > 1) {
        CHostToArmBaseFrame::logRefusal(
            fmt::format("{}: split-line direction {} is neither 0 nor 1: refused", request.className(), +p[2]));
        return answer(request, HostAnswer_InvalidParam);
    }
    if (group && (group->*setter)(p[1], p[2], p.data() + 3, 64) == 1)
        request.command.saveOutputGroupAndUploadProtocolBlocks(p[0], {block});
    return {};
}

// False (logged) when the group holds no custom split line of that id.
bool hasCustomSplitLine(const SOutputGroupRequest& request, const COutputGroup& group, uint8_t id) {
    for (const auto& line : group.getCustomLayerSplitLines())
        if (line.id == id) return true;
    CHostToArmBaseFrame::logRefusal(fmt::format("{}: screen {} has no custom split line {}: refused", request.className(), +group.getGroupIdx(), +id));
    return false;
}

}  // namespace

bool isCanvasSizeUsable(const char* who, uint32_t width, uint32_t height) {
    if (width >= 1 && width <= 0xFFFF && height >= 1 && height <= 0xFFFF) return true;
    ZELVO_LOG_LIMITED(spdlog::level::err, "{}: canvas {} x {} refused, each side must be 1 to 65535", who, width,
                      height);
    return false;
}

std::list<FrameWrapperPtr> enableSplitLine(SOutputGroupRequest& r) {
    return showSplitLine(r, &COutputGroup::enableSplitLine, kBlockSplitLine);
}
std::list<FrameWrapperPtr> enableOutputPortSplitLine(SOutputGroupRequest& r) {
    return showSplitLine(r, &COutputGroup::enableOutputPortSplitLine, kBlockOutputPortSplitLine);
}
std::list<FrameWrapperPtr> setSplitLinePos(SOutputGroupRequest& r) {
    return placeSplitLines(r, &COutputGroup::setSplitLinePos, kBlockSplitLine);
}
std::list<FrameWrapperPtr> setOutputPortSplitLinePos(SOutputGroupRequest& r) {
    return placeSplitLines(r, &COutputGroup::setOutputPortSplitLinePos, kBlockOutputPortSplitLine);
}

std::list<FrameWrapperPtr> saveCustomSplitLine(SOutputGroupRequest& request) {
    const auto& p = request.payload;
    request.logLine(request.className(), +p[0]);
    COutputGroup* group = outputGroup(p[0]);
    if (!group) return {};
    // Once every id is held the oldest line makes room: the list no longer grows.
    const size_t held = group->getCustomLayerSplitLineCount();
    if (!storagebudget::admit(request.className(),
                              storagebudget::listChange(storagebudget::groupDocumentBytes(*group), held,
                                                        std::min<size_t>(held + 1, COutputGroup::kMaxCustomSplitLines),
                                                        storagebudget::kCustomSplitLineBytes)))
        return answer(request, HostAnswer_ResourceExceed);
    group->saveSplitLineAsCustomLayerSplitLine();
    request.command.saveOutputGroupAndUploadProtocolBlocks(p[0], {kBlockCustomSplitLine});
    // The id counter is kept with the basic parameters.
    request.command.saveBasicParamAndUploadBlocks({});
    return {};
}

std::list<FrameWrapperPtr> deleteCustomSplitLine(SOutputGroupRequest& request) {
    const auto& p = request.payload;
    request.logLine(request.className(), +p[0], +p[1]);
    COutputGroup* group = outputGroup(p[0]);
    if (!group || !hasCustomSplitLine(request, *group, p[1])) return answer(request, HostAnswer_InvalidParam);
    if (group->deleteCustomLayerSplitLine(p[1]) == 1)
        request.command.saveOutputGroupAndUploadProtocolBlocks(p[0], {kBlockCustomSplitLine});
    return {};
}

std::list<FrameWrapperPtr> loadCustomSplitLine(SOutputGroupRequest& request) {
    const auto& p = request.payload;
    request.logLine(request.className(), +p[0], +p[1]);
    COutputGroup* group = outputGroup(p[0]);
    if (!group || !hasCustomSplitLine(request, *group, p[1])) return answer(request, HostAnswer_InvalidParam);
    if (group->loadCustomLayerSplitLine(p[1]) == 1)
        request.command.saveOutputGroupAndUploadProtocolBlocks(p[0], {kBlockCustomSplitLine});
    return {};
}

std::list<FrameWrapperPtr> newOutputGroup(SOutputGroupRequest& request) {
    const auto& p = request.payload;
    const uint8_t screenType = p[0];
    const uint8_t* name = p.data() + 4;
    const uint32_t width = u32At(p, 72), height = u32At(p, 76);
    const uint8_t lineCnt = p[82], columnCnt = p[83];
    request.logLine(request.className(), +screenType,
                 zelvo::logText(name, kNameLength), width, height, +columnCnt, +lineCnt);
    CHostToArmFrame10& command = request.command;
    if (!storagebudget::admit(request.className(), {0, storagebudget::newScreenBytes(screenType), 0, 0})) {
        command.send(command.host_answer_immediately(HostAnswer_ResourceExceed, 0xFFFF));
        return {};
    }
    COutputGroup* group = CDeviceSimulatorHelper::getInstance()->newOutputGroup(screenType, 0);
    if (!group) {
        command.send(command.host_answer_immediately(HostAnswer_ResourceExceed, 0xFFFF));
        ZELVO_LOG_LIMITED(spdlog::level::err, "cann't new outputGroup");
        return {};
    }
    group->setOGName(name);
    group->setOutputPortJoint(tagSOGPortJoint{0, 0, lineCnt, columnCnt});
    // A side the frames cannot carry leaves the new group's default canvas.
    if (isCanvasSizeUsable("SNewOg", width, height)) group->setCanvasSize(width, height);
    // The default layers of a screen, laid out on its own canvas.
    group->resetOGLayers(CDeviceSimulatorHelper::getInstance()->getProcessorParam().getDeviceMode() == 1);
    const uint8_t groupIdx = group->getGroupIdx();
    // The host learns the new index before anything about the group reaches it.
    command.send(command.host_answer_immediately(HostAnswer_Success, groupIdx));
    // The screen gets what a start writes for it: a screen made where one was
    // deleted must not keep what the FPGA holds of that one. A start's first
    // report of the screens' rates brings every screen's subtitle frame (its
    // scroll step follows the rate); a screen made at an index whose rate was
    // seen before gets no such report.
    std::set<EFpgaParamType> codes = getNewOutputGroupParamTypes();
    codes.insert(static_cast<EFpgaParamType>(39));
    CHostToArmFrame10::setParamToFpgaOrDefer(*group, codes);
    command.saveAllOutputGroupsAndUploadBlocks(groupIdx);
    command.uploadBlocks({kBlockPreviewSources, kBlockPreviewLayers});
    return {};
}

std::list<FrameWrapperPtr> deleteOutputGroup(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    request.logLine(request.className(), +groupIdx);
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    COutputGroup* group = helper->getOutputGroup(groupIdx);
    if (!group) return {};
    // The job runs once the group is gone and clears the group's background
    // record; it leaves alone a group made meanwhile under the same index.
    if (CWorkerManager* pool = workerPool())
        pool->run(std::make_shared<CBackgroundImageHandle>(CBackgroundImageHandle::kRecordOnly, groupIdx, 0xFF,
                                                           request.command.hostSerial(), request.command.frame()));
    pauseCyclicPresets();
    group->initParam();
    CHostToArmFrame10::setParamToFpgaOrDefer(*group, getDeleteOutputGroupParamTypes());
    helper->deleteOutputGroup(groupIdx);
    // The net ports it held belong to no screen now: their frames as the model
    // without it has them.
    SetParamToFpga(getOutputPortAreaParamTypes(), {}, 0, 0);
    request.command.saveAllOutputGroupsAndUploadBlocks(groupIdx);
    // The deleted group's scene groups may have been the ones cycling.
    refreshCyclicPresets();
    return {};
}

std::list<FrameWrapperPtr> renameOutputGroup(SOutputGroupRequest& request) {
    const auto& p = request.payload;
    const uint8_t* name = p.data() + 1;
    spdlog::debug(fmt::runtime(request.row.logLine), request.className(), +p[0], zelvo::logText(name, kNameLength));
    COutputGroup* group = outputGroup(p[0]);
    if (group && group->setOGName(name) == 1)
        request.command.saveOutputGroupAndUploadProtocolBlocks(p[0], {kBlockName});
    return {};
}

std::list<FrameWrapperPtr> moveOutputGroup(SOutputGroupRequest& request) {
    const auto& p = request.payload;
    spdlog::debug(fmt::runtime(request.row.logLine), request.className(), +p[0], +p[1]);
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    if (!helper->getOutputGroup(p[1])) {
        CHostToArmBaseFrame::logRefusal(fmt::format("{}: no screen {} to move screen {} to: refused", request.className(), +p[1], +p[0]));
        return answer(request, HostAnswer_InvalidParam);
    }
    const std::vector<uint8_t> before = helper->getOutputGroupIndexes();
    helper->moveOutputGroup(p[0], p[1]);
    if (helper->getOutputGroupIndexes() == before) return {};
    // A screen without a layer of its own to follow takes the audio input of
    // the screens before it: their order changes its audio choice.
    SetParamToFpga(paramTypes({kCodeAudioChoice}), helper->getOutputGroups(), 0, false);
    request.command.saveAllOutputGroupsAndUpload();
    return {};
}

}  // namespace group10
