// The serial lines over pseudo-terminals: how received bytes are cut into
// frames, which cascade frames go back to the requester unparsed, and what
// the service writes on the lines.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "service/CApplication.h"
#include "core/CUart.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "core/OutputLinks.h"
#include "tests/fpga/OutputTestSupport.h"
#include "tests/support/HostClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MainLoopThread.h"
#include "tests/support/PtyLines.h"
#include "tests/support/RoutedFrames.h"
#include "tests/support/TestSupport.h"
#include "tests/support/JoiningThread.h"

using namespace zelvotest;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const FrameWrapperPtr& frame) { return Bytes(frame->bytes().begin(), frame->bytes().end()); }

// A frame of `length` bytes whose length field sits at `lengthOffset`.
Bytes lineFrame(size_t length, size_t lengthOffset, uint8_t first, size_t declared = 0) {
    Bytes b(length, 0x5A);
    b[0] = first;
    b[1] = 0x01;
    const size_t field = declared ? declared : length;
    b[lengthOffset] = static_cast<uint8_t>(field);
    b[lengthOffset + 1] = static_cast<uint8_t>(field >> 8);
    return b;
}

// Three pseudo-terminals at the lines' device paths and a CUart over them,
// with a clock the test moves.
class UartFixture : public ::testing::Test {
protected:
    void SetUp() override {
        getApplication();
        CDeviceSimulator::resetInstanceForTesting();
        for (const char* path : {"/dev/ttyS0", "/dev/ttyS5", "/dev/ttyS6"})
            m_lines.push_back(std::make_unique<PtyLine>(m_root.path(), path));
        for (auto& line : m_lines) ASSERT_TRUE(line->ok());
        m_uart = std::make_unique<CUart>();
        m_uart->setClockForTesting([this] { return m_now; });
    }
    void TearDown() override {
        CUart::unregisterOutputLinks();
        m_uart.reset();
        CDeviceSimulator::resetInstanceForTesting();
    }

    PtyLine& pty(int line) { return *m_lines[static_cast<size_t>(line)]; }

    // Writes the bytes as the microcontroller would and lets the line read them.
    void receive(int line, const Bytes& bytes) {
        ASSERT_TRUE(pty(line).write(bytes));
        ASSERT_TRUE(waitReadable(m_uart->slotFd(line)));
        m_uart->readSerialLine(line);
    }
    void advance(std::chrono::milliseconds ms) { m_now += ms; }

    TempRoot m_root;
    std::vector<std::unique_ptr<PtyLine>> m_lines;
    std::unique_ptr<CUart> m_uart;
    CUart::Clock::time_point m_now = CUart::Clock::time_point{} + std::chrono::hours(1);
};

}  // namespace

TEST_F(UartFixture, OpensTheThreeLinesUnderTheDataRoot) {
    EXPECT_GE(m_uart->getMcuCascadeUartFd(), 0);
    EXPECT_GE(m_uart->getMcuVideoUartFd(), 0);
    EXPECT_GE(m_uart->getFrontKeyUartFd(), 0);
    EXPECT_EQ(m_uart->slotFd(3), -1);
    EXPECT_EQ(m_uart->slotFd(4), -1);
}

TEST(Uart, AnAbsentDeviceLeavesItsLineSilent) {
    TempRoot root;
    LogCapture log;
    CUart uart;
    EXPECT_EQ(uart.getMcuCascadeUartFd(), -1);
    EXPECT_EQ(uart.getFrontKeyUartFd(), -1);
    EXPECT_TRUE(log.contains("McuCascadeUartInit start"));
    EXPECT_TRUE(log.contains("open usart port 0 fail"));
    EXPECT_TRUE(log.contains("open usart port 1 fail"));
    EXPECT_TRUE(log.contains("open usart port 2 fail"));
    uart.readSerialLine(CUart::LineMcuCascade);  // nothing to read, nothing breaks
    EXPECT_EQ(uart.bufferedBytes(CUart::LineMcuCascade), 0u);
}

