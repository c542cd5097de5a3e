/*
 * Holds one output group's settings and changes them through small setters. Most compare before
 * they store and return 1 only for a change; a refused value also gives 0. The current colour
 * block works with five stored mode records: switchImageQualityMode saves the block into the
 * record being left and loads the other. The vsync block keeps the chosen source apart from the
 * current one, which calCurrentVsync works out. initParam puts the defaults in place, and both the
 * constructor and resetToFactoryDefault go through it. The code here takes no lock.
 */
#include "device/COutputGroup.h"
#include "device/FixedText.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/LogRateLimit.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/ModelServices.h"

// Compare-and-store of one (possibly packed) field: 1 when it changed.
#define SET_FIELD(field, value)            \
    do {                                   \
        const auto v_ = (value);           \
        if ((field) == v_) return 0;       \
        (field) = v_;                      \
        return 1;                          \
    } while (0)

namespace {

// One record for each image quality mode, 0 to 4; the checks for a mode above 4 depend on this
// size.
const tagSOGImageQualityParam kImageQualityDefaults[5] = {
    {10000, 0, 6500, 10000, 10000, 10000, 0, 10000, 0, 10000},
    {6000, 0, 5500, 10000, 10000, 10000, 0, 10000, 0, 10000},
    {4000, 0, 5500, 10000, 10000, 10000, 0, 10000, 0, 9000},
    {7000, 0, 6000, 10000, 10000, 10000, 0, 11000, 0, 11000},
    {7000, 0, 6500, 10000, 10000, 10000, 0xF400, 10000, 0, 10000},
};

const tagSOGLxy kDefaultLxy = {{244.0f, 0.687f, 0.3128f, 584.0f, 0.188f, 0.711f, 55.0f, 0.137f, 0.051f, 883.0f,
                                0.3127f, 0.3295f}};

// The settings of an image-quality record as current colour settings.
// Byte-compares a packed record (or `size` bytes) with the stored one and
// stores it when they differ: 1 on a change, else 0.
int storeBytesIfChanged(void* field, const void* value, size_t size) {
    // Compares bits, not numbers: for floats, 0.0 and -0.0 differ, while a NaN with the same bits
    // counts as unchanged.
    if (std::memcmp(field, value, size) == 0) return 0;
    std::memcpy(field, value, size);
    return 1;
}

// T must be trivially copyable and free of padding, because its raw bytes decide whether it
// changed.
template <typename T>
int storeRecordIfChanged(T& field, const T& value) {
    return storeBytesIfChanged(&field, &value, sizeof(T));
}

// Counterpart of saveCurrentColorTo: both handle the same ten values. The rest of the picture
// block, such as black level and gamma, is shared by all modes and stays as it is.
void loadColorFrom(tagSOGBrightColor& bc, const tagSOGImageQualityParam& r) {
    bc.bright = r.bright;
    // Only bit 0 comes from the record. Flags 2 with an enable of 1 become 3, so the bit that
    // setBetterGray switches survives.
    bc.colorTemp.colorFlags = static_cast<uint8_t>((bc.colorTemp.colorFlags & ~1) | (r.colorTempEnable & 1));
    bc.colorTemp.colorTemp = r.colorTemp;
    bc.colorTemp.r = r.r;
    bc.colorTemp.g = r.g;
    bc.colorTemp.b = r.b;
    bc.picture.hue = r.hue;
    bc.picture.saturation = r.saturation;
    bc.picture.brightCompensation = r.brightCompensation;
    bc.picture.contrast = r.contrast;
}

}  // namespace

COutputGroup::COutputGroup(uint8_t groupIdx, uint8_t screenType, uint8_t canvasType)
    : m_groupIdx(groupIdx), m_screenType(screenType), m_canvasType(canvasType) {
    m_cyclic.interval = 10;
    initParam();
}

