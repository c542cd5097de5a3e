#include "commands/group10/OutputGroupCommands.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>

#include "commands/device/DeviceCommands.h"
#include "commands/group10/ColourCommands.h"
#include "commands/group10/ImageQualityCommands.h"
#include "commands/group10/LayerCommands.h"
#include "commands/group10/LayoutCommands.h"
#include "commands/group10/VsyncCommands.h"
#include "protocol/CClassRegistry.h"
#include "protocol/FrameHexRows.h"

namespace {

// The header line the layer property commands share.
constexpr const char* kLayerHeaderLine = "{}: SSetOGLayerHeader groupIdx={}, isLayerIdx={}, subblockLen={},layerCnt={}";

// EMPTY: accepted and ignored, even when the request asks for an answer.
// LATER: a family not built yet; the row gains its size, dump flag and log
// line with its handler.
#define EMPTY(code) {code, 0, false, nullptr, nullptr}
#define LATER(code) {code, 0, false, nullptr, &outputGroupCommandNotBuilt}

// Keep the rows in code order.
const SOutputGroupCommandRow kCommands[] = {
    LATER(0x100200), LATER(0x100300), LATER(0x100400), LATER(0x100500), LATER(0x100601), LATER(0x100602),
    LATER(0x100603), LATER(0x100604), LATER(0x100701), LATER(0x100702), LATER(0x100703), LATER(0x100704),
    LATER(0x100705), LATER(0x100706), LATER(0x100707), LATER(0x100708), LATER(0x100712), LATER(0x100801),
    LATER(0x100802), LATER(0x100803), LATER(0x100804), LATER(0x100805), LATER(0x100806), LATER(0x100900),
    LATER(0x100a00), LATER(0x100b01), LATER(0x100b02), LATER(0x100b03), LATER(0x100c01), LATER(0x100c02),
    LATER(0x100c03), LATER(0x100c04), LATER(0x100d01), LATER(0x100d02), LATER(0x101000), LATER(0x101100),
    LATER(0x101200), LATER(0x101300), LATER(0x101400), LATER(0x101500), LATER(0x101600), LATER(0x101700),
    LATER(0x101900), EMPTY(0x102000), EMPTY(0x102100), EMPTY(0x102200), EMPTY(0x102300),
    {0x102400, 3, false, "CHostToArmFrame102400", &group10::stepLayerOrder},
    EMPTY(0x102501), EMPTY(0x102502), EMPTY(0x102503), EMPTY(0x102504), EMPTY(0x102601), EMPTY(0x102701),
    EMPTY(0x102702),
    {0x102704, 24, true, "{}: SMoveOGLayerHeader groupIdx={}, isLayerIdx={}, moveOp={}, subblockLen={}", &group10::moveLayer},
    {0x102705, 24, true, nullptr, &group10::setLayerRecords},
    {0x102706, 24, true, "{} set groupIdx={},layerCnt={}", &group10::unbindLayers},
    {0x102710, 24, true, "{}: SSetOGLayerSiszeData groupIdx={}, isLayerIdx={}, subblockLen={},layerCnt={}", &group10::setLayerWindows},
    {0x102712, 24, true, kLayerHeaderLine, &group10::setLayerLock},
    {0x102713, 24, true, kLayerHeaderLine, &group10::setLayerAspectRatio},
    {0x102714, 24, true, kLayerHeaderLine, &group10::setLayerTransparency},
    {0x102715, 24, true, "{}: SSetOGLayerVideo groupIdx={}, isLayerIdx={}, subblockLen={},layerCnt={}", &group10::setLayerSource},
    {0x102716, 24, true, kLayerHeaderLine, &group10::setLayerHidden},
    {0x102717, 24, true, kLayerHeaderLine, &group10::setLayerCapacity},
    LATER(0x103001), LATER(0x103002), LATER(0x103003), LATER(0x103004), LATER(0x103005), LATER(0x103006),
    LATER(0x103007), LATER(0x103008), EMPTY(0x103009), LATER(0x10300a), LATER(0x10300b), LATER(0x10300c),
    LATER(0x10300d), LATER(0x103010), LATER(0x103020), LATER(0x103021), EMPTY(0x104001), EMPTY(0x104002),
    LATER(0x104003), EMPTY(0x104004), EMPTY(0x104005), LATER(0x104006), LATER(0x104007), LATER(0x104008),
    EMPTY(0x104009), EMPTY(0x10400b), LATER(0x10400d), LATER(0x10400e), LATER(0x104010), EMPTY(0x104101),
    EMPTY(0x104102), EMPTY(0x104103), EMPTY(0x104104),
    {0x105000, 3, true, "{}:SSetOGBright groupIdx={},brightness={}", &group10::setOGBright},
    {0x105100, 2, true, "{}:SEnableOGColorTemperature groupIdx={},enable={}", &group10::enableOGColorTemperature},
    {0x105200, 3, true, "{}:SSetOGColorTemperature groupIdx={},colorTemp={}", &group10::setOGColorTemperature},
    {0x105300, 3, true, "{}:SSetOGR groupIdx={},r={}", &group10::setOGR},
    {0x105400, 3, true, "{}:SSetOGG groupIdx={},g={}", &group10::setOGG},
    {0x105500, 3, true, "{}:SSetOGB groupIdx={},b={}", &group10::setOGB},
    {0x105600, 3, true, "groupIdx={},hue={}", &group10::setOGHue},
    {0x105700, 3, true, "groupIdx={},saturation={}", &group10::setOGSaturation},
    {0x105800, 3, true, "groupIdx={},brightCompensation={}", &group10::setOGBrightCompensation},
    {0x105900, 3, true, "groupIdx={},contrast={}", &group10::setOGContrast},
    {0x105a00, 2, true, "{}:SSetOGBetterGray groupIdx={},flag={}", &group10::setOGBetterGray},
    {0x105b00, 2, true, "{}:SEnableOGPreciseColorManagement groupIdx={},flag={}", &group10::enableOGPreciseColorManagement},
    {0x105c00, 2, true, "{}:SSetOGOutputColorSpace groupIdx={},mode={}", &group10::setOGOutputColorSpace},
    {0x105d00, 33, true, "{}:SSetOGCustomOutputColorSpace groupIdx={},rx={},ry={},gx={},gy={},bx={},by={},wx={},wy={}", &group10::setOGCustomOutputColorSpace},
    {0x105e00, 2, true, "{}:SSetOGBeforeCaliScreenLxyMode groupIdx={},mode={}", &group10::setOGBeforeCaliScreenLxyMode},
    {0x105f00, 49, true, "{}:SSetOGBeforeCaliScreenCustomLxy groupIdx={},rl={},rx={},ry={},gl={},gx={},gy={}，bl={},bx={},by={}，wl={},wx={},wy={}", &group10::setOGBeforeCaliScreenCustomLxy},
    {0x106000, 2, true, "{}:SSetOGAfterCaliScreenLxyMode groupIdx={},mode={}", &group10::setOGAfterCaliScreenLxyMode},
    {0x106100, 2, true, "{}:SSetOGAfterCaliScreenColorSpace groupIdx={},mode={}", &group10::setOGAfterCaliScreenColorSpace},
    {0x106200, 3, true, "{}:SSetOGAfterCaliScreenColorSpaceBright groupIdx={},bright={}", &group10::setOGAfterCaliScreenColorSpaceBright},
    EMPTY(0x106300),
    {0x106400, 49, true, "{}:SSetOGAfterCaliScreenCustomLxy groupIdx={},rl={},rx={},ry={},gl={},gx={},gy={}，bl={},bx={},by={}，wl={},wx={},wy={}", &group10::setOGAfterCaliScreenCustomLxy},
    {0x106700, 2, true, "{}:SSetOGHDRMode groupIdx={},,mode={}", &group10::setOGHDRMode},
    {0x106800, 2, true, "{}:SSetOGHDRDynamicCali groupIdx={},flag={}", &group10::setOGHDRDynamicCali},
    {0x106900, 2, true, "{}:SSetOGBitWidth groupIdx={}, bitWidth={}", &group10::setOGBitWidth},
    {0x106a01, 5, true, "{}:SSetOGImageQualityMode groupIdx={}, mode={}", &group10::setOGImageQualityMode},
    {0x106a02, 5, true, "{}:SResetOGImageQualityMode groupIdx={}, mode={}", &group10::resetOGImageQualityMode},
    {0x106b00, 8, true, "{}:setOGBlackLevel groupIdx={},blackLevel={}", &group10::setOGBlackLevel},
    EMPTY(0x106c00),
    {0x106d00, 3, true, "{}:SSetOGAutoBright groupIdx={}, enable={}, bright={}", &group10::setOGAutoBrightCommand},
    {0x106f01, 5, true, "{}:SEnableOGColorSwitch groupIdx={},enable={}", &group10::enableOGColorSwitch},
    {0x106f02, 6, true, "{}:setOGGamma groupIdx={},value={}", &group10::setOGGamma},
    {0x106f03, 4, true, "{}:GetOGGamma groupIdx={}", &group10::getOGGamma},
    {0x106f10, 6, true, "{}:setOGRedHightLight groupIdx={},value={}", &group10::setOGRedHighLight},
    {0x106f11, 6, true, "{}:setOGGreenHightLight groupIdx={},value={}", &group10::setOGGreenHighLight},
    {0x106f12, 6, true, "{}:setOGBlueHightLight groupIdx={},value={}", &group10::setOGBlueHighLight},
    {0x106f20, 6, true, "{}:setOGRedShadow groupIdx={},value={}", &group10::setOGRedShadow},
    {0x106f21, 6, true, "{}:setOGGreenShadow groupIdx={},value={}", &group10::setOGGreenShadow},
    {0x106f22, 6, true, "{}:setOGBlueShadow groupIdx={},value={}", &group10::setOGBlueShadow},
    LATER(0x107000),
    EMPTY(0x107100), EMPTY(0x107200), LATER(0x107300), LATER(0x107301), LATER(0x107302), EMPTY(0x107400),
    EMPTY(0x107501), EMPTY(0x107502), LATER(0x108001), LATER(0x108002), LATER(0x108003), LATER(0x108004),
    {0x108501, 2, true, "{}:SSetOGVsync groupIdx={},vsync={}", &group10::setOGVsync},
    {0x108502, 7, true, "{}:SSetOGVsyncSource groupIdx={},slot={},boardType={},boardIdx={},videoType={},videoIdx={}", &group10::setOGVsyncSource},
    {0x108503, 5, true, "{}:SSetOGFrameInterval groupIdx={},frameInterval={}", &group10::setOGFrameInterval},
    {0x108504, 5, true, "{}:SSetOGVsyncPhase groupIdx={},phase={}", &group10::setOGVsyncPhase},
    {0x108601, 2, true, "{}:SEnableOGFreqMult groupIdx={},enable={}", &group10::enableOGFreqMult},
    {0x108602, 2, true, "{}:SSetOGFreqMultMode groupIdx={},mode={}", &group10::setOGFreqMultMode},
    {0x108603, 2, true, "{}:SSetOGFreqMultMultiple groupIdx={},multiple={}", &group10::setOGFreqMultMultiple},
    {0x108604, 2, true, "{}:SEnableOGFrameRemapping groupIdx={},enable={}", &group10::enableOGFrameRemapping},
    {0x108605, 2, true, "{}:SSetOGFrameRemappingMultiple groupIdx={},multiple={}", &group10::setOGFrameRemappingMultiple},
    {0x108606, 3, true, "{}:SSetOGFreqMultContent groupIdx={},idx={}, multiple={}", &group10::setOGFreqMultContent},
    {0x108607, 8, true, "{}:SSetOGFreqMultRGB groupIdx={},idx={},r={},g={},b={}", &group10::setOGFreqMultRGB},
    {0x108608, 10, true, "{}:SSetOGFreqMultCoordinate groupIdx={},idx={},x={},y={}", &group10::setOGFreqMultCoordinate},
    EMPTY(0x10a000), EMPTY(0x10a200), EMPTY(0x10a300), EMPTY(0x10a500),
    {0x10a600, 6, true, "{}:SSetOGInputSignalBackupWayHeader: groupIdx={}, backupWay={}, signalCount={}", &group10::setOGInputSignalBackup},
    EMPTY(0x10a701), EMPTY(0x10a702), EMPTY(0x10a704),
    {0x10a801, 20, true, "{}:SSetOGOutputPortJoint groupIdx={},flag={}, outputPortCnt={},columnCnt={},lineCnt={}", &group10::setOGOutputPortJoint},
    EMPTY(0x10a802),
    {0x10a806, 24, true, "{}:SAddGMultOutputPortAreasHeader: groupIdx={}, isIdx={}, portCnt={}, subblockLen={}", &group10::addOGOutputPortAreas},
    {0x10a807, 24, true, "{}:SAddGMultOutputPortAreasHeader: groupIdx={}, isIdx={}, portCnt={}, subblockLen={}", &group10::deleteOGOutputPortAreas},
    {0x10a808, 24, true, "{}:SClearOGMultOutputPortAreasHeader groupIdx={}", &group10::clearOGOutputPortAreas},
    {0x10a809, 24, true, "{}:SAddGMultOutputPortAreasHeader: groupIdx={}, isIdx={}, portCnt={}, subblockLen={}", &group10::updateOGOutputPortAreas},
    {0x10a80a, 24, true, "{}:SAddGMultOutputPortAreasHeader: groupIdx={}, isIdx={}, portCnt={}, subblockLen={}", &group10::replaceOGOutputPortAreas},
    {0x10aa01, 2, true, "{}:SEnableOGLayout groupIdx={},bEnable={}", &group10::enableOGLayout},
    {0x10b001, 24, true, "{}: groupIdx={},bStatus={}", &group10::logOGFadeStatus},
    {0x10b101, 2, true, "{}: groupIdx={},bStatus={}", &group10::setOGFadeInOutStatus},
    {0x10b102, 3, true, "{}: groupIdx={},time={}", &group10::setOGFadeInOutTime},
    {0x10b201, 2, false, "{}:SetLowDelayStatus groupIdx={}, enable={}", &group10::setOGLowDelayStatus},
    {0x10b402, 2, false, "{}:SetOGCanvasSwitchMode groupIdx={}, switchMode={}", &group10::setOGCanvasSwitchMode},
    {0x10b501, 2, false, "{}:setOGAddedDelayNum groupIdx={}, delayNum={}", &group10::setOGAddedDelayNum},
};

#undef EMPTY
#undef LATER

const SOutputGroupCommandRow* findRow(uint32_t code) {
    auto it = std::lower_bound(std::begin(kCommands), std::end(kCommands), code,
                               [](const SOutputGroupCommandRow& row, uint32_t c) { return row.code < c; });
    return it != std::end(kCommands) && it->code == code ? it : nullptr;
}

// The one class of every row; it holds nothing but its row.
class COutputGroupCommand final : public CHostToArmFrame10 {
public:
    COutputGroupCommand(std::string className, const SOutputGroupCommandRow& row)
        : CHostToArmFrame10(std::move(className)), m_row(row) {}

