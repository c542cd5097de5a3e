// Frames to the preview application: the chunking and header of a message,
// and, over a real TCP connection registered as the preview peer, what it
// receives from the senders and after a board change.
#include <gtest/gtest.h>

#include "core/CLibevent.h"
#include "core/ModelLock.h"
#include "device/BoardTypes.h"
#include "device/CInputBoardSimulator.h"
#include "fpga/PreviewBoardFrames.h"
#include "protocol/CFpgaBoardInfoProcessor.h"
#include "tests/device/DeviceFixture.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/MainLoopThread.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using zelvotest::Bytes;

namespace {

// Copies the frame into the vector type that the helpers below and the received TCP bytes use, so
// built and received frames are checked alike.
Bytes previewBytesOf(const FrameWrapperPtr& w) { return Bytes(w->bytes().begin(), w->bytes().end()); }

// Little-endian: 10 08 00 00 reads as 0x0810 = 2064. The top byte is widened before the shift
// because a value of 0x80 or more would not fit a signed int after it. `at` throws on a frame that
// is too short.
uint32_t u32At(const Bytes& b, size_t at) { return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | uint32_t(b.at(at + 3)) << 24; }
// Little-endian as well: 98 05 reads as 0x0598 = 1432.
uint16_t le16At(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }

// Takes a copy so that byte 7, where the checksum itself stands, can be cleared before summing;
// the frame must have at least 8 bytes. The sum wraps at 256 and the top bit is then set. For the
// empty source list, FA + 06 + 20 + 20 + 01 = 0x141, which leaves 0x41 and gives 0xC1.
uint8_t checksumOf(Bytes frame) {
    frame[7] = 0;
    uint8_t sum = 0;
    for (uint8_t v : frame) sum = static_cast<uint8_t>(sum + v);
    return sum | 0x80;
}

}  // namespace

TEST(PreviewBoardMessage, CutIntoChunksOfWholeRecords) {
    struct Case {
        const char* name;
        uint32_t size;
        uint16_t unit;
        std::vector<size_t> frameSizes;
        std::vector<uint8_t> records;
    };
    // A chunk carries up to 1400 bytes in whole records: 35 of 40 bytes, so 2000 bytes become 1400
    // + 600, each with 32 bytes of header. 2800 bytes fill two chunks with no empty third. No data
    // still gives one bare header, a record larger than 1400 bytes stays in one piece, and unit 0
    // gives one frame with a record count of 0.
    const Case cases[] = {
        {"50 sources", 2000, 40, {1432, 632}, {35, 15}},
        {"exactly two chunks", 2800, 40, {1432, 1432}, {35, 35}},
        {"nothing", 0, 40, {32}, {0}},
        {"one layout of 50 windows", 1600, 1600, {1632}, {1}},
        {"unit 0", 100, 0, {132}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data(c.size);
        // The pattern repeats after 256 bytes and a full chunk is 1400, not a multiple of that, so
        // a second chunk cut from the wrong place, such as the start, does not match.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
        const SPreviewChunks chunks = splitPreviewData(data.data(), c.size, c.unit);
        EXPECT_EQ(chunks.totalSize, c.size);
        const auto frames = framingHeader(0x06, c.unit, chunks);
        // Stops before the loop indexes `frameSizes` and `records` with a frame number they do not
        // have.
        ASSERT_EQ(frames.size(), c.frameSizes.size());
        // The size at offset 8 covers the whole message with its headers, for example 1432 + 632 =
        // 2064, and is the same in both frames of a message.
        uint32_t total = 0;
        for (size_t s : c.frameSizes) total += static_cast<uint32_t>(s);
        size_t offset = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            const Bytes f = previewBytesOf(frames[i]);
            ASSERT_EQ(f.size(), c.frameSizes[i]);
            EXPECT_EQ(le16At(f, 0), 0x00FA);
            EXPECT_EQ(f[2], 0x06);
            EXPECT_EQ(le16At(f, 3), f.size());
            EXPECT_EQ(f[7], checksumOf(f));
            EXPECT_EQ(u32At(f, 8), total);
            EXPECT_EQ(le16At(f, 12), frames.size());
            EXPECT_EQ(le16At(f, 14), i);
            EXPECT_EQ(f[16], c.records[i]);
            // Compares what follows the header with the source data from where the previous frame
            // stopped, so gaps, overlaps and reordering between chunks show up.
            EXPECT_TRUE(std::equal(f.begin() + 32, f.end(), data.begin() + static_cast<long>(offset)));
            offset += f.size() - 32;
            EXPECT_EQ(frames[i]->channelType, FrameChannelType_ATH_LAN);
        }
    }
}