TEST_F(UartFixture, CutsFramesByTheLengthFieldOfEachLine) {
    struct Case {
        const char* name;
        int line;
        std::vector<Bytes> reads;  // one read per entry
        std::vector<Bytes> frames;  // expected, in order
        size_t bufferedAfter;
    };
    const Bytes cascade5 = {0x01, 0x00, 0x00, 0x05, 0x00};
    const Bytes video16 = lineFrame(16, 14, 0x02);
    const Bytes video20 = lineFrame(20, 14, 0x02);
    const Bytes front1 = lineFrame(6, 3, 0x03);
    const Bytes front2 = lineFrame(9, 3, 0x04);
    Bytes frontBoth = front1;
    frontBoth.insert(frontBoth.end(), front2.begin(), front2.end());
    const Bytes tooLong = lineFrame(5, 3, 0x03, 16385);
    const Bytes videoTooShort = lineFrame(16, 14, 0x02, 15);
    // A cascade frame stated 16,484 bytes long with a whole frame inside it,
    // then one behind it, in reads of 1 KiB: only the one behind it runs.
    std::vector<Bytes> hiding;
    {
        Bytes stream = lineFrame(16484, 3, 0x03);
        std::copy(cascade5.begin(), cascade5.end(), stream.begin() + 16384);
        stream.insert(stream.end(), cascade5.begin(), cascade5.end());
        for (size_t at = 0; at < stream.size(); at += 1024)
            hiding.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + 1024)));
    }

    const std::vector<Case> cases = {
        {"cascade 01 00 00 05 00 is one frame", 0, {cascade5}, {cascade5}, 0},
        {"cascade length 4 empties the buffer", 0, {{0x01, 0x00, 0x00, 0x04, 0x00, 0x77}}, {}, 0},
        {"cascade length above 16384 empties", 0, {tooLong}, {}, 0},
        {"cascade length above 16384: nothing inside the stated frame runs", 0, hiding, {cascade5}, 0},
        {"cascade header still short", 0, {{0x01, 0x00, 0x00, 0x05}}, {}, 4},
        {"video length 16 complete at 16", 1, {video16}, {video16}, 0},
        {"video length 20 waits for 4 bytes", 1, {Bytes(video20.begin(), video20.begin() + 16)}, {}, 16},
        {"video length 20 completes", 1,
         {Bytes(video20.begin(), video20.begin() + 16), Bytes(video20.begin() + 16, video20.end())},
         {video20}, 0},
        {"video length 15 empties", 1, {videoTooShort}, {}, 0},
        {"two front-panel frames in one read", 2, {frontBoth}, {front1, front2}, 0},
        {"front-panel frame and a partial one", 2, {Bytes(frontBoth.begin(), frontBoth.end() - 2)}, {front1}, 7},
    };
    const int32_t channelOf[] = {FrameChannelType_MMCTA_UART, FrameChannelType_MMVTA_UART,
                                 FrameChannelType_FMTA_UART};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        advance(1s);  // a fresh start: whatever a previous case left is stale
        RoutedFrames routed;
        for (const Bytes& read : c.reads) {
            receive(c.line, read);
            advance(1ms);
        }
        auto frames = routed.frames();
        ASSERT_EQ(frames.size(), c.frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(bytesOf(frames[i].frame), c.frames[i]);
            EXPECT_EQ(frames[i].frame->channelType, channelOf[c.line]);
            EXPECT_EQ(frames[i].frame->descriptor, m_uart->slotFd(c.line));
            EXPECT_EQ(frames[i].frame->id.size(), 36u);
            EXPECT_EQ(frames[i].parser, c.line == 1 ? "CFtaParser" : "CHtaParser");
        }
        EXPECT_EQ(m_uart->bufferedBytes(c.line), c.bufferedAfter);
    }
}

TEST_F(UartFixture, APartialFrameGoesStaleWhenNoLineReadsFor101Ms) {
    const Bytes frame = {0x01, 0x00, 0x00, 0x08, 0x00, 0x11, 0x22, 0x33};
    RoutedFrames routed;

    // Stale: nothing read on any line for 102 ms, so the first part is dropped
    // and the rest alone is no frame.
    receive(0, Bytes(frame.begin(), frame.begin() + 5));
    advance(102ms);
    receive(0, Bytes(frame.begin() + 5, frame.end()));
    EXPECT_TRUE(routed.frames().empty());
    EXPECT_EQ(m_uart->bufferedBytes(0), 3u);

    // Kept: a read on another line 60 ms later renews the shared clock.
    advance(1s);
    receive(0, Bytes(frame.begin(), frame.begin() + 5));
    advance(60ms);
    m_uart->readSerialLine(CUart::LineMcuVideo);  // nothing there
    advance(60ms);
    receive(0, Bytes(frame.begin() + 5, frame.end()));
    ASSERT_EQ(routed.frames().size(), 1u);
    EXPECT_EQ(bytesOf(routed.frames()[0].frame), frame);
}

