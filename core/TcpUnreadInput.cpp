/*
 * Finds, keeps or throws away bytes a peer sent that were not handled yet, counting both
 * libevent's input buffer and the kernel's receive queue. take() empties both into the context's
 * unread bytes, refill() passes those on through refillFromUnread, and drop() frees them. m_held
 * is one budget for all contexts: take() adds to it and drop() gives back, so a context's bytes
 * must be dropped before it is taken again.
 */
#include "core/TcpUnreadInput.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/TcpReceiveBuffer.h"

namespace zelvo {

bool hasUnreadTcpInput(bufferevent* bev) {
    int unread = 0;
    return evbuffer_get_length(bufferevent_get_input(bev)) > 0 ||
           (::ioctl(bufferevent_getfd(bev), FIONREAD, &unread) == 0 && unread > 0);
}

std::size_t unreadTcpInput(bufferevent* bev) {
    int unread = 0;
    if (::ioctl(bufferevent_getfd(bev), FIONREAD, &unread) != 0 || unread < 0) unread = 0;
    return evbuffer_get_length(bufferevent_get_input(bev)) + static_cast<std::size_t>(unread);
}

std::size_t discardSocketInput(int fd, std::size_t most) {
    std::array<std::uint8_t, 4096> scratch{};
    std::size_t drained = 0;
    while (drained < most) {
        // The smaller size keeps the last read within `most`: with 5000, a full first read of 4096
        // leaves at most 904 for the next.
        const ssize_t n = ::recv(fd, scratch.data(), std::min(scratch.size(), most - drained), MSG_DONTWAIT);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
    return drained;
}

std::size_t TcpClosingUnread::take(STcpClientContext& c) {
    if (!c.bev) return 0;
    const std::size_t room = this->room();
    std::size_t overflow = 0;
    bufferevent_lock(c.bev);
    evbuffer* input = bufferevent_get_input(c.bev);
    const std::size_t buffered = evbuffer_get_length(input);
    const std::size_t taken = std::min(buffered, room);
    c.unread.resize(taken);
    if (taken > 0) evbuffer_remove(input, c.unread.data(), taken);
    overflow += buffered - taken;
    evbuffer_drain(input, evbuffer_get_length(input));
    bufferevent_unlock(c.bev);
    // A peer that failed while its reads paused left bytes in the socket.
    const int fd = bufferevent_getfd(c.bev);
    std::array<std::uint8_t, 16384> scratch{};
    // Reads on even when the room is used up, so the socket ends empty; recv gives 0 at end of
    // stream and -1 when nothing waits or on an error.
    for (;;) {
        const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        const std::size_t got = static_cast<std::size_t>(n);
        // With room 10000 and 9000 bytes kept, a read of 4096 keeps 1000 and adds 3096 to the
        // overflow.
        const std::size_t fits = std::min(got, room - std::min(room, c.unread.size()));
        c.unread.insert(c.unread.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(fits));
        overflow += got - fits;
    }
    c.unreadPos = 0;
    m_held += c.unread.size();
    return overflow;
}

void TcpClosingUnread::refill(STcpClientContext& c, const std::function<bool()>& cut) {
    while (refillFromUnread(c) > 0)
        if (!cut()) break;  // its framing was lost: what follows is dropped
    if (c.unreadPos < c.unread.size()) return;
    drop(c);
    keepOnlyWaitingFrames(c);
}

void TcpClosingUnread::drop(STcpClientContext& c) {
    // The clamp keeps the unsigned total from wrapping below zero.
    m_held -= std::min(m_held, c.unread.size());
    c.unread.clear();
    c.unread.shrink_to_fit();
    c.unreadPos = 0;
}

}  // namespace zelvo
