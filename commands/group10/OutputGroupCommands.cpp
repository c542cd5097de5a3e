/*
 * Maps each six-digit command code of an output group to its record size, log line and handler,
 * and supplies the single command class that serves every row. At start-up each row's class name
 * is registered with one shared creator; asked for a name, the creator parses the code back out of
 * it, finds the row by binary search and builds a command that refers to that row. The command
 * works out from its row how many payload bytes it needs, and when run it copies the payload,
 * checks the screen and calls the handler. The rows are constant and shared by all commands, and
 * the search relies on their ascending order.
 */
#include "commands/group10/OutputGroupCommands.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>

#include "core/LogRateLimit.h"
#include "commands/device/DeviceCommands.h"
#include "commands/group10/CanvasCommands.h"
#include "commands/group10/ColourCommands.h"
#include "commands/group10/Group10Support.h"
#include "commands/group10/ImageQualityCommands.h"
#include "commands/group10/LayerCommands.h"
#include "commands/group10/LayoutCommands.h"
#include "commands/group10/OsdCommands.h"
#include "commands/group10/OutputGroupEditCommands.h"
#include "commands/group10/PresetCommands.h"
#include "commands/group10/ScreenControlCommands.h"
#include "commands/group10/ThreeDCommands.h"
#include "commands/group10/VsyncCommands.h"
#include "protocol/CClassRegistry.h"
#include "protocol/FrameHexRows.h"

