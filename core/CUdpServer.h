#pragma once
// A UDP endpoint with its own thread and libevent loop. The host server turns
// every datagram into a host frame (channel type 1) for the frame dispatcher
// and answers go back to each request's sender; the log channel's server only
// binds its port. When the port is taken the next one upward is tried.
//
// The host server drains its socket a batch at a time: a bare heartbeat is
// answered at once (it needs no model), every other frame waits its sender's
// turn (core/UdpSenderTurns.h) and runs one a turn, the socket drained again
// before each, so another host's heartbeat never waits behind a flood's
// commands, nor its probe behind more than a round of turns.
//
// The thread starts in the public constructor; the destructor stops the loop
// and joins. A derived class that overrides udpMessageReceived uses the
// protected constructor without starting, calls start() at the end of its own
// constructor and stopServer() first in its destructor, so the thread never
// calls the override on a half-built or half-destroyed object.
// udpMessageReceived runs on the server's thread; sendDataToHost may be
// called from any thread.
#include <sys/socket.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "core/FrameWrapper.h"
#include "core/LogRateLimit.h"
#include "core/UdpSenderTurns.h"

struct event;
struct event_base;

class CUdpServer {
public:
    static constexpr size_t kReceiveBufferSize = 16384;
    // A request that came by UDP is answered with at most this many frames:
    // its sender's address can be forged, so one datagram may not make the
    // service send much more than it brought. Longer answers go over TCP.
    static constexpr size_t kMaxAnswerFrames = 4;
    // Datagrams read from the socket at once, and turns run in one wake of
    // the loop: a wake never runs long, and a stop is heard between wakes.
    static constexpr size_t kDatagramsPerRead = 64;
    static constexpr size_t kTurnsPerWake = 16;

    // `role`, when given, names the server in one more line once its port is
    // bound: "<role> UDP port: N" (the host server's is "host").
    explicit CUdpServer(int port, std::string role = {});
    virtual ~CUdpServer();
    CUdpServer(const CUdpServer&) = delete;
    CUdpServer& operator=(const CUdpServer&) = delete;

    // The host server's handling of one datagram as it is read (a heartbeat
    // answered, a frame queued for its sender's turn); see the class comment.
    virtual void udpMessageReceived(const uint8_t* data, int length, int socket, const sockaddr_in& sender);

    // Sends the wrapper's data on its descriptor to the address in its peer field.
    void sendDataToHost(const FrameWrapperPtr& frame);

    // Stops the loop and joins the thread (idempotent). The owner calls it on
    // its own thread before letting go, so that a reference still held by a
    // handler never destroys the server on the server's own thread.
    void stop() { stopServer(); }

    bool isOwnSocket(int64_t descriptor) const;
    // The socket (-1 until the thread has bound one) and its port (0 until then).
    int getSocket() const { return m_socket; }
    int getBoundPort() const { return m_boundPort; }
    // Waits until the socket is bound (or the thread gave up); false on time-out.
    bool waitUntilBound(int timeoutMs) const;

protected:
    CUdpServer(int port, bool startNow);
    // Creates the event base and starts the thread (once).
    void start();
    // Stops the loop and joins the thread; idempotent.
    void stopServer();

private:
    void run();
    int createUdpSocket();
    static void udpReadCallback(int fd, short what, void* arg);
    // Reads up to kDatagramsPerRead waiting datagrams.
    void drainSocket();
    // Runs the turns due (up to kTurnsPerWake), reading the socket before each.
    void runTurns();
    void runDatagram(const zelvo::SUdpDatagram& datagram);
    // Logs a host datagram that names no frame (a line at most once a second).
    void dropDatagram(const sockaddr_in& sender, std::size_t statedLength);

    std::mutex m_mutex;  // start-up and shut-down
    std::thread m_thread;
    event_base* m_base = nullptr;
    int m_port;
    std::atomic<int> m_socket{-1};
    std::atomic<int> m_boundPort{0};
    std::atomic<bool> m_bindTried{false};
    std::atomic<bool> m_stopRequested{false};
    event* m_readEvent = nullptr;
    event* m_stopEvent = nullptr;
    event* m_turnEvent = nullptr;  // turns still due after a wake
    std::string m_name = "CUdpServer";
    std::string m_role;
    zelvo::LogRateLimit m_dropLog;  // a datagram that names no frame
    zelvo::LogRateLimit m_fullLog;  // a datagram dropped for room
    zelvo::UdpSenderTurns m_turns;  // the server's thread only
    uint8_t m_buffer[kReceiveBufferSize];
};
