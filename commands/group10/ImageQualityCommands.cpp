/*
 * Applies a host's image-quality settings to an output group. A setting handler takes the group
 * index from byte 0 and the value from a fixed offset, logs them and calls a setter; unless that
 * returns 1, nothing is pushed, saved or reported. Most handlers use one of two shared routes: one
 * repeats the change on the double-canvas partner before finishing the group, the other stores a
 * 16-bit value on the group alone. The mode commands are checked first and can be refused with an
 * answer.
 */
#include "commands/group10/ImageQualityCommands.h"

#include <spdlog/spdlog.h>

#include <cstring>

#include "commands/group10/GroupSettingSteps.h"
#include "commands/group10/Group10Support.h"
#include "fpga/ModeFrames.h"

namespace group10 {
namespace {

// 4 bit width, 32 test colour; 48 and 49 build no frame (the values live in
// block 61).
constexpr int kCodeBitWidth = 4, kCodeTestColour = 32, kCodeBlackLevel = 48, kCodeHighLightShadow = 49;

// The shape of the colour commands: one byte at `offset`, partner first.
template <typename T>
std::list<FrameWrapperPtr> setWithPartner(SOutputGroupRequest& request, size_t offset,
                                          int (COutputGroup::*setter)(T), std::initializer_list<int> codes,
                                          uint16_t block) {
    const uint8_t groupIdx = request.payload[0];
    // T sets how much is read: one byte for the HDR and mode commands, two for black level. A
    // payload that ends before the field gives 0.
    const T value = fieldAt<T>(request.payload, offset);
    request.logLine(request.className(), groupIdx, +value);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group || (group->*setter)(value) != 1) return {};
    // The group already holds the value here, so the lambda only serves the partner. The partner's
    // own result is ignored: it is pushed and saved even if it had the value before.
    completePartnerFirst(
        request, *group, [&](COutputGroup& g) { (g.*setter)(value); }, paramTypes(codes), {block});
    return {};
}

// Gamma, highlights and shadows: a 16-bit value at offset 4, no partner.
std::list<FrameWrapperPtr> setStoredValue(SOutputGroupRequest& request, int (COutputGroup::*setter)(uint32_t),
                                          bool push) {
    const uint8_t groupIdx = request.payload[0];
    // The setters take 32 bits, but only bytes 4 and 5 are read, so a stored value never exceeds
    // 65535.
    const uint16_t value = fieldAt<uint16_t>(request.payload, 4);
    request.logLine(request.className(), groupIdx, value);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group || (group->*setter)(value) != 1) return {};
    // Gamma passes false and is just saved and reported; highlights and shadows also push their
    // code, at once or deferred with an open batch.
    if (push) CHostToArmFrame10::setParamToFpgaOrDefer(*group, paramTypes({kCodeHighLightShadow}));
    request.command.saveOutputGroupAndUploadProtocolBlocks(groupIdx, {kBlockColorAndBright});
    return {};
}

}  // namespace

std::list<FrameWrapperPtr> setOGHDRMode(SOutputGroupRequest& r) {
    return setWithPartner<uint8_t>(r, 1, &COutputGroup::setHdrMode, {kCodeGamut}, kBlockHdr);
}

std::list<FrameWrapperPtr> setOGHDRDynamicCali(SOutputGroupRequest& r) {
    return setWithPartner<uint8_t>(r, 1, &COutputGroup::setHdrDynamicCali, {kCodeGamut}, kBlockHdr);
}

std::list<FrameWrapperPtr> setOGBitWidth(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    const uint8_t bitWidth = request.payload[1];
    request.logLine(request.className(), groupIdx, bitWidth);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group || group->setBitWidth(bitWidth) != 1) return {};
    // The test colour becomes the brightest value of the new depth.
    const unsigned bits = bitWidth == 0 ? 8 : bitWidth == 1 ? 10 : 12;
    // Bit width 0 gives 8 bits and level 255, 1 gives 10 bits and 1023, and any other value gives
    // 12 bits and 4095.
    const auto level = static_cast<uint16_t>((1u << bits) - 1);
    std::set<EFpgaParamType> types = paramTypes({kCodeBitWidth});
    std::vector<uint16_t> blocks = {kBlockMisc};
    // When the test colour already has this level, its code and the screen status block are left
    // out. The group alone decides this, and the partner is then pushed and saved with the same
    // sets.
    if (group->setTestModeRGB(level, level, level) == 1) {
        types.insert(static_cast<EFpgaParamType>(kCodeTestColour));
        blocks.push_back(kBlockScreenStatus);
    }
    completePartnerFirst(
        request, *group,
        [&](COutputGroup& g) {
            g.setBitWidth(bitWidth);
            g.setTestModeRGB(level, level, level);
        },
        types, blocks);
    // The preview blocks go up once, after the partner and the group are finished, sources before
    // layers.
    request.command.uploadBlocks({kBlockPreviewSources});
    request.command.uploadBlocks({kBlockPreviewLayers});
    return {};
}

