// The output-board, preview-board and board record blocks written on a small
// model: where each port value lands, which output group gives a port's area,
// how a board that does not fit ends a block, the blocks without a preview
// board, and the HDMI output mode read from the connector's modes file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/ByteWriter.h"
#include "service/CApplication.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadData.h"
#include "datablocks/OutputBoardBlocks.h"
#include "datablocks/PreviewBoardBlocks.h"
#include "device/BoardTypes.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/CPreviewBoardSimulator.h"
#include "tests/datablocks/FrameBytes.h"
#include "tests/support/HostClient.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace framebytes;

using OutputBoardWriter = uint32_t (*)(CArmToHostAnswer&);

// An answer naming the given boards for every board getter, with a buffer of
// the test's size.
class OutputBoardsAnswer : public CActiveUploadData {
public:
    // The buffer can be sized to the byte, which the tests use to place the limit just at or just
    // below what a block needs. The base is built before m_bytes, so the answer pointer is set in
    // the body.
    OutputBoardsAnswer(std::vector<CSubBoardSimulator*> boards, std::vector<CPreviewBoardSimulator*> previews = {},
                 size_t size = 2000)
        : CActiveUploadData(resolved(std::move(boards), std::move(previews)), 0), m_bytes(size, 0) {
        m_answer = m_bytes.data();
        m_answerSize = m_bytes.size();
    }
    // The block as written: `length` bytes.
    Bytes written(uint32_t length) const { return slice(m_bytes, 0, length); }
    const Bytes& bytes() const { return m_bytes; }

private:
    // The same boards go under four lists because the writers differ in the list they read. A
    // board given in `boards` is thus found by the net-port, fiber, video-output and board record
    // writers alike, while preview boards have a list of their own.
    static tagSResolvedUploadBlock resolved(std::vector<CSubBoardSimulator*> boards,
                                            std::vector<CPreviewBoardSimulator*> previews) {
        tagSResolvedUploadBlock r;
        r.videoOutputBoards = boards;
        r.fiberBoards = boards;
        r.ledOutputBoards = boards;
        r.subBoards = boards;
        r.previewBoards = std::move(previews);
        return r;
    }
    Bytes m_bytes;
};

// Builds small boards in a fresh simulator and checks the blocks byte by byte. Some writers take
// their boards from the answer and others from the model itself, which is why several tests pass
// an empty board list and still expect records.
class OutputBoardBlocksTest : public ::testing::Test {
protected:
    void SetUp() override {
        getApplication();
        CDeviceSimulator::resetInstanceForTesting();
        sim = CDeviceSimulator::getInstance();
        // Both pointers are taken after the reset, so that they belong to the model this test
        // works on.
        helper = CDeviceSimulatorHelper::getInstance();
    }
    void TearDown() override { CDeviceSimulator::resetInstanceForTesting(); }

    // A net-port board with `ports` net ports; port i has index first + i,
    // link on for even i, brightness 1000 + i.
    CNetportBoardSimulator* netportBoard(uint16_t slot, uint16_t ports, uint16_t first = 0) {
        auto* b = static_cast<CNetportBoardSimulator*>(
            sim->createSubBoard(slot, slot, Board_RJ45x20Netport, 0, EBoardSet_VideoOutputBoard, 1, 0, 0));
        b->setDisabled(0);
        for (uint16_t i = 0; i < ports; ++i) {
            CNetportSimulator* p = b->addNetport(0x82, static_cast<uint8_t>(i), 0, static_cast<uint16_t>(first + i));
            // The fourth status byte carries the link flag: ports 0 and 2 have link, ports 1 and 3
            // do not. The third byte, 05, comes back unchanged in the net-port records.
            p->setNetportStatus({{0, 0, 0x05, static_cast<uint8_t>(i % 2 == 0), 0}});
            p->setBright(static_cast<uint16_t>(1000 + i));
        }
        return b;
    }

