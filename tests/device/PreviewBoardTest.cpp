/*
 * Checks how the preview board simulator turns the input ports of a simulated chassis into tiles
 * and into a list of source entries. The fixture gives every case a type 0x18 input board in slot
 * 16 and the chassis's preview board; the layout and source cases add ports and signals, let the
 * preview board calculate, and compare the result. Results are snapshots, so a case that changes a
 * port, a board or an output group afterwards has to calculate again. Port types decide whether a
 * port gets a tile and in which order.
 */
#include <gtest/gtest.h>

#include "device/CBasicData.h"
#include "device/CInputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/CPreviewBoardSimulator.h"
#include "tests/device/DeviceFixture.h"

using namespace devtest;

class PreviewBoardTest : public ChassisTest {
protected:
    void SetUp() override {
        ChassisTest::SetUp();
        applyStandardSlots();
        // The cast is unchecked, so the type code 0x18 must stay one for which the chassis creates
        // a CInputBoardSimulator.
        mix = static_cast<CInputBoardSimulator*>(sim->createSubBoard(16, 16, 0x18, 0, 4, 1, 1, 0xF0));
        preview = sim->getPreviewBoard(false);
    }
    void giveSignal(CInputPortSimulator* port, uint16_t w, uint16_t h, float rate = 6000.0f) {
        tagSSignalInfo s{};
        s.flags = 1;
        s.width = w;
        s.height = h;
        s.frameRate = rate;
        // The low two bits of 0x06 are binary 10, which a source entry reports as format 2.
        s.signalFlags = 0x06;
        port->getVideoSource()->setSignalInfo(s);
    }
    CInputBoardSimulator* mix = nullptr;
    CPreviewBoardSimulator* preview = nullptr;
};

TEST_F(PreviewBoardTest, ShownPortsSortedByType) {
    // Ports go in out of order to give the sort some work: 0x20, 0x41, 0x40 must come out as 0x40,
    // 0x41, 0x20, which is not numeric order.
    mix->addInputPort(0x20, 2, 2);
    mix->addInputPort(0x41, 5, 5);
    mix->addInputPort(0x11, 1, 1);  // not shown
    mix->addInputPort(0x40, 4, 4);
    const auto layout = preview->calPreviewLayout(true);
    ASSERT_EQ(layout.size(), 3u);
    // The unary plus turns a small integer field into an int, so a failure prints a number instead
    // of a character.
    EXPECT_EQ(+layout[0].videoType, 0x40);
    EXPECT_EQ(+layout[1].videoType, 0x41);
    EXPECT_EQ(+layout[2].videoType, 0x20);
    // Two 2048 x 1080 tiles are stacked in the left column, and the first small tile starts where
    // they end, at x = 2048.
    struct Geo {
        uint16_t x, y, w, h;
    } expect[] = {{0, 0, 2048, 1080}, {0, 1080, 2048, 1080}, {2048, 0, 1024, 540}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(+layout[i].position, i);
        EXPECT_EQ(+layout[i].x, expect[i].x);
        EXPECT_EQ(+layout[i].y, expect[i].y);
        EXPECT_EQ(+layout[i].width, expect[i].w);
        EXPECT_EQ(+layout[i].height, expect[i].h);
        EXPECT_EQ(+layout[i].slot, 16);
        EXPECT_EQ(+layout[i].boardType, 0x18);
    }
    EXPECT_EQ(+layout[0].hasSignal, 1) << "PGM is always shown as live";
    EXPECT_EQ(+layout[2].hasSignal, 0);
    // Port 2 is the 0x20 port added above, which also sorts to layout index 2; that the two
    // indexes agree is a coincidence of this setup.
    giveSignal(mix->getInputPort(2), 1920, 1080);
    EXPECT_EQ(+preview->calPreviewOriginLayout()[2].hasSignal, 1);
}

