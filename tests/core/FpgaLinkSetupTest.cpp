// The FPGA links as the main loop sets them up on a PC root: reports reach the
// FPGA parser through the interrupt's event (the emulated line watched for
// readability, no SIGIO), frames of the output path reach the
// emulated FPGA, and the missing "eth2" costs one log line and no event.
#include <event2/event.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/CSpi.h"
#include "core/FpgaLinkSetup.h"
#include "core/OutputLinks.h"
#include "platform/EmulatedFpga.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MainLoopThread.h"
#include "tests/support/RoutedFrames.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

TEST(FpgaLinkSetup, MainLoopConnectsBothLinksToTheEmulatedFpga) {
    zelvotest::TempRoot root;
    auto& fpga = platform::EmulatedFpga::instance();
    fpga.reset();
    zelvotest::LogCapture log;
    zelvotest::RoutedFrames routed;
    zelvotest::MainLoopThread loop;
    EXPECT_EQ(log.count("raw Ethernet link on eth2 unusable; its frames go to the emulated FPGA"), 1u);
    EXPECT_FALSE(log.contains("Could not create/add a spi fpga signal event"));
    const int irq = CSpi::getInstance()->interruptDescriptor();
    ASSERT_GE(irq, 0);
    EXPECT_FALSE(::fcntl(irq, F_GETFL) & O_ASYNC) << "the emulated line is watched, not signalled";

    // A report: interrupt, read on the main loop, dispatch.
    std::vector<uint8_t> report(40, 0x5A);
    report[0] = 2;
    report[14] = 24;
    report[15] = 0;
    report[16] = 0x0a;
    report[17] = 1;
    report[18] = 0;
    fpga.deliverReport(report);
    ASSERT_TRUE(routed.waitFor(1));
    EXPECT_EQ(routed.frames()[0].parser, "CFtaParser");
    EXPECT_EQ(routed.frames()[0].frame->channelType, FrameChannelType_FTA_SPI);
    EXPECT_EQ(routed.frames()[0].frame->bufferSize, 40);
    EXPECT_TRUE(std::filesystem::exists(root.at("/data/local/fpgainfo")));

    // The output path's links for channel types 10 and 11. (The loop's
    // detection timer writes to the FPGA too: look for these frames only.)
    for (int32_t channel : {FrameChannelType_ATF_SPI, FrameChannelType_ATF_LAN}) {
        auto w = makeFrameWrapper(true);
        w->channelType = channel;
        std::vector<uint8_t> bytes(64, uint8_t(channel));
        w->assignData(bytes.data(), bytes.size());
        OutputLinks::sendData(w);
    }
    bool spiSeen = false, lanSeen = false;
    for (const auto& frame : fpga.frames()) {
        spiSeen |= frame.link == platform::EmulatedFpga::Link::Spi && frame.bytes == std::vector<uint8_t>(64, 10);
        lanSeen |= frame.link == platform::EmulatedFpga::Link::Lan && frame.bytes == std::vector<uint8_t>(64, 11);
    }
    EXPECT_TRUE(spiSeen);
    EXPECT_TRUE(lanSeen);
}

TEST(FpgaLinkSetup, ServiceRunsWithTheEmulatedFpgaAndStopsCleanly) {
    zelvotest::TempRoot root;
    zelvotest::ZelvoProcess process(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
    ASSERT_TRUE(process.waitForOutput("main thread enter: ", 60s)) << process.output();
    for (const char* line : {"the emulated FPGA stands in", "SpiInit Success", "FpgaExtiInterrupt Success",
                             "raw Ethernet link on eth2 unusable"})
        EXPECT_TRUE(process.waitForOutput(line, 60s)) << line << "\n" << process.output();
    // The detection timer has sent frames to the emulated FPGA for a while.
    std::this_thread::sleep_for(1500ms);
    const std::string out = process.output();
    EXPECT_EQ(out.find("Could not create/add a spi fpga signal event"), std::string::npos);
    EXPECT_EQ(out.find("can't"), std::string::npos) << "no SPI request failed";
    process.signal(SIGINT);
    EXPECT_EQ(process.waitExit(30s), 0) << process.output();
}

TEST(FpgaLinkSetup, EmulatedLineIsReadOnReadinessAndAHungUpLineIsLeft) {
    zelvotest::TempRoot root;
    auto& fpga = platform::EmulatedFpga::instance();
    fpga.reset();
    zelvotest::LogCapture log;
    zelvotest::RoutedFrames routed;
    event_base* base = event_base_new();
    {
        CSpi spi;
        FpgaInterruptEvent interrupt(base, spi);
        ASSERT_TRUE(interrupt.added());
        EXPECT_TRUE(interrupt.watchesReadable());

        std::vector<uint8_t> report(40, 0);
        report[0] = 2;
        report[14] = 24;
        for (uint8_t part = 0; part < 2; ++part) {
            report[18] = part;
            fpga.deliverReport(report);
        }
        // Both held reports are read on the loop, the second after the line
        // was raised again; then the loop has nothing left to run.
        for (int i = 0; i < 4 && fpga.reportsRead() < 2; ++i) event_base_loop(base, EVLOOP_NONBLOCK | EVLOOP_ONCE);
        EXPECT_EQ(fpga.reportsRead(), 2u);
        EXPECT_EQ(fpga.heldReports(), 0u);
        ASSERT_TRUE(routed.waitFor(2));

        // Another opener takes the line: the old one hangs up. Its event goes,
        // so the loop does not spin on a line that is ready for ever.
        CSpi other;
        for (int i = 0; i < 5; ++i) event_base_loop(base, EVLOOP_NONBLOCK | EVLOOP_ONCE);
        EXPECT_EQ(log.count("the FPGA interrupt line hung up"), 1u);
        EXPECT_EQ(event_base_get_num_events(base, EVENT_BASE_COUNT_ADDED), 0);
    }
    event_base_free(base);
}