    // A fiber board of `fibers` fiber ports of two net ports each.
    CFiberBoardSimulator* fiberBoard(uint16_t slot, uint8_t fibers) {
        auto* b = static_cast<CFiberBoardSimulator*>(
            sim->createSubBoard(slot, slot, Board_FIBERx6_2x1GOUT, 0, EBoardSet_VideoOutputBoard, 1, 0, 0));
        b->setDisabled(0);
        for (uint8_t i = 0; i < fibers; ++i) {
            // Fiber port i starts at net port 2 * i and covers two of them, so fiber port 2 covers
            // net ports 4 and 5 and no net port is shared.
            CFiberPortSimulator* f =
                b->addFiberPort(0x81, i, i, static_cast<uint8_t>(2 * i), static_cast<uint16_t>(2 * i),
                                static_cast<uint16_t>(2 * i), 2);
            // Status bit 25 set: it is not the backup flag.
            f->setFiberStatus({{0x82, 2, 0x07, static_cast<uint8_t>(0x02 | (i == 0)), 0x44}});
        }
        return b;
    }

    tagSOGOutputPortArea area(uint8_t videoIdx, int32_t x, int32_t y, uint32_t w, uint32_t h) {
        tagSOGOutputPortArea a{};
        a.videoIdx = videoIdx;
        a.x = x;
        a.y = y;
        a.width = w;
        a.height = h;
        return a;
    }

    // The form an area has in a record: four little-endian 32-bit values. Coordinates are passed
    // as unsigned, which suffices as the tests use no negative ones.
    static Bytes areaBytes(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
        Bytes b;
        for (uint32_t v : {x, y, w, h}) zelvo::appendLe32(b, v);
        return b;
    }

    zelvotest::TempRoot root;
    // Held from before SetUp() until after TearDown(), so building the model, writing the blocks
    // and both resets happen under the model lock.
    zelvo::ModelLock lock{zelvo::modelMutex()};
    CDeviceSimulator* sim = nullptr;
    CDeviceSimulatorHelper* helper = nullptr;
};

}  // namespace

TEST_F(OutputBoardBlocksTest, QuickNetportStateListsLedPortsWithTheirAreasThenFiberPorts) {
    CNetportBoardSimulator* board = netportBoard(0x18, 4);
    COutputGroup* group0 = helper->addOutputGroup(0, 1, 0);
    // Clearing first makes the area added next the only one in the group, so ports without an
    // entry must read as zero.
    group0->clearOutputPortAreas();
    group0->addOutputPortArea(area(1, 100, 50, 512, 128), false);

    OutputBoardsAnswer answer({});
    // The answer names no boards, so the writer has to find the net-port board in the model. The
    // size is the header plus 20 bytes per port: 32 + 4 * 20 = 112.
    ASSERT_EQ(writeSimplyDetectNetport(answer), 112u) << "one board of 4 net ports, no fiber board";
    const Bytes b = answer.written(112);
    EXPECT_EQ(slice(b, 0, 11), zelvotest::hexBytes("AB AB AB AB 6A 00 70 00 0C 00 06"));
    // An entry is two bytes of flags, two of brightness and 16 of area. Here bit 0 says present
    // and bit 1 link, so port 1 without link reads 01 in the entry at 32 + 20 = 52.
    EXPECT_EQ(slice(b, 32, 4), zelvotest::hexBytes("03 00 E8 03")) << "present, link; brightness 1000";
    EXPECT_EQ(slice(b, 36, 16), Bytes(16, 0)) << "no area for port 0";
    EXPECT_EQ(slice(b, 52, 4), zelvotest::hexBytes("01 00 E9 03")) << "no link";
    EXPECT_EQ(slice(b, 56, 16), areaBytes(100, 50, 512, 128)) << "output group 0 holds the board's areas";

    // The board's own group comes before group 0.
    COutputGroup* group1 = helper->addOutputGroup(1, 1, 0);
    group1->clearOutputPortAreas();
    group1->addOutputPortArea(area(1, 7, 8, 9, 10), false);
    // Linking one port is enough: the area of port 1 now comes from group 1 although just port 0
    // was linked to it.
    board->getNetports()[0]->setOutputGroup(group1);
    OutputBoardsAnswer again({});
    ASSERT_EQ(writeSimplyDetectNetport(again), 112u);
    EXPECT_EQ(slice(again.bytes(), 56, 16), areaBytes(7, 8, 9, 10));

    // A fiber board adds its net ports (20 bytes each) among the LED boards
    // and its fiber ports (2 bytes each) after them; a fiber port's net ports
    // are left out while it is a backup port, which nothing sets here.
    fiberBoard(0x19, 3);
    OutputBoardsAnswer withFiber({});
    // Four ports of the LED board and six of the fiber board make 200 bytes, so the fiber entries
    // start at 232. Fiber port 0 alone has link and reads 03; the other two read 01.
    ASSERT_EQ(writeSimplyDetectNetport(withFiber), 32u + 20u * (4 + 6) + 2u * 3);
    EXPECT_EQ(slice(withFiber.bytes(), 232, 6), zelvotest::hexBytes("03 00 01 00 01 00"));

    // The LED boards no longer fit: the block goes on with the fiber boards.
    OutputBoardsAnswer shortBuffer({}, {}, 32 + 20 * 4 + 10);
    // The buffer holds 122 bytes. The first board's 80 bytes fit, but the fiber board's six net
    // ports need 120 and 10 are left. Its three fiber entries take 6 and still fit, which gives
    // 118. A board that does not fit ends just the list of net ports here, not the whole block.
    ASSERT_EQ(writeSimplyDetectNetport(shortBuffer), 32u + 80u + 6u);
    EXPECT_EQ(slice(shortBuffer.bytes(), 112, 6), zelvotest::hexBytes("03 00 01 00 01 00"));
}

