#include "upgrade/StagedArrival.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// The names in `folder`, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// A U-disk file written (here: grown) while the import reads it gives a copy
// of no one state of it: the copy is not taken, the staged package stays, and
// nothing is left beside it. The same file once it stays as it is, is taken.
TEST(StagedArrival, ASourceWrittenWhileItIsCopiedIsNotTakenAndTheStagedFileStays) {
    zelvotest::TempRoot root;
    const std::string disk = root.path() + "/disk";
    fs::create_directories(disk);
    const std::string source = disk + "/big.fw";
    const std::string kept = root.at("/data/local/videoProcessor/update/Quend.upgrade.fw");
    fs::create_directories(fs::path(kept).parent_path());
    zelvotest::writeFile(kept, "the staged package");
    zelvotest::writeFile(source, std::string(32u << 20, 'a'));

    std::atomic<bool> writing{true};
    std::atomic<int> writes{0};
    std::thread writer([&] {
        while (writing) {
            std::ofstream(source, std::ios::app) << 'b';
            ++writes;
        }
    });
    while (writes < 2) std::this_thread::yield();
    int error = 0;
    {
        CStagedArrival arrival({disk, "big.fw"}, kept, "test");
        error = arrival.copy(1ull << 30);
    }
    writing = false;
    writer.join();
    EXPECT_NE(error, 0) << "a copy of a file written meanwhile was taken";
    EXPECT_EQ(zelvotest::readFile(kept), "the staged package");
    EXPECT_EQ(namesIn(fs::path(kept).parent_path().string()), std::vector<std::string>{"Quend.upgrade.fw"});

    CStagedArrival again({disk, "big.fw"}, kept, "test");
    EXPECT_EQ(again.copy(1ull << 30), 0);
}
