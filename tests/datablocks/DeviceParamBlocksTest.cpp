// The processor-wide parameter blocks and the input binding and group blocks,
// written on the default parameters and on chosen lists, in full and short
// answer buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "service/CApplication.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadData.h"
#include "datablocks/DataBlockTable.h"
#include "datablocks/DeviceParamBlocks.h"
#include "datablocks/InputGroupBlocks.h"
#include "device/CBasicData.h"
#include "device/CDeviceSecurityInfo.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "tests/datablocks/FrameBytes.h"
#include "tests/support/HostClient.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace framebytes;
using zelvotest::hexBytes;
using ParamWriter = uint32_t (*)(CArmToHostAnswer&);

// An active-upload answer (all bindings and groups) with a buffer the test chooses.
class ParamSizedAnswer : public CActiveUploadData {
public:
    // The base is built before m_bytes exists, so the pointer and size are set in the body, once
    // the vector has its storage. The zero fill lets a test see that bytes a writer left alone are
    // still 0.
    explicit ParamSizedAnswer(size_t size) : CActiveUploadData(tagSResolvedUploadBlock{}, 0), m_bytes(size, 0) {
        m_answer = m_bytes.data();
        m_answerSize = m_bytes.size();
    }
    const Bytes& bytes() const { return m_bytes; }

private:
    // Must not be resized after construction: m_answer points into its storage.
    Bytes m_bytes;
};

// The block `write` gives in a buffer of `capacity`, cut to its returned length.
Bytes blockOf(ParamWriter write, size_t capacity = 2000) {
    // Each call gets a fresh zeroed buffer, so nothing from an earlier block can show up in a
    // later one. The returned length is checked against the capacity because slice does no range
    // check of its own.
    ParamSizedAnswer answer(capacity);
    const uint32_t n = write(answer);
    EXPECT_LE(n, capacity);
    return slice(answer.bytes(), 0, n);
}

// The lock is a member, so it is taken before SetUp and released after TearDown, and the model
// stays locked for the whole case. m_root is declared after it and is therefore destroyed while
// the lock is still held.
class DeviceParamBlocksTest : public ::testing::Test {
protected:
    zelvo::ModelUniqueLock modelHold{zelvo::modelMutex()};
    void SetUp() override {
        getApplication();
        CDeviceSimulator::resetInstanceForTesting();
        // Fetched after the reset, so the fixture keeps no pointer obtained before it.
        helper = CDeviceSimulatorHelper::getInstance();
        basic().setDefaultParam(false, false, false);
    }
    void TearDown() override { CDeviceSimulator::resetInstanceForTesting(); }
    CBasicData& basic() { return helper->getProcessorParam(); }

    // Adds one binding of `members` ports side by side in a single row; the ports differ just in
    // inputIdx. The id comes from the model, so the first call in a case gives binding 1 and the
    // second binding 2.
    void addBinding(uint8_t members) {
        uint8_t id = 0;
        ASSERT_TRUE(basic().addInputBind(id));
        tagSInputBindInfo bind{};
        bind.w = 3840;
        bind.h = 1080;
        bind.iw = 1920;
        bind.ih = 1080;
        bind.row = 1;
        bind.column = members;
        for (uint8_t i = 0; i < members; ++i) {
            tagSInputBindPortInfo port{};
            port.slot = 16;
            port.boardType = 0x18;
            port.inputType = 0x22;
            port.inputIdx = i;
            port.clipId = 7;
            // Non-zero on purpose: the binding test expects these bytes as zeros in the block.
            port.spare[0] = port.spare[1] = 0xEE;
            port.posWidth = 1920;
            port.signalHeight = 1080;
            bind.ports.push_back(port);
        }
        basic().setInputBindInfo(id, bind);
    }

    zelvotest::TempRoot m_root;
    CDeviceSimulatorHelper* helper = nullptr;
};

}  // namespace

