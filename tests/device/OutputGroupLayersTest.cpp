/*
 * Exercises the ordered layer list of an output group: its default content, moving and looking up
 * layers, and the passes that bring layer flags in line with boards, image slots and decoding
 * capacity. Tests build layer records, store them as a whole list with setOGLayers, run one
 * operation and read the list back to compare it. In the flags, 0x80 marks a layer without a bound
 * source and 0x08 a source that is present; bit 0 of stateBits marks exceeded capacity. The passes
 * return 1 if they changed a layer and 0 when run again with nothing new.
 */
#include <gtest/gtest.h>

#include <vector>

#include "device/CInputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "tests/device/DeviceFixture.h"

using namespace devtest;

namespace {

std::vector<uint32_t> ids(const std::vector<tagSOGLayerInfo>& layers) {
    std::vector<uint32_t> out;
    for (const auto& l : layers) out.push_back(+l.layerId);
    return out;
}

tagSOGLayerInfo groupVideoLayer(uint32_t id, uint16_t slot, uint8_t type, uint8_t idx, uint8_t flags = 0x08) {
    tagSOGLayerInfo l{};
    l.layerId = id;
    l.boardSlot = slot;
    // The field is a signed byte, so types from 0x80 up are stored as negative numbers.
    l.boardType = static_cast<int8_t>(type);
    l.videoIdx = idx;
    l.flags = flags;
    // Starts without an image resource; these layers are tied to a board slot and video index
    // instead.
    l.resourceId = COutputGroup::kNoResource;
    return l;
}

}  // namespace

class OutputGroupLayersTest : public ChassisTest {};

// A canvas of 0 x 0 falls back to the 1920 x 1080 layout. Windows take half the canvas and start
// at 17.5 percent of it: 1920 gives width 960 and x 336, 3840 gives 1920 and 672. The subtitle
// layer starts at 90 percent of the height, 1080 giving 972, and the logo grows from 256 to 512 as
// the canvas doubles.
TEST_F(OutputGroupLayersTest, DefaultLayersForCanvasSizes) {
    struct Case {
        uint32_t w, h;
        int32_t logo, winX, winY, winW, winH, subY;
    } cases[] = {
        {0, 0, 256, 336, 189, 960, 540, 972},
        {1920, 1080, 256, 336, 189, 960, 540, 972},
        {3840, 2160, 512, 672, 378, 1920, 1080, 1944},
    };
    for (const Case& c : cases) {
        COutputGroup g(0, 1, 0);
        g.setCanvasSize(c.w, c.h);
        g.initDefaultLayers(false);
        const auto layers = g.getOGLayers();
        ASSERT_EQ(layers.size(), 9u);
        // Every new group starts at 4567 again; unlike area ids, layer ids are counted per group.
        EXPECT_EQ(ids(layers), (std::vector<uint32_t>{4567, 4568, 4569, 4570, 4571, 4572, 4573, 4574, 4575}));
        EXPECT_EQ(+layers[0].sourceType, 3);
        EXPECT_EQ(+layers[0].flags, 0xC8);
        EXPECT_EQ(+layers[1].flags, 0x88);
        EXPECT_EQ(+layers[1].layerCapacity, 1);
        EXPECT_EQ(+layers[2].x, c.winX) << c.w;
        EXPECT_EQ(+layers[2].y, c.winY) << c.w;
        EXPECT_EQ(+layers[2].width, c.winW);
        EXPECT_EQ(+layers[2].height, c.winH);
        // The restore position starts out equal to the current one.
        EXPECT_EQ(+layers[2].restoreX, c.winX);
        EXPECT_EQ(+layers[7].sourceType, 4);
        EXPECT_EQ(+layers[7].y, c.subY);
        EXPECT_EQ(+layers[8].sourceType, 5);
        EXPECT_EQ(+layers[8].width, c.logo);
        EXPECT_EQ(+layers[8].height, c.logo);
        EXPECT_EQ(+layers[8].resourceId, 0xFFFFu);
    }
    COutputGroup video(0, 1, 0);
    video.initDefaultLayers(true);
    // Passing true raises the capacity of this layer from 1 to 2.
    EXPECT_EQ(+video.getOGLayers()[1].layerCapacity, 2);
    EXPECT_EQ(+video.getOGLayers()[3].flags, 0xC0);
}

