// The SPI link to the FPGA, driven against the emulated FPGA that stands in
// where the spidev node is absent: configuration, writes, report reads through
// the real SIGIO path, the FPGA information file, and bus sequences that never
// interleave.
#include <event2/event.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/CSpi.h"
#include "platform/EmulatedFpga.h"
#include "tests/support/InterruptLoop.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RoutedFrames.h"
#include "tests/support/TestSupport.h"
#include "tests/support/JoiningThread.h"

using platform::EmulatedFpga;
using zelvotest::InterruptLoop;
using namespace std::chrono_literals;

namespace {

// Bytes as the FPGA clocks them out: byte 0, length field L at 14-15, type 16,
// part count 17, part index 18, then a pattern that tells reports apart.
std::vector<uint8_t> report(uint16_t length, uint8_t first = 2, uint8_t count = 1, uint8_t index = 0,
                            uint8_t seed = 0x10, size_t rawSize = 0) {
    // Without rawSize the report is its length field plus 16 bytes, so report(40) makes 56. The
    // length field counts what follows the first 16 bytes. A length below 3 needs an explicit
    // rawSize, because index 18 is written below and report(0) alone would have just 16 bytes.
    std::vector<uint8_t> bytes(rawSize ? rawSize : size_t(length) + 16);
    // The pattern goes in first and the header fields overwrite it. Neighbouring bytes differ by 7
    // modulo 256, so a read shifted by one byte does not compare equal.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    bytes[0] = first;
    bytes[14] = length & 0xFF;
    // Low byte first: 3441 is 0x0D71, giving 0x71 at 14 and 0x0D at 15.
    bytes[15] = length >> 8;
    bytes[16] = 0x0a;
    bytes[17] = count;
    bytes[18] = index;
    return bytes;
}

// The emulated FPGA is one instance shared by the whole process, so it is reset on both sides of
// each test. The tests compare absolute counts such as framesWritten() == 1, which frames left by
// an earlier test would break. Each test builds its own CSpi after the reset.
class SpiLink : public ::testing::Test {
protected:
    void SetUp() override { EmulatedFpga::instance().reset(); }
    void TearDown() override { EmulatedFpga::instance().reset(); }

    zelvotest::TempRoot root;
};

}  // namespace

TEST_F(SpiLink, ConfiguresTheDeviceAndOwnsTheInterruptLine) {
    // The capture has to exist before the CSpi, whose set-up lines are logged during construction.
    zelvotest::LogCapture log;
    CSpi spi;
    auto& fpga = EmulatedFpga::instance();
    EXPECT_TRUE(spi.isEmulated());
    EXPECT_EQ(fpga.mode(), 1u);
    EXPECT_EQ(fpga.bitsPerWord(), 8u);
    EXPECT_EQ(fpga.maxSpeedHz(), 10000000u);
    EXPECT_EQ(spi.mode(), 1u);
    EXPECT_EQ(spi.maxSpeedHz(), 10000000u);
    EXPECT_EQ(spi.bitsPerWord(), 8u);

    const int irq = spi.interruptDescriptor();
    ASSERT_GE(irq, 0);
    // SIGIO needs both settings: the owner says which process gets the signal, and O_ASYNC turns
    // the signalling on.
    EXPECT_EQ(::fcntl(irq, F_GETOWN), ::getpid());
    EXPECT_TRUE(::fcntl(irq, F_GETFL) & O_ASYNC);
    EXPECT_TRUE(log.contains("SpiInit Success"));
    EXPECT_TRUE(log.contains("FpgaExtiInterrupt Success"));
    EXPECT_FALSE(log.contains("fail"));
}