// Puts the group back to its defaults, with layers, areas and preset scenes included. The OSD list
// is not cleared here.
void COutputGroup::initParam() {
    m_deferred = false;
    m_batchTouched = {};
    m_useMapCanvas = false;
    // Replaces the whole record, so it has to come before the field defaults below.
    m_info = tagSOutputGroupInfo{};
    m_presetBytesKnown = false;
    tagSOGFixedInfo& f = m_info.fixed;
    f.portJoint = {0, 1, 1, 0};
    // Group 3 is named "LED 3" for a nonzero screen type, else "LCD 3". snprintf ends the text
    // inside the field.
    std::snprintf(reinterpret_cast<char*>(f.name), sizeof(f.name), m_screenType ? "LED %d" : "LCD %d", m_groupIdx);
    f.canvas = {1920, 1080, 0, 1, 1, 64, 64};
    f.edid.freq = 6000;
    f.edid.width = 1920;
    f.edid.height = 1080;
    f.edid.flags = 0x0200;

    tagSOGBrightColor& bc = f.brightColor;
    bc.bright = 10000;
    bc.brightHigh = 0;
    bc.brightAux = 4000;
    bc.colorTemp = {2, 6500, 10000, 10000, 10000};
    bc.unnamed = 10000;
    bc.picture = {0, 10000, 0, 10000, 10000, 0, 0, 10000, 10000, 10000, 10000, 10000, 10000};
    bc.imageQuality.mode = 0;
    for (int i = 0; i < 5; ++i) bc.imageQuality.modes[i] = kImageQualityDefaults[i];

    tagSOGPreciseColor& pc = f.preciseColor;
    pc.enable = 0;
    const float cs[8] = {0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.329f};
    std::memcpy(pc.customOutputColorSpace, cs, sizeof(cs));
    pc.beforeCali = kDefaultLxy;
    pc.afterCali = kDefaultLxy;
    pc.afterCaliColorSpaceBright = 1000;

    f.bitWidth = 0;
    f.autoBright[0] = 0;
    f.autoBright[1] = 255;
    f.layoutEnable = 0;
    initDefaultVsync();

    tagSOGScreenCtrl& sc = m_info.screenCtrl;
    sc.testR = sc.testG = sc.testB = 255;
    sc.testPattern[0] = 256;
    sc.testPattern[1] = 8;
    sc.testPattern[2] = 818;
    m_info.threeD.bytes.eyeOrder = 1;
    m_info.threeD.bytes.delayTime = 97100;
    m_info.fadeEnable = 1;
    m_info.fadeTime = 1000;
    m_info.doubleCanvas = {0, 0xFF, 0, 0, 0};

    m_layers.clear();
    m_areas.clear();
    m_customSplitLines.clear();
    m_cyclic = {};
    m_cyclic.interval = 10;
    initDefaultSceneGroups();
    m_currentSubtitleOsdId = 0;
    initDefaultPresetScenes();
}

// Starts on source 2, where calCurrentVsync takes the rate from frameRate. The current values are
// set to match, so a first calculation on these defaults reports no change.
void COutputGroup::initDefaultVsync() {
    tagSOGVsyncInfo& v = m_info.fixed.vsync;
    v = {};
    v.source = 2;
    v.frameRate = 60.0f;
    v.currentSource = 2;
    v.currentRate = 60.0f;
    // The first valid input board that has a port 0 supplies the source video, which
    // calCurrentVsync reads only for source 0. Without one it stays zeroed.
    for (CInputBoardSimulator* board : CDeviceSimulator::getInstance()->getInputBoardList(false)) {
        if (!board->isValid()) continue;
        CInputPortSimulator* port = board->getInputPort(0);
        if (!port) continue;
        v.sourceVideo = {board->getSlot(), board->getBoardType(), board->getBoardIdx(), port->getPortType(),
                         port->getPortIdx()};
        break;
    }
}

// Ids equal positions, from 0 to kPresetSlots - 1. A new slot carries the empty flag, so this also
// drops every stored scene.
void COutputGroup::initDefaultPresetScenes() {
    mutablePresets().clear();
    for (uint16_t i = 0; i < kPresetSlots; ++i) mutablePresets().emplace_back(i);
}

void COutputGroup::initDefaultSceneGroups() {
    m_sceneGroups.clear();
    m_sceneGroups.push_back(tagSOGPresetSceneGroup{});
}

// The port areas and OSDs survive a reset, and the port joint does too when keepPortJoint is set.
void COutputGroup::resetToFactoryDefault(bool keepPortJoint) {
    // Copies, not references: initParam overwrites the joint and clears the areas these are taken
    // from.
    const tagSOGPortJoint joint = m_info.fixed.portJoint;
    const std::vector<tagSOGOutputPortArea> areas = m_areas;
    const std::vector<COGOsdInfo> osd = m_osdList;
    initParam();
    m_areas = areas;
    m_osdList = osd;
    // The defaults empty the background list; a screen keeps its 8 slots.
    fillBackgroundList();
    initDefaultLayers(false);
    if (keepPortJoint)
        m_info.fixed.portJoint = joint;
    else
        outputGroupOutputInfoInit();
    initDefaultPresetScenes();
}

// Makes this group's picture settings those of other. Name, EDID, vsync, port joint, presets and
// the double-canvas record are not copied, so each group keeps its own.
void COutputGroup::copyPairedSettings(const COutputGroup& other) {
    if (this == &other) return;
    tagSOGFixedInfo& f = m_info.fixed;
    const tagSOGFixedInfo& o = other.m_info.fixed;
    f.canvas = o.canvas;
    // Brightness through the unnamed word, then hue through the HDR bytes.
    f.brightColor = o.brightColor;
    f.preciseColor = o.preciseColor;
    f.hdrMode = o.hdrMode;
    f.hdrDynamicCali = o.hdrDynamicCali;
    f.bitWidth = o.bitWidth;
    m_info.threeD = other.m_info.threeD;
    m_info.backgrounds = other.m_info.backgrounds;
    m_info.currentBackgroundId = other.m_info.currentBackgroundId;
    m_info.imageMasterSwitch = other.m_info.imageMasterSwitch;
    // Byte 0 only; bytes 1 to 3, which setLowDelayStatus writes, stay this group's own.
    m_info.lowDelayStatus[0] = other.m_info.lowDelayStatus[0];
    m_info.lowDelayEnable = other.m_info.lowDelayEnable;
    m_info.blackFadeTime = other.m_info.blackFadeTime;
    m_info.addedDelayCnt = other.m_info.addedDelayCnt;
    m_layers = other.m_layers;
    m_osdList = other.m_osdList;
    m_currentSubtitleOsdId = other.m_currentSubtitleOsdId;
    m_currentLogoOsdId = other.m_currentLogoOsdId;
}

