// The chassis behind the emulated FPGA: its description file under the data
// root, and the board and status reports built from it; the front panel's
// microcontroller on its serial line.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/ByteWriter.h"
#include "core/FrameWrapper.h"
#include "device/CSubBoardSimulator.h"
#include "platform/EmulatedChassis.h"
#include "platform/SerialLine.h"
#include "protocol/CFpgaToArmFrame0a.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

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

// The non-zero bytes of the default chassis' report (6 fiber ports of 2 net
// ports) as it was before the status words (temperature, auto brightness, low delay, FPGA layers) could be
// described: a description without them must still produce exactly these.
const std::map<size_t, uint8_t> kDefaultReportBytes = {
    {0, 0x02}, {1, 0xf0}, {14, 0x36}, {15, 0x04}, {16, 0x0a}, {17, 0x01}, {22, 0x2e},
    {23, 0x04}, {24, 0xec}, {25, 0x03}, {26, 0xf0}, {28, 0x01}, {32, 0xf0}, {34, 0x01},
    {37, 0x01}, {42, 0x1a}, {43, 0x2a}, {44, 0x01}, {56, 0x06}, {60, 0x10}, {62, 0x0f},
    {64, 0x01}, {66, 0x18}, {68, 0x18}, {70, 0x01}, {73, 0x01}, {74, 0x06}, {78, 0x02},
    {80, 0x01}, {81, 0x03}, {82, 0x01}, {83, 0x03}, {84, 0x01}, {85, 0x03}, {86, 0x01},
    {87, 0x03}, {88, 0x01}, {89, 0x03}, {90, 0x01}, {91, 0x03}, {92, 0x01}, {101, 0x22},
    {103, 0x01}, {104, 0x05}, {105, 0xca}, {106, 0x1f}, {112, 0x38}, {113, 0x04}, {114, 0x80},
    {115, 0x07}, {793, 0x01}, {794, 0x05}, {795, 0xca}, {796, 0x1f}, {798, 0x01}, {799, 0x05},
    {800, 0xca}, {801, 0x1f}, {1027, 0xa9}, {1028, 0x21}, {1030, 0xf8}, {1032, 0x01}, {1036, 0xf8},
    {1038, 0x01}, {1041, 0x01}, {1046, 0x1a}, {1047, 0x2a}, {1048, 0x01}, {1061, 0x21}, {1063, 0xc0},
    {1065, 0x01}, {1069, 0xc0}, {1071, 0x01}, {1074, 0x01}, {1079, 0x1a}, {1080, 0x2a}, {1081, 0x01},
};
constexpr size_t kDefaultReportSize = 1094;

std::map<size_t, uint8_t> nonZeroBytes(const std::vector<uint8_t>& part) {
    std::map<size_t, uint8_t> out;
    for (size_t i = 0; i < part.size(); ++i)
        if (part[i]) out[i] = part[i];
    return out;
}

}  // namespace

TEST(EmulatedChassis, DescriptionsWithoutTheStatusWordsReportAsBefore) {
    nlohmann::json explicitDefaults = {
        {"mainBoard",
         {{"temperatureC", 45},
          {"autoBright", 0},
          {"fpgaLayers", nlohmann::json::array()},
          {"lowDelay", {{"frameCount", 0}, {"effectLayer", 0}, {"condition", 0}}}}}};
    for (const nlohmann::json& d : {nlohmann::json::object(), platform::defaultChassisDescription(), explicitDefaults}) {
        const auto parts = platform::buildStatusReport(d);
        ASSERT_EQ(parts.size(), 1u) << d;
        EXPECT_EQ(parts[0].size(), kDefaultReportSize) << d;
        EXPECT_EQ(nonZeroBytes(parts[0]), kDefaultReportBytes) << d;
    }
}

