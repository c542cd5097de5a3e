/*
 * Runs a UDP socket on a thread of its own, where one libevent loop does the reading, queueing and
 * running of datagrams. A readable socket and a self-activated turn event both lead to the same
 * round: drain the socket into the per-sender queue, then take one queued datagram and pass it to
 * the frame dispatcher. Each frame carries the socket and the sender's address, which is all the
 * send path needs to return an answer. Start-up creates the loop before the thread, and shut-down
 * wakes the loop through the stop event and joins before freeing either.
 */
#include "core/CUdpServer.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <vector>
#include <algorithm>

#include "core/ApplicationParts.h"
#include "core/Backlog.h"
#include "core/CFrameDispatcher.h"
#include "core/HeartbeatAnswers.h"
#include "core/LibeventThreads.h"
#include "core/LogRateLimit.h"
#include "core/TcpFrameCutter.h"
#include "core/ThreadUtils.h"

CUdpServer::CUdpServer(int port, std::string role) : m_port(port), m_role(std::move(role)) { start(); }

CUdpServer::CUdpServer(int port, bool startNow) : m_port(port) {
    if (startNow) start();
}

CUdpServer::~CUdpServer() { stopServer(); }

void CUdpServer::start() {
    // Libevent gives locks only to bases created after its threading support is on, so this comes
    // before event_base_new.
    zelvo::enableLibeventThreads();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_base) {
        m_base = event_base_new();
        if (!m_base) spdlog::error("{} event_base_new error", m_name);
        // Lets event_active from another thread wake a loop that is blocked waiting for the
        // socket.
        if (m_base) evthread_make_base_notifiable(m_base);
    }
    if (m_base && !m_stopEvent) {
        // Activated by the destructor: a loop break made before the loop runs would be lost.
        m_stopEvent = event_new(m_base, -1, 0, [](evutil_socket_t, short, void* arg) {
            auto* self = static_cast<CUdpServer*>(arg);
            event_base_loopbreak(self->m_base);
        }, this);
    }
    // Started last, so run finds the base and the stop event already set and reads them without
    // the lock. Since m_stopRequested is never cleared, a start after a stop yields a thread that
    // binds nothing.
    if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
}

void CUdpServer::stopServer() {
    std::thread thread;
    if (m_stopRequested && !m_base) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopRequested = true;
        if (m_stopEvent) event_active(m_stopEvent, EV_TIMEOUT, 1);
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) thread = std::move(m_thread);
    }
    // Joined outside the lock and ahead of the frees below, because run uses the base until it
    // returns.
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopEvent) {
        event_free(m_stopEvent);
        m_stopEvent = nullptr;
    }
    if (m_base) {
        event_base_free(m_base);
        m_base = nullptr;
    }
}

void CUdpServer::run() {
    zelvo::setThreadName(m_name);
    if (!m_base) {
        // Set on failure too, so that waitUntilBound returns false at once instead of sitting out
        // its time-out.
        m_bindTried = true;
        return;
    }
    spdlog::debug("{}/{} enter loop", m_name, "run");
    int fd = createUdpSocket();
    if (fd >= 0) {
        m_readEvent = event_new(m_base, fd, EV_READ | EV_PERSIST, [](evutil_socket_t s, short what, void* arg) {
            udpReadCallback(s, what, arg);
        }, this);
        if (m_readEvent) event_add(m_readEvent, nullptr);
        // Has no descriptor and is never added, so it fires only when runTurns activates it.
        m_turnEvent = event_new(m_base, -1, 0, [](evutil_socket_t, short, void* arg) {
            static_cast<CUdpServer*>(arg)->runTurns();
        }, this);
    }
    m_bindTried = true;
    // Without this flag the loop would return at once when no socket could be created, as no event
    // would be pending; with it the thread stays until the stop event fires.
    if (!m_stopRequested) event_base_loop(m_base, EVLOOP_NO_EXIT_ON_EMPTY);
    if (fd >= 0) ::close(fd);
    m_socket = -1;
    if (m_readEvent) {
        event_free(m_readEvent);
        m_readEvent = nullptr;
    }
    if (m_turnEvent) {
        event_free(m_turnEvent);
        m_turnEvent = nullptr;
    }
    spdlog::debug("{}/{} exit loop", m_name, "run");
}