TEST_F(PreviewBoardTest, SeventhShownPortHasNoPlace) {
    for (uint8_t i = 0; i < 4; ++i) mix->addInputPort(0x22, i, i);
    auto* other = static_cast<CInputBoardSimulator*>(sim->createSubBoard(17, 17, 0x18, 0, 4, 1, 0, 0));
    for (uint8_t i = 0; i < 3; ++i) other->addInputPort(0x20, i, i);
    const auto layout = preview->calPreviewOriginLayout();
    // Four ports in slot 16 and three in slot 17 make one more than the six places. The surplus
    // port keeps its entry, position and slot but gets size 0 x 0, so an entry in the layout does
    // not imply a visible tile.
    ASSERT_EQ(layout.size(), 7u);
    // Second column and second row of the small tiles: x = 2048 + 1024 = 3072, y = 540.
    EXPECT_EQ(+layout[5].x, 3072);
    EXPECT_EQ(+layout[5].y, 540);
    EXPECT_EQ(+layout[6].width, 0);
    EXPECT_EQ(+layout[6].height, 0);
    EXPECT_EQ(+layout[6].position, 6);
    EXPECT_EQ(+layout[6].slot, 17);
}

TEST_F(PreviewBoardTest, InternalSourceLayoutSkipsPvw) {
    mix->addInputPort(0x22, 0, 0);
    mix->addInputPort(0x41, 5, 5);
    mix->addInputPort(0x40, 4, 4);
    // With false the 0x41 port gets no entry, yet its position stays reserved: the 0x22 port is at
    // index 1 but has position 2. The large tile is wider here, so the small tile spans x = 3136
    // to 3136 + 960 = 4096.
    const auto layout = preview->calPreviewLayout(false);
    ASSERT_EQ(layout.size(), 2u);
    EXPECT_EQ(+layout[0].videoType, 0x40);
    EXPECT_EQ(+layout[0].width, 3136);
    EXPECT_EQ(+layout[0].height, 2088);
    EXPECT_EQ(+layout[1].videoType, 0x22);
    EXPECT_EQ(+layout[1].position, 2);
    EXPECT_EQ(+layout[1].x, 3136);
    EXPECT_EQ(+layout[1].y, 0);
    EXPECT_EQ(+layout[1].width, 960);
    EXPECT_EQ(+layout[1].height, 540);
}

TEST_F(PreviewBoardTest, UnusableOrOtherBoardsNotShown) {
    mix->addInputPort(0x22, 0, 0);
    // The same port type on a type 0x11 board leaves the count at 1, so the board type counts as
    // well as the port type.
    auto* hdmi = static_cast<CInputBoardSimulator*>(sim->createSubBoard(17, 17, 0x11, 0, 4, 1, 0, 0));
    hdmi->addInputPort(0x22, 0, 0);
    EXPECT_EQ(preview->calPreviewOriginLayout().size(), 1u);
    mix->setDisabled(1);
    EXPECT_TRUE(preview->calPreviewOriginLayout().empty());
}

TEST_F(PreviewBoardTest, SourceEntriesOfInputs) {
    CInputPortSimulator* hdmi = mix->addInputPort(0x11, 1, 1);
    CInputPortSimulator* live = mix->addInputPort(0x22, 0, 0);
    giveSignal(live, 3840, 2160, 5994.0f);
    live->getVideoSource()->setSignalState(0x08);
    auto entries = preview->getPreviewSourceInfo();
    // The 0x11 port is listed here although the layout leaves it out. Without a signal its size,
    // rate, format and state flag stay 0.
    ASSERT_EQ(entries.size(), 2u);
    const tagSPreviewSourceEntry& none = entries[0];
    EXPECT_EQ(+none.portType, 0x11);
    EXPECT_EQ(+none.kind, 7);
    EXPECT_EQ(+none.width, 0);
    EXPECT_EQ(+none.rate, 0);
    EXPECT_EQ(+none.format, 0);
    EXPECT_EQ(+none.stateFlag, 0);
    const tagSPreviewSourceEntry& e = entries[1];
    EXPECT_EQ(+e.width, 3840);
    EXPECT_EQ(+e.rate, 5994);
    EXPECT_EQ(+e.format, 2) << "low two bits of the signal flags";
    EXPECT_EQ(+e.stateFlag, 1);
    EXPECT_EQ(+e.slot, 16);
    (void)hdmi;
}

