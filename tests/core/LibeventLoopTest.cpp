// The main loop run in the test process: what a TCP connection hands to the
// parsers, and how answers find their way back (or are dropped).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/CApplication.h"
#include "core/CLibevent.h"
#include "protocol/CAbstractParser.h"
#include "tests/fpga/OutputTestSupport.h"
#include "tests/support/HostClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace zelvotest;
using namespace std::chrono_literals;

namespace {

// Runs CLibevent::run on its own thread for the life of the object.
class LoopThread {
public:
    LoopThread() {
        getApplication();
        m_thread = std::thread([this] {
            m_status = CLibevent::getInstance().run(freePort(SOCK_STREAM), freePort(SOCK_DGRAM));
        });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!CLibevent::getInstance().getUdpServer() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
    }
    ~LoopThread() {
        CLibevent::getInstance().stop();
        m_thread.join();
    }
    int tcpPort() const { return CLibevent::getInstance().getTcpPort(); }
    std::thread::id id() const { return m_thread.get_id(); }

private:
    std::thread m_thread;
    int m_status = -1;
};

// Collects the wrappers that reach the host parser.
class ParserWatch {
public:
    ParserWatch() {
        CAbstractParser::setObserverForTesting([this](const std::string& parser, const FrameWrapperPtr& frame) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (parser == "CHtaParser") m_frames.push_back(frame);
            m_cv.notify_all();
        });
    }
    ~ParserWatch() { CAbstractParser::setObserverForTesting(nullptr); }
    std::vector<FrameWrapperPtr> waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, 5s, [&] { return m_frames.size() >= count; });
        return m_frames;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<FrameWrapperPtr> m_frames;
};

template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The handle of the context whose peer port is `port` (the client's local port).
TcpClientHandle handleOfPeer(int port) {
    TcpClientHandle found = kNoTcpClient;
    waitUntil([&] {
        for (TcpClientHandle h = 1; h < 64 && found == kNoTcpClient; ++h) {
            auto context = CLibevent::getInstance().getTcpClientContext(h);
            if (context && context->port == port) found = h;
        }
        return found != kNoTcpClient;
    });
    return found;
}

Bytes frameBytes(std::size_t length, std::uint8_t tag) {
    Bytes b(length, tag);
    b[0] = 0x03;
    b[1] = 0x04;
    b[2] = 0x01;
    b[3] = static_cast<std::uint8_t>(length);
    b[4] = static_cast<std::uint8_t>(length >> 8);
    return b;
}

FrameWrapperPtr answerTo(const FrameWrapperPtr& request, const Bytes& bytes) {
    auto answer = makeFrameWrapper(true);
    answer->descriptor = request->descriptor;
    std::memcpy(answer->peer, request->peer, sizeof answer->peer);
    answer->channelType = FrameChannelType_ATH_LAN;
    answer->assignData(bytes.data(), bytes.size());
    return answer;
}

}  // namespace

TEST(LibeventLoop, TcpFramesReachTheHostParserAndAnswersGoBackToTheirConnection) {
    TempRoot root;
    ParserWatch watch;
    LoopThread loop;
    ASSERT_GT(loop.tcpPort(), 0);

    TcpHostClient a(loop.tcpPort());
    TcpHostClient b(loop.tcpPort());
    const Bytes first = frameBytes(16, 0xA1);
    const Bytes second = frameBytes(24, 0xA2);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(a.send(both));

    auto frames = watch.waitFor(2);
    ASSERT_EQ(frames.size(), 2u);
    const TcpClientHandle handleA = handleOfPeer(a.localPort());
    for (std::size_t i = 0; i < 2; ++i) {
        const Bytes& expected = i == 0 ? first : second;
        EXPECT_EQ(frames[i]->channelType, FrameChannelType_HTA_LAN);
        EXPECT_EQ(frames[i]->descriptor, 0);
        EXPECT_EQ(frames[i]->id.size(), 36u);
        EXPECT_EQ(CLibevent::tcpHandleOf(*frames[i]), handleA);
        EXPECT_EQ(Bytes(frames[i]->bytes().begin(), frames[i]->bytes().end()), expected);
    }

    // The answer keeps the request's peer and reaches that connection only.
    const Bytes reply = hexBytes("EF 00 00 24 00 00 00 E7 34 12 02 04");
    CLibevent::getInstance().sendData(answerTo(frames[0], reply));
    EXPECT_EQ(a.receive(reply.size()), reply);
    EXPECT_TRUE(b.receiveFor(200ms).empty());
}

