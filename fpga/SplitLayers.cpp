/*
 * Works out which parts of stacked layers stay visible and which source pixels feed each part.
 * getSplitLayers walks the layers from the top down, asks getMaxCoverRect for one rectangle hidden
 * by the layers already passed, cuts it away with subtractRect and stores each remaining piece as
 * two half records. getSplitLayerInputAndOutputInfo turns one record into a scaler window, widened
 * where the scaler's taps reach past the border; canSplitLayerExtend answers the widening question
 * alone, without writing a block. Nothing is kept between calls, and sums of positions and sizes
 * run in 64 bits before being narrowed.
 */
#include "fpga/SplitLayers.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// The single-precision constants the window maths adds before truncating.
const double kEpsilon = double(0.000001f);
// Added to a scaled edge less 1 to get a last pixel index. For an edge at 100.3 this one gives 99,
// while kOneUp gives 100 and so takes in the pixel the edge cuts through.
const double kHalfUp = double(0.500001f);
const double kOneUp = double(1.000001f);

int64_t area(const tagSRect& r) { return int64_t(r.width) * int64_t(r.height); }

int64_t truncTowardZero(double v) { return static_cast<int64_t>(std::trunc(v)); }

// 1 gives 8, 8 stays 8, 9 gives 16.
int64_t roundUpTo8px(int64_t v) { return v <= 0 ? 0 : (v + 7) / 8 * 8; }

tagSRect rectOf(int64_t x, int64_t y, int64_t w, int64_t h) {
    return {static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(w), static_cast<int32_t>(h)};
}

// The comparison is strict, so rectangles that only share an edge do not overlap; mergeRect, in
// contrast, accepts touching ones.
bool overlaps(const tagSRect& a, const tagSRect& b) {
    return std::max<int64_t>(a.x, b.x) < std::min<int64_t>(int64_t(b.x) + b.width, int64_t(a.x) + a.width) &&
           std::max<int64_t>(a.y, b.y) < std::min<int64_t>(int64_t(b.y) + b.height, int64_t(a.y) + a.height);
}

bool inside(const tagSRect& a, const tagSRect& b) {
    return a.x >= b.x && a.y >= b.y && int64_t(b.x) + b.width >= int64_t(a.x) + a.width &&
           int64_t(b.y) + b.height >= int64_t(a.y) + a.height;
}

// Merges every pair, covers the remaining rectangles recursively and merges the two results,
// keeping the largest. The cost grows steeply with the length: 8 rectangles already take 28 * 15 *
// 6 = 2520 pairings, which is why getMaxCoverRect caps the list. An empty list gives a 0 x 0
// rectangle, which leaves the other operand of mergeRect unchanged.
tagSRect exactCover(const std::vector<tagSRect>& rects) {
    if (rects.empty()) return {};
    if (rects.size() == 1) return rects.front();
    tagSRect best{};
    std::vector<tagSRect> rest;
    rest.reserve(rects.size());
    for (size_t i = 0; i < rects.size(); ++i) {
        for (size_t j = i + 1; j < rects.size(); ++j) {
            const tagSRect m = mergeRect(rects[i], rects[j]);
            rest.clear();
            for (size_t k = 0; k < rects.size(); ++k)
                if (k != i && k != j) rest.push_back(rects[k]);
            const tagSRect d = mergeRect(m, exactCover(rest));
            // Strictly larger, so the first pair found wins a tie and the result depends on the
            // list order.
            if (area(d) > area(best)) best = d;
        }
    }
    return best;
}

}  // namespace