namespace {

// The service's main loop with a preview application connected and
// registered, on a chassis whose input boards sit in slots 16-27.
class PreviewPeer : public ::testing::Test {
protected:
    // The fixture's members, the main loop among them, are constructed before this runs. The steps
    // depend on each other: an empty simulator, then the board layout, then the connections, then
    // the registration that the tests rely on.
    void SetUp() override {
        CDeviceSimulator::resetInstanceForTesting();
        {
            // The block ends the lock before the connections are made, so the test does not hold
            // the model mutex while it waits for the main loop.
            zelvo::ModelLock lock(zelvo::modelMutex());
            tagSBoardChangeRecord record;
            CDeviceSimulator::getInstance()->updateSubBoardSimulator(devtest::mainBoardAnswer(12, 16, 28, 4, 28, 31),
                                                                     record);
        }
        ASSERT_TRUE(preview.connect(loop.tcpPort()));
        ASSERT_TRUE(host.connect(loop.tcpPort()));
        hostframes::Header registration{0x0082, 0x00};
        registration.checksum = false;
        // The registration gets no reply, so an empty exchange does not tell that it was handled.
        // The wait that follows does: a test that sent its frames earlier could find no preview
        // peer to send to.
        ASSERT_TRUE(zelvotest::exchange(preview, hostframes::frame(registration, {7, 0, 0, 0, 0})).empty());
        ASSERT_TRUE(zelvotest::waitUntil(
            [] { return CLibevent::getInstance().getBevByClientType(kTcpPeerPreviewBoard) != kNoTcpClient; }));
    }
    // The simulator is a singleton and would otherwise carry this test's boards into the next one.
    void TearDown() override { CDeviceSimulator::resetInstanceForTesting(); }

    // Creates the board in `slot` and gives it one port for each entry of `portTypes`, numbered
    // from 0 in that order. The cast is unchecked and relies on the video input board set asked
    // for here. The lock ends on return, so a caller that uses the pointer afterwards needs its
    // own.
    CInputBoardSimulator* inputBoard(uint16_t slot, uint8_t boardType, const std::vector<uint8_t>& portTypes) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        auto* board = static_cast<CInputBoardSimulator*>(CDeviceSimulator::getInstance()->createSubBoard(
            slot, slot, boardType, 1, EBoardSet_VideoInputBoard, 1, 0, 0));
        for (size_t i = 0; i < portTypes.size(); ++i)
            board->addInputPort(portTypes[i], static_cast<uint8_t>(i), static_cast<uint8_t>(i));
        return board;
    }

    // Members are destroyed in reverse order: the two clients go first, then the loop, and the
    // directory last.
    zelvotest::TempRoot root;
    zelvotest::MainLoopThread loop;
    zelvotest::TcpHostClient preview;
    zelvotest::TcpHostClient host;
};

}  // namespace

TEST_F(PreviewPeer, SourceListWithoutSources) {
    sendPreviewBoardSourceInfo();
    // The first 17 bytes of the frame: type 06, size 0x20 in both size fields, one frame with
    // number 0, and a record count of 0.
    const Bytes expected = zelvotest::hexBytes("FA 00 06 20 00 00 00 C1 20 00 00 00 01 00 00 00 00");
    Bytes frame = preview.receive(32, 60s);
    ASSERT_EQ(frame.size(), 32u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 17), expected);
    EXPECT_EQ(Bytes(frame.begin() + 17, frame.end()), Bytes(15, 0));
    // The second client is connected but not registered, so 200 ms of silence on it shows that the
    // frame was not sent to both.
    EXPECT_TRUE(host.receiveFor(200ms).empty()) << "only the preview peer gets preview frames";
}