TEST(LibeventLoop, AnswerToAClosedConnectionClosesItsContextAndLaterOnesAreDropped) {
    TempRoot root;
    LogCapture log;
    ParserWatch watch;
    LoopThread loop;

    TcpHostClient client(loop.tcpPort());
    const int clientPort = client.localPort();
    ASSERT_TRUE(client.send(frameBytes(16, 0x01)));
    auto frames = watch.waitFor(1);
    ASSERT_EQ(frames.size(), 1u);
    const TcpClientHandle handle = CLibevent::tcpHandleOf(*frames[0]);

    client.close();
    // The peer's close marks the context unusable; it stays in the map.
    ASSERT_TRUE(waitUntil([&] {
        auto context = CLibevent::getInstance().getTcpClientContext(handle);
        return context && !context->usable;
    }));

    CLibevent::getInstance().sendData(answerTo(frames[0], hexBytes("EF 00 00 24")));
    EXPECT_TRUE(log.contains("STcpClientContext is unable, info:ip: 127.0.0.1 port: " + std::to_string(clientPort)));
    EXPECT_FALSE(CLibevent::getInstance().getTcpClientContext(handle).has_value());

    // The handle is never given to another connection, so a late answer finds nothing.
    TcpHostClient next(loop.tcpPort());
    ASSERT_NE(handleOfPeer(next.localPort()), handle);
    CLibevent::getInstance().sendData(answerTo(frames[0], hexBytes("EF 00 00 24")));
    EXPECT_TRUE(log.contains("tcp-life sendDataToHost interfaceInfo not valid, bev=" + std::to_string(handle)));
    EXPECT_TRUE(next.receiveFor(200ms).empty());
}

TEST(LibeventLoop, RegisteredPeersAreFoundByTypeAndGetActiveUploads) {
    TempRoot root;
    LoopThread loop;
    CLibevent& lib = CLibevent::getInstance();

    TcpHostClient host(loop.tcpPort());
    TcpHostClient preview(loop.tcpPort());
    TcpHostClient library(loop.tcpPort());
    const TcpClientHandle hostHandle = handleOfPeer(host.localPort());
    const TcpClientHandle previewHandle = handleOfPeer(preview.localPort());
    const TcpClientHandle libraryHandle = handleOfPeer(library.localPort());
    ASSERT_NE(hostHandle, kNoTcpClient);

    EXPECT_EQ(lib.getBevByClientType(kTcpPeerPreviewBoard), kNoTcpClient);
    lib.setInternalCommunicationObject(previewHandle, kTcpPeerPreviewBoard, true, false);
    lib.setInternalCommunicationObject(libraryHandle, kTcpPeerImageLibrary, false, true);
    lib.setInternalCommunicationObject(987654, kTcpPeerImageLibrary, true, true);  // not in the map: nothing

    EXPECT_EQ(lib.getBevByClientType(kTcpPeerPreviewBoard), previewHandle);
    EXPECT_EQ(lib.getBevByClientType(kTcpPeerImageLibrary), libraryHandle);
    EXPECT_TRUE(lib.isClientType(hostHandle, kTcpPeerHost));
    EXPECT_FALSE(lib.isClientType(987654, kTcpPeerImageLibrary));

    auto uploads = lib.getActiveUploadClients();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].handle, previewHandle);
    EXPECT_EQ(uploads[0].bev, nullptr);  // a copy carries no link

    // A dead preview peer is no longer found by type, but still as the preview board's client.
    preview.close();
    EXPECT_TRUE(waitUntil([&] { return lib.getBevByClientType(kTcpPeerPreviewBoard) == kNoTcpClient; }));
    auto previewClient = lib.getPreviewBoardClient();
    ASSERT_TRUE(previewClient.has_value());
    EXPECT_EQ(previewClient->handle, previewHandle);
    EXPECT_FALSE(previewClient->usable);

    lib.purgeUnusableClients();
    EXPECT_FALSE(lib.getPreviewBoardClient().has_value());
    EXPECT_EQ(lib.tcpClientCount(), 2u);
}