// Tries ports upward with a fresh socket each time, whatever the bind error was: with 6000 taken,
// 6001 is next. m_port keeps the port asked for and m_boundPort gets the one bound. Returns -1
// when no socket can be created or a stop is requested.
int CUdpServer::createUdpSocket() {
    int port = m_port;
    while (!m_stopRequested) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            spdlog::error("udp bind error:{}, {}", std::strerror(errno), errno);
            return -1;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            spdlog::info("createUdpSocket with port: {}", port);
            // Two servers log the line above, in either order: this one says which is which.
            if (!m_role.empty()) spdlog::info("{} UDP port: {}", m_role, port);
            // Stored before m_socket, so a caller that sees the socket also sees its port.
            m_boundPort = port;
            m_socket = fd;
            return fd;
        }
        spdlog::error("udp bind error:{}, {}", std::strerror(errno), errno);
        ::close(fd);
        // Past the last port the search wraps to 0, which binds any free port.
        port = (port + 1) & 0xFFFF;
    }
    return -1;
}

// Polls every 2 ms. An attempt that ended without a socket gives false immediately; one still
// under way is waited for until the deadline.
bool CUdpServer::waitUntilBound(int timeoutMs) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!m_bindTried || m_socket < 0) {
        if (m_bindTried && m_socket < 0) return false;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void CUdpServer::udpReadCallback(int, short, void* arg) { static_cast<CUdpServer*>(arg)->runTurns(); }

void CUdpServer::drainSocket() {
    const int fd = m_socket;
    for (std::size_t read = 0; read < kDatagramsPerRead; ++read) {
        sockaddr_in sender{};
        socklen_t senderLength = sizeof sender;
        // MSG_DONTWAIT makes an empty socket end the drain with EAGAIN; a blocking read would hold
        // up the loop and the queued turns. A datagram longer than m_buffer is cut to its size.
        const ssize_t n = ::recvfrom(fd, m_buffer, sizeof m_buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // Zero is an empty datagram, which UDP allows: it is skipped, as is an interrupted read,
        // and both count towards the batch. Any other error ends this drain.
        if (n < 1) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "CUdpServer udpReadCallback error:{},{}\n", std::strerror(errno), errno);
            if (n < 0 && errno != EINTR) return;
            continue;
        }
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &sender.sin_addr, ip, sizeof ip);
        ZELVO_LOG_LIMITED(spdlog::level::info, "CUdpServer udpReadCallback  rcv: len={}, ip={}", n, ip);
        // m_buffer is overwritten by the next read, so the handler must copy whatever it keeps.
        udpMessageReceived(m_buffer, static_cast<int>(n), fd, sender);
    }
}

// Datagrams already queued no longer make the socket readable, so when the turns of this wake run
// out with work left, the turn event is activated to come back here. One wake reads at most 16
// times 64, that is 1024 datagrams, and runs at most 16.
void CUdpServer::runTurns() {
    for (std::size_t turn = 0; turn < kTurnsPerWake && !m_stopRequested; ++turn) {
        // What came meanwhile joins the round first: its heartbeats are
        // answered now, its asks go ahead of the work that waits.
        drainSocket();
        std::optional<zelvo::SUdpDatagram> datagram = m_turns.next();
        if (!datagram) return;
        runDatagram(*datagram);
    }
    // The rest in a later wake, after whatever else the loop has to do.
    if (!m_turns.empty() && m_turnEvent && !m_stopRequested) event_active(m_turnEvent, EV_TIMEOUT, 1);
}