// Erasing positions 2 and 3 leaves the subtitle at 5 and the logo at 6. The two replacements go in
// at 5 and 6 and push those back to 7 and 8, so the OSD layers stay last. They get the fresh ids
// 4576 and 4577; the erased ids 4569 and 4570 are not reused.
TEST_F(OutputGroupLayersTest, FillUpInsertsBeforeTheOsdLayers) {
    COutputGroup g(0, 1, 0);
    g.setCanvasSize(1000, 500);
    g.initDefaultLayers(false);
    auto layers = g.getOGLayers();
    layers.erase(layers.begin() + 2, layers.begin() + 4);  // 7 left, subtitle and logo last
    g.setOGLayers(layers);
    EXPECT_EQ(g.fillDefaultLayers(), 1);
    const auto filled = g.getOGLayers();
    ASSERT_EQ(filled.size(), 9u);
    EXPECT_EQ(+filled[5].layerId, 4576u);
    EXPECT_EQ(+filled[6].layerId, 4577u);
    EXPECT_EQ(+filled[7].sourceType, 4);
    EXPECT_EQ(+filled[6].width, 500) << "half the stored canvas";
    EXPECT_EQ(+filled[6].flags, 0xC8);
    EXPECT_EQ(g.fillDefaultLayers(), 0);
}

TEST_F(OutputGroupLayersTest, SetLayerAndLoadMode) {
    COutputGroup g(0, 1, 0);
    g.initDefaultLayers(false);
    tagSOGLayerInfo l{};
    ASSERT_EQ(g.getOGLayer(4568, l), 1);
    EXPECT_EQ(g.setOGLayer(4568, l, false), 0);
    l.x = 10;
    EXPECT_EQ(g.setOGLayer(4568, l, false), 1);
    tagSOGLayerInfo extra = l;
    extra.layerId = 9999;
    // Must exist before the calls below, since it is what later proves that the load path was
    // taken.
    LogCapture log;
    EXPECT_EQ(g.setOGLayer(9999, extra, false), 0);
    EXPECT_EQ(g.getOGLayers().size(), 9u);
    // In load mode an unknown id is appended, yet the result is still 0, so the return value
    // cannot tell a refusal from an append. The list size and the log line can.
    EXPECT_EQ(g.setOGLayer(9999, extra, true), 0);
    EXPECT_EQ(g.getOGLayers().size(), 10u);
    EXPECT_TRUE(log.contains("setOGLayer isLoadParam layerId:9999"));

    // Ten layers occupy positions 0 to 9, so 10 is the first invalid one. Reading an id there
    // gives 0.
    EXPECT_EQ(g.setOGLayerByIdx(10, l), 0) << "a position outside the list is refused";
    EXPECT_EQ(g.getOGLayers().size(), 10u);
    EXPECT_EQ(g.getOGLayerIdByIdx(10), 0u);
    EXPECT_EQ(g.getOGLayerIdByIdx(9), 9999u);

    // Bound to a video source, then unbound.
    l.flags = static_cast<uint8_t>(l.flags & ~0x80);
    l.boardSlot = 16;
    l.resourceId = 3;
    ASSERT_EQ(g.setOGLayer(4568, l, false), 1);
    // Unbinding sets bit 0x80 again and puts the resource back to 0xFFFF. The local copy is stale
    // after this and has to be read again.
    EXPECT_EQ(g.clearOGLayerSource(4568), 1);
    g.getOGLayer(4568, l);
    EXPECT_EQ(l.flags & 0x80, 0x80);
    EXPECT_EQ(+l.resourceId, 0xFFFFu);
    EXPECT_EQ(g.clearOGLayerSource(4568), 0) << "a layer unbound already is no change";
    EXPECT_EQ(g.clearOGLayerSource(1), 0);
}

// The arguments are the moved id, the target id, whether hidden layers keep their positions, and
// whether to land after the target (true) or before it. The list is stored afresh before each
// successful move except the last, which follows two refused ones.
TEST_F(OutputGroupLayersTest, MoveLayers) {
    COutputGroup g(0, 1, 0);
    std::vector<tagSOGLayerInfo> layers;
    for (uint32_t id = 1; id <= 5; ++id) layers.push_back(groupVideoLayer(id, 16, 0x18, 0));
    layers[2].flags |= kLayerHidden;  // id 3 hidden
    g.setOGLayers(layers);

    EXPECT_EQ(g.moveOGLayer(1, 4, false, true), 1);
    EXPECT_EQ(ids(g.getOGLayers()), (std::vector<uint32_t>{2, 3, 4, 1, 5}));
    g.setOGLayers(layers);
    EXPECT_EQ(g.moveOGLayer(5, 2, false, false), 1);
    EXPECT_EQ(ids(g.getOGLayers()), (std::vector<uint32_t>{1, 5, 2, 3, 4}));

    g.setOGLayers(layers);
    // The visible order 1, 2, 4, 5 becomes 2, 4, 1, 5, and hidden 3 is then put back at position
    // 2.
    EXPECT_EQ(g.moveOGLayer(1, 4, true, true), 1);
    EXPECT_EQ(ids(g.getOGLayers()), (std::vector<uint32_t>{2, 4, 3, 1, 5})) << "hidden id 3 stays at position 2";
    g.setOGLayers(layers);
    // Visible layers become 5, 1, 2, 4, again with 3 held at position 2.
    EXPECT_EQ(g.moveOGLayer(5, 1, true, false), 1);
    EXPECT_EQ(ids(g.getOGLayers()), (std::vector<uint32_t>{5, 1, 3, 2, 4}));

    g.setOGLayers(layers);
    EXPECT_EQ(g.moveOGLayer(1, 3, true, false), 0) << "a hidden target is refused";
    EXPECT_EQ(g.moveOGLayer(1, 77, false, false), 0);
    EXPECT_EQ(g.moveOGLayer(3, 5, true, true), 1) << "a hidden moved layer moves once";
    EXPECT_EQ(ids(g.getOGLayers()), (std::vector<uint32_t>{1, 2, 4, 5, 3}));
}

