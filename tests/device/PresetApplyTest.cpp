// Applying presets with their logos, and the in-use bits that presets keep
// on backgrounds, OSDs and library images.
#include <gtest/gtest.h>

#include "device/COGPresetScene.h"
#include "tests/device/PresetFixture.h"

using namespace presettest;

namespace {


tagSOGLayerInfo resourceLayer(uint32_t id, int8_t sourceType, uint32_t resourceId) {
    tagSOGLayerInfo l = videoLayer(id, 0, 0, 64, 64);
    l.sourceType = sourceType;
    l.resourceId = resourceId;
    return l;
}

// A valid, non-empty preset holding `layers`, with a library logo.
COGPresetScene presetWith(uint16_t id, std::vector<tagSOGLayerInfo> layers, uint32_t logoImageId) {
    COGPresetScene p(id);
    p.setPresetResourceNullFlag(0);
    p.setPresetSceneVersion(2);
    p.setPresetSceneValidFlag(1);
    p.presetSceneOGInfo().OGLayerInfo = std::move(layers);
    COGOsdInfo& logo = p.presetSceneOGInfo().og_logo_info;
    logo.flag = 0;
    logo.type = 1;
    logo.enable = 1;
    logo.fromImageLib = 1;
    logo.citedImageId = logoImageId;
    return p;
}

void addLibraryImage(uint32_t id) {
    CDeviceSimulatorHelper::getInstance()->getProcessorParam().getImageLibInfo().addImageLibImageInfo(
        id, SImageLibImageInfo{});
}

}  // namespace

TEST_F(PresetTest, LibraryLogoTakesTheReservedSlotTheDoubleCanvasPartnerLeavesFree) {
    // Group 0 (the partner) shows logo 17, so group 1's own reserved id is taken.
    COutputGroup* g1 = helper->addOutputGroup(1, 1, 1);
    ASSERT_NE(g1, nullptr);
    g1->resetOsdList();
    group->resetOsdList();
    g1->setDoubleCanvasValid(1);
    g1->setDoubleCanvasMapCanvas(0);
    group->setOGLayers({resourceLayer(1, kSourceLogo, 17)});
    addLibraryImage(500);
    g1->setDesignatedPresetScene(5, presetWith(5, {resourceLayer(7, kSourceLogo, 0xFFFF)}, 500));

    bool changed = true;
    const int32_t generation = helper->getLayerSourceGeneration();
    const auto codes = helper->loadPresetScene(1, 5, changed);
    EXPECT_GT(helper->getLayerSourceGeneration(), generation) << "the load refreshes the layer source cache";
    EXPECT_EQ(codes, std::set<EFpgaParamType>{EFpgaParamType(38)});
    EXPECT_FALSE(changed);
    COGOsdInfo own, partner;
    ASSERT_EQ(g1->getOsd(16, own), 1);
    ASSERT_EQ(group->getOsd(16, partner), 1);
    EXPECT_EQ(own.citedImageId, 500u);
    EXPECT_EQ(own.enable, 1u) << "shown on the loading group";
    EXPECT_EQ(partner.citedImageId, 500u);
    EXPECT_EQ(partner.enable, 0u) << "kept ready, not shown, on the partner";
    EXPECT_EQ(+g1->getOGLayers().at(0).resourceId, 16u);
}

TEST_F(PresetTest, LogoWhosePictureLeftTheLibraryLoadsUnbound) {
    group->setDesignatedPresetScene(5, presetWith(5, {resourceLayer(7, kSourceLogo, 12)}, 501));
    bool changed = true;
    EXPECT_TRUE(helper->loadPresetScene(0, 5, changed).empty());
    const tagSOGLayerInfo layer = group->getOGLayers().at(0);
    EXPECT_EQ(layer.flags & kLayerUnbound, kLayerUnbound);
    EXPECT_EQ(+layer.resourceId, 0xFFFFu);

    // A preset id the group does not hold changes nothing.
    group->setOGLayers({videoLayer(3, 0, 0, 10, 10)});
    EXPECT_TRUE(helper->loadPresetScene(0, 300, changed).empty());
    EXPECT_EQ(+group->getOGLayers().at(0).layerId, 3u);
}