TEST(EmulatedChassis, EachStatusWordChangesOnlyItsOwnBytes) {
    // Part offsets: the main block starts at 24, its check byte is at 1027.
    constexpr size_t kMain = 24, kCheck = 1027;
    struct Case {
        const char* what;
        nlohmann::json mainBoard;
        std::set<size_t> mayChange;
        platform::FpgaLayerRecords layers{};
    };
    platform::FpgaLayerRecords twelveLayers;
    twelveLayers.fill({0x03, 0xFFFF, 255, 255, 255});
    std::set<size_t> layerBytes = {kCheck};
    for (size_t i = 0; i < 12; ++i) {
        const size_t first = kMain + 719 + (i < 6 ? 98 + 7 * i : 182 + 7 * (i - 6));
        for (size_t b = 0; b < 7; ++b)
            if (b != 4) layerBytes.insert(first + b);
    }
    const std::vector<Case> cases = {
        {"temperature", {{"temperatureC", 90}}, {kMain + 18, kMain + 19, kCheck}},
        {"auto brightness", {{"autoBright", 0xFFFF}}, {kMain + 47, kMain + 48, kCheck}},
        {"low delay",
         {{"lowDelay", {{"frameCount", 255}, {"effectLayer", 255}, {"condition", 255}}}},
         {kMain + 719 + 60, kMain + 719 + 62, kMain + 719 + 63, kCheck}},
        {"twelve FPGA layer records", nlohmann::json::object(), layerBytes, twelveLayers},
    };
    const auto before = platform::buildStatusReport(nlohmann::json::object())[0];
    for (const auto& c : cases) {
        const auto after = platform::buildStatusReport({{"mainBoard", c.mainBoard}}, {}, c.layers)[0];
        ASSERT_EQ(after.size(), before.size()) << c.what;
        std::set<size_t> changed;
        for (size_t i = 0; i < after.size(); ++i)
            if (after[i] != before[i]) changed.insert(i);
        EXPECT_FALSE(changed.empty()) << c.what;
        for (size_t i : changed) EXPECT_TRUE(c.mayChange.count(i)) << c.what << ": byte " << i << " changed";
        EXPECT_TRUE(passesTheReportChecks(after)) << c.what;
    }
}

TEST(EmulatedChassis, TemperatureWordsConvertBackWithinAStepAndTheSameWholeDegree) {
    // Every hundredth of a degree over the range a board sees: the service's
    // own conversion gives the value back to within 0.13 degrees and, from 0
    // up, never in another whole degree (the fan steps cut at 25.00 and
    // 90.00). Below 0 the conversion rounds towards zero, so some values just
    // under a whole degree have no reading in it.
    for (int hundredths = -4000; hundredths <= 15000; ++hundredths) {
        const double celsius = hundredths / 100.0;
        const uint16_t word = platform::fpgaTemperatureWord(celsius);
        bool converted = false;
        const int32_t back = convertFpgaTemperature(word, converted);
        ASSERT_TRUE(converted) << celsius;
        ASSERT_LE(std::abs(back - hundredths), 13) << celsius;
        if (hundredths >= 0) {
            ASSERT_EQ(back / 100, hundredths / 100) << celsius << " read as " << back;
        }
    }
    // Outside what 12 bits hold the reading stops at its ends.
    EXPECT_EQ(platform::fpgaTemperatureWord(-300), 0x2000);
    EXPECT_EQ(platform::fpgaTemperatureWord(-273.15), 0x2000);
    EXPECT_EQ(platform::fpgaTemperatureWord(1000), 0x2FFF);
    EXPECT_EQ(platform::fpgaTemperatureWord(45), 0x2000 | 2586) << "the word reported before it could be set";
}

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

    // Edits that keep the file's size and time (made within one tick of the
    // file clock, or copied with their times kept) are seen all the same,
    // and the report follows them.
    auto rewriteKeepingTime = [&](const nlohmann::json& description) {
        ASSERT_EQ(description.dump().size(), pulled.dump().size());
        const auto time = std::filesystem::last_write_time(file);
        zelvotest::writeFile(file, description.dump() + "\n\n");
        std::filesystem::last_write_time(file, time);
    };
    nlohmann::json warmer = pulled;
    warmer["mainBoard"]["temperatureC"] = 46.0;
    rewriteKeepingTime(warmer);
    EXPECT_EQ(chassis.description(), warmer);
    nlohmann::json plugged = pulled;
    plugged["mainBoard"]["present"] = true;
    plugged["mainBoard"]["autoBright"] = 10;  // one digit more for the shorter "true"
    rewriteKeepingTime(plugged);
    EXPECT_EQ(mainBoardValid(chassis.reportPart(0)), 1);
    rewriteKeepingTime(pulled);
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

    // The folder removed: the default chassis is written again, and edits in
    // the new folder are seen.
    std::filesystem::remove_all(root.path() + "/platform");
    EXPECT_EQ(chassis.description(), platform::defaultChassisDescription());
    EXPECT_TRUE(std::filesystem::exists(file));
    zelvotest::writeFile(file, pulled.dump());
    EXPECT_EQ(mainBoardValid(chassis.reportPart(0)), 0);
}

