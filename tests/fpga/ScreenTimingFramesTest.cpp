// Screen, output-port, layout and timing frames as the emulated FPGA records them.
#include "device/COutputPortSimulator.h"
#include "fpga/RcvFrames.h"
#include "fpga/ScreenFrames.h"
#include "fpga/SetParamToFpga.h"
#include "fpga/TimingFrames.h"
#include "tests/fpga/FpgaRecordFixture.h"
#include "tests/support/LogCapture.h"

using namespace fpgarec;

namespace {

// Each case builds a small device in the simulator, calls one or more frame builders and compares
// the bytes the emulated FPGA recorded with values worked out by hand. Offsets count from the
// start of the recorded payload; the command is at byte 16 and the length at bytes 14 and 15
// counts what follows the first 16 bytes. The record and the model outlive a single send, so a
// case that sends again calls fpga().reset() first, or earlier frames would be counted twice.
// Model settings such as the device mode stay in force for the later steps of the same case.
class ScreenTimingFrames : public FpgaRecordTest {
protected:
    CNetportBoardSimulator* netportBoard(uint16_t slot, int ports) {
        // The cast is unchecked, so the board type passed here has to be one for which the
        // simulator creates a net-port board.
        auto* b = static_cast<CNetportBoardSimulator*>(sim->createSubBoard(slot, slot, 0x84, 0, 5, 1, 1, 0xF0));
        // The loop index is also the last argument, so port i has sequence number i, which is the
        // bit it takes in the port bitmaps.
        for (int i = 0; i < ports; ++i) b->addNetport(0x82, static_cast<uint8_t>(i), 0, static_cast<uint16_t>(i));
        return b;
    }
    CFiberBoardSimulator* fiberBoard(uint16_t slot) {
        auto* b = static_cast<CFiberBoardSimulator*>(sim->createSubBoard(slot, slot, 0x9A, 0, 5, 1, 1, 0xF0));
        // Six fibers of four ports each start at 0, 4, 8 up to 20, so together they cover port
        // numbers 0 to 23 without a gap.
        for (uint8_t f = 0; f < 6; ++f) b->addFiberPort(0x81, f, f, uint8_t(4 * f), uint16_t(4 * f), uint16_t(4 * f), 4);
        return b;
    }
};

}  // namespace

