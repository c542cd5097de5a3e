#include "tests/support/HostClient.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <thread>

#include "tests/support/TestSupport.h"

namespace zelvotest {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

int boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    return ntohs(address.sin_port);
}

// Milliseconds left until `deadline`, at least 0.
int msLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

Bytes hexBytes(const std::string& hex) {
    Bytes out;
    std::string digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

int tcpPortOf(ZelvoProcess& process, std::chrono::milliseconds timeout) {
    static const std::string kMarker = "tcp listen port: ";
    if (!process.waitForOutput(kMarker, timeout)) return -1;
    static const std::regex kPort("tcp listen port: (\\d+)");
    std::smatch match;
    const std::string out = process.output();
    if (!std::regex_search(out, match, kPort)) return -1;
    return std::stoi(match[1]);
}

TcpHostClient::~TcpHostClient() { close(); }

TcpHostClient::TcpHostClient(TcpHostClient&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

TcpHostClient& TcpHostClient::operator=(TcpHostClient&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

bool TcpHostClient::connect(int port, const std::string& ipv4) {
    close();
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0) return false;
    sockaddr_in address = loopback(port);
    if (!ipv4.empty() && ::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) {
        close();
        return false;
    }
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close();
        return false;
    }
    return true;
}

bool TcpHostClient::send(const Bytes& bytes) {
    std::size_t sent = 0;
    while (m_fd >= 0 && sent < bytes.size()) {
        ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return m_fd >= 0;
}

Bytes TcpHostClient::receive(std::size_t count, std::chrono::milliseconds timeout) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_fd >= 0 && out.size() < count) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, msLeft(deadline)) <= 0) break;
        std::uint8_t buffer[65536];
        ssize_t n = ::recv(m_fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

Bytes TcpHostClient::receiveFor(std::chrono::milliseconds window) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + window;
    while (m_fd >= 0) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, msLeft(deadline)) <= 0) break;
        std::uint8_t buffer[65536];
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

bool TcpHostClient::closedByPeer(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_fd >= 0) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, msLeft(deadline)) <= 0) return false;
        std::uint8_t buffer[4096];
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
    return false;
}

int TcpHostClient::localPort() const { return boundPort(m_fd); }

void TcpHostClient::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

UdpHostClient::UdpHostClient() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = loopback(0);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

UdpHostClient::~UdpHostClient() {
    if (m_fd >= 0) ::close(m_fd);
}

bool UdpHostClient::sendTo(int port, const Bytes& bytes) {
    sockaddr_in address = loopback(port);
    return ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
           static_cast<ssize_t>(bytes.size());
}

Bytes UdpHostClient::receive(std::chrono::milliseconds timeout) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    std::uint8_t buffer[65536];
    ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    return Bytes(buffer, buffer + n);
}

int UdpHostClient::localPort() const { return boundPort(m_fd); }

const Bytes kNetworkStateRequest = hexBytes("EB 00 00 10 00 00 00 00 00 00 00 00 03 00 00 00");

namespace {

}  // namespace

const Bytes kHeartbeat = hexBytes("99 99 00 08 00 00 00 00");

bool heartbeat(TcpHostClient& host, std::chrono::milliseconds timeout) {
    if (!host.send(kHeartbeat)) {
        ADD_FAILURE() << "the heartbeat could not be sent";
        return false;
    }
    const Bytes answer = host.receive(kHeartbeat.size(), timeout);
    EXPECT_EQ(answer, kHeartbeat) << "the heartbeat was not answered";
    return answer == kHeartbeat;
}

