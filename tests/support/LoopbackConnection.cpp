/*
 * Builds a connected socket pair inside one thread and lets a test drive the host's end while
 * watching what reaches the other. The watching calls use poll and FIONREAD, which leave the bytes
 * in the socket. Ownership of the served end can pass to a bufferevent, which then closes it.
 */
#include "tests/support/LoopbackConnection.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/TestSupport.h"

namespace zelvotest {

LoopbackConnection::LoopbackConnection() {
    int port = 0;
    const int listener = listenOnLoopback(1, port);
    if (listener < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    host = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the handshake from the listener's backlog, so connect returns before
    // accept is called and no second thread is needed. On failure served stays -1.
    if (::connect(host, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        socklen_t length = sizeof hostAddress;
        served = ::accept(listener, reinterpret_cast<sockaddr*>(&hostAddress), &length);
    }
    ::close(listener);
}

LoopbackConnection::~LoopbackConnection() {
    if (host >= 0) ::close(host);
    if (served >= 0 && ownsServed) ::close(served);
}

void LoopbackConnection::closeHost() {
    ::close(host);
    host = -1;
}

void LoopbackConnection::resetHost() {
    // The option has to be set while the socket is still open, as it takes effect at the close.
    resetOnClose(host);
    closeHost();
}

bool LoopbackConnection::endArrived() const {
    // poll also reports errors and hang-ups unasked, so a reset counts as an end too.
    pollfd watch{served, POLLRDHUP, 0};
    return ::poll(&watch, 1, 10'000) == 1;
}

int LoopbackConnection::releaseServed() {
    ownsServed = false;
    return served;
}

bool LoopbackConnection::bytesArrived(int bytes) const {
    return waitUntil([&] {
        int queued = 0;
        return ::ioctl(served, FIONREAD, &queued) == 0 && queued >= bytes;
    }, std::chrono::seconds(10));
}

BufferedLoopbackConnection::BufferedLoopbackConnection() {
    base = event_base_new();
    // The served end is released only once there is a loop to attach it to; without one, link
    // still closes it.
    if (base && link.served >= 0) bev = bufferevent_socket_new(base, link.releaseServed(), BEV_OPT_CLOSE_ON_FREE);
}

BufferedLoopbackConnection::~BufferedLoopbackConnection() {
    // The buffered event refers to its loop, so it is freed first.
    if (bev) bufferevent_free(bev);
    if (base) event_base_free(base);
}

void BufferedLoopbackConnection::taken(const std::vector<std::uint8_t>& bytes) {
    // Only the buffered event's own reads add to its input: it is frozen at its end.
    evbuffer* input = bufferevent_get_input(bev);
    // While the end is frozen evbuffer_add fails and adds nothing.
    evbuffer_unfreeze(input, 0);
    evbuffer_add(input, bytes.data(), bytes.size());
    evbuffer_freeze(input, 0);
}

bool BufferedLoopbackConnection::sendFromHost(const std::vector<std::uint8_t>& bytes) {
    int before = 0;
    if (::ioctl(link.served, FIONREAD, &before) != 0) return false;
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(link.host, bytes.data() + sent, bytes.size() - sent, 0);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    // The socket's count includes bytes still unread: with 5 waiting and 3 sent, the wait is for
    // 8. Nothing may read the served end meanwhile.
    return link.bytesArrived(before + static_cast<int>(bytes.size()));
}

}  // namespace zelvotest