// The part of copyPairedSettings that says what is shown and where: canvas, layers, backgrounds
// and OSDs. Colour, HDR, 3D and delay settings stay.
void COutputGroup::copyPairedLayout(const COutputGroup& other) {
    if (this == &other) return;
    m_info.backgrounds = other.m_info.backgrounds;
    m_info.currentBackgroundId = other.m_info.currentBackgroundId;
    m_info.imageMasterSwitch = other.m_info.imageMasterSwitch;
    m_osdList = other.m_osdList;
    m_currentSubtitleOsdId = other.m_currentSubtitleOsdId;
    m_currentLogoOsdId = other.m_currentLogoOsdId;
    m_info.fixed.canvas = other.m_info.fixed.canvas;
    m_layers = other.m_layers;
}

// The group's own index unless the map canvas is switched on and the pairing is valid. Group 0
// mapped to 2 then answers 2.
uint8_t COutputGroup::getFpgaGroupIdx() const {
    if (m_useMapCanvas && m_info.doubleCanvas.valid) return m_info.doubleCanvas.mapCanvas;
    return m_groupIdx;
}

int COutputGroup::setOGName(const uint8_t name[64]) {
    return fixedtext::store(m_info.fixed.name, name, 64);
}

int COutputGroup::setCanvasSize(uint32_t width, uint32_t height) {
    tagSOGCanvasInfo& c = m_info.fixed.canvas;
    if (c.width == width && c.height == height) return 0;
    c.width = width;
    c.height = height;
    return 1;
}

// SET_FIELD returns from the method on both paths, so a statement after it would not run.
int COutputGroup::setCanvasCalcFlag(uint8_t flag) { SET_FIELD(m_info.fixed.canvas.calcFlag, flag); }

int COutputGroup::setBoxDistribution(uint16_t rowCnt, uint16_t columnCnt, uint32_t boxWidth, uint32_t boxHeight) {
    tagSOGCanvasInfo& c = m_info.fixed.canvas;
    if (c.boxRowCnt == rowCnt && c.boxColumnCnt == columnCnt && c.boxWidth == boxWidth && c.boxHeight == boxHeight)
        return 0;
    c.boxRowCnt = rowCnt;
    c.boxColumnCnt = columnCnt;
    c.boxWidth = boxWidth;
    c.boxHeight = boxHeight;
    return 1;
}

int COutputGroup::setEdidInfo(const tagSOGEDIDInfo& edid) {
    return storeRecordIfChanged(m_info.fixed.edid, edid);
}

std::set<EFpgaParamType> COutputGroup::takeDeferredParamTypes() {
    std::set<EFpgaParamType> out;
    // The swap hands the set over and empties the member in one step, so a second call returns
    // nothing until more types are deferred.
    out.swap(m_deferredTypes);
    return out;
}

void COutputGroup::deleteQuickFiles() {
    if (modelServices().hasQuickFile(m_groupIdx)) modelServices().postQuickFileDelete(m_groupIdx);
}

// Colour and image quality.

int COutputGroup::setBright(uint16_t v) { SET_FIELD(m_info.fixed.brightColor.bright, v); }

namespace {
// A switch of the colour flags takes bit 0 of the byte sent, and that bit is
// what is compared: a byte that stores what is there changes nothing.
int setColorFlag(uint8_t& flags, uint8_t bit, uint8_t byte) {
    const uint8_t stored = (flags & bit) ? 1 : 0;
    // Only the named bit moves. Flags 0x02 with bit 0x01 and byte 0x03 become 0x03 and return 1;
    // byte 0x02 would leave 0x02 and return 0, as its bit 0 is clear.
    flags = static_cast<uint8_t>((byte & 1) ? flags | bit : flags & ~bit);
    return (byte & 1) != stored ? 1 : 0;  // what is stored is bit 0 of the byte
}
}  // namespace

int COutputGroup::enableColorTemperature(uint8_t on) {
    return setColorFlag(m_info.fixed.brightColor.colorTemp.colorFlags, 0x01, on);
}

int COutputGroup::setBetterGray(uint8_t on) {
    return setColorFlag(m_info.fixed.brightColor.colorTemp.colorFlags, 0x02, on);
}

