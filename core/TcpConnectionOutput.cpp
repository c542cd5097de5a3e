/*
 * Writes answers to a connection and keeps the count of unsent bytes over the connections.
 * writeTcpOutput tries the socket first and queues the rest; countTcpOutput turns each change of a
 * buffer into the two totals, from which tcpOutputHoldsFrames decides who waits.
 */
#include "core/TcpConnectionOutput.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <spdlog/spdlog.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>

#include "core/LogRateLimit.h"

namespace zelvo {

namespace {
// The two totals change one after the other, so a reader may see one ahead of the other.
std::atomic<std::size_t> g_outputBytes{0};
std::atomic<std::size_t> g_outputHolders{0};
}  // namespace

STcpOutputInAll tcpOutputInAll() { return {g_outputBytes.load(), g_outputHolders.load()}; }

void countTcpOutput(std::size_t before, std::size_t after) {
    if (after > before) g_outputBytes += after - before;
    if (before > after) g_outputBytes -= before - after;
    if (before == 0 && after > 0) ++g_outputHolders;
    if (before > 0 && after == 0) --g_outputHolders;
}

bool tcpOutputHoldsFrames(std::size_t own, const STcpOutputInAll& all, std::size_t bound) {
    if (all.bytes <= bound || own == 0 || all.holders == 0) return false;
    // With 33 MiB over 33 holders the mean is 1 MiB: a connection with 1 MiB unsent waits, one
    // with 200 KiB goes on.
    return own >= all.bytes / all.holders;
}

ETcpWrite writeTcpOutput(bufferevent* bev, std::span<const std::uint8_t> bytes, std::size_t& pending,
                         std::size_t limit) {
    // Held from the length check to the append, so another thread's bytes cannot land between the
    // part sent and the part queued.
    bufferevent_lock(bev);
    evbuffer* output = bufferevent_get_output(bev);
    std::size_t sent = 0;
    if (evbuffer_get_length(output) == 0) {
        // Nothing waits before it: straight to the socket.
        const ssize_t n = ::send(bufferevent_getfd(bev), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) sent = static_cast<std::size_t>(n);
    }
    // After a failed send nothing counts as sent and all the bytes are queued.
    const int result = sent < bytes.size() ? bufferevent_write(bev, bytes.data() + sent, bytes.size() - sent) : 0;
    pending = evbuffer_get_length(output);
    bufferevent_unlock(bev);
    if (pending > limit) return ETcpWrite::OverLimit;
    return result != 0 ? ETcpWrite::Failed : ETcpWrite::Written;
}

std::size_t unsentTcpOutput(bufferevent* bev) {
    bufferevent_lock(bev);
    const std::size_t length = evbuffer_get_length(bufferevent_get_output(bev));
    bufferevent_unlock(bev);
    return length;
}

std::size_t unackedTcpOutput(int fd) {
    int queued = 0;
    if (fd < 0 || ::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::size_t>(queued);
}

void pumpTcpOutputLater(bufferevent* bev) {
    // Deferred, so the callback does not run inside the caller.
    bufferevent_trigger(bev, EV_WRITE, BEV_TRIG_IGNORE_WATERMARKS | BEV_TRIG_DEFER_CALLBACKS);
}

void logTcpOutputOverLimit(const std::string& peer, std::size_t pending) {
    ZELVO_LOG_LIMITED(spdlog::level::err,
                      "tcp-life {}: {} bytes of output unsent, beyond the limit of {}: connection closed", peer,
                      pending, kTcpOutputLimit);
}

}  // namespace zelvo
