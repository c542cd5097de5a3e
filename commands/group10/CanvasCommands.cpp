/*
 * Renames an output group, resizes its canvas and sets how the canvas is divided. Each handler
 * reads its fields from the payload, logs them, and saves and uploads when the group's setter
 * returns 1. Resizing does much more: it discards the old layout in the group and its partner, and
 * this must happen between pausing and refreshing the cyclic presets.
 */
#include "commands/group10/CanvasCommands.h"

#include <spdlog/spdlog.h>

#include "commands/group10/Group10Support.h"
#include "commands/group10/GroupSettingSteps.h"
#include "commands/group10/OutputGroupEditCommands.h"
#include "core/LogText.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COGPresetScene.h"
#include "device/COutputGroup.h"

namespace group10 {
namespace {

constexpr uint16_t kBlockAudio = 0x71;            // DB_Audio
constexpr uint16_t kAll = 0xFFFF;

// What was laid out on the old canvas goes: default layers, one empty scene
// group, no split lines, every preset emptied.
void resetCanvasContent(COutputGroup& group, bool bypassMode) {
    group.resetOGLayers(bypassMode);
    group.deleteOGSceneGroup(kAll);
    group.clearSplitLine();
    group.setPresetSceneResourceNull(kAll, 1);
}

}  // namespace

// The name starts at byte 1, after the group index. Any result other than 1 from the group skips
// the save.
std::list<FrameWrapperPtr> setOGName(SOutputGroupRequest& request) {
    const auto& p = request.payload;
    const uint8_t* name = p.data() + 1;
    request.logLine(request.className(), +p[0], zelvo::logText(name, 64));
    COutputGroup* group = outputGroup(p[0]);
    if (group && group->setOGName(name) == 1)
        request.command.saveOutputGroupAndUploadProtocolBlocks(p[0], {kBlockName});
    return {};
}

// Size check, setter, reset, FPGA push, recount and save follow in this order, so what is saved is
// the emptied layout in its new size.
std::list<FrameWrapperPtr> setOGCanvas(SOutputGroupRequest& request) {
    const auto& p = request.payload;
    const uint8_t groupIdx = p[0];
    const uint32_t width = u32At(p, 1), height = u32At(p, 5);
    request.logLine(request.className(), +groupIdx, static_cast<int32_t>(width),
                 static_cast<int32_t>(height));
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    COutputGroup* group = helper->getOutputGroup(groupIdx);
    if (!group) return {};
    // The frames carry 16-bit sides; pictures are scaled to the canvas.
    if (!isCanvasSizeUsable("SSetOGCanvas", width, height)) return answer(request, HostAnswer_InvalidParam);
    // Any result other than 1 leaves before the reset, so the layout on the canvas is kept.
    if (group->setCanvasSize(width, height) != 1) return {};

    const bool bypassMode = helper->getProcessorParam().getDeviceMode() == 1;
    std::vector<uint8_t> changed{groupIdx};
    // Trimming and camera correction carry the canvas size (41, 42); the
    // subtitle frame (39) its window on the layers the reset replaces.
    const std::set<EFpgaParamType> codes = paramCodes({22, 23, 36, 39, 41, 42, 66, 68, 69});
    // No preset of the old canvas may be loaded while the group is reset.
    pauseCyclicPresets();
    resetCanvasContent(*group, bypassMode);
    CHostToArmFrame10::setParamToFpgaOrDefer(*group, codes);
    // The partner takes the same size and is reset whatever its setter returns. Adding its index
    // to the list makes the save below cover both groups.
    if (COutputGroup* partner = partnerOf(*group)) {
        partner->setCanvasSize(width, height);
        resetCanvasContent(*partner, bypassMode);
        partner->resetOsdList();
        partner->resetBackgroundList();
        changed.push_back(partner->getGroupIdx());
        CHostToArmFrame10::setParamToFpgaOrDefer(*partner, codes);
    }
    // Waits until both groups are reset, since the cache and the usage counts span them.
    helper->updateLayerSourceCache();
    tagSResourceUsageItems items;
    items.items = tagSResourceUsageItems::kAll | tagSResourceUsageItems::kPresets;
    helper->updatePresetSceneResourceUsage(items, true);
    // Ends the pause begun above. There is no return between the two calls; a new early exit there
    // would have to refresh as well.
    refreshCyclicPresets();

    CHostToArmFrame10& command = request.command;
    command.saveOutputGroupsAndUploadBlocks(changed);
    command.saveOutputGroupListAndUploadBlocks(changed);
    command.uploadBlocks({kBlockPreviewSources, kBlockPreviewLayers, kBlockAudio});
    return {};
}

std::list<FrameWrapperPtr> setOGCanvasCalculationMethod(SOutputGroupRequest& request) {
    const auto& p = request.payload;
    // The log shows bit 0 alone while the setter gets the whole byte: a value of 3 is logged as 1.
    request.logLine(request.className(), +p[0], p[1] & 1);
    COutputGroup* group = outputGroup(p[0]);
    if (group && group->setCanvasCalcFlag(p[1]) == 1)
        request.command.saveOutputGroupAndUploadProtocolBlocks(p[0], {kBlockOutputPortJoint});
    return {};
}

std::list<FrameWrapperPtr> setOGBoxDistribution(SOutputGroupRequest& request) {
    const auto& p = request.payload;
    // Fields are packed without padding: 16-bit values at offsets 1 and 3, 32-bit values at 5 and
    // 9, which makes 13 bytes with the group index.
    const uint16_t rows = u16At(p, 1), columns = u16At(p, 3);
    const uint32_t width = u32At(p, 5), height = u32At(p, 9);
    request.logLine(request.className(), +p[0], rows, columns, width, height);
    COutputGroup* group = outputGroup(p[0]);
    if (group && group->setBoxDistribution(rows, columns, width, height) == 1)
        request.command.saveOutputGroupAndUploadProtocolBlocks(p[0], {kBlockOutputPortJoint});
    return {};
}

}  // namespace group10