// This setter and the colour setters after it change the current block only. The active mode's
// record takes these values when switchImageQualityMode leaves the mode or
// setImageQualityModeParam saves them.
int COutputGroup::setColorTemperature(uint16_t v) { SET_FIELD(m_info.fixed.brightColor.colorTemp.colorTemp, v); }
int COutputGroup::setColorR(uint16_t v) { SET_FIELD(m_info.fixed.brightColor.colorTemp.r, v); }
int COutputGroup::setColorG(uint16_t v) { SET_FIELD(m_info.fixed.brightColor.colorTemp.g, v); }
int COutputGroup::setColorB(uint16_t v) { SET_FIELD(m_info.fixed.brightColor.colorTemp.b, v); }
int COutputGroup::setHue(uint16_t v) { SET_FIELD(m_info.fixed.brightColor.picture.hue, v); }
int COutputGroup::setSaturation(uint16_t v) { SET_FIELD(m_info.fixed.brightColor.picture.saturation, v); }
int COutputGroup::setBrightCompensation(uint16_t v) {
    SET_FIELD(m_info.fixed.brightColor.picture.brightCompensation, v);
}
int COutputGroup::setContrast(uint16_t v) { SET_FIELD(m_info.fixed.brightColor.picture.contrast, v); }
// From black level down to the shadows, no value is part of a mode record, so a mode switch leaves
// them alone.
int COutputGroup::setBlackLevel(uint16_t v) { SET_FIELD(m_info.fixed.brightColor.picture.blackLevel, v); }
int COutputGroup::setColorSwitch(uint32_t v) { SET_FIELD(m_info.fixed.brightColor.picture.colorSwitch, v); }
int COutputGroup::setGamma(uint32_t v) { SET_FIELD(m_info.fixed.brightColor.picture.gamma, v); }
int COutputGroup::setRedHighLight(uint32_t v) { SET_FIELD(m_info.fixed.brightColor.picture.redHighLight, v); }
int COutputGroup::setGreenHighLight(uint32_t v) { SET_FIELD(m_info.fixed.brightColor.picture.greenHighLight, v); }
int COutputGroup::setBlueHighLight(uint32_t v) { SET_FIELD(m_info.fixed.brightColor.picture.blueHighLight, v); }
int COutputGroup::setRedShadow(uint32_t v) { SET_FIELD(m_info.fixed.brightColor.picture.redShadow, v); }
int COutputGroup::setGreenShadow(uint32_t v) { SET_FIELD(m_info.fixed.brightColor.picture.greenShadow, v); }
int COutputGroup::setBlueShadow(uint32_t v) { SET_FIELD(m_info.fixed.brightColor.picture.blueShadow, v); }

// Stores the number without loading that mode's record; switchImageQualityMode is the one that
// also moves the colours.
int COutputGroup::setImageQualityMode(uint8_t mode) {
    if (mode > 4) return 0;
    SET_FIELD(m_info.fixed.brightColor.imageQuality.mode, mode);
}

void COutputGroup::saveCurrentColorTo(tagSOGImageQualityParam& r) const {
    const tagSOGBrightColor& bc = m_info.fixed.brightColor;
    r.bright = bc.bright;
    r.colorTempEnable = bc.colorTemp.colorFlags & 1;
    r.colorTemp = bc.colorTemp.colorTemp;
    r.r = bc.colorTemp.r;
    r.g = bc.colorTemp.g;
    r.b = bc.colorTemp.b;
    r.hue = bc.picture.hue;
    r.saturation = bc.picture.saturation;
    r.brightCompensation = bc.picture.brightCompensation;
    r.contrast = bc.picture.contrast;
}

// With fromRecord false the passed values are ignored and the current colours are stored. The
// current colours do not change here, even if mode is the active one. An accepted mode returns 1
// without a comparison.
int COutputGroup::setImageQualityModeParam(uint8_t mode, tagSOGImageQualityParam record, bool fromRecord) {
    // Five records only: a mode from a damaged file or the host must not
    // write past them.
    if (mode > 4) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: mode {} refused", "setImageQualityModeParam", mode);
        return 0;
    }
    if (!fromRecord) saveCurrentColorTo(record);
    m_info.fixed.brightColor.imageQuality.modes[mode] = record;
    return 1;
}

// After brightness is set to 8000 in mode 0, a switch to mode 1 stores 8000 in record 0, and a
// later switch back brings it up again. A switch to the active mode does nothing.
int COutputGroup::switchImageQualityMode(uint8_t mode) {
    tagSOGImageQualityModes& iq = m_info.fixed.brightColor.imageQuality;
    if (mode > 4 || mode == iq.mode) return 0;
    // Must come first: loading overwrites the current colours, and iq.mode has to name the mode
    // being left.
    saveCurrentColorTo(iq.modes[iq.mode]);
    loadColorFrom(m_info.fixed.brightColor, iq.modes[mode]);
    iq.mode = mode;
    return 1;
}

// Only the active mode can be reset; another valid mode returns 0 and keeps its record.
int COutputGroup::resetImageQualityMode(uint8_t mode) {
    tagSOGBrightColor& bc = m_info.fixed.brightColor;
    if (mode > 4 || mode != bc.imageQuality.mode) return 0;
    // A reset is always a change: the host asks for the defaults to be
    // written and pushed even when they are in place already.
    bc.imageQuality.modes[mode] = kImageQualityDefaults[mode];
    loadColorFrom(bc, kImageQualityDefaults[mode]);
    // Colour temperature ends switched off whatever the default record says; bit 1 stays.
    bc.colorTemp.colorFlags &= static_cast<uint8_t>(~1);
    return 1;
}

