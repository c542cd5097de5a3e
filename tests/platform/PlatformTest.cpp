#include <gtest/gtest.h>

#include <filesystem>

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
