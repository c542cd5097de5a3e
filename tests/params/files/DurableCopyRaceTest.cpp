// Two copies from outside into one folder at once, as a web firmware import
// and a logo import (or a U-disk package import) stage into the update
// folder: the second must leave the first one's file under way alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "params/files/DurableFile.h"
#include "tests/support/ChangingSource.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using zelvotest::TempRoot;

namespace {

bool holdsTempFile(const std::string& dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().filename().string().rfind(".wr-", 0) == 0) return true;
    return false;
}

}  // namespace

TEST(DurableCopyRace, ACopyIntoAFolderLeavesAnotherCopyUnderWayThereAlone) {
    TempRoot root;
    const std::string web = root.at("/web");
    const std::string update = root.at("/update");
    fs::create_directories(web);
    fs::create_directories(update);
    // Sparse: read fast, written whole; long enough to be seen under way.
    constexpr uintmax_t kBig = 96ull << 20;
    zelvotest::writeFile(web + "/upgrade.fw", "");
    ASSERT_EQ(::truncate((web + "/upgrade.fw").c_str(), static_cast<off_t>(kBig)), 0);
    zelvotest::writeFile(web + "/logo.bmp", "BM small logo");

    std::atomic<bool> done{false};
    int bigError = -1;
    std::thread big([&] {
        bigError = zelvo::copyFileDurably({"", web + "/upgrade.fw"}, update + "/Quend.upgrade.fw", UINT64_MAX,
                                          "firmware");
        done = true;
    });
    // The second copy starts while the first one's temporary file is there.
    while (!done && !holdsTempFile(update)) std::this_thread::yield();
    const bool sawUnderWay = !done;
    const int smallError = zelvo::copyFileDurably({"", web + "/logo.bmp"}, update + "/logo.bmp", 1 << 20, "logo");
    big.join();
    if (!sawUnderWay) GTEST_SKIP() << "the first copy ended before the second began";

    EXPECT_EQ(smallError, 0);
    EXPECT_EQ(bigError, 0) << "the firmware copy failed: the logo copy removed its file under way as stale";
    std::error_code ec;
    EXPECT_EQ(fs::file_size(update + "/Quend.upgrade.fw", ec), kBig);
}

// The durable copy is the door of the web folder's backup import, the U
// disk's mirror image and the staged firmware and logo (StagedArrivalTest):
// a source grown or written over while it is copied is refused.
TEST(DurableCopyRace, ASourceThatChangesWhileItIsCopiedIsRefused) {
    TempRoot root;
    fs::create_directories(root.at("/web"));
    const std::string source = root.at("/web/import.zip");
    const std::string fifo = root.at("/import.fifo");
    for (const auto change : {zelvotest::ESourceChange::Grown, zelvotest::ESourceChange::WrittenOver}) {
        const zelvotest::SChangedCopy copied =
            zelvotest::copyWhileTheSourceChanges(source, fifo, 4u << 20, change, [&] {
                return zelvo::copyFileDurably({"", source}, fifo, 8u << 20, "import");
            });
        EXPECT_EQ(copied.error, EAGAIN) << zelvotest::nameOf(change);
    }
}
