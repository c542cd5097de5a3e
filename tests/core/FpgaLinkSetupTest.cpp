// The FPGA links as the main loop sets them up on a PC root: reports reach the
// FPGA parser through the SIGIO event, frames of the output path reach the
// emulated FPGA, and the missing "eth2" costs one log line and no event.
#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/FpgaLinkSetup.h"
#include "fpga/OutputLinks.h"
#include "platform/EmulatedFpga.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RoutedFrames.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

TEST(FpgaLinkSetup, LoopSetUpConnectsBothLinksToTheEmulatedFpga) {
    zelvotest::TempRoot root;
    auto& fpga = platform::EmulatedFpga::instance();
    fpga.reset();
    zelvotest::LogCapture log;
    zelvotest::RoutedFrames routed;

    event_base* base = event_base_new();
    ASSERT_TRUE(registerFpgaLinks(base));
    EXPECT_EQ(event_base_get_num_events(base, EVENT_BASE_COUNT_ADDED), 1) << "SIGIO only: eth2 is absent";
    EXPECT_EQ(log.count("raw Ethernet link on eth2 unusable; its frames go to the emulated FPGA"), 1u);

    // A report: interrupt, read, dispatch.
    std::vector<uint8_t> report(40, 0x5A);
    report[0] = 2;
    report[14] = 24;
    report[15] = 0;
    report[17] = 1;
    report[18] = 0;
    fpga.deliverReport(report);
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (routed.frames().empty() && std::chrono::steady_clock::now() < end) {
        event_base_loop(base, EVLOOP_NONBLOCK);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(routed.frames().size(), 1u);
    EXPECT_EQ(routed.frames()[0].frame->channelType, FrameChannelType_FTA_SPI);
    EXPECT_TRUE(std::filesystem::exists(root.at("/data/local/fpgainfo")));

    // The output path's sinks for channel types 10 and 11.
    for (int32_t channel : {FrameChannelType_ATF_SPI, FrameChannelType_ATF_LAN}) {
        auto w = makeFrameWrapper(true);
        w->channelType = channel;
        std::vector<uint8_t> bytes(64, uint8_t(channel));
        w->assignData(bytes.data(), bytes.size());
        OutputLinks::sendData(w);
    }
    const auto frames = fpga.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].link, platform::EmulatedFpga::Link::Spi);
    EXPECT_EQ(frames[0].bytes, std::vector<uint8_t>(64, 10));
    EXPECT_EQ(frames[1].link, platform::EmulatedFpga::Link::Lan);
    EXPECT_EQ(frames[1].bytes, std::vector<uint8_t>(64, 11));

    closeFpgaLinks();
    EXPECT_EQ(event_base_get_num_events(base, EVENT_BASE_COUNT_ADDED), 0);
    event_base_free(base);
}
