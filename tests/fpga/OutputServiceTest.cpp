// The running service carries the output path: its three output threads and
// the raw Ethernet thread's timer thread are up once the main loop runs, and
// the process still stops cleanly with them.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

std::multiset<std::string> threadNames(pid_t pid) {
    std::multiset<std::string> names;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string comm = zelvotest::readFile(task.path().string() + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        names.insert(comm);
    }
    return names;
}

}  // namespace

TEST(OutputService, RunningServiceHasItsOutputThreads) {
    zelvotest::TempRoot root;
    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
    ASSERT_TRUE(zelvo.waitForOutput("main thread enter: ")) << zelvo.output();
    const std::vector<std::string> expected{"CBaseOutputThre", "CFpgaLanOutputT", "CFpgaSpiOutputT", "CTimerThread"};
    auto allThere = [&](const std::multiset<std::string>& names) {
        for (const std::string& name : expected) {
            if (names.count(name) == 0) return false;
        }
        return true;
    };
    // Each thread names itself as it starts.
    std::multiset<std::string> names = threadNames(zelvo.pid());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!allThere(names) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        names = threadNames(zelvo.pid());
    }
    for (const std::string& name : expected) EXPECT_GE(names.count(name), 1u) << name;
    zelvo.signal(SIGINT);
    EXPECT_EQ(zelvo.waitExit(), 0) << zelvo.output();
}
