/*
 * Turns a layer's place on the canvas into a scaler block: output rectangle, input window and
 * filter phase. getInputAndOutputInfo clips the layer to the canvas, maps the visible part back to
 * the input and, for a scaled picture, widens that window by amounts derived from calcScalerTaps.
 * setOutputWindow must run before finishScalerBlock, which compares input with output sizes. Last
 * input pixels are inclusive, right and bottom output edges exclusive.
 */
#include "fpga/ScalerWindow.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

namespace {

int64_t roundUpTo8(int64_t v) { return v <= 0 ? 0 : (v + 7) / 8 * 8; }

int64_t truncToInt(double v) { return static_cast<int64_t>(std::trunc(v)); }

struct SPhase {
    uint16_t posError, offset, error;
};

// Phase of the first output pixel of a window starting `edge` pixels into a
// layer of `layerSize` that shows `clipSize` input pixels.
SPhase phaseOf(int64_t clipSize, int64_t edge, int64_t layerSize) {
    // For 1000 input pixels on a layer 300 wide and an edge of 1, the remainder is 100, the offset
    // 6400 / 300 = 21 and the error 100. `layerSize` must not be 0; finishScalerBlock checks that.
    const int64_t posError = (clipSize * edge) % layerSize;
    return {static_cast<uint16_t>(posError), static_cast<uint16_t>(64 * posError / layerSize),
            static_cast<uint16_t>(64 * posError % layerSize)};
}

}  // namespace

// Device mode 1 compares the clip with itself, so a non-empty clip gets 4 taps each way. Otherwise
// shrinking raises the count: 3840x2160 on 1280x720 gives 12 horizontal taps, and vertically 12
// cut to 8.
SScalerTaps calcScalerTaps(int64_t clipW, int64_t clipH, int64_t layerW, int64_t layerH, uint8_t deviceMode) {
    SScalerTaps taps;
    const int64_t hOut = deviceMode == 1 ? clipW : layerW;
    if (hOut > clipW)
        taps.hTaps = 4;
    else if (hOut > 0)
        taps.hTaps = static_cast<int32_t>(std::min<uint64_t>(4 * uint64_t(clipW) / uint64_t(hOut), 16));
    const int64_t vOut = deviceMode == 1 ? clipH : layerH;
    if (taps.hTaps == 0 && hOut == 0)
        taps.vTaps = 0;
    else if (vOut > clipH)
        taps.vTaps = 4;
    else if (vOut > 0)
        taps.vTaps = static_cast<int32_t>(std::min<uint64_t>(4 * uint64_t(clipH) / uint64_t(vOut), 8));
    // Yields 8 for 4 to 16 taps, whose halves are 1 to 7, and 0 when there are no taps.
    taps.hMargin = static_cast<int32_t>(roundUpTo8((taps.hTaps - 1) >> 1));
    return taps;
}

// Halves the edges, not the size, so neighbouring preview windows still meet: 0 to 5 becomes 0 to
// 2, and 5 to 10 becomes 2 to 5.
void setOutputWindow(tagSScalerInfo& block, int64_t left, int64_t top, int64_t right, int64_t bottom, bool isPvw) {
    const int64_t div = isPvw ? 2 : 1;
    block.outX = uint16_t(left / div);
    block.outY = uint16_t(top / div);
    block.outW = uint16_t(right / div - left / div);
    block.outH = uint16_t(bottom / div - top / div);
}

void finishScalerBlock(tagSScalerInfo& block, int64_t inX, int64_t inY, int64_t lastX, int64_t lastY, int64_t clipW,
                       int64_t clipH, const tagSRect& layer, int64_t left, int64_t top, bool movedX, bool movedY) {
    block.inX = static_cast<uint16_t>(inX);
    block.inY = static_cast<uint16_t>(inY);
    block.inW = static_cast<uint16_t>(lastX - inX + 1);
    block.inH = static_cast<uint16_t>(lastY - inY + 1);
    block.scale = (block.inW != block.outW || block.inH != block.outH) ? 1 : 0;
    block.b20 &= 0x0F;
    block.b21 &= 0x0F;
    // The sizes of the full clip and layer, so the ratio holds even when the canvas cuts the
    // layer.
    block.srcW = static_cast<uint16_t>(clipW);
    block.layerW = static_cast<uint16_t>(layer.width);
    block.srcH = static_cast<uint16_t>(clipH);
    block.layerH = static_cast<uint16_t>(layer.height);
    // Where the first output pixel falls between input pixels, in 1/64 of a pixel.
    if (movedX && layer.width != 0) {
        const SPhase h = phaseOf(clipW, left - layer.x, layer.width);
        block.hPosError = h.posError;
        block.hPhaseOffset = h.offset;
        block.hPhaseError = h.error;
        spdlog::debug("hPosError={}, hPhaseOffset={}, hPhaseError={}", +h.posError, +h.offset, +h.error);
    }
    if (movedY && layer.height != 0) {
        const SPhase v = phaseOf(clipH, top - layer.y, layer.height);
        block.vPosError = v.posError;
        block.vPhaseOffset = v.offset;
        block.vPhaseError = v.error;
        spdlog::debug("vPosError={}, vPhaseOffset={}, vPhaseError={}", +v.posError, +v.offset, +v.error);
    }
    spdlog::debug("inputArea.x={}, inputArea.y={}, inputArea.w={}, inputArea.h={}", +block.inX, +block.inY,
                  +block.inW, +block.inH);
    spdlog::debug("outputArea.x={}, outputArea.y={}, outputArea.w={}, outputArea.h={}", +block.outX, +block.outY,
                  +block.outW, +block.outH);
}

