#pragma once
// The communication manager of the application object: collects the HTTP API
// routes and runs the HTTP server thread. Thread-safe.
#include <mutex>
#include <string>
#include <vector>

#include "web/HttpServerThread.h"

class CommManager {
public:
    CommManager();
    virtual ~CommManager();

    // method 0 = GET, 1 = POST; the route is served from the next startHttpServer on.
    void addHttpHandler(int method, const std::string& path, HttpHandler handler);
    // Stops a running server, then serves the collected routes on all
    // addresses at `port`. False when the port cannot be bound.
    bool startHttpServer(int port);

    HttpServerThread& httpServerThread() { return m_httpServer; }

private:
    std::mutex m_mutex;  // the route list
    std::vector<HttpRoute> m_routes;
    HttpServerThread m_httpServer;
};

// A new manager with its server not started; destroyCommManager deletes it
// (null is ignored).
CommManager* createCommManager();
void destroyCommManager(CommManager* manager);
