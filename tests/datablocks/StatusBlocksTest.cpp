// The operation status blocks written from the model: upgrade, U-disk,
// start-up, health and other-operation blocks, whole and in short buffers.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/ModelLock.h"
#include "datablocks/CActiveUploadData.h"
#include "datablocks/StatusBlocks.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CHardwareMonitor.h"
#include "device/COutputGroup.h"
#include "tests/datablocks/FrameBytes.h"
#include "tests/support/HostClient.h"
#include "tests/support/TestSupport.h"

using namespace framebytes;

namespace {

// An answer over a buffer of its own that asks for the given operation kinds
// and names the given output groups.
class StatusAnswer : public CActiveUploadData {
public:
    // The buffer starts zero-filled, so any byte that a writer leaves alone reads 0 in the checks.
    // The base class gets an empty block and session 0, and its answer pointer and size are then
    // aimed at this buffer.
    explicit StatusAnswer(size_t size, std::vector<uint8_t> kinds = {}, std::vector<COutputGroup*> groups = {})
        : CActiveUploadData(tagSResolvedUploadBlock{}, 0), m_bytes(size, 0), m_kinds(std::move(kinds)),
          m_groups(std::move(groups)) {
        // The pointer goes straight into the storage of m_bytes, so that vector must keep its size
        // for the life of the object. A resize could move the storage and leave the writers with
        // an address that is no longer theirs.
        m_answer = m_bytes.data();
        m_answerSize = m_bytes.size();
    }
    // Hands back the kinds given to the constructor in their order. The order matters to the tests
    // below, because the records are written in it and one record can end the block.
    bool getProcessIds(std::vector<uint8_t>& ids) override {
        ids = m_kinds;
        return true;
    }
    std::vector<COutputGroup*> getOutputGroups() override { return m_groups; }

    // The block as written (`length` bytes).
    Bytes block(uint32_t length) const { return Bytes(m_bytes.begin(), m_bytes.begin() + length); }

private:
    std::vector<uint8_t> m_bytes;
    std::vector<uint8_t> m_kinds;
    std::vector<COutputGroup*> m_groups;
};

template <class F>
void withHelper(F&& f) {
    // The lock object lives until f has returned, so the whole callback runs under the model lock.
    zelvo::ModelLock lock(zelvo::modelMutex());
    f(*CDeviceSimulatorHelper::getInstance());
}

// Checks the 8-byte head shared by the blocks: four 0xAB bytes, the code at 4 and the length at 6.
// The length counts the head too, so a block of 160 bytes carries 160 and not 152.
void expectPrefix(const Bytes& b, uint16_t code, size_t length) {
    // A failed ASSERT returns from this helper only. The calling test goes on, so a caller that
    // indexes into the block needs a size check of its own.
    ASSERT_GE(b.size(), 8u);
    EXPECT_EQ(slice(b, 0, 4), (Bytes{0xAB, 0xAB, 0xAB, 0xAB}));
    EXPECT_EQ(u16At(b, 4), code);
    EXPECT_EQ(u16At(b, 6), length);
}

// The block of `code` as the running service answers a block read (F1 frame,
// 8-byte header); empty when no answer came.
Bytes readStatusBlock(zelvotest::TcpHostClient& host, uint16_t code, size_t blockSize) {
    Bytes request = zelvotest::hexBytes("01 00 00 18 00 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 00 00 00 00");
    // The code goes in low byte first: 0x80 gives 80 00 in bytes 22 and 23.
    request[22] = static_cast<uint8_t>(code);
    request[23] = static_cast<uint8_t>(code >> 8);
    if (!host.send(request)) return {};
    // The answer is the block behind 8 header bytes, so a 20-byte block needs 28 received bytes.
    // Any other count becomes an empty result, which the callers recognise by its size.
    const Bytes frame = host.receive(blockSize + 8, std::chrono::seconds(60));
    return frame.size() == blockSize + 8 ? slice(frame, 8, blockSize) : Bytes{};
}

}  // namespace