// `out` is emptied first, so neither rectangle may be an element of it. The strips never overlap:
// a 40 x 50 occluder at (20, 30) in a 100 x 100 rectangle at the origin leaves 100 x 30 above, 100
// x 20 below, 20 x 50 left and 40 x 50 right, together 10000 - 2000 pixels. A rectangle covered
// completely leaves `out` empty.
void subtractRect(const tagSRect& o, const tagSRect& r, std::vector<tagSRect>& out) {
    out.clear();
    const int64_t left = std::max(r.x, o.x), right = std::min(int64_t(o.x) + o.width, int64_t(r.x) + r.width);
    const int64_t top = std::max(r.y, o.y), bottom = std::min(int64_t(o.y) + o.height, int64_t(r.y) + r.height);
    if (r.height != 0 && r.width != 0 && o.width != 0 && o.height != 0 && left < right && top < bottom) {
        const int64_t rRight = int64_t(r.x) + r.width, rBottom = int64_t(r.y) + r.height;
        if (r.y < o.y) out.push_back(rectOf(r.x, r.y, r.width, top - r.y));
        if (bottom < rBottom) out.push_back(rectOf(r.x, bottom, r.width, rBottom - bottom));
        if (r.x < left) out.push_back(rectOf(r.x, top, left - r.x, bottom - top));
        if (right < rRight) out.push_back(rectOf(right, top, rRight - right, bottom - top));
        return;
    }
    out.push_back(r);
}

tagSRect mergeRect(const tagSRect& a, const tagSRect& b) {
    const int64_t right = std::min(int64_t(a.x) + a.width, int64_t(b.x) + b.width);
    const int64_t left = std::max(a.x, b.x);
    const int64_t bottom = std::min(int64_t(a.y) + a.height, int64_t(b.y) + b.height);
    const int64_t top = std::max(a.y, b.y);
    // Touching counts here: two 100 x 50 rectangles stacked edge to edge have an overlap 0 high,
    // and the column below still joins them to 100 x 100.
    if (right >= left && bottom >= top) {
        if (inside(a, b)) return b;
        if (inside(b, a)) return a;
        const int64_t iw = right - left, ih = bottom - top;
        // The column is as wide as the common x range and spans both heights; the common part is
        // taken off once because both heights contain it. Both bands lie inside the union only
        // because the ranges meet on both axes.
        const tagSRect column = rectOf(left, std::min(a.y, b.y), iw, int64_t(a.height) + b.height - ih);
        const tagSRect row = rectOf(std::min(a.x, b.x), top, int64_t(a.width) + b.width - iw, ih);
        if (std::max(area(column), area(row)) >= std::max(area(a), area(b)))
            return area(row) > area(column) ? row : column;
    }
    return area(b) < area(a) ? a : b;
}

tagSRect getMaxCoverRect(const std::vector<tagSRect>& rects) {
    if (rects.size() <= kExactCoverLimit) return exactCover(rects);
    // The list runs from the top layer down: the nearest occluders are last.
    const size_t nearest = rects.size() - kExactCoverLimit;
    tagSRect best = exactCover(std::vector<tagSRect>(rects.begin() + nearest, rects.end()));
    // Continues from the nearest of the farther occluders to the farthest. Each merge stays inside
    // the union, so the result may be smaller than the best cover but never hides a visible pixel.
    for (size_t k = nearest; k-- > 0;) best = mergeRect(best, rects[k]);
    return best;
}

void getSplitLayers(uint32_t canvasW, uint32_t canvasH, const std::vector<tagSOGLayerInfo>& layers,
                    SplitLayerMap& out) {
    out.clear();
    const int64_t cw = canvasW, ch = canvasH;
    std::vector<tagSRect> occluders;
    std::vector<tagSRect> pieces;
    // Top layer first, so `occluders` holds just the layers above the current one. The layer
    // itself is added at the end of the pass; added earlier, it would hide itself.
    for (size_t i = layers.size(); i-- > 0;) {
        const tagSRect layer{layers[i].x, layers[i].y, layers[i].width, layers[i].height};
        const tagSRect overlay = getMaxCoverRect(occluders);
        spdlog::debug("{}: getOverlay layerIdx={}, x={}, y={}, width={}, height={}", "getSplitLayers", i, overlay.x,
                      overlay.y, overlay.width, overlay.height);
        subtractRect(overlay, layer, pieces);
        // Creates the entry even when no piece is left, so a fully hidden layer has an empty list
        // rather than no key.
        std::vector<tagSSplitLayer>& records = out[static_cast<uint32_t>(i)];
        for (const tagSRect& p : pieces) {
            const int64_t x0 = std::max<int64_t>(p.x, 0), y0 = std::max<int64_t>(p.y, 0);
            const int64_t w = std::min(cw, int64_t(p.x) + p.width) - x0;
            const int64_t h = std::min(ch, int64_t(p.y) + p.height) - y0;
            // A piece that is empty or off the canvas still adds two zero records, which keeps two
            // records per piece; getSplitLayerInputAndOutputInfo returns 0 for them.
            tagSSplitLayer first{}, second{};
            if (p.height != 0 && p.width != 0 && cw != 0 && ch != 0 && w > 0 && h > 0) {
                // The longer side is cut, and the first half takes the odd pixel: 300 x 201
                // becomes two halves 150 wide, 200 x 301 becomes 151 and 150 rows.
                const uint8_t vertical = w < h ? 1 : 0;
                tagSRect a, b;
                if (vertical) {
                    a = rectOf(x0, y0, w, (h + 1) / 2);
                    b = rectOf(x0, y0 + (h + 1) / 2, w, h / 2);
                } else {
                    a = rectOf(x0, y0, (w + 1) / 2, h);
                    b = rectOf(x0 + (w + 1) / 2, y0, w / 2, h);
                }
                first = {a, b, vertical};
                second = {b, a, vertical};
            }
            records.push_back(first);
            records.push_back(second);
        }
        occluders.push_back(layer);
    }
}