TEST_F(UartFixture, CascadeAnswersGoBackToTheLastRequesterOthersAreParsed) {
    outputtest::RecordingLinks links;
    RoutedFrames routed;
    tagSLastRequester requester;
    requester.channelType = FrameChannelType_HTA_LAN;
    const uint64_t handle = 4242;
    std::memcpy(requester.peer, &handle, sizeof handle);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->setLastRequester(requester);
    }

    struct Case {
        Bytes frame;
        bool relayed;
    };
    const std::vector<Case> cases = {
        {{0x07, 0x00, 0x00, 0x05, 0x00}, true},
        {{0x07, 0x01, 0x00, 0x05, 0x00}, false},
        {{0xE1, 0x00, 0x00, 0x06, 0x00, 0x09}, true},
        {{0xFF, 0x00, 0x00, 0x05, 0x00}, true},
        {{0xE0, 0x00, 0x00, 0x05, 0x00}, false},
        {{0x06, 0x00, 0x00, 0x05, 0x00}, false},
    };
    std::vector<Bytes> expectRelayed, expectParsed;
    for (const Case& c : cases) {
        receive(0, c.frame);
        advance(1ms);
        (c.relayed ? expectRelayed : expectParsed).push_back(c.frame);
    }

    ASSERT_TRUE(links[EOutputLink::Host].waitForCount(expectRelayed.size()));
    const auto sent = links[EOutputLink::Host].sent();
    ASSERT_EQ(sent.size(), expectRelayed.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(bytesOf(sent[i].sfw), expectRelayed[i]);
        EXPECT_EQ(sent[i].sfw->channelType, FrameChannelType_HTA_LAN);
        EXPECT_EQ(sent[i].sfw->peerAs<uint64_t>(), 4242u);
    }
    const auto parsed = routed.frames();
    ASSERT_EQ(parsed.size(), expectParsed.size());
    for (size_t i = 0; i < parsed.size(); ++i) {
        EXPECT_EQ(bytesOf(parsed[i].frame), expectParsed[i]);
        EXPECT_EQ(parsed[i].frame->channelType, FrameChannelType_MMCTA_UART);
    }
}

TEST_F(UartFixture, ACascadeAnswerWithoutRequesterLeavesNowhere) {
    outputtest::RecordingLinks links;
    RoutedFrames routed;
    receive(0, {0x07, 0x00, 0x00, 0x05, 0x00});
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < kOutputLinkCount; ++i) EXPECT_EQ(links[static_cast<EOutputLink>(i)].count(), 0u) << i;
    EXPECT_TRUE(routed.frames().empty());
}

TEST_F(UartFixture, AcknowledgementBytesOnEachLine) {
    m_uart->registerOutputLinks();
    EXPECT_EQ(CUart::buildAck(3), (std::array<uint8_t, 9>{0xF4, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x80, 0x03}));
    EXPECT_EQ(CUart::buildAck(0x10)[7], ((0x10 + 125) & 0xFF) | 0x80);

    m_uart->answerSTM32(1, 3);
    EXPECT_EQ(pty(CUart::LineFrontPanel).read(9), (Bytes{0xF4, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x80, 0x03}));

    m_uart->answerSTM32(0, 0x83);
    EXPECT_EQ(pty(CUart::LineMcuCascade).read(9), (Bytes{0xF4, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x80, 0x83}));

    LogCapture log;
    m_uart->answerSTM32(2, 3);
    EXPECT_TRUE(log.contains("answerSTM32:answerSTM32 failed"));
    EXPECT_FALSE(log.contains("mcu version info change"));
    for (int line = 0; line < CUart::kLineCount; ++line) EXPECT_TRUE(pty(line).readFor(100ms).empty()) << line;
}

TEST_F(UartFixture, WritesAreCompleteOrRefused) {
    // 10,240 bytes leave whole even though the line takes them in pieces.
    Bytes big(CUart::kMaxWriteLength);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    Bytes received;
    zelvotest::JoiningThread reader([&] { received = pty(2).read(big.size(), 60s); });
    EXPECT_EQ(m_uart->SendDataToUart(m_uart->getFrontKeyUartFd(), big.data(), big.size()),
              static_cast<int>(big.size()));
    reader.join();
    EXPECT_EQ(received, big);

    LogCapture log;
    Bytes tooBig(CUart::kMaxWriteLength + 1, 0x11);
    EXPECT_EQ(m_uart->SendDataToUart(m_uart->getFrontKeyUartFd(), tooBig.data(), tooBig.size()), -1);
    EXPECT_TRUE(log.contains("longer than 10240"));
    EXPECT_EQ(m_uart->SendDataToUart(m_uart->getFrontKeyUartFd(), nullptr, 5), -1);
    for (int64_t fd : {int64_t{0}, int64_t{-1}, int64_t{9999}}) {
        LogCapture refused;
        EXPECT_EQ(m_uart->SendDataToUart(fd, big.data(), 5), -1);
        EXPECT_TRUE(refused.contains(fmt::format("SendDataToUart failed with invalid fd: {}", fd)));
    }
    EXPECT_TRUE(pty(2).readFor(100ms).empty());

    // A closed line refuses writes.
    const int fd = m_uart->getFrontKeyUartFd();
    m_uart->closeLines();
    EXPECT_EQ(m_uart->SendDataToUart(fd, big.data(), 5), -1);
}

