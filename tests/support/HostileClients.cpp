/*
 * Opens raw TCP connections that occupy an HTTP server, and offers one-shot helpers for a single
 * raw request and its reply. The three public openers differ only in the first bytes they hand to
 * a shared routine, which keeps each connected client until destruction. One background thread
 * then feeds the slow clients. A mutex guards the client lists, which that thread shares with the
 * callers.
 */
#include "tests/support/HostileClients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <utility>

namespace zelvotest {

namespace {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

// The thread starts here, so it must stay the last member declared: the mutex, lists and stop flag
// it uses are then already built.
HostileClients::HostileClients(int port, std::string from)
    : m_port(port), m_from(std::move(from)), m_pump([this] { pump(); }) {}

// Joining before the members are destroyed keeps the clients alive for as long as the thread may
// send through them.
HostileClients::~HostileClients() {
    m_stop = true;
    m_pump.join();
}

size_t HostileClients::open(size_t count, const std::string& head, bool slow) {
    size_t done = 0;
    for (; done < count; ++done) {
        auto client = std::make_unique<TcpHostClient>();
        // opened() locks the mutex itself, so it has to run before the lock below. Its count spans
        // earlier calls too, so addresses continue where they left off.
        const std::string from = m_from.empty() ? spreadLoopbackAddress(opened()) : m_from;
        if (!client->connect(m_port, "", from, TcpHostClient::Heartbeat::Off)) break;
        if (!head.empty()) client->send(bytesOf(head));
        std::lock_guard<std::mutex> lock(m_mutex);
        // The raw pointer stays valid after the move, since the vector owns the same heap object
        // and no client is removed.
        if (slow) m_slow.push_back(client.get());
        m_clients.push_back(std::move(client));
    }
    return done;
}

size_t HostileClients::openIdle(size_t count) { return open(count, "", false); }

size_t HostileClients::openSlowHeaders(size_t count) { return open(count, "G", true); }

// The 10 body bytes leave the server waiting for 59,990 more.
size_t HostileClients::openSlowBodies(size_t count, const std::string& path) {
    return open(count,
                "POST " + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: 60000\r\n\r\n{\"userID\":",
                false);
}

size_t HostileClients::opened() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clients.size();
}

size_t HostileClients::closedByServer() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t closed = 0;
    for (const auto& client : m_clients) {
        if (client->closedByPeer(std::chrono::milliseconds(0))) ++closed;
    }
    return closed;
}

void HostileClients::pump() {
    // Begins at "ET" because open() has already sent the "G". No line end follows X-Slow, so the
    // padding 'x' bytes extend that header forever.
    static const std::string kHeaders = "ET /monitor/device/temperature HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    size_t at = 0;
    while (!m_stop) {
        // Ten short sleeps make up the second, so the destructor need not wait a whole one.
        for (int i = 0; i < 10 && !m_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const Bytes byte{static_cast<uint8_t>(at < kHeaders.size() ? kHeaders[at] : 'x')};
        ++at;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (TcpHostClient* client : m_slow) client->send(byte);
    }
}

// The count includes the 67-byte head and can pass the limit by part of a chunk: a limit of 100000
// ends at 67 + 2 * 65536 = 131139.
size_t HostileClients::sendEndlessHeaderLine(int port, size_t limit) {
    TcpHostClient client(port, TcpHostClient::Heartbeat::Off);
    const Bytes head = bytesOf("GET /monitor/device/temperature HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: ");
    if (!client.send(head)) return 0;
    size_t sent = head.size();
    const Bytes chunk(64 * 1024, 'a');
    while (sent < limit && client.send(chunk)) sent += chunk.size();
    return sent;
}

std::string rawHttpExchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t sent = 0;
    bool canSend = true;
    std::string got;
    char buffer[16 * 1024];
    while (std::chrono::steady_clock::now() < deadline) {
        // POLLOUT is asked for only while bytes remain; a writable socket would otherwise wake
        // poll at once, over and over.
        pollfd one{fd, static_cast<short>(POLLIN | (canSend && sent < request.size() ? POLLOUT : 0)), 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // At least 1 ms, because a negative timeout would make poll wait without end.
        if (::poll(&one, 1, static_cast<int>(std::max<long long>(left.count(), 1))) <= 0) continue;
        if (one.revents & POLLOUT) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
            // Reading goes on after a failed send, so a reply sent before the request was fully
            // taken can still be collected.
            if (n < 0 && errno != EAGAIN) canSend = false;
        }
        if (one.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                got.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                break;
            }
        }
    }
    ::close(fd);
    return got;
}

int rawHttpStatus(const std::string& reply) {
    // A reply shorter than nine characters fails both comparisons, so the offset below stays
    // inside the string.
    if (reply.compare(0, 9, "HTTP/1.1 ") != 0 && reply.compare(0, 9, "HTTP/1.0 ") != 0) return 0;
    return std::atoi(reply.c_str() + 9);
}

}  // namespace zelvotest
