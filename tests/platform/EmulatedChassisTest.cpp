// The chassis behind the emulated FPGA: its description file under the data
// root, and the board and status reports built from it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/FrameWrapper.h"
#include "platform/EmulatedChassis.h"
#include "protocol/CFpgaToArmFrame0a.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace {

// The valid bit of the main board's block in a report part; -1 without one.
int mainBoardValid(const std::vector<uint8_t>& part) {
    const size_t end = 24 + (part[22] | part[23] << 8);
    for (size_t at = 24; at + 9 <= end;) {
        const size_t length = part[at] | part[at + 1] << 8;
        if (part[at + 8] == 0xF0) return part[at + 4] & 1;
        if (length == 0) break;
        at += length;
    }
    return -1;
}

bool passesTheReportChecks(const std::vector<uint8_t>& part) {
    CFpgaToArmFrame0a report("CFpgaToArmFrame0a");
    auto frame = makeFrameWrapper();
    frame->assignData(part.data(), part.size());
    return report.checkPart(*frame);
}

}  // namespace

TEST(EmulatedChassis, DescriptionFileDefaultsEditsAndBrokenFiles) {
    zelvotest::TempRoot root;
    platform::EmulatedChassis& chassis = platform::EmulatedChassis::instance();
    const std::string file = root.path() + "/platform/chassis.json";
    ASSERT_EQ(platform::EmulatedChassis::descriptionFile(), file);

    // Absent: the default chassis, written out for editing.
    const nlohmann::json initial = chassis.description();
    EXPECT_EQ(initial, platform::defaultChassisDescription());
    EXPECT_EQ(nlohmann::json::parse(zelvotest::readFile(file)), initial);
    const auto part = chassis.reportPart(0);
    EXPECT_TRUE(passesTheReportChecks(part));
    EXPECT_EQ(mainBoardValid(part), 1);
    EXPECT_EQ(chassis.reportPart(7), part) << "the part index wraps at the part count";

    // An edit of the file pulls the main board, and its sections with it.
    nlohmann::json pulled = initial;
    pulled["mainBoard"]["present"] = false;
    zelvotest::writeFile(file, pulled.dump() + "\n\n");  // another size, so seen as changed
    EXPECT_EQ(chassis.description(), pulled);
    EXPECT_TRUE(passesTheReportChecks(chassis.reportPart(0)));
    EXPECT_EQ(mainBoardValid(chassis.reportPart(0)), 0);

    // A file that does not parse keeps the chassis as it was.
    {
        zelvotest::LogCapture log;
        zelvotest::writeFile(file, "{ \"mainBoard\": ");
        EXPECT_EQ(chassis.description(), pulled);
        EXPECT_TRUE(log.contains("does not parse"));
    }

    // A test call replaces the description until the file changes again.
    chassis.setDescription(initial);
    EXPECT_EQ(mainBoardValid(chassis.reportPart(0)), 1);
}
