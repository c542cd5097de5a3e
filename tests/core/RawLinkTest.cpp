// The raw Ethernet link to the FPGA. A datagram socketpair stands for the
// packet socket on "eth2": the test writes frames as the FPGA would and reads
// what the service sends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/CFpgaRawLink.h"
#include "platform/EmulatedFpga.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RoutedFrames.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

const std::vector<uint8_t> kHeaderTemplate = {0x30, 0x22, 0x33, 0x44, 0x55, 0x66, 0x40, 0x22, 0x33, 0x44, 0x55,
                                              0x66, 0x0A, 0x00, 0,    0,    0,    0,    0,    0,    0,    0,
                                              0,    0,    0,    0,    0,    0,    0,    0,    0,    0};

// Bytes waiting on `fd`, one datagram; empty when none comes within the time
// (long by default, for a loaded machine: the read ends as soon as one came).
std::vector<uint8_t> receive(int fd, std::chrono::milliseconds wait = 60s) {
    const auto end = std::chrono::steady_clock::now() + wait;
    std::vector<uint8_t> buffer(8192);
    while (std::chrono::steady_clock::now() < end) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n >= 0) {
            buffer.resize(size_t(n));
            return buffer;
        }
        std::this_thread::sleep_for(1ms);
    }
    return {};
}

class RawLink : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0); }
    void TearDown() override {
        link.close();
        ::close(fds[1]);
    }

    // The FPGA sends a frame; the link's read event fires once.
    void fpgaSends(const std::vector<uint8_t>& frame) {
        ASSERT_EQ(::send(fds[1], frame.data(), frame.size(), 0), ssize_t(frame.size()));
        link.rawReadCallback(fds[0]);
    }

    zelvotest::TempRoot root;
    CFpgaRawLink link;
    int fds[2] = {-1, -1};  // [0] the link's socket, [1] the FPGA's end
};

std::vector<uint8_t> rawFrame(size_t size, const uint8_t (&destination)[6]) {
    std::vector<uint8_t> frame(size);
    for (size_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(0xA0 + i);
    std::copy(std::begin(destination), std::end(destination), frame.begin());
    return frame;
}

const uint8_t kService[6] = {0x40, 0x22, 0x33, 0x44, 0x55, 0x66};
const uint8_t kOther[6] = {0x30, 0x22, 0x33, 0x44, 0x55, 0x66};

}  // namespace

TEST_F(RawLink, HeaderTemplateIsFilledAtLoopSetUp) {
    uint8_t header[32];
    link.getLanFrameHeader(header);
    EXPECT_EQ(std::vector<uint8_t>(header, header + 32), std::vector<uint8_t>(32, 0));
    ASSERT_TRUE(link.adoptSocket(fds[0]));
    link.getLanFrameHeader(header);
    EXPECT_EQ(std::vector<uint8_t>(header, header + 32), kHeaderTemplate);
}

TEST_F(RawLink, FramesForTheServiceBecomeWrappersWithoutTheHeader) {
    ASSERT_TRUE(link.adoptSocket(fds[0]));
    zelvotest::RoutedFrames routed;
    fpgaSends(rawFrame(32, kService));   // header only: ignored
    fpgaSends(rawFrame(33, kOther));     // another destination: ignored
    fpgaSends(rawFrame(33, kService));   // one payload byte
    fpgaSends(rawFrame(3456, kService));
    ASSERT_TRUE(routed.waitFor(2));
    const auto frames = routed.frames();
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& r : frames) {
        EXPECT_EQ(r.parser, "CFtaParser");
        EXPECT_EQ(r.frame->channelType, FrameChannelType_FTA_LAN);
        EXPECT_EQ(r.frame->descriptor, fds[0]);
        EXPECT_EQ(r.frame->id.size(), 36u);
    }
    EXPECT_EQ(frames[0].frame->bufferSize, 1);
    EXPECT_EQ(frames[0].frame->bytes()[0], uint8_t(0xA0 + 32));
    const auto big = rawFrame(3456, kService);
    ASSERT_EQ(frames[1].frame->bufferSize, 3456 - 32);
    EXPECT_TRUE(std::equal(big.begin() + 32, big.end(), frames[1].frame->bytes().begin()));
}