int COutputGroup::enablePreciseColor(uint8_t v) { SET_FIELD(m_info.fixed.preciseColor.enable, v); }
int COutputGroup::setOutputColorSpaceMode(uint8_t v) {
    SET_FIELD(m_info.fixed.preciseColor.outputColorSpaceMode, v);
}

// v must point at eight floats (32 bytes), since an array parameter carries no length. The
// comparison is bitwise.
int COutputGroup::setCustomOutputColorSpace(const float v[8]) {
    return storeBytesIfChanged(m_info.fixed.preciseColor.customOutputColorSpace, v, 32);
}

int COutputGroup::setBeforeCaliScreenLxyMode(uint8_t v) { SET_FIELD(m_info.fixed.preciseColor.beforeCaliLxyMode, v); }

int COutputGroup::setBeforeCaliScreenCustomLxy(const float v[12]) {
    return storeBytesIfChanged(&m_info.fixed.preciseColor.beforeCali, v, 48);
}

int COutputGroup::setAfterCaliScreenLxyMode(uint8_t v) { SET_FIELD(m_info.fixed.preciseColor.afterCaliLxyMode, v); }
int COutputGroup::setAfterCaliScreenColorSpace(uint8_t v) {
    SET_FIELD(m_info.fixed.preciseColor.afterCaliColorSpaceMode, v);
}
int COutputGroup::setAfterCaliScreenColorSpaceBright(uint16_t v) {
    SET_FIELD(m_info.fixed.preciseColor.afterCaliColorSpaceBright, v);
}

int COutputGroup::setAfterCaliScreenCustomLxy(const float v[12]) {
    return storeBytesIfChanged(&m_info.fixed.preciseColor.afterCali, v, 48);
}

int COutputGroup::setHdrMode(uint8_t v) { SET_FIELD(m_info.fixed.hdrMode, v); }
int COutputGroup::setHdrDynamicCali(uint8_t v) { SET_FIELD(m_info.fixed.hdrDynamicCali, v); }
int COutputGroup::setBitWidth(uint8_t v) { SET_FIELD(m_info.fixed.bitWidth, v); }

int COutputGroup::setAutoBright(uint8_t a, uint8_t b) {
    uint8_t* field = m_info.fixed.autoBright;
    if (field[0] == a && field[1] == b) return 0;
    field[0] = a;
    field[1] = b;
    return 1;
}

int COutputGroup::enableScreen(uint8_t v) { SET_FIELD(m_info.screenCtrl.screenEnable, v); }
int COutputGroup::freezeScreen(uint8_t v) { SET_FIELD(m_info.screenCtrl.freeze, v); }
int COutputGroup::lockCanvas(uint8_t v) { SET_FIELD(m_info.screenCtrl.canvasLock, v); }

int COutputGroup::setSenderTestMode(const SSetSenderTestMode& mode) {
    tagSOGScreenCtrl& sc = m_info.screenCtrl;
    if (sc.senderTestMode == mode.mode && sc.measuringColorSpace == mode.measuringColorSpace) return 0;
    sc.senderTestMode = mode.mode;
    sc.measuringColorSpace = mode.measuringColorSpace;
    return 1;
}

int COutputGroup::setTestModeRGB(uint16_t r, uint16_t g, uint16_t b) {
    tagSOGScreenCtrl& sc = m_info.screenCtrl;
    if (sc.testR == r && sc.testG == g && sc.testB == b) return 0;
    sc.testR = r;
    sc.testG = g;
    sc.testB = b;
    return 1;
}

int COutputGroup::setTrimming(const SEnableTrimming& t) {
    SEnableTrimming& cur = m_info.screenCtrl.trimming;
    // The two bytes after the enable byte carry nothing.
    SEnableTrimming next = t;
    // Taking over the stored spare bytes keeps them out of the byte comparison, so a command that
    // differs only there returns 0.
    next.spare[0] = cur.spare[0];
    next.spare[1] = cur.spare[1];
    return storeRecordIfChanged(cur, next);
}

int COutputGroup::setTrimmingCrosshair(const STrimmingCrosshairCommand& command) {
    return storeRecordIfChanged(m_info.screenCtrl.crosshair, command.crosshair);
}

int COutputGroup::setCameraCorrect(const SCameraCorrect& record) {
    SCameraCorrect& cur = m_info.screenCtrl.cameraCorrect;
    SCameraCorrect next = record;
    next.spare[0] = cur.spare[0];
    next.spare[1] = cur.spare[1];
    return storeRecordIfChanged(cur, next);
}