TEST_F(UartFixture, AStalledWriteHoldsNoLockWhileTheLinesAreClosed) {
    // Nobody reads the front panel's line: its queue fills and a write stalls
    // (for up to 2 s without progress) on the writer's thread.
    const Bytes big(CUart::kMaxWriteLength, 0x5A);
    const int fd = m_uart->getFrontKeyUartFd();
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    // A failed case closes the lines (the stalled write then fails) before it waits.
    zelvotest::JoiningThread writer([&] {
        for (int i = 0; i < 100; ++i) {
            ++started;
            const int n = m_uart->SendDataToUart(fd, big.data(), big.size());
            ++finished;
            if (n != static_cast<int>(big.size())) break;
        }
    }, [&] { m_uart->closeLines(); });
    int stalled = 0;
    ASSERT_TRUE(waitUntil([&] {
        stalled = started;
        if (finished == stalled) return false;
        std::this_thread::sleep_for(300ms);
        return started == stalled && finished < stalled;
    }));
    // Closing the lines takes their lock for writing: it does not wait for the stall.
    m_uart->closeLines();
    EXPECT_LT(finished.load(), stalled);
    writer.join();
}

TEST_F(UartFixture, ALineThatHangsUpGoesSilentInsteadOfWakingTheLoop) {
    const int fd = m_uart->getFrontKeyUartFd();
    pty(CUart::LineFrontPanel).hangUp();
    ASSERT_TRUE(waitReadable(fd));  // a hung-up terminal reads as ready, for ever
    LogCapture log;
    m_uart->readSerialLine(CUart::LineFrontPanel);
    EXPECT_TRUE(log.contains("readSerialLine: /dev/ttyS6 failed"));
    EXPECT_EQ(m_uart->getFrontKeyUartFd(), -1);
    // The descriptor number stays taken but never wakes a reader again.
    EXPECT_FALSE(waitReadable(fd, 100ms));
    const Bytes ack = {0xF4, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x80, 0x03};
    EXPECT_EQ(m_uart->SendDataToUart(fd, ack.data(), ack.size()), -1);
    m_uart->readSerialLine(CUart::LineFrontPanel);  // nothing left to read

    // The other lines carry on.
    RoutedFrames routed;
    receive(CUart::LineMcuCascade, {0x01, 0x00, 0x00, 0x05, 0x00});
    EXPECT_EQ(routed.frames().size(), 1u);
}

TEST_F(UartFixture, TheOutputLinkWritesOnlyWrappersForItsLine) {
    m_uart->registerOutputLinks();
    const Bytes bytes = {0xAA, 0x00, 0x00, 0x06, 0x00, 0x01};
    auto toLine = [&](int32_t channelType, int64_t descriptor) {
        auto w = makeFrameWrapper(true);
        w->channelType = channelType;
        w->descriptor = descriptor;
        w->assignData(bytes.data(), bytes.size());
        OutputLinks::sendData(w);
    };
    toLine(FrameChannelType_ATMMV_UART, m_uart->getMcuVideoUartFd());
    EXPECT_EQ(pty(CUart::LineMcuVideo).read(bytes.size()), bytes);
    toLine(FrameChannelType_ATMMV_UART, m_uart->getFrontKeyUartFd());  // another line's descriptor
    EXPECT_TRUE(pty(CUart::LineMcuVideo).readFor(100ms).empty());
    EXPECT_TRUE(pty(CUart::LineFrontPanel).readFor(50ms).empty());
    EXPECT_EQ(OutputLinks::getUartFd(EOutputLink::McuCascade), m_uart->getMcuCascadeUartFd());
}