namespace {

// The header line the layer property commands share.
constexpr const char* kLayerHeaderLine = "{}: SSetOGLayerHeader groupIdx={}, isLayerIdx={}, subblockLen={},layerCnt={}";
// 100704 and 100707 share their line.
constexpr const char* kDeleteMultiPresetLine = "{}:SDeleteMultiPresetScene groupIdx={},deletePresetSceneCnt = {}";
// The line the two split-line position commands share.
constexpr const char* kSplitLinePosLine = "{}:SSetSplitLinePos groupIdx={},bSplitType={},splitLineCnt={}";

using payloadfields::list;

// Layer and area lists: sub-blocks of the stated length after a 24-byte header.
constexpr payloadfields::PayloadNeed kLayerList = &payloadfields::subblocks<24, 20, 8>;
// Shared by the rows that add, delete, update and replace areas (10a806, 10a807, 10a809, 10a80a).
// The clearing row 10a808 has the same 24-byte record but no list, so its need stays at 24 bytes
// whatever its header says.
constexpr payloadfields::PayloadNeed kAreaList = &payloadfields::subblocks<24, 8, 12>;
// Goes with kLayerList on the rows that change existing layers, from 102705 to 102717. The move,
// 102704, carries neither: its two sub-blocks are measured by layerMoveNeed and its row names no
// ids.
constexpr SScreenItemField kLayerIds{EScreenItem::LayerList};
// Only the delete and update rows (10a807, 10a809) carry this. The add and replace rows check the
// length of their area list but do not declare its ids as naming something held.
constexpr SScreenItemField kAreaIds{EScreenItem::AreaList};
// A one-byte id after the screen byte (an OSD or a background slot), or at 4
// (an image-quality mode).
constexpr SScreenItemField kOsdAt1{EScreenItem::OsdSlot, 1, 1};
// Used for the background slot of 104008 and 104010. The OSD rows use kOsdAt1 for the same byte,
// because the kind of item differs although the offset and width agree.
constexpr SScreenItemField kIdAt1{EScreenItem::Id, 1, 1};
// Offset 4 is the last byte of the 5-byte records of 106a01 and 106a02, so a row using this needs
// a size of at least 5.
constexpr SScreenItemField kIdAt4{EScreenItem::Id, 4, 1};
// A ranged byte after the screen byte (a sub-frame, the double-canvas
// switch), the split-line direction, the cyclic list's count, the canvas width.
constexpr SScreenItemField kValueAt1{EScreenItem::Value, 1, 1};
// Both split-line position rows (100a00 and 100d02) share this, as they share their log line and
// their 67-byte record.
constexpr SScreenItemField kDirectionAt2{EScreenItem::Value, 2, 1};
// A two-byte count at bytes 1 and 2 of 100604. That record has a fixed size of 259 bytes, which
// leaves 256 after the count, so the row bounds the count as a value and has no list function to
// stretch its need.
constexpr SScreenItemField kCountAt1{EScreenItem::Value, 1, 2};
// Covers bytes 1 to 4 of the 9-byte canvas record 107300. A row holds a single field of this kind,
// so the width is the one side described here.
constexpr SScreenItemField kSideAt1{EScreenItem::Value, 1, 4};

// A row whose record holds a text the device keeps: `width` bytes at `offset`
// (a row keeping more texts is marked once for each).
constexpr SOutputGroupCommandRow keepsText(uint16_t offset, uint16_t width, SOutputGroupCommandRow row) {
    // The row comes in by value and goes out changed, so calls can be nested and each adds one
    // more text. For 10300c the innermost call runs first: 32 bytes at 1156, then 1024 at 100,
    // then 64 at 6. Offset plus width must stay within the record size; the name there ends at
    // 1156 + 32 = 1188, exactly the size of the row.
    row.kept.add({offset, width});
    return row;
}
// A row whose `field` names something held or has a range.
constexpr SOutputGroupCommandRow naming(SScreenItemField field, SOutputGroupCommandRow row) {
    // Assigns rather than adds, so a second call on the same row would replace the first field,
    // unlike keepsText. It spares a row with no list function from spelling out the members that
    // stand before the field. The preset rename 100300 uses both helpers: a two-byte id at 1, and
    // a 64-byte name at 7 that ends at 71, the record size.
    row.ids = field;
    return row;
}

// 102704: the destination's sub-block, then the source's.
uint64_t layerMoveNeed(std::span<const uint8_t> p) {
    // Both sub-blocks have the same length, stated once in the four bytes at 12. payloadFieldsOf
    // calls this only when the whole 24-byte header has arrived, so those bytes are there to read.
    const uint64_t length = payloadfields::field(p, 12, 4);
    // A length below 4 gives kNever instead of a sum. Otherwise a stated length of 28 needs 24 + 2
    // * 28 = 80 bytes. The sum is made in 64 bits, so even the largest four-byte length cannot
    // wrap round to a small need.
    return length < 4 ? payloadfields::kNever : 24 + 2 * length;
}

// 10a600: the 6-byte video records follow only for backup way 3.
uint64_t signalBackupNeed(std::span<const uint8_t> p) {
    // The way is the byte at 1. For any way but 3 the count is not consulted and the 6-byte header
    // is enough; for way 3 with three records the need is 6 + 3 * 6 = 24 bytes.
    return payloadfields::field(p, 1, 1) == 3 ? list<6, 4, 2, 6>(p) : 6;
}

// EMPTY: accepted and ignored, even when the request asks for an answer.
#define EMPTY(code) {code, 0, false, nullptr, nullptr}

// Keep the rows in code order.
const SOutputGroupCommandRow kCommands[] = {
    {0x100200, 3, true, "{}:SLoadPresetScene groupIdx={}, presetSceneIdx={}", &group10::loadPresetScene},
    keepsText(7, 64, naming({EScreenItem::Preset, 1, 2}, {0x100300, 71, true, "{}:SModifyPresetSceneName groupIdx={}, name={}", &group10::setPresetSceneName})),
    {0x100400, 3, true, "{}:SDeletePresetScene groupIdx={}, presetSceneId={}", &group10::deletePresetScene},
    {0x100500, 4, true, "{}:SLoadColorAndBrightParam groupIdx={}, presetSceneIdx={},enable={}", &group10::setLoadColorAndBright},
    {0x100601, 2, true, "{}:SSwitchPresetSceneMode groupIdx={}, mode={}", &group10::setCyclicMode},
    {0x100602, 2, true, "{}:SEnableLoadPresetSceneCyclically  groupIdx={}, enable={}", &group10::enableCyclic},
    {0x100603, 5, true, "{}:SSetLoadPresetSceneCyclicallyInterval groupIdx={}, interval={}", &group10::setCyclicInterval},
    {0x100604, 259, true, "{}:SSelectCyclicallyLoadPresetScene groupIdx={}, cnt={}", &group10::setCyclicList, nullptr, false, kCountAt1},
    {0x100701, 69, true, "{}:SSavePresetSceneByID groupIdx={}, loadColorAndBrightParam={}", &group10::lookUpGroupOnly},
    {0x100702, 6, true, "{}:SInsertPresetScene groupIdx={}, dest={},src={}, flag={}", &group10::movePresetScene},
    {0x100703, 3, true, "{}:SLoadPresetSceneByIdx groupIdx={},presetSceneIdx = {}", &group10::loadPresetSceneByIdx},
    {0x100704, 3, true, kDeleteMultiPresetLine, &group10::lookUpGroupOnly},
    {0x100705, 4, true, "{}:SReplacePresetScene groupIdx={}, replacedPresetSceneId={},isLoadColorAndLight={}", &group10::replacePresetScene},
    {0x100706, 3, true, "{}:SDeletePresetScene groupIdx={}, presetSceneId={}", &group10::emptyPresetScene},
    {0x100707, 3, true, kDeleteMultiPresetLine, &group10::emptyPresetScenes, &list<3, 1, 2, 2>},
    {0x100708, 7, true, "{}:SModifyAttributePresetScene groupIdx={}, presetSceneId={} attributeColor={}", &group10::setPresetSceneColor},
    {0x100712, 4, false, "{}:SResetPresetScenceSort groupIdx={}", &group10::resetPresetSceneSort},
    {0x100801, 50, true, "{}:SNewOGSceneGroup groupIdx={},presetSceneNum = {}", &group10::newSceneGroup, &list<50, 44, 2, 8>},
    {0x100802, 6, true, "{}:SDeleteOGSceneGroup groupIdx={},sceneGroupId = {}", &group10::deleteSceneGroup},
    {0x100803, 7, true, "{}:SEnablePollingOGSceneGroup groupIdx={}, sceneGroupId={}, enable={}", &group10::enableSceneGroupPolling},
    {0x100804, 8, true, nullptr, &group10::setSceneGroupIntervals, &list<8, 6, 2, 10>},
    keepsText(6, 32, naming({EScreenItem::SceneGroup, 4, 2}, {0x100805, 38, true, "{}:SSetOGSceneGroupName groupIdx={}, sceneGroupId={}", &group10::setSceneGroupName})),
    {0x100806, 12, true, "{}:SSetOGSceneGroupPresetScenes groupIdx={}, sceneGroupId={}, presetSceneNum={}", &group10::setSceneGroupPresets, &list<12, 6, 2, 8>},
    {0x100900, 2, true, "{}:SEnableSplitLine groupIdx={},bEnable={}", &group10::enableSplitLine},
    {0x100a00, 67, true, kSplitLinePosLine, &group10::setSplitLinePos, nullptr, false, kDirectionAt2},
    {0x100b01, 1, true, "{}:SSetOGHeader groupIdx={}", &group10::saveCustomSplitLine},
    {0x100b02, 2, true, "{}:SDeleteCustomLayerSplitLine groupIdx={}, id={}", &group10::deleteCustomSplitLine},
    {0x100b03, 2, true, "{}:SLoadCustomLayerSplitLine groupIdx={}, id={}", &group10::loadCustomSplitLine},
    keepsText(4, 64, {0x100c01, 84, true, "{}:SNewOg screenType={}, name={}, canvasWidth={}, canvasHeight={}, columnCnt={}, lineCnt={}",
     &group10::newOutputGroup}),
    {0x100c02, 1, true, "{}: SDeleteOg groupIdx={}", &group10::deleteOutputGroup},
    keepsText(1, 64, {0x100c03, 65, true, "{}: groupIdx={}, name={}", &group10::renameOutputGroup}),
    {0x100c04, 2, true, "{}: srcOutputGroupIdx={}, destOutputGroupIdx={}", &group10::moveOutputGroup},
    {0x100d01, 2, true, "{}:SEnableSplitLine groupIdx={},bEnable={}", &group10::enableOutputPortSplitLine},
    {0x100d02, 67, true, kSplitLinePosLine, &group10::setOutputPortSplitLinePos, nullptr, false, kDirectionAt2},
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
    {0x102704, 24, true, "{}: SMoveOGLayerHeader groupIdx={}, isLayerIdx={}, moveOp={}, subblockLen={}", &group10::moveLayer, &layerMoveNeed},
    {0x102705, 24, true, nullptr, &group10::setLayerRecords, kLayerList, false, kLayerIds},
    {0x102706, 24, true, "{} set groupIdx={},layerCnt={}", &group10::unbindLayers, kLayerList, false, kLayerIds},
    {0x102710, 24, true, "{}: SSetOGLayerSiszeData groupIdx={}, isLayerIdx={}, subblockLen={},layerCnt={}", &group10::setLayerWindows, kLayerList, false, kLayerIds},
    {0x102712, 24, true, kLayerHeaderLine, &group10::setLayerLock, kLayerList, false, kLayerIds},
    {0x102713, 24, true, kLayerHeaderLine, &group10::setLayerAspectRatio, kLayerList, false, kLayerIds},
    {0x102714, 24, true, kLayerHeaderLine, &group10::setLayerTransparency, kLayerList, false, kLayerIds},
    {0x102715, 24, true, "{}: SSetOGLayerVideo groupIdx={}, isLayerIdx={}, subblockLen={},layerCnt={}", &group10::setLayerSource, kLayerList, false, kLayerIds},
    {0x102716, 24, true, kLayerHeaderLine, &group10::setLayerHidden, kLayerList, false, kLayerIds},
    {0x102717, 24, true, kLayerHeaderLine, &group10::setLayerCapacity, kLayerList, false, kLayerIds},
    {0x103001, 1124, false, "CHostToArmFrame103001 SSetOGSubtitleTextParam: groupIdx={},id={},fontEffect={},faceName={}", &group10::checkSubtitleText},
    {0x103002, 1188, false, "CHostToArmFrame103002 SNewOSubtitle: groupIdx={},bold={},italic={},underline={},faceName={}", &group10::checkNewSubtitle},
    keepsText(5, 32, {0x103003, 37, false, "CHostToArmFrame103003 SSetOGSubtitleName: groupIdx={},id={},name={}", &group10::setOsdName, nullptr, false, kOsdAt1}),
    {0x103004, 9, false, "CHostToArmFrame103004 SSetOGSubtitleDisplayPos: groupIdx={}, id={}, x={}, y={}", &group10::logOsdCommand, nullptr, false, kOsdAt1},
    {0x103005, 9, false, "CHostToArmFrame103005 SSetOGSubtitleDisplaySize: groupIdx={}, id={}, width={}, height={}", &group10::setOsdDisplaySize, nullptr, false, kOsdAt1},
    {0x103006, 5, false, "CHostToArmFrame103006 SDeleteOGOsd: groupIdx={}, id={}", &group10::logOsdCommand, nullptr, false, kOsdAt1},
    {0x103007, 5, false, "CHostToArmFrame103007 SClearOGOsd: groupIdx={}", &group10::logOsdCommand},
    {0x103008, 11, false, "CHostToArmFrame103008 SSetOGSubtitleScroll: groupIdx={}, id={}, enableScroll={}, scrollSpeed={}, textDirection={}", &group10::setOsdScroll, nullptr, false, kOsdAt1},
    EMPTY(0x103009),
    {0x10300a, 6, false, "CHostToArmFrame10300a SDeleteOGSubtitle: groupIdx={}, idx={}, enable={}", &group10::logOsdCommand, nullptr, false, kOsdAt1},
    {0x10300b, 6, false, "CHostToArmFrame10300b SSetOGSubtitlePosLock: groupIdx={},id={},lock={}", &group10::setOsdPosLock, nullptr, false, kOsdAt1},
    // Its font's name, its text and its name.
    keepsText(6, 64, keepsText(100, 1024, keepsText(1156, 32, {0x10300c, 1188, false, "CHostToArmFrame10300c SSetOGSubtitle: groupIdx={}, id={}, enable={}, bold={}, italic={}, underline={}, opacity={}", &group10::setSubtitle, nullptr, false, kOsdAt1}))),
    {0x10300d, 1188, false, "CHostToArmFrame10300d SRealTimeCalOGSubtitle: groupIdx={},fontEffect.member.bold={},fontEffect.member.italic={},fontEffect.member.underline={},\t\tfaceName={}", &group10::measureSubtitle, nullptr, true},
    {0x103010, 6, false, "{} SSetOSDOpacity: groupIdx={}, id={}, osdType={}, opacity={}", &group10::setOsdOpacity, nullptr, false, kOsdAt1},
    {0x103020, 5, false, "{} SDeleteSubtileAndLogoResource: groupIdx={}, id={}", &group10::deleteOsdResource, nullptr, false, kOsdAt1},
    {0x103021, 12, false, "{} load osd logo resource groupIdx:{}, id:{}, type:{}, citedId:{}", &group10::loadOsdLogo, nullptr, false, kOsdAt1},
    EMPTY(0x104001), EMPTY(0x104002),
    {0x104003, 6, true, "CHostToArmFrame104003, groupIdx:{}, imageId:{}, flag:{}", &group10::logBackgroundCommand},
    EMPTY(0x104004), EMPTY(0x104005),
    {0x104006, 5, true, "CHostToArmFrame104006, groupIdx:{}, imageId:{}", &group10::logBackgroundCommand},
    {0x104007, 5, true, "CHostToArmFrame104007, groupIdx:{}", &group10::logBackgroundCommand},
    {0x104008, 5, false, "{} SDeleteBGImageResource: groupIdx={}, id={}", &group10::deleteBackground, nullptr, false, kIdAt1},
    EMPTY(0x104009), EMPTY(0x10400b),
    {0x10400d, 5, false, "CHostToArmFrame10400d, groupIdx:{}, mastSwitch:{}", &group10::logBackgroundCommand},
    keepsText(8, 32, {0x10400e, 40, false, "CHostToArmFrame10400e, groupIdx:{}, flag:{}, id:{}, r:{}, g:{}, b:{}", &group10::setSolidBackground}),
    {0x104010, 12, false, "{} load backgroup image resource groupIdx:{}, id:{}, citedId:{}", &group10::loadBackgroundImage, nullptr, false, kIdAt1},
    EMPTY(0x104101), EMPTY(0x104102), EMPTY(0x104103), EMPTY(0x104104),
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
    {0x106a01, 5, true, "{}:SSetOGImageQualityMode groupIdx={}, mode={}", &group10::setOGImageQualityMode, nullptr, false, kIdAt4},
    {0x106a02, 5, true, "{}:SResetOGImageQualityMode groupIdx={}, mode={}", &group10::resetOGImageQualityMode, nullptr, false, kIdAt4},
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
    keepsText(1, 64, {0x107000, 65, true, "{}:SSetOGName groupIdx={},,name={}", &group10::setOGName}),
    EMPTY(0x107100), EMPTY(0x107200),
    {0x107300, 9, true, "{}:SSetOGCanvas groupIdx={},canvasWidth={},canvasHeight={}", &group10::setOGCanvas, nullptr, false, kSideAt1},
    {0x107301, 2, true, "{}:SSetOGCanvasCalculationMethod groupIdx={},autoCalculation={}",
     &group10::setOGCanvasCalculationMethod},
    {0x107302, 13, true, "{}:SSetOGBoxDistribution groupIdx={},rowCnt={},columnCnt={},width={},height={}",
     &group10::setOGBoxDistribution},
    EMPTY(0x107400), EMPTY(0x107501), EMPTY(0x107502),
    {0x108001, 2, true, "{}:SEnable3D groupIdx={},bEnable={}", &group10::enable3D},
    {0x108002, 6, true, "{}: SSet3DOutputOrdergroupIdx={},left={},delayTime={}", &group10::set3DOutputOrder},
    {0x108003, 6, true, "{}:SSet3DOutputMode groupIdx={},mode={},lineStart={},rowStart={}", &group10::set3DOutputMode},
    {0x108004, 34, true, "{}:SSet3DRightEyeInputgroupIdx={},rightEyeCnt={}", &group10::set3DRightEyeInput, &list<4, 1, 1, sizeof(tagS3DRightEyeInput)>},
    {0x108501, 2, true, "{}:SSetOGVsync groupIdx={},vsync={}", &group10::setOGVsync},
    {0x108502, 7, true, "{}:SSetOGVsyncSource groupIdx={},slot={},boardType={},boardIdx={},videoType={},videoIdx={}", &group10::setOGVsyncSource},
    {0x108503, 5, true, "{}:SSetOGFrameInterval groupIdx={},frameInterval={}", &group10::setOGFrameInterval},
    {0x108504, 5, true, "{}:SSetOGVsyncPhase groupIdx={},phase={}", &group10::setOGVsyncPhase},
    {0x108601, 2, true, "{}:SEnableOGFreqMult groupIdx={},enable={}", &group10::enableOGFreqMult},
    {0x108602, 2, true, "{}:SSetOGFreqMultMode groupIdx={},mode={}", &group10::setOGFreqMultMode},
    {0x108603, 2, true, "{}:SSetOGFreqMultMultiple groupIdx={},multiple={}", &group10::setOGFreqMultMultiple},
    {0x108604, 2, true, "{}:SEnableOGFrameRemapping groupIdx={},enable={}", &group10::enableOGFrameRemapping},
    {0x108605, 2, true, "{}:SSetOGFrameRemappingMultiple groupIdx={},multiple={}", &group10::setOGFrameRemappingMultiple},
    {0x108606, 3, true, "{}:SSetOGFreqMultContent groupIdx={},idx={}, multiple={}", &group10::setOGFreqMultContent, nullptr, false, kValueAt1},
    {0x108607, 8, true, "{}:SSetOGFreqMultRGB groupIdx={},idx={},r={},g={},b={}", &group10::setOGFreqMultRGB, nullptr, false, kValueAt1},
    {0x108608, 10, true, "{}:SSetOGFreqMultCoordinate groupIdx={},idx={},x={},y={}", &group10::setOGFreqMultCoordinate, nullptr, false, kValueAt1},
    EMPTY(0x10a000), EMPTY(0x10a200), EMPTY(0x10a300), EMPTY(0x10a500),
    {0x10a600, 6, true, "{}:SSetOGInputSignalBackupWayHeader: groupIdx={}, backupWay={}, signalCount={}", &group10::setOGInputSignalBackup, &signalBackupNeed},
    EMPTY(0x10a701), EMPTY(0x10a702), EMPTY(0x10a704),
    {0x10a801, 20, true, "{}:SSetOGOutputPortJoint groupIdx={},flag={}, outputPortCnt={},columnCnt={},lineCnt={}", &group10::setOGOutputPortJoint},
    EMPTY(0x10a802),
    {0x10a806, 24, true, "{}:SAddGMultOutputPortAreasHeader: groupIdx={}, isIdx={}, portCnt={}, subblockLen={}", &group10::addOGOutputPortAreas, kAreaList},
    {0x10a807, 24, true, "{}:SAddGMultOutputPortAreasHeader: groupIdx={}, isIdx={}, portCnt={}, subblockLen={}", &group10::deleteOGOutputPortAreas, kAreaList, false, kAreaIds},
    {0x10a808, 24, true, "{}:SClearOGMultOutputPortAreasHeader groupIdx={}", &group10::clearOGOutputPortAreas},
    {0x10a809, 24, true, "{}:SAddGMultOutputPortAreasHeader: groupIdx={}, isIdx={}, portCnt={}, subblockLen={}", &group10::updateOGOutputPortAreas, kAreaList, false, kAreaIds},
    {0x10a80a, 24, true, "{}:SAddGMultOutputPortAreasHeader: groupIdx={}, isIdx={}, portCnt={}, subblockLen={}", &group10::replaceOGOutputPortAreas, kAreaList},
    {0x10aa01, 2, true, "{}:SEnableOGLayout groupIdx={},bEnable={}", &group10::enableOGLayout},
    {0x10b001, 24, true, "{}: groupIdx={},bStatus={}", &group10::logOGFadeStatus},
    {0x10b101, 2, true, "{}: groupIdx={},bStatus={}", &group10::setOGFadeInOutStatus},
    {0x10b102, 3, true, "{}: groupIdx={},time={}", &group10::setOGFadeInOutTime},
    {0x10b201, 2, false, "{}:SetLowDelayStatus groupIdx={}, enable={}", &group10::setOGLowDelayStatus},
    {0x10b402, 2, false, "{}:SetOGCanvasSwitchMode groupIdx={}, switchMode={}", &group10::setOGCanvasSwitchMode, nullptr, false, kValueAt1},
    {0x10b501, 2, false, "{}:setOGAddedDelayNum groupIdx={}, delayNum={}", &group10::setOGAddedDelayNum},
};

#undef EMPTY

// Finds the row of a code by binary search, or gives null. A row placed out of code order can make
// the search miss it or its neighbours, with no error at build time or at start-up.
const SOutputGroupCommandRow* findRow(uint32_t code) {
    auto it = std::lower_bound(std::begin(kCommands), std::end(kCommands), code,
                               [](const SOutputGroupCommandRow& row, uint32_t c) { return row.code < c; });
    // lower_bound stops at the first row whose code is not less than the one sought, which need
    // not be a match: 0x100250 stops at the row of 0x100300. The end test must come first, because
    // a code above the last row yields a position that cannot be read.
    return it != std::end(kCommands) && it->code == code ? it : nullptr;
}

// The two codes that localProcess lets past its screen check. A new command whose first byte is
// not the number of an existing screen has to be added here and to that test, or it is refused
// whenever the byte happens to match no screen.
constexpr uint32_t kNewScreen = 0x100c01, kMeasureText = 0x10300d;

// The one class of every row; it holds nothing but its row.
class COutputGroupCommand final : public CHostToArmFrame10 {
public:
    // Keeps a reference to the row, not a copy, so the row must outlive the command. The creator
    // passes rows of kCommands, which last as long as the program.
    COutputGroupCommand(std::string className, const SOutputGroupCommandRow& row)
        : CHostToArmFrame10(std::move(className)), m_row(row) {}

