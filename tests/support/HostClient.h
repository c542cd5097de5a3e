#pragma once
// Clients of the service's host ports for end-to-end tests: a TCP connection
// and a UDP socket on 127.0.0.1 with byte-exact sends and timed receives.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvotest {

class ZelvoProcess;

using Bytes = std::vector<std::uint8_t>;

// Bytes from a text of hex pairs ("99 99 00 08").
Bytes hexBytes(const std::string& hex);

// The TCP host port a running service bound (it moves upward from 9999 when
// taken), read from its log; -1 when not logged within the time-out.
int tcpPortOf(ZelvoProcess& process, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// An IPv4 address of this machine that is not loopback, or "" when it has none.
std::string nonLoopbackAddress();

class TcpHostClient {
public:
    TcpHostClient() = default;
    explicit TcpHostClient(int port) { connect(port); }
    ~TcpHostClient();
    TcpHostClient(TcpHostClient&& other) noexcept;
    TcpHostClient& operator=(TcpHostClient&& other) noexcept;
    TcpHostClient(const TcpHostClient&) = delete;
    TcpHostClient& operator=(const TcpHostClient&) = delete;

    // Connects to 127.0.0.1, or to the given IPv4 address of this machine.
    bool connect(int port, const std::string& ipv4 = "");
    bool connected() const { return m_fd >= 0; }
    bool send(const Bytes& bytes);
    // Reads until `count` bytes arrived, the peer closed or the time-out.
    Bytes receive(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Whatever arrives within `window` (empty when nothing does).
    Bytes receiveFor(std::chrono::milliseconds window);
    // True when the peer closed the connection (or reset it) within the time-out.
    bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    int localPort() const;
    void close();

private:
    int m_fd = -1;
};

// The network-state request (0x00EB) as a host sends it (no checksum needed);
// its answer is 47 bytes.
extern const Bytes kNetworkStateRequest;

// Sends `frame` and a network-state request behind it and returns what came
// back before the request's answer: once it returns, the service is done
// with the frame. `answered` is false when no answer came in the time-out.
Bytes exchangeFrame(TcpHostClient& host, const Bytes& frame, bool& answered,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

class UdpHostClient {
public:
    UdpHostClient();
    ~UdpHostClient();
    UdpHostClient(const UdpHostClient&) = delete;
    UdpHostClient& operator=(const UdpHostClient&) = delete;

    bool sendTo(int port, const Bytes& bytes);
    // One datagram, or empty after the time-out.
    Bytes receive(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    int localPort() const;

private:
    int m_fd = -1;
};

}  // namespace zelvotest