TEST(EmulatedChassis, ReportsComeInAsManyPartsAsDescribed) {
    zelvotest::TempRoot root;
    for (unsigned wanted : {1u, 2u, 3u, 9u}) {
        nlohmann::json d = platform::defaultChassisDescription();
        d["reportParts"] = wanted;
        const auto parts = platform::buildStatusReport(d);
        const size_t expected = std::min(wanted, 3u);  // one per board block at most
        ASSERT_EQ(parts.size(), expected) << wanted;
        CFpgaToArmFrame0a report("CFpgaToArmFrame0a");
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_TRUE(passesTheReportChecks(parts[i])) << wanted << "/" << i;
            EXPECT_EQ(parts[i][17], expected) << "part count";
            EXPECT_EQ(parts[i][18], i) << "part index";
            auto frame = makeFrameWrapper();
            frame->assignData(parts[i].data(), parts[i].size());
            report.setData(frame);
            EXPECT_EQ(report.check(), i + 1 == parts.size()) << "complete with its last part only";
        }
        EXPECT_EQ(mainBoardValid(parts[0]), 1) << "the main board leads";
    }
}

namespace {

// The service's end of an emulated microcontroller line: writes frames,
// reads what the microcontroller sends back within a window.
struct McuLineEnd {
    explicit McuLineEnd(const platform::EmulatedMcuLine& line) : fd(line.openServiceEnd()) {}
    ~McuLineEnd() {
        if (fd >= 0) ::close(fd);
    }
    void send(const std::vector<uint8_t>& frame) const { ASSERT_EQ(::write(fd, frame.data(), frame.size()), ssize_t(frame.size())); }
    std::vector<uint8_t> receive(size_t count, std::chrono::milliseconds window) const {
        std::vector<uint8_t> got;
        const auto deadline = std::chrono::steady_clock::now() + window;
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            uint8_t buffer[512];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
    int fd;
};

// A microcontroller flash frame (type 6) around a flash command.
std::vector<uint8_t> mcuFlashFrame(uint8_t sub, uint32_t address, uint32_t length, std::vector<uint8_t> data = {}) {
    std::vector<uint8_t> command(23, 0);
    command[0] = 0xF8;
    command[2] = 0xF8;
    command[6] = 2;
    command[14] = sub;
    zelvo::putLe32(command, 15, address);
    zelvo::putLe32(command, 19, length);
    command.insert(command.end(), data.begin(), data.end());
    std::vector<uint8_t> frame(8, 0);
    frame[0] = 6;
    frame[3] = static_cast<uint8_t>(8 + command.size());
    frame[4] = static_cast<uint8_t>((8 + command.size()) >> 8);
    frame.insert(frame.end(), command.begin(), command.end());
    return frame;
}

}  // namespace

TEST(EmulatedChassis, TheFrontPanelAnswersOnItsLineAsTheDevicesPanelDoes) {
    zelvotest::TempRoot root;
    platform::EmulatedMcuLine::SState state{true, platform::SFlashChipConfig{.slot = 0xF8, .boardType = 0xF8,
                                                                               .chipClass = 2, .compat = 3,
                                                                               .size = 1 << 20}};
    std::mutex mutex;
    platform::EmulatedMcuLine line("/dev/ttyS6", platform::EmulatedMcuLine::kFrontPanelReport, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return state;
    });
    ASSERT_TRUE(line.start());
    const int opened = platform::openSerialLine("/dev/ttyS6");
    ASSERT_GE(opened, 0) << "the line stands in for the missing node";
    ::close(opened);
    McuLineEnd service(line);
    ASSERT_GE(service.fd, 0);