TEST_F(PresetTest, LibraryPictureWithoutItsReservedSlotLoadsUnbound) {
    // A group whose OSD and background lists lack the reserved slots has
    // nowhere to put the preset's picture.
    addLibraryImage(500);
    struct Case {
        int8_t sourceType;
        bool listsFilled;
        std::set<EFpgaParamType> codes;
    } cases[] = {{kSourceLogo, false, {}},
                 {kSourceBackground, false, {}},
                 {kSourceLogo, true, {EFpgaParamType(38)}},
                 {kSourceBackground, true, {EFpgaParamType(71)}}};
    for (const Case& c : cases) {
        COutputGroup* g = helper->addOutputGroup(1, 1, 0);
        ASSERT_NE(g, nullptr);
        // Lists without slots: a bare group, as a load holds it before the
        // slots are filled.
        if (!c.listsFilled) *g = COutputGroup(1, 1, 0);
        COGPresetScene p = presetWith(5, {resourceLayer(7, c.sourceType, 0xFFFF)}, 500);
        SOGImageInfo& bg = p.presetSceneOGInfo().og_imageInfo;
        bg.type = 0;
        bg.fromImageLib = 1;
        bg.citedImageId = 500;
        // Group 1's reserved slots are logo 17 and background 7.
        g->setDesignatedPresetScene(5, p);
        bool changed = true;
        const auto codes = helper->loadPresetScene(1, 5, changed);
        const std::string what = std::to_string(c.sourceType) + (c.listsFilled ? " filled" : " empty");
        EXPECT_EQ(codes, c.codes) << what;
        const tagSOGLayerInfo layer = g->getOGLayers().at(0);
        EXPECT_EQ((layer.flags & kLayerUnbound) != 0, !c.listsFilled) << what;
        if (!c.listsFilled) {
            EXPECT_EQ(+layer.resourceId, 0xFFFFu) << what;
        }
        helper->deleteOutputGroup(1);
    }
}

TEST_F(PresetTest, ResourceUsageMarksWhatPresetsUseAndUploadsOnlyWhenAsked) {
    // A master group whose preset 5 shows subtitle OSD 2 and library logo 600.
    COutputGroup* master = helper->addOutputGroup(7, 1, 0);
    ASSERT_NE(master, nullptr);
    master->resetOsdList();
    COGOsdInfo subtitle;
    subtitle.id = 2;
    subtitle.flag = 0;
    subtitle.type = 0;
    ASSERT_EQ(master->setOsd(2, subtitle), 1);
    addLibraryImage(600);
    master->setDesignatedPresetScene(
        5, presetWith(5, {resourceLayer(1, kSourceSubtitle, 2), resourceLayer(2, kSourceLogo, 16)}, 600));
    CImageLibInfo& lib = helper->getProcessorParam().getImageLibInfo();
    auto imageInUse = [&] {
        SImageLibImageInfo info;
        lib.getImageLibImageInfo(600, info);
        return (info.record.flags & 1) != 0;
    };
    auto osdInUse = [&] {
        COGOsdInfo o;
        master->getOsd(2, o);
        return (o.flag & 2) != 0;
    };

    // The first call for a group rebuilds its usage whatever it is asked;
    // without uploads nothing is queued though the bits change.
    tagSResourceUsageItems items;
    items.items = tagSResourceUsageItems::kBackgrounds;
    items.backgroundId = 0;
    EXPECT_EQ(helper->updatePresetSceneResourceUsage(items, false), 1);
    EXPECT_TRUE(osdInUse());
    EXPECT_TRUE(imageInUse());
    EXPECT_TRUE(presetServices.calls.empty());

    // A preset id the group no longer holds changes nothing, uploads nothing.
    items.items = tagSResourceUsageItems::kPresets;
    items.presetSceneIds = {400};
    helper->updatePresetSceneResourceUsage(items, true);
    EXPECT_TRUE(osdInUse());
    EXPECT_TRUE(presetServices.calls.empty());

    // Emptying the preset frees the OSD and the image, and the hosts hear of it.
    master->setPresetSceneResourceNull(5, 1);
    items.presetSceneIds = {5};
    helper->updatePresetSceneResourceUsage(items, true);
    EXPECT_FALSE(osdInUse());
    EXPECT_FALSE(imageInUse());
    EXPECT_TRUE(presetServices.saw("item 7 59 2")) << "subtitle block 0x3b";
    EXPECT_TRUE(presetServices.saw("images in use: 600")) << "library block 0xbb1";
}

TEST_F(PresetTest, LibraryImportRenumbersTheImagesPresetsCite) {
    group->setDesignatedPresetScene(5, presetWith(5, {resourceLayer(1, kSourceLogo, 16)}, 10));
    COGPresetScene p;
    group->getDesignatedPresetScene(5, p);
    p.presetSceneOGInfo().og_imageInfo.citedImageId = 20;
    group->setDesignatedPresetScene(5, p);
    SImageLibImportIdMap& map = helper->getProcessorParam().getImageLibInfo().getImageLibImportIdMap();

    map.backupType = 1;  // an import in a state that renumbers nothing
    map.pairs = {{10, 11}};
    EXPECT_EQ(group->remapPresetSceneLogoImageIds(), 0);

    // Pairs apply in order: 10 -> 11 -> 12 for the logo; 20 -> 21 for the background.
    map.backupType = 2;
    map.pairs = {{10, 11}, {11, 12}, {20, 21}};
    EXPECT_EQ(group->remapPresetSceneLogoImageIds(), 1);
    EXPECT_EQ(group->remapPresetSceneBackgroundImageIds(), 1);
    group->getDesignatedPresetScene(5, p);
    EXPECT_EQ(p.fetchPresetSceneOGInfo().og_logo_info.citedImageId, 12u);
    EXPECT_EQ(p.fetchPresetSceneOGInfo().og_imageInfo.citedImageId, 21u);
}