TEST_F(ScreenTimingFrames, VsyncOfAGroupAndItsPair) {
    COutputGroup* g = group(0);
    g->setVsyncSrc(2);
    g->setFrameInterval(1, 6000);
    auto frames = sendAndRecord(setVsync_ex());
    ASSERT_EQ(frames.size(), 1u);
    // The 34 bytes give the length 0x12 = 18 at byte 14. Byte 5 is the group index and byte 20 the
    // vsync source set above.
    const Bytes expected = {0x01, 0xF0, 0, 0, 0x01, 0, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0, 0x34, 0, 0, 0, 0x02, 0x05,
                            0xCA, 0x1F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(frames[0], expected);

    // A paired group: the same frame again with the partner's index, and the
    // partner's current vsync follows.
    COutputGroup* partner = group(1, 2);
    // The partner starts with source 0 and 30 Hz, so the closing checks for source 2 and 60 Hz
    // pass only if sending the pair has overwritten both. The interval 6000 set on the first group
    // ends up as the rate 60.0.
    partner->setCurrentVsync(0, tagSVideoId{}, 30.0f);
    g->setDoubleCanvasValid(1);
    // The value is the partner's group index; it comes back in byte 5 of the second frame.
    g->setDoubleCanvasMapCanvas(1);
    fpga().reset();
    frames = sendAndRecord(setVsync_ex());
    ASSERT_EQ(frames.size(), 2u);
    Bytes second = expected;
    second[5] = 1;
    EXPECT_EQ(frames[0], expected);
    EXPECT_EQ(frames[1], second);
    EXPECT_EQ(partner->getVsyncInfo().currentSource, 2);
    EXPECT_FLOAT_EQ(partner->getVsyncInfo().currentRate, 60.0f);
}

TEST_F(ScreenTimingFrames, VsyncSources) {
    CInputPortSimulator* live = inputPort(16, 0, true, 0x31);
    inputPort(16, 1, false, 0x31);
    // The first field is the device slot and the last the port. The frame carries neither slot 16
    // nor 0x10 but 0x31, the FPGA slot given to the input board above.
    const tagSVideoId liveId{16, 0x11, 0, 0x11, 0};
    const tagSVideoId deadId{16, 0x11, 0, 0x11, 1};
    const tagSVideoId missingBoard{18, 0x11, 0, 0x11, 0};
    struct Case {
        const char* name;
        uint8_t source;
        tagSVideoId video;
        uint8_t kind, found;
        uint16_t fpgaSlot;
        size_t logLines;
    } cases[] = {
        {"live configured input", 0, liveId, 0, 1, 0x31, 0},
        {"unplugged configured input", 0, deadId, 2, 0, 0, 0},
        {"configured input's board missing", 0, missingBoard, 2, 0, 0, 1},
        {"device reference without the FPGA's sync", 1, liveId, 2, 0, 0, 0},
    };
    (void)live;
    // Kind 0 means a live source was found. The other cases fall back to kind 2 with found and
    // slot both 0, whatever source the group was configured with.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Groups keep their current vsync between sends, so each case starts with a fresh one.
        helper->deleteAllOutputGroups();
        fpga().reset();
        COutputGroup* g = group(0);
        g->setVsyncSrc(c.source);
        g->setVsyncSourceVideo(c.video);
        zelvotest::LogCapture log(spdlog::level::info);
        const auto frames = sendAndRecord(setVsync_ex());
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0][20], c.kind);
        EXPECT_EQ(frames[0][29], c.found);
        EXPECT_EQ(u16(frames[0], 30), c.fpgaSlot);
        // Slot 18 is printed as 0x12. The message belongs to a missing board: an unplugged port on
        // a board that exists falls back without it.
        EXPECT_EQ(log.count("setVsync_ex: can't find slot = 0x12, boardType = 0x11"), c.logLines);
        // The group remembers the source that was really used. In the unplugged case the
        // configured source is 0 but 2 is stored.
        EXPECT_EQ(g->getVsyncInfo().currentSource, c.kind);
    }

    // Two groups that each find a source count 1 and 2.
    helper->deleteAllOutputGroups();
    fpga().reset();
    // Both groups use the same video, so the number in byte 29 counts the groups that found a
    // source, not distinct sources.
    for (uint8_t idx : {0, 1}) {
        COutputGroup* g = group(idx);
        g->setVsyncSrc(0);
        g->setVsyncSourceVideo(liveId);
    }
    const auto frames = sendAndRecord(setVsync_ex());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0][29], 1);
    EXPECT_EQ(frames[1][29], 2);

    // Source 3: the top layer shows a mosaic whose first member in position
    // order is dark and whose second is live.
    helper->deleteAllOutputGroups();
    fpga().reset();
    // The mosaic's own board has FPGA slot 0x34, different from the member's 0x31, so the slot in
    // the frame shows which of the two was taken.
    auto* mosaicBoard = static_cast<CInputBoardSimulator*>(sim->createSubBoard(20, 0x34, 0x11, 2, 4, 1, 1, 0xF0));
    CInputPortSimulator* mosaic = mosaicBoard->addInputPort(0x25, 0, 0);
    tagSVideoMosaicInfo m;
    // The live member is added first but sits at x = 1920, while the dark one is at x = 0.
    // Position order therefore differs from insertion order, and the search has to go past the
    // dark member.
    m.items.push_back({liveId, {}, 1920, 0, 1920, 1080});
    m.items.push_back({deadId, {}, 0, 0, 1920, 1080});
    mosaic->getVideoSource()->setMosaic(m);
    COutputGroup* g = group(0);
    g->setVsyncSrc(3);
    // Both layers cover the same area. The lower one shows the unplugged port 1, so taking the
    // wrong layer would give kind 2.
    g->setOGLayers({videoLayer(1, 16, 0x11, 1, 0, 0, 100, 100), videoLayer(2, 20, 0x11, 0, 0, 0, 100, 100)});
    const auto mosaicFrames = sendAndRecord(setVsync_ex());
    ASSERT_EQ(mosaicFrames.size(), 1u);
    EXPECT_EQ(mosaicFrames[0][20], 0);
    EXPECT_EQ(u16(mosaicFrames[0], 30), 0x31) << "the live member's FPGA slot";
    EXPECT_EQ(mosaicFrames[0][32], 0);
}

TEST_F(ScreenTimingFrames, SendVsyncIsAlwaysABatch) {
    group(0);
    // The comma operator completes the send before the record is read. The group exists in the
    // model although the list is empty, which is why a vsync frame still appears.
    const auto frames = (sendVsync({}), record(1));
    ASSERT_EQ(frames.size(), 1u) << "no group given: no batch frames, the vsync frame still goes";
    EXPECT_EQ(frames[0][16], 0x34);
    fpga().reset();
    const auto batch = (sendVsync(helper->getOutputGroups()), record(3));
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0][16], 0x48);
    EXPECT_EQ(batch[1][16], 0x34);
    EXPECT_EQ(batch[2][16], 0x49);
    EXPECT_EQ(u16(batch[0], 19), u16(batch[2], 19)) << "one batch number";
}

