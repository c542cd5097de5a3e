// The maths behind the layer windows: rectangle cover and visible pieces,
// the window of a whole layer and the Lanczos filter tables.
#include <gtest/gtest.h>

#include <numeric>

#include "fpga/ScalerFilter.h"
#include "fpga/ScalerWindow.h"
#include "fpga/SplitLayers.h"

namespace {

// Fields other than the geometry stay zero. Positions are signed, so a layer can start left of the
// canvas or above it.
tagSOGLayerInfo layerAt(int32_t x, int32_t y, int32_t w, int32_t h) {
    tagSOGLayerInfo l{};
    l.x = x;
    l.y = y;
    l.width = w;
    l.height = h;
    return l;
}

}  // namespace

TEST(SplitLayers, RectangleOperations) {
    std::vector<tagSRect> strips;
    // The first rectangle is cut out of the second. The bands above and below the hole take the
    // full width, and the side strips only its height, so nothing is counted twice: 4000 + 4000 +
    // 800 + 800 = 10000 - 400.
    subtractRect({40, 40, 20, 20}, {0, 0, 100, 100}, strips);
    const std::vector<tagSRect> expected = {
        {0, 0, 100, 40}, {0, 60, 100, 40}, {0, 40, 40, 20}, {60, 40, 40, 20}};
    EXPECT_EQ(strips, expected) << "top, bottom, left, right";
    // `strips` still holds four entries here, so this also checks that the call replaces the old
    // result instead of adding to it.
    subtractRect({0, 0, 200, 200}, {10, 10, 50, 50}, strips);
    EXPECT_TRUE(strips.empty()) << "wholly covered";
    subtractRect({0, 0, 0, 0}, {10, 10, 50, 50}, strips);
    EXPECT_EQ(strips, (std::vector<tagSRect>{{10, 10, 50, 50}})) << "no occluder leaves the rectangle";

    // The result must lie wholly inside the two rectangles taken together. Touching edges count as
    // joined here; where no larger rectangle can be formed, the bigger of the two is returned.
    EXPECT_EQ(mergeRect({0, 0, 10, 10}, {10, 0, 10, 10}), (tagSRect{0, 0, 20, 10})) << "side by side: the row band";
    EXPECT_EQ(mergeRect({0, 0, 10, 10}, {0, 10, 10, 10}), (tagSRect{0, 0, 10, 20})) << "stacked: the column band";
    EXPECT_EQ(mergeRect({0, 0, 5, 5}, {100, 100, 10, 10}), (tagSRect{100, 100, 10, 10})) << "apart: the larger";
    EXPECT_EQ(mergeRect({2, 2, 5, 5}, {0, 0, 10, 10}), (tagSRect{0, 0, 10, 10})) << "inside";

    // An empty list gives the zero rectangle.
    EXPECT_EQ(getMaxCoverRect({}), tagSRect{});
    // No two of these cover more than 200 of the 400 units, so the full square is found only by
    // combining all three.
    EXPECT_EQ(getMaxCoverRect({{0, 0, 10, 10}, {10, 0, 10, 10}, {0, 10, 20, 10}}), (tagSRect{0, 0, 20, 20}));
}

