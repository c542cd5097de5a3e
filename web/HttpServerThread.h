#pragma once
// The HTTP server of the web API on its own thread: registers the collected
// routes and listens on all addresses at the given port until stopped.
// start/stop from any thread.
#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "monitor/IMonitorManager.h"

struct HttpRoute {
    int method = 0;  // 0 GET, 1 POST
    std::string path;
    HttpHandler handler;
};

class HttpServerThread {
public:
    HttpServerThread() = default;
    ~HttpServerThread();
    HttpServerThread(const HttpServerThread&) = delete;
    HttpServerThread& operator=(const HttpServerThread&) = delete;

    // Starts listening with these routes; false when the port cannot be bound.
    bool start(int port, const std::vector<HttpRoute>& routes);
    void stop();
    bool isRunning() const;
    int getPort() const { return m_port; }

private:
    mutable std::mutex m_mutex;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
};
