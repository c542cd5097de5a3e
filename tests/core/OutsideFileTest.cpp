// Files from outside (a U disk, a web folder): only a regular file of its
// own within its bound is opened and copied; links, devices, FIFOs and files
// past the bound or the target's room are refused with a log line, and a
// copy ends when the service stops.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "core/ApplicationParts.h"
#include "core/CFileUtils.h"
#include "core/OutsideFile.h"
#include "tests/support/ChangingSource.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using zelvo::SOutsidePath;
using zelvotest::TempRoot;

TEST(OutsideFile, OnlyARegularFileOfItsOwnWithinItsBoundIsOpenedOrCopied) {
    TempRoot root;
    const std::string disk = root.at("/disk");
    fs::create_directories(disk + "/rcvcmd");
    zelvotest::writeFile(disk + "/rcvcmd/good.rcvcmd", "send 01 02\n");
    zelvotest::writeFile(root.at("/secret"), "not the disk's");
    fs::create_symlink(root.at("/secret"), disk + "/rcvcmd/link.rcvcmd");
    fs::create_symlink("/dev/zero", disk + "/rcvcmd/zero.rcvcmd");
    ASSERT_EQ(::mkfifo((disk + "/rcvcmd/fifo.rcvcmd").c_str(), 0644), 0);
    fs::create_directories(disk + "/rcvcmd/dir.rcvcmd");
    {
        // Sparse: 3 GiB declared, no disk taken.
        zelvotest::writeFile(disk + "/rcvcmd/huge.rcvcmd", "");
        ASSERT_EQ(::truncate((disk + "/rcvcmd/huge.rcvcmd").c_str(), 3ll << 30), 0);
    }
    fs::create_directories(root.at("/elsewhere"));
    zelvotest::writeFile(root.at("/elsewhere/good.rcvcmd"), "send 03\n");
    fs::create_symlink(root.at("/elsewhere"), disk + "/linked");

    struct Case {
        const char* what;
        SOutsidePath source;
        int error;       // 0: copied
        const char* line;  // the refusal's reason as logged
    };
    const Case cases[] = {
        {"a regular file", {disk, "rcvcmd/good.rcvcmd"}, 0, nullptr},
        {"a regular file named whole", {"", disk + "/rcvcmd/good.rcvcmd"}, 0, nullptr},
        {"a link to a file elsewhere", {disk, "rcvcmd/link.rcvcmd"}, ELOOP, "it is a link"},
        {"a link to /dev/zero", {disk, "rcvcmd/zero.rcvcmd"}, ELOOP, "it is a link"},
        {"a link named whole", {"", disk + "/rcvcmd/zero.rcvcmd"}, ELOOP, "it is a link"},
        {"a FIFO (its open must not block)", {disk, "rcvcmd/fifo.rcvcmd"}, EINVAL, "it is no regular file"},
        {"a folder", {disk, "rcvcmd/dir.rcvcmd"}, EINVAL, "it is no regular file"},
        {"3 GiB, past the bound", {disk, "rcvcmd/huge.rcvcmd"}, EFBIG, "3221225472 bytes, beyond the limit of 1024"},
        {"a folder of the disk that is a link", {disk, "linked/good.rcvcmd"}, ENOTDIR, "refused"},
        {"a name that climbs out", {disk, "rcvcmd/../../secret"}, EXDEV, "its name leads out of its folder"},
        {"a missing file", {disk, "rcvcmd/none.rcvcmd"}, ENOENT, "refused"},
    };
    for (const Case& c : cases) {
        const std::string target = root.at("/device/copy");
        fs::create_directories(root.at("/device"));
        zelvotest::LogCapture log;
        bool atSource = false;
        const int error = zelvo::copyOutsideFile(c.source, target, 1024, "importTest", &atSource);
        if (c.error == ENOTDIR) {
            // The kernel names a link met as a folder ELOOP or ENOTDIR.
            EXPECT_TRUE(error == ENOTDIR || error == ELOOP) << c.what << ": " << error;
        } else {
            EXPECT_EQ(error, c.error) << c.what;
        }
        if (c.error == 0) {
            EXPECT_EQ(zelvotest::readFile(target), "send 01 02\n") << c.what;
            fs::remove(target);
            continue;
        }
        EXPECT_TRUE(atSource) << c.what;
        EXPECT_FALSE(fs::exists(target)) << c.what << ": nothing of it is left";
        EXPECT_TRUE(log.contains(std::string("importTest: ") + c.source.text() + " refused")) << c.what << "\n"
                                                                                               << log.text();
        if (c.line) EXPECT_TRUE(log.contains(c.line)) << c.what << "\n" << log.text();
    }
    EXPECT_EQ(zelvotest::readFile(root.at("/secret")), "not the disk's");
}