TEST(LibeventLoop, LinkEventsRunOnTheMainThreadUntilTheLoopEnds) {
    TempRoot root;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;
    std::vector<std::thread::id> threads;
    auto record = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(what);
        threads.push_back(std::this_thread::get_id());
        cv.notify_all();
    };
    auto waitSeen = [&](std::size_t n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 5s, [&] { return seen.size() >= n; });
    };
    bool closedAtEnd = false;
    std::thread::id loopThread;
    {
        LoopThread loop;
        loopThread = loop.id();
        CLibevent& lib = CLibevent::getInstance();
        EXPECT_FALSE(lib.addReadEvent(-1, [](int) {}));
        ASSERT_TRUE(lib.addReadEvent(pair[0], [&](int fd) {
            char byte = 0;
            ::recv(fd, &byte, 1, 0);
            record(std::string("read ") + byte);
        }));
        ASSERT_TRUE(lib.addSignalEvent(SIGUSR1, [&](int signo) { record("signal " + std::to_string(signo)); }));
        lib.addLoopEndAction([&] {
            ::close(pair[0]);
            closedAtEnd = true;
        });

        ASSERT_EQ(::send(pair[1], "x", 1, 0), 1);
        ASSERT_TRUE(waitSeen(1));
        ::kill(::getpid(), SIGUSR1);
        ASSERT_TRUE(waitSeen(2));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"read x", "signal " + std::to_string(SIGUSR1)}));
    for (auto id : threads) EXPECT_EQ(id, loopThread);
    EXPECT_TRUE(closedAtEnd);
    // After the loop no event can be added.
    EXPECT_FALSE(CLibevent::getInstance().addReadEvent(pair[1], [](int) {}));
    ::close(pair[1]);
}

TEST(LibeventLoop, BoardDetectionFramesGoToTheOutputPathEveryTenthOfASecond) {
    TempRoot root;
    getApplication();
    auto spi = std::make_shared<outputtest::RecordingSink>();
    auto mcuVideo = std::make_shared<outputtest::RecordingSink>();
    const auto started = std::chrono::steady_clock::now();
    {
        LoopThread loop;
        // In place of the links the loop set up.
        OutputLinks::registerSink(EOutputLink::FpgaSpi, spi);
        OutputLinks::registerSink(EOutputLink::McuVideo, mcuVideo);
        ASSERT_TRUE(spi->waitForCount(4, 5s));
        ASSERT_TRUE(mcuVideo->waitForCount(4, 5s));
    }
    const auto stopped = std::chrono::steady_clock::now();
    // The first pair comes a second after the loop starts.
    EXPECT_GE(stopped - started, 1300ms);
    for (const auto& sent : spi->sent()) {
        EXPECT_EQ(sent.sfw->debug, "detectAllBoardInfo");
        EXPECT_EQ(sent.sfw->channelType, FrameChannelType_ATF_SPI);
    }
    for (const auto& sent : mcuVideo->sent()) EXPECT_EQ(sent.sfw->debug, "detectOneBoardInfo");
    // The timer ends with the loop.
    const std::size_t after = spi->count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(spi->count(), after);
    OutputLinks::registerSink(EOutputLink::FpgaSpi, nullptr);
    OutputLinks::registerSink(EOutputLink::McuVideo, nullptr);
}
