#pragma once
// One output group: one screen with its canvas, timing and the values the
// main board reports back for it. CDeviceSimulatorHelper owns every group.
// No lock of its own: guarded by the model mutex. Setters return 1 when they
// stored a different value and 0 otherwise, unless said otherwise.
#include <cstdint>

#include "device/CVideoSource.h"

#pragma pack(push, 1)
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

struct tagSOGDoubleCanvasInfo {
    uint8_t valid;
    uint8_t mapCanvas;  // partner group index, 0xFF none
    uint8_t canvasMode;
    uint8_t switchMode;
    uint8_t spare;
};
static_assert(sizeof(tagSOGDoubleCanvasInfo) == 5);
#pragma pack(pop)

class COutputGroup {
public:
    COutputGroup(uint8_t groupIdx, uint8_t screenType, uint8_t canvasType);

    void initParam();

    uint8_t getGroupIdx() const { return m_groupIdx; }
    uint8_t getScreenType() const { return m_screenType; }
    uint8_t getCanvasType() const { return m_canvasType; }
    tagSOGCanvasInfo getCanvasInfo() const { return m_canvas; }
    int setCanvasSize(uint32_t width, uint32_t height);
    uint8_t getBitWidth() const { return m_bitWidth; }

    // Vsync.
    tagSOGVsyncInfo getVsyncInfo() const { return m_vsync; }
    float getCurrentVsyncRate() const { return m_vsync.currentRate; }
    // The rates the main board reports; unit 1 = 1/100 Hz, 2 = 1/1000 Hz,
    // else Hz. Stored when they differ by 0.01 Hz or more.
    int setReportedVsyncRate(uint8_t unit, float value);
    int setReportedVsyncRateB(uint8_t unit, float value);

    // Frequency multiplication.
    int setFreqMultFpgaState(uint8_t state);
    tagSOGFreqMultInfo getFreqMultInfo() const { return m_freqMult; }

    // Low delay: a, b, c become status bytes 3, 2 and 4 (byte 1 is spare).
    int setLowDelayStatus(uint8_t a, uint8_t b, uint8_t c);
    uint32_t getLowDelayStatus() const;

    // Double canvas.
    int setDoubleCanvasValid(uint8_t valid);
    int setDoubleCanvasMapCanvas(uint8_t groupIdx);
    tagSOGDoubleCanvasInfo getDoubleCanvasInfo() const { return m_doubleCanvas; }
    // 0 when double canvas is not valid, else 1 and the partner's index.
    int getDoubleCanvasMapCanvas(uint8_t& groupIdx) const;

    // Input-signal backup status reported by the main board (0 or 1).
    int setInputSignalBackupStatus(uint8_t status);
    uint8_t getInputSignalBackupStatus() const { return m_inputSignalBackupStatus; }

    static float rateFromUnit(uint8_t unit, float value);

private:
    void initDefaultVsync();

    tagSOGCanvasInfo m_canvas{};
    uint8_t m_bitWidth = 0;
    tagSOGVsyncInfo m_vsync{};
    tagSOGFreqMultInfo m_freqMult{};
    uint8_t m_lowDelayStatus[4] = {};
    tagSOGDoubleCanvasInfo m_doubleCanvas{};
    uint8_t m_inputSignalBackupStatus = 0;
    uint8_t m_groupIdx;
    uint8_t m_screenType;
    uint8_t m_canvasType;
};
