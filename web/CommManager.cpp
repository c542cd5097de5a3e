/*
 * Passes route registration and server start on to the one CHttpServerThread the manager owns.
 */
#include "web/CommManager.h"

// The server object exists from construction on, so routes can be added before startHttpServer and
// the forwarding methods need no null check.
CommManager::CommManager() : m_httpServer(std::make_unique<CHttpServerThread>()) {}

CommManager::~CommManager() { m_httpServer.reset(); }

void CommManager::addHttpHandler(int method, const std::string& path, HttpHandler handler) {
    m_httpServer->addHandler(method, path, std::move(handler));
}

void CommManager::addHttpPostContentReaderHandler(const std::string& path,
                                                  httplib::Server::HandlerWithContentReader handler) {
    m_httpServer->addContentReaderHandler(path, std::move(handler));
}

void CommManager::setHttpMountPoint(const std::string& mountPoint, const std::string& dir,
                                    httplib::Headers headers) {
    m_httpServer->setMountPoint(mountPoint, dir, std::move(headers));
}

bool CommManager::startHttpServer(int port) { return m_httpServer->start(port); }

// The caller owns the returned object and must hand it to destroyCommManager once.
CommManager* createCommManager() { return new CommManager(); }

void destroyCommManager(CommManager* manager) { delete manager; }