    // The need depends on what has arrived: for a row with a list it grows from the fixed record
    // to the record plus its entries once the counts can be read.
    uint64_t payloadFields() const override { return payloadFieldsOf(m_row, payload()); }
    // The leading :: is needed. Without it the name would find this member, which takes no
    // argument and hides the free function.
    bool needsLoadedModel() const override { return ::needsLoadedModel(m_row); }

    // Runs the command in a fixed order: rows without a handler leave first, then the payload is
    // copied, the frame dumped if the row asks for it, the screen checked, and the handler called.
    // The handler's frames are returned unchanged.
    std::list<FrameWrapperPtr> localProcess() override {
        // Must stay ahead of the screen check. The rows without a handler are those made by EMPTY,
        // and their record size is 0, so there is no first byte to look at; each row with a
        // handler has a record of at least one byte.
        if (!m_row.handler) return {};
        SOutputGroupRequest request{*this, m_row, copyPayload(m_row.size, 0)};
        // Comes before the screen check, so the frame of a refused command is dumped too. The null
        // test covers a command that has no frame to show.
        if (m_row.dump && frame()) zelvo::logFrameHexRows(frame()->bytes());
        // Byte 0 names the screen of every command but the one that makes a
        // screen and the text measure, which reads no screen.
        if (m_row.code != kNewScreen && m_row.code != kMeasureText && !group10::outputGroup(request.payload[0])) {
            // The unary plus widens the byte to an int, so the log shows the screen as a number
            // and not as a character.
            CHostToArmBaseFrame::logRefusal(fmt::format("{}: no screen {}: refused", getClassName(), +request.payload[0]));
            // Returns without calling the handler, so a refused command changes nothing through
            // it. Handlers other than the two exempt ones start with a screen that existed at the
            // moment of this check.
            return group10::answer(request, HostAnswer_InvalidParam);
        }
        // The request is a local of this call and is gone once the handler returns. A handler that
        // posts work for later has to give that job its own copies, not a reference to the
        // request.
        return m_row.handler(request);
    }

private:
    // Refers into kCommands and owns nothing. Many commands of one code may share the same row,
    // which is never written after it is built.
    const SOutputGroupCommandRow& m_row;
};

// sizeof counts the closing zero of the literal, hence the minus one: 16 - 1 = 15 characters.
constexpr size_t kPrefixLength = sizeof("CHostToArmFrame") - 1;

// One creator serves every registered name, so the name itself has to tell which row is meant.
// "CHostToArmFrame10300c" gives the code 0x10300c and so the row of setSubtitle. Null means that
// the name leads to no row.
CObject* createOutputGroupCommand(std::string className) {
    // Each code in the table has six hex digits, so a full name is 15 + 6 = 21 characters. Testing
    // the length first also keeps the pointer arithmetic below inside the string, which a shorter
    // name would break.
    if (className.size() != kPrefixLength + 6) return nullptr;
    char* end = nullptr;
    // Six hex digits reach at most ffffff, so the later cast to 32 bits loses nothing.
    const unsigned long code = std::strtoul(className.c_str() + kPrefixLength, &end, 16);
    // strtoul stops at the first character that is no hex digit and leaves end there. A tail such
    // as 1030zz therefore fails the test for the closing zero, instead of being looked up as
    // 0x1030.
    const SOutputGroupCommandRow* row = *end == '\0' ? findRow(static_cast<uint32_t>(code)) : nullptr;
    if (!row) return nullptr;
    // The name is moved only here, after the last use of end, which points into its characters;
    // moving it earlier could leave that pointer dangling. The caller receives the new object
    // through a plain pointer and has to see to its deletion.
    return new COutputGroupCommand(std::move(className), *row);
}

// Does its work in the constructor, so that defining one object of this type is enough to make the
// commands known before main runs.
struct Registration {
    Registration() {
        // Rows without a handler are registered as well. An ignored code thus still gets a command
        // object, which needs no payload and returns no frames. A new row in the table needs no
        // further step to be registered.
        for (const SOutputGroupCommandRow& row : kCommands)
            registerClassCreator(deviceCommandClassName(row.code).c_str(), &createOutputGroupCommand);
    }
};
// Has to stay below kCommands: objects of one source file are initialised in the order of their
// definition, and the constructor walks the table.
const Registration s_registration;

}  // namespace