TEST(StatusBlocksInService, StartupProgressAndUpgradeStatusAfterStartup) {
    zelvotest::TempRoot root;
    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
    const int port = zelvotest::tcpPortOf(zelvo);
    ASSERT_GT(port, 0) << zelvo.output();
    ASSERT_TRUE(zelvo.waitForOutput("setDeviceParamReady ready", std::chrono::seconds(120))) << zelvo.output();
    Bytes progress;
    // The start-up job reaches 10000 shortly after the device is ready.
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        // Each attempt opens its own connection, so a late answer to an earlier attempt cannot be
        // read as the answer to this one.
        zelvotest::TcpHostClient host(port);
        progress = readStatusBlock(host, 0x80, 20);
        // The size is tested first, so the slice is not taken from an empty block. The last two
        // bytes, 10 27, are 0x2710 = 10000, low byte first.
        return progress.size() == 20 && slice(progress, 16, 4) == zelvotest::hexBytes("00 01 10 27");
    })) << zelvo.output();
    expectPrefix(progress, 0x80, 20);

    zelvotest::TcpHostClient host(port);
    const Bytes upgrade = readStatusBlock(host, 0x6d, 160);
    // expectPrefix cannot stop this test, so the size is asserted here before bytes 32 to 37 are
    // sliced out.
    ASSERT_EQ(upgrade.size(), 160u);
    expectPrefix(upgrade, 0x6d, 160);
    EXPECT_EQ(slice(upgrade, 32, 6), Bytes({'f', 't', 'p', ':', '/', '/'}));
}

TEST(StatusBlocks, UpgradeBlocksWithoutAFileOrAUDisk) {
    StatusAnswer answer(2000);
    const uint32_t n = writeUpgradeStatus(answer);
    ASSERT_EQ(n, 160u);
    Bytes b = answer.block(n);
    expectPrefix(b, 0x6d, 160);
    EXPECT_EQ(b[8], 12);
    EXPECT_EQ(b[12], 0);
    EXPECT_EQ(b[13], 255);  // no file
    EXPECT_EQ(b[14], 0);
    // The text is read up to its first zero byte, so the size checked below is that of the text
    // without its padding.
    const std::string ftp(reinterpret_cast<const char*>(&b[32]));
    EXPECT_EQ(ftp.rfind("ftp://", 0), 0u);
    EXPECT_TRUE(ftp.ends_with("/program/"));
    EXPECT_LE(ftp.size(), 32u);

    StatusAnswer info(2000);
    ASSERT_EQ(writeUpgradeFwInfo(info), 32u);
    b = info.block(32);
    expectPrefix(b, 0x6e, 32);
    EXPECT_EQ(b[13], 1);  // no U disk
    EXPECT_EQ(b[15], 255);
    EXPECT_EQ(b[19], 1);

    StatusAnswer names(2000);
    ASSERT_EQ(writeUDiskFileName(names), 32u);
    b = names.block(32);
    expectPrefix(b, 0x6f, 32);
    EXPECT_EQ(u32At(b, 8), 100u);

    StatusAnswer tooShort(159);  // the fixed part does not fit: nothing
    EXPECT_EQ(writeUpgradeStatus(tooShort), 0u);
}

TEST(StatusBlocks, StartupProgressDuringAndAfterStartup) {
    // Work 1 being busy decides bytes 16 and 17, FF 00 while it runs and 00 01 once it is done.
    // The progress follows low byte first: 4200 is 0x1068 and gives 68 10, 10000 is 0x2710 and
    // gives 10 27.
    struct Case {
        bool busy;
        uint16_t progress;
        const char* bytes16to19;
    } cases[] = {{true, 4200, "FF 00 68 10"}, {false, 10000, "00 01 10 27"}};
    for (const Case& c : cases) {
        withHelper([&](CDeviceSimulatorHelper& h) {
            h.setWorkBusy(1, c.busy);
            h.setStartupProgress(c.progress);
        });
        StatusAnswer answer(2000);
        ASSERT_EQ(writeDeviceStartupProgress(answer), 20u);
        const Bytes b = answer.block(20);
        expectPrefix(b, 0x80, 20);
        EXPECT_EQ(slice(b, 16, 4), zelvotest::hexBytes(c.bytes16to19)) << c.busy;
    }
    // The helper is one instance shared by the tests of this program, so the busy mark is taken
    // back in case a failed assertion left the loop with it set.
    withHelper([](CDeviceSimulatorHelper& h) { h.setWorkBusy(1, false); });
}

