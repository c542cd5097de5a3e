/*
 * Counts the heartbeats in a paused connection's stream without consuming a byte of it. A look
 * first clears the spacing and budget waits, then walks on from where the last look left the scan
 * and the socket's peek offset, starts both afresh at the cut, or, when the socket refuses a peek
 * offset, copies and recounts the whole stream. endLooks has to run between pauses, or the next
 * one's first look would walk on from the old position.
 */
#include "core/TcpLookAhead.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace zelvo {

std::span<const std::uint8_t> copyStreamAhead(const STcpClientContext& c, std::vector<std::uint8_t>& ahead) {
    const int fd = bufferevent_getfd(c.bev);
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
    const std::size_t held = c.writePos - c.cutEnd;
    // Held over both the length and the copy, so that the two agree.
    bufferevent_lock(c.bev);
    evbuffer* input = bufferevent_get_input(c.bev);
    const std::size_t taken = evbuffer_get_length(input);
    // Room for the three sources end to end: with 10 bytes held, 20 taken and 100 queued they
    // start at 0, 10 and 30, and 130 are needed.
    if (ahead.size() < held + taken + static_cast<std::size_t>(queued))
        ahead.resize(held + taken + static_cast<std::size_t>(queued));
    std::copy_n(c.buffer.begin() + static_cast<std::ptrdiff_t>(c.cutEnd), held, ahead.begin());
    if (taken > 0) evbuffer_copyout(input, ahead.data() + held, taken);
    bufferevent_unlock(c.bev);
    std::size_t looked = held + taken;
    if (queued > 0) {
        // Asks for no more than `queued`, the room made for it; bytes that came since are left to
        // a later look, and a failed peek adds nothing.
        const ssize_t n = ::recv(fd, ahead.data() + looked, static_cast<std::size_t>(queued), MSG_PEEK | MSG_DONTWAIT);
        looked += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    }
    return std::span<const std::uint8_t>(ahead.data(), looked);
}

namespace {

// Peeks what the socket holds past its peek offset, which moves on with it,
// walking it with `scan`; the heartbeats completed and the bytes peeked.
std::pair<std::size_t, std::size_t> peekOnward(int fd, TcpAheadScan& scan, std::vector<std::uint8_t>& scratch) {
    constexpr std::size_t kPiece = 64 * 1024;
    if (scratch.size() < kPiece) scratch.resize(kPiece);
    std::size_t heartbeats = 0, peeked = 0;
    for (;;) {
        // Relies on the peek offset being set: without it each pass would return the same front
        // bytes again.
        const ssize_t n = ::recv(fd, scratch.data(), kPiece, MSG_PEEK | MSG_DONTWAIT);
        if (n <= 0) break;
        const auto got = static_cast<std::size_t>(n);
        heartbeats += scan.feed(std::span<const std::uint8_t>(scratch.data(), got));
        peeked += got;
        // A short piece means the socket is drained for now: 150000 bytes come as 65536, 65536 and
        // 18928.
        if (got < kPiece) break;
    }
    return {heartbeats, peeked};
}

bool setPeekOffset(int fd, int offset) {
    return fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset) == 0;
}

}  // namespace

TcpLookAhead::SLook TcpLookAhead::look(STcpClientContext& c, std::int64_t nowNs) {
    SLook result;
    result.waitNs = std::max(aheadLookWaitNs(nowNs, c.lastAheadLookNs), m_budget.waitNs(nowNs));
    if (result.waitNs > 0) return result;
    c.lastAheadLookNs = nowNs;
    const int fd = c.bev ? bufferevent_getfd(c.bev) : -1;
    if (c.aheadScanning) {
        // Only what came since the last look.
        const auto [heartbeats, peeked] = peekOnward(fd, c.aheadScan, m_scratch);
        // Remembered so that cutReceivedInput does not count them again once they are read.
        c.heartbeatsAhead += heartbeats;
        result.heartbeats = heartbeats;
        result.looked = peeked;
    } else if (setPeekOffset(fd, 0)) {
        // The pause's first look walks from the cut: the buffer's start of a
        // frame and what the buffered event took, then the socket.
        c.aheadScanning = true;
        c.aheadScan = TcpAheadScan(c.skipOwed);
        const std::size_t held = c.writePos - c.cutEnd;
        std::size_t seen = c.aheadScan.feed(std::span<const std::uint8_t>(c.buffer.data() + c.cutEnd, held));
        bufferevent_lock(c.bev);
        evbuffer* input = bufferevent_get_input(c.bev);
        const std::size_t taken = evbuffer_get_length(input);
        if (m_scratch.size() < taken) m_scratch.resize(taken);
        if (taken > 0) evbuffer_copyout(input, m_scratch.data(), taken);
        bufferevent_unlock(c.bev);
        seen += c.aheadScan.feed(std::span<const std::uint8_t>(m_scratch.data(), taken));
        // Overwrites m_scratch from its start, so the event's bytes have to be fed before this.
        const auto [heartbeats, peeked] = peekOnward(fd, c.aheadScan, m_scratch);
        seen += heartbeats;
        // The walk began at the cut, so `seen` can include heartbeats already answered.
        result.heartbeats = freshHeartbeatsAhead(seen, c.heartbeatsAhead);
        result.looked = held + taken + peeked;
    } else {
        // No peek offset on this socket: each look copies the whole stream.
        const std::span<const std::uint8_t> ahead = copyStreamAhead(c, m_scratch);
        result.heartbeats = freshHeartbeatsAhead(countHeartbeatsAhead(ahead, c.skipOwed), c.heartbeatsAhead);
        result.looked = ahead.size();
    }
    m_budget.spend(nowNs, result.looked);
    return result;
}

void TcpLookAhead::endLooks(STcpClientContext& c) {
    if (!c.aheadScanning) return;
    c.aheadScanning = false;
    // An offset of -1 turns it off: peeks start at the queue's front again.
    if (c.bev) setPeekOffset(bufferevent_getfd(c.bev), -1);
}

}  // namespace zelvo