TEST_F(SpiLink, SendDataToFpgaTransfersUpTo3456BytesWhole) {
    zelvotest::LogCapture log;
    CSpi spi;
    auto& fpga = EmulatedFpga::instance();

    // One byte more than the limit, so the same buffer serves the longest accepted send and the
    // shortest refused one.
    std::vector<uint8_t> frame(3457);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);

    EXPECT_TRUE(spi.SendDataToFpga(frame.data(), 3456));
    ASSERT_EQ(fpga.frames().size(), 1u);
    EXPECT_EQ(fpga.frames()[0].link, EmulatedFpga::Link::Spi);
    EXPECT_EQ(fpga.frames()[0].bytes, std::vector<uint8_t>(frame.begin(), frame.begin() + 3456));
    EXPECT_FALSE(fpga.chipSelected());

    // Both refusals must come before the bus is touched: the counters below still show the single
    // 3456-byte transfer.
    EXPECT_FALSE(spi.SendDataToFpga(frame.data(), 3457));
    EXPECT_TRUE(log.contains("SendDataToFpga len over, len = 3457"));
    EXPECT_FALSE(spi.SendDataToFpga(nullptr, 10));
    EXPECT_TRUE(log.contains("SendDataToFpga pData = NULL"));
    EXPECT_EQ(fpga.framesWritten(), 1u);
    EXPECT_EQ(fpga.bytesWritten(), 3456u);
    EXPECT_EQ(fpga.transfers(), 1u);

    // The last call claims 3457 bytes with room for 8 here, so the length has to be refused before
    // anything is stored in rx.
    uint8_t rx[8];
    EXPECT_FALSE(spi.Transfer(frame.data(), nullptr, 8));
    EXPECT_TRUE(log.contains("Transfer pTx == NULL || pRx == NULL"));
    EXPECT_FALSE(spi.Transfer(frame.data(), rx, 3457));
    EXPECT_TRUE(log.contains("CSpi Transfer len over, len = 3457"));
    EXPECT_EQ(fpga.transfers(), 1u);
}

TEST_F(SpiLink, InterruptReadsReportsByTheirLengthField) {
    struct Case {
        const char* name;
        std::vector<uint8_t> raw;
        bool expectReport;
        size_t size;
        uint64_t transfers;  // bus transfers the read takes
    };
    // Lengths 16 to 3440 are accepted, the latter filling the 3456-byte bus limit with its 16
    // leading bytes. The first transfer brings 64 bytes: L=48 ends there, while L=49 makes 65 and
    // needs a second one. A refused report costs its header transfer alone.
    const Case cases[] = {
        {"L=16, shortest", report(16), true, 32, 1},
        {"L=48, header only", report(48), true, 64, 1},
        {"L=49, one more byte", report(49), true, 65, 2},
        {"L=3440, longest", report(3440), true, 3456, 2},
        {"L=3441, too long", report(3441, 2, 1, 0, 0x10, 3456), false, 0, 1},
        {"L=15, too short", report(15, 2, 1, 0, 0x10, 64), false, 0, 1},
        {"L=0", report(0, 2, 1, 0, 0x10, 64), false, 0, 1},
        {"first byte 3", report(100, 3), false, 0, 1},
        {"first byte 0", report(100, 0), false, 0, 1},
    };
    CSpi spi;
    InterruptLoop loop(spi);
    zelvotest::RoutedFrames routed;
    auto& fpga = EmulatedFpga::instance();
    size_t expectedRouted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counters run on through all the cases, so each case measures its own difference. For
        // L=49 that is 2 transfers plus the empty header read, 3 in all.
        const uint64_t transfersBefore = fpga.transfers();
        const uint64_t readBefore = fpga.reportsRead();
        fpga.deliverReport(c.raw);
        // Refused reports count as read too, so this wait ends for both kinds of case.
        ASSERT_TRUE(loop.runUntil([&] { return fpga.reportsRead() == readBefore + 1; }));
        // A report read is followed by one header read that finds nothing pending.
        EXPECT_EQ(fpga.transfers() - transfersBefore, c.transfers + (c.expectReport ? 1 : 0));
        EXPECT_EQ(fpga.framesWritten(), 0u) << "a report read must not look like a written frame";
        EXPECT_EQ(fpga.heldReports(), 0u) << "a refused report is skipped whole";
        if (!c.expectReport) {
            EXPECT_EQ(routed.frames().size(), expectedRouted);
            continue;
        }
        // Routing may finish after the bus read, hence the wait. Waiting in each accepted case
        // before the next delivery is also what makes back() this case's frame.
        ASSERT_TRUE(routed.waitFor(++expectedRouted));
        const auto last = routed.frames().back();
        EXPECT_EQ(last.parser, "CFtaParser");
        EXPECT_EQ(last.frame->channelType, FrameChannelType_FTA_SPI);
        EXPECT_EQ(last.frame->id.size(), 36u);
        // This must stop the test on a mismatch: std::equal below walks the frame's length and
        // would run past c.raw if the frame were longer.
        ASSERT_EQ(size_t(last.frame->bufferSize), c.size);
        EXPECT_TRUE(std::equal(last.frame->bytes().begin(), last.frame->bytes().end(), c.raw.begin()));
    }
    // Four of the nine cases are accepted. Counting again at the end also shows a refused report
    // that was routed after its own case had checked.
    EXPECT_EQ(routed.frames().size(), 4u);

    // Nothing offered: the header read comes back empty.
    auto wrapper = makeFrameWrapper(true);
    EXPECT_FALSE(spi.readReport(*wrapper));
}