TEST_F(PreviewBoardTest, PgmPvwFollowOutputGroupZero) {
    mix->addInputPort(0x40, 4, 4);
    auto entries = preview->calPreviewSourceInfo();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(+entries[0].kind, 9);
    EXPECT_EQ(+entries[0].width, 0) << "no group 0 yet";
    EXPECT_EQ(+entries[0].portType, 0x40);

    COutputGroup* g0 = helper->addOutputGroup(0, 1, 0);
    g0->setCanvasSize(3840, 2160);
    g0->setReportedVsyncRate(1, 5000.0f);
    // The earlier entries do not follow the group, so they are calculated again. The port itself
    // got no signal: size and rate come from output group 0.
    entries = preview->calPreviewSourceInfo();
    EXPECT_EQ(+entries[0].width, 3840);
    EXPECT_EQ(+entries[0].height, 2160);
    EXPECT_EQ(+entries[0].rate, 5000);
    EXPECT_EQ(+entries[0].vsyncSource, 2);
    EXPECT_EQ(+entries[0].outputGroups, 0u);
}

TEST_F(PreviewBoardTest, MosaicTakesRateOfItsFirstLiveItem) {
    auto* hdmi = static_cast<CInputBoardSimulator*>(sim->createSubBoard(17, 17, 0x11, 0, 4, 1, 0, 0));
    CInputPortSimulator* item0 = hdmi->addInputPort(0x11, 0, 0);
    CInputPortSimulator* item1 = hdmi->addInputPort(0x11, 1, 1);
    // The item's rate of 5000 differs from the mosaic's own 6000 below, so the result shows which
    // of the two was taken.
    giveSignal(item1, 1920, 1080, 5000.0f);
    (void)item0;
    CInputPortSimulator* mosaicPort = mix->addInputPort(0x25, 3, 3);
    tagSVideoMosaicInfo m = mosaicPort->getVideoSource()->getMosaic();
    m.rows = 1;
    m.cols = 2;
    m.items.resize(2);
    // The last number selects the port in slot 17: item 0 points at the port without a signal,
    // item 1 at the live one.
    m.items[0].video = {17, 0x11, 1, 0x11, 0};
    m.items[1].video = {17, 0x11, 1, 0x11, 1};
    mosaicPort->getVideoSource()->setMosaic(m);
    giveSignal(mosaicPort, 3840, 2160, 6000.0f);
    const auto entries = preview->calPreviewSourceInfo();
    const tagSPreviewSourceEntry* mosaic = nullptr;
    for (const auto& e : entries)
        if (e.portType == 0x25) mosaic = &e;
    ASSERT_NE(mosaic, nullptr);
    EXPECT_EQ(+mosaic->width, 3840);
    EXPECT_EQ(+mosaic->rate, 5000) << "item 0 has no signal, item 1 has";
}

TEST_F(PreviewBoardTest, SwitchesAndPortReset) {
    // The setter returns 1 when it changes the switch and 0 when the value is already set. Web
    // play has a switch of its own, so its first call returns 1 again.
    EXPECT_EQ(preview->setEchoEnable(1), 1);
    EXPECT_EQ(preview->setEchoEnable(1), 0);
    EXPECT_EQ(preview->setWebPlayEnable(1), 1);
    CVideoOutputPortSimulator* port = preview->getOutputPort(0);
    ASSERT_NE(port, nullptr);
    // Both infos are filled first, because resetting untouched ones would prove nothing.
    port->setPreviewDisplayInfo({1, 1, 16, 0x18, 0x22, 0});
    port->setPreviewLoadPresetInfo({1, 0, 3});
    EXPECT_EQ(preview->resetPreviewPortParam(), 1);
    EXPECT_EQ(port->getPreviewDisplayInfo(), 0u);
    EXPECT_EQ(port->getPreviewLoadPresetInfo(), 0u);
    EXPECT_EQ(preview->updateVideoInfo(), 0) << "connection word of kind 0 is 0";
    ASSERT_EQ(preview->getChipList().size(), 1u);
    EXPECT_EQ(+preview->getChipList()[0].chipIdx, 2);
}
