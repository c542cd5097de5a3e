// The input-board blocks written on a small model: where each value lands in
// its record, how a board that does not fit ends a block, the first
// multi-clip entry that is not sent, the mosaic's hot-backup substitution,
// and the IP input boards' joint configurations.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "service/CApplication.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadData.h"
#include "datablocks/CBlockWriter.h"
#include "datablocks/InputBoardBlocks.h"
#include "device/BoardTypes.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "tests/datablocks/FrameBytes.h"
#include "tests/support/HostClient.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace framebytes;

using InputBoardWriter = uint32_t (*)(CArmToHostAnswer&);

// An answer naming the given input boards, with a buffer of the test's size.
class BoardsAnswer : public CActiveUploadData {
public:
    // The base class is built before m_bytes exists, so the writers' target can only be set here
    // in the body. m_bytes is not resized afterwards, which keeps m_answer pointing at valid
    // storage for the life of the answer.
    BoardsAnswer(std::vector<CSubBoardSimulator*> boards, size_t size = 2000)
        : CActiveUploadData(resolved(std::move(boards)), 0), m_bytes(size, 0) {
        m_answer = m_bytes.data();
        m_answerSize = m_bytes.size();
    }
    const Bytes& bytes() const { return m_bytes; }

private:
    // Static because it runs while the base class is still being initialised, when no member of
    // this object may be used. Just the input-board list is filled in; the other fields keep the
    // defaults of tagSResolvedUploadBlock.
    static tagSResolvedUploadBlock resolved(std::vector<CSubBoardSimulator*> boards) {
        tagSResolvedUploadBlock r;
        r.inputBoards = std::move(boards);
        return r;
    }
    Bytes m_bytes;
};

// Each test starts with a fresh simulator and builds its boards in it. The lock is a member, so it
// is taken before SetUp() and released after TearDown(), which keeps both resets of the shared
// instance under it.
class InputBoardBlocksTest : public ::testing::Test {
protected:
    // The blocks are written under the model lock; the test holds it around its
    // model the same way
    zelvo::ModelUniqueLock modelHold{zelvo::modelMutex()};
    void SetUp() override {
        getApplication();
        CDeviceSimulator::resetInstanceForTesting();
        // Fetched after the reset: a pointer taken earlier would refer to the instance that the
        // reset replaces.
        sim = CDeviceSimulator::getInstance();
    }
    void TearDown() override { CDeviceSimulator::resetInstanceForTesting(); }

    // Adds a board to the simulator and gives it one port per entry of portTypes. The position in
    // the list becomes the port's index, so {0x22, 0x12} yields port 0 of type 0x22 and port 1 of
    // type 0x12.
    CInputBoardSimulator* board(uint16_t slot, uint8_t type, std::vector<uint8_t> portTypes) {
        auto* b = static_cast<CInputBoardSimulator*>(
            sim->createSubBoard(slot, slot, type, 0, EBoardSet_VideoInputBoard, 1, 0, 0));
        b->setDisabled(0);
        for (uint8_t i = 0; i < portTypes.size(); ++i) b->addInputPort(portTypes[i], i, i);
        return b;
    }
    // Neither lookup is checked for null, so the port must have been added through board() first.
    static CVideoSource& video(CInputBoardSimulator* b, uint8_t port) {
        return *b->getInputPort(port)->getVideoSource();
    }

    zelvotest::TempRoot root;
    CDeviceSimulator* sim = nullptr;
};

struct SBlock {
    uint16_t code;
    InputBoardWriter write;
    uint32_t recordSize;  // bytes 8-11 of the empty block
};