// Returns false before touching the block when a size is 0, which would break the divisions below,
// or when nothing is visible.
bool getInputAndOutputInfo(tagSScalerInfo& block, const tagSRect& clip, uint16_t signalW, uint16_t signalH,
                           const tagSRect& output, const tagSRect& layer, bool isPvw, uint8_t deviceMode) {
    spdlog::debug("--------------------{}: isPvw={}----------------------", "getInputAndOutputInfo", isPvw);
    const int64_t lx = layer.x, ly = layer.y, lw = layer.width, lh = layer.height;
    const int64_t ox = output.x, oy = output.y, ow = output.width, oh = output.height;
    if (lh == 0 || lw == 0 || ow == 0 || oh == 0) return false;
    const int64_t left = std::max(ox, lx), right = std::min(ox + ow, lx + lw);
    const int64_t top = std::max(oy, ly), bottom = std::min(oy + oh, ly + lh);
    if (right <= left || bottom <= top) return false;

    int64_t cx = clip.x, cy = clip.y, cw = clip.width, ch = clip.height;
    int64_t endX, endY;
    float sx, sy;
    if (isPvw) {
        cw /= 2;
        ch /= 2;
        cx /= 2;
        cy /= 2;
        sx = float(cw) / float(lw);
        sy = float(ch) / float(lh);
        endX = truncToInt(sx * float(right - lx) - 1.0f);
        endY = truncToInt(sy * float(bottom - ly) - 1.0f);
    } else {
        sx = float(cw) / float(lw);
        sy = float(ch) / float(lh);
        // Rounded, then held to the clip's last pixel. A 1920 clip on a 1280 layer at x = -100
        // starts at 1.5 x 100 = 150 and ends at 1919, so 1770 pixels are read.
        endX = std::min<int64_t>(cw < 2 ? 0 : cw - 1, truncToInt(double(sx * float(right - lx) - 1.0f) + 0.5));
        endY = std::min<int64_t>(ch < 2 ? 0 : ch - 1, truncToInt(double(sy * float(bottom - ly) - 1.0f) + 0.5));
    }
    const int64_t startX = truncToInt(sx * float(left - lx));
    const int64_t startY = truncToInt(sy * float(top - ly));
    // The window as the FPGA's 16-bit fields hold it.
    int64_t inX = uint16_t(cx + startX), inY = uint16_t(cy + startY);
    int64_t lastX = inX + uint16_t(endX - startX + 1) - 1;
    int64_t lastY = inY + uint16_t(endY - startY + 1) - 1;

    bool movedX = false, movedY = false;
    if (!isPvw) {
        const SScalerTaps taps = calcScalerTaps(cw, ch, lw, lh, deviceMode);
        const int64_t vHalf = (taps.vTaps - 1) >> 1;
        // Bit 1 permits widening left and right, bit 2 up and down. An unscaled picture needs no
        // neighbouring pixels, and without a signal size the far limit is unknown.
        unsigned ext = ((lh != ch || lw != cw) && signalW != 0 && signalH != 0) ? 3 : 0;
        // Too little room on the left rules out the right side as well: a window at 5 with a
        // margin of 8 keeps its width.
        if (inX < taps.hMargin) ext &= ~1u;
        if (inY < vHalf) ext &= ~2u;
        if (ext & 1) {
            if (inX != 0) {
                block.leftExtended = 1;
                inX -= taps.hMargin;
                movedX = true;
            }
            // Adds half the taps but stops at the signal's last pixel: with 12 taps, 1000 becomes
            // 1006, or 1003 if the signal is 1004 wide.
            if (lastX + 1 < signalW) lastX = (signalW - 1 - lastX > taps.hTaps / 2) ? lastX + taps.hTaps / 2 : signalW - 1;
        }
        if (ext & 2) {
            if (inY != 0) {
                block.upExtended = 1;
                inY -= vHalf;
                movedY = true;
            }
            if (lastY + 1 < signalH) lastY = (signalH - 1 - lastY > taps.vTaps / 2) ? lastY + taps.vTaps / 2 : signalH - 1;
        }
    }

    setOutputWindow(block, left, top, right, bottom, isPvw);
    finishScalerBlock(block, inX, inY, lastX, lastY, cw, ch, layer, left, top, movedX, movedY);
    return true;
}