TEST_F(DeviceParamBlocksTest, NetportGroupsFillAsManyRecordsAsTheBufferHolds) {
    tagSNetportGroupInfo g{};
    g.bright = 5000;
    std::memcpy(g.name, "Left", 4);
    g.content[1] = 0x08;  // net port 11
    basic().setNetportGroupInfo(1, g);
    basic().setNetportGroupEnable(1);

    const Bytes full = blockOf(writeNetportGroup);
    // A 32-byte header and six records of 72 bytes: 32 + 6 * 72 = 464, which is 0x01D0 and stands
    // as D0 01 in bytes 6-7. Bytes 12-13 hold the count and byte 14 the enable flag.
    ASSERT_EQ(full.size(), 464u);
    EXPECT_EQ(slice(full, 0, 15), hexBytes("AB AB AB AB 69 00 D0 01 48 00 00 00 06 00 01"));
    EXPECT_EQ(slice(full, 32, 8), hexBytes("10 27 00 00 00 00 00 00")) << "default brightness 10000";
    // Group 1 has the second record, at 104. Its brightness 5000 is 0x1388, sent as 88 13; the
    // name starts at offset 8, and content[1] lands at offset 41.
    const size_t r1 = 32 + 72;
    EXPECT_EQ(slice(full, r1, 2), hexBytes("88 13"));
    EXPECT_EQ(slice(full, r1 + 8, 5), hexBytes("4C 65 66 74 00"));
    EXPECT_EQ(full[r1 + 41], 0x08);
    EXPECT_EQ(u16At(full, 32 + 5 * 72), 10000);

    // 200 - 32 leaves 168 bytes, room for two whole records of 72, so the block ends at 176.
    // Length and count both name the cut block. With 31 bytes not even the header fits and the
    // writer returns 0.
    const Bytes cut = blockOf(writeNetportGroup, 200);
    ASSERT_EQ(cut.size(), 176u);
    EXPECT_EQ(u16At(cut, 6), 176);
    EXPECT_EQ(u16At(cut, 12), 2);
    EXPECT_EQ(blockOf(writeNetportGroup, 31).size(), 0u);
}

TEST_F(DeviceParamBlocksTest, HotBackupCountsEveryPairAndWritesThoseThatFit) {
    const Bytes defaults = blockOf(writeInputHotBackup);
    ASSERT_EQ(defaults.size(), 64u);
    EXPECT_EQ(slice(defaults, 0, 15), hexBytes("AB AB AB AB 8B 00 40 00 10 00 00 00 02 00 00"));
    // Each 16-byte record is four leading bytes and two ports of six bytes; here the ports of a
    // pair differ in their last byte, the input index.
    EXPECT_EQ(slice(defaults, 32, 16), hexBytes("01 00 00 00 10 00 18 00 22 00 10 00 18 00 22 01"));
    EXPECT_EQ(slice(defaults, 48, 16), hexBytes("02 00 00 00 10 00 18 00 20 02 10 00 18 00 20 03"));

    uint8_t id = 0;
    ASSERT_TRUE(basic().addInputHotBackup(id));
    basic().setInputHotBackupGlobalEnable(1);
    // 79 bytes: the header, two records, and one byte less than the third needs. The length drops
    // to 64 while the count stays at 3, so a reader must not work out the size from the count.
    const Bytes cut = blockOf(writeInputHotBackup, 32 + 16 * 2 + 15);
    ASSERT_EQ(cut.size(), 64u);
    EXPECT_EQ(u16At(cut, 12), 3) << "the count names the pair that did not fit";
    EXPECT_EQ(cut[14], 1);
}

