/*
 * Builds the libevent side of an accepted host socket and takes it down again in two steps.
 * openTcpConnection hands the context's address to the callbacks, so the context has to outlive
 * its events. From then on noteOutputMoved follows the output buffer and keeps the connection's
 * share of the total up to date. freeTcpConnectionLink gives that share back before the buffered
 * event goes, and freeTcpConnectionEvents does the same, then drops the turn event.
 */
#include "core/TcpConnectionEvents.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "core/Backlog.h"
#include "core/LogRateLimit.h"
#include "core/MemoryRelease.h"
#include "core/TcpAnswerStreams.h"
#include "core/TcpConnectionOutput.h"

namespace zelvo {

namespace {

// Called under the buffered event's lock, as its output changes: a host that
// reads is told from one that does not by when its output last moved.
// Counts it in the answers unsent over every connection, too.
void noteOutputMoved(evbuffer*, const evbuffer_cb_info* info, void* arg) {
    auto* c = static_cast<STcpClientContext*>(arg);
    // Bytes that leave count as movement, and so does the first byte into an empty buffer, where
    // the wait begins. Bytes added behind others do not, or a host that never reads would seem to
    // read whenever it is answered.
    if (info->n_deleted > 0 || (info->orig_size == 0 && info->n_added > 0))
        c->outputMovedNs = STcpHeartbeatTimer::steadyNowNs();
    // libevent reports the length before the change: 1000 bytes with 200 added and 500 deleted
    // make 700, so the total drops by 300.
    const std::size_t now = info->orig_size + info->n_added - info->n_deleted;
    countTcpOutput(c->countedOutput, now);
    c->countedOutput = now;
}

}  // namespace

// A null address gives the same empty result as another family: no text, port and address 0.
STcpPeerAddress tcpPeerAddressOf(const sockaddr* address) {
    STcpPeerAddress peer;
    if (!address || address->sa_family != AF_INET) return peer;
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    char ip[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    peer.text = ip;
    peer.port = ntohs(in->sin_port);
    peer.ipv4 = ntohl(in->sin_addr.s_addr);
    return peer;
}

std::unique_ptr<STcpClientContext> openTcpConnection(event_base* base, int fd, const STcpPeerAddress& peer,
                                                     TcpClientHandle handle, const STcpConnectionCallbacks& callbacks) {
    int receiveBuffer = kTcpSocketReceiveBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int sendBuffer = kTcpSocketSendBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    // Small answers leave at once instead of waiting for the peer to acknowledge earlier ones.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    // BEV_OPT_CLOSE_ON_FREE hands the socket to the buffered event. libevent takes
    // BEV_OPT_UNLOCK_CALLBACKS only together with BEV_OPT_DEFER_CALLBACKS, so the two stay paired.
    bufferevent* bev = bufferevent_socket_new(
        base, fd, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE | BEV_OPT_DEFER_CALLBACKS | BEV_OPT_UNLOCK_CALLBACKS);
    if (!bev) {
        // One connection that cannot be set up must not stop the service.
        ZELVO_LOG_LIMITED(spdlog::level::err, "Error constructing bufferevent!");
        // No buffered event owns the socket yet, so it is closed here; the caller must not close
        // it again.
        evutil_closesocket(fd);
        return nullptr;
    }

    auto context = std::make_unique<STcpClientContext>();
    STcpClientContext* c = context.get();
    c->handle = handle;
    c->bev = bev;
    c->name = peer.text;
    c->port = peer.port;
    c->buffer.resize(STcpClientContext::kReceiveBufferSize);
    c->heartbeat = std::make_unique<STcpHeartbeatTimer>();
    c->heartbeat->interval = kTcpHeartbeatSeconds;
    c->heartbeat->timer = evtimer_new(base, callbacks.heartbeat, c);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}: now={}", "init", static_cast<long long>(std::time(nullptr)));
    c->heartbeat->touch();
    // Widened before the product: 10 times 1'000'000'000 does not fit in a 32-bit int.
    armTcpHeartbeat(*c, std::int64_t{kTcpHeartbeatSeconds} * 1'000'000'000);
    c->staleTimer = evtimer_new(base, callbacks.stale, c);
    // The watch is edge-triggered, and libevent does not mix that with level-triggered events on
    // one descriptor, hence the duplicate. When duplicating fails there is no watch and the
    // connection opens all the same.
    c->aheadFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (c->aheadFd >= 0) c->aheadWatch = event_new(base, c->aheadFd, EV_READ | EV_ET | EV_PERSIST, callbacks.ahead, c);
    c->aheadTimer = evtimer_new(base, callbacks.ahead, c);
    // With descriptor -1 and no event flags nothing on the socket fires it; it runs when the
    // program activates it.
    c->turnEvent = event_new(base, -1, 0, callbacks.turn, c);
    if (c->turnEvent) event_priority_set(c->turnEvent, callbacks.turnPriority);
    c->sender = BacklogSender::forConnection(peer.ipv4);

    bufferevent_setcb(bev, callbacks.read, callbacks.write, callbacks.event, c);
    // The write callback comes once the output has drained to this mark, not only when it is
    // empty.
    bufferevent_setwatermark(bev, EV_WRITE, kTcpStreamLowMark, 0);
    evbuffer_add_cb(bufferevent_get_output(bev), noteOutputMoved, c);
    bufferevent_set_max_single_read(bev, kTcpMaxSingleRead);
    bufferevent_enable(bev, EV_WRITE);
    // libevent starts a buffered event with reads off, so they are turned on last, with the
    // callbacks and the read limit in place.
    bufferevent_enable(bev, EV_READ);
    return context;
}

namespace {

// The buffered event's flags (BEV_EVENT_*), as the connection logs name them.
std::string tcpEventFlagsText(short events) {
    static constexpr std::pair<short, const char*> kFlags[] = {
        {BEV_EVENT_EOF, "BEV_EVENT_EOF"},         {BEV_EVENT_ERROR, "BEV_EVENT_ERROR"},
        {BEV_EVENT_READING, "BEV_EVENT_READING"}, {BEV_EVENT_WRITING, "BEV_EVENT_WRITING"},
        {BEV_EVENT_TIMEOUT, "BEV_EVENT_TIMEOUT"}, {BEV_EVENT_CONNECTED, "BEV_EVENT_CONNECTED"},
    };
    std::string flags;
    // The names follow the table's order and each is followed by the separator: an end seen while
    // reading gives "BEV_EVENT_EOF | BEV_EVENT_READING | ".
    for (const auto& [flag, name] : kFlags)
        if (events & flag) flags += std::string(name) + " | ";
    return flags;
}

}  // namespace

void logTcpConnectionEvents(short events, const std::string& peer) {
    const char* where = "tcpEventCallBack";
    if (events & BEV_EVENT_EOF) spdlog::debug("tcp-lif {} {} Connection closed.\n", where, peer);
    if (events & BEV_EVENT_ERROR) {
        // Read before the log calls below, which may overwrite errno.
        const int error = EVUTIL_SOCKET_ERROR();
        ZELVO_LOG_LIMITED(spdlog::level::err, "tcp-life {} {} Got an error on the connection\n", where, peer);
        ZELVO_LOG_LIMITED(spdlog::level::err, "BEV_EVENT_ERROR : {}", evutil_socket_error_to_string(error));
    }
    if (events & BEV_EVENT_CONNECTED) ZELVO_LOG_LIMITED(spdlog::level::info, "tcp-lif {} {} Connected \n", where, peer);
    if (events & BEV_EVENT_READING) ZELVO_LOG_LIMITED(spdlog::level::err, "tcp-life BEV_EVENT_READING");
    if (events & BEV_EVENT_WRITING) ZELVO_LOG_LIMITED(spdlog::level::err, "tcp-life BEV_EVENT_WRITING");
    if (events & BEV_EVENT_TIMEOUT) ZELVO_LOG_LIMITED(spdlog::level::err, "tcp-life BEV_EVENT_TIMEOUT");
    ZELVO_LOG_LIMITED(spdlog::level::warn, "tcp-life {} {}: {} End connection \n", where, tcpEventFlagsText(events),
                      peer);
}

void armTcpTimer(event* timer, std::int64_t afterNs) {
    if (!timer) return;
    // Rounded down to whole microseconds: 2'500'000'999 ns become 2'500'000 us, that is 2 s and
    // 500'000 us.
    const std::int64_t us = std::max<std::int64_t>(afterNs, 0) / 1000;
    timeval after{};
    after.tv_sec = static_cast<time_t>(us / 1'000'000);
    after.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    evtimer_add(timer, &after);
}

void armTcpHeartbeat(STcpClientContext& context, std::int64_t afterNs) {
    if (!context.heartbeat || !context.heartbeat->timer) return;
    // Clamped as armTcpTimer clamps it, so the noted time and the timer agree; without a timer the
    // noted time stays as it was.
    context.heartbeat->dueNs = STcpHeartbeatTimer::steadyNowNs() + std::max<std::int64_t>(afterNs, 0);
    armTcpTimer(context.heartbeat->timer, afterNs);
}

void freeTcpConnectionLink(STcpClientContext& context) {
    // Freeing the buffered event clears its callbacks (pending deferred ones
    // included) and closes the socket.
    if (context.bev) {
        evbuffer* output = bufferevent_get_output(context.bev);
        // Output threads may write until now. The callback's removal and the return of its share
        // happen under one lock, so no change slips in between and is left in the total.
        bufferevent_lock(context.bev);
        evbuffer_remove_cb(output, noteOutputMoved, &context);
        countTcpOutput(context.countedOutput, 0);
        context.countedOutput = 0;
        bufferevent_unlock(context.bev);
        // Answers a host left unread are freed in small pieces the allocator
        // keeps resident: hosts that each leave up to their limit would hold
        // the service at that peak for good.
        const bool muchUnsent = evbuffer_get_length(output) >= kTcpFreedOutputReleaseBytes;
        bufferevent_free(context.bev);
        if (muchUnsent) releaseFreedMemory();
    }
    // The pointers are cleared as they are freed, which lets this run again on the same context.
    context.bev = nullptr;
    if (context.heartbeat && context.heartbeat->timer) event_free(context.heartbeat->timer);
    if (context.heartbeat) context.heartbeat->timer = nullptr;
    for (event** each : {&context.staleTimer, &context.aheadWatch, &context.aheadTimer}) {
        if (*each) event_free(*each);
        *each = nullptr;
    }
    // Closed after its watch is freed, since libevent must drop an event before its descriptor
    // goes.
    if (context.aheadFd >= 0) ::close(context.aheadFd);
    context.aheadFd = -1;
}

void freeTcpConnectionEvents(STcpClientContext& context) {
    freeTcpConnectionLink(context);
    if (context.turnEvent) event_free(context.turnEvent);
    context.turnEvent = nullptr;
}

}  // namespace zelvo