// Bytes beyond the stored table are dropped, and a shorter block replaces only the front of it. No
// change is reported, unlike in the setters above.
void COutputGroup::setGamutCoefficients(const void* data, size_t length) {
    if (!data) return;
    std::memcpy(m_info.fixed.gamut, data, std::min<size_t>(length, sizeof(m_info.fixed.gamut)));
}

void COutputGroup::getGamutCoefficients(void* buffer, size_t length) const {
    if (!buffer) return;
    std::memcpy(buffer, m_info.fixed.gamut, std::min<size_t>(length, sizeof(m_info.fixed.gamut)));
}

// brightHigh forms the upper 16 bits: bright 10000 with brightHigh 1 reads as 75536. setBright
// writes the lower half only.
uint32_t COutputGroup::getBright() const {
    const tagSOGBrightColor& bc = m_info.fixed.brightColor;
    return bc.bright | uint32_t(bc.brightHigh) << 16;
}

// Mode in the low byte, dynamic calibration in the high one: 1 and 2 give 0x0201.
uint16_t COutputGroup::getHdrInfo() const {
    return static_cast<uint16_t>(m_info.fixed.hdrMode | m_info.fixed.hdrDynamicCali << 8);
}

uint16_t COutputGroup::getAutoBright() const {
    return static_cast<uint16_t>(m_info.fixed.autoBright[0] | m_info.fixed.autoBright[1] << 8);
}

// Vsync.

float COutputGroup::rateFromUnit(uint8_t unit, float value) {
    // Unit 1 means hundredths and unit 2 thousandths, so 5994 in unit 1 and 59940 in unit 2 both
    // give about 59.94. Any other unit is taken as is.
    switch (unit) {
        case 1: return value / 100.0f;
        case 2: return value / 1000.0f;
        default: return value;
    }
}

int COutputGroup::setVsyncSrc(uint8_t source) { SET_FIELD(m_info.fixed.vsync.source, source); }

int COutputGroup::setVsyncSourceVideo(const tagSVideoId& video) {
    tagSVideoId& cur = m_info.fixed.vsync.sourceVideo;
    if (cur == video) return 0;
    cur = video;
    return 1;
}

int COutputGroup::setFrameInterval(uint8_t unit, uint32_t value) {
    SET_FIELD(m_info.fixed.vsync.frameRate, rateFromUnit(unit, static_cast<float>(value)));
}

int COutputGroup::setFrameIntervalExact(uint8_t unit, double value) {
    SET_FIELD(m_info.fixed.vsync.frameRate, rateFromUnit(unit, static_cast<float>(value)));
}

// Turns the stored rate back into the unit. The cast cuts off the fraction, hence the added 0.5: a
// rate of 50 in unit 1 becomes 5000.5 and returns 5000. Units above 2 are cut without rounding.
uint32_t COutputGroup::getFrameInterval(uint8_t unit) const {
    const float rate = m_info.fixed.vsync.frameRate;
    float scaled;
    switch (unit) {
        case 0: scaled = rate + 0.5f; break;
        case 1: scaled = rate * 100.0f + 0.5f; break;
        case 2: scaled = rate * 1000.0f + 0.5f; break;
        default: scaled = rate; break;
    }
    // Written as a negation so that NaN returns 0 as well. Both limits come before the cast,
    // because converting a float outside the uint32_t range is undefined.
    if (!(scaled > 0.0f)) return 0;
    if (scaled >= 4294967295.0f) return UINT32_MAX;
    return static_cast<uint32_t>(scaled);
}

int COutputGroup::setVsyncPhase(uint32_t phase) { SET_FIELD(m_info.fixed.vsync.phase, phase); }

int COutputGroup::setCurrentVsync(uint8_t source, const tagSVideoId& video, float rate) {
    tagSOGVsyncInfo& v = m_info.fixed.vsync;
    // The board index does not take part: the same input may be renumbered.
    const tagSVideoId cur = v.currentVideo;
    // A rate less than 0.01 away counts as the same and is not stored, so slow drift is measured
    // from the last stored rate and is noticed once it adds up. With 60 stored, 60.005 is ignored
    // and 59.94 is a change.
    if (v.currentSource == source && cur.slot == video.slot && cur.boardType == video.boardType &&
        cur.videoType == video.videoType && cur.videoIdx == video.videoIdx && std::fabs(v.currentRate - rate) < 0.01f)
        return 0;
    v.currentSource = source;
    v.currentVideo = video;
    v.currentRate = rate;
    return 1;
}

// Works out the current vsync from the chosen source: 1 takes the processor's rate, 0 the signal
// of the source video, anything else the set frame rate.
int COutputGroup::calCurrentVsync() {
    const tagSOGVsyncInfo& v = m_info.fixed.vsync;
    const uint8_t source = v.source;
    // Only an input is followed through a video.
    const tagSVideoId video = source == 0 ? v.sourceVideo : tagSVideoId{};
    // Stays 0 when source 0 finds no port or the port has no video source.
    float rate = 0.0f;
    if (source == 1) {
        rate = CDeviceSimulatorHelper::getInstance()->getProcessorParam().getFpgaVsyncInfo().rate;
    } else if (source == 0) {
        CInputPortSimulator* port =
            CDeviceSimulator::getInstance()->getInputPort(video.slot, video.boardType, video.videoIdx, true);
        // The signal carries hundredths: 5994 becomes 59.94.
        if (port && port->getVideoSource()) rate = port->getVideoSource()->getSignalInfo().frameRate / 100.0f;
    } else {
        rate = v.frameRate;
    }
    if (!setCurrentVsync(source, video, rate)) return 0;
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}: change current vsync!", "calCurrentVsync");
    return 1;
}