    std::list<FrameWrapperPtr> localProcess() override {
        if (!m_row.handler) return {};
        SOutputGroupRequest request{*this, m_row, copyPayload(m_row.size, 0)};
        if (m_row.dump && frame()) zelvo::logFrameHexRows(frame()->bytes());
        return m_row.handler(request);
    }

private:
    const SOutputGroupCommandRow& m_row;
};

constexpr size_t kPrefixLength = sizeof("CHostToArmFrame") - 1;

CObject* createOutputGroupCommand(std::string className) {
    if (className.size() != kPrefixLength + 6) return nullptr;
    char* end = nullptr;
    const unsigned long code = std::strtoul(className.c_str() + kPrefixLength, &end, 16);
    const SOutputGroupCommandRow* row = *end == '\0' ? findRow(static_cast<uint32_t>(code)) : nullptr;
    if (!row) return nullptr;
    return new COutputGroupCommand(std::move(className), *row);
}

struct Registration {
    Registration() {
        for (const SOutputGroupCommandRow& row : kCommands)
            registerClassCreator(deviceCommandClassName(row.code).c_str(), &createOutputGroupCommand);
    }
};
const Registration s_registration;

}  // namespace

size_t SOutputGroupRequest::payloadLength() const {
    const FrameWrapperPtr& frame = command.frame();
    const size_t total = frame ? frame->bytes().size() : 0;
    return total > command.headerLength() ? total - command.headerLength() : 0;
}

std::span<const SOutputGroupCommandRow> outputGroupCommandTable() { return kCommands; }

std::list<FrameWrapperPtr> outputGroupCommandNotBuilt(SOutputGroupRequest& request) {
    spdlog::warn("{}: command not handled yet", request.className());
    return {};
}