// The lines in the running main loop: read events, output links and close.
TEST(UartMainLoop, LinesAreReadAndWrittenThroughTheMainLoop) {
    TempRoot root;
    PtyLine cascade(root.path(), "/dev/ttyS0");
    PtyLine video(root.path(), "/dev/ttyS5");
    PtyLine front(root.path(), "/dev/ttyS6");
    ASSERT_TRUE(cascade.ok() && video.ok() && front.ok());
    RoutedFrames routed;
    {
        MainLoopThread loop;
        const Bytes key = {0x05, 0x00, 0x00, 0x06, 0x00, 0x42};
        ASSERT_TRUE(front.write(key));
        ASSERT_TRUE(routed.waitFor(1));
        EXPECT_EQ(bytesOf(routed.frames()[0].frame), key);
        EXPECT_EQ(routed.frames()[0].frame->channelType, FrameChannelType_FMTA_UART);

        const Bytes status = lineFrame(16, 14, 0x02);
        ASSERT_TRUE(video.write(status));
        ASSERT_TRUE(routed.waitFor(2));
        EXPECT_EQ(routed.frames()[1].frame->channelType, FrameChannelType_MMVTA_UART);

        CUart::getUart()->answerSTM32(1, 7);
        const auto ack = CUart::buildAck(7);
        EXPECT_EQ(front.read(9), Bytes(ack.begin(), ack.end()));
        EXPECT_GE(CUart::getUart()->getFrontKeyUartFd(), 0);
    }
    // The loop's end closed the lines.
    EXPECT_EQ(CUart::getUart()->getFrontKeyUartFd(), -1);
    EXPECT_EQ(CUart::getUart()->getMcuCascadeUartFd(), -1);
}

// The running service on a data root whose serial lines are pseudo-terminals.
TEST(UartService, TheRunningServiceReadsItsLinesAndRelaysCascadeAnswers) {
    TempRoot root;
    PtyLine cascade(root.path(), "/dev/ttyS0");
    PtyLine video(root.path(), "/dev/ttyS5");
    PtyLine front(root.path(), "/dev/ttyS6");
    ASSERT_TRUE(cascade.ok() && video.ok() && front.ok());
    ZelvoProcess zelvo(root.path(), {std::to_string(freePort(SOCK_DGRAM))});
    const int port = tcpPortOf(zelvo);
    ASSERT_GT(port, 0) << zelvo.output();
    const int udpPort = udpPortOf(zelvo);
    ASSERT_GT(udpPort, 0) << zelvo.output();
    for (const char* device : {"/dev/ttyS0", "/dev/ttyS5", "/dev/ttyS6"})
        EXPECT_TRUE(zelvo.waitForOutput(std::string("com=") + device)) << device;

    // A block read (code 0x0080, served before the device is ready) addressed
    // to cascaded device 5 makes its sender the cascade requester.
    Bytes forwarded = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00};
    forwarded[3] = static_cast<uint8_t>(forwarded.size());
    const auto forwardsLogged = [&](std::size_t n, std::chrono::milliseconds timeout = 60s) {
        return waitUntil([&] {
            const std::string out = zelvo.output();
            std::size_t count = 0;
            for (auto at = out.find("NotLocalProcess No cascading devices."); at != std::string::npos;
                 at = out.find("NotLocalProcess No cascading devices.", at + 1))
                ++count;
            return count >= n;
        }, timeout);
    };

    // The cascaded device's answer comes back unchanged to the requester: a
    // TCP connection, then a UDP sender.
    TcpHostClient host(port);
    ASSERT_TRUE(host.connected());
    ASSERT_TRUE(host.send(forwarded));
    ASSERT_TRUE(forwardsLogged(1)) << zelvo.output();
    const Bytes answer = {0x07, 0x00, 0x00, 0x08, 0x00, 0xA1, 0xB2, 0xC3};
    ASSERT_TRUE(cascade.write(answer));
    EXPECT_EQ(host.receive(answer.size(), 60s), answer);

    // The line is let out once a second: the UDP host sends again, as a host
    // with no answer does, until a line tells its frame was taken.
    UdpHostClient udpHost;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool taken = false;
    while (!taken && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(udpHost.sendTo(udpPort, forwarded));
        taken = forwardsLogged(2, 1500ms);
    }
    ASSERT_TRUE(taken) << zelvo.output();
    const Bytes udpAnswer = {0xE2, 0x00, 0x00, 0x07, 0x00, 0x44, 0x55};
    ASSERT_TRUE(cascade.write(udpAnswer));
    EXPECT_EQ(udpHost.receive(60s), udpAnswer);
    EXPECT_TRUE(host.receiveFor(200ms).empty());

    // A front-panel frame reaches the host-frame parser, which checks its sum.
    Bytes key = forwarded;
    key[11] = 0x80 | 0x55;  // a wrong check byte
    ASSERT_TRUE(front.write(key));
    EXPECT_TRUE(zelvo.waitForOutput("updateValidationSuccess: mainType = 0x0001")) << zelvo.output();

    zelvo.signal(SIGINT);
    EXPECT_EQ(zelvo.waitExit(), 0);
}
