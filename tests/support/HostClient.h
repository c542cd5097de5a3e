#pragma once
// Clients of the service's host ports for end-to-end tests: a TCP connection
// and a UDP socket on 127.0.0.1 with byte-exact sends and timed receives.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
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

// The network-state request (00EB, no checksum needed): its 47-byte answer
// (first byte 0xEA) tells that the frames sent before it were handled.
extern const Bytes kNetworkStateRequest;
constexpr std::size_t kNetworkStateAnswerSize = 47;
// Where a whole network-state answer (EA 00, length 47, then 01 01) begins
// in `got`, or npos. Frames the service sends on its own may follow it.
std::size_t networkStateAt(const Bytes& got);

// Sends `frame` and the network-state request behind it; returns what came
// back before the request's answer (the frame's answers). Empty, with a test
// failure, when the answer does not come within the time-out.
Bytes exchange(TcpHostClient& host, const Bytes& frame, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// The same over UDP to `port`: the datagrams that came before the answer.
Bytes exchange(UdpHostClient& host, int port, const Bytes& frame,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The host heartbeat (main type 9999); the service answers it with the same
// eight bytes.
extern const Bytes kHeartbeat;
// Sends the heartbeat on `host` and reads its answer: false (with a test
// failure) when it does not come back within the time-out. Nothing else may
// be due on the connection meanwhile.
bool heartbeat(TcpHostClient& host, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Waits until `done()` holds, as a real host waits: each of `hosts` sends a
// heartbeat every two seconds meanwhile, so the service never takes it for
// gone. False after the time-out.
bool waitUntilBeating(const std::function<bool()>& done, std::initializer_list<TcpHostClient*> hosts,
                      std::chrono::milliseconds timeout = std::chrono::seconds(120));

// The service's immediate answer (0xEF, 36 bytes, the command's serial, main
// type and sub-command) to `command` within `got`, the bytes an exchange
// returned: uploads to a registered host may come before it. Empty when none.
Bytes immediateAnswerTo(const Bytes& got, const Bytes& command);

// A host's block read of `code`, answered in one frame; `item` is the
// request's item byte (the file kind of block 0x6f, the count of the ids a
// block of listed items names); `tail` follows the request's 36 bytes (the
// ids of such a block, from request byte 36).
Bytes blockReadRequest(std::uint16_t code, std::uint8_t item = 0, const Bytes& tail = {});
// Reads block `code` on `host`: the answer frame's bytes after its 8-byte
// header, or empty when no whole answer frame comes.
Bytes readDataBlock(TcpHostClient& host, std::uint16_t code, std::uint8_t item = 0,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
// The same for a request of the caller's (blockReadRequest with ids, the
// long-answer flag 0x40 in byte 9 for answers of up to 20000 bytes).
Bytes readDataBlock(TcpHostClient& host, const Bytes& request,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace zelvotest