// Gives the number of payload bytes a command of this row needs, judged from the bytes at hand. It
// works on a row and a span alone, so it can be asked without a command object.
uint64_t payloadFieldsOf(const SOutputGroupCommandRow& row, std::span<const uint8_t> payload) {
    // An ignored command needs nothing, so a payload of any length, even an empty one, meets its
    // need.
    if (!row.handler) return 0;
    // The list's counts are read only from a whole record.
    if (payload.size() < row.size || !row.list) return row.size;
    // The fixed record is the floor and a list can only raise it. For 100707, a 3-byte header
    // followed by two-byte ids, a count of 5 gives 3 + 5 * 2 = 13, while a count of 0 leaves 3.
    // The floor matters for 108004, whose record is 34 bytes although its entries start at byte 4:
    // a short list still needs all 34.
    return std::max<uint64_t>(row.size, row.list(payload));
}

// Asks the command, not the request's own copy, which localProcess makes with the row's fixed
// size. A handler with a list needs this length to know how far the entries behind that record may
// reach.
size_t SOutputGroupRequest::payloadLength() const { return command.payloadLength(); }

// Can be null: the rows of 100804, 101600 and 102705 have no line, nor have the ignored ones. The
// lines also differ in their placeholders. Many begin with one for the command's name, while those
// of 105600 to 105900 begin with groupIdx and that of 102400 has none, so a handler must pass
// arguments that fit its own row.
const char* SOutputGroupRequest::rowLogLine() const { return row.logLine; }

// Writes one finished line at info level, limited separately for each command name. Here command
// is the key of the limiter; the parameter hides the request's member of the same name.
void SOutputGroupRequest::logCommandLine(const std::string& command, const std::string& text) {
    // One cause per command: a flood of one command's lines hides no other's.
    static auto* limits = new zelvo::KeyedLogRateLimit();  // never destroyed: commands may run during exit
    // Leaves before the limiter is touched, so lines that would not be printed anyway do not count
    // against the limit of their command. The caller has already built the text by then, so this
    // saves none of the formatting.
    if (!spdlog::should_log(spdlog::level::info)) return;
    zelvo::logLimited(limits->of(command), spdlog::level::info, text);
}

// The span points at the static table itself, so it stays valid for the whole run and lists the
// rows in code order. The ignored codes are included, and whoever walks it must expect rows whose
// handler and log line are null.
std::span<const SOutputGroupCommandRow> outputGroupCommandTable() { return kCommands; }