void CUdpServer::udpMessageReceived(const uint8_t* data, int length, int socket, const sockaddr_in& sender) {
    if (socket != m_socket) return;
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}/{} {}", m_name, "udpMessageReceived", length);
    // A datagram is one host frame, or the bare heartbeat; one whose length
    // field names neither is not run.
    const auto piece = zelvo::tcpPieceStart(std::span<const uint8_t>(data, static_cast<std::size_t>(std::max(length, 0))));
    const bool heartbeat = length >= static_cast<int>(zelvo::kTcpHeartbeatLength) && piece &&
                           piece->kind == zelvo::ETcpCut::Heartbeat;
    // The length field is little-endian in bytes 3 and 4: 2C 01 gives 0x2C + 0x01 * 256 = 300. A
    // datagram under 5 bytes has no such field and counts as 0.
    const std::size_t stated = length >= 5 ? static_cast<std::size_t>(data[3] | data[4] << 8) : 0;
    if (!heartbeat && !zelvo::isHostFrameLength(stated)) {
        dropDatagram(sender, stated);
        return;
    }
    // Only a datagram of exactly the heartbeat's length is answered here; a longer one that starts
    // as a heartbeat is queued like a frame, whatever its length field says.
    if (heartbeat && length == static_cast<int>(zelvo::kTcpHeartbeatLength)) {
        // Answered as it is read, as on TCP: it needs no model, and waits for no turn.
        ::sendto(socket, zelvo::kHostHeartbeatAnswer, sizeof zelvo::kHostHeartbeatAnswer, 0,
                 reinterpret_cast<const sockaddr*>(&sender), sizeof sender);
        return;
    }
    zelvo::SUdpDatagram datagram{std::vector<uint8_t>(data, data + length), sender};
    if (const std::size_t dropped = m_turns.add(std::move(datagram))) {
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &sender.sin_addr, ip, sizeof ip);
        zelvo::logLimited(m_fullLog, spdlog::level::warn,
                          "{}: {} waiting datagram(s) dropped, past the bound of what waits ({} from {} hosts "
                          "wait; the last came from {})",
                          m_name, dropped, m_turns.size(), m_turns.senders(), ip);
    }
}

void CUdpServer::runDatagram(const zelvo::SUdpDatagram& datagram) {
    auto frame = makeFrameWrapper(true);
    // Together with the peer below, this lets sendDataToHost answer from the port the host wrote
    // to.
    frame->descriptor = m_socket;
    frame->setPeer(datagram.sender);
    frame->channelType = FrameChannelType_HTA_LAN;
    frame->assignData(datagram.bytes.data(), datagram.bytes.size());
    // What the datagram's command leaves waiting for the device is its host's.
    zelvo::ScopedBacklogSender host(zelvo::BacklogSender::forUdpHost(ntohl(datagram.sender.sin_addr.s_addr)));
    // The parser takes the model lock for this command alone.
    if (CFrameDispatcher* dispatcher = getFrameDispatcher()) dispatcher->dispatchReceivedFrame(frame);
}

void CUdpServer::dropDatagram(const sockaddr_in& sender, std::size_t stated) {
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sender.sin_addr, ip, sizeof ip);
    // Has its own limiter, so a stream of malformed datagrams does not use up the log lines for a
    // full queue.
    zelvo::logLimited(m_dropLog, spdlog::level::err,
                      "{}: a datagram from {} with frame length {} (outside {}..{}) dropped", m_name, ip, stated,
                      zelvo::kTcpMinFrameLength, zelvo::kTcpMaxFrameLength);
}

// The check for a bound socket keeps a descriptor of -1 from matching a server that has none.
bool CUdpServer::isOwnSocket(int64_t descriptor) const { return m_socket >= 0 && descriptor == m_socket; }

// Sends on the descriptor in the frame, not on m_socket, and touches no queue state, so it needs
// no lock. The result is only logged; the caller does not learn of a failed send.
void CUdpServer::sendDataToHost(const FrameWrapperPtr& frame) {
    if (!frame) return;
    sockaddr_in addr = frame->peerAs<sockaddr_in>();
    auto bytes = frame->bytes();
    ssize_t res = ::sendto(static_cast<int>(frame->descriptor), bytes.data(), bytes.size(), 0,
                           reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}/{} sendto res {}", m_name, "sendDataToHost", res);
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    spdlog::debug("{}/{} sendto res addr={}, family={}, port={}", m_name, "sendDataToHost", ip, addr.sin_family,
                  addr.sin_port);
}