TEST_F(PreviewPeer, FiftySourcesInTwoFrames) {
    // Ten boards of five ports make 50 records of 40 bytes: 2000 bytes in two chunks, with two
    // headers 2064.
    for (uint16_t slot = 16; slot < 26; ++slot) inputBoard(slot, Board_HDMIx4In, {0x20, 0x20, 0x20, 0x20, 0x20});
    sendPreviewBoardSourceInfo();
    const Bytes bytes = preview.receive(2064, 60s);
    ASSERT_EQ(bytes.size(), 2064u);
    // TCP delivers the two frames as one run of bytes; the first ends after 32 + 35 * 40 = 1432.
    const Bytes first(bytes.begin(), bytes.begin() + 1432);
    const Bytes second(bytes.begin() + 1432, bytes.end());
    EXPECT_EQ(le16At(first, 3), 1432);
    EXPECT_EQ(le16At(second, 3), 632);
    for (const Bytes* f : {&first, &second}) {
        EXPECT_EQ(u32At(*f, 8), 2064u);
        EXPECT_EQ(le16At(*f, 12), 2);
        EXPECT_EQ((*f)[7], checksumOf(*f));
    }
    EXPECT_EQ(first[16], 35);
    EXPECT_EQ(second[16], 15);
    EXPECT_EQ(le16At(second, 14), 1);
    // Record 35 is the first port of the eighth board (slot 23).
    EXPECT_EQ(Bytes(second.begin() + 32, second.begin() + 40), (Bytes{23, 0, 0x11, 0, 0x20, 0, 0, 0}));
    EXPECT_TRUE(preview.receiveFor(200ms).empty());
}

TEST_F(PreviewPeer, LayoutsAndDisplaySettings) {
    inputBoard(16, Board_MixVideoBoardIn, {0x40, 0x22, 0x20, 0x20, 0x20});
    inputBoard(17, Board_MixVideoBoardIn, {0x20});
    sendPreviewBoardFrame20();
    // One header of 32 bytes, a block of 16 for the layout and 32 for each of the 5 + 1 inputs:
    // 240.
    Bytes f = preview.receive(32 + 16 + 6 * 32, 60s);
    ASSERT_EQ(f.size(), 240u);
    EXPECT_EQ(f[2], 0x20);
    EXPECT_EQ(f[16], 6);
    EXPECT_EQ(Bytes(f.begin() + 32, f.begin() + 43), (Bytes{0xC0, 0, 0xC0, 0, 0, 0, 0, 0, 32, 0, 6}));
    // The records start at 48, after the header and the layout block, so record 1 starts at 80.
    EXPECT_EQ(Bytes(f.begin() + 48 + 32, f.begin() + 48 + 40), (Bytes{1, 0, 0, 0, 16, 0, 0x18, 0}))
        << "record 1: the 0x22 input of slot 16";
    EXPECT_TRUE(preview.receiveFor(200ms).empty()) << "one frame";

    sendPreviewBoardFrame01();
    // This message has no 16-byte layout block: the six records follow the header directly, 32 +
    // 192 = 224.
    f = preview.receive(32 + 6 * 32, 60s);
    ASSERT_EQ(f.size(), 224u);
    EXPECT_EQ(f[2], 0x01);
    EXPECT_EQ(f[16], 6) << "one chunk of six records";
    // Little-endian pairs from offset 14 of record 0: 00 08 is 2048 and 38 04 is 1080.
    EXPECT_EQ(Bytes(f.begin() + 32 + 14, f.begin() + 32 + 24), (Bytes{1, 0, 0, 0, 0, 0, 0, 8, 0x38, 4}))
        << "PGM window: signal, then 0, 0, 2048 x 1080";

    sendPreviewBoardFrame0d();
    f = preview.receive(56, 60s);
    ASSERT_EQ(f.size(), 56u);
    EXPECT_EQ(f[2], 0x0d);
    EXPECT_EQ(f[16], 1);
    EXPECT_EQ(Bytes(f.begin() + 32, f.begin() + 35), (Bytes{0xC0, 0, 0xC0}));
}

TEST_F(PreviewPeer, BoardChangeAfterReadyRefreshesThePreview) {
    inputBoard(17, Board_MixVideoBoardIn, {0x20});
    {
        // The ready flag, the record of the change and its handling share one lock, so nothing
        // else that takes the mutex runs between them. The change has to be recorded before
        // dealBoardInfoChange is called.
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->setDeviceParamReady(true);
        CFpgaBoardInfoProcessor::recordBoardChange(17, Board_MixVideoBoardIn, 4);
        CFpgaBoardInfoProcessor::dealBoardInfoChange();
    }
    // In the start's order: origin layout, internal-source layout, display
    // settings, source list.
    const Bytes bytes = preview.receive(4 * 32 + 32 + 48 + 24 + 40, 60s);
    ASSERT_EQ(bytes.size(), 272u);
    EXPECT_EQ(bytes[2], 0x01);
    EXPECT_EQ(bytes[64 + 2], 0x20);
    EXPECT_EQ(bytes[64 + 80 + 2], 0x0d);
    EXPECT_EQ(bytes[64 + 80 + 56 + 2], 0x06);
}