// The record size stands in the header even when no record follows. Blocks 0x0d, 0x0f and 0x21 put
// 0 there; for 0x0f the mosaic test below shows the field taking the length of the record once
// there is one.
const SBlock kBlocks[] = {
    {0x01, writeInputBoardVideoName, 72},
    {0x02, writeInputBoardVideoSignal, 28},
    {0x03, writeInputBoardVideoClip, 20},
    {0x04, writeInputBoardVideoEDID, 272},
    {0x05, writeInputBoardVideoSubtitle, 161},
    {0x06, writeInputBoardVideoLogo, 16},
    {0x07, writeInputBoardVideoColorAndBrightInfo, 32},
    {0x08, writeInputBoardVideoBalance, 12},
    {0x0c, writeInputBoardVideoMultiClip, 44},
    {0x0d, writeInputBoardVideoHDCPInfo, 0},
    {0x0f, writeInputBoardVideoMosaicInfo, 0},
    {0x20, writeInputBoardNetPortInfo, 40},
    {0x21, writeInputBoardIpcJointConfigCnt, 0},
    {0x22, writeInputBoardIpcJointConfigInfo, 22},
    {0x23, writeInputBoardSipServerInfo, 46},
    {0x24, writeInputBoardMiscInfo, 22},
    {0x25, writeInputBoardVideoRealTimeParameter, 12},
};

}  // namespace

TEST_F(InputBoardBlocksTest, WithoutInputBoardsEveryBlockIsItsHeaderAlone) {
    for (const SBlock& block : kBlocks) {
        SCOPED_TRACE(block.code);
        BoardsAnswer answer({});
        ASSERT_EQ(block.write(answer), 32u);
        const Bytes& b = answer.bytes();
        // The header opens with four AB bytes, then the code and the block's length as
        // little-endian 16-bit values. Casting the code to one byte loses nothing, as the codes in
        // the table are all below 0x100.
        EXPECT_EQ(slice(b, 0, 8), (Bytes{0xAB, 0xAB, 0xAB, 0xAB, uint8_t(block.code), 0, 32, 0}));
        EXPECT_EQ(u32At(b, 8), block.recordSize);
        EXPECT_EQ(u16At(b, 12), 0);
        // Covers the buffer up to its end, so a writer that touched anything behind the count at
        // bytes 12-13 would be caught.
        EXPECT_EQ(slice(b, 14, 2000 - 14), Bytes(2000 - 14, 0));

        // One byte less than the header needs: the writer must return 0 and leave the buffer
        // untouched instead of writing part of a header.
        BoardsAnswer tooShort({}, 31);
        EXPECT_EQ(block.write(tooShort), 0u);
        EXPECT_EQ(tooShort.bytes(), Bytes(31, 0));
    }
}