// With 4 hidden, mode 1 gives the last layer, mode 2 the first, mode 4 the next visible one (3 to
// 5) and mode 3 the previous visible one (5 to 3). Mode 3 finds nothing from layer 2, although
// layer 1 comes before it. The unlisted mode 9 gives the previous layer.
TEST_F(OutputGroupLayersTest, RelativeLayerIds) {
    COutputGroup g(0, 1, 0);
    std::vector<tagSOGLayerInfo> layers;
    for (uint32_t id = 1; id <= 5; ++id) layers.push_back(groupVideoLayer(id, 16, 0x18, 0));
    layers[3].flags |= kLayerHidden;  // id 4
    g.setOGLayers(layers);
    struct Case {
        uint8_t mode;
        uint32_t of;
        uint32_t expect;  // 0: nothing
    } cases[] = {{1, 0, 5}, {2, 0, 1}, {4, 3, 5}, {4, 5, 0}, {3, 5, 3}, {3, 2, 0}, {9, 3, 2}};
    for (const Case& c : cases) {
        // A marker value: when nothing is found, the output argument has to keep it.
        uint32_t out = 42;
        EXPECT_EQ(+g.getRelativeLayerId(c.mode, out, c.of), c.expect ? 1 : 0) << int(c.mode) << "/" << c.of;
        EXPECT_EQ(out, c.expect ? c.expect : 42u) << int(c.mode) << "/" << c.of;
    }
}

TEST_F(OutputGroupLayersTest, SourcePresenceFollowsTheBoards) {
    applyStandardSlots();
    auto* board = static_cast<CInputBoardSimulator*>(sim->createSubBoard(17, 17, 0x11, 0, 4, 1, 0, 0));
    COutputGroup g(0, 1, 0);
    std::vector<tagSOGLayerInfo> layers = {groupVideoLayer(1, 17, 0x11, 0, 0x00), groupVideoLayer(2, 18, 0x11, 0, 0x08),
                                           groupVideoLayer(3, 17, 0x11, 0, 0x00)};
    layers[2].videoType = 37;
    tagSOGLayerInfo osd = groupVideoLayer(4, 0, 0, 0, 0x00);
    // Source type 4 needs no board, so this layer counts as present although its slot is 0.
    osd.sourceType = 4;
    layers.push_back(osd);
    g.setOGLayers(layers);
    EXPECT_EQ(g.updateLayerSourceValid(), 1);
    auto out = g.getOGLayers();
    EXPECT_EQ(+out[0].flags, 0x08);
    EXPECT_EQ(+out[1].flags, 0x00) << "no board at slot 18";
    EXPECT_EQ(+out[2].flags, 0x80) << "video type 37 is never present";
    EXPECT_EQ(+out[3].flags, 0x08);
    // The board now counts as pulled. The layer loses 0x08 but does not gain 0x80, so it stays
    // bound and can become present again.
    board->updateBoardInfo(17, 0x11, 4, 0);
    g.updateLayerSourceValid();
    EXPECT_EQ(+g.getOGLayers()[0].flags, 0x00) << "pulled board";
    EXPECT_EQ(g.updateLayerSourceValid(), 0);
}