TEST_F(OutputBoardBlocksTest, NetportRecordsCarryPositionTypeLinkBackupAndArea) {
    // The indexes start at 4, so a port's index (4 to 6) and its place on the board (0 to 2)
    // differ and cannot be confused in the records.
    CNetportBoardSimulator* board = netportBoard(0x18, 3, 4);
    board->getNetports()[1]->setBackup(1);
    helper->addOutputGroup(0, 1, 0)->clearOutputPortAreas();
    // Areas are matched by the port's place on the board: videoIdx 2 belongs to the third port,
    // whose index is 6.
    helper->getOutputGroup(0)->addOutputPortArea(area(2, 1, 2, 3, 4), false);

    OutputBoardsAnswer netports({board});
    ASSERT_EQ(writeFobNetportOrNobInfo(netports), 32u + 3 * 12);
    const Bytes& n = netports.bytes();
    EXPECT_EQ(slice(n, 0, 14), zelvotest::hexBytes("AB AB AB AB A1 00 44 00 0C 00 00 00 03 00"));
    // Slot 18, board type 84, index 04 00, port type 82, place 00, status 05 and a flag byte. In
    // the flag byte bit 0 is link and bit 1 backup, so the second port, a backup without link,
    // ends in 02.
    EXPECT_EQ(slice(n, 32, 11), zelvotest::hexBytes("18 00 84 00 00 04 00 82 00 05 01"));
    EXPECT_EQ(slice(n, 44, 11), zelvotest::hexBytes("18 00 84 00 00 05 00 82 01 05 02")) << "backup, no link";
    EXPECT_EQ(slice(n, 56, 11), zelvotest::hexBytes("18 00 84 00 00 06 00 82 02 05 01"));

    OutputBoardsAnswer areas({board});
    ASSERT_EQ(writeOutputPortArea(areas), 32u + 3 * 24);
    const Bytes& a = areas.bytes();
    EXPECT_EQ(slice(a, 8, 6), zelvotest::hexBytes("18 00 00 00 03 00"));
    EXPECT_EQ(slice(a, 32, 7), zelvotest::hexBytes("18 00 84 00 00 04 00"));
    EXPECT_EQ(slice(a, 39, 16), Bytes(16, 0));
    // The third record starts at 32 + 2 * 24 = 80. Its area follows the 7-byte head, and one zero
    // byte completes the 24.
    EXPECT_EQ(slice(a, 80 + 7, 17), [&] {
        Bytes v = areaBytes(1, 2, 3, 4);
        v.push_back(0);
        return v;
    }());

    // Without output group 0 the areas read as zero.
    helper->deleteOutputGroup(0);
    OutputBoardsAnswer noGroup({board});
    // A missing group does not shorten the block: the records stay, with their heads, and just the
    // areas become zero.
    ASSERT_EQ(writeOutputPortArea(noGroup), 32u + 3 * 24);
    EXPECT_EQ(slice(noGroup.bytes(), 80 + 7, 16), Bytes(16, 0));
}

