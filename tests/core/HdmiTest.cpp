/*
 * Checks how the HDMI mode reader turns the text of the sysfs modes file into a width, height and
 * frame rate. The first line naming a size it accepts wins, so 2560x1440 is passed over for a
 * later 1920x1080. Lines with none accepted give 1920x1080 at 60.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/HdmiOutputMode.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace zelvotest;
using namespace zelvo;

TEST(HdmiOutputMode, ModesFileDecidesTheReportedFormat) {
    struct Case {
        const char* modes;
        HdmiOutputInfo expected;
    } cases[] = {
        {"3840x2160\n1920x1080\n", {3840, 2160, 60}},
        {"2560x1440\n1920x1080\n3840x2160\n", {1920, 1080, 60}},
        {"2560x1440\n3840x2160\n", {3840, 2160, 60}},
        {"2560x1440\n1280x720\n", {1920, 1080, 60}},
        {"\n   \n\t3840x2160 extra words\n", {3840, 2160, 60}},
        {"", {7, 8, 9}},
    };
    for (const auto& c : cases) {
        TempRoot root;
        writeFile(root.at("/sys/class/drm/card0-HDMI-A-1/modes"), c.modes);
        // Values no mode gives: an empty file must return true and still leave 7, 8, 9.
        HdmiOutputInfo info{7, 8, 9};
        LogCapture log;
        EXPECT_TRUE(readHdmiOutputMode(info));
        EXPECT_EQ(info.width, c.expected.width) << c.modes;
        EXPECT_EQ(info.height, c.expected.height) << c.modes;
        EXPECT_EQ(info.frameRate, c.expected.frameRate) << c.modes;
        EXPECT_TRUE(log.contains("videFormat width " + std::to_string(info.width)));
    }
}

TEST(HdmiOutputMode, MissingFileLeavesTheRecord) {
    TempRoot root;
    HdmiOutputInfo& shared = getHdmiOutputInfo();
    // The shared record must still be zero here, so no earlier test may fill it.
    EXPECT_EQ(shared.width, 0u);
    LogCapture log;
    EXPECT_TRUE(readHdmiOutputMode(shared));
    EXPECT_EQ(shared.width, 0u);
    EXPECT_EQ(shared.frameRate, 0u);
    EXPECT_TRUE(log.contains("fail to open /sys/class/drm/card0-HDMI-A-1/modes!"));
}