TEST_F(DeviceParamBlocksTest, FixedBlocksPutEachFieldInItsPlace) {
    tagSOGEDIDInfo edid{};
    edid.freq = 6000;
    edid.width = 1920;
    edid.height = 1080;
    edid.flags = 0x0203;
    // A marker that must not reach the frame: the two bytes after the flags are expected as zeros.
    edid.carried[0] = edid.carried[1] = 0x55;
    edid.data[0] = 0xAA;
    edid.data[255] = 0xBB;
    basic().setDeviceEdid(edid);
    const Bytes e = blockOf(writeOutputEDID);
    // 36 leading bytes, 10 of fields and 256 of EDID data make 302, or 0x012E. data[255] is thus
    // the last byte, at 301, and a buffer one byte shorter gets nothing at all instead of a cut
    // block.
    ASSERT_EQ(e.size(), 302u);
    EXPECT_EQ(slice(e, 0, 8), hexBytes("AB AB AB AB 6B 00 2E 01"));
    EXPECT_EQ(slice(e, 8, 28), Bytes(28, 0));
    EXPECT_EQ(slice(e, 36, 10), hexBytes("70 17 80 07 38 04 03 02 00 00")) << "record bytes 8-9 are not sent";
    EXPECT_EQ(e[46], 0xAA);
    EXPECT_EQ(e[301], 0xBB);
    EXPECT_EQ(blockOf(writeOutputEDID, 301).size(), 0u);

    basic().setAudioSource(2, {0x0110, 0x18, 1, 0x22, 3});
    basic().setAudioVolume(30, 40);
    basic().setAppliedAudioSource(1, {0x0011, 0x19, 2, 0x20, 4});
    const Bytes a = blockOf(writeAudio);
    ASSERT_EQ(a.size(), 66u);
    EXPECT_EQ(slice(a, 4, 8), hexBytes("71 00 42 00 3A 00 00 00"));
    // The set source comes first: index 2, then 0x0110 low byte first, then its other four fields.
    // The volumes 30 and 40 follow as 1E and 28 with a zero byte between them. The applied source
    // fills the last seven bytes, from 59, in the same field order.
    EXPECT_EQ(slice(a, 32, 10), hexBytes("02 10 01 18 01 22 03 1E 00 28"));
    EXPECT_EQ(slice(a, 42, 17), Bytes(17, 0));
    EXPECT_EQ(slice(a, 59, 7), hexBytes("01 11 00 19 02 20 04"));

    tagSCustomProductType type{};
    type.enable = 1;
    // Copies 17 letters without the terminating NUL, so the check below shows that the 17th name
    // byte is sent as well.
    std::memcpy(type.name, "ABCDEFGHIJKLMNOPQ", 17);
    helper->getDeviceSecurityInfo().setCustomProductTypeName(type);
    helper->getDeviceSecurityInfo().setCustomProductTypeEnable(1);
    const Bytes c = blockOf(writeCustomProductType);
    ASSERT_EQ(c.size(), 50u);
    EXPECT_EQ(slice(c, 4, 8), hexBytes("7E 00 32 00 12 00 00 00"));
    EXPECT_EQ(c[32], 1);
    EXPECT_EQ(slice(c, 33, 17), Bytes(type.name, type.name + 17));
}

TEST_F(DeviceParamBlocksTest, OnvifScanEntriesAreAddressesInAscendingOrder) {
    const Bytes empty = blockOf(writeONVIFScanInfo);
    ASSERT_EQ(empty.size(), 32u);
    EXPECT_EQ(slice(empty, 4, 10), hexBytes("88 00 20 00 04 00 00 00 00 00"));

    auto& found = helper->getIpcManageInfo().onvifScanResult;
    found = {"10.0.0.2", "9.1.2.3", "192.168.1.20", "not an address"};
    const Bytes b = blockOf(writeONVIFScanInfo);
    ASSERT_EQ(b.size(), 44u);
    EXPECT_EQ(u16At(b, 12), 3);
    EXPECT_EQ(slice(b, 32, 12), hexBytes("09 01 02 03 0A 00 00 02 C0 A8 01 14"));
    // One whole address and three bytes of the next. Unlike the hot-backup block, the count drops
    // along with the length.
    const Bytes cut = blockOf(writeONVIFScanInfo, 32 + 4 + 3);
    ASSERT_EQ(cut.size(), 36u);
    EXPECT_EQ(u16At(cut, 12), 1) << "the count names only what was written";
}

TEST_F(DeviceParamBlocksTest, CodesWithoutContentWriteNothing) {
    for (uint16_t code : {0x6c, 0x7f, 0xa3, 0xf2}) {
        ParamSizedAnswer answer(2000);
        EXPECT_EQ(getDataBlockHandler(code)(answer), 0u) << std::hex << code;
        // Comparing the whole buffer shows that not even a header was left behind, which the
        // returned 0 alone would not prove.
        EXPECT_EQ(answer.bytes(), Bytes(2000, 0));
    }
    EXPECT_EQ(getDataBlockName(0xf2), "DB_BoardWrongCodeRate Done");
    EXPECT_EQ(getDataBlockHandler(0x8b), &writeInputHotBackup);
    EXPECT_EQ(getDataBlockHandler(0x7b), &writeInputGroup);
}

