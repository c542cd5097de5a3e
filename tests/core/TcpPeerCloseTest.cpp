// Whether a connection's peer closed before the loop read the close, and
// whether it left bytes unread: told from the socket, never read from it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "core/TcpPeerClose.h"

// A namespace of its own: the unity build joins every file of the folder.
namespace tcp_peer_close_test {

namespace {

// A loopback connection: `host` is the peer, `served` the service's side.
struct Connection {
    int host = -1;
    int served = -1;
    Connection() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            host = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(host, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                served = ::accept(listener, nullptr, nullptr);
        }
        ::close(listener);
    }
    ~Connection() {
        if (host >= 0) ::close(host);
        if (served >= 0) ::close(served);
    }
    void closeHost() {
        ::close(host);
        host = -1;
    }
    // Waits until the host's end reached the service's side.
    bool endArrived() const {
        pollfd watch{served, POLLRDHUP, 0};
        return ::poll(&watch, 1, 10'000) == 1;
    }
};

}  // namespace

TEST(TcpPeerClose, APeerThatClosedIsSeenAndOnlyOneWithNothingUnreadIsDoneWith) {
    struct Case {
        const char* name;
        std::function<void(Connection&)> host;
        std::size_t buffered;  // in the connection's buffered event
        bool closed;
        bool nothingUnread;
    };
    const Case cases[] = {
        {"open and quiet", [](Connection&) {}, 0, false, false},
        {"open, bytes unread", [](Connection& c) { ASSERT_EQ(::send(c.host, "abcd", 4, 0), 4); }, 0, false, false},
        {"closed", [](Connection& c) { c.closeHost(); }, 0, true, true},
        {"closed behind bytes in the socket",
         [](Connection& c) {
             ASSERT_EQ(::send(c.host, "abcd", 4, 0), 4);
             c.closeHost();
         },
         0, true, false},
        {"closed behind bytes the buffered event holds", [](Connection& c) { c.closeHost(); }, 16, true, false},
        {"its sending side shut, still reading", [](Connection& c) { ::shutdown(c.host, SHUT_WR); }, 0, true, true},
        {"reset",
         [](Connection& c) {
             const linger reset{1, 0};
             ::setsockopt(c.host, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
             c.closeHost();
         },
         0, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Connection c;
        ASSERT_GE(c.served, 0);
        k.host(c);
        if (k.closed) ASSERT_TRUE(c.endArrived());
        EXPECT_EQ(zelvo::peerHasClosed(c.served), k.closed);
        EXPECT_EQ(zelvo::peerClosedWithNothingUnread(c.served, k.buffered), k.nothingUnread);
    }
    EXPECT_FALSE(zelvo::peerHasClosed(-1));
}

TEST(TcpPeerClose, OnlyALiveConnectionOrOneWithBytesLeftHoldsItsAddressPlace) {
    struct Case {
        const char* name;
        bool ending, usable, hostCloses;
        std::size_t buffered;
        bool holds;
    };
    const Case cases[] = {
        {"live", false, true, false, 0, true},
        {"ended", true, true, false, 0, false},
        {"unusable", false, false, false, 0, false},
        {"its peer closed, the loop not there yet", false, true, true, 0, false},
        {"its peer closed behind bytes still to run", false, true, true, 100, true},
    };
    for (const Case& k : cases) {
        Connection c;
        ASSERT_GE(c.served, 0);
        if (k.hostCloses) {
            c.closeHost();
            ASSERT_TRUE(c.endArrived());
        }
        EXPECT_EQ(zelvo::holdsAddressPlace(k.ending, k.usable, c.served, k.buffered), k.holds) << k.name;
    }
}

}  // namespace tcp_peer_close_test
