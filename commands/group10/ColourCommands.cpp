/*
 * Handles the colour and picture settings of an output group. Settings with one value are
 * described by constant rows that a single template serves, and the colour space and Lxy records
 * of 8 or 12 floats go through a second template. Both follow the same path: read, log, call the
 * group's setter, and if that returns 1, hand the setter to completePartnerFirst together with the
 * FPGA code and the block to upload.
 */
#include "commands/group10/ColourCommands.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <string>

#include "commands/group10/Group10Support.h"
#include "commands/group10/GroupSettingSteps.h"

namespace group10 {
namespace {

// How the value at payload offset 1 is read and logged.
enum class EValue { U8, U16, I16 };

// I16 also travels as uint16_t, because the setters take the raw 16 bits. The sign matters for the
// log alone.
template <EValue V>
using Wire = std::conditional_t<V == EValue::U8, uint8_t, uint16_t>;

// One row of the one-value commands.
template <EValue V>
struct SOneValue {
    // Must return 1 when the value was taken and needs to be pushed and saved; any other result
    // ends the command.
    int (COutputGroup::*setter)(Wire<V>);
    // FPGA parameter code pushed after a change.
    int code;
    // Protocol block saved and uploaded after a change.
    uint16_t block;
    bool named;  // the line starts with the class name
};

// The row is a template argument, so every row gets a function of its own with the plain handler
// signature and no table lookup at run time. V has to agree with the row's type, or the code does
// not compile.
template <EValue V, const SOneValue<V>& S>
std::list<FrameWrapperPtr> setOneValue(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    const Wire<V> value = fieldAt<Wire<V>>(request.payload, 1);
    // Called on the spot, so the type of the result follows V. The raw value 0xFFF6 is logged as
    // -10 for I16 and as 65526 for U16.
    const auto shown = [&] {
        if constexpr (V == EValue::I16)
            return static_cast<int>(static_cast<int16_t>(value));
        else
            return static_cast<unsigned>(value);
    }();
    if (S.named)
        request.logLine(request.className(), groupIdx, shown);
    else
        request.logLine(groupIdx, shown);
    COutputGroup* group = CDeviceSimulatorHelper::getInstance()->getOutputGroup(groupIdx);
    // An unknown group and a value the setter does not take end the same way: no push, no save and
    // no answer to the host.
    if (!group || (group->*S.setter)(value) != 1) return {};
    // The addressed group already has the value at this point. The lambda lets the shared step
    // apply the same value to the group it passes in.
    completePartnerFirst(
        request, *group, [&](COutputGroup& g) { (g.*S.setter)(value); }, paramTypes({S.code}), {S.block});
    return {};
}

// The code and the block vary independently: the brightness and picture rows push different codes
// but upload the same block. The setter's parameter must have the width that the row's EValue
// gives.
constexpr SOneValue<EValue::U16> kBright{&COutputGroup::setBright, kCodeBright, kBlockColorAndBright, true};
constexpr SOneValue<EValue::U8> kColorTempOn{&COutputGroup::enableColorTemperature, kCodeBright, kBlockColorAndBright,
                                             true};
constexpr SOneValue<EValue::U16> kColorTemp{&COutputGroup::setColorTemperature, kCodeBright, kBlockColorAndBright,
                                            true};
constexpr SOneValue<EValue::U16> kRed{&COutputGroup::setColorR, kCodeBright, kBlockColorAndBright, true};
constexpr SOneValue<EValue::U16> kGreen{&COutputGroup::setColorG, kCodeBright, kBlockColorAndBright, true};
constexpr SOneValue<EValue::U16> kBlue{&COutputGroup::setColorB, kCodeBright, kBlockColorAndBright, true};
constexpr SOneValue<EValue::I16> kHue{&COutputGroup::setHue, kCodePicture, kBlockColorAndBright, false};
constexpr SOneValue<EValue::U16> kSaturation{&COutputGroup::setSaturation, kCodePicture, kBlockColorAndBright, false};
constexpr SOneValue<EValue::I16> kBrightComp{&COutputGroup::setBrightCompensation, kCodePicture,
                                             kBlockColorAndBright, false};
constexpr SOneValue<EValue::U16> kContrast{&COutputGroup::setContrast, kCodePicture, kBlockColorAndBright, false};
constexpr SOneValue<EValue::U8> kBetterGray{&COutputGroup::setBetterGray, kCodeBright, kBlockColorAndBright, true};
// From here on the rows push the gamut code and upload the precise colour block.
constexpr SOneValue<EValue::U8> kPrecise{&COutputGroup::enablePreciseColor, kCodeGamut, kBlockPreciseColor, true};
constexpr SOneValue<EValue::U8> kOutputCs{&COutputGroup::setOutputColorSpaceMode, kCodeGamut, kBlockPreciseColor,
                                          true};
constexpr SOneValue<EValue::U8> kBeforeMode{&COutputGroup::setBeforeCaliScreenLxyMode, kCodeGamut,
                                            kBlockPreciseColor, true};
constexpr SOneValue<EValue::U8> kAfterMode{&COutputGroup::setAfterCaliScreenLxyMode, kCodeGamut, kBlockPreciseColor,
                                           true};
constexpr SOneValue<EValue::U8> kAfterCs{&COutputGroup::setAfterCaliScreenColorSpace, kCodeGamut, kBlockPreciseColor,
                                         true};
constexpr SOneValue<EValue::U16> kAfterCsBright{&COutputGroup::setAfterCaliScreenColorSpaceBright, kCodeGamut,
                                                kBlockPreciseColor, true};

// The records of 8 or 12 floats (bytes 1 on), compared and stored whole. A
// record with a NaN or an infinity is refused: the parameter documents cannot
// keep it, so a start would send the FPGA another value.
template <size_t N>
std::list<FrameWrapperPtr> setFloatRecord(SOutputGroupRequest& request, int (COutputGroup::*setter)(const float*)) {
    const uint8_t groupIdx = request.payload[0];
    // Zeroed, so a short payload leaves the remaining floats at 0. With N = 8 and 21 payload
    // bytes, 20 bytes are copied, v[0] to v[4] are filled and v[5] to v[7] stay 0.
    float v[N] = {};
    if (request.payload.size() > 1)
        std::memcpy(v, request.payload.data() + 1, std::min(sizeof v, request.payload.size() - 1));
    const std::string name = request.className();
    // Decided at compile time, because v[8] to v[11] do not exist when N is 8. Any other N takes
    // the second branch and therefore needs at least 12 elements.
    if constexpr (N == 8)
        request.logLine(name, groupIdx, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    else
        request.logLine(name, groupIdx, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7],
                     v[8], v[9], v[10], v[11]);
    // Comes after the log line, so the refused values can be seen there, and before the group is
    // looked up. One bad float refuses the whole record.
    if (!std::all_of(std::begin(v), std::end(v), [](float f) { return std::isfinite(f); }))
        return answer(request, HostAnswer_InvalidParam);
    COutputGroup* group = CDeviceSimulatorHelper::getInstance()->getOutputGroup(groupIdx);
    if (!group || (group->*setter)(v) != 1) return {};
    // The lambda uses v by reference, so it has to run before this function returns.
    completePartnerFirst(
        request, *group, [&](COutputGroup& g) { (g.*setter)(v); }, paramTypes({kCodeGamut}), {kBlockPreciseColor});
    return {};
}

}  // namespace

// These functions give each template instance a plain name; the row named in the call holds
// everything that differs between them.
std::list<FrameWrapperPtr> setOGBright(SOutputGroupRequest& r) { return setOneValue<EValue::U16, kBright>(r); }
std::list<FrameWrapperPtr> enableOGColorTemperature(SOutputGroupRequest& r) {
    return setOneValue<EValue::U8, kColorTempOn>(r);
}
std::list<FrameWrapperPtr> setOGColorTemperature(SOutputGroupRequest& r) {
    return setOneValue<EValue::U16, kColorTemp>(r);
}
std::list<FrameWrapperPtr> setOGR(SOutputGroupRequest& r) { return setOneValue<EValue::U16, kRed>(r); }
std::list<FrameWrapperPtr> setOGG(SOutputGroupRequest& r) { return setOneValue<EValue::U16, kGreen>(r); }
std::list<FrameWrapperPtr> setOGB(SOutputGroupRequest& r) { return setOneValue<EValue::U16, kBlue>(r); }
std::list<FrameWrapperPtr> setOGHue(SOutputGroupRequest& r) { return setOneValue<EValue::I16, kHue>(r); }
std::list<FrameWrapperPtr> setOGSaturation(SOutputGroupRequest& r) { return setOneValue<EValue::U16, kSaturation>(r); }
std::list<FrameWrapperPtr> setOGBrightCompensation(SOutputGroupRequest& r) {
    return setOneValue<EValue::I16, kBrightComp>(r);
}
std::list<FrameWrapperPtr> setOGContrast(SOutputGroupRequest& r) { return setOneValue<EValue::U16, kContrast>(r); }
std::list<FrameWrapperPtr> setOGBetterGray(SOutputGroupRequest& r) { return setOneValue<EValue::U8, kBetterGray>(r); }
std::list<FrameWrapperPtr> enableOGPreciseColorManagement(SOutputGroupRequest& r) {
    return setOneValue<EValue::U8, kPrecise>(r);
}
std::list<FrameWrapperPtr> setOGOutputColorSpace(SOutputGroupRequest& r) {
    return setOneValue<EValue::U8, kOutputCs>(r);
}
std::list<FrameWrapperPtr> setOGCustomOutputColorSpace(SOutputGroupRequest& r) {
    // The setter takes a bare pointer, so the compiler cannot check the count: N must be the
    // number of floats the setter reads. Here that is 8 floats, or 32 bytes after the group index.
    return setFloatRecord<8>(r, &COutputGroup::setCustomOutputColorSpace);
}
std::list<FrameWrapperPtr> setOGBeforeCaliScreenLxyMode(SOutputGroupRequest& r) {
    return setOneValue<EValue::U8, kBeforeMode>(r);
}
std::list<FrameWrapperPtr> setOGBeforeCaliScreenCustomLxy(SOutputGroupRequest& r) {
    // Twelve floats, so a full payload is 49 bytes with the group index.
    return setFloatRecord<12>(r, &COutputGroup::setBeforeCaliScreenCustomLxy);
}
std::list<FrameWrapperPtr> setOGAfterCaliScreenLxyMode(SOutputGroupRequest& r) {
    return setOneValue<EValue::U8, kAfterMode>(r);
}
std::list<FrameWrapperPtr> setOGAfterCaliScreenColorSpace(SOutputGroupRequest& r) {
    return setOneValue<EValue::U8, kAfterCs>(r);
}
std::list<FrameWrapperPtr> setOGAfterCaliScreenColorSpaceBright(SOutputGroupRequest& r) {
    return setOneValue<EValue::U16, kAfterCsBright>(r);
}
std::list<FrameWrapperPtr> setOGAfterCaliScreenCustomLxy(SOutputGroupRequest& r) {
    return setFloatRecord<12>(r, &COutputGroup::setAfterCaliScreenCustomLxy);
}

}  // namespace group10
