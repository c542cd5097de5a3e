#pragma once
// A TCP connection over loopback, both ends in the test: `host` plays the
// peer, `served` the service's accepted socket (with the host's address as
// accept gave it), for the parts of the host port that look at a socket.
#include <netinet/in.h>

#include <cstdint>
#include <vector>

struct bufferevent;
struct event_base;

namespace zelvotest {

struct LoopbackConnection {
    int host = -1;
    int served = -1;
    sockaddr_in hostAddress{};  // as accept gave it
    bool ownsServed = true;

    LoopbackConnection();
    ~LoopbackConnection();
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    void closeHost();
    // The host's end of stream, then a reset rather than a close (unsent bytes go).
    void resetHost();
    // Waits until the host's end reached the service's side.
    bool endArrived() const;
    // The service's side goes to a new owner, which closes it; `served`
    // still names it for the looks below.
    int releaseServed();
    // Waits until `bytes` sent by the host are in the service's socket.
    bool bytesArrived(int bytes) const;
};

// The same connection with the service's side in a buffered event, on a
// loop that runs only when the test runs it.
struct BufferedLoopbackConnection {
    LoopbackConnection link;
    event_base* base = nullptr;
    bufferevent* bev = nullptr;

    BufferedLoopbackConnection();
    ~BufferedLoopbackConnection();
    BufferedLoopbackConnection(const BufferedLoopbackConnection&) = delete;
    BufferedLoopbackConnection& operator=(const BufferedLoopbackConnection&) = delete;

    // `bytes` wait in the buffered event, as if its read had taken them.
    void taken(const std::vector<std::uint8_t>& bytes);
    // The host sends `bytes`, and they are in the service's socket.
    bool sendFromHost(const std::vector<std::uint8_t>& bytes);
};

}  // namespace zelvotest