int COutputGroup::setReportedVsyncRate(uint8_t unit, float value) {
    const float rate = rateFromUnit(unit, value);
    tagSOGVsyncInfo& v = m_info.fixed.vsync;
    // The negated test also turns NaN away, since a comparison with NaN is false.
    if (!(std::fabs(rate - v.currentRate) >= 0.01f)) return 0;
    v.currentRate = rate;
    return 1;
}

int COutputGroup::setReportedVsyncRateB(uint8_t unit, float value) {
    const float rate = rateFromUnit(unit, value);
    tagSOGVsyncInfo& v = m_info.fixed.vsync;
    if (!(std::fabs(rate - v.secondRate) >= 0.01f)) return 0;
    v.secondRate = rate;
    return 1;
}

// 3D.

int COutputGroup::enable3D(uint8_t enable) { SET_FIELD(m_info.threeD.bytes.enable, enable); }

int COutputGroup::set3DOutputOrder(uint8_t eyeOrder, uint32_t delayTime) {
    tagSOG3DBytes& b = m_info.threeD.bytes;
    if (b.eyeOrder == eyeOrder && b.delayTime == delayTime) return 0;
    b.eyeOrder = eyeOrder;
    b.delayTime = delayTime;
    return 1;
}

int COutputGroup::set3DOutputMode(uint8_t mode, uint16_t rowStart, uint16_t lineStart) {
    tagSOG3DBytes& b = m_info.threeD.bytes;
    if (b.mode == mode && b.rowStart == rowStart && b.lineStart == lineStart) return 0;
    b.mode = mode;
    b.rowStart = rowStart;
    b.lineStart = lineStart;
    return 1;
}

int COutputGroup::set3DRightEyeInput(const std::vector<tagS3DRightEyeInput>& inputs) {
    // An empty list leaves the stored one in place, and has to stop here because front() needs an
    // element.
    if (inputs.empty()) return 0;
    const tagS3DRightEyeInput& f = inputs.front();
    ZELVO_LOG_LIMITED(
        spdlog::level::info,
        "COutputGroup::set3DRightEyeInput rightEyeInput.input.size() = {},slot = {},boardType = {},boardIdx = "
        "{},videoType = {},videoIdx = {},clipId = {}",
        inputs.size(), +f.slot, +f.boardType, +f.boardIdx, +f.videoType, +f.videoIdx, +f.clipId);
    // The clip id is one byte; the three after it are spare and never saved.
    std::vector<tagS3DRightEyeInput> kept = inputs;
    // Masked before the comparison: 0x01000005 is kept as 5, so a change in the upper bytes alone
    // returns 0.
    for (tagS3DRightEyeInput& input : kept) input.clipId &= 0xFF;
    std::vector<tagS3DRightEyeInput>& stored = m_info.threeD.rightEyeInputs;
    // Sizes first, so memcmp reads no further than both lists reach. The order of the inputs
    // counts.
    if (stored.size() == kept.size() &&
        std::memcmp(stored.data(), kept.data(), kept.size() * sizeof(tagS3DRightEyeInput)) == 0)
        return 0;
    stored = std::move(kept);
    return 1;
}

// Frequency multiplication.

int COutputGroup::enableFreqMult(uint8_t v) { SET_FIELD(m_info.fixed.freqMult.enable, v); }
int COutputGroup::setFreqMultMode(uint8_t v) { SET_FIELD(m_info.fixed.freqMult.mode, v); }
int COutputGroup::setFreqMultMultiple(uint8_t v) { SET_FIELD(m_info.fixed.freqMult.multiple, v); }
int COutputGroup::enableFrameRemapping(uint8_t v) { SET_FIELD(m_info.fixed.freqMult.remapEnable, v); }
int COutputGroup::setFrameRemappingMultiple(uint8_t v) { SET_FIELD(m_info.fixed.freqMult.remapMultiple, v); }
int COutputGroup::setFreqMultFpgaState(uint8_t v) { SET_FIELD(m_info.fixed.freqMult.fpgaState, v); }

int COutputGroup::setFreqMultContent(uint8_t index, uint8_t content) {
    // Valid indexes are 0 to 9. A refused index returns 0, the same answer as an unchanged value;
    // the RGB and coordinate setters below do likewise.
    if (index >= 10) return 0;
    SET_FIELD(m_info.fixed.freqMult.content[index], content);
}

