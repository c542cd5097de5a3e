/*
 * Applies the timing settings of an output group: its vsync source, frame interval and phase, and
 * its frequency multiplication. Each handler decodes fixed payload offsets, logs them, calls the
 * group's setter and goes on only when that returns 1. The vsync handlers then repeat the setting
 * on the group that pairedGroup finds, if there is one, push the addressed group alone and save
 * both. The frequency multiplication handlers leave the partner out.
 */
#include "commands/group10/VsyncCommands.h"

#include <spdlog/spdlog.h>

#include <cstring>

#include "commands/group10/GroupSettingSteps.h"
#include "commands/group10/Group10Support.h"

namespace group10 {
namespace {

// 3 the frequency-multiplication parameters; 25 the area frames.
constexpr int kCodeFreqMult = 3, kCodeFreqMultArea = 25;


// 108501, 108502: the value is stored in the group and its partner, both
// recompute their current vsync, the group is pushed and both are reported,
// the group first.
template <typename Apply>
void completeVsyncSource(SOutputGroupRequest& request, COutputGroup& group, Apply apply) {
    // The caller has already stored the value in the group, so apply runs on the partner alone,
    // and its result is not looked at. The group heads the list because the list gives the order
    // of the saves below.
    std::vector<COutputGroup*> reported = {&group};
    if (COutputGroup* partner = pairedGroup(group)) {
        apply(*partner);
        partner->calCurrentVsync();
        reported.push_back(partner);
    }
    // The group's current vsync is recomputed before the push and the saves, so neither runs with
    // the timing of the old source.
    group.calCurrentVsync();
    CHostToArmFrame10::setParamToFpgaOrDefer(group, paramTypes({kCodeVsync}));
    for (COutputGroup* g : reported)
        request.command.saveOutputGroupAndUploadProtocolBlocks(g->getGroupIdx(), {kBlockVsync});
    // The preview blocks go up once, after every affected group has been saved.
    request.command.uploadBlocks({kBlockPreviewSources, kBlockPreviewLayers});
}

// 108601-108608: no partner; push the codes and report the block.
// The sub-frames a screen's frequency multiplication holds settings for.
constexpr size_t kSubFrames = sizeof(tagSOGFreqMultInfo{}.content);

// False (logged) for a sub-frame index past the last one.
bool isSubFrame(const SOutputGroupRequest& request, uint8_t idx) {
    // Valid indexes run from 0 to kSubFrames - 1: with the ten sub-frames the header names, 9
    // passes and 10 is refused. Callers check here before a setter gets the index.
    if (idx < kSubFrames) return true;
    CHostToArmBaseFrame::logRefusal(
        fmt::format("{}: sub-frame {} past the last of {}: refused", request.className(), +idx, kSubFrames));
    return false;
}

// The callers choose the codes by what changed: {3, 25} pushes the parameters and the area frames,
// {25} the area frames alone. The block that is saved and uploaded is the same either way.
void completeFreqMult(SOutputGroupRequest& request, COutputGroup& group, std::initializer_list<int> codes) {
    CHostToArmFrame10::setParamToFpgaOrDefer(group, paramTypes(codes));
    request.command.saveOutputGroupAndUploadProtocolBlocks(group.getGroupIdx(), {kBlockFreqMult});
}

// The one-byte frequency-multiplication settings.
std::list<FrameWrapperPtr> setFreqMultByte(SOutputGroupRequest& request, int (COutputGroup::*setter)(uint8_t),
                                           std::initializer_list<int> codes) {
    // The payload is the group index followed by the value. An unknown group, or a setter result
    // other than 1, returns before anything is pushed or saved.
    const uint8_t groupIdx = request.payload[0];
    const uint8_t value = request.payload[1];
    request.logLine(request.className(), groupIdx, value);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group || (group->*setter)(value) != 1) return {};
    completeFreqMult(request, *group, codes);
    return {};
}

}  // namespace

std::list<FrameWrapperPtr> setOGVsync(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    const uint8_t source = request.payload[1];
    request.logLine(request.className(), groupIdx, source);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group || group->setVsyncSrc(source) != 1) return {};
    // The lambda is for the partner; the group itself took the source in the check above.
    completeVsyncSource(request, *group, [&](COutputGroup& g) { g.setVsyncSrc(source); });
    return {};
}

std::list<FrameWrapperPtr> setOGVsyncSource(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    tagSVideoId video{};
    // The slot takes bytes 1 and 2 and the four one-byte fields follow at 3 to 6, so the payload
    // must hold at least seven bytes.
    video.slot = fieldAt<uint16_t>(request.payload, 1);
    video.boardType = request.payload[3];
    video.boardIdx = request.payload[4];
    video.videoType = request.payload[5];
    video.videoIdx = request.payload[6];
    request.logLine(request.className(), groupIdx, +video.slot, +video.boardType,
                 +video.boardIdx, +video.videoType, +video.videoIdx);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group || group->setVsyncSourceVideo(video) != 1) return {};
    completeVsyncSource(request, *group, [&](COutputGroup& g) { g.setVsyncSourceVideo(video); });
    return {};
}

