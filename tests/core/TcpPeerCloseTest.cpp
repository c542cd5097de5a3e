// Whether a connection's peer closed before the loop read the close, told
// from the socket, never read from it, and whether it still holds a place.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>

#include "core/TcpPeerClose.h"
#include "tests/support/LoopbackConnection.h"

// A namespace of its own: the unity build joins every file of the folder.
namespace tcp_peer_close_test {

using Connection = zelvotest::LoopbackConnection;

TEST(TcpPeerClose, APeerThatClosedIsSeenWhetherOrNotItLeftBytesUnread) {
    struct Case {
        const char* name;
        std::function<void(Connection&)> host;
        bool closed;
    };
    const Case cases[] = {
        {"open and quiet", [](Connection&) {}, false},
        {"open, bytes unread", [](Connection& c) { ASSERT_EQ(::send(c.host, "abcd", 4, 0), 4); }, false},
        {"closed", [](Connection& c) { c.closeHost(); }, true},
        {"closed behind bytes in the socket",
         [](Connection& c) {
             ASSERT_EQ(::send(c.host, "abcd", 4, 0), 4);
             c.closeHost();
         },
         true},
        {"its sending side shut, still reading", [](Connection& c) { ::shutdown(c.host, SHUT_WR); }, true},
        {"reset",
         [](Connection& c) { c.resetHost(); }, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Connection c;
        ASSERT_GE(c.served, 0);
        k.host(c);
        if (k.closed) ASSERT_TRUE(c.endArrived());
        EXPECT_EQ(zelvo::peerHasClosed(c.served), k.closed);
    }
    EXPECT_FALSE(zelvo::peerHasClosed(-1));
}

TEST(TcpPeerClose, OnlyALiveConnectionWhosePeerHasNotClosedHoldsItsAddressPlace) {
    struct Case {
        const char* name;
        bool ending, usable;
        std::function<void(Connection&)> host;
        bool holds;
    };
    const auto sendThenClose = [](Connection& c) {
        ASSERT_EQ(::send(c.host, "abcd", 4, 0), 4);
        c.closeHost();
    };
    const Case cases[] = {
        {"live", false, true, [](Connection&) {}, true},
        {"live, bytes unread", false, true, [](Connection& c) { ASSERT_EQ(::send(c.host, "ab", 2, 0), 2); }, true},
        {"ended", true, true, [](Connection&) {}, false},
        {"unusable", false, false, [](Connection&) {}, false},
        {"its peer closed, the loop not there yet", false, true, [](Connection& c) { c.closeHost(); }, false},
        // Its frames still run; the place is not what keeps them.
        {"its peer closed behind bytes still to run", false, true, sendThenClose, false},
        {"its peer shut its sending side", false, true, [](Connection& c) { ::shutdown(c.host, SHUT_WR); }, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Connection c;
        ASSERT_GE(c.served, 0);
        k.host(c);
        if (!k.holds && k.usable && !k.ending) ASSERT_TRUE(c.endArrived());
        EXPECT_EQ(zelvo::holdsAddressPlace(k.ending, k.usable, c.served), k.holds);
    }
}

}  // namespace tcp_peer_close_test