TEST(OutsideFile, ACopyEndsWhenTheServiceStopsAndOneBeyondTheFreeSpaceIsRefused) {
    TempRoot root;
    zelvotest::writeFile(root.at("/big.bin"), std::string(3 << 20, 'x'));
    requestServiceStop();
    zelvotest::LogCapture log;
    const int stopped = zelvo::copyOutsideFile({"", root.at("/big.bin")}, root.at("/copy.bin"), 8 << 20, "stopTest");
    clearServiceStop();
    EXPECT_EQ(stopped, ECANCELED);
    EXPECT_TRUE(log.contains("stopTest: copy of " + root.at("/big.bin") + " left: the service stops"));
    EXPECT_FALSE(fs::exists(root.at("/copy.bin")));

    // /dev/shm is a small file system of its own only sometimes; a target
    // whose file system reports no room at all stands in for a full disk.
    const std::string full = "/proc/big.bin";
    bool atSource = true;
    EXPECT_NE(zelvo::copyOutsideFile({"", root.at("/big.bin")}, full, 8 << 20, "stopTest", &atSource), 0);
    EXPECT_FALSE(atSource) << "the target is at fault";
}

TEST(OutsideFile, AReplacementLeavesTheTargetAsItWasUnlessTheCopyIsWhole) {
    TempRoot root;
    zelvotest::writeFile(root.at("/disk/new.bin"), "the new file");
    zelvotest::writeFile(root.at("/disk/big.bin"), std::string(2048, 'b'));
    fs::create_symlink("/dev/zero", root.at("/disk/zero.bin"));
    const std::string target = root.at("/device/kept.bin");
    const std::string temp = target + ".copying";
    zelvotest::writeFile(target, "the old file");

    struct Case {
        const char* what;
        const char* source;
        bool stop;
        int error;
    };
    const Case refused[] = {
        {"a link", "zero.bin", false, ELOOP},
        {"past the bound", "big.bin", false, EFBIG},
        {"a missing file", "none.bin", false, ENOENT},
        {"the service stops", "new.bin", true, ECANCELED},
    };
    for (const Case& c : refused) {
        if (c.stop) requestServiceStop();
        const int error = zelvo::replaceWithOutsideFile({root.at("/disk"), c.source}, target, temp, 1024, "replaceTest");
        clearServiceStop();
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(zelvotest::readFile(target), "the old file") << c.what;
        EXPECT_FALSE(fs::exists(temp)) << c.what;
    }
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    EXPECT_EQ(zelvo::replaceWithOutsideFile({root.at("/disk"), "new.bin"}, target, temp, 1024, "replaceTest"), 0);
    EXPECT_EQ(zelvotest::readFile(target), "the new file");
    EXPECT_FALSE(fs::exists(temp));
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "renamed into place, not written over";
}

// A source written, cut or grown while it is copied gives bytes of no one
// state of it: every way a file from outside is copied or read refuses them
// and says so (the target's own case: AReplacementLeavesTheTargetAsItWas).
// A file renamed over the source's name meanwhile is refused as well: the
// file opened lost its name, which changes it.
TEST(OutsideFile, ASourceThatChangesWhileItIsCopiedIsRefusedByEveryCopy) {
    using zelvotest::ESourceChange;
    TempRoot root;
    const std::string disk = root.at("/disk");
    fs::create_directories(disk);
    const std::string source = disk + "/src.bin";
    const std::string fifo = root.at("/copy.fifo");
    constexpr size_t kSize = 4u << 20;
    bool atSource = false;
    struct Door {
        const char* what;
        const char* who;  // the name its refusal is logged with; none when it logs nothing
        std::function<int()> copy;
    };
    const Door doors[] = {
        {"copyOutsideFile", "changeTest",
         [&] { return zelvo::copyOutsideFile({disk, "src.bin"}, fifo, kSize * 2, "changeTest", &atSource); }},
        {"replaceWithOutsideFile", "changeTest",
         [&] {
             return zelvo::replaceWithOutsideFile({disk, "src.bin"}, fifo, fifo + ".tmp", kSize * 2, "changeTest",
                                                  &atSource);
         }},
        // The receiving-card files of the U disk.
        {"CFileUtils::CopyFile", "CopyFile",
         [&] {
             atSource = true;  // it tells only true or false
             return CFileUtils().CopyFile({disk, "src.bin"}, fifo, kSize * 2) ? 0 : EAGAIN;
         }},
        // The read that takes a staged package's digest.
        {"copyOutsideBytes", nullptr,
         [&] {
             const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
             const int out = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
             const int error = zelvo::copyOutsideBytes(in, kSize * 2, out, &atSource);
             ::close(in);
             ::close(out);
             return error;
         }},
    };
    const ESourceChange changes[] = {ESourceChange::Grown, ESourceChange::Cut, ESourceChange::WrittenOver,
                                     ESourceChange::RenamedOver};
    for (const Door& door : doors) {
        for (const ESourceChange change : changes) {
            const std::string what = std::string(door.what) + ", " + zelvotest::nameOf(change);
            atSource = false;
            zelvotest::LogCapture log;
            const zelvotest::SChangedCopy copied =
                zelvotest::copyWhileTheSourceChanges(source, fifo, kSize, change, door.copy);
            EXPECT_EQ(copied.error, EAGAIN) << what << ": a copy of a source that changed meanwhile was taken";
            EXPECT_TRUE(atSource) << what;
            if (door.who)
                EXPECT_TRUE(
                    log.contains(std::string(door.who) + ": " + source + " refused: it changed while it was copied"))
                    << what << "\n"
                    << log.text();
        }
    }
    EXPECT_FALSE(fs::exists(fifo + ".tmp"));
}