TEST(StatusBlocks, MonitoringBlockWithTwoStorageKinds) {
    CHardwareMonitor* monitor = nullptr;
    withHelper([&](CDeviceSimulatorHelper& h) { monitor = &h.getHardwareMonitor(); });
    monitor->setBackupStorageBytes(3u << 20);  // 3 MiB used of the default 1024 MiB
    monitor->setImageLibStorageBytes(100u << 20, 25u << 20);

    StatusAnswer answer(2000);
    const uint32_t n = writeDeviceMonitoringInfo(answer);
    ASSERT_EQ(n, 131u);
    const Bytes b = answer.block(n);
    expectPrefix(b, 0x89, 131);
    // The word at 8 counts what follows the 8-byte head: 131 - 8 = 123.
    EXPECT_EQ(u32At(b, 8), 123u);
    // Nothing read yet: the temperature failed, no figures.
    EXPECT_EQ(b[36], 2);
    EXPECT_EQ(u16At(b, 37), 0);
    EXPECT_EQ(b[47], 0x1F);
    EXPECT_EQ(slice(b, 48, 8), zelvotest::hexBytes("26 02 96 00 26 02 00 00"));  // 550 150 550 0
    EXPECT_EQ(slice(b, 64, 8), Bytes(8, 0));
    EXPECT_EQ(b[72], 2);
    EXPECT_EQ(slice(b, 73, 8), Bytes(8, 0));
    EXPECT_EQ(b[97], 1);
    EXPECT_EQ(slice(b, 98, 8), zelvotest::hexBytes("01 F4 01 00 00 B0 36 00"));
    EXPECT_EQ(b[114], 2);
    // Storage figures are in tenths of a MiB: 3 MiB is 30 = 0x001E, written 1E 00, and the default
    // 1024 MiB is 10240 = 0x2800, written 00 28.
    EXPECT_EQ(slice(b, 115, 8), zelvotest::hexBytes("02 01 00 00 1E 00 00 28"));  // 30 of 10240
    EXPECT_EQ(slice(b, 123, 8), zelvotest::hexBytes("03 01 00 00 FA 00 E8 03"));  // 250 of 1000

    // Short buffers: never written past, the counts say what was written.
    for (size_t size : {130u, 114u, 97u, 80u}) {
        StatusAnswer small(size);
        const uint32_t m = writeDeviceMonitoringInfo(small);
        EXPECT_LE(m, size);
        if (m) {
            EXPECT_EQ(u16At(small.block(m), 6), m) << size;
        }
    }
}

TEST(StatusBlocks, OtherOperationRecordsAndWhereTheyStop) {
    withHelper([](CDeviceSimulatorHelper& h) {
        // The shift binds before the or, so 255 lands in the low half and 4000 in the high half.
        // Written low byte first this is FF 00 A0 0F, as the record of kind 3 shows below.
        h.getProcessorParam().setProcessState(3, 255 | 4000u << 16);
        h.getProcessorParam().setEdidTargetVideo(tagSVideoId{0x10, 0x18, 0, 0x22, 1});
    });
    {
        // No background image under way: the first record ends the block.
        StatusAnswer answer(2000, {16, 3});
        const uint32_t n = writeDeviceOtherProcessInfo(answer);
        ASSERT_EQ(n, 52u);
        const Bytes b = answer.block(n);
        expectPrefix(b, 0x8a, 52);
        EXPECT_EQ(u32At(b, 8), 20u);
        // The count at 12 is that of the kinds asked for, 2, while the word at 8 covers only the
        // one 20-byte record that was written. A reader must not take the count as the number of
        // records present.
        EXPECT_EQ(u16At(b, 12), 2);
        EXPECT_EQ(b[32], 16);
    }
    {
        StatusAnswer answer(2000, {3, 12, 9});
        const uint32_t n = writeDeviceOtherProcessInfo(answer);
        // A 32-byte head and three records of 20 bytes give 92, with the records starting at 32,
        // 52 and 72.
        ASSERT_EQ(n, 92u);
        const Bytes b = answer.block(n);
        EXPECT_EQ(slice(b, 32, 8), zelvotest::hexBytes("03 00 00 00 FF 00 A0 0F"));
        // The target video set above begins 8 bytes into its record, at byte 60, with its first
        // two fields as 16-bit words.
        EXPECT_EQ(slice(b, 52, 14), zelvotest::hexBytes("0C 00 00 00 00 00 00 00 10 00 18 00 22 01"));
        EXPECT_EQ(b[72], 9);
        EXPECT_EQ(u32At(b, 76), 0u);  // a kind without a state
    }
    {
        StatusAnswer answer(60, {3, 12, 9});  // room for one record
        // The head and one record take 52 of the 60 bytes. A second record would end at 72, so it
        // is left out whole instead of being cut.
        EXPECT_EQ(writeDeviceOtherProcessInfo(answer), 52u);
    }
}