TEST_F(SpiLink, InterruptDrivesOneReadPerHeldReport) {
    CSpi spi;
    auto& fpga = EmulatedFpga::instance();
    InterruptLoop loop(spi);
    zelvotest::RoutedFrames routed;

    // Three reports at once, the middle one refused: each is offered and read
    // in turn, the FPGA raising its line again after each read.
    fpga.deliverReport(report(40, 2, 9, 0));
    fpga.deliverReport(report(3441, 2, 9, 1, 0x10, 3456));
    fpga.deliverReport(report(60, 2, 9, 2));
    EXPECT_TRUE(loop.runUntil([&] { return fpga.reportsRead() == 3; }));
    EXPECT_EQ(fpga.heldReports(), 0u);
    ASSERT_TRUE(routed.waitFor(2));
    const auto frames = routed.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].frame->bytes()[18], 0);
    EXPECT_EQ(frames[1].frame->bytes()[18], 2);
}

TEST_F(SpiLink, OneInterruptReadsEveryPendingReport) {
    // Signals coalesce: three reports behind a single SIGIO are all read by it.
    CSpi spi;
    auto& fpga = EmulatedFpga::instance();
    zelvotest::RoutedFrames routed;
    for (uint8_t i = 0; i < 3; ++i) fpga.deliverReport(report(40, 2, 3, i));
    // Called directly, with no event loop, so a single call has to drain all three reports.
    spi.onInterrupt();
    EXPECT_EQ(fpga.reportsRead(), 3u);
    EXPECT_EQ(fpga.heldReports(), 0u);
    ASSERT_TRUE(routed.waitFor(3));
    for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(routed.frames()[i].frame->bytes()[18], i);
}

TEST_F(SpiLink, FpgaInfoFileHoldsTheFirstCompleteReportOnly) {
    CSpi spi;
    auto& fpga = EmulatedFpga::instance();
    InterruptLoop loop(spi);
    const std::string path = root.at("/data/local/fpgainfo");

    // Part 1 of 3 arrives twice, first longer; part 0 never; part 2 completes.
    const auto longer = report(40, 2, 3, 1, 0x20);   // 56 bytes
    const auto shorter = report(16, 2, 3, 1, 0x90);  // 32 bytes
    const auto last = report(16, 2, 3, 2, 0x50);
    // The order matters: the shorter copy of part 1 must come second to show what a repeat
    // overwrites and what it leaves.
    fpga.deliverReport(longer);
    fpga.deliverReport(shorter);
    ASSERT_TRUE(loop.runUntil([&] { return fpga.reportsRead() == 2; }));
    EXPECT_FALSE(std::filesystem::exists(path)) << "written before the last part";
    fpga.deliverReport(last);
    ASSERT_TRUE(loop.runUntil([&] { return fpga.reportsRead() == 3; }));

    ASSERT_TRUE(std::filesystem::exists(path));
    const std::string text = zelvotest::readFile(path);
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(text, json.dump()) << "compact JSON";
    ASSERT_TRUE(json.contains("fpgaInfo"));
    const auto& parts = json["fpgaInfo"];
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_TRUE(parts[0].is_null());
    // The repeat replaces the first 32 bytes of part 1, and the remaining 24 of the earlier 56
    // stay. Part 0 never came and is null in the file, so the last part's arrival completes the
    // report despite the gap.
    std::vector<uint8_t> expected1(shorter);
    expected1.insert(expected1.end(), longer.begin() + shorter.size(), longer.end());
    EXPECT_EQ(parts[1].get<std::vector<uint8_t>>(), expected1);
    EXPECT_EQ(parts[2].get<std::vector<uint8_t>>(), last);

    // A later complete report of the same run leaves the file alone.
    fpga.deliverReport(report(16, 2, 1, 0, 0x70));
    // Part 0 of 1 is complete by itself, so it would have replaced the file if later reports were
    // still written.
    ASSERT_TRUE(loop.runUntil([&] { return fpga.reportsRead() == 4; }));
    EXPECT_EQ(zelvotest::readFile(path), text);
}