    // Asked for its version (the acknowledgement with code 0): its record.
    service.send({0xF4, 0, 0, 9, 0, 0, 0, 0xFD, 0});
    auto report = service.receive(48, 60s);
    ASSERT_EQ(report.size(), 48u);
    EXPECT_EQ(report[0], 0x41) << "command 0x004100";
    EXPECT_EQ(report[3], 48);
    uint8_t sum = 0;
    for (size_t i = 0; i < report.size(); ++i)
        if (i != 11) sum = static_cast<uint8_t>(sum + report[i]);
    EXPECT_EQ(report[11], (sum & 0x7F) | 0x80);
    EXPECT_EQ(report[16], 2) << "kind 2: the front panel";
    EXPECT_EQ(report[16 + 6], 3) << "the chip's compatibility code";
    EXPECT_EQ(report[16 + 11] | report[16 + 13] << 16, 1 << 20) << "its size";
    service.send({0xF4, 0, 0, 9, 0, 0, 0, 0xFE, 1});  // code 1 asks for nothing
    EXPECT_TRUE(service.receive(1, 200ms).empty());

    // Erase, a page, a check: the flags of erase done, then check finished and passed.
    service.send(mcuFlashFrame(36, 0x1000, 65536));
    EXPECT_EQ(service.receive(48, 60s).at(16 + 2), 0x08);
    std::vector<uint8_t> page(256);
    for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 5 + 1);
    service.send(mcuFlashFrame(133, 0x1000, 256, page));
    EXPECT_TRUE(service.receive(1, 200ms).empty()) << "a write is not answered";
    const auto crc = static_cast<uint32_t>(::crc32(0, page.data(), 256));
    service.send(mcuFlashFrame(4, 0x1000, 256, {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)}));
    EXPECT_EQ(service.receive(48, 60s).at(16 + 2), 0x08 | 0x04 | 0x01);
    service.send(mcuFlashFrame(4, 0x1000, 256, {0, 0, 0, 0}));
    EXPECT_EQ(service.receive(48, 60s).at(16 + 2), 0x08 | 0x04) << "a wrong CRC: finished, not passed";
    ASSERT_TRUE(line.waitForFlashCommands(4, 60s));
    std::ifstream flash(platform::EmulatedFlashChip::flashFile(*state.chip), std::ios::binary);
    std::vector<uint8_t> bytes(0x1000 + 256);
    flash.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 0x1000, bytes.end()), page);

    // Absent: it takes frames and says nothing.
    {
        std::lock_guard<std::mutex> lock(mutex);
        state.present = false;
    }
    service.send({0xF4, 0, 0, 9, 0, 0, 0, 0xFD, 0});
    EXPECT_TRUE(service.receive(1, 300ms).empty());
    line.stop();
    EXPECT_LT(platform::openSerialLine("/dev/ttyS6"), 0) << "stopped, the line is absent again";
}

TEST(EmulatedChassis, TheMainBoardsMicrocontrollerAnswersOnTheCascadeLineOnlyWhenDescribed) {
    zelvotest::TempRoot root;
    platform::EmulatedChassis& chassis = platform::EmulatedChassis::instance();
    chassis.attach();
    EXPECT_NE(chassis.mcuLine("/dev/ttyS6"), nullptr) << "the default chassis' front panel";
    EXPECT_EQ(chassis.mcuLine("/dev/ttyS0"), nullptr) << "no cascade microcontroller by default";
    chassis.detach();

    zelvotest::writeFile(platform::EmulatedChassis::descriptionFile(),
                         R"({"flashChips": [{"slot": 240, "boardType": 240, "class": 2, "index": 0, "size": 65536}]})");
    chassis.attach();
    platform::EmulatedMcuLine* mcu = chassis.mcuLine("/dev/ttyS0");
    ASSERT_NE(mcu, nullptr);
    McuLineEnd cascade(*mcu);
    cascade.send({0xF4, 0, 0, 9, 0, 0, 0, 0xFD, 0});
    const auto report = cascade.receive(48, 60s);
    ASSERT_EQ(report.size(), 48u);
    EXPECT_EQ(report[16], 1) << "kind 1: the main board's microcontroller";
    chassis.detach();
    EXPECT_EQ(chassis.mcuLine("/dev/ttyS6"), nullptr);
}