// A mode brings brightness, colour temperature and picture adjustment: the
// frames of both go.
// A mode the screen has not (five, 0-4), or a reset of one it does not show:
// refused with result 10, nothing changed.
bool refuseImageQualityMode(SOutputGroupRequest& r, bool reset) {
    const uint8_t mode = r.payload[4];
    const COutputGroup* group = outputGroup(r.payload[0]);
    if (!group) return false;  // the screen check answers
    const tagSOGImageQualityModes modes = group->getImageQualityModes();
    // With mode 1 shown, switching to 2 passes, but resetting 2 is refused because 2 is not the
    // current mode. Mode 5 is refused either way.
    if (mode < 5 && (!reset || mode == modes.mode)) return false;
    ZELVO_LOG_LIMITED(spdlog::level::err, "{}: screen {} {} image-quality mode {}: refused", r.className(),
                      +r.payload[0], mode < 5 ? "does not show" : "has no", +mode);
    return true;
}

std::list<FrameWrapperPtr> setOGImageQualityMode(SOutputGroupRequest& r) {
    // This has to come before the setter: a setter that does not return 1 ends the command with an
    // empty list, so the host would get no result 10. An unknown group passes here and then ends
    // silently in setWithPartner.
    if (refuseImageQualityMode(r, false)) return answer(r, HostAnswer_InvalidParam);
    return setWithPartner<uint8_t>(r, 4, &COutputGroup::switchImageQualityMode, {kCodeBright, kCodePicture},
                                   kBlockColorAndBright);
}

std::list<FrameWrapperPtr> resetOGImageQualityMode(SOutputGroupRequest& r) {
    if (refuseImageQualityMode(r, true)) return answer(r, HostAnswer_InvalidParam);
    // If the group exists, the mode byte now equals its current mode, so the setter is never asked
    // to reset another one.
    return setWithPartner<uint8_t>(r, 4, &COutputGroup::resetImageQualityMode, {kCodeBright, kCodePicture},
                                   kBlockColorAndBright);
}

std::list<FrameWrapperPtr> setOGBlackLevel(SOutputGroupRequest& r) {
    // Unlike gamma, highlights and shadows, black level is also applied to the partner.
    return setWithPartner<uint16_t>(r, 6, &COutputGroup::setBlackLevel, {kCodeBlackLevel}, kBlockColorAndBright);
}

std::list<FrameWrapperPtr> setOGAutoBrightCommand(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    const uint8_t enable = request.payload[1];
    const uint8_t bright = request.payload[2];
    request.logLine(request.className(), groupIdx, enable, bright);
    COutputGroup* group = outputGroup(groupIdx);
    // One setter takes both values, so a single result decides whether they are sent and saved. No
    // partner step follows.
    if (!group || group->setAutoBright(enable, bright) != 1) return {};
    // Sent at once, even inside an open parameter batch.
    setOGAutoBright({group});
    // Saved so that it outlives a restart; nothing to report.
    request.command.saveOutputGroupAndUploadProtocolBlocks(groupIdx, {});
    return {};
}

std::list<FrameWrapperPtr> enableOGColorSwitch(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    // The flag is at byte 4 here, whereas automatic brightness has its flag at byte 1.
    const uint8_t enable = request.payload[4];
    request.logLine(request.className(), groupIdx, enable);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group || group->setColorSwitch(enable) != 1) return {};
    // The switch is saved without pushing any parameter code, and the empty list means no block is
    // reported.
    request.command.saveOutputGroupAndUploadProtocolBlocks(groupIdx, {});
    return {};
}

std::list<FrameWrapperPtr> setOGGamma(SOutputGroupRequest& r) { return setStoredValue(r, &COutputGroup::setGamma, false); }

std::list<FrameWrapperPtr> getOGGamma(SOutputGroupRequest& request) {
    // The host reads the gamma in block 61: nothing is looked at or sent back here.
    const uint8_t groupIdx = request.payload[0];
    request.logLine(request.className(), groupIdx);
    return {};
}

// The six highlight and shadow handlers differ only in the setter they pass; offset, code and
// reported block come from setStoredValue.
std::list<FrameWrapperPtr> setOGRedHighLight(SOutputGroupRequest& r) {
    return setStoredValue(r, &COutputGroup::setRedHighLight, true);
}
std::list<FrameWrapperPtr> setOGGreenHighLight(SOutputGroupRequest& r) {
    return setStoredValue(r, &COutputGroup::setGreenHighLight, true);
}
std::list<FrameWrapperPtr> setOGBlueHighLight(SOutputGroupRequest& r) {
    return setStoredValue(r, &COutputGroup::setBlueHighLight, true);
}
// Shadows share code 49 and block 61 with the highlights, so a change to that route affects both
// sets.
std::list<FrameWrapperPtr> setOGRedShadow(SOutputGroupRequest& r) {
    return setStoredValue(r, &COutputGroup::setRedShadow, true);
}
std::list<FrameWrapperPtr> setOGGreenShadow(SOutputGroupRequest& r) {
    return setStoredValue(r, &COutputGroup::setGreenShadow, true);
}
std::list<FrameWrapperPtr> setOGBlueShadow(SOutputGroupRequest& r) {
    return setStoredValue(r, &COutputGroup::setBlueShadow, true);
}

}  // namespace group10
