// The running service on a PC root: the emulated FPGA answers the board
// detection with reports of its chassis description, so boards appear, go
// when the description pulls them, and the first reports start the service's
// power-on clock.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

// Replaces the description in one step, so the service never reads half a file.
void writeDescription(const std::string& path, const nlohmann::json& description) {
    const std::string temporary = path + ".new";
    zelvotest::writeFile(temporary, description.dump(2));
    std::filesystem::rename(temporary, path);
}

}  // namespace

TEST(ChassisService, BoardsOfTheDescriptionComeAndGoAndThePowerOnLoadFollows) {
    zelvotest::TempRoot root;
    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});

    // The default chassis: the main board's input section and fiber section.
    ASSERT_TRUE(zelvo.waitForOutput("board insert,slot = 0x10,boardType = 0x18", 60s)) << zelvo.output();
    ASSERT_TRUE(zelvo.waitForOutput("board insert,slot = 0x18,boardType = 0x9a", 30s)) << zelvo.output();
    EXPECT_EQ(zelvo.output().find("CFpgaToArmFrame0a: nSecond"), std::string::npos) << "not before 2 s";

    const std::string file = root.path() + "/platform/chassis.json";
    auto description = nlohmann::json::parse(zelvotest::readFile(file));
    ASSERT_TRUE(description["mainBoard"]["present"].get<bool>()) << "the default chassis was written out";

    description["mainBoard"]["present"] = false;
    writeDescription(file, description);
    ASSERT_TRUE(zelvo.waitForOutput("board pullout,slot = 0x10,boardType = 0x18", 60s)) << zelvo.output();
    ASSERT_TRUE(zelvo.waitForOutput("board pullout,slot = 0x18,boardType = 0x9a", 30s)) << zelvo.output();

    description["mainBoard"]["present"] = true;
    writeDescription(file, description);
    ASSERT_TRUE(zelvo.waitForOutput("board insert,slot = 16,boardType = 24!", 60s)) << zelvo.output();

    // The image-library stand-in reports its library at once: the first
    // complete report after 2 s posts the power-on load, once.
    ASSERT_TRUE(zelvo.waitForOutput("CFpgaToArmFrame0a: nSecond = ", 60s)) << zelvo.output();
    std::this_thread::sleep_for(500ms);

    zelvo.signal(SIGINT);
    EXPECT_EQ(zelvo.waitExit(15s), 0);
    const std::string out = zelvo.output();
    EXPECT_EQ(out.find("nSecond"), out.rfind("nSecond"));
    EXPECT_EQ(out.find("Fpga Frame"), std::string::npos) << "every report part passed its checks";
}
