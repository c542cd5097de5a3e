#pragma once
// A host of the service benchmarks on TCP or UDP (loopback) that sends one
// command and reads until its answer; a TCP host may connect from another
// loopback address (127.0.0.x), which the service takes for another host.
// Not thread-safe: one thread per host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/Loopback.h"

namespace bench {

class Host {
public:
    Host(bool udp, int tcpPort, int udpPort, const std::string& from = {}) {
        if (!udp) {
            m_fd = bench::connectLoopback(tcpPort, 30, from);
            return;
        }
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(udpPort));
        timeval timeout{30, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~Host() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    // The same host on a new connection: a service started again listens anew.
    void reconnect(bool udp, int tcpPort, int udpPort, const std::string& from = {}) {
        Host fresh(udp, tcpPort, udpPort, from);
        std::swap(m_fd, fresh.m_fd);
        m_pending.clear();
        m_busy = false;
    }
    void setTimeout(int seconds) {
        timeval timeout{seconds, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

    bool send(const std::vector<uint8_t>& request) {
        return ::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
    // Sends `request`, reads until `size` bytes that begin with `start`; those.
    std::optional<std::vector<uint8_t>> ask(const std::vector<uint8_t>& request, const std::vector<uint8_t>& start, size_t size) {
        if (!send(request)) return std::nullopt;
        for (;;) {
            const auto at = std::search(m_pending.begin(), m_pending.end(), start.begin(), start.end());
            if (at != m_pending.end() && static_cast<size_t>(m_pending.end() - at) >= size) {
                std::vector<uint8_t> answer(at, at + static_cast<std::ptrdiff_t>(size));
                noteBusy(static_cast<size_t>(at - m_pending.begin()));
                m_pending.erase(m_pending.begin(), at + static_cast<std::ptrdiff_t>(size));
                return answer;
            }
            uint8_t buffer[65536];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) return std::nullopt;
            m_pending.insert(m_pending.end(), buffer, buffer + n);
        }
    }

    // Whether a busy answer came before the answers asked for since the last look.
    bool takeBusy() { return std::exchange(m_busy, false); }

private:
    // The result code of a command refused because the device is busy.
    static constexpr uint16_t kBusyResult = 13;

    // Looks for the immediate answer (36 bytes) of a command refused busy
    // among the first `end` bytes read.
    void noteBusy(size_t end) {
        for (size_t i = 0; i + 36 <= end; ++i)
            if (m_pending[i] == 0xEF && m_pending[i + 3] == 36 && m_pending[i + 4] == 0 &&
                (m_pending[i + 20] | m_pending[i + 21] << 8) == kBusyResult)
                m_busy = true;
    }

    int m_fd = -1;
    std::vector<uint8_t> m_pending;
    bool m_busy = false;
};

}  // namespace bench
