// The device blocks 0x60-0x67: read from the running service over TCP, and
// written on a small model where a chassis part is missing or the answer
// buffer is short.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <csignal>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/CApplication.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadData.h"
#include "datablocks/DeviceBlocks.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "platform/EmulatedChassis.h"
#include "tests/datablocks/FrameBytes.h"
#include "tests/support/HostClient.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

using namespace framebytes;

// The host's block read of `code`; `flags` is header byte 9, `extra` zero
// bytes lengthen the request.
Bytes blockRead(uint16_t code, uint8_t flags = 0, size_t extra = 0) {
    Bytes r = zelvotest::hexBytes("01 00 00 18 00 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 00 00 60 00");
    r[9] = flags;
    r[22] = static_cast<uint8_t>(code);
    r[23] = static_cast<uint8_t>(code >> 8);
    r.insert(r.end(), extra, 0);
    r[3] = static_cast<uint8_t>(r.size());
    return r;
}

// One answer frame of a block (F1, 8-byte header); the block from byte 8.
Bytes readBlock(zelvotest::TcpHostClient& host, uint16_t code, size_t frameSize) {
    EXPECT_TRUE(host.send(blockRead(code)));
    Bytes frame = host.receive(frameSize, 60s);
    EXPECT_EQ(frame.size(), frameSize) << std::hex << code;
    if (frame.size() != frameSize) return {};
    EXPECT_EQ(u16At(frame, 0), 0x00F1);
    EXPECT_EQ(u16At(frame, 3), frameSize);
    EXPECT_TRUE(checksumHolds(frame));
    EXPECT_EQ(slice(frame, 8, 4), (Bytes{0xAB, 0xAB, 0xAB, 0xAB}));
    EXPECT_EQ(u16At(frame, 12), code);
    return slice(frame, 8, frameSize - 8);
}

}  // namespace