TEST(SplitLayers, PiecesOfALayerStack) {
    SplitLayerMap map;
    // A lone 1920 x 1080 layer: two halves side by side.
    getSplitLayers(1920, 1080, {layerAt(0, 0, 1920, 1080)}, map);
    ASSERT_EQ(map.size(), 1u);
    ASSERT_EQ(map[0].size(), 2u);
    EXPECT_EQ(map[0][0].rect, (tagSRect{0, 0, 960, 1080}));
    EXPECT_EQ(map[0][0].other, (tagSRect{960, 0, 960, 1080}));
    EXPECT_EQ(map[0][1].rect, (tagSRect{960, 0, 960, 1080}));
    // The unary plus turns the byte into an int, so a failure prints a number and not a character.
    EXPECT_EQ(+map[0][0].vertical, 0);

    struct Case {
        const char* name;
        tagSOGLayerInfo layer;
        tagSRect first, second;
        uint8_t vertical;
    } cases[] = {
        {"narrow: halves above each other", layerAt(5, 6, 7, 10), {5, 6, 7, 5}, {5, 11, 7, 5}, 1},
        {"odd width", layerAt(0, 0, 1921, 1080), {0, 0, 961, 1080}, {961, 0, 960, 1080}, 0},
        {"partly off the canvas", layerAt(-100, 0, 400, 300), {0, 0, 150, 300}, {150, 0, 150, 300}, 0},
        {"wholly off the canvas", layerAt(2000, 0, 100, 100), {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        getSplitLayers(2000, 1080, {c.layer}, map);
        ASSERT_EQ(map[0].size(), 2u);
        EXPECT_EQ(map[0][0].rect, c.first);
        EXPECT_EQ(map[0][0].other, c.second);
        EXPECT_EQ(map[0][1].rect, c.second);
        EXPECT_EQ(+map[0][0].vertical, c.vertical);
    }

    // A layer wholly under the one above gets no piece; one half covered
    // keeps its other half.
    getSplitLayers(1920, 1080, {layerAt(0, 0, 100, 100), layerAt(0, 0, 1920, 1080)}, map);
    // Unlike a layer off the canvas, a covered one has an empty list, so code reading the map must
    // check the size before using index 0.
    EXPECT_TRUE(map[0].empty());
    getSplitLayers(1920, 1080, {layerAt(0, 0, 200, 100), layerAt(0, 0, 100, 100)}, map);
    ASSERT_EQ(map[0].size(), 2u);
    // Of the 200 wide layer, 100 to 200 stays visible. That square is split side by side, which
    // gives a first piece 50 wide.
    EXPECT_EQ(map[0][0].rect, (tagSRect{100, 0, 50, 100}));
}

TEST(SplitLayers, LongStacksStayCheap) {
    // Twenty layers, each shifted: far more occluders than the exact cover
    // takes; the result is still a cover inside the layers above.
    std::vector<tagSOGLayerInfo> layers;
    for (int i = 0; i < 20; ++i) layers.push_back(layerAt(i * 10, i * 5, 400, 300));
    SplitLayerMap map;
    getSplitLayers(1920, 1080, layers, map);
    EXPECT_EQ(map.size(), 20u);
    std::vector<tagSRect> above;
    // Layers 19 down to 1 are the ones lying over layer 0.
    for (int i = 19; i >= 1; --i) above.push_back({i * 10, i * 5, 400, 300});
    const tagSRect cover = getMaxCoverRect(above);
    // The product is taken in 64 bits. More than 119999 means at least 120000, the area of a
    // single 400 x 300 layer, which a shortcut for long lists must still reach.
    EXPECT_GT(int64_t(cover.width) * cover.height, 400 * 300 - 1) << "at least one whole layer";
}

TEST(ScalerWindow, WholeLayerWindows) {
    const tagSRect canvas{0, 0, 1920, 1080};
    struct Case {
        const char* name;
        tagSRect clip;
        tagSRect layer;
        bool pvw;
        uint16_t inX, inW, outX, outW;
        uint8_t scale, leftExtended;
    } cases[] = {
        {"same size: nothing scaled or widened", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, false, 0, 1920, 0, 1920, 0, 0},
        {"half as wide, starts at 0: below the margin", {0, 0, 1920, 1080}, {0, 0, 960, 1080}, false, 0, 1920, 0, 960,
         1, 0},
        {"half as wide, clipped at 100: widened by 8 and 4", {100, 0, 1720, 1080}, {0, 0, 860, 1080}, false, 92, 1732,
         0, 860, 1, 1},
        {"partly off the canvas: the matching part of the clip", {0, 0, 400, 300}, {-100, 0, 400, 300}, false, 100,
         300, 0, 300, 0, 0},
        {"preview canvas halves everything", {0, 0, 400, 300}, {-100, 0, 400, 300}, true, 50, 150, 0, 150, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tagSScalerInfo block{};
        ASSERT_TRUE(getInputAndOutputInfo(block, c.clip, 1920, 1080, canvas, c.layer, c.pvw, 0));
        EXPECT_EQ(block.inX, c.inX);
        EXPECT_EQ(block.inW, c.inW);
        EXPECT_EQ(block.outX, c.outX);
        EXPECT_EQ(block.outW, c.outW);
        EXPECT_EQ(block.scale, c.scale);
        EXPECT_EQ(block.leftExtended, c.leftExtended);
    }
    // Halving the width doubles the horizontal taps from 4 to 8, while the margin is 8 for
    // enlarging as well.
    const SScalerTaps half = calcScalerTaps(1920, 1080, 960, 1080, 0);
    EXPECT_EQ(half.hTaps, 8);
    EXPECT_EQ(half.hMargin, 8);
    const SScalerTaps up = calcScalerTaps(960, 540, 1920, 1080, 0);
    EXPECT_EQ(up.hTaps, 4);
    EXPECT_EQ(up.hMargin, 8);
    // Holds for 3 or 4 vertical taps: (4 - 1) >> 1 = 1.
    EXPECT_EQ((up.vTaps - 1) >> 1, 1);

    tagSScalerInfo untouched{};
    // The layer starts at 2000 on a canvas 1920 wide. The call returns false and leaves `inW` at
    // the zero it started with, so callers must look at the return value before using the block.
    EXPECT_FALSE(getInputAndOutputInfo(untouched, {0, 0, 100, 100}, 0, 0, canvas, {2000, 0, 10, 10}, false, 0));
    EXPECT_EQ(untouched.inW, 0) << "a layer off the canvas leaves the block";
}

TEST(ScalerFilter, LanczosTables) {
    std::vector<int16_t> table;
    // 64 phases of 4 taps make 256 entries, stored phase after phase. With 12 fractional bits 1.0
    // is 4096, so at phase 0 the second tap takes its sample unchanged.
    CScalerFilter(1920, 1920, 64, 12, 2, 4).calcCoefficients(table);
    ASSERT_EQ(table.size(), 256u);
    EXPECT_EQ(std::vector<int16_t>(table.begin(), table.begin() + 4), (std::vector<int16_t>{0, 4096, 0, 0}));
    // Row 32 of 64 is the half phase and starts at 32 * 4 = 128. The weights are symmetric: -256 /
    // 4096 = -1/16 and 2304 / 4096 = 9/16.
    EXPECT_EQ(std::vector<int16_t>(table.begin() + 128, table.begin() + 132),
              (std::vector<int16_t>{-256, 2304, 2304, -256}))
        << "half phase: -1/16, 9/16, 9/16, -1/16";
    // Four taps for each source pixel that falls on one output pixel: 1920 / 480 = 4 gives 16 and
    // 1080 / 540 = 2 gives 8. Equal size and enlarging stay at 4.
    for (const auto& [in, out, taps] : {std::tuple{1920, 1920, 4}, {1920, 480, 16}, {1080, 540, 8}, {960, 1920, 4}}) {
        SCOPED_TRACE(std::to_string(in) + " -> " + std::to_string(out));
        EXPECT_EQ(scalerFilterTaps(in, out, 16), taps);
        CScalerFilter(in, out, 64, 12, 2, taps).calcCoefficients(table);
        ASSERT_EQ(table.size(), size_t(64 * taps));
        for (int p = 0; p < 64; ++p)
            EXPECT_EQ(std::accumulate(table.begin() + p * taps, table.begin() + (p + 1) * taps, 0), 4096) << p;
    }
    // A ratio of 4 would ask for 16 taps; the third argument is the upper limit.
    EXPECT_EQ(scalerFilterTaps(1080, 270, 8), 8) << "vertical taps stop at 8";
}