// Layers 1, 2 and 3 carry 0x08, hence three matches. The strict lookup also drops layer 2 for bit
// 0x40 and layer 3 for its state bit, which leaves layer 1.
TEST_F(OutputGroupLayersTest, LayerLookupsBySourceType) {
    COutputGroup g(0, 1, 0);
    std::vector<tagSOGLayerInfo> layers = {groupVideoLayer(1, 16, 0x18, 0), groupVideoLayer(2, 16, 0x18, 1, 0x48),
                                           groupVideoLayer(3, 16, 0x18, 2), groupVideoLayer(4, 16, 0x18, 3, 0x00)};
    layers[2].stateBits = 1;  // capacity exceeded
    g.setOGLayers(layers);
    EXPECT_EQ(g.getLayersBySourceType(0, false).size(), 3u) << "source present";
    EXPECT_EQ(g.getLayersBySourceType(0, true).size(), 1u) << "usable for output";
    tagSOGLayerInfo l{};
    EXPECT_EQ(g.getShownLayerBySourceType(0, l, 0), 1);
    EXPECT_EQ(+l.layerId, 1u);
    EXPECT_EQ(g.getShownLayerBySourceType(1, l, 0), 0);
}

TEST_F(OutputGroupLayersTest, MissingResourcesUnbindLayers) {
    COutputGroup g(0, 1, 0);
    // The image setters need existing slots, so both lists are filled before images are bound.
    g.resetOsdList();
    g.resetBackgroundList();
    g.setOsdImageId(7, 100);  // logo 7 in use
    auto make = [](uint32_t id, int8_t type, uint32_t res) {
        tagSOGLayerInfo l{};
        l.layerId = id;
        l.sourceType = type;
        l.resourceId = res;
        l.flags = 0x08;
        return l;
    };
    // Resource ids are slot ids here. For the subtitle only the low byte counts: 0x105 gives slot
    // 5, which is empty.
    g.setOGLayers({make(1, 5, 7), make(2, 5, 8), make(3, 3, 2), make(4, 3, 9), make(5, 4, 0x105)});
    // Background 2 becomes live after the layers were stored; slots are looked at when the pass
    // below runs.
    g.setBackgroundImageId(2, 5);
    EXPECT_EQ(g.invalidateLayersWithMissingResource(), 1);
    const auto out = g.getOGLayers();
    EXPECT_EQ(+out[0].flags, 0x08) << "logo 7 is live";
    // 0x88 is the old 0x08 plus the unbound bit; the pass leaves the presence bit as it was.
    EXPECT_EQ(+out[1].flags, 0x88) << "logo 8 is empty";
    EXPECT_EQ(+out[1].resourceId, 0xFFFFu);
    EXPECT_EQ(+out[2].flags, 0x08);
    EXPECT_EQ(+out[3].flags, 0x88) << "no background slot 9";
    EXPECT_EQ(+out[4].flags, 0x88) << "subtitle 7 (low byte) is empty";
    EXPECT_TRUE(g.hasLayerWithResource(5, 7));
    EXPECT_FALSE(g.hasLayerWithResource(5, 8));
    EXPECT_EQ(g.invalidateLayersWithMissingResource(), 0);
}

// The 3840 x 2160 source exceeds capacity 0 but fits 2. State bits are rewritten only when the
// exceeded result flips, which is why the second layer keeps 0x06.
TEST_F(OutputGroupLayersTest, CapacityOfVideoLayers) {
    applyStandardSlots();
    auto* board = static_cast<CInputBoardSimulator*>(sim->createSubBoard(17, 17, 0x20, 0, 4, 1, 0, 0));
    CVideoSource* vs = board->addInputPort(0x20, 1, 1)->getVideoSource();  // 3840 x 2160 @ 60 by EDID
    COutputGroup g(0, 1, 0);
    tagSOGLayerInfo l = groupVideoLayer(1, 17, 0x20, 1);
    l.layerCapacity = 0;
    l.stateBits = 0x06;
    tagSOGLayerInfo big = l;
    big.layerId = 2;
    big.layerCapacity = 2;
    g.setOGLayers({l, big});
    LogCapture log;
    EXPECT_EQ(g.judgeResourceCapacity(), 1);
    EXPECT_EQ(+g.getOGLayers()[0].stateBits, 0x01) << "exceeded; bits 1 and 2 cleared";
    EXPECT_EQ(+g.getOGLayers()[1].stateBits, 0x06) << "unchanged result: bits left alone";
    // The log reports the layer at position 0 as layerIdx 1.
    EXPECT_TRUE(log.contains("judgeResourceCapacity: layerIdx = 1, resourceExceed = true"));
    EXPECT_EQ(g.judgeResourceCapacity(), 0);
    // This is a copy, so the smaller size takes effect only through setVideoEdid. At 1920 x 1080
    // the source fits even capacity 0 and bit 0 is cleared.
    tagSOGEDIDInfo edid = vs->getVideoEdid();
    edid.width = 1920;
    edid.height = 1080;
    vs->setVideoEdid(edid);
    EXPECT_EQ(g.judgeResourceCapacity(), 1);
    EXPECT_EQ(+g.getOGLayers()[0].stateBits, 0x00);
}
