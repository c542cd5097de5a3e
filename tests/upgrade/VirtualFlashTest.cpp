// The host's flash command on the main ARM board's virtual flash, on a data
// root: the executable and the project file are replaced only by a transfer
// whose pages came in order and whose check matched, the system partition
// is writable only between the erase and the check, and the files the
// transfer leaves are not writable by others.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/DeviceRoot.h"
#include "platform/ShellRunner.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/FlashCommandBytes.h"
#include "tests/support/RunningService.h"
#include "tests/support/TestSupport.h"
#include "upgrade/CFlashOperation.h"

namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Prepares a temporary root with an old executable and an old project file, and offers helpers
// that play the host's side of a transfer: erase, pages in order, then the check. The commands go
// straight to the flash operation, without a network.
class VirtualFlash : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root.at("/system/bin"));
        std::filesystem::create_directories(root.at("/data/local"));
        std::ofstream(root.at("/system/bin/mirsent")) << "the old executable";
        project.resize(2000);
        // The bytes wrap at 256, which gives binary content with zero bytes and line ends in it;
        // hence the binary mode when the file is written.
        for (size_t i = 0; i < project.size(); ++i) project[i] = static_cast<char>(i * 7);
        std::ofstream(root.at("/data/local/OmbrelProject"), std::ios::binary) << project;
        image.resize(64 * 1024);
        // 13 is odd, so the pattern runs through all 256 byte values and then repeats. Every
        // 1024-byte page of the image is therefore the same, which the sequence test relies on.
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 5);
        crc = static_cast<uint32_t>(::crc32(0, image.data(), static_cast<uInt>(image.size())));
    }

    // The flash operation is a single instance shared by the tests, so what one transfer leaves in
    // it meets the next; each test begins with an erase of the range it writes.
    void send(const std::vector<uint8_t>& command) {
        CFlashOperation::getInstance()->dealHostFlashCommand(command.size(), command, 1, 7, nullptr);
    }
    // Sub-command 36 announces the whole image at address 0, then 134 carries it in 64 pages of
    // 1024 bytes with rising addresses.
    void eraseAndWriteExecutable() {
        send(zelvotest::virtualFlashCommand(36, 0, static_cast<uint32_t>(image.size())));
        for (uint32_t at = 0; at < image.size(); at += 1024) send(zelvotest::virtualFlashCommand(134, at, 1024, &image[at], 1024));
    }
    // Sub-command 4 ends the transfer. Its length covers the whole image, and its data are the
    // four bytes of the expected CRC in the machine's own byte order.
    void checkExecutable(uint32_t expected) {
        send(zelvotest::virtualFlashCommand(4, 0, static_cast<uint32_t>(image.size()),
                                 reinterpret_cast<const uint8_t*>(&expected), sizeof expected));
    }
    std::string imageText() const { return std::string(image.begin(), image.end()); }

    zelvotest::TempRoot root;
    std::string project;
    std::vector<uint8_t> image;
    uint32_t crc = 0;
};

}  // namespace

TEST_F(VirtualFlash, AMatchingCheckReplacesTheExecutableAndAWrongOneKeepsIt) {
    eraseAndWriteExecutable();
    checkExecutable(crc);
    EXPECT_EQ(fileText(root.at("/system/bin/mirsent")), imageText());
    struct stat st {};
    ASSERT_EQ(::stat(root.at("/system/bin/mirsent").c_str(), &st), 0);
    // The mask 022 picks the write bits of group and others; the owner's bits are left open here.
    EXPECT_EQ(st.st_mode & 022, 0u) << "writable by group or others";
    // The whole list is compared, so the 64 pages in between must not add commands: one remount
    // for writing, then a sync, the remount for reading and a last sync.
    EXPECT_EQ(platform::recordedCommands(),
              (std::vector<std::string>{"mount -o rw,remount /", "sync", "mount -o ro,remount /", "sync"}));

    // The second transfer carries different bytes; with the same image a wrongly accepted transfer
    // would look just like a refused one.
    std::reverse(image.begin(), image.end());
    eraseAndWriteExecutable();
    checkExecutable(crc ^ 1);
    // Reversing a second time restores the first image, so imageText() is again what the good
    // transfer installed.
    std::reverse(image.begin(), image.end());
    EXPECT_EQ(fileText(root.at("/system/bin/mirsent")), imageText()) << "the executable of the good transfer stays";
    EXPECT_FALSE(std::filesystem::exists(root.at("/system/bin/mirsentTemp")));
    EXPECT_EQ(platform::recordedCommands().back(), "sync");
    // A failed check must close the partition as well: the last two commands are the read-only
    // remount and its sync.
    EXPECT_EQ(platform::recordedCommands().at(platform::recordedCommands().size() - 2), "mount -o ro,remount /");
}

