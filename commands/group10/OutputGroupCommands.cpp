#include "commands/group10/OutputGroupCommands.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>

#include "commands/device/DeviceCommands.h"
#include "commands/group10/CanvasCommands.h"
#include "commands/group10/LayerCommands.h"
#include "commands/group10/OsdCommands.h"
#include "commands/group10/OutputGroupEditCommands.h"
#include "commands/group10/PresetCommands.h"
#include "commands/group10/ScreenControlCommands.h"
#include "commands/group10/ThreeDCommands.h"
#include "protocol/CClassRegistry.h"
#include "protocol/FrameHexRows.h"

namespace {

// The header line the layer property commands share.
constexpr const char* kLayerHeaderLine = "{}: SSetOGLayerHeader groupIdx={}, isLayerIdx={}, subblockLen={},layerCnt={}";
// 100704 and 100707 share their line.
constexpr const char* kDeleteMultiPresetLine = "{}:SDeleteMultiPresetScene groupIdx={},deletePresetSceneCnt = {}";
// The line the two split-line position commands share.
constexpr const char* kSplitLinePosLine = "{}:SSetSplitLinePos groupIdx={},bSplitType={},splitLineCnt={}";

// EMPTY: accepted and ignored, even when the request asks for an answer.
// LATER: a family not built yet; the row gains its size, dump flag and log
// line with its handler.
#define EMPTY(code) {code, 0, false, nullptr, nullptr}
#define LATER(code) {code, 0, false, nullptr, &outputGroupCommandNotBuilt}

// Keep the rows in code order.
const SOutputGroupCommandRow kCommands[] = {
    {0x100200, 3, true, "{}:SLoadPresetScene groupIdx={}, presetSceneIdx={}", &group10::loadPresetScene},
    {0x100300, 71, true, "{}:SModifyPresetSceneName groupIdx={}, name={}", &group10::setPresetSceneName},
    {0x100400, 3, true, "{}:SDeletePresetScene groupIdx={}, presetSceneId={}", &group10::deletePresetScene},
    {0x100500, 4, true, "{}:SLoadColorAndBrightParam groupIdx={}, presetSceneIdx={},enable={}", &group10::setLoadColorAndBright},
    {0x100601, 2, true, "{}:SSwitchPresetSceneMode groupIdx={}, mode={}", &group10::setCyclicMode},
    {0x100602, 2, true, "{}:SEnableLoadPresetSceneCyclically  groupIdx={}, enable={}", &group10::enableCyclic},
    {0x100603, 5, true, "{}:SSetLoadPresetSceneCyclicallyInterval groupIdx={}, interval={}", &group10::setCyclicInterval},
    {0x100604, 259, true, "{}:SSelectCyclicallyLoadPresetScene groupIdx={}, cnt={}", &group10::setCyclicList},
    {0x100701, 69, true, "{}:SSavePresetSceneByID groupIdx={}, loadColorAndBrightParam={}", &group10::lookUpGroupOnly},
    {0x100702, 6, true, "{}:SInsertPresetScene groupIdx={}, dest={},src={}, flag={}", &group10::movePresetScene},
    {0x100703, 3, true, "{}:SLoadPresetSceneByIdx groupIdx={},presetSceneIdx = {}", &group10::loadPresetSceneByIdx},
    {0x100704, 3, true, kDeleteMultiPresetLine, &group10::lookUpGroupOnly},
    {0x100705, 4, true, "{}:SReplacePresetScene groupIdx={}, replacedPresetSceneId={},isLoadColorAndLight={}", &group10::replacePresetScene},
    {0x100706, 3, true, "{}:SDeletePresetScene groupIdx={}, presetSceneId={}", &group10::emptyPresetScene},
    {0x100707, 3, true, kDeleteMultiPresetLine, &group10::emptyPresetScenes},
    {0x100708, 7, true, "{}:SModifyAttributePresetScene groupIdx={}, presetSceneId={} attributeColor={}", &group10::setPresetSceneColor},
    {0x100712, 4, false, "{}:SResetPresetScenceSort groupIdx={}", &group10::resetPresetSceneSort},
    {0x100801, 50, true, "{}:SNewOGSceneGroup groupIdx={},presetSceneNum = {}", &group10::newSceneGroup},
    {0x100802, 6, true, "{}:SDeleteOGSceneGroup groupIdx={},sceneGroupId = {}", &group10::deleteSceneGroup},
    {0x100803, 7, true, "{}:SEnablePollingOGSceneGroup groupIdx={}, sceneGroupId={}, enable={}", &group10::enableSceneGroupPolling},
    {0x100804, 8, true, nullptr, &group10::setSceneGroupIntervals},
    {0x100805, 38, true, "{}:SSetOGSceneGroupName groupIdx={}, sceneGroupId={}", &group10::setSceneGroupName},
    {0x100806, 12, true, "{}:SSetOGSceneGroupPresetScenes groupIdx={}, sceneGroupId={}, presetSceneNum={}", &group10::setSceneGroupPresets},
    {0x100900, 2, true, "{}:SEnableSplitLine groupIdx={},bEnable={}", &group10::enableSplitLine},
    {0x100a00, 67, true, kSplitLinePosLine, &group10::setSplitLinePos},
    {0x100b01, 1, true, "{}:SSetOGHeader groupIdx={}", &group10::saveCustomSplitLine},
    {0x100b02, 2, true, "{}:SDeleteCustomLayerSplitLine groupIdx={}, id={}", &group10::deleteCustomSplitLine},
    {0x100b03, 2, true, "{}:SLoadCustomLayerSplitLine groupIdx={}, id={}", &group10::loadCustomSplitLine},
    {0x100c01, 84, true, "{}:SNewOg screenType={}, name={}, canvasWidth={}, canvasHeight={}, columnCnt={}, lineCnt={}",
     &group10::newOutputGroup},
    {0x100c02, 1, true, "{}: SDeleteOg groupIdx={}", &group10::deleteOutputGroup},
    {0x100c03, 65, true, "{}: groupIdx={}, name={}", &group10::renameOutputGroup},
    {0x100c04, 2, true, "{}: srcOutputGroupIdx={}, destOutputGroupIdx={}", &group10::moveOutputGroup},
    {0x100d01, 2, true, "{}:SEnableSplitLine groupIdx={},bEnable={}", &group10::enableOutputPortSplitLine},
    {0x100d02, 67, true, kSplitLinePosLine, &group10::setOutputPortSplitLinePos},
    {0x101000, 4, true, "{}:SEnableScreen groupIdx={},enable={}, time:{} ms", &group10::enableScreen},
    {0x101100, 2, true, "{}:SFreezeScreen groupIdx={},enable={}", &group10::freezeScreen},
    {0x101200, 3, true, "{}:SSetSenderTestMode groupIdx={},measuringColorSpace={},mode={}", &group10::setSenderTestMode},
    {0x101300, 7, true, "{}:SSetTestModeRGB groupIdx={},r={},g={},b={}", &group10::setTestModeRGB},
    {0x101400, 12, true,
     "{}:SEnableTrimming groupIdx={},enable={},width={},height={},backColor.r={},backColor.g={},backColor.b={},"
     "frontColor.r={},frontColor.g={},frontColor.b={}",
     &group10::enableTrimming},
    {0x101500, 15, true,
     "{}:SSetTrimmingCrosshair groupIdx={},xValid={},yValid={},x={},y={},xStart={},yStart={},xEnd={},yEnd={}",
     &group10::setTrimmingCrosshair},
    {0x101600, 29, true, nullptr, &group10::setCameraCorrect},
    // The batch logs its line before the dump, which it writes itself.
    {0x101700, 2, false, "{}:SetOGBatch groupIdx={}, batchStart={}", &group10::setOGBatch},
    {0x101900, 2, false, "{}: LockOGCanvas groupIdx={}, enableLock={}", &group10::lockOGCanvas},
    EMPTY(0x102000), EMPTY(0x102100), EMPTY(0x102200), EMPTY(0x102300),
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
    {0x103001, 1124, false, "CHostToArmFrame103001 SSetOGSubtitleTextParam: groupIdx={},id={},fontEffect={},faceName={}", &group10::checkSubtitleText},
    {0x103002, 1188, false, "CHostToArmFrame103002 SNewOSubtitle: groupIdx={},bold={},italic={},underline={},faceName={}", &group10::checkNewSubtitle},
    {0x103003, 37, false, "CHostToArmFrame103003 SSetOGSubtitleName: groupIdx={},id={},name={}", &group10::setOsdName},
    {0x103004, 9, false, "CHostToArmFrame103004 SSetOGSubtitleDisplayPos: groupIdx={}, id={}, x={}, y={}", &group10::logOsdCommand},
    {0x103005, 9, false, "CHostToArmFrame103005 SSetOGSubtitleDisplaySize: groupIdx={}, id={}, width={}, height={}", &group10::setOsdDisplaySize},
    {0x103006, 5, false, "CHostToArmFrame103006 SDeleteOGOsd: groupIdx={}, id={}", &group10::logOsdCommand},
    {0x103007, 5, false, "CHostToArmFrame103007 SClearOGOsd: groupIdx={}", &group10::logOsdCommand},
    {0x103008, 11, false, "CHostToArmFrame103008 SSetOGSubtitleScroll: groupIdx={}, id={}, enableScroll={}, scrollSpeed={}, textDirection={}", &group10::setOsdScroll},
    EMPTY(0x103009),
    {0x10300a, 6, false, "CHostToArmFrame10300a SDeleteOGSubtitle: groupIdx={}, idx={}, enable={}", &group10::logOsdCommand},
    {0x10300b, 6, false, "CHostToArmFrame10300b SSetOGSubtitlePosLock: groupIdx={},id={},lock={}", &group10::setOsdPosLock},
    {0x10300c, 1188, false, "CHostToArmFrame10300c SSetOGSubtitle: groupIdx={}, id={}, enable={}, bold={}, italic={}, underline={}, opacity={}", &group10::setSubtitle},
    {0x10300d, 1188, false, "CHostToArmFrame10300d SRealTimeCalOGSubtitle: groupIdx={},fontEffect.member.bold={},fontEffect.member.italic={},fontEffect.member.underline={},\t\tfaceName={}", &group10::measureSubtitle},
    {0x103010, 6, false, "{} SSetOSDOpacity: groupIdx={}, id={}, osdType={}, opacity={}", &group10::setOsdOpacity},
    {0x103020, 5, false, "{} SDeleteSubtileAndLogoResource: groupIdx={}, id={}", &group10::deleteOsdResource},
    {0x103021, 12, false, "{} load osd logo resource groupIdx:{}, id:{}, type:{}, citedId:{}", &group10::loadOsdLogo},
    EMPTY(0x104001), EMPTY(0x104002),
    {0x104003, 6, true, "CHostToArmFrame104003, groupIdx:{}, imageId:{}, flag:{}", &group10::logBackgroundCommand},
    EMPTY(0x104004), EMPTY(0x104005),
    {0x104006, 5, true, "CHostToArmFrame104006, groupIdx:{}, imageId:{}", &group10::logBackgroundCommand},
    {0x104007, 5, true, "CHostToArmFrame104007, groupIdx:{}", &group10::logBackgroundCommand},
    {0x104008, 5, false, "{} SDeleteBGImageResource: groupIdx={}, id={}", &group10::deleteBackground},
    EMPTY(0x104009), EMPTY(0x10400b),
    {0x10400d, 5, false, "CHostToArmFrame10400d, groupIdx:{}, mastSwitch:{}", &group10::logBackgroundCommand},
    {0x10400e, 40, false, "CHostToArmFrame10400e, groupIdx:{}, flag:{}, id:{}, r:{}, g:{}, b:{}", &group10::setSolidBackground},
    {0x104010, 12, false, "{} load backgroup image resource groupIdx:{}, id:{}, citedId:{}", &group10::loadBackgroundImage},
    EMPTY(0x104101),
    EMPTY(0x104102), EMPTY(0x104103), EMPTY(0x104104), LATER(0x105000), LATER(0x105100), LATER(0x105200),
    LATER(0x105300), LATER(0x105400), LATER(0x105500), LATER(0x105600), LATER(0x105700), LATER(0x105800),
    LATER(0x105900), LATER(0x105a00), LATER(0x105b00), LATER(0x105c00), LATER(0x105d00), LATER(0x105e00),
    LATER(0x105f00), LATER(0x106000), LATER(0x106100), LATER(0x106200), EMPTY(0x106300), LATER(0x106400),
    LATER(0x106700), LATER(0x106800), LATER(0x106900), LATER(0x106a01), LATER(0x106a02), LATER(0x106b00),
    EMPTY(0x106c00), LATER(0x106d00), LATER(0x106f01), LATER(0x106f02), LATER(0x106f03), LATER(0x106f10),
    LATER(0x106f11), LATER(0x106f12), LATER(0x106f20), LATER(0x106f21), LATER(0x106f22),
    {0x107000, 65, true, "{}:SSetOGName groupIdx={},,name={}", &group10::setOGName},
    EMPTY(0x107100), EMPTY(0x107200),
    {0x107300, 9, true, "{}:SSetOGCanvas groupIdx={},canvasWidth={},canvasHeight={}", &group10::setOGCanvas},
    {0x107301, 2, true, "{}:SSetOGCanvasCalculationMethod groupIdx={},autoCalculation={}",
     &group10::setOGCanvasCalculationMethod},
    {0x107302, 13, true, "{}:SSetOGBoxDistribution groupIdx={},rowCnt={},columnCnt={},width={},height={}",
     &group10::setOGBoxDistribution},
    EMPTY(0x107400), EMPTY(0x107501), EMPTY(0x107502),
    {0x108001, 2, true, "{}:SEnable3D groupIdx={},bEnable={}", &group10::enable3D},
    {0x108002, 6, true, "{}: SSet3DOutputOrdergroupIdx={},left={},delayTime={}", &group10::set3DOutputOrder},
    {0x108003, 6, true, "{}:SSet3DOutputMode groupIdx={},mode={},lineStart={},rowStart={}", &group10::set3DOutputMode},
    {0x108004, 34, true, "{}:SSet3DRightEyeInputgroupIdx={},rightEyeCnt={}", &group10::set3DRightEyeInput},
    LATER(0x108501), LATER(0x108502), LATER(0x108503), LATER(0x108504), LATER(0x108601), LATER(0x108602),
    LATER(0x108603), LATER(0x108604), LATER(0x108605), LATER(0x108606), LATER(0x108607), LATER(0x108608),
    EMPTY(0x10a000), EMPTY(0x10a200), EMPTY(0x10a300), EMPTY(0x10a500), LATER(0x10a600), EMPTY(0x10a701),
    EMPTY(0x10a702), EMPTY(0x10a704), LATER(0x10a801), EMPTY(0x10a802), LATER(0x10a806), LATER(0x10a807),
    LATER(0x10a808), LATER(0x10a809), LATER(0x10a80a), LATER(0x10aa01), LATER(0x10b001), LATER(0x10b101),
    LATER(0x10b102), LATER(0x10b201), LATER(0x10b402), LATER(0x10b501),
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
