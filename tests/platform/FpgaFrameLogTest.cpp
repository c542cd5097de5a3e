// The emulated FPGA's frame log: what a test in another process or a person
// debugging a PC run reads to see the bytes each change sends.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/CSpi.h"
#include "platform/EmulatedFpga.h"
#include "platform/FpgaFrameLog.h"
#include "tests/support/HexBytes.h"
#include "tests/support/TestSupport.h"

using platform::EmulatedFpga;
using platform::FpgaFrameLog;

namespace {

std::vector<std::string> lines(const std::string& path) {
    std::istringstream in(zelvotest::readFile(path));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// "<ms> <link> <hex>" split in three.
std::vector<std::string> fields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string f; in >> f;) out.push_back(f);
    return out;
}

}  // namespace

TEST(FpgaFrameLog, OneLinePerFrameWithoutTheDetectionRequests) {
    zelvotest::TempRoot root;
    EmulatedFpga::instance().reset();
    CSpi spi;
    const std::vector<uint8_t> param = {0x01, 0xAB, 0x00, 0x10};
    std::vector<uint8_t> detection(24, 0);
    detection[0] = 0x01;
    detection[16] = 0x09;  // the periodic board detection
    const std::vector<uint8_t> raw = {0xFF, 0x00, 0x7E};
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ASSERT_TRUE(spi.SendDataToFpga(param.data(), static_cast<uint32_t>(param.size())));
    ASSERT_TRUE(spi.SendDataToFpga(detection.data(), static_cast<uint32_t>(detection.size())));
    EmulatedFpga::instance().writeLanFrame(raw.data(), raw.size());

    const auto logged = lines(FpgaFrameLog::path());
    ASSERT_EQ(logged.size(), 2u);
    const auto spiLine = fields(logged[0]);
    ASSERT_EQ(spiLine.size(), 3u);
    EXPECT_GE(std::stoll(spiLine[0]), before);
    EXPECT_EQ(spiLine[1], "spi");
    EXPECT_EQ(spiLine[2], "01ab0010");
    EXPECT_EQ(fields(logged[1]).at(1), "lan");
    EXPECT_EQ(fields(logged[1]).at(2), "ff007e");
    EXPECT_EQ(EmulatedFpga::instance().framesWritten(), 3u) << "left out of the log only";
    EmulatedFpga::instance().reset();
}

TEST(FpgaFrameLog, RotationKeepsTheLogBounded) {
    zelvotest::TempRoot root;
    const std::vector<uint8_t> frame(3000, 0x5A);
    const uint64_t lineBytes = 2 * frame.size() + 24;
    for (uint64_t written = 0; written < 3 * FpgaFrameLog::kRotateBytes; written += lineBytes)
        FpgaFrameLog::append("spi", frame);
    const std::string path = FpgaFrameLog::path();
    ASSERT_TRUE(std::filesystem::exists(path + ".1"));
    EXPECT_FALSE(std::filesystem::exists(path + ".2"));
    EXPECT_LE(std::filesystem::file_size(path), FpgaFrameLog::kRotateBytes);
    EXPECT_LE(std::filesystem::file_size(path + ".1"), FpgaFrameLog::kRotateBytes);
    // Whole lines only, in both files.
    for (const std::string& p : {path, path + ".1"}) {
        for (const auto& line : lines(p)) ASSERT_EQ(fields(line).at(2).size(), 2 * frame.size());
    }
}

// The tests read the log (and write host frames) with one decoder: every byte
// value written comes back, and the spellings the tests use decode alike.
TEST(FpgaFrameLog, TheTestsDecoderReadsBackEveryByte) {
    zelvotest::TempRoot root;
    EmulatedFpga::instance().reset();
    std::vector<uint8_t> every(256);
    for (size_t i = 0; i < every.size(); ++i) every[i] = uint8_t(i);
    EmulatedFpga::instance().writeLanFrame(every.data(), every.size());
    const auto logged = lines(FpgaFrameLog::path());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(zelvotest::hexBytes(fields(logged[0]).at(2)), every);
    EmulatedFpga::instance().reset();

    const struct {
        const char* text;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"99 99 00 08", {0x99, 0x99, 0x00, 0x08}},
        {"aBcD", {0xAB, 0xCD}},
        {"0x1f,2e;\n3D", {0x01, 0xF2, 0xE3}},  // whatever is not a digit is skipped, the x too
        {"12 3", {0x12}},                         // a last digit alone is dropped
        {"", {}},
        {"zz gg", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(zelvotest::hexBytes(c.text), c.bytes) << c.text;
}
