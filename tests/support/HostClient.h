#pragma once
// Clients of the service's host ports for end-to-end tests: a TCP connection
// and a UDP socket on 127.0.0.1 with byte-exact sends and timed receives.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/HexBytes.h"

namespace zelvotest {

class ZelvoProcess;

using Bytes = std::vector<std::uint8_t>;

// The TCP host port a running service bound (it moves upward from 9999 when
// taken), read from its log; -1 when not logged within the time-out.
int tcpPortOf(ZelvoProcess& process, std::chrono::milliseconds timeout = std::chrono::seconds(60));
// The host UDP port a running service bound ("host UDP port: N" in its log;
// it moves upward from the one asked for when that is taken); -1 when not
// logged within the time-out. Its UDP thread binds on its own, possibly after
// the device is ready: a datagram sent before the line is lost.
int udpPortOf(ZelvoProcess& process, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// An IPv4 address of this machine that is not loopback, or "" when it has none.
std::string nonLoopbackAddress();

// The service takes at most 64 connections from one address: test hosts
// that need more connect from 127.0.0.2, 127.0.0.3 ..., 64 from each (all
// loopback on Linux). The address for the `index`th connection.
std::string spreadLoopbackAddress(std::size_t index);

// A host's TCP connection to the service. Like a real host it sends the
// heartbeat (99 99 00 08 00 00 00 00) whenever it has sent nothing for a few
// seconds, from a thread shared by every client, so a long wait (its own or
// the test's) never lets the service close it for silence; the echoes of
// those heartbeats are taken out of what it returns. A heartbeat goes only
// between whole frames, cut as the service cuts them: after a part of a frame
// the client stays silent as such a host would (after a length no frame has
// the service ends the connection, and the client beats no more). Heartbeat::Off
// keeps it silent throughout: a test of the silence time-out, and a peer that
// is not the service (HTTP bytes are no frame, so a heartbeat would follow
// them and end, say, a body kept a byte short). One thread may send while
// another receives; close() and moves belong to one of them.
class TcpHostClient {
public:
    enum class Heartbeat { Send, Off };

    TcpHostClient() = default;
    explicit TcpHostClient(int port, Heartbeat heartbeat = Heartbeat::Send) { connect(port, "", heartbeat); }
    ~TcpHostClient();
    TcpHostClient(TcpHostClient&& other) noexcept;
    TcpHostClient& operator=(TcpHostClient&& other) noexcept;
    TcpHostClient(const TcpHostClient&) = delete;
    TcpHostClient& operator=(const TcpHostClient&) = delete;

    // Connects to 127.0.0.1, or to the given IPv4 address of this machine;
    // from `from` (another loopback address, 127.0.0.x) when given.
    bool connect(int port, const std::string& ipv4, const std::string& from, Heartbeat heartbeat = Heartbeat::Send);
    bool connect(int port, const std::string& ipv4 = "", Heartbeat heartbeat = Heartbeat::Send) {
        return connect(port, ipv4, "", heartbeat);
    }
    bool connected() const;
    bool send(const Bytes& bytes);
    // Reads until `count` bytes arrived, the peer closed or nothing came for
    // the time-out (a long answer that still comes is waited for).
    Bytes receive(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Whatever arrives within `window` (empty when nothing does).
    Bytes receiveFor(std::chrono::milliseconds window);
    // Gives back bytes a read returned that belong to a later one: the next
    // read returns them first, ahead of whatever came after them.
    void unread(const Bytes& bytes);
    // True when the peer closed the connection (or reset it) within the time-out.
    bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    int localPort() const;
    // Heartbeats sent on its own so far (their echoes are not returned).
    std::size_t heartbeatsSent() const;
    // Ends the connection both ways at once, from any thread: a send blocked
    // in another thread fails (the way out of a failed case); close() still
    // frees it.
    void shutdown();
    // Ends its sending side only, as a host that sent all it had and reads
    // the answers (nc -q); its heartbeats end with it.
    void finishSending();
    void close();
    // Closes with a reset instead of an end of stream, as a host whose
    // program died or whose link dropped: the service sees it gone at once.
    void reset();

    struct Link;

private:
    std::shared_ptr<Link> m_link;
};

class UdpHostClient {
public:
    // Bound to 127.0.0.1, or to `from` (another loopback address, 127.0.x.y).
    explicit UdpHostClient(const std::string& from = {});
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
// Whether `got`, bytes read from `host`, holds the network-state answer:
// then `got` is cut to what came before it, and what came after it goes back
// to `host` for its next read (a job's answer may come right behind it, in
// the same read).
bool cutAtNetworkState(TcpHostClient& host, Bytes& got);

// Sends `frame` and the network-state request behind it; returns what came
// back before the request's answer (the frame's answers); what came after it
// is left for the connection's next read. It waits for as
// long as the service still moves (bytes come, or `progress()` changes: the
// service's log, frames reaching the FPGA, whatever the caller's flood
// drives) and gives up, empty and with a test failure, only once nothing has
// moved for `stall` or at once when the service closed the connection.
Bytes exchange(TcpHostClient& host, const Bytes& frame, std::chrono::milliseconds stall = std::chrono::seconds(30));
Bytes exchange(TcpHostClient& host, const Bytes& frame, const std::function<uint64_t()>& progress,
               std::chrono::milliseconds stall = std::chrono::seconds(30));
// Reads from `host` into `got` up to the next network-state answer, which
// is cut off (what follows it stays for the next read), waiting as exchange
// does; false at once when the service closed the connection. An exchange
// after frames that hold network-state requests of their own must first take
// their answers this way: it would end on the first.
bool awaitNetworkState(TcpHostClient& host, Bytes& got, const std::function<uint64_t()>& progress,
                       std::chrono::milliseconds stall = std::chrono::seconds(30));
// The same over UDP to `port`: the datagrams that came before the answer.
Bytes exchange(UdpHostClient& host, int port, const Bytes& frame,
               std::chrono::milliseconds stall = std::chrono::seconds(30));
Bytes exchange(UdpHostClient& host, int port, const Bytes& frame, const std::function<uint64_t()>& progress,
               std::chrono::milliseconds stall = std::chrono::seconds(30));

// The host heartbeat (main type 9999); the service answers it with the same
// eight bytes.
extern const Bytes kHeartbeat;
// Sends the heartbeat on `host` and reads its answer: false (with a test
// failure) when it does not come back within the time-out. Nothing else may
// be due on the connection meanwhile.
bool heartbeat(TcpHostClient& host, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Waits until `done()` holds, as a real host waits: each of `hosts` sends a
// heartbeat every two seconds meanwhile, answered or not, so the service
// never takes it for gone; the answers are read before it returns. False
// after the time-out.
bool waitUntilBeating(const std::function<bool()>& done, std::initializer_list<TcpHostClient*> hosts,
                      std::chrono::milliseconds timeout = std::chrono::seconds(120));
// The same for work that drains at whatever pace the machine allows (screens
// made one by one, a link's backlog): false only once `progress()` has kept
// one value for `stall`, the work having stopped, however long the whole takes.
bool waitUntilBeatingWhileProgressing(const std::function<bool()>& done, const std::function<uint64_t()>& progress,
                                      std::initializer_list<TcpHostClient*> hosts,
                                      std::chrono::milliseconds stall = std::chrono::seconds(120));

// The service's immediate answer (0xEF, 36 bytes, the command's serial, main
// type and sub-command) to `command` within `got`, the bytes an exchange
// returned: uploads to a registered host may come before it. Empty when none.
Bytes immediateAnswerTo(const Bytes& got, const Bytes& command);

// `got`, the bytes an exchange returned, less the active uploads (whole 0xF8
// frames) that lead it: a connection registered for them hears of the
// device's changes at any time (the start-up progress of a loop just
// started, too). What is left is what the command itself brought.
Bytes withoutLeadingUploads(const Bytes& got);

// A host's block read of `code`, answered in one frame; `item` is the
// request's item byte (the file kind of block 0x6f, the count of the ids a
// block of listed items names); `tail` follows the request's 36 bytes (the
// ids of such a block, from request byte 36).
Bytes blockReadRequest(std::uint16_t code, std::uint8_t item = 0, const Bytes& tail = {});
// Reads block `code` on `host`: the answer frame's bytes after its 8-byte
// header, or empty when no whole answer frame comes.
Bytes readDataBlock(TcpHostClient& host, std::uint16_t code, std::uint8_t item = 0,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Whether block 0x60 (as readDataBlock gives it) says no job of the device
// is busy (bytes 248-251): an import, an OSD or a preset job ends there.
bool noDeviceJobBusy(const Bytes& basic);
// The same for a request of the caller's (blockReadRequest with ids, the
// long-answer flag 0x40 in byte 9 for answers of up to 20000 bytes).
Bytes readDataBlock(TcpHostClient& host, const Bytes& request,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace zelvotest