TEST_F(ScreenTimingFrames, DelayAndFade) {
    COutputGroup* g = group(0);
    g->setAddedDelayCnt(3);
    group(1, 2);
    auto frames = sendAndRecord(setAddedDelayCnt_ex(helper->getOutputGroups()));
    ASSERT_EQ(frames.size(), 1u) << "none for a preview canvas";
    EXPECT_EQ(frames[0].size(), 66u);
    EXPECT_EQ(frames[0][25], 3);
    helper->getProcessorParam().setDeviceMode(1);
    fpga().reset();
    // The group still holds a delay of 3; the device mode overrides it while the frame is built
    // and the frame carries 0.
    frames = sendAndRecord(setAddedDelayCnt_ex({g}));
    EXPECT_EQ(frames.at(0)[25], 0) << "device mode 1 delays nothing";

    g->setFadeInOutStatus(1);
    g->setFadeInOutTime(500);
    fpga().reset();
    // The last argument picks the form. With no map canvas set up, form 0 sends the group's 500 ms
    // but reports off, although the status is 1; form 1 ignores the 500 and sends 1000 ms with on.
    frames = sendAndRecord(setFadeInOut_ex({}, 0));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][23], 0) << "first form: on only with the map canvas in use";
    EXPECT_EQ(u16(frames[0], 24), 500);
    fpga().reset();
    frames = sendAndRecord(setFadeInOut_ex({}, 1));
    EXPECT_EQ(frames.at(0)[23], 1) << "second form without a partner";
    EXPECT_EQ(u16(frames.at(0), 24), 1000);
}

TEST_F(ScreenTimingFrames, NetportBackupAndFixedReceivingCardFrame) {
    helper->getProcessorParam().setActiveOutputBoardKind(0);
    // Nine ports make the flags spill over: port 0 is bit 0 of byte 30 and port 8 is bit 0 of byte
    // 31.
    CNetportBoardSimulator* first = netportBoard(24, 9);
    CNetportBoardSimulator* second = netportBoard(25, 3);
    first->getNetports()[0]->setBackup(1);
    first->getNetports()[8]->setBackup(1);
    second->getNetports()[1]->setBackup(1);
    fiberBoard(26);  // not of the active kind
    setNetportBackup();
    auto frames = record(2);
    ASSERT_EQ(frames.size(), 2u);
    const Bytes& f = frames[0];
    EXPECT_EQ(f.size(), 32u);
    EXPECT_EQ(u16(f, 14), 16);
    EXPECT_EQ(f[16], 0x36);
    EXPECT_EQ(Bytes(f.begin() + 20, f.begin() + 24), (Bytes{0x3C, 0x1E, 0x10, 0x04}));
    EXPECT_EQ(u16(f, 28), 9);
    EXPECT_EQ(f[30], 0x01);
    EXPECT_EQ(f[31], 0x01);
    EXPECT_EQ(u16(frames[1], 28), 3);
    EXPECT_EQ(frames[1][30], 0x02) << "the second board carries only its own flags";

    fpga().reset();
    COutputGroup* g = group(0);
    // The null entry is skipped, so both frames come from the one group whose layout is off.
    frames = sendAndRecord(refreshLayoutEnable_ex({g, nullptr}));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0][16], 0x8A);
    EXPECT_EQ(frames[0][24], 0) << "layout off";
    Bytes fixed = {0x01, 0xF0, 0, 0x02, 0, 0, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0x8B, 0, 0xCC, 0xFF, 0xFF, 0, 0, 0x84, 0,
                   0x06, 0, 0, 0xFF, 0xFF, 0x77, 0, 0, 0, 0, 0x01, 0x01};
    // The listed bytes are followed by zeros up to 155, which agrees with the length 0x8B = 139
    // after the first 16.
    fixed.resize(155, 0);
    EXPECT_EQ(frames[1], fixed);
    // Building the frame without sending it gives access to the wrapper's control type and
    // interval, which are not part of the payload compared above.
    const auto w = makeRcvFixedFrame();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]->controlType, FrameControlType_TRANSPARENT_RCV);
    EXPECT_EQ(w[0]->interval, 2u);
    g->enableLayout(1);
    fpga().reset();
    frames = sendAndRecord(refreshLayoutEnable_ex({g}));
    ASSERT_EQ(frames.size(), 1u) << "a group whose layout is on needs no fixed frame";
    EXPECT_EQ(frames[0][24], 1);
}