TEST_F(RawLink, SendFrameGoesOutWhole) {
    ASSERT_TRUE(link.adoptSocket(fds[0]));
    std::vector<uint8_t> frame(kHeaderTemplate);
    frame.resize(1450, 0xAB);
    EXPECT_TRUE(link.sendFrame(frame.data(), frame.size()));
    EXPECT_EQ(receive(fds[1]), frame);
}

TEST_F(RawLink, MissingInterfaceLeavesTheLinkUnusable) {
    // A PC data root has no "eth2": no socket, one warning,
    // and the header template still filled for the frames built later.
    ::close(fds[0]);
    fds[0] = -1;
    zelvotest::LogCapture log;
    CFpgaRawLink pcLink;
    EXPECT_FALSE(pcLink.open());
    EXPECT_FALSE(pcLink.usable());
    EXPECT_EQ(log.count("raw Ethernet link on eth2 unusable"), 1u);
    EXPECT_TRUE(log.contains("if_nametoindex() failed to obtain interface index") ||
                log.contains("create raw socket error"));
    uint8_t header[32];
    pcLink.getLanFrameHeader(header);
    EXPECT_EQ(std::vector<uint8_t>(header, header + 32), kHeaderTemplate);
    EXPECT_FALSE(pcLink.sendFrame(header, sizeof header));
}

TEST_F(RawLink, SendDataToFpgaPicksTheLinkByChannelType) {
    CFpgaRawLink& service = CFpgaRawLink::getInstance();
    ASSERT_TRUE(service.adoptSocket(fds[0]));
    fds[0] = -1;
    auto& fpga = platform::EmulatedFpga::instance();
    fpga.reset();

    auto frame = [](int32_t channel, size_t size, uint8_t fill) {
        auto w = makeFrameWrapper(true);
        w->channelType = channel;
        std::vector<uint8_t> bytes(size, fill);
        w->assignData(bytes.data(), bytes.size());
        return w;
    };

    sendDataToFPGA(frame(FrameChannelType_ATF_LAN, 64, 0x11));
    EXPECT_EQ(receive(fds[1]), std::vector<uint8_t>(64, 0x11));

    // LAN send enable 0: only the two debug lines.
    {
        zelvotest::LogCapture held;
        auto w = frame(FrameChannelType_ATF_LAN, 64, 0x22);
        w->lanSendEnable = 0;
        sendDataToFPGA(w);
        EXPECT_TRUE(receive(fds[1], 50ms).empty());
        // Only the send's own lines (threads of earlier cases may still log).
        std::vector<zelvotest::LoggedLine> lines;
        for (auto& line : held.lines())
            if (line.text.find("sendDataToFPGA") != std::string::npos) lines.push_back(line);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].level, spdlog::level::debug);
        EXPECT_EQ(lines[0].text.rfind("CLibevent/sendDataToFPGA info : ", 0), 0u);
        EXPECT_EQ(lines[1].text, "sendDataToFPGA size = 64 FrameChannelType_ATF_LAN");
    }

    zelvotest::LogCapture log;

    // SPI: through CSpi to the (emulated) FPGA; whole frames only.
    sendDataToFPGA(frame(FrameChannelType_ATF_SPI, 25, 0x33));
    sendDataToFPGA(frame(FrameChannelType_ATF_SPI, 65536 + 25, 0x44));
    ASSERT_EQ(fpga.frames().size(), 1u);
    EXPECT_EQ(fpga.frames()[0].bytes, std::vector<uint8_t>(25, 0x33));
    EXPECT_TRUE(log.contains("SendDataToFpga len over, len = 65561"));

    // Any other channel type: nothing.
    sendDataToFPGA(frame(FrameChannelType_ATH_LAN, 40, 0x55));
    sendDataToFPGA(frame(FrameChannelType_ATMMV_UART, 40, 0x55));
    EXPECT_TRUE(receive(fds[1], 50ms).empty());
    EXPECT_EQ(fpga.framesWritten(), 1u);

    // Without a raw socket, on a PC, LAN frames reach the emulated FPGA.
    service.close();
    sendDataToFPGA(frame(FrameChannelType_ATF_LAN, 70, 0x66));
    ASSERT_EQ(fpga.frames().size(), 2u);
    EXPECT_EQ(fpga.frames()[1].link, platform::EmulatedFpga::Link::Lan);
    EXPECT_EQ(fpga.frames()[1].bytes, std::vector<uint8_t>(70, 0x66));
}
