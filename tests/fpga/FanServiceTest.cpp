// The running service drives the fans from the main board's FPGA temperature
// in its chassis description: the speed reaches every hwmon PWM file there is.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

std::string pwmFile(const std::string& root, int n) {
    return root + "/sys/class/hwmon/hwmon" + std::to_string(n) + "/pwm1";
}

void setTemperature(const std::string& file, int celsius) {
    auto description = nlohmann::json::parse(zelvotest::readFile(file));
    description["mainBoard"]["temperatureC"] = celsius;
    zelvotest::writeFile(file + ".new", description.dump(2));
    std::filesystem::rename(file + ".new", file);
}


}  // namespace

TEST(FanService, TemperatureSetsEveryPwmFile) {
    zelvotest::TempRoot root;
    for (int n = 11; n <= 14; ++n) {
        std::filesystem::create_directories(std::filesystem::path(pwmFile(root.path(), n)).parent_path());
        zelvotest::writeFile(pwmFile(root.path(), n), "");
    }
    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
    ASSERT_TRUE(zelvo.waitForOutput("board insert,slot = 0x10,boardType = 0x18", 60s)) << zelvo.output();
    const std::string chassis = root.path() + "/platform/chassis.json";

    auto allRead = [&](const std::string& value, int last) {
        return zelvotest::waitUntil([&] {
            for (int n = 11; n <= last; ++n)
                if (zelvotest::readFile(pwmFile(root.path(), n)) != value) return false;
            return true;
        }, 60s);
    };
    setTemperature(chassis, 87);
    EXPECT_TRUE(allRead("216", 14)) << zelvo.output();

    // A fan output that is gone is skipped and logged once.
    std::filesystem::remove(pwmFile(root.path(), 14));
    setTemperature(chassis, 95);
    EXPECT_TRUE(allRead("255", 13)) << zelvo.output();
    setTemperature(chassis, 87);
    EXPECT_TRUE(allRead("216", 13)) << zelvo.output();
    EXPECT_FALSE(std::filesystem::exists(pwmFile(root.path(), 14))) << "never created";
    // A shorter value replaces the file's whole content.
    setTemperature(chassis, 30);
    EXPECT_TRUE(allRead("76", 13)) << zelvo.output();

    zelvo.signal(SIGINT);
    EXPECT_EQ(zelvo.waitExit(), 0);  // the default budget: only a hung process outlasts it
    EXPECT_EQ(zelvotest::countOccurrences(zelvo.output(), "hwmon14/pwm1"), 1u) << zelvo.output();
}
