#pragma once
// The window of one layer as the FPGA's scaler needs it: which part of the
// input it takes, where that part lands on the screen and how far the input
// window is widened at its borders so the filter taps find real pixels. The
// block goes into bytes 40-95 of a layer-window frame (command 0x1A).
// Pure computation; any thread.
#include <bit>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "the scaler block is copied into frames as it is");

// A rectangle in canvas pixels.
struct tagSRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;

    friend bool operator==(const tagSRect&, const tagSRect&) = default;
};

#pragma pack(push, 1)
// Scaler window block; every field not listed by the FPGA stays 0.
struct tagSScalerInfo {
    uint8_t scale;  // bit 0: input and output window sizes differ
    uint8_t pad1[3];
    uint16_t inX, inW, inY, inH;
    uint16_t outX, outW, outY, outH;
    uint8_t b20, b21;
    uint16_t srcW;  // width of the input clip (halved on a preview canvas)
    uint8_t pad24[2];
    uint16_t layerW;
    uint8_t pad28[2];
    uint16_t hPosError, hPhaseOffset, hPhaseError;
    uint8_t leftExtended;  // bit 0: the window was widened to the left
    uint16_t srcH;
    uint8_t pad39[2];
    uint16_t layerH;
    uint8_t pad43[2];
    uint16_t vPosError, vPhaseOffset, vPhaseError;
    uint8_t upExtended;  // bit 0: the window was widened upward
    uint8_t pad52[4];
};
static_assert(sizeof(tagSScalerInfo) == 56);
#pragma pack(pop)

// Filter taps of one layer: horizontal 4-16, vertical 4-8 (0 for a zero
// size), and the horizontal border margin (half the taps, up to a multiple of 8).
struct SScalerTaps {
    int32_t hTaps = 0;
    int32_t vTaps = 0;
    int32_t hMargin = 0;
};
// `clipW`/`clipH` the input clip, `layerW`/`layerH` the layer; device mode 1
// scales nothing (the output is the input size).
SScalerTaps calcScalerTaps(int64_t clipW, int64_t clipH, int64_t layerW, int64_t layerH, uint8_t deviceMode);

// Input and output window of a whole layer: the part of `layer` inside
// `output` (the canvas), taken from the input clip `clip` of a signal of
// `signalW` x `signalH`. On a preview canvas every window is halved and no
// border is widened. False (block untouched) when the layer misses the output.
bool getInputAndOutputInfo(tagSScalerInfo& block, const tagSRect& clip, uint16_t signalW, uint16_t signalH,
                           const tagSRect& output, const tagSRect& layer, bool isPvw, uint8_t deviceMode);

// The output window: the visible part of the layer, halved on a preview canvas.
void setOutputWindow(tagSScalerInfo& block, int64_t left, int64_t top, int64_t right, int64_t bottom, bool isPvw);

// Fills the sizes, the scale bit and the phase values of a block whose input
// window ends at (lastX, lastY) and whose output window is already set; the
// phases only for a direction whose window was moved. Shared by the whole
// layer and the visible pieces.
void finishScalerBlock(tagSScalerInfo& block, int64_t inX, int64_t inY, int64_t lastX, int64_t lastY, int64_t clipW,
                       int64_t clipH, const tagSRect& layer, int64_t left, int64_t top, bool movedX, bool movedY);