TEST_F(OutputBoardBlocksTest, FiberPortRecordsTakeTheBackupFlagInPlaceOfStatusBit25) {
    CFiberBoardSimulator* board = fiberBoard(0x19, 2);
    OutputBoardsAnswer answer({board});
    ASSERT_EQ(writeFobOr5GobInfo(answer), 32u + 2 * 12);
    const Bytes& b = answer.bytes();
    EXPECT_EQ(slice(b, 8, 6), zelvotest::hexBytes("0C 00 00 00 02 00"));
    // The fourth status byte was set to 03 for port 0 and 02 for port 1. Its bit 1 is bit 25 of
    // the whole status and is replaced by the port's backup flag, which is off here, so 01 and 00
    // are expected. The other status bytes pass through unchanged.
    EXPECT_EQ(slice(b, 32, 12), zelvotest::hexBytes("19 00 9A 00 00 81 00 82 02 07 01 44"));
    EXPECT_EQ(slice(b, 44, 12), zelvotest::hexBytes("19 00 9A 00 01 81 01 82 02 07 00 44"));

    // A net-port board has no fiber ports and is skipped.
    CNetportBoardSimulator* netports = netportBoard(0x18, 2);
    OutputBoardsAnswer mixed({netports, board});
    ASSERT_EQ(writeFobOr5GobInfo(mixed), 32u + 2 * 12);
    EXPECT_EQ(u16At(mixed.bytes(), 32), 0x19);
}