TEST(DeviceBlocksInService, TheHostReadsTheDeviceBlocksOfTheDefaultChassis) {
    zelvotest::TempRoot root;
    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
    const int port = zelvotest::tcpPortOf(zelvo);
    ASSERT_GT(port, 0) << zelvo.output();
    zelvotest::TcpHostClient host(port);
    ASSERT_TRUE(host.connected());

    // Before the device is ready the shortest block reads (24 bytes) of 0x60
    // and of the start-up progress 0x80 are served.
    ASSERT_TRUE(host.send(blockRead(0x60)));
    const Bytes early = host.receive(308, 30s);
    ASSERT_EQ(early.size(), 308u) << zelvo.output();
    EXPECT_EQ(slice(early, 0, 7), zelvotest::hexBytes("F1 00 00 34 01 00 00"));
    EXPECT_EQ(slice(early, 8, 8), zelvotest::hexBytes("AB AB AB AB 60 00 2C 01"));
    ASSERT_TRUE(host.send(blockRead(0x80)));
    const Bytes progress = host.receive(28, 30s);
    ASSERT_EQ(progress.size(), 28u) << zelvo.output();
    EXPECT_EQ(slice(progress, 8, 8), zelvotest::hexBytes("AB AB AB AB 80 00 14 00"));
    EXPECT_EQ(zelvo.output().find("setDeviceParamReady ready"), std::string::npos)
        << "both were read before the device became ready";

    ASSERT_TRUE(zelvo.waitForOutput("setDeviceParamReady ready", 120s)) << zelvo.output();
    // A connection without heartbeats is closed after 10 s: start a new one.
    host = zelvotest::TcpHostClient(port);
    ASSERT_TRUE(host.connected());

    Bytes basic = readBlock(host, 0x60, 308);
    ASSERT_EQ(basic.size(), 300u);
    EXPECT_EQ(basic[15], 0xFF);
    EXPECT_EQ(basic[16], 0x2A);
    EXPECT_EQ(slice(basic, 17, 2), (Bytes{0x00, 0x01}));
    EXPECT_EQ(basic[40], 1) << "one output group";
    EXPECT_EQ(slice(basic, 106, 9), Bytes(std::begin("Processor"), std::end("Processor") - 1));
    EXPECT_EQ(slice(basic, 184, 3), (Bytes{0x01, 0xA0, 0x10}));
    EXPECT_EQ(basic[207], 0x03);
    EXPECT_EQ(slice(basic, 254, 2), (Bytes{0x01, 0x00}));

    // The same block in parts: one part frame with the 26-byte part header.
    // The device may change a status between two reads (the front panel
    // reporting in, a sample): the pair is read again until it agrees.
    Bytes partBlock;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) basic = readBlock(host, 0x60, 308);
        ASSERT_TRUE(host.send(blockRead(0x60, 0x40)));
        const Bytes part = host.receive(326, 60s);
        ASSERT_EQ(part.size(), 326u);
        EXPECT_EQ(slice(part, 0, 7), zelvotest::hexBytes("F9 00 01 46 01 00 00"));
        EXPECT_EQ(slice(part, 8, 18), zelvotest::hexBytes("46 01 00 00 01 00 00 00 07 00 00 00 00 00 00 00 00 00"));
        EXPECT_TRUE(checksumHolds(part));
        partBlock = slice(part, 26, 300);
        // The temperature may move between the two reads.
        partBlock[187] = basic[187];
        partBlock[188] = basic[188];
        if (partBlock == basic) break;
    }
    EXPECT_EQ(partBlock, basic);

    const Bytes network = readBlock(host, 0x61, 168);
    ASSERT_EQ(network.size(), 160u);
    EXPECT_EQ(slice(network, 0, 8), zelvotest::hexBytes("AB AB AB AB 61 00 A0 00"));
    EXPECT_EQ(slice(network, 73, 6), slice(network, 41, 6)) << "stored gateway and port again";
    EXPECT_EQ(u16At(network, 45), 9999);

    // Main board, front panel, preview board, the one input slot of the main
    // board's slot information, the output slot.
    ASSERT_TRUE(host.send(blockRead(0x62)));
    const Bytes head = host.receive(8, 60s);
    ASSERT_EQ(head.size(), 8u);
    const size_t listSize = u16At(head, 3) - 8;
    Bytes boards = host.receive(listSize, 60s);
    ASSERT_EQ(boards.size(), listSize);
    ASSERT_EQ(listSize, 92u) << "five records";
    EXPECT_EQ(u16At(boards, 6), 92);
    EXPECT_EQ(u32At(boards, 8), 12u);
    EXPECT_EQ(boards[12], 5);
    EXPECT_EQ(boards[16] & 1, 1);
    const uint8_t kinds[] = {1, 3, 6, 4, 5};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(boards[32 + 12 * i + 8], kinds[i]) << i;
    EXPECT_EQ(u16At(boards, 32 + 36 + 2), 16) << "the input slot";
    EXPECT_EQ(boards[32 + 36 + 4], 0x18);
    EXPECT_EQ(boards[32 + 36 + 1] & 1, 1) << "a valid board in it";
    EXPECT_EQ(u16At(boards, 32 + 2), 0) << "the main board's slot reads 0";
    EXPECT_EQ(boards[32 + 4], 0xF0);

    const Bytes vsync = readBlock(host, 0x66, 79);
    ASSERT_EQ(vsync.size(), 71u);
    EXPECT_EQ(vsync[64], 0x01);
    EXPECT_EQ(slice(vsync, 65, 6), zelvotest::hexBytes("70 17 C0 27 09 00")) << "60 Hz";

    const Bytes misc = readBlock(host, 0x67, 116);
    ASSERT_EQ(misc.size(), 108u);
    EXPECT_EQ(misc[48], 1) << "fiber mode";

    // Blocks with nothing to say send nothing, and the next read is answered.
    for (uint16_t code : {uint16_t{0x30}, uint16_t{0x1234}, uint16_t{0xFFFF}}) ASSERT_TRUE(host.send(blockRead(code)));
    EXPECT_EQ(readBlock(host, 0x67, 116), misc);

    // The preview board 0xC0 with its one output, 0xB0 index 0.
    const Bytes preview = readBlock(host, 0x8c, 8 + 42);
    ASSERT_EQ(preview.size(), 42u);
    EXPECT_EQ(slice(preview, 0, 13), zelvotest::hexBytes("AB AB AB AB 8C 00 2A 00 02 00 00 00 01"));
    EXPECT_EQ(slice(preview, 32, 2), zelvotest::hexBytes("C0 01"));
    EXPECT_EQ(slice(preview, 40, 2), zelvotest::hexBytes("B0 00"));

    zelvo.signal(SIGINT);
    EXPECT_EQ(zelvo.waitExit(), 0);
}

namespace {

// An active-upload answer whose buffer the test chooses.
class SizedAnswer : public CActiveUploadData {
public:
    explicit SizedAnswer(size_t size) : CActiveUploadData(tagSResolvedUploadBlock{}, 0), m_bytes(size, 0) {
        m_answer = m_bytes.data();
        m_answerSize = m_bytes.size();
    }
    const std::vector<uint8_t>& bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

class DeviceBlocksTest : public ::testing::Test {
protected:
    // The blocks are written under the model lock; the test holds it around its
    // model the same way
    zelvo::ModelUniqueLock modelHold{zelvo::modelMutex()};
    void SetUp() override {
        getApplication();
        CDeviceSimulator::resetInstanceForTesting();
        helper = CDeviceSimulatorHelper::getInstance();
        helper->getProcessorParam().setDefaultParam(false, false, false);
    }
    void TearDown() override { CDeviceSimulator::resetInstanceForTesting(); }

