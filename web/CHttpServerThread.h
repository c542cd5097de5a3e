#pragma once
// The HTTP server of the web API: an event-driven server (one loop thread,
// bounded header size, header and body times and connections) whose routes
// run on a few worker threads. Routes are collected first and registered
// when the server starts; a start while running is a restart. Every request
// passes a guard before routing:
// - cross-origin headers name only an allowed origin (loopback, an address
//   of the device, or one listed in "persist.zelvo.http_origins");
// - a POST from any other origin is refused with 403;
// - with "persist.zelvo.http_token" set, a POST needs
//   "Authorization: Bearer <token>" (401 otherwise).
// Both settings are read at each start. Bodies beyond kMaxBodyBytes get 413,
// a chunked body (no stated length) 411 before it is read. Paths match
// whole and exactly; a GET route also answers HEAD.
// Adding routes and starting are called from one thread at a time; stop and
// the destructor from any.
#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/EventHttpServer.h"
#include "core/ThreadPool.h"
#include "monitor/IMonitorManager.h"

class CHttpServerThread {
public:
    static constexpr size_t kMaxBodyBytes = 64 * 1024;
    // Connections the kernel holds for the listener until it accepts them: a
    // browser opens six at once, and a burst past the queue is refused or
    // reset by the kernel before the server sees it (a client whose first
    // packet was dropped tries again only a second later). A flood of LAN
    // clients fills 128 in a few tens of milliseconds.
    static constexpr int kListenBacklog = 1024;
    // Routes run here, off the loop thread, several at once.
    static constexpr size_t kWorkerThreads = 4;
    // Requests waiting for a worker or running; one more gets 503 at once, so
    // a flood of dear requests never makes a cheap one wait behind it.
    static constexpr size_t kMaxQueuedRequests = 64;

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

    // Called by a route handler that answers later (e.g. after a slow job):
    // the response it fills is then dropped, and the request is answered
    // when the returned function is called, from any thread, once. Empty
    // when the handler was not called by this server (a direct call).
    using ReplyLater = std::function<void(httplib::Response)>;
    static ReplyLater replyLater();

private:
    struct SMount {
        std::string mountPoint;
        std::string dir;
        httplib::Headers headers;
    };
    struct SRoutes;

    // On a worker: the route's, the mount's or the 404 answer.
    void serve(const SRoutes& routes, zelvo::SHttpRequest&& request, httplib::Headers guardHeaders,
               const zelvo::EventHttpServer::Responder& respond) const;
    bool serveFile(const httplib::Request& req, httplib::Response& res, zelvo::SHttpReply& reply) const;

    mutable std::mutex m_mutex;  // server, workers, mounts
    std::unique_ptr<zelvo::EventHttpServer> m_server;
    std::unique_ptr<ThreadPool> m_workers;
    std::shared_ptr<std::atomic<size_t>> m_queued = std::make_shared<std::atomic<size_t>>(0);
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