int COutputGroup::setFreqMultRGB(uint8_t index, uint16_t r, uint16_t g, uint16_t b) {
    if (index >= 10) return 0;
    tagSOGFreqMultRGB& c = m_info.fixed.freqMult.rgb[index];
    if (c.r == r && c.g == g && c.b == b) return 0;
    c.r = r;
    c.g = g;
    c.b = b;
    return 1;
}

int COutputGroup::setFreqMultCoordinate(uint8_t index, uint32_t x, uint32_t y) {
    if (index >= 10) return 0;
    tagSOGFreqMultCoordinate& c = m_info.fixed.freqMult.coordinate[index];
    if (c.x == x && c.y == y) return 0;
    c.x = x;
    c.y = y;
    return 1;
}

// Fade, delay, layout.

int COutputGroup::setFadeInOutStatus(uint8_t enable) {
    if (m_info.fadeEnable == enable) return 0;
    m_info.fadeEnable = enable;
    return 1;
}

int COutputGroup::setFadeInOutTime(uint16_t time) {
    if (m_info.fadeTime == time) return 0;
    m_info.fadeTime = time;
    return 1;
}

int COutputGroup::setBlackFadeTime(uint16_t time) { SET_FIELD(m_info.blackFadeTime, time); }

// The arguments do not follow the byte order: a goes to byte 2, b to byte 1 and c to byte 3. Byte
// 0 is left alone.
int COutputGroup::setLowDelayStatus(uint8_t a, uint8_t b, uint8_t c) {
    uint8_t* s = m_info.lowDelayStatus;
    if (s[2] == a && s[1] == b && s[3] == c) return 0;
    s[2] = a;
    s[1] = b;
    s[3] = c;
    return 1;
}

uint32_t COutputGroup::getLowDelayStatus() const {
    const uint8_t* s = m_info.lowDelayStatus;
    // With byte 0 at 0, setLowDelayStatus(1, 2, 3) reads back as 0x03010200. The cast keeps the
    // top byte from being shifted into the sign bit of an int.
    return s[0] | s[1] << 8 | s[2] << 16 | uint32_t(s[3]) << 24;
}

int COutputGroup::setLowDelayEnable(uint8_t v) { SET_FIELD(m_info.lowDelayEnable, v); }
int COutputGroup::setAddedDelayCnt(uint8_t v) { SET_FIELD(m_info.addedDelayCnt, v); }
int COutputGroup::enableLayout(uint8_t v) { SET_FIELD(m_info.fixed.layoutEnable, v); }

// Double canvas.

int COutputGroup::setDoubleCanvasValid(uint8_t valid) {
    // Sending the same flag again must not lose the pairing.
    if (m_info.doubleCanvas.valid == valid) return 0;
    // A real change of the flag, on or off, drops the former pairing and modes, so the map canvas
    // and the modes have to be set afterwards.
    m_info.doubleCanvas = {valid, 0xFF, 0, 0, 0};
    return 1;
}

int COutputGroup::setDoubleCanvasMapCanvas(uint8_t groupIdx) {
    // Refused until setDoubleCanvasValid has set the flag; the two mode setters below follow the
    // same rule.
    if (!m_info.doubleCanvas.valid) return 0;
    SET_FIELD(m_info.doubleCanvas.mapCanvas, groupIdx);
}

int COutputGroup::setDoubleCanvasCanvasMode(uint8_t mode) {
    if (!m_info.doubleCanvas.valid) return 0;
    SET_FIELD(m_info.doubleCanvas.canvasMode, mode);
}

int COutputGroup::setDoubleCanvasSwitchMode(uint8_t mode) {
    if (!m_info.doubleCanvas.valid) return 0;
    SET_FIELD(m_info.doubleCanvas.switchMode, mode);
}

// groupIdx is written only when 1 is returned; otherwise it keeps the caller's value.
int COutputGroup::getDoubleCanvasMapCanvas(uint8_t& groupIdx) const {
    if (!m_info.doubleCanvas.valid) return 0;
    groupIdx = m_info.doubleCanvas.mapCanvas;
    return 1;
}

bool COutputGroup::isDoubleCanvasLocked() const {
    // All three must hold: a valid pairing, canvas mode 1 and the lock set by lockCanvas.
    return m_info.doubleCanvas.valid && m_info.doubleCanvas.canvasMode == 1 && m_info.screenCtrl.canvasLock;
}

// Input-signal backup.

int COutputGroup::setInputSignalBackup(uint8_t backWay, const std::vector<tagSVideoId>& videos) {
    tagSOGInputSignalBackup& b = m_info.inputSignalBackup;
    // The set drops duplicates and order, so videos A, B, A compare equal to a stored B, A.
    const std::set<tagSVideoId> next(videos.begin(), videos.end());
    int changed = 0;
    if (b.backWay != backWay) {
        b.backWay = backWay;
        changed = 1;
    }
    if (b.videos != next) {
        b.videos = next;
        changed = 1;
    }
    return changed;
}

int COutputGroup::setInputSignalBackupStatus(uint8_t status) {
    uint8_t& cur = m_info.inputSignalBackup.status;
    if (cur == status) return 0;
    cur = status ? 1 : 0;
    return 1;
}