TEST_F(VirtualFlash, APageOutOfSequenceFailsTheTransfer) {
    send(zelvotest::virtualFlashCommand(36, 0, static_cast<uint32_t>(image.size())));
    // All pages hold the same bytes, so the swap does not change the content and the CRC still
    // matches. Only the order of the addresses can make this transfer fail.
    for (uint32_t at : {0u, 2048u, 1024u})  // the second and third page swapped
        send(zelvotest::virtualFlashCommand(134, at, 1024, &image[at], 1024));
    // The remaining pages follow in order up to the end, so the full length arrives and the swap
    // is the one irregularity.
    for (uint32_t at = 3072; at < image.size(); at += 1024) send(zelvotest::virtualFlashCommand(134, at, 1024, &image[at], 1024));
    checkExecutable(crc);
    EXPECT_EQ(fileText(root.at("/system/bin/mirsent")), "the old executable");
    EXPECT_FALSE(std::filesystem::exists(root.at("/system/bin/mirsentTemp")));
    EXPECT_EQ(platform::recordedCommands().back(), "sync");
}

TEST_F(VirtualFlash, TheProjectFileStaysUntilItsOwnCheckPasses) {
    // Addresses from 0xA00000 belong to the project file. The erase names 4096 bytes while only
    // 512 follow, so the check has to go by what was written and not by the erased size.
    send(zelvotest::virtualFlashCommand(36, 0xA00000, 0x1000));
    EXPECT_EQ(fileText(root.at("/data/local/OmbrelProject")), project) << "the erase keeps the project";
    std::vector<uint8_t> next(512, 0x42);
    // The last byte makes the two pages differ, so the CRC also depends on which page comes first.
    next[511] = 1;
    send(zelvotest::virtualFlashCommand(133, 0xA00000, 256, next.data(), 256));
    send(zelvotest::virtualFlashCommand(133, 0xA00100, 256, next.data() + 256, 256));
    // A write whose length does not fit its sub-command is ignored.
    send(zelvotest::virtualFlashCommand(133, 0xA00200, 1024, next.data(), 256));
    EXPECT_EQ(fileText(root.at("/data/local/OmbrelProject")), project) << "before the check";
    // Covers the two accepted pages only. Had the ill-fitting third write been counted, a check
    // over 512 bytes would no longer pass.
    const uint32_t nextCrc = static_cast<uint32_t>(::crc32(0, next.data(), 512));
    send(zelvotest::virtualFlashCommand(4, 0xA00000, 512, reinterpret_cast<const uint8_t*>(&nextCrc), 4));
    EXPECT_EQ(fileText(root.at("/data/local/OmbrelProject")), std::string(next.begin(), next.end()));
    struct stat st {};
    ASSERT_EQ(::stat(root.at("/data/local/OmbrelProject").c_str(), &st), 0);
    // Compared in full, unlike the executable's mode: read and write for the owner, read for the
    // rest.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(platform::recordedCommands().empty()) << "the project range leaves the system partition alone";
}

// The same through the host port of the running service: the executable is
// replaced, the shell log shows the partition writable only around the
// transfer, and a read of the project range answers on the host's link.
TEST(VirtualFlashService, AHostRewritesTheExecutableAndReadsTheProjectBack) {
    zelvotest::RunningService service;
    ASSERT_TRUE(service.ready());
    const std::string root = service.rootPath();
    std::filesystem::create_directories(root + "/system/bin");
    std::filesystem::create_directories(root + "/data/local");
    std::ofstream(root + "/system/bin/mirsent") << "the old executable";
    std::string project(1000, '\0');
    for (size_t i = 0; i < project.size(); ++i) project[i] = static_cast<char>(i * 3 + 1);
    std::ofstream(root + "/data/local/OmbrelProject", std::ios::binary) << project;
    std::vector<uint8_t> image(64 * 1024);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 11 + 3);
    const uint32_t crc = static_cast<uint32_t>(::crc32(0, image.data(), static_cast<uInt>(image.size())));

    zelvotest::TcpHostClient host(service.tcpPort());
    ASSERT_TRUE(host.connected());
    // Wraps a flash command in a host frame, sends it and hands back the reply. The transfer steps
    // drop the reply; the read-back at the end needs it.
    auto flash = [&](const std::vector<uint8_t>& command) { return zelvotest::exchange(host, hostframes::command(0x000600, command)); };
    flash(zelvotest::virtualFlashCommand(36, 0, static_cast<uint32_t>(image.size())));
    for (uint32_t at = 0; at < image.size(); at += 1024) flash(zelvotest::virtualFlashCommand(134, at, 1024, &image[at], 1024));
    flash(zelvotest::virtualFlashCommand(4, 0, static_cast<uint32_t>(image.size()), reinterpret_cast<const uint8_t*>(&crc), 4));
    EXPECT_EQ(fileText(root + "/system/bin/mirsent"), std::string(image.begin(), image.end()));
    EXPECT_FALSE(std::filesystem::exists(root + "/system/bin/mirsentTemp"));
    const std::string shellLog = fileText(root + "/platform/shell-commands.log");
    // find() gives the first occurrence of each command, so this compares the first opening of the
    // partition with the first closing.
    const size_t rw = shellLog.find("mount -o rw,remount /");
    const size_t ro = shellLog.find("mount -o ro,remount /");
    ASSERT_NE(rw, std::string::npos);
    ASSERT_NE(ro, std::string::npos);
    EXPECT_LT(rw, ro);

    // Sub-command 67 reads 256 bytes of the project. The reply carries them behind an 8-byte head,
    // 264 bytes in all; low byte first that is 0x08 in byte 3 and 0x01 in byte 4.
    const zelvotest::Bytes reply = flash(zelvotest::virtualFlashCommand(67, 0xA00000, 256));
    ASSERT_GE(reply.size(), 264u) << "the read-back reply";
    EXPECT_EQ(reply[0], 7);
    EXPECT_EQ(reply[3] | reply[4] << 8, 264);
    // The project was never written here, so the reply must show the start of the file as it lay
    // on disk, untouched by the transfer of the executable.
    EXPECT_EQ(std::string(reply.begin() + 8, reply.begin() + 264), project.substr(0, 256));
}

