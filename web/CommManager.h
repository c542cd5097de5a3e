#pragma once
// The communication manager of the application object: the one entry to the
// HTTP server of the web API. Routes are added first, then the server is
// started; a route added later is served from the next start on.
#include <string>

#include "web/CHttpServerThread.h"

class ICommManager {
public:
    virtual ~ICommManager() = default;
    // method 0 = GET, 1 = POST.
    virtual void addHttpHandler(int method, const std::string& path, HttpHandler handler) = 0;
    virtual void addHttpPostContentReaderHandler(const std::string& path,
                                                 httplib::Server::HandlerWithContentReader handler) = 0;
    virtual void setHttpMountPoint(const std::string& mountPoint, const std::string& dir,
                                   httplib::Headers headers) = 0;
    // Stops a running server, then serves the collected routes on all
    // addresses at `port`. False when the port cannot be bound.
    virtual bool startHttpServer(int port) = 0;
};

class CommManager : public ICommManager {
public:
    CommManager();
    ~CommManager() override;

    void addHttpHandler(int method, const std::string& path, HttpHandler handler) override;
    void addHttpPostContentReaderHandler(const std::string& path,
                                         httplib::Server::HandlerWithContentReader handler) override;
    void setHttpMountPoint(const std::string& mountPoint, const std::string& dir,
                           httplib::Headers headers) override;
    bool startHttpServer(int port) override;

    CHttpServerThread& httpServerThread() { return *m_httpServer; }

private:
    std::unique_ptr<CHttpServerThread> m_httpServer;
};

// A new manager with its server not started; destroyCommManager deletes it
// (null is ignored).
CommManager* createCommManager();
void destroyCommManager(CommManager* manager);
