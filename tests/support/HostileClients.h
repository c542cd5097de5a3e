#pragma once
// Raw TCP clients that hold an HTTP server's connections the way slow or
// hostile peers do: idle ones that send nothing, slow ones that send a
// request's headers a byte a second, slow bodies (a stated length, a few
// bytes sent), and one endless header line. They speak no host protocol:
// no heartbeats. They come from 127.0.0.2, 127.0.0.3 ..., 64 from each (a
// server takes at most 64 connections from one address), or all from one
// address when one is given.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/HostClient.h"

namespace zelvotest {

// One raw HTTP exchange on a connection of its own: sends `request` (as far
// as the server takes it) and returns all that came back until the server
// closed or `timeout` passed; "" when nothing came (a silent close).
std::string rawHttpExchange(int port, const std::string& request,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The status of a raw reply ("HTTP/1.1 431 ..." gives 431); 0 for none.
int rawHttpStatus(const std::string& reply);

class HostileClients {
public:
    explicit HostileClients(int port, std::string from = {});
    ~HostileClients();
    HostileClients(const HostileClients&) = delete;
    HostileClients& operator=(const HostileClients&) = delete;

    // Each returns how many connections it opened.
    size_t openIdle(size_t count);
    // GET request headers, one more byte every second, never ending.
    size_t openSlowHeaders(size_t count);
    // POSTs stating a 60000-byte body of which 10 bytes are sent.
    size_t openSlowBodies(size_t count, const std::string& path);
    // Of all connections opened, those the server has closed by now.
    size_t closedByServer() const;
    size_t opened() const;

    // Sends a request whose one header line grows until the server stops
    // taking it or `limit` bytes went; the bytes it took.
    static size_t sendEndlessHeaderLine(int port, size_t limit);

private:
    // Opens `count` connections that first send `head`; how many it opened.
    size_t open(size_t count, const std::string& head, bool slow);
    void pump();

    int m_port;
    std::string m_from;
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<TcpHostClient>> m_clients;
    std::vector<TcpHostClient*> m_slow;
    std::atomic<bool> m_stop{false};
    std::thread m_pump;
};

}  // namespace zelvotest