std::list<FrameWrapperPtr> setOGFrameInterval(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    const uint32_t interval = fieldAt<uint32_t>(request.payload, 1);
    request.logLine(request.className(), groupIdx, interval);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group || group->setFrameInterval(1, interval) != 1) return {};
    // Here the partner is saved before the group, the reverse of completeVsyncSource. It too is
    // recomputed before its save, but only the addressed group goes to the push below.
    if (COutputGroup* partner = pairedGroup(*group)) {
        partner->setFrameInterval(1, interval);
        partner->calCurrentVsync();
        request.command.saveOutputGroupAndUploadProtocolBlocks(partner->getGroupIdx(), {kBlockVsync});
    }
    group->calCurrentVsync();
    CHostToArmFrame10::setParamToFpgaOrDefer(*group, paramTypes({kCodeVsync}));
    request.command.saveOutputGroupAndUploadProtocolBlocks(groupIdx, {kBlockVsync});
    request.command.uploadBlocks({kBlockPreviewSources, kBlockPreviewLayers});
    return {};
}

std::list<FrameWrapperPtr> setOGVsyncPhase(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    const uint32_t phase = fieldAt<uint32_t>(request.payload, 1);
    request.logLine(request.className(), groupIdx, phase);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group || group->setVsyncPhase(phase) != 1) return {};
    // Unlike a new source or interval, a new phase neither recomputes the current vsync nor
    // uploads the preview blocks.
    if (COutputGroup* partner = pairedGroup(*group)) {
        partner->setVsyncPhase(phase);
        request.command.saveOutputGroupAndUploadProtocolBlocks(partner->getGroupIdx(), {kBlockVsync});
    }
    CHostToArmFrame10::setParamToFpgaOrDefer(*group, paramTypes({kCodeVsync}));
    request.command.saveOutputGroupAndUploadProtocolBlocks(groupIdx, {kBlockVsync});
    return {};
}

std::list<FrameWrapperPtr> enableOGFreqMult(SOutputGroupRequest& r) {
    // Switching the feature on or off pushes the area frames as well, as frame remapping does
    // below; the mode and the multiples push the parameters alone.
    return setFreqMultByte(r, &COutputGroup::enableFreqMult, {kCodeFreqMult, kCodeFreqMultArea});
}
std::list<FrameWrapperPtr> setOGFreqMultMode(SOutputGroupRequest& r) {
    return setFreqMultByte(r, &COutputGroup::setFreqMultMode, {kCodeFreqMult});
}
std::list<FrameWrapperPtr> setOGFreqMultMultiple(SOutputGroupRequest& r) {
    return setFreqMultByte(r, &COutputGroup::setFreqMultMultiple, {kCodeFreqMult});
}
std::list<FrameWrapperPtr> enableOGFrameRemapping(SOutputGroupRequest& r) {
    return setFreqMultByte(r, &COutputGroup::enableFrameRemapping, {kCodeFreqMult, kCodeFreqMultArea});
}
std::list<FrameWrapperPtr> setOGFrameRemappingMultiple(SOutputGroupRequest& r) {
    return setFreqMultByte(r, &COutputGroup::setFrameRemappingMultiple, {kCodeFreqMult});
}

std::list<FrameWrapperPtr> setOGFreqMultContent(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    const uint8_t idx = request.payload[1];
    const uint8_t content = request.payload[2];
    request.logLine(request.className(), groupIdx, idx, content);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) return {};
    // The index is checked after the group lookup, so an unknown group ends with no answer even if
    // the index is bad. On a known group a bad index is answered and never reaches the setter.
    if (!isSubFrame(request, idx)) return answer(request, HostAnswer_InvalidParam);
    if (group->setFreqMultContent(idx, content) != 1) return {};
    completeFreqMult(request, *group, {kCodeFreqMultArea});
    return {};
}

std::list<FrameWrapperPtr> setOGFreqMultRGB(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    const uint8_t idx = request.payload[1];
    // Three 16-bit values follow the two index bytes, at 2, 4 and 6, so the payload must hold at
    // least eight bytes.
    const auto r = fieldAt<uint16_t>(request.payload, 2);
    const auto g = fieldAt<uint16_t>(request.payload, 4);
    const auto b = fieldAt<uint16_t>(request.payload, 6);
    request.logLine(request.className(), groupIdx, idx, r, g, b);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) return {};
    if (!isSubFrame(request, idx)) return answer(request, HostAnswer_InvalidParam);
    if (group->setFreqMultRGB(idx, r, g, b) != 1) return {};
    completeFreqMult(request, *group, {kCodeFreqMultArea});
    return {};
}

std::list<FrameWrapperPtr> setOGFreqMultCoordinate(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    const uint8_t idx = request.payload[1];
    // x takes bytes 2 to 5 and y bytes 6 to 9, which makes ten bytes with the two indexes.
    const auto x = fieldAt<uint32_t>(request.payload, 2);
    const auto y = fieldAt<uint32_t>(request.payload, 6);
    request.logLine(request.className(), groupIdx, idx, x, y);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) return {};
    if (!isSubFrame(request, idx)) return answer(request, HostAnswer_InvalidParam);
    if (group->setFreqMultCoordinate(idx, x, y) != 1) return {};
    completeFreqMult(request, *group, {kCodeFreqMultArea});
    return {};
}

}  // namespace group10