bool waitUntilBeating(const std::function<bool()>& done, std::initializer_list<TcpHostClient*> hosts,
                      std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto nextBeat = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        if (now >= nextBeat) {
            for (TcpHostClient* host : hosts)
                if (!heartbeat(*host)) return false;
            nextBeat = now + std::chrono::seconds(2);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::size_t networkStateAt(const Bytes& got) {
    static const Bytes kStart = {0xEA, 0x00, 0x2F, 0x00, 0x01, 0x01};
    for (std::size_t i = 0; i + kNetworkStateAnswerSize <= got.size(); ++i)
        if (std::equal(kStart.begin(), kStart.end(), got.begin() + static_cast<std::ptrdiff_t>(i))) return i;
    return std::string::npos;
}

Bytes exchange(TcpHostClient& host, const Bytes& frame, std::chrono::milliseconds timeout) {
    EXPECT_TRUE(host.send(frame));
    // A network-state request is its own marker: a second one would leave an
    // answer behind that ends the next exchange early.
    if (frame != kNetworkStateRequest) EXPECT_TRUE(host.send(kNetworkStateRequest));
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const Bytes more = host.receiveFor(std::chrono::milliseconds(20));
        got.insert(got.end(), more.begin(), more.end());
        if (const std::size_t at = networkStateAt(got); at != std::string::npos) {
            got.resize(at);
            return got;
        }
    }
    ADD_FAILURE() << "no network-state answer";
    return {};
}

Bytes exchange(UdpHostClient& host, int port, const Bytes& frame, std::chrono::milliseconds timeout) {
    EXPECT_TRUE(host.sendTo(port, frame));
    if (frame != kNetworkStateRequest) EXPECT_TRUE(host.sendTo(port, kNetworkStateRequest));
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const Bytes datagram = host.receive(std::chrono::milliseconds(msLeft(deadline)));
        if (datagram.empty()) break;
        if (datagram.size() == kNetworkStateAnswerSize && networkStateAt(datagram) == 0) return got;
        got.insert(got.end(), datagram.begin(), datagram.end());
    }
    ADD_FAILURE() << "no network-state answer over UDP";
    return {};
}

Bytes immediateAnswerTo(const Bytes& got, const Bytes& command) {
    constexpr std::size_t kAnswerSize = 36;
    if (command.size() < 16) return {};
    for (std::size_t i = 0; i + kAnswerSize <= got.size(); ++i) {
        const auto* f = got.data() + i;
        if (f[0] == 0xEF && f[3] == kAnswerSize && f[4] == 0 && f[8] == command[12] && f[9] == command[13] &&
            std::equal(command.begin(), command.begin() + 3, f + 10))
            return Bytes(f, f + kAnswerSize);
    }
    return {};
}

Bytes blockReadRequest(std::uint16_t code, std::uint8_t item, const Bytes& tail) {
    Bytes r = hexBytes("01 00 00 24 00 00 00 00 00 00 00 00 07 00 00 00");
    r.resize(36, 0);
    r[22] = static_cast<std::uint8_t>(code);
    r[23] = static_cast<std::uint8_t>(code >> 8);
    r[34] = item;
    r.insert(r.end(), tail.begin(), tail.end());
    r[3] = static_cast<std::uint8_t>(r.size());
    r[4] = static_cast<std::uint8_t>(r.size() >> 8);
    return r;
}

Bytes readDataBlock(TcpHostClient& host, std::uint16_t code, std::uint8_t item, std::chrono::milliseconds timeout) {
    return readDataBlock(host, blockReadRequest(code, item), timeout);
}

Bytes readDataBlock(TcpHostClient& host, const Bytes& request, std::chrono::milliseconds timeout) {
    if (!host.send(request)) return {};
    // One frame (0xF1, 8-byte header), or for a long answer parts (0xF9,
    // 26-byte header: part count at 12, index at 14) whose bodies join.
    Bytes answer;
    for (;;) {
        Bytes head = host.receive(8, timeout);
        if (head.size() < 8 || (head[0] != 0xF1 && head[0] != 0xF9)) return {};
        const std::size_t length = head[3] | head[4] << 8;
        if (length < 8) return {};
        const Bytes rest = host.receive(length - 8, timeout);
        if (rest.size() != length - 8) return {};
        if (head[0] == 0xF1) return rest;
        constexpr std::size_t kPartHead = 26;
        if (length < kPartHead) return {};
        answer.insert(answer.end(), rest.begin() + (kPartHead - 8), rest.end());
        const std::size_t count = rest[12 - 8] | rest[13 - 8] << 8, index = rest[14 - 8] | rest[15 - 8] << 8;
        if (index + 1 >= count) return answer;
    }
}

std::string nonLoopbackAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::string found;
    for (ifaddrs* it = list; it && found.empty(); it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || (it->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace zelvotest