TEST_F(DeviceParamBlocksTest, WithoutBindingsOrGroupsTheBlocksAreHeadersOnly) {
    struct Case {
        ParamWriter write;
        const char* block;
    } cases[] = {
        {writeInputBindingNum, "AB AB AB AB 82 00 10 00 00 00 00 00 00 00 00 00"},
        {writeInputGroupNum, "AB AB AB AB 83 00 10 00 00 00 00 00 00 00 00 00"},
        {writeInputBinding, "AB AB AB AB 7A 00 20 00 18 00 00 00 00 00 00 00"},
        {writeInputGroup, "AB AB AB AB 7B 00 20 00 06 00 00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        const Bytes b = blockOf(c.write);
        // Guards the iterator arithmetic below, which needs at least 16 bytes. Anything after the
        // first 16 must be zero.
        ASSERT_GE(b.size(), 16u) << c.block;
        EXPECT_EQ(slice(b, 0, 16), hexBytes(c.block));
        EXPECT_EQ(Bytes(b.begin() + 16, b.end()), Bytes(b.size() - 16, 0));
    }
}

TEST_F(DeviceParamBlocksTest, BindingRecordsCarryTheirPortsAndStopAtTheCapacity) {
    addBinding(4);
    addBinding(1);
    const Bytes b = blockOf(writeInputBinding);
    // A record is 60 bytes plus 24 for each port: 60 + 4 * 24 = 156 for the first binding and 60 +
    // 24 = 84 for the second.
    ASSERT_EQ(b.size(), 32u + 156 + 84);
    EXPECT_EQ(b[12], 2);
    EXPECT_EQ(b[32], 1);
    EXPECT_EQ(b[32 + 33], 4);
    EXPECT_EQ(slice(b, 32 + 40, 20), hexBytes("00 0F 00 00 38 04 00 00 80 07 00 00 38 04 00 00 01 00 04 00"));
    // The second port, 24 bytes after the first, which begins at offset 60 of the record. Its
    // index 1 is the fifth byte, and the 0xEE spares after clip id 7 are 00 00.
    EXPECT_EQ(slice(b, 32 + 60 + 24, 24),
              hexBytes("10 00 18 22 01 07 00 00 80 07 00 00 00 00 00 00 00 00 00 00 38 04 00 00"))
        << "the unused bytes of a port go out as zeros";
    EXPECT_EQ(b[32 + 156], 2);

    // One byte short of the second record, so that record is dropped whole and the count falls to
    // 1.
    const Bytes cut = blockOf(writeInputBinding, 32 + 156 + 83);
    ASSERT_EQ(cut.size(), 32u + 156);
    EXPECT_EQ(cut[12], 1);

    // The number block has a 16-byte header and one byte for each id. With 17 bytes, the length
    // (0x11) and the count (1) describe what was written, although two bindings exist.
    const Bytes ids = blockOf(writeInputBindingNum, 17);
    EXPECT_EQ(ids, hexBytes("AB AB AB AB 82 00 11 00 00 00 00 00 01 00 00 00 01")) << "one id fits";
}

TEST_F(DeviceParamBlocksTest, GroupRecordsLeaveTheBoardIndexOut) {
    uint8_t id = 0;
    ASSERT_TRUE(basic().addInputGroup(id));
    uint8_t name[32] = {'G', '1'};
    basic().setInputGroupName(id, name);
    tagSInputGroupInfo members{};
    // The third value of each member, 5 or 6, is the board index. It is absent from the expected
    // bytes, where a zero follows the board type.
    members.members = {{16, 0x18, 5, 0x22, 0}, {16, 0x18, 5, 0x22, 1}, {17, 0x19, 6, 0x20, 2}};
    basic().setInputGroupMembers(id, members);
    ASSERT_TRUE(basic().addInputGroup(id));

    const Bytes b = blockOf(writeInputGroup);
    // A record is 40 bytes plus 6 for each member: 40 + 3 * 6 = 58 for the first group, and 40 for
    // the second, which has none and so starts at 32 + 58 = 90.
    ASSERT_EQ(b.size(), 32u + 58 + 40);
    EXPECT_EQ(b[12], 2);
    EXPECT_EQ(slice(b, 32, 10), hexBytes("01 03 00 00 00 00 00 00 47 31"));
    EXPECT_EQ(slice(b, 72, 18), hexBytes("10 00 18 00 22 00 10 00 18 00 22 01 11 00 19 00 20 02"));
    EXPECT_EQ(slice(b, 90, 2), hexBytes("02 00"));

    const Bytes ids = blockOf(writeInputGroupNum);
    EXPECT_EQ(ids, hexBytes("AB AB AB AB 83 00 12 00 00 00 00 00 02 00 00 00 01 02"));
}