uint8_t canSplitLayerExtend(const tagSRect& clip, uint16_t signalW, uint16_t signalH, const tagSRect& piece,
                            const tagSRect& layer, bool isPvw, uint8_t allowed, uint8_t deviceMode) {
    const int64_t lw = layer.width, lh = layer.height;
    // Must stay ahead of the divisions by the layer size below.
    if (lh == 0 || lw == 0 || piece.width == 0 || piece.height == 0 || !overlaps(piece, layer) || isPvw) return 0;
    const int64_t cw = clip.width, ch = clip.height;
    const int64_t left = std::max(layer.x, piece.x), top = std::max(layer.y, piece.y);
    // First source pixel of the piece. It includes the clip's own offset, so pixels outside the
    // clip count as room for widening.
    const int64_t startX = clip.x + truncTowardZero(double(cw) / double(lw) * double(left - layer.x) + kEpsilon);
    const int64_t startY = clip.y + truncTowardZero(double(ch) / double(lh) * double(top - layer.y) + kEpsilon);

    const int64_t hOut = deviceMode == 1 ? cw : lw;
    int64_t hTaps = 0;
    // Enlarging uses 4 taps, reducing 4 per source pixel of the ratio up to 16: 3840 onto 1920
    // gives 8 taps. Device mode 1 compares the clip with itself, hence ratio 1.
    if (cw < hOut)
        hTaps = 4;
    else if (hOut > 0)
        hTaps = std::min<int64_t>(4 * cw / hOut, 16);
    const int64_t vOut = deviceMode == 1 ? ch : lh;
    int64_t vHalf = std::numeric_limits<int64_t>::max();  // never
    if (ch >= vOut && vOut > 0)
        vHalf = (std::min<int64_t>(4 * ch / vOut, 8) - 1) >> 1;
    else if (ch < vOut)
        vHalf = 1;
    const int64_t hMargin = roundUpTo8px((hTaps - 1) >> 1);

    const bool still = (lh == ch && lw == cw) || signalW == 0 || signalH == 0;
    // Doubling down from 3840 x 2160 to 1920 x 1080, a piece at (100, 50) starts at source (200,
    // 100), past the margins of 8 and 3, and gets 3 if both bits are allowed; at x = 0 it gets 2.
    // An unscaled layer or a missing signal size gives 0.
    if (startY >= vHalf && (allowed & 2)) return still ? 0 : (startX >= hMargin && (allowed & 1)) ? 3 : 2;
    return (startX >= hMargin && (allowed & 1) && !still) ? 1 : 0;
}