TEST_F(SpiLink, WritesAndReportReadsNeverInterleaveOnTheBus) {
    CSpi spi;
    auto& fpga = EmulatedFpga::instance();
    constexpr int kFrames = 400;
    constexpr int kReports = 200;

    // Holds the writer back until the main thread is about to read, so that writes and reads
    // compete for the bus.
    std::atomic<bool> go{false};
    zelvotest::JoiningThread writer([&] {
        std::vector<uint8_t> frame(300, 0x01);
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kFrames; ++i) spi.SendDataToFpga(frame.data(), static_cast<uint32_t>(frame.size()));
    });
    go = true;
    int good = 0;
    for (int i = 0; i < kReports; ++i) {
        // The seeds 0 to 199 give each report its own pattern, so a stale or mixed read is not
        // counted as good. readReport is called directly here, without the interrupt path.
        const auto raw = report(200, 2, 1, 0, static_cast<uint8_t>(i));
        fpga.deliverReport(raw);
        auto wrapper = makeFrameWrapper(true);
        if (spi.readReport(*wrapper) && std::equal(raw.begin(), raw.end(), wrapper->bytes().begin())) ++good;
    }
    // The write counts below are final only once the writer has finished its 400 sends.
    writer.join();

    EXPECT_EQ(good, kReports);
    // Overlap is checked twice: by the emulator's own count of chip selections, and below by
    // frames that would hold foreign bytes.
    EXPECT_EQ(fpga.overlappingSelections(), 0u);
    EXPECT_EQ(fpga.framesWritten(), uint64_t(kFrames));
    for (const auto& frame : fpga.frames()) EXPECT_EQ(frame.bytes, std::vector<uint8_t>(300, 0x01));
}

TEST(FpgaInfoFile, ACompleteReportCountsAsWrittenEvenWhenTheFileCannotBeOpened) {
    zelvotest::TempRoot root;
    // A directory where the file should go: opening it for writing fails.
    std::filesystem::create_directories(root.at("/data/local/fpgainfo.tmp"));
    zelvotest::LogCapture log;
    // Fed directly, without CSpi or the emulated FPGA.
    CFpgaInfoFile file;
    const auto last = report(16, 2, 1, 0);
    // Part 0 of 1 completes the report at once. The result and written() tell that a complete
    // report was handled, not that a file exists.
    EXPECT_TRUE(file.addReport(last.data(), last.size()));
    EXPECT_TRUE(file.written());
    EXPECT_TRUE(log.contains("cannot write"));
    EXPECT_FALSE(std::filesystem::exists(root.at("/data/local/fpgainfo")));
    // No second try in this run; too short a report is no report.
    EXPECT_FALSE(file.addReport(last.data(), last.size()));
    CFpgaInfoFile fresh;
    // 18 bytes end just before the part index at byte 18. A fresh object is needed, since the
    // first one already refuses every further report.
    EXPECT_FALSE(fresh.addReport(last.data(), 18));
    EXPECT_FALSE(fresh.written());
}
