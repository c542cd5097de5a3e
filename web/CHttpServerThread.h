#pragma once
// The HTTP server of the web API on its own thread. Routes are collected
// first and registered when the server starts; a start while running is a
// restart. Every request passes a guard before routing:
// - cross-origin headers name only an allowed origin (loopback, an address
//   of the device, or one listed in "persist.zelvo.http_origins");
// - a POST from any other origin is refused with 403;
// - with "persist.zelvo.http_token" set, a POST needs
//   "Authorization: Bearer <token>" (401 otherwise).
// Both settings are read at each start. Bodies beyond kMaxBodyBytes get 413,
// a chunked body (no stated length) 411 before it is read.
// Adding routes and starting are called from one thread at a time; stop and
// the destructor from any.
#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "monitor/IMonitorManager.h"

class CHttpServerThread {
public:
    static constexpr size_t kMaxBodyBytes = 64 * 1024;
    // Connections the kernel holds for the listener until it accepts them: a
    // browser opens six at once, and a burst past the queue is refused or
    // reset by the kernel before the server sees it.
    static constexpr int kListenBacklog = 128;

    CHttpServerThread() = default;
    virtual ~CHttpServerThread();
    CHttpServerThread(const CHttpServerThread&) = delete;
    CHttpServerThread& operator=(const CHttpServerThread&) = delete;

    // method 0 GET, 1 POST; other methods are kept but never served. A second
    // handler for the same method and path replaces the first.
    void addHandler(int method, const std::string& path, HttpHandler handler);
    // A POST route whose handler reads the body itself.
    void addContentReaderHandler(const std::string& path, httplib::Server::HandlerWithContentReader handler);
    // Serves the files under `dir` at `mountPoint`, at once and after each start.
    void setMountPoint(const std::string& mountPoint, const std::string& dir, httplib::Headers headers);

    // Stops a running server, then serves the collected routes on all
    // addresses at `port`. False (and logged) when the port cannot be bound.
    bool start(int port);
    void stop();
    bool isRunning() const;
    int getPort() const { return m_port; }

private:
    struct SMount {
        std::string mountPoint;
        std::string dir;
        httplib::Headers headers;
    };

    mutable std::mutex m_mutex;  // server and thread
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    std::map<int, std::map<std::string, HttpHandler>> m_handlers;
    std::map<std::string, httplib::Server::HandlerWithContentReader> m_contentReaderHandlers;
    std::vector<SMount> m_mounts;
};

namespace web {

// The guard's view of one request, separate from the server for tests.
struct SHttpAccessRules {
    std::vector<std::string> extraOrigins;  // exact origins, from the setting
    std::string token;                       // empty: POSTs need none

    // Reads both settings.
    static SHttpAccessRules fromSettings();
    // True for an origin whose host is loopback, an address of this machine,
    // or which is listed.
    bool originAllowed(const std::string& origin) const;
};

}  // namespace web