TEST_F(ScreenTimingFrames, PortDisableBitmaps) {
    CNetportBoardSimulator* a = netportBoard(24, 4);
    netportBoard(25, 4);
    fiberBoard(26);
    // Port 2 sets bit 2, hence 0x04 in the first bitmap byte.
    a->getNetports()[2]->setDisable(1);
    auto frames = sendAndRecord(setDisableOutputPort_ex());
    ASSERT_EQ(frames.size(), 3u) << "one per output board";
    EXPECT_EQ(frames[0][4], 1);
    EXPECT_EQ(frames[0][21], 0x04);
    EXPECT_EQ(frames[1][21], 0x00) << "a port disabled on the first board is not in the second's bitmap";

    fpga().reset();
    frames = sendAndRecord(disableNetport_ex(0));
    ASSERT_EQ(frames.size(), 2u) << "one per LED board type";
    // The ten bitmap bytes are all zero although port 2 still has its disable flag: this call
    // switches every port alike and does not read the flags.
    for (const Bytes& f : frames) EXPECT_TRUE(std::all_of(f.begin() + 21, f.begin() + 31, [](uint8_t b) { return b == 0; }));

    // Sequence numbers above 79 have no bit: left out with a log line.
    CDeviceSimulator::resetInstanceForTesting();
    // Both pointers came from the instance that was just reset, so they are fetched again before a
    // board is created.
    sim = CDeviceSimulator::getInstance();
    helper = CDeviceSimulatorHelper::getInstance();
    // Ports 0 to 79 fill the 80 bits of the ten bytes; port 80 is the first without a bit.
    netportBoard(24, 81);
    fpga().reset();
    zelvotest::LogCapture log;
    frames = sendAndRecord(disableNetport_ex(1));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(u16(frames[0], 14), 15);
    EXPECT_TRUE(std::all_of(frames[0].begin() + 21, frames[0].begin() + 31, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(log.count("disableNetport_ex: port sequence 80 has no bit in the port bitmap, left out"), 1u);
}

TEST_F(ScreenTimingFrames, LayoutRefusals) {
    COutputGroup* g = group(0);
    netportBoard(24, 4);
    // One buffer serves both sides of the limit: 3429 bytes are refused and the first 3428 are
    // accepted.
    const std::vector<uint8_t> data(kMaxLayoutBytes + 1, 0x5A);
    struct Case {
        const char* name;
        uint16_t port;
        size_t length;
        const char* logged;
    } cases[] = {
        {"port 12", 12, 10, "setLayout_ex: port index 12 names no net port, layout not sent"},
        {"too long", 0, kMaxLayoutBytes + 1, "setLayout_ex: 3429 layout bytes do not fit one frame"},
        {"no board of the active kind", 3, 10, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelvotest::LogCapture log(spdlog::level::warn);
        // A refusal shows as an empty list. The last case relies on the active kind not yet being
        // 0, since a net-port board is already present; a null message there means the log is not
        // checked.
        EXPECT_TRUE(setLayout_ex({g}, c.port, 1, data.data(), c.length, false).empty());
        if (c.logged) {
            EXPECT_EQ(log.count(c.logged), 1u);
            EXPECT_EQ(log.lines().size(), 1u);
        }
    }
    // The longest layout fits one frame of 3456 bytes.
    helper->getProcessorParam().setActiveOutputBoardKind(0);
    const auto frames = setLayout_ex({g}, 1, 7, data.data(), kMaxLayoutBytes, false);
    ASSERT_EQ(frames.size(), 1u);
    // The 3428 layout bytes and 28 bytes in front of them make 3456; the link header adds 32.
    EXPECT_EQ(frames[0]->bufferSize, 32 + 3456);

    zelvotest::LogCapture log;
    std::vector<uint8_t> debug(3457, 1);
    sendFpgaDebugCmd(debug.data(), debug.size());
    EXPECT_EQ(log.count("sendFpgaDebugCmd: 3457 bytes do not fit one frame (at most 3456), not sent"), 1u);
    // This call sends by itself and returns no frame list, so finding exactly one recorded frame
    // also proves that the oversized command did not go out.
    sendFpgaDebugCmd(debug.data(), 20);
    const auto sent = record(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 20), Bytes(20, 1)) << "the host's bytes unchanged";
}