TEST_F(InputBoardBlocksTest, EachPortValueLandsAtItsPlaceInItsRecord) {
    // The values are set on port 1 while port 0 keeps its defaults. They are then looked for in
    // the second record, so a wrong record stride or a mix-up of the ports shows as well as a
    // wrong offset.
    CInputBoardSimulator* b = board(0x10, 0x18, {0x22, 0x12});
    CVideoSource& v = video(b, 1);
    uint8_t name[64];
    // The name takes bytes 8 to 71 of a 72-byte record, so a full-length name ends exactly where
    // the record does and there is no room for a terminator.
    std::memset(name, 'n', sizeof name);  // no terminator
    v.setVideoName(name);
    tagSSignalInfo signal{};
    signal.flags = 1;
    signal.interfaceKind = 3;
    signal.width = 1920;
    signal.height = 1080;
    // 5994.9 becomes 5994, which is 0x176A and appears as 6A 17 at offset 21 of the signal record.
    // Rounding would give 6B 17.
    signal.frameRate = 5994.9f;  // 1/100 Hz, truncated
    signal.signalFlags = 0x42;
    v.setSignalInfo(signal);
    v.setLowDelay(1);
    v.setGrayRangeExtend(1);
    v.setVideoBright(1234);
    v.enableColorTemp(1);
    v.setColorTemp(3200);
    v.setColorR(100);
    v.setColorG(200);
    v.setColorB(300);
    v.setHue(-2);
    v.setSaturation(19920);
    v.setBrightCompensation(uint16_t(-30));
    v.setContrast(500);
    const uint8_t balance[3] = {1, 2, 3};  // bst, de, cov
    v.setBalance(balance);
    v.setVideoFreeze(1);

    // Expected bytes are little-endian. In the colour record D2 04 is the brightness 1234, 80 0C
    // the colour temperature 3200, FE FF the hue -2, D0 4D the saturation 19920 and E2 FF the
    // compensation -30. No clip is set on the port, yet the clip record carries the signal's size,
    // 1920 (80 07) by 1080 (38 04).
    struct Case {
        uint16_t code;
        InputBoardWriter write;
        size_t recordSize;
        size_t at;  // in the second record
        Bytes bytes;
    } cases[] = {
        {0x01, writeInputBoardVideoName, 72, 8, Bytes(64, 'n')},
        {0x02, writeInputBoardVideoSignal, 28, 6, zelvotest::hexBytes("01 03 03 00 00 00 00 80 07 38 04")},
        {0x02, writeInputBoardVideoSignal, 28, 21, zelvotest::hexBytes("6A 17 42")},
        {0x03, writeInputBoardVideoClip, 20, 6, zelvotest::hexBytes("00 00 00 00 00 80 07 38 04")},
        {0x04, writeInputBoardVideoEDID, 272, 6, zelvotest::hexBytes("70 17 80 07 38 04")},
        {0x07, writeInputBoardVideoColorAndBrightInfo, 32, 6,
         zelvotest::hexBytes("D2 04 01 80 0C 64 00 C8 00 2C 01 00 00 00 00 FE FF D0 4D E2 FF F4 01 00 00 00")},
        {0x08, writeInputBoardVideoBalance, 12, 6, zelvotest::hexBytes("01 02 03 00 00 00")},
        {0x25, writeInputBoardVideoRealTimeParameter, 12, 6, zelvotest::hexBytes("00 00 01 00 00 00")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        BoardsAnswer answer({b});
        // Both ports belong to one board and give one record each. For the EDID block that is 32 +
        // 2 * 272 = 576 bytes, well inside the test's 2000-byte buffer.
        ASSERT_EQ(c.write(answer), 32 + 2 * c.recordSize);
        const Bytes& bytes = answer.bytes();
        EXPECT_EQ(u16At(bytes, 6), 32 + 2 * c.recordSize);
        EXPECT_EQ(u32At(bytes, 8), c.recordSize);
        EXPECT_EQ(u16At(bytes, 12), 2);
        const size_t second = 32 + c.recordSize;
        // The records of these blocks share a six-byte head: slot, board type, a zero byte, port
        // type and port index. The two heads differ just in the last two bytes.
        EXPECT_EQ(slice(bytes, 32, 6), zelvotest::hexBytes("10 00 18 00 22 00"));
        EXPECT_EQ(slice(bytes, second, 6), zelvotest::hexBytes("10 00 18 00 12 01"));
        EXPECT_EQ(slice(bytes, second + c.at, c.bytes.size()), c.bytes);
    }
}

TEST_F(InputBoardBlocksTest, ABoardWhoseRecordsDoNotAllFitEndsTheBlock) {
    CInputBoardSimulator* small = board(16, 0x18, {0x22});
    CInputBoardSimulator* six = board(17, 0x11, {0x11, 0x11, 0x11, 0x11, 0x11, 0x11});
    CInputBoardSimulator* after = board(18, 0x18, {0x22});
    // Room for the first board and five of the six records.
    BoardsAnswer name({small, six, after}, 32 + 72 * 6);
    // After the first board 360 bytes are free, but the second board needs 6 * 72 = 432. None of
    // its records is written, and the third board is not tried either, although its 72 bytes would
    // have fitted.
    EXPECT_EQ(writeInputBoardVideoName(name), 32u + 72u);
    EXPECT_EQ(u16At(name.bytes(), 12), 1);
    EXPECT_EQ(slice(name.bytes(), 32 + 72, 72 * 5), Bytes(72 * 5, 0));

    // Exactly enough for 1 + 6 + 1 records, which shows that a board filling the last free byte is
    // still accepted.
    BoardsAnswer whole({small, six, after}, 32 + 72 * 8);
    EXPECT_EQ(writeInputBoardVideoName(whole), 32u + 72u * 8);
    EXPECT_EQ(u16At(whole.bytes(), 12), 8);

    // The net-port block the same way; the HDCP block asks 28 bytes a port and 8 more.
    BoardsAnswer net({small, six}, 32 + 40 * 6);
    // The first board takes 40 bytes and leaves 200, less than the 240 the six-port board needs.
    EXPECT_EQ(writeInputBoardNetPortInfo(net), 32u + 40u);
    BoardsAnswer hdcp({small, six}, 32 + 36 + 28 * 6 + 7);
    // The six-port board asks for 28 * 6 + 8 = 176 bytes and finds 175, so it is left out. The
    // space asked for is more than the space used: once admitted, as in the next case, the board
    // takes 28 + 8 * 6 = 76 bytes.
    EXPECT_EQ(writeInputBoardVideoHDCPInfo(hdcp), 32u + 36u);
    EXPECT_EQ(u16At(hdcp.bytes(), 12), 1);
    BoardsAnswer hdcpBoth({small, six}, 32 + 36 + 28 * 6 + 8);
    EXPECT_EQ(writeInputBoardVideoHDCPInfo(hdcpBoth), 32u + 36u + 28u + 8u * 6);
    // Bytes 24 and 25 of the board's 28-byte head hold its port count, 6, and 8, which matches the
    // length of a port entry.
    EXPECT_EQ(slice(hdcpBoth.bytes(), 32 + 36 + 24, 2), (Bytes{6, 8}));
    EXPECT_EQ(slice(hdcpBoth.bytes(), 32 + 36 + 28 + 8 * 5, 3), (Bytes{0x11, 5, 0}));
}

TEST_F(InputBoardBlocksTest, AMultiClipRecordLeavesOutTheFirstEntry) {
    std::vector<tagSVideoClipInfo> clips(3);
    std::memset(clips.data(), 0, sizeof(tagSVideoClipInfo) * clips.size());
    clips[1].id = 7;
    std::memcpy(clips[1].name, "first", 5);
    clips[1].clipSwitch = 1;
    clips[1].x = 10;
    clips[1].height = 40;
    std::memset(clips[2].name, 'z', sizeof clips[2].name);  // fills its width

    const SInputPortHead head{16, 0x18, 0x22, 0};
    // An empty list gives no record, while a list of one gives the 10-byte head with a count of 0,
    // because the entry at index 0 is never sent. Three entries need 10 + 2 * 44 = 98 bytes; with
    // 97 the record is refused as a whole and the buffer stays zero.
    struct Case {
        size_t entries;
        size_t capacity;
        size_t size;  // 0: no record
    } cases[] = {{0, 200, 0}, {1, 200, 10}, {3, 200, 10 + 44 * 2}, {3, 10 + 44 * 2 - 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.entries << " entries, " << c.capacity << " bytes");
        Bytes buffer(c.capacity, 0);
        CBlockWriter out(buffer);
        const std::vector<tagSVideoClipInfo> list(clips.begin(), clips.begin() + c.entries);
        EXPECT_EQ(writeMultiClipRecord(out, 0, head, list), c.size);
        if (c.size == 0) {
            EXPECT_EQ(buffer, Bytes(c.capacity, 0));
            continue;
        }
        EXPECT_EQ(slice(buffer, 0, 7), (Bytes{16, 0, 0x18, 0, 0x22, 0, uint8_t(c.entries - 1)}));
        if (c.entries == 3) {
            EXPECT_EQ(buffer[10], 7);
            EXPECT_EQ(slice(buffer, 11, 6), (Bytes{'f', 'i', 'r', 's', 't', 0}));
            // An entry is 44 bytes: the id at 0, the name at 1 to 32, the switch at 33, then x, y,
            // width and height as 16-bit values. The first one starts at byte 10, so its switch is
            // at 43, x = 10 at 44 and height = 40 (28 00) at 50.
            EXPECT_EQ(slice(buffer, 43, 9), zelvotest::hexBytes("01 0A 00 00 00 00 00 28 00"));
            EXPECT_EQ(slice(buffer, 54 + 1, 32), Bytes(32, 'z'));
            EXPECT_EQ(buffer[54 + 33], 0) << "the name stays in its field";
        }
    }
}

TEST_F(InputBoardBlocksTest, AMosaicVideoWithoutSignalIsReportedAsItsLiveHotBackupPartner) {
    board(0x10, 0x18, {0x25});
    CInputBoardSimulator* sources = board(0x11, 0x11, {0x11, 0x11});
    const tagSVideoId own{0x11, 0x11, 1, 0x11, 0};
    const tagSVideoId partner{0x11, 0x11, 1, 0x11, 1};
    tagSSignalInfo live{};
    live.flags = 1;
    // Only port 1, the partner, has a signal at first. Port 0, which the first mosaic item names,
    // has none.
    video(sources, 1).setSignalInfo(live);
    tagSVideoMosaicInfo mosaic;
    mosaic.width = 3840;
    mosaic.height = 2160;
    mosaic.rows = 1;
    mosaic.cols = 2;
    mosaic.items.push_back({own, {0, 0}, 0, 0, 1920, 2160});
    mosaic.items.push_back({partner, {0, 0}, 1920, 0, 1920, 2160});
    CInputBoardSimulator* mosaicBoard = sim->getInputBoard(0x10, 0x18, false);
    video(mosaicBoard, 0).setMosaic(mosaic);

    CBasicData& basic = CDeviceSimulatorHelper::getInstance()->getProcessorParam();
    uint8_t id = 0;
    ASSERT_TRUE(basic.addInputHotBackup(id));
    basic.setInputHotBackupInfo(id, {id, 1, own, partner});

    // Writes the block anew on each call, so the model changes made between calls are what alters
    // the result. It returns the six bytes naming the video of the first item. The record is a
    // 68-byte head followed by 24 bytes for each of the two items, and the source board adds no
    // record, as its ports have no mosaic.
    auto firstVideo = [&] {
        BoardsAnswer answer({mosaicBoard, sources});
        EXPECT_EQ(writeInputBoardVideoMosaicInfo(answer), 32u + 68u + 48u);
        const Bytes& b = answer.bytes();
        EXPECT_EQ(u32At(b, 8), 68u + 48u);
        EXPECT_EQ(u16At(b, 12), 1);
        EXPECT_EQ(slice(b, 32, 3), (Bytes{0x10, 0, 0x18}));
        EXPECT_EQ(slice(b, 36, 2), (Bytes{0x25, 0}));
        EXPECT_EQ(b[32 + 41], 2);
        // The mosaic's 3840 by 2160 as 32-bit values, then its 1 row and 2 columns as 16-bit
        // values.
        EXPECT_EQ(slice(b, 32 + 48, 12), zelvotest::hexBytes("00 0F 00 00 70 08 00 00 01 00 02 00"));
        EXPECT_EQ(slice(b, 32 + 68 + 24 + 8, 4), zelvotest::hexBytes("80 07 00 00")) << "second x";
        return slice(b, 32 + 68, 6);
    };
    const Bytes ownBytes{0x11, 0, 0x11, 1, 0x11, 0};
    const Bytes partnerBytes{0x11, 0, 0x11, 1, 0x11, 1};

    // The partner is reported just when hot backup is globally on, the item's own input has no
    // signal and the partner has one. The later returns to the own ID show that the substitution
    // is made while writing and the stored mosaic is not changed.
    EXPECT_EQ(firstVideo(), ownBytes) << "hot backup switched off";
    basic.setInputHotBackupGlobalEnable(1);
    EXPECT_EQ(firstVideo(), partnerBytes);
    video(sources, 0).setSignalInfo(live);
    EXPECT_EQ(firstVideo(), ownBytes) << "its own input has a signal again";
    video(sources, 0).setSignalInfo({});
    video(sources, 1).setSignalInfo({});
    EXPECT_EQ(firstVideo(), ownBytes) << "the partner has none either";
}

TEST_F(InputBoardBlocksTest, IpInputBoardsReportTheirJointConfigurationsSipRecordAndDecoding) {
    CInputBoardSimulator* ip = board(0x12, 0x24, {0x24});
    board(0x10, 0x18, {0x22});  // not an IP board: left out
    CIpcJointListData& joints = ip->getIpcJointListData();
    tagSIpcJointConfig many{};
    many.configId = 5;
    std::memcpy(many.configName, "wall", 4);
    many.ipcCnt = 70;
    many.rows = 7;
    many.columns = 10;
    many.totalWidth = 7680;
    many.totalHeight = 4320;
    // Each camera gets values derived from its index, so that a record can be traced to its
    // source: camera 63 has the second value 163 (A3 00) and x = 63 (3F 00).
    for (uint16_t i = 0; i < 70; ++i) many.items.push_back({i, uint16_t(100 + i), {0, 0}, i, 0, 10, 20});
    joints.addConfig(many);
    tagSIpcJointConfig lying{};
    lying.configId = 6;
    // The record must follow the list and not this count; trusting it would read eight entries
    // past the end of items.
    lying.ipcCnt = 9;  // more than the list holds
    lying.items.push_back({1, 2, {0, 0}, 3, 4, 5, 6});
    joints.addConfig(lying);
    joints.setCurrentUseId(6);

    BoardsAnswer info({ip});
    // A configuration is a 58-byte head plus 22 bytes per camera, and at most 64 cameras are sent.
    // The second one therefore starts 1466 bytes after the block header and holds a single camera.
    const size_t first = 58 + 22 * 64;
    ASSERT_EQ(writeInputBoardIpcJointConfigInfo(info), 32 + first + 58 + 22);
    const Bytes& b = info.bytes();
    EXPECT_EQ(u32At(b, 8), 22u);
    // The count is of configurations, not boards: one board gives two here, while the record size
    // in the header is that of a camera entry.
    EXPECT_EQ(u16At(b, 12), 2);
    EXPECT_EQ(slice(b, 32, 6), (Bytes{5, 0, 'w', 'a', 'l', 'l'}));
    EXPECT_EQ(b[32 + 34], 64) << "64 of the 70 cameras";
    EXPECT_EQ(slice(b, 32 + 38, 3), (Bytes{0x12, 0, 0x24}));
    EXPECT_EQ(slice(b, 32 + 46, 12), zelvotest::hexBytes("07 00 0A 00 00 1E 00 00 E0 10 00 00"));
    EXPECT_EQ(slice(b, 32 + 58 + 22 * 63, 8), zelvotest::hexBytes("3F 00 A3 00 00 00 3F 00"));
    EXPECT_EQ(b[32 + first + 34], 1) << "only the camera the list holds";
    EXPECT_EQ(slice(b, 32 + first + 58, 6), zelvotest::hexBytes("01 00 02 00 00 00"));

    BoardsAnswer noBoard({sim->getInputBoard(0x10, 0x18, false)});
    EXPECT_EQ(writeInputBoardIpcJointConfigInfo(noBoard), 32u) << "the answer's board is no IP board";

    BoardsAnswer ids({sim->getInputBoard(0x10, 0x18, false), ip});
    ASSERT_EQ(writeInputBoardIpcJointConfigCnt(ids), 32u + 20u);
    // After a 12-byte start with slot and type come the configuration in use (6), the number of
    // configurations (2) and their ids, 5 and 6, two bytes each. The length thus grows with the
    // number of configurations: 16 + 2 * 2 = 20.
    EXPECT_EQ(slice(ids.bytes(), 32, 20),
              zelvotest::hexBytes("12 00 24 00 00 00 00 00 00 00 00 00 06 00 02 00 05 00 06 00"));

    ip->setNetPortDecodeMethod(1);
    BoardsAnswer misc({sim->getInputBoard(0x10, 0x18, false), ip});
    ASSERT_EQ(writeInputBoardMiscInfo(misc), 32u + 22u);
    EXPECT_EQ(slice(misc.bytes(), 32, 8), zelvotest::hexBytes("12 00 24 00 00 00 01 00"));
    BoardsAnswer sip({ip});
    EXPECT_EQ(writeInputBoardSipServerInfo(sip), 32u + 46u);
}

TEST_F(InputBoardBlocksTest, ANetPortRecordSpellsTheMacAddressInLowercaseHex) {
    uint8_t status[28];
    for (uint8_t i = 0; i < 28; ++i) status[i] = i;
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    std::memcpy(status + 14, mac, 6);
    // The 0xEE filling makes bytes the writer skips visible: byte 3 of the record keeps it. In the
    // blocks above the buffer starts out zero, so such a byte reads as 0.
    Bytes buffer(40, 0xEE);
    CBlockWriter out(buffer);
    ASSERT_TRUE(writeNetPortRecord(out, 0, {16, 0x18, 0x22, 2}, status));
    EXPECT_EQ(slice(buffer, 0, 6), (Bytes{16, 0, 0x18, 0xEE, 0x22, 2}));
    // The first 14 status bytes are copied as they are. The six MAC bytes that follow them become
    // twelve characters at 20 to 31.
    EXPECT_EQ(slice(buffer, 6, 14), slice(Bytes(status, status + 28), 0, 14));
    EXPECT_EQ(std::string(buffer.begin() + 20, buffer.begin() + 32), "001a2b3c4d5e");
    EXPECT_FALSE(writeNetPortRecord(out, 1, {}, status)) << "one byte short";
}

TEST_F(InputBoardBlocksTest, TheInputBoardBatchCarriesEveryInputBlockWithItsRecords) {
    CInputBoardSimulator* b = board(0x10, 0x18, {0x22});
    tagSResolvedUploadBlock request;
    request.batch = EBatchDataBlock_InputBoards;
    request.inputBoards = {b};
    CActiveUploadData upload(request, 0);
    // Block code -> length of the block the batch sent.
    std::map<uint16_t, size_t> sent;
    for (const FrameWrapperPtr& frame : upload.fillFrames()) {
        const Bytes bytes(frame->bytes().begin(), frame->bytes().end());
        // The block starts 32 bytes into the frame, so its code is at 36 and its length at 38. The
        // size test keeps both reads inside the frame, and frames without the AB mark at that
        // place are passed over.
        if (bytes.size() >= 32 + 8 && u32At(bytes, 32) == 0xABABABAB) sent[u16At(bytes, 36)] = u16At(bytes, 38);
    }
    // The board has neither clips nor a mosaic and is no IP board, so the blocks for these are
    // bare headers of 32 bytes. The comparison goes one way: a block sent but not listed here does
    // not fail the test.
    const std::map<uint16_t, size_t> expected = {
        {0x01, 32 + 72}, {0x02, 32 + 28}, {0x03, 32 + 20}, {0x04, 32 + 272}, {0x07, 32 + 32}, {0x08, 32 + 12},
        {0x0c, 32},      {0x0d, 32 + 36}, {0x0f, 32},      {0x20, 32 + 40},  {0x21, 32},
        {0x23, 32},      {0x24, 32},      {0x25, 32 + 12},
    };
    for (const auto& [code, length] : expected) {
        // Must stop the test on a missing code, since sent[code] would otherwise insert a length
        // of 0.
        ASSERT_TRUE(sent.count(code)) << std::hex << code;
        EXPECT_EQ(sent[code], length) << std::hex << code;
    }
}
