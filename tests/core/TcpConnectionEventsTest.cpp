// A host connection's events as it is accepted: each fires its own callback
// with the context, the heartbeat is armed for one interval, the look-ahead
// watch sits on another descriptor of the same socket, and freeing them
// closes the socket and that descriptor.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "core/LibeventThreads.h"
#include "core/TcpConnectionEvents.h"
#include "core/TcpConnectionOutput.h"
#include "tests/support/LoopbackConnection.h"

// A namespace of its own: the unity build joins every file of the folder.
namespace tcp_connection_events_test {

namespace {

// Which callback fired, with which context, as the loop would see it.
std::map<std::string, void*> g_fired;

// Reads from the host until `expected` bytes came (or nothing came for
// ten seconds), then whatever is already there besides; returns the count.
std::size_t readUntil(int fd, std::size_t expected) {
    std::vector<char> buffer(64 * 1024);
    std::size_t got = 0;
    while (got < expected) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Anything past the expected count would be a fault the caller sees.
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

zelvo::STcpConnectionCallbacks recordingCallbacks(int turnPriority) {
    zelvo::STcpConnectionCallbacks callbacks;
    callbacks.read = [](bufferevent*, void* c) { g_fired["read"] = c; };
    callbacks.write = [](bufferevent*, void* c) { g_fired["write"] = c; };
    callbacks.event = [](bufferevent*, short, void* c) { g_fired["event"] = c; };
    callbacks.heartbeat = [](int, short, void* c) { g_fired["heartbeat"] = c; };
    callbacks.stale = [](int, short, void* c) { g_fired["stale"] = c; };
    callbacks.ahead = [](int, short, void* c) { g_fired["ahead"] = c; };
    callbacks.turn = [](int, short, void* c) { g_fired["turn"] = c; };
    callbacks.turnPriority = turnPriority;
    return callbacks;
}

struct Loop {
    event_base* base = nullptr;
    Loop() {
        // The loop's buffered events are thread-safe, as the service makes them.
        zelvo::enableLibeventThreads();
        base = event_base_new();
        event_base_priority_init(base, 5);
    }
    ~Loop() { event_base_free(base); }
    // Runs the loop until `what` fired.
    bool runUntil(const char* what) {
        for (int turn = 0; turn < 1000 && !g_fired.count(what); ++turn) event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
        return g_fired.count(what) > 0;
    }
};

ino_t inodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(TcpConnectionEvents, ThePeerAddressIsReadFromAnIpv4AddressOnly) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(50123);
    in.sin_addr.s_addr = htonl(0x0A000207);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(9);
    struct Case {
        const char* name;
        const sockaddr* address;
        std::string text;
        std::uint16_t port;
        std::uint32_t ipv4;
    };
    const Case cases[] = {
        {"IPv4", reinterpret_cast<const sockaddr*>(&in), "10.0.2.7", 50123, 0x0A000207},
        {"IPv6", reinterpret_cast<const sockaddr*>(&in6), "", 0, 0},
        {"none", nullptr, "", 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const zelvo::STcpPeerAddress peer = zelvo::tcpPeerAddressOf(k.address);
        EXPECT_EQ(peer.text, k.text);
        EXPECT_EQ(peer.port, k.port);
        EXPECT_EQ(peer.ipv4, k.ipv4);
    }
}

TEST(TcpConnectionEvents, AnAcceptedConnectionsEventsEachCallBackWithItsContext) {
    g_fired.clear();
    Loop loop;
    zelvotest::LoopbackConnection connection;
    ASSERT_GE(connection.served, 0);
    const zelvo::STcpPeerAddress peer =
        zelvo::tcpPeerAddressOf(reinterpret_cast<const sockaddr*>(&connection.hostAddress));
    const int fd = connection.releaseServed();
    const auto before = STcpHeartbeatTimer::steadyNowNs();
    auto context = zelvo::openTcpConnection(loop.base, fd, peer, 42, recordingCallbacks(4));
    ASSERT_NE(context, nullptr);
    STcpClientContext* c = context.get();

    EXPECT_EQ(c->handle, 42u);
    EXPECT_EQ(c->name, "127.0.0.1");
    EXPECT_EQ(c->port, ntohs(connection.hostAddress.sin_port));
    EXPECT_EQ(c->buffer.size(), STcpClientContext::kReceiveBufferSize);
    ASSERT_TRUE(c->sender);
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0) << "answers go out without waiting for more";

    // The heartbeat is armed for one interval from now.
    ASSERT_TRUE(c->heartbeat && c->heartbeat->timer);
    EXPECT_TRUE(evtimer_pending(c->heartbeat->timer, nullptr));
    EXPECT_GE(c->heartbeat->dueNs - before, std::int64_t{zelvo::kTcpHeartbeatSeconds} * 1'000'000'000);
    EXPECT_EQ(c->heartbeat->interval, zelvo::kTcpHeartbeatSeconds);
    ASSERT_NE(c->turnEvent, nullptr);
    EXPECT_EQ(event_get_priority(c->turnEvent), 4);
    // The watch's descriptor is another one of the same socket.
    ASSERT_GE(c->aheadFd, 0);
    EXPECT_NE(c->aheadFd, fd);
    EXPECT_EQ(inodeOf(c->aheadFd), inodeOf(fd));

    // Each event reaches its own callback, with the context.
    ASSERT_EQ(::send(connection.host, "abcd", 4, 0), 4);
    EXPECT_TRUE(loop.runUntil("read"));
    zelvo::armTcpTimer(c->staleTimer, 0);
    zelvo::armTcpTimer(c->aheadTimer, -5);
    event_add(c->aheadWatch, nullptr);
    event_active(c->turnEvent, EV_TIMEOUT, 1);
    zelvo::armTcpHeartbeat(*c, 0);
    for (const char* what : {"stale", "ahead", "turn", "heartbeat"}) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(loop.runUntil(what));
    }
    connection.closeHost();
    EXPECT_TRUE(loop.runUntil("event"));
    for (const auto& [what, arg] : g_fired) EXPECT_EQ(arg, c) << what;

    // A gone peer's frames still run in turns: its socket side goes alone.
    const int aheadFd = c->aheadFd;
    zelvo::freeTcpConnectionLink(*c);
    EXPECT_EQ(c->bev, nullptr);
    EXPECT_EQ(c->staleTimer, nullptr);
    EXPECT_EQ(c->aheadWatch, nullptr);
    EXPECT_EQ(c->aheadTimer, nullptr);
    EXPECT_EQ(c->heartbeat->timer, nullptr);
    EXPECT_EQ(c->aheadFd, -1);
    event_base_loop(loop.base, EVLOOP_NONBLOCK);  // a freed buffered event closes its socket on the loop's next turn
    EXPECT_FALSE(isOpen(fd));
    EXPECT_FALSE(isOpen(aheadFd));
    EXPECT_NE(c->turnEvent, nullptr);
    zelvo::freeTcpConnectionEvents(*c);
    EXPECT_EQ(c->turnEvent, nullptr);
    zelvo::freeTcpConnectionEvents(*c);  // twice is harmless
}

TEST(TcpConnectionEvents, FreeingALiveConnectionClosesItsSocketForTheHost) {
    g_fired.clear();
    Loop loop;
    zelvotest::LoopbackConnection connection;
    ASSERT_GE(connection.served, 0);
    auto context = zelvo::openTcpConnection(loop.base, connection.releaseServed(), {}, 1, recordingCallbacks(3));
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->name, "");
    zelvo::freeTcpConnectionEvents(*context);
    event_base_loop(loop.base, EVLOOP_NONBLOCK);
    char byte = 0;
    EXPECT_EQ(::recv(connection.host, &byte, 1, 0), 0) << "the host sees the end";
    EXPECT_TRUE(g_fired.empty()) << "no callback after the free";
}

TEST(TcpConnectionEvents, AnswersAHostLeavesUnreadWaitInTheServiceWhereTheBoundInAllCountsThem) {
    // The host never reads. Beyond a small share in the kernel's buffers,
    // the answers wait in the connection's output, counted over every
    // connection until the connection is freed.
    g_fired.clear();
    Loop loop;
    zelvotest::LoopbackConnection connection;
    ASSERT_GE(connection.served, 0);
    const zelvo::STcpOutputInAll before = zelvo::tcpOutputInAll();
    auto context = zelvo::openTcpConnection(loop.base, connection.releaseServed(), {}, 7, recordingCallbacks(3));
    ASSERT_NE(context, nullptr);
    constexpr std::size_t kAnswers = 8 * 1024 * 1024;
    const std::vector<std::uint8_t> piece(64 * 1024, 0x5A);
    std::size_t pending = 0;
    for (std::size_t written = 0; written < kAnswers; written += piece.size()) {
        zelvo::writeTcpOutput(context->bev, piece, pending, kAnswers * 2);
        for (int turn = 0; turn < 20; ++turn) event_base_loop(loop.base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    }
    // With the loop still, nothing more leaves the service: what the kernel
    // took is what the host can read. (Summing the kernel's own counts of
    // both ends would count bytes in flight on loopback twice.)
    const std::size_t unsent = zelvo::unsentTcpOutput(context->bev);
    ASSERT_LE(unsent, kAnswers);
    const std::size_t inKernel = readUntil(connection.host, kAnswers - unsent);
    EXPECT_EQ(unsent + inKernel, kAnswers);
    EXPECT_LE(inKernel, std::size_t{1024 * 1024}) << "the kernel took the answers the service should count";
    zelvo::STcpOutputInAll during = zelvo::tcpOutputInAll();
    EXPECT_EQ(during.bytes - before.bytes, unsent);
    EXPECT_EQ(during.holders, before.holders + 1);

    zelvo::freeTcpConnectionEvents(*context);
    const zelvo::STcpOutputInAll after = zelvo::tcpOutputInAll();
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_EQ(after.holders, before.holders);
}

}  // namespace tcp_connection_events_test
