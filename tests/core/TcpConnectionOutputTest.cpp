// A host connection's output: bytes go straight to the socket only when
// nothing waits before them, so answers never overtake each other, and a
// host that stops reading is told apart once its unsent output passes the
// limit.
#include <gtest/gtest.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "core/TcpConnectionOutput.h"

// A namespace of its own: the unity build joins every file of the folder.
namespace tcp_connection_output_test {

using zelvo::ETcpWrite;

namespace {

// A connection's buffered event on a loop that has not run; `host` the peer.
struct Output {
    event_base* base = event_base_new();
    int host = -1;
    bufferevent* bev = nullptr;
    Output() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
        host = fds[0];
        ::fcntl(host, F_SETFL, ::fcntl(host, F_GETFL) | O_NONBLOCK);
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        bev = bufferevent_socket_new(base, fds[1], BEV_OPT_CLOSE_ON_FREE);
    }
    ~Output() {
        if (bev) bufferevent_free(bev);
        if (host >= 0) ::close(host);
        event_base_free(base);
    }
    // What the host can read now, without the loop running.
    std::vector<std::uint8_t> readable() const {
        std::vector<std::uint8_t> got;
        std::uint8_t chunk[65536];
        for (ssize_t n; (n = ::recv(host, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) got.insert(got.end(), chunk, chunk + n);
        return got;
    }
};

std::vector<std::uint8_t> bytesOf(std::size_t size, std::uint8_t first) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

}  // namespace

TEST(TcpConnectionOutput, WritesGoStraightToTheSocketOnlyWhenNothingWaitsBeforeThem) {
    Output out;
    ASSERT_NE(out.bev, nullptr);
    std::size_t pending = 99;
    const auto answer = bytesOf(16, 1);
    EXPECT_EQ(zelvo::writeTcpOutput(out.bev, answer, pending), ETcpWrite::Written);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(out.readable(), answer) << "sent without a turn of the loop";

    // A host that does not read: what its socket does not take waits in the
    // buffered event.
    const auto big = bytesOf(8 * 1024 * 1024, 7);
    EXPECT_EQ(zelvo::writeTcpOutput(out.bev, big, pending), ETcpWrite::OverLimit);
    EXPECT_GT(pending, zelvo::kTcpOutputLimit);
    EXPECT_EQ(zelvo::unsentTcpOutput(out.bev), pending);

    // Room in the socket again: a later answer still goes behind what waits.
    std::vector<std::uint8_t> got = out.readable();
    ASSERT_GT(got.size(), 0u);
    const auto later = bytesOf(100, 200);
    std::size_t before = pending;
    EXPECT_EQ(zelvo::writeTcpOutput(out.bev, later, pending, big.size() + later.size()), ETcpWrite::Written);
    EXPECT_EQ(pending, before + later.size());
    for (int turns = 0; zelvo::unsentTcpOutput(out.bev) > 0 || got.size() < big.size() + later.size(); ++turns) {
        ASSERT_LT(turns, 1'000'000) << "the output never drained";
        event_base_loop(out.base, EVLOOP_NONBLOCK);
        const auto more = out.readable();
        got.insert(got.end(), more.begin(), more.end());
    }
    std::vector<std::uint8_t> expected = big;
    expected.insert(expected.end(), later.begin(), later.end());
    EXPECT_TRUE(got == expected) << "the answers arrived out of order";
}

TEST(TcpConnectionOutput, TheLimitCountsWhatIsLeftUnsent) {
    struct Case {
        const char* name;
        std::size_t limit;
        ETcpWrite result;
    };
    // 4 MiB against a host that reads nothing: most of it is left unsent.
    const Case cases[] = {
        {"far below", 64 * 1024 * 1024, ETcpWrite::Written},
        {"nothing may be left unsent", 0, ETcpWrite::OverLimit},
        {"the default", zelvo::kTcpOutputLimit, ETcpWrite::OverLimit},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Output out;
        std::size_t pending = 0;
        EXPECT_EQ(zelvo::writeTcpOutput(out.bev, bytesOf(4 * 1024 * 1024, 0), pending, k.limit), k.result);
        EXPECT_GT(pending, 0u);
        EXPECT_EQ(zelvo::unsentTcpOutput(out.bev), pending);
    }
}

TEST(TcpConnectionOutput, TheAnswerPumpWritesThroughTheLoopsWriteAndRunsAgainOnALaterTurn) {
    Output out;
    int pumped = 0;
    bufferevent_setcb(out.bev, nullptr, [](bufferevent*, void* arg) { ++*static_cast<int*>(arg); }, nullptr,
                      &pumped);
    std::size_t writes = 0;
    zelvo::TcpAnswerOutput output(out.bev, [&](std::span<const std::uint8_t> bytes, std::size_t& pending) {
        ++writes;
        return zelvo::writeTcpOutput(out.bev, bytes, pending);
    });
    std::size_t pending = 0;
    const auto bytes = bytesOf(32, 3);
    EXPECT_EQ(output.write(bytes, pending), ETcpWrite::Written);
    EXPECT_EQ(writes, 1u);
    EXPECT_EQ(output.unsent(), 0u);
    EXPECT_EQ(out.readable(), bytes);

    output.pumpLater();
    EXPECT_EQ(pumped, 0) << "not from within the pump";
    event_base_loop(out.base, EVLOOP_NONBLOCK);
    EXPECT_EQ(pumped, 1);
}

}  // namespace tcp_connection_output_test