TEST_F(OutputBoardBlocksTest, ABoardThatDoesNotFitEndsTheBlockAndEarlierBoardsStay) {
    CNetportBoardSimulator* first = netportBoard(0x18, 2);
    CNetportBoardSimulator* second = netportBoard(0x1a, 3);
    struct Case {
        OutputBoardWriter write;
        size_t record;
    } cases[] = {{writeFobNetportOrNobInfo, 12}, {writeOutputPortArea, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        // Exactly room for the 2 + 3 records, so both boards must be in.
        OutputBoardsAnswer both({first, second}, {}, 32 + 5 * c.record);
        EXPECT_EQ(c.write(both), 32 + 5 * c.record);
        EXPECT_EQ(u16At(both.bytes(), 12), 5);
        // One byte less and the second board is dropped with all three of its records, though two
        // of them would have fitted. Length and count must then describe the first board alone.
        OutputBoardsAnswer oneFits({first, second}, {}, 32 + 5 * c.record - 1);
        EXPECT_EQ(c.write(oneFits), 32 + 2 * c.record);
        EXPECT_EQ(u16At(oneFits.bytes(), 6), 32 + 2 * c.record);
        EXPECT_EQ(u16At(oneFits.bytes(), 12), 2);
        EXPECT_EQ(slice(oneFits.bytes(), 32 + 2 * c.record, c.record - 1), Bytes(c.record - 1, 0));
        OutputBoardsAnswer noHeader({first}, {}, 31);
        EXPECT_EQ(c.write(noHeader), 0u);
        EXPECT_EQ(noHeader.bytes(), Bytes(31, 0));
    }
}

TEST_F(OutputBoardBlocksTest, VideoOutputPortsReportConnectionAndBrightness) {
    CPreviewBoardSimulator* preview = sim->getPreviewBoard(true);
    ASSERT_NE(preview, nullptr);
    // Eight different bytes show the order as well as the place: the value is stored from offset 6
    // of the record with its lowest byte, 88, first.
    preview->getOutputPort(0)->setConnectInfo(0x1122334455667788ull);
    preview->getOutputPort(0)->setBright(9000);

    // The preview board is passed in the general board list, because these two writers report it
    // as a board with video outputs.
    OutputBoardsAnswer signal({preview});
    ASSERT_EQ(writeOutputBoardVideoSignal(signal), 48u);
    EXPECT_EQ(slice(signal.bytes(), 0, 14), zelvotest::hexBytes("AB AB AB AB 90 00 30 00 10 00 00 00 01 00"));
    EXPECT_EQ(slice(signal.bytes(), 32, 16),
              zelvotest::hexBytes("C0 00 C0 00 B0 00 88 77 66 55 44 33 22 11 00 00"));

    OutputBoardsAnswer bright({preview});
    ASSERT_EQ(writeOutputBoardVideoBright(bright), 48u);
    // The brightness 9000 is 0x2328 and takes the place the connection value has in the signal
    // record.
    EXPECT_EQ(slice(bright.bytes(), 32, 16),
              zelvotest::hexBytes("C0 00 C0 00 B0 00 28 23 00 00 00 00 00 00 00 00"));

    OutputBoardsAnswer none({});
    EXPECT_EQ(writeOutputBoardVideoBright(none), 32u);
}

TEST_F(OutputBoardBlocksTest, WithoutAUsablePreviewBoardThePreviewBlocksAreHeadersOnly) {
    sim->getPreviewBoard(false)->setDisabled(1);
    // The layer and source blocks leave the length field at 0 when they have nothing to list,
    // while the first two write 32 there. The source block also keeps a 12-byte part behind its
    // header, hence 44 bytes and a count of 1.
    struct Case {
        OutputBoardWriter write;
        uint32_t size;
        const char* head;  // bytes 0-13
    } cases[] = {
        {writeOtherBoardInterfaceInfo, 32, "AB AB AB AB 8C 00 20 00 02 00 00 00 00 00"},
        {writePreviewBoardSignalInfo, 32, "AB AB AB AB 9C 00 20 00 54 00 00 00 00 00"},
        {writePreviewBoardLayerInfo, 32, "AB AB AB AB CB 03 00 00 48 00 00 00 00 00"},
        {writePreviewBoardSourceInfo, 44, "AB AB AB AB CB 10 00 00 38 00 00 00 01 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        OutputBoardsAnswer answer({});
        ASSERT_EQ(c.write(answer), c.size);
        EXPECT_EQ(slice(answer.bytes(), 0, 14), zelvotest::hexBytes(c.head));
        EXPECT_EQ(slice(answer.bytes(), 14, 2000 - 14), Bytes(2000 - 14, 0));
    }
}

TEST_F(OutputBoardBlocksTest, PreviewOutputsShowWhatTheyDisplayAndTheHdmiMode) {
    CPreviewBoardSimulator* preview = sim->getPreviewBoard(true);
    // Port 0 is already on the board, so the loop brings it to four ports.
    for (uint8_t i = 1; i < 4; ++i) preview->addVideoOutputPort(0xB0, i);
    OutputBoardsAnswer ports({});
    ASSERT_EQ(writeOtherBoardInterfaceInfo(ports), 48u);
    EXPECT_EQ(slice(ports.bytes(), 0, 13), zelvotest::hexBytes("AB AB AB AB 8C 00 30 00 02 00 00 00 01"));
    // One record for the whole board: the slot C0, the port count 04, and from byte 8 a pair of
    // port type and index for each port. The record size of 2 in the header is the size of such a
    // pair.
    EXPECT_EQ(slice(ports.bytes(), 32, 16),
              zelvotest::hexBytes("C0 04 00 00 00 00 00 00 B0 00 B0 01 B0 02 B0 03"));

    preview->setEchoEnable(1);
    preview->setWebPlayEnable(1);
    CVideoOutputPortSimulator* port = preview->getOutputPort(2);
    port->setConnectInfo(0x0155);
    port->setPreviewDisplayInfo({3, 4, 0x1011, 0x18, 0x22, 5});
    port->setPreviewLoadPresetInfo({1, 2, 200});

    OutputBoardsAnswer signal({}, {preview});
    ASSERT_EQ(writePreviewBoardSignalInfo(signal), 32u + 4 * 84);
    const Bytes& s = signal.bytes();
    // The length is 32 + 4 * 84 = 368, or 70 01. Byte 14 reads 03 with echo and web play both
    // switched on.
    EXPECT_EQ(slice(s, 0, 15), zelvotest::hexBytes("AB AB AB AB 9C 00 70 01 54 00 00 00 04 00 03"));
    // Start of the record of port 2, the port that was given values above; the two records before
    // it are skipped.
    const size_t r = 32 + 2 * 84;
    EXPECT_EQ(slice(s, r, 7), zelvotest::hexBytes("C0 00 C0 00 B0 02 55"));
    // The display values come in the order they were set, with 0x1011 as 11 10. The first two
    // values of the preset do not: 1, 2 is written as 02 01, followed by 200 as C8 00.
    EXPECT_EQ(slice(s, r + 52, 14), zelvotest::hexBytes("03 00 04 00 11 10 18 00 22 05 02 01 C8 00"));
    EXPECT_EQ(slice(s, r + 72, 12), Bytes(12, 0)) << "no HDMI modes file";

    // The path is resolved below the test's temporary root, so the result does not depend on a
    // display connected to the machine. The directory must exist before the file can be written.
    const std::string modes = root.at("/sys/class/drm/card0-HDMI-A-1/modes");
    std::filesystem::create_directories(std::filesystem::path(modes).parent_path());
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the writer reads it. The first line is the mode expected below, 1920 by 1080; the 60
    // (3C) beside it is not in the file.
    std::ofstream(modes) << "1920x1080\n1280x720\n";
    OutputBoardsAnswer withHdmi({}, {preview});
    ASSERT_EQ(writePreviewBoardSignalInfo(withHdmi), 32u + 4 * 84);
    EXPECT_EQ(slice(withHdmi.bytes(), r + 72, 12), zelvotest::hexBytes("80 07 00 00 38 04 00 00 3C 00 00 00"));

    // Ports of a board that do not all fit end the block.
    OutputBoardsAnswer shortBuffer({}, {preview}, 32 + 4 * 84 - 1);
    // The four ports need 336 bytes and 335 are free, so not one of them is written and the count
    // stays 0.
    ASSERT_EQ(writePreviewBoardSignalInfo(shortBuffer), 32u);
    EXPECT_EQ(u16At(shortBuffer.bytes(), 12), 0);
}

TEST_F(OutputBoardBlocksTest, PreviewLayoutAndSourcesCopyTheModelEntriesOrOnlyTheirHeader) {
    auto* input = static_cast<CInputBoardSimulator*>(
        sim->createSubBoard(16, 16, Board_MixVideoBoardIn, 0, EBoardSet_VideoInputBoard, 1, 0, 0));
    input->setDisabled(0);
    input->addInputPort(0x22, 0, 0);
    input->addInputPort(0x20, 1, 1);
    CPreviewBoardSimulator* preview = sim->getPreviewBoard(true);
    // Taken from the model before the blocks are written and used as the expected content. Nothing
    // changes the model in between, so the writers have to arrive at the same entries.
    const auto entries = preview->calPreviewInternalSourceLayout();
    const auto sources = preview->getPreviewSourceInfo();
    // The checks below use entries.back(), size() - 1 and sources[0], none of which is valid on an
    // empty list.
    ASSERT_FALSE(entries.empty());
    ASSERT_FALSE(sources.empty());

    const size_t layoutSize = 32 + 72 * entries.size();
    OutputBoardsAnswer layout({}, {}, layoutSize + 32);
    // The writer wants 32 bytes of room beyond what it writes. With exactly that much the layout
    // is written; with one byte less, further down, just the header remains.
    ASSERT_EQ(writePreviewBoardLayerInfo(layout), layoutSize);
    const Bytes& l = layout.bytes();
    EXPECT_EQ(u16At(l, 6), layoutSize);
    EXPECT_EQ(slice(l, 12, 6), zelvotest::hexBytes("C0 00 C0 00 00 00")) << "slot, type";
    EXPECT_EQ(u16At(l, 18), entries.size());
    const size_t last = 32 + 72 * (entries.size() - 1);
    // Compares with the entry's raw bytes in memory: bytes 0-5 go to offset 6 of the record and
    // bytes 8-15 to offset 24. A change to the layout of the entry type therefore shows here. The
    // last record is used so that the stride and the running number at its start are checked too.
    const auto* e = reinterpret_cast<const uint8_t*>(&entries.back());
    EXPECT_EQ(u16At(l, last), entries.size() - 1);
    EXPECT_EQ(slice(l, last + 6, 6), Bytes(e, e + 6));
    EXPECT_EQ(slice(l, last + 24, 8), Bytes(e + 8, e + 16));
    EXPECT_EQ(slice(l, last + 32, 40), Bytes(40, 0));

    OutputBoardsAnswer layoutShort({}, {}, layoutSize + 31);
    ASSERT_EQ(writePreviewBoardLayerInfo(layoutShort), 32u);
    EXPECT_EQ(u16At(layoutShort.bytes(), 6), 0) << "the length field stays 0";

    const size_t sourceSize = 44 + 56 * sources.size();
    OutputBoardsAnswer source({}, {}, sourceSize + 44);
    // Here the extra room asked for is 44 bytes, the size of everything before the first source.
    ASSERT_EQ(writePreviewBoardSourceInfo(source), sourceSize);
    const Bytes& s = source.bytes();
    EXPECT_EQ(u16At(s, 6), sourceSize);
    EXPECT_EQ(slice(s, 8, 6), zelvotest::hexBytes("38 00 00 00 01 00"));
    EXPECT_EQ(slice(s, 32, 3), zelvotest::hexBytes("C0 00 C0"));
    // The number of sources stands in the second part of the head, at 38; the count at byte 12
    // stays 1.
    EXPECT_EQ(u16At(s, 38), sources.size());
    // Again the raw bytes of the model's entry, copied in four pieces: 0-5 to offset 6, 8-16 to
    // 24, 22-25 to 38 and 30-36 to 46 of the 56-byte record.
    const auto* src = reinterpret_cast<const uint8_t*>(&sources[0]);
    EXPECT_EQ(slice(s, 44 + 6, 6), Bytes(src, src + 6));
    EXPECT_EQ(slice(s, 44 + 24, 9), Bytes(src + 8, src + 17));
    EXPECT_EQ(slice(s, 44 + 38, 4), Bytes(src + 22, src + 26));
    EXPECT_EQ(slice(s, 44 + 46, 7), Bytes(src + 30, src + 37));

    OutputBoardsAnswer sourceShort({}, {}, sourceSize + 43);
    ASSERT_EQ(writePreviewBoardSourceInfo(sourceShort), 44u);
    EXPECT_EQ(u16At(sourceShort.bytes(), 6), 0);
}

TEST_F(OutputBoardBlocksTest, BoardRecordBlocksListBoardsWithRecordsWhileTheyFit) {
    CNetportBoardSimulator* none = netportBoard(0x18, 1);
    CNetportBoardSimulator* three = netportBoard(0x1a, 1);
    // Each call uses another chipIdx, and the board ends up with three entries.
    for (uint8_t chip = 0; chip < 3; ++chip) {
        tagSChipVersionInfo info{};
        info.chipType = 1;
        info.chipIdx = chip;
        info.version16 = static_cast<uint16_t>(0x100 + chip);
        three->updateChipVersion(info);
    }
    OutputBoardsAnswer versions({none, three});
    // A board takes a 32-byte head and 32 bytes per chip: 32 + 32 + 3 * 32 = 160, the A0 in the
    // header. The board without versions adds nothing, not even a head, and the board count is 1.
    ASSERT_EQ(writeVersionInfo(versions), 32u + 32 + 96);
    const Bytes& v = versions.bytes();
    EXPECT_EQ(slice(v, 0, 13), zelvotest::hexBytes("AB AB AB AB F0 00 A0 00 20 00 00 00 01"));
    EXPECT_EQ(slice(v, 32, 8), zelvotest::hexBytes("20 00 1A 00 84 00 03 00"));
    EXPECT_EQ(slice(v, 64, 6), zelvotest::hexBytes("01 00 00 00 00 01"));
    EXPECT_EQ(slice(v, 128, 6), zelvotest::hexBytes("01 02 00 00 02 01"));

    OutputBoardsAnswer tooShort({three}, {}, 32 + 32 + 96 - 1);
    // One byte is missing for the third chip, so the board is left out completely and the count
    // stays 0.
    ASSERT_EQ(writeVersionInfo(tooShort), 32u);
    EXPECT_EQ(tooShort.bytes()[12], 0);

    tagSBoardSensorInfo sensor{};
    sensor.kind = 1;
    sensor.state = 1;
    sensor.value = 4250;
    // The roles are now reversed: this board has a sensor and the one with the chip versions has
    // none, so the sensor block must list slot 18 alone.
    none->updateSensorInfo(sensor);
    OutputBoardsAnswer sensors({none, three});
    ASSERT_EQ(writeBoardInfo(sensors), 32u + 32 + 16);
    EXPECT_EQ(slice(sensors.bytes(), 8, 5), zelvotest::hexBytes("10 00 00 00 01"));
    EXPECT_EQ(slice(sensors.bytes(), 32, 8), zelvotest::hexBytes("20 00 18 00 84 00 01 00"));
    // Kind 1, state 1 and the value 4250, which is 0x109A. A sensor entry is 16 bytes long, the
    // size given in the header.
    EXPECT_EQ(slice(sensors.bytes(), 64, 6), zelvotest::hexBytes("01 00 01 00 9A 10"));
}
