#pragma once
// The socket side of a host port connection as it is accepted: the socket's
// options, its buffered event (callbacks deferred and run without its lock, so
// a handler may take the loop's map mutex while an output thread, holding
// it, writes to the same buffered event), its timers (heartbeat, stale piece,
// look ahead), the watch on a second descriptor of its socket for what comes
// past a paused buffer, and its turn event; and their freeing. Every callback
// is called with the context. The rules that drive them are parts of their own.
// Thread-safety: the loop thread only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/STcpClientContext.h"

struct bufferevent;
struct event;
struct event_base;
struct sockaddr;

namespace zelvo {

inline constexpr int kTcpHeartbeatSeconds = 10;
// A connection freed with this much output unsent has the allocator give its
// freed memory back to the system.
inline constexpr std::size_t kTcpFreedOutputReleaseBytes = 512 * 1024;
inline constexpr std::size_t kTcpMaxSingleRead = 16384;  // largest single read of a connection
// The socket's receive buffer: what a paused connection's host may send
// before its TCP waits.
inline constexpr int kTcpSocketReceiveBuffer = 0x40000;
// The socket's send buffer (the kernel doubles it): enough for a round trip
// on a LAN. Answers a host leaves unread beyond it wait in the service,
// where its output limit and the bound in all count them; left to autotune,
// the kernel would take megabytes of each connection's answers unseen.
inline constexpr int kTcpSocketSendBuffer = 128 * 1024;

// Who is on the other end, from the accepted address (IPv4 only).
struct STcpPeerAddress {
    std::string text;             // dotted; empty for another family
    std::uint16_t port = 0;       // host byte order
    std::uint32_t ipv4 = 0;       // host byte order
};
STcpPeerAddress tcpPeerAddressOf(const sockaddr* address);

// The loop's callbacks for a connection's events.
struct STcpConnectionCallbacks {
    void (*read)(bufferevent*, void* context) = nullptr;
    void (*write)(bufferevent*, void* context) = nullptr;
    void (*event)(bufferevent*, short events, void* context) = nullptr;
    void (*heartbeat)(int, short, void* context) = nullptr;
    void (*stale)(int, short, void* context) = nullptr;
    void (*ahead)(int, short, void* context) = nullptr;  // the watch and the look's timer
    void (*turn)(int, short, void* context) = nullptr;
    int turnPriority = 0;  // of the turn event, until a turn is given its lane
};

// The context of an accepted socket `fd`, its events made and its reads and
// writes enabled, its heartbeat armed for one interval; null (the socket
// closed, logged) when its buffered event cannot be made.
std::unique_ptr<STcpClientContext> openTcpConnection(event_base* base, int fd, const STcpPeerAddress& peer,
                                                     TcpClientHandle handle, const STcpConnectionCallbacks& callbacks);

// Logs what the buffered event reported of the connection (`peer`: its peer text).
void logTcpConnectionEvents(short events, const std::string& peer);

// Arms `timer` (any of a connection's) to fire after `afterNs`; below zero, now.
void armTcpTimer(event* timer, std::int64_t afterNs);
// Arms the heartbeat timer, noting when it is meant to fire.
void armTcpHeartbeat(STcpClientContext& context, std::int64_t afterNs);

// Frees the socket side: the buffered event (its pending callbacks cleared,
// the socket closed), the timers, the watch and its descriptor. The turn
// event stays: a gone peer's frames still run in turns.
void freeTcpConnectionLink(STcpClientContext& context);
// Frees the turn event too.
void freeTcpConnectionEvents(STcpClientContext& context);

}  // namespace zelvo
