#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>

#include "tests/support/HostClient.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

// Generous: the suite runs many sanitizer builds side by side on a loaded machine.
constexpr auto kStartTimeout = 60s;

namespace {

void sendDatagram(int port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
}

// Ports named in "createUdpSocket with port: N" lines, in order.
std::vector<int> boundUdpPorts(const std::string& output) {
    std::vector<int> ports;
    std::regex line("createUdpSocket with port: (\\d+)");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
        ports.push_back(std::stoi((*it)[1]));
    }
    return ports;
}

TEST(ServiceProcess, RunsOnAPcRootAndStopsCleanlyOnSigint) {
    zelvotest::TempRoot root;
    int hostPort = zelvotest::freePort(SOCK_DGRAM);
    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(hostPort)});
    // Two servers log "createUdpSocket with port", in either order; one line says which is the host's.
    hostPort = zelvotest::udpPortOf(zelvo, kStartTimeout);
    ASSERT_GT(hostPort, 0) << zelvo.output();
    EXPECT_EQ(zelvotest::countOccurrences(zelvo.output(), "host UDP port: "), 1u);
    ASSERT_TRUE(zelvo.waitForOutput("main thread enter: ", kStartTimeout));
    // The host listener queues a burst of connections as the web listener does.
    const int tcpPort = zelvotest::tcpPortOf(zelvo, kStartTimeout);
    ASSERT_GT(tcpPort, 0) << zelvo.output();
    EXPECT_EQ(zelvotest::listenBacklogOf(tcpPort), 128);

    // The log channel's server (11968, or the next free port when another
    // service holds it) takes datagrams and does nothing with them. It may
    // bind after the main loop has started.
    int logPort = -1;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (logPort < 0 && std::chrono::steady_clock::now() < deadline) {
        for (int port : boundUdpPorts(zelvo.output())) {
            if (port != hostPort) logPort = port;
        }
        if (logPort < 0) std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(logPort, 11968) << zelvo.output();
    sendDatagram(logPort, "hello");
    ASSERT_TRUE(zelvo.waitForOutput("CUdpServer udpReadCallback  rcv: len=5, ip=127.0.0.1", kStartTimeout));

    // A host datagram reaches the host parser.
    sendDatagram(hostPort, std::string("\x03\x04\x01\x10\x00\x00\x00\x00\x00\x04\x00\xE2\x34\x12\x00\x00", 16));
    ASSERT_TRUE(zelvo.waitForOutput("Failed to create frame: CHostToArmFrame040301", kStartTimeout));
    EXPECT_EQ(zelvo.output().find("udpMessageReceived 5"), std::string::npos);

    zelvo.signal(SIGINT);
    EXPECT_EQ(zelvo.waitExit(kStartTimeout), 0);
    std::string out = zelvo.output();
    EXPECT_NE(out.find("Caught an interrupt signal; exiting cleanly in two seconds."), std::string::npos);
    EXPECT_NE(out.find("libevent loop exit:"), std::string::npos);
    EXPECT_NE(out.find("ZelvoService exited!"), std::string::npos);
    EXPECT_LT(out.find("libevent loop exit:"), out.find("ZelvoService exited!"));

    std::string log = zelvotest::readFile(root.at("/data/local/videoProcessor/logs/rotating.log"));
    EXPECT_NE(log.find("default logger log message " + root.at("/data/local/videoProcessor/logs")),
              std::string::npos);
    EXPECT_NE(log.find("ZelvoService started! thread id "), std::string::npos);
    EXPECT_NE(log.find("ZelvoService exited!"), std::string::npos);
}

TEST(ServiceProcess, CommandLineThatDoesNotParseKeepsThePort9099) {
    // "9100 x" is not a valid command line: the host server asks for 9099
    // (or, when another service holds it, the next free port above it).
    zelvotest::TempRoot root;
    zelvotest::ZelvoProcess zelvo(root.path(), {"9100", "x"});
    ASSERT_TRUE(zelvo.waitForOutput("main thread enter: ", kStartTimeout)) << zelvo.output();
    // The host server's bind attempts start at 9099: the port it binds is
    // 9099 or above, never 9100 unless 9099 was taken (then a bind error is logged first).
    const int hostPort = zelvotest::udpPortOf(zelvo, kStartTimeout);
    EXPECT_GE(hostPort, 9099) << zelvo.output();
    EXPECT_LT(hostPort, 11968) << zelvo.output();
    if (hostPort == 9100) EXPECT_NE(zelvo.output().find("udp bind error:"), std::string::npos);
    zelvo.signal(SIGINT);
    EXPECT_EQ(zelvo.waitExit(kStartTimeout), 0);
}

TEST(ServiceProcess, RealTimeSchedulingNeverStopsTheService) {
    // With real-time scheduling asked for, the service runs whether or not the
    // privilege is there (without it the failure is only logged).
    zelvotest::TempRoot root;
    ::setenv("ZELVO_REALTIME", "1", 1);
    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
    ::unsetenv("ZELVO_REALTIME");
    ASSERT_TRUE(zelvo.waitForOutput("main thread enter: ", kStartTimeout)) << zelvo.output();
    zelvo.signal(SIGINT);
    EXPECT_EQ(zelvo.waitExit(kStartTimeout), 0);
}

}  // namespace
