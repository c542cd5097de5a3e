#pragma once
// The communication manager of the application object: the one entry to the
// service's channels beside the host protocol. The HTTP server of the web API
// is the one the service uses: routes are added first, then the server is
// started; a route added later is served from the next start on. The
// websocket server (made with the manager, not started), the e-mail sender
// (made by the first sendEmail) and the raw-socket manager (made by the first
// openRawSocket, kept until the process ends) are offered to callers; every
// operation is one call on a component.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/CEmailSender.h"
#include "web/CHttpServerThread.h"
#include "web/CRawSocketManager.h"
#include "web/CWebsocketServer.h"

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

    // Handlers are set before the start.
    virtual void setWebsocketReceiveHandler(CWebsocketServer::ReceiveHandler handler) = 0;
    virtual void setWebsocketDisconnectHandler(CWebsocketServer::CountHandler handler) = 0;
    virtual void setWebsocketConnectHandler(CWebsocketServer::CountHandler handler) = 0;
    virtual void startWebsocketServer(int port) = 0;
    virtual void setWebsocketKeepNewestOnly(bool flag) = 0;
    virtual void sendWebsocketText(std::string text) = 0;
    // Nothing is sent for a null pointer or a size of 0.
    virtual void sendWebsocketBytes(const void* data, size_t size) = 0;
    virtual void sendWebsocketVector(std::vector<uint8_t> bytes) = 0;

    // True when every recipient was sent to; the request carries the results.
    virtual bool sendEmail(EmailRequest& request) = 0;

    // Interfaces are opened first, then the loop is run once.
    virtual void openRawSocket(const std::string& interfaceName, RawPacketCallback callback) = 0;
    virtual void runRawSocketLoop(bool inCallingThread) = 0;
    // False before the first openRawSocket, for an interface never opened, or
    // when the frame was not sent.
    virtual bool sendRawData(const std::string& interfaceName, const uint8_t* data, int32_t length) = 0;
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

    void setWebsocketReceiveHandler(CWebsocketServer::ReceiveHandler handler) override;
    void setWebsocketDisconnectHandler(CWebsocketServer::CountHandler handler) override;
    void setWebsocketConnectHandler(CWebsocketServer::CountHandler handler) override;
    void startWebsocketServer(int port) override;
    void setWebsocketKeepNewestOnly(bool flag) override;
    void sendWebsocketText(std::string text) override;
    void sendWebsocketBytes(const void* data, size_t size) override;
    void sendWebsocketVector(std::vector<uint8_t> bytes) override;

    bool sendEmail(EmailRequest& request) override;

    void openRawSocket(const std::string& interfaceName, RawPacketCallback callback) override;
    void runRawSocketLoop(bool inCallingThread) override;
    bool sendRawData(const std::string& interfaceName, const uint8_t* data, int32_t length) override;

    CHttpServerThread& httpServerThread() { return *m_httpServer; }
    CWebsocketServer* websocketServer() { return m_websocketServer.get(); }
    bool hasEmailSender() const;
    bool hasRawSocketManager() const;

private:
    std::unique_ptr<CHttpServerThread> m_httpServer;
    std::unique_ptr<CWebsocketServer> m_websocketServer;
    // Made by the first send; HTTP workers may send at once, so its making is locked.
    mutable std::mutex m_emailMutex;
    std::unique_ptr<CEmailSender> m_emailSender;
    // Made by the first openRawSocket and never freed: its loop may still run
    // on a detached thread when the manager goes.
    mutable std::mutex m_rawMutex;
    CRawSocketManager* m_rawSocketManager = nullptr;
};

// A new manager with its servers not started; destroyCommManager deletes it
// (null is ignored).
CommManager* createCommManager();
void destroyCommManager(CommManager* manager);
