#pragma once
// The byte-packed records of an output group: the fixed part of its parameter
// block (copied as one block), the layers, the output-port areas, the split
// lines, the screen control, 3D, double canvas, scene groups and the cyclic
// preset record. The sizes are those the parameter files and the host
// protocol carry.
#include <cstdint>
#include <set>
#include <vector>

#include "device/CVideoSource.h"

// An FPGA parameter-type code; the FPGA folder names the codes.
enum EFpgaParamType : uint8_t {};

#pragma pack(push, 1)
struct tagSOGPortJoint {
    uint8_t portCnt;
    uint8_t flag;
    uint8_t lineCnt;
    uint8_t columnCnt;
};
static_assert(sizeof(tagSOGPortJoint) == 4);

struct tagSOGCanvasInfo {
    uint32_t width;
    uint32_t height;
    uint8_t calcFlag;  // only bit 0 is stored in the file
    uint16_t boxRowCnt;
    uint16_t boxColumnCnt;
    uint32_t boxWidth;
    uint32_t boxHeight;
};
static_assert(sizeof(tagSOGCanvasInfo) == 21);

// Stored settings of one image-quality mode.
struct tagSOGImageQualityParam {
    uint16_t bright;
    uint32_t colorTempEnable;  // only bit 0 is used
    uint16_t colorTemp;
    uint16_t r, g, b;
    uint16_t hue, saturation, brightCompensation, contrast;
};
static_assert(sizeof(tagSOGImageQualityParam) == 22);

// Colour temperature and gains, as getColorTemperatureInfo hands them out.
struct tagSOGColorTempInfo {
    uint8_t colorFlags;  // bit 0 colour temperature on, bit 1 better gray
    uint16_t colorTemp;  // kelvin
    uint16_t r, g, b;
};
static_assert(sizeof(tagSOGColorTempInfo) == 9);

// Picture adjustment, hue through blue shadow.
struct tagSOGPictureAdjust {
    uint16_t hue, saturation, brightCompensation, contrast, blackLevel;
    uint32_t colorSwitch;
    uint32_t gamma;
    uint32_t redHighLight, greenHighLight, blueHighLight;
    uint32_t redShadow, greenShadow, blueShadow;
};
static_assert(sizeof(tagSOGPictureAdjust) == 42);

struct tagSOGImageQualityModes {
    uint8_t mode;  // 0 standard, 1 eyeCare, 2 document, 3 video, 4 meeting
    tagSOGImageQualityParam modes[5];
};
static_assert(sizeof(tagSOGImageQualityModes) == 111);

struct tagSOGBrightColor {
    uint16_t bright;       // 0-10000
    uint16_t brightHigh;   // read with bright as one 32-bit word
    uint16_t brightAux;
    tagSOGColorTempInfo colorTemp;
    uint16_t unnamed;
    tagSOGPictureAdjust picture;
    tagSOGImageQualityModes imageQuality;
};
static_assert(sizeof(tagSOGBrightColor) == 170);

// Luminance, x and y of red, green, blue and white.
struct tagSOGLxy {
    float v[12];
};

struct tagSOGPreciseColor {
    uint8_t enable;
    uint8_t outputColorSpaceMode;
    uint8_t spare;
    float customOutputColorSpace[8];  // red x, y, green x, y, blue x, y, white x, y
    uint8_t beforeCaliLxyMode;
    tagSOGLxy beforeCali;
    uint8_t afterCaliLxyMode;
    uint8_t afterCaliColorSpaceMode;
    uint16_t afterCaliColorSpaceBright;
    tagSOGLxy afterCali;
};
static_assert(sizeof(tagSOGPreciseColor) == 136);

struct tagSOGVsyncInfo {
    uint8_t releaseFlag;
    uint8_t source;         // 0 input video, 1 device reference, else own rate
    float frameRate;        // Hz
    tagSVideoId sourceVideo;
    uint8_t currentSource;
    tagSVideoId currentVideo;
    float currentRate;      // Hz
    uint32_t phase;
    float secondRate;       // Hz, reported by the main board
};
static_assert(sizeof(tagSOGVsyncInfo) == 31);

struct tagSOGFreqMultRGB {
    uint16_t r, g, b;
};

