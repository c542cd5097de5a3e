#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <vector>

#include "platform/DeviceRoot.h"
#include "platform/PropertyStore.h"
#include "platform/ShellRunner.h"
#include "tests/support/TestSupport.h"

using namespace zelvotest;

TEST(DeviceRoot, PrefixesFixedPathsOnlyWhenRootSet) {
    TempRoot root;
    EXPECT_EQ(platform::devicePath("/data/local/fpgainfo"), root.path() + "/data/local/fpgainfo");
    EXPECT_EQ(platform::devicePath("relative/x"), "relative/x");
    platform::setDataRootForTesting("");
    EXPECT_EQ(platform::devicePath("/dev/spidev1.0"), "/dev/spidev1.0");
    EXPECT_FALSE(platform::isPcRoot());
    platform::setDataRootForTesting(root.path() + "/");
    EXPECT_EQ(platform::devicePath("/sys/x"), root.path() + "/sys/x");
}

TEST(ShellRunner, PcRootRecordsEveryCommandAndRunsOnlyReads) {
    TempRoot root;
    const std::string marker = root.at("/touched");
    EXPECT_EQ(platform::runCommand("touch " + marker), 0);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a changing command ran on the PC root";

    writeFile(root.at("/hello.txt"), "hi\n");
    std::string out;
    ASSERT_TRUE(platform::readCommand("cat " + root.at("/hello.txt"), out));
    EXPECT_EQ(out, "hi\n");
    // A read command chained with a write is not a read.
    ASSERT_TRUE(platform::readCommand("cat " + root.at("/hello.txt") + "; touch " + marker, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(platform::runProgram({"date", "-s", "2001-01-01"}), 0);

    auto lines = platform::recordedCommands();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "touch " + marker);
    EXPECT_EQ(lines[3], "'date' '-s' '2001-01-01'");
}

TEST(PropertyStore, RoundTripsOnPcRootAndKeepsValuesVerbatim) {
    TempRoot root;
    EXPECT_EQ(platform::getProperty("persist.net.br0.mode"), "");
    ASSERT_TRUE(platform::setProperty("persist.net.br0.mode", "static"));
    ASSERT_TRUE(platform::setProperty("persist.net.eth0.staticinfo", "a;b' $(reboot)"));
    EXPECT_EQ(platform::getProperty("persist.net.br0.mode"), "static");
    EXPECT_EQ(platform::getProperty("persist.net.eth0.staticinfo"), "a;b' $(reboot)");
    EXPECT_TRUE(platform::recordedCommands().empty());
}

TEST(ShellQuote, SurvivesQuotes) {
    std::string out;
    platform::setDataRootForTesting("");
    ASSERT_EQ(platform::runProgram({"sh", "-c", "printf %s " + platform::shellQuote("it's $HOME")}, &out), 0);
    EXPECT_EQ(out, "it's $HOME");
}

// On the device the service runs at real-time priority: its programs must
// not, and one that hangs is ended with its children at its time limit.
TEST(ShellRunner, ProgramsRunAtNormalSchedulingAndEndAtTheirLimit) {
    TempRoot root;
    platform::setDataRootForTesting("");  // the device: programs really run
    sched_param realTime{};
    realTime.sched_priority = 1;
    if (::sched_setscheduler(0, SCHED_FIFO, &realTime) == 0) {
        std::string stat;
        const int status = platform::runProgram({"cat", "/proc/self/stat"}, &stat);
        sched_param normal{};
        ::sched_setscheduler(0, SCHED_OTHER, &normal);
        ASSERT_EQ(status, 0);
        // Fields after the command name's ")": the 41st field (policy) is the 39th.
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
        ASSERT_GT(words.size(), 38u);
        EXPECT_EQ(words[38], "0") << "the child kept the real-time policy";
    }

    const std::string marker = root.path() + "/late";
    for (bool withOutput : {false, true}) {
        std::string out;
        const auto start = std::chrono::steady_clock::now();
        const int status = platform::runProgram(
            {"sh", "-c", "(sleep 3; touch " + marker + ") & echo started; sleep 30"}, withOutput ? &out : nullptr, 1);
        EXPECT_EQ(status, platform::kTimedOut) << "output " << withOutput;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        if (withOutput) {
            EXPECT_EQ(out, "started\n");
        }
    }
    // The children's own time passes without the marker.
    EXPECT_FALSE(waitUntil([&] { return std::filesystem::exists(marker); }, std::chrono::seconds(4)))
        << "a child outlived the time limit";
}