// A check passes only over exactly the bytes written since the erase, and
// transfers of the executable and the project file, interleaved, each check
// their own bytes.
TEST(VirtualFlashService, OnlyACheckOverEveryWrittenByteInstallsAndRangesInterleave) {
    zelvotest::RunningService service;
    ASSERT_TRUE(service.ready());
    const std::string root = service.rootPath();
    std::filesystem::create_directories(root + "/system/bin");
    std::filesystem::create_directories(root + "/data/local");
    std::ofstream(root + "/system/bin/mirsent") << "the old executable";
    std::ofstream(root + "/data/local/OmbrelProject") << "the old project";
    std::vector<uint8_t> image(4096);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 5 + 1);
    // CRC over the first n bytes, so a case can name a CRC that is right for a shorter stretch
    // than was written.
    auto crcOf = [&](size_t n) { return static_cast<uint32_t>(::crc32(0, image.data(), static_cast<uInt>(n))); };

    zelvotest::TcpHostClient host(service.tcpPort());
    ASSERT_TRUE(host.connected());
    auto flash = [&](const std::vector<uint8_t>& command) { zelvotest::exchange(host, hostframes::command(0x000600, command)); };
    auto check = [&](uint32_t address, uint32_t length, uint32_t crc) {
        flash(zelvotest::virtualFlashCommand(4, address, length, reinterpret_cast<const uint8_t*>(&crc), 4));
    };
    struct Case {
        const char* what;
        uint32_t address, length, crc;
    };
    // Each case is wrong in its own way. The first has the right CRC for 1024 bytes but leaves
    // 3072 unchecked. The second would match trivially, as the CRC-32 of no bytes is 0. The third
    // claims 4097 bytes where 4096 came. The last ends at the right place, 1024 + 3072 = 4096, but
    // starts a page late.
    for (const Case& c : {Case{"the first page only", 0, 1024, crcOf(1024)}, Case{"length 0, CRC 0", 0, 0, 0},
                          Case{"one byte more", 0, 4097, crcOf(4096)}, Case{"from the second page", 1024, 3072, 0}}) {
        SCOPED_TRACE(c.what);
        // Every case begins with a new erase and a full, ordered write, so the check alone is at
        // fault and no earlier refusal plays in.
        flash(zelvotest::virtualFlashCommand(36, 0, 4096));
        for (uint32_t at = 0; at < image.size(); at += 1024)
            flash(zelvotest::virtualFlashCommand(134, at, 1024, &image[at], 1024));
        check(c.address, c.length, c.crc);
        EXPECT_EQ(fileText(root + "/system/bin/mirsent"), "the old executable");
        EXPECT_FALSE(std::filesystem::exists(root + "/system/bin/mirsentTemp"));
    }

    std::vector<uint8_t> next(1024, 0x5A);
    const uint32_t nextCrc = static_cast<uint32_t>(::crc32(0, next.data(), 1024));
    flash(zelvotest::virtualFlashCommand(36, 0, 4096));
    // Both ranges are open at once from here on; the second erase must not reset the progress of
    // the first.
    flash(zelvotest::virtualFlashCommand(36, 0xA00000, 1024));
    for (uint32_t at = 0; at < image.size(); at += 1024) {
        flash(zelvotest::virtualFlashCommand(134, at, 1024, &image[at], 1024));
        // The project page falls between the executable's second and third page. If both ranges
        // shared one expected address or one running CRC, this page would break the executable's
        // sequence.
        if (at == 1024) flash(zelvotest::virtualFlashCommand(134, 0xA00000, 1024, next.data(), 1024));
    }
    check(0, 4096, crcOf(4096));
    // Comes after the executable has been installed, so finishing one transfer must leave the
    // other's state alone.
    check(0xA00000, 1024, nextCrc);
    EXPECT_EQ(fileText(root + "/system/bin/mirsent"), std::string(image.begin(), image.end()));
    EXPECT_EQ(fileText(root + "/data/local/OmbrelProject"), std::string(next.begin(), next.end()));
}
