/*
 * Exercises CUdpServer with real datagrams on the loopback address. Received data is observed
 * either in an overridden udpMessageReceived or through the parser's test observer, and handed to
 * the test under a mutex and condition variable. Each case that sends first waits until the server
 * is bound and then asks for the bound port, because the server may have moved to another one.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "service/CApplication.h"
#include "core/CUdpServer.h"
#include "protocol/CAbstractParser.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

// A client socket on the loopback address.
class UdpClient {
public:
    UdpClient() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Port 0 makes the kernel pick a free port, which port() reads back later.
        sockaddr_in addr = loopback(0);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // A two second limit on reading, so that a missing answer fails the test instead of
        // blocking it.
        timeval tv{2, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~UdpClient() { ::close(m_fd); }
    static sockaddr_in loopback(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        return addr;
    }
    void sendTo(int port, const std::vector<uint8_t>& bytes) {
        sockaddr_in addr = loopback(port);
        ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    // One call takes one datagram. The buffer is larger than a UDP datagram can be, so nothing is
    // cut on this side. A timeout or error gives an empty vector, just as an empty datagram would.
    std::vector<uint8_t> receive() {
        std::vector<uint8_t> buffer(70000);
        ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
        buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buffer;
    }
    int port() const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }

private:
    int m_fd = -1;
};

// Records what reaches udpMessageReceived.
class RecordingServer : public CUdpServer {
public:
    // Started in the constructor body, when the mutex and the vector already exist and a virtual
    // call reaches the override below.
    explicit RecordingServer(int port) : CUdpServer(port, false) { start(); }
    // Stopped here and not left to the base destructor: by then the members are destroyed, and a
    // late datagram would find no override to go to.
    ~RecordingServer() override { stopServer(); }

    void udpMessageReceived(const uint8_t* data, int length, int socket, const sockaddr_in& sender) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lengths.push_back(length);
        m_cv.notify_all();
    }
    // The predicate is tested before waiting, so datagrams that came earlier count as well.
    // Returns false if fewer than n arrived within 20 seconds.
    bool waitForCount(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, 20s, [&] { return m_lengths.size() >= n; });
    }
    // Returns a copy made under the lock, so the caller can compare it while further datagrams
    // come in.
    std::vector<int> lengths() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lengths;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<int> m_lengths;
};

TEST(CUdpServer, LongDatagramIsCutAndEmptyOneIsOnlyLogged) {
    zelvotest::LogCapture log;
    RecordingServer server(zelvotest::freePort(SOCK_DGRAM));
    ASSERT_TRUE(server.waitUntilBound(20000));
    UdpClient client;
    // The empty datagram must leave an error line in the log and not reach udpMessageReceived.
    client.sendTo(server.getBoundPort(), {});
    client.sendTo(server.getBoundPort(), std::vector<uint8_t>(20000, 0x55));
    client.sendTo(server.getBoundPort(), std::vector<uint8_t>(5, 1));
    // Three datagrams are sent but two are awaited. Had the empty one been passed on, a length of
    // 0 would stand first in the list compared next.
    ASSERT_TRUE(server.waitForCount(2));
    EXPECT_EQ(server.lengths(), (std::vector<int>{16384, 5}));
    EXPECT_TRUE(log.contains("CUdpServer udpReadCallback error:"));
    EXPECT_TRUE(log.contains("CUdpServer udpReadCallback  rcv: len=16384, ip=127.0.0.1"));
}

TEST(CUdpServer, TakenPortMovesToTheNextOne) {
    zelvotest::LogCapture log;
    // Hold a port and make sure the one after it is free too.
    int taken = -1, fd = -1;
    for (int attempt = 0; attempt < 50 && taken < 0; ++attempt) {
        int port = zelvotest::freePort(SOCK_DGRAM);
        // Port 65535 has no next port to move to.
        if (port >= 65535) continue;
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
            ::close(fd);
            continue;
        }
        // Tries the following port and closes the probe at once, so that the server can bind it.
        int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
        any.sin_port = htons(static_cast<uint16_t>(port + 1));
        bool nextFree = ::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
        ::close(probe);
        // On success fd stays open and keeps the port occupied until the end of the test;
        // otherwise it is closed and another port is tried.
        if (nextFree) {
            taken = port;
        } else {
            ::close(fd);
        }
    }
    ASSERT_GT(taken, 0);
    {
        RecordingServer server(taken);
        ASSERT_TRUE(server.waitUntilBound(20000));
        // If 40000 is held, for example, the server must report 40001.
        EXPECT_EQ(server.getBoundPort(), taken + 1);
        EXPECT_TRUE(log.contains("udp bind error:"));
        EXPECT_TRUE(log.contains("createUdpSocket with port: " + std::to_string(taken + 1)));
    }
    ::close(fd);
}

TEST(CUdpServer, HostDatagramBecomesHostFrameAndAnswerGoesToSender) {
    std::mutex m;
    std::condition_variable cv;
    FrameWrapperPtr routed;
    std::string parser;
    // The observer captures locals of this test by reference, so it has to be removed before they
    // go out of scope. The server's own scope ends before that.
    CAbstractParser::setObserverForTesting([&](const std::string& name, const FrameWrapperPtr& frame) {
        std::lock_guard<std::mutex> lock(m);
        routed = frame;
        parser = name;
        cv.notify_all();
    });
    getApplication();
    {
        CUdpServer server(zelvotest::freePort(SOCK_DGRAM));
        ASSERT_TRUE(server.waitUntilBound(20000));
        UdpClient client;
        // Bytes 3 and 4 hold the frame's length, low byte first: 0x10, 0x00 is 16, the size of
        // this whole datagram.
        std::vector<uint8_t> request{0x02, 0x7c, 0x05, 0x10, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
        client.sendTo(server.getBoundPort(), request);
        {
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return routed != nullptr; }));
        }
        EXPECT_EQ(parser, "CHtaParser");
        EXPECT_EQ(routed->channelType, FrameChannelType_HTA_LAN);
        // 36 is the length of a UUID written with dashes.
        EXPECT_EQ(routed->id.size(), 36u);
        EXPECT_TRUE(server.isOwnSocket(routed->descriptor));
        EXPECT_FALSE(server.isOwnSocket(routed->descriptor + 1));
        EXPECT_EQ(std::vector<uint8_t>(routed->bytes().begin(), routed->bytes().end()), request);
        auto sender = routed->peerAs<sockaddr_in>();
        EXPECT_EQ(ntohs(sender.sin_port), client.port());

        // An answer built from the request keeps its descriptor and peer.
        auto answer = makeFrameWrapper(true);
        answer->descriptor = routed->descriptor;
        std::memcpy(answer->peer, routed->peer, sizeof answer->peer);
        answer->channelType = FrameChannelType_ATH_LAN;
        const uint8_t reply[] = {0xEF, 0x00, 0x00, 0x24};
        answer->assignData(reply, sizeof reply);
        server.sendDataToHost(answer);
        // The client never told the server its address other than by sending, so receiving the
        // reply shows that the copied peer was used.
        EXPECT_EQ(client.receive(), std::vector<uint8_t>(std::begin(reply), std::end(reply)));
    }
    CAbstractParser::setObserverForTesting(nullptr);
}

TEST(CUdpServer, AHostDatagramWhoseLengthFieldNamesNoFrameIsDroppedAndLoggedOnceASecond) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<FrameWrapperPtr> routed;
    CAbstractParser::setObserverForTesting([&](const std::string&, const FrameWrapperPtr& frame) {
        std::lock_guard<std::mutex> lock(m);
        routed.push_back(frame);
        cv.notify_all();
    });
    getApplication();
    zelvotest::LogCapture log;
    {
        CUdpServer server(zelvotest::freePort(SOCK_DGRAM));
        ASSERT_TRUE(server.waitUntilBound(20000));
        UdpClient client;
        // Too short to say a length; lengths 15, 16,385 and 16,484 (the whole
        // datagram cut to 16,384 bytes by the read).
        std::vector<uint8_t> oversize(20000, 0x11);
        // 16484 is 0x4064, so byte 3 becomes 0x64 and byte 4 becomes 0x40.
        oversize[3] = 16484 & 0xFF;
        oversize[4] = 16484 >> 8;
        const std::vector<std::vector<uint8_t>> bad = {
            {0x02, 0x7c, 0x05},
            {0x02, 0x7c, 0x05, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
            {0x02, 0x7c, 0x05, 0x01, 0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
            oversize,
        };
        for (int round = 0; round < 5; ++round)
            for (const std::vector<uint8_t>& datagram : bad) client.sendTo(server.getBoundPort(), datagram);
        // Sent last as a marker: once it is routed, the bad ones before it have been handled, and
        // a count of one shows that none of them got through.
        const std::vector<uint8_t> good{0x02, 0x7c, 0x05, 0x10, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
        client.sendTo(server.getBoundPort(), good);
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !routed.empty(); }));
        ASSERT_EQ(routed.size(), 1u) << "a datagram naming no frame was routed";
        EXPECT_EQ(std::vector<uint8_t>(routed[0]->bytes().begin(), routed[0]->bytes().end()), good);
    }
    CAbstractParser::setObserverForTesting(nullptr);
    // Twenty drops in far less than a second: not a line each.
    EXPECT_GE(log.count("outside 16..16384) dropped"), 1u);
    // The bounds are loose on purpose: how many lines appear depends on how the twenty drops fall
    // across seconds.
    EXPECT_LT(log.count("outside 16..16384) dropped"), 20u);
}

TEST(CUdpServer, StopsPromptlyWhetherOrNotItEverBound) {
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        // Destroyed at once without waiting for the bind, so the stop can come before or after it.
        RecordingServer server(zelvotest::freePort(SOCK_DGRAM));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
}

}  // namespace