struct tagSOGFreqMultCoordinate {
    uint32_t x, y;
};

struct tagSOGFreqMultInfo {
    uint8_t enable;
    uint8_t mode;
    uint8_t remapEnable;
    uint8_t remapMultiple;
    uint8_t multiple;
    uint8_t fpgaState;  // reported by the main board, not stored
    uint8_t content[10];
    tagSOGFreqMultRGB rgb[10];
    tagSOGFreqMultCoordinate coordinate[10];
};
static_assert(sizeof(tagSOGFreqMultInfo) == 156);

// Fields 1-52 of the parameter block: everything before the preset list.
struct tagSOGFixedInfo {
    tagSOGPortJoint portJoint;
    uint8_t name[64];  // a name of 64 bytes has no terminator
    tagSOGCanvasInfo canvas;
    tagSOGEDIDInfo edid;
    tagSOGBrightColor brightColor;
    tagSOGPreciseColor preciseColor;
    uint8_t hdrMode;
    uint8_t hdrDynamicCali;
    uint8_t spare46;
    float gamut[9];    // 3 x 3 colour-space conversion matrix
    uint8_t bitWidth;
    uint8_t autoBright[2];
    tagSOGVsyncInfo vsync;
    tagSOGFreqMultInfo freqMult;
    uint8_t layoutEnable;
};
static_assert(sizeof(tagSOGFixedInfo) == 4 + 64 + 21 + 266 + 170 + 136 + 3 + 36 + 1 + 2 + 31 + 156 + 1);

struct tagSOGSplitLine {
    uint8_t show;
    uint8_t hLineCnt;
    uint8_t vLineCnt;
    uint8_t spare[4];
    uint8_t hPosition[64];
    uint8_t vPosition[64];
};
static_assert(sizeof(tagSOGSplitLine) == 135);

struct tagSOGCustomLayerSplitLine {
    uint8_t id;
    tagSOGSplitLine line;
};
static_assert(sizeof(tagSOGCustomLayerSplitLine) == 136);

struct SEnableTrimming {
    uint8_t enable;
    uint8_t spare[2];
    uint16_t width;
    uint16_t height;
    uint8_t backR, backG, backB;
    uint8_t frontR, frontG, frontB;
};
static_assert(sizeof(SEnableTrimming) == 13);

struct SSetTrimmingCrosshair {
    uint8_t xValid;
    uint16_t x;
    uint8_t yValid;
    uint16_t y;
    uint16_t xStart, yStart, xEnd, yEnd;
};
static_assert(sizeof(SSetTrimmingCrosshair) == 14);

// The host's trimming-crosshair command: the trimming record, then the
// crosshair.
struct STrimmingCrosshairCommand {
    SEnableTrimming trimming;
    SSetTrimmingCrosshair crosshair;
};
static_assert(sizeof(STrimmingCrosshairCommand) == 27);

struct SCameraCorrect {
    uint8_t enable;
    uint8_t spare[2];
    uint16_t words[6];
    uint8_t bytes[15];
};
static_assert(sizeof(SCameraCorrect) == 30);

struct SSetSenderTestMode {
    uint8_t mode;
    uint8_t measuringColorSpace;
};
static_assert(sizeof(SSetSenderTestMode) == 2);

struct tagSOGScreenCtrl {
    uint8_t screenEnable;
    uint8_t freeze;
    uint8_t canvasLock;
    uint8_t measuringColorSpace;
    uint8_t senderTestMode;
    uint16_t testR, testG, testB;
    uint16_t testPattern[3];
    SEnableTrimming trimming;
    SSetTrimmingCrosshair crosshair;
    SCameraCorrect cameraCorrect;
};
static_assert(sizeof(tagSOGScreenCtrl) == 74);

struct tagSOG3DBytes {
    uint8_t enable;
    uint8_t eyeOrder;     // "left"
    uint32_t delayTime;
    uint8_t mode;
    uint16_t rowStart;
    uint16_t lineStart;
};
static_assert(sizeof(tagSOG3DBytes) == 11);