uint8_t getSplitLayerInputAndOutputInfo(tagSScalerInfo& block, const tagSRect& clip, uint16_t signalW,
                                        uint16_t signalH, const tagSSplitLayer& record, const tagSRect& layer,
                                        bool isPvw, uint8_t allowed, uint8_t deviceMode) {
    spdlog::debug("--------------------{}: isPvw={}, canDoExtend={}----------------------",
                  "getSplitLayerInputAndOutputInfo", isPvw, +allowed);
    const tagSRect& piece = record.rect;
    const int64_t lx = layer.x, ly = layer.y, lw = layer.width, lh = layer.height;
    // `block` is left untouched on this return.
    if (lh == 0 || lw == 0 || piece.width == 0 || piece.height == 0 || !overlaps(piece, layer)) return 0;
    const int64_t left = std::max<int64_t>(piece.x, lx), right = std::min(int64_t(piece.x) + piece.width, lx + lw);
    const int64_t top = std::max<int64_t>(ly, piece.y), bottom = std::min(int64_t(piece.y) + piece.height, ly + lh);

    int64_t cx = clip.x, cy = clip.y, cw = clip.width, ch = clip.height;
    double fx = double(cw) / double(lw), fy = double(ch) / double(lh);
    int64_t startY = truncTowardZero(fy * double(top - ly) + kEpsilon);
    int64_t startX = truncTowardZero(fx * double(left - lx) + kEpsilon);
    // Held to the clip's last row. Without permission to widen vertically the larger constant is
    // used, so the window may reach one row further.
    int64_t endY = std::min<int64_t>(ch < 2 ? 0 : ch - 1,
                                     truncTowardZero(fy * double(bottom - ly) - 1 + ((allowed & 2) ? kHalfUp : kOneUp)));
    int64_t endX = std::min<int64_t>(cw < 2 ? 0 : cw - 1,
                                     truncTowardZero(fx * double(right - lx) - 1 + ((allowed & 1) ? kHalfUp : kOneUp)));
    spdlog::debug("StartX={}, StartY={}, EndX={}, EndY={}", startX, startY, endX, endY);
    // The preview works on a half-size source: the clip is halved first and all four edges
    // recomputed, here without the small additions or the upper limit.
    if (isPvw) {
        cw /= 2;
        ch /= 2;
        cx /= 2;
        cy /= 2;
        fx = double(cw) / double(lw);
        fy = double(ch) / double(lh);
        startX = truncTowardZero(fx * double(left - lx));
        startY = truncTowardZero(fy * double(top - ly));
        endX = truncTowardZero(fx * double(right - lx) - 1);
        endY = truncTowardZero(fy * double(bottom - ly) - 1);
    }
    // Positions and lengths wrap to 16 bits.
    int64_t inX = uint16_t(cx + startX), inY = uint16_t(cy + startY);
    int64_t lastX = inX + uint16_t(endX - startX + 1) - 1;
    int64_t lastY = inY + uint16_t(endY - startY + 1) - 1;

    uint8_t bits = 0;
    bool movedX = false, movedY = false;
    if (!isPvw) {
        const SScalerTaps taps = calcScalerTaps(cw, ch, lw, lh, deviceMode);
        const bool still = (lh == ch && lw == cw) || signalW == 0 || signalH == 0;
        // Vertical widening is assumed first and dropped on the next line when there are too few
        // rows above or it is not allowed.
        bits = still ? 0 : (inX >= taps.hMargin && (allowed & 1)) ? 3 : 2;
        if (inY < (taps.vTaps - 1) / 2 || !(allowed & 2)) bits &= 1;
        if (bits & 1) {
            if (inX > 0) {
                // Cannot go below 0, as bit 0 was set only with at least hMargin pixels to the
                // left. The flags are only ever set here, not cleared.
                inX -= taps.hMargin;
                block.leftExtended = 1;
                movedX = true;
            }
            // Half the taps are added on the right, stopping at the signal's edge: with 8 taps and
            // a signal 1920 wide, 1000 becomes 1004 and 1917 becomes 1919.
            if (lastX < signalW - 1) lastX = (taps.hTaps / 2 < signalW - 1 - lastX) ? lastX + taps.hTaps / 2 : signalW - 1;
        }
        if (bits & 2) {
            if (inY > 0) {
                inY -= (taps.vTaps - 1) >> 1;
                block.upExtended = 1;
                movedY = true;
            }
            if (lastY < signalH - 1) lastY = (taps.vTaps / 2 < signalH - 1 - lastY) ? lastY + taps.vTaps / 2 : signalH - 1;
        }
    }

    setOutputWindow(block, left, top, right, bottom, isPvw);
    finishScalerBlock(block, inX, inY, lastX, lastY, cw, ch, layer, left, top, movedX, movedY);
    return isPvw ? 0 : bits;
}