    zelvotest::TempRoot m_root;
    CDeviceSimulatorHelper* helper = nullptr;
};

}  // namespace

TEST_F(DeviceBlocksTest, AChassisWithoutMainBoardOrGroupOrBoardsWritesZerosThere) {
    CDeviceSimulator::getInstance()->getMainBoard(false)->setDisabled(1);
    SizedAnswer basic(2000);
    ASSERT_EQ(writeProcessorBasicInfo(basic), 300u);
    const Bytes& b = basic.bytes();
    EXPECT_EQ(b[29], 0);
    EXPECT_EQ(slice(b, 228, 8), Bytes(8, 0));
    EXPECT_EQ(slice(b, 292, 3), Bytes(3, 0));
    EXPECT_EQ(b[19] & 1, 0);
    EXPECT_EQ(b[24] & 0x20, 0x20) << "capability bit 13 passes without a main board";
    EXPECT_EQ(b[41], 0) << "no output group 0";
    EXPECT_EQ(slice(b, 300, 8), Bytes(8, 0)) << "nothing beyond the block";

    SizedAnswer detect(2000);
    ASSERT_EQ(writeDetectSimple(detect), 248u);
    EXPECT_EQ(slice(detect.bytes(), 58, 2), Bytes(2, 0));
    EXPECT_EQ(slice(detect.bytes(), 86, 4), Bytes(4, 0));
    EXPECT_EQ(slice(detect.bytes(), 150, 48), Bytes(48, 0));

    for (auto writer : {writeInputBoardVideoInfo, writeOutputBoardAndVideoInfo}) {
        SizedAnswer ports(2000);
        ASSERT_EQ(writer(ports), 32u);
        EXPECT_EQ(u16At(ports.bytes(), 6), 32);
        EXPECT_EQ(u32At(ports.bytes(), 8), 2u);
        EXPECT_EQ(ports.bytes()[12], 0);
    }
}

TEST_F(DeviceBlocksTest, ShortBuffersAreNeverWrittenPast) {
    // The board list (the fixed boards, one input and one output slot) does
    // not fit: the records that fit go, and the count says how many.
    SizedAnswer boards(60);
    EXPECT_EQ(writeBoardCnt(boards), 56u);
    EXPECT_EQ(u16At(boards.bytes(), 6), 56);
    EXPECT_EQ(boards.bytes()[12], 2);
    EXPECT_EQ(boards.bytes()[16], 1);
    EXPECT_NE(slice(boards.bytes(), 32, 24), Bytes(24, 0));
    EXPECT_EQ(slice(boards.bytes(), 56, 4), Bytes(4, 0));

    // Fixed blocks larger than the buffer write nothing.
    for (auto writer : {writeProcessorBasicInfo, writeNetwork, writeDetectSimple, writeVsyncInfo,
                        writeVPMiscellaneous}) {
        SizedAnswer tiny(70);
        EXPECT_EQ(writer(tiny), 0u);
        EXPECT_EQ(tiny.bytes(), Bytes(70, 0));
    }
    SizedAnswer none(0);
    EXPECT_EQ(writeBoardCnt(none), 0u);
    EXPECT_EQ(writeInputBoardVideoInfo(none), 0u);
}

TEST_F(DeviceBlocksTest, FrameRatesAndModesAsTheHostReadsThem) {
    helper->getProcessorParam().setFpgaVsyncInfo(1, 59.94f);
    SizedAnswer vsync(2000);
    ASSERT_EQ(writeVsyncInfo(vsync), 71u);
    EXPECT_EQ(u16At(vsync.bytes(), 65), 5994);
    EXPECT_EQ(u32At(vsync.bytes(), 67), 599400u);

    helper->getProcessorParam().setDeviceMode(1);
    SizedAnswer misc(2000);
    ASSERT_EQ(writeVPMiscellaneous(misc), 108u);
    EXPECT_EQ(misc.bytes()[47], 1);
    EXPECT_EQ(misc.bytes()[48], 1);
}

TEST(DeviceBlocksInService, TheBoardListOfWideSlotRangesCountsTheRecordsItCarries) {
    zelvotest::TempRoot root;
    nlohmann::json chassis = platform::defaultChassisDescription();
    chassis["mainBoard"]["inputSlots"] = {{"first", 16}, {"last", 300}};
    chassis["mainBoard"]["outputSlots"] = {{"first", 24}, {"last", 400}};
    zelvotest::writeFile(root.at("/platform/chassis.json"), chassis.dump(2));
    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
    const int port = zelvotest::tcpPortOf(zelvo);
    ASSERT_GT(port, 0) << zelvo.output();
    ASSERT_TRUE(zelvo.waitForOutput("setDeviceParamReady ready", 120s)) << zelvo.output();
    zelvotest::TcpHostClient host(port);
    const Bytes boards = zelvotest::readDataBlock(host, 0x62);
    ASSERT_GE(boards.size(), 32u) << zelvo.output();
    const size_t count = boards[12];
    EXPECT_GT(count, 3u) << "the fixed boards and at least some slots";
    EXPECT_EQ(u16At(boards, 6), 32 + 12 * count) << "the count names the records carried";
    ASSERT_GE(boards.size(), 32 + 12 * count);
    for (size_t i = 0; i < count; ++i) EXPECT_NE(boards[32 + 12 * i], 0) << "record " << i;
}