struct tagS3DRightEyeInput {
    uint16_t slot;
    uint8_t boardType;
    uint8_t boardIdx;
    uint8_t videoType;
    uint8_t videoIdx;
    uint32_t clipId;  // the clip id in the low byte; the group keeps the rest 0
};
static_assert(sizeof(tagS3DRightEyeInput) == 10);

struct tagSOGDoubleCanvasInfo {
    uint8_t valid;
    uint8_t mapCanvas;  // partner group index, 0xFF none
    uint8_t canvasMode;
    uint8_t switchMode;
    uint8_t spare;
};
static_assert(sizeof(tagSOGDoubleCanvasInfo) == 5);

// One layer of an output group.
struct tagSOGLayerInfo {
    uint32_t layerId;
    uint16_t boardSlot;
    int8_t boardType;
    uint8_t boardIdx;
    int8_t videoType;   // 37: a source that is never present
    uint8_t videoIdx;
    uint8_t clipId;
    uint8_t inputId;
    uint8_t bindId;
    uint16_t ipcId;
    uint16_t ipcConfigId;
    int8_t sourceType;  // 0 video, 3 background, 4 subtitle, 5 logo
    uint32_t resourceId;  // background or OSD id; 0xFFFF none
    uint32_t sameTypeLayerId;
    uint8_t flags;      // bit 3 source present, bit 6 hidden, bit 7 unbound
    uint8_t stateBits;  // bit 0 input capacity exceeded
    int8_t layerCapacity;
    uint8_t status;
    uint8_t spare;
    uint16_t transparency;
    int32_t x, y, width, height;
    int32_t restoreX, restoreY, restoreWidth, restoreHeight;
    uint32_t aspectRatioWidth, aspectRatioHeight;
};
static_assert(sizeof(tagSOGLayerInfo) == 73);

// The area of one output port on the canvas.
struct tagSOGOutputPortArea {
    uint32_t id;
    uint16_t boardSlot;
    int8_t boardType;
    uint8_t boardIdx;
    int8_t videoType;
    uint8_t videoIdx;
    int32_t x, y;
    uint32_t width, height;
};
static_assert(sizeof(tagSOGOutputPortArea) == 26);

struct tagSOGPresetSceneGroupHead {
    uint16_t id;
    uint8_t pollingEnable;  // bit 0: the cyclic preset thread plays it
    uint16_t pollState;
    uint8_t spare[4];
    uint8_t name[32];
};
static_assert(sizeof(tagSOGPresetSceneGroupHead) == 41);

struct tagSOGPresetSceneEntry {
    uint16_t presetId;
    uint16_t interval;
};

struct tagSOGPresetSceneCyclically {
    uint8_t mode;
    uint8_t enable;
    uint32_t interval;
    uint8_t spare[2];
    uint16_t count;  // at most 128
    uint16_t ids[128];
};
static_assert(sizeof(tagSOGPresetSceneCyclically) == 266);
#pragma pack(pop)

// One scene group of presets.
struct tagSOGPresetSceneGroup : tagSOGPresetSceneGroupHead {
    std::vector<tagSOGPresetSceneEntry> entries;
    uint16_t secondPollState = 0;
};

struct tagSOG3DInfo {
    tagSOG3DBytes bytes{};
    std::vector<tagS3DRightEyeInput> rightEyeInputs;
};

struct tagSOGInputSignalBackup {
    uint8_t backWay = 0;
    uint8_t status = 0;  // reported by the main board
    std::set<tagSVideoId> videos;
};

// Source types of a layer.
constexpr int8_t kSourceVideo = 0;
constexpr int8_t kSourceIpc = 1;
constexpr int8_t kSourceVideoOther = 2;
constexpr int8_t kSourceBackground = 3;
constexpr int8_t kSourceSubtitle = 4;
constexpr int8_t kSourceLogo = 5;

// Flags of a layer.
constexpr uint8_t kLayerSourcePresent = 0x08;
constexpr uint8_t kLayerHidden = 0x40;
constexpr uint8_t kLayerUnbound = 0x80;

inline bool isLayerShown(const tagSOGLayerInfo& l) { return !(l.flags & kLayerHidden); }
// Source present, shown, bound and within the input's capacity.
inline bool isLayerUsable(const tagSOGLayerInfo& l) { return (l.flags & 0xC8) == 0x08 && !(l.stateBits & 1); }
