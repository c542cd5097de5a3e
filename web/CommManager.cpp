#include "web/CommManager.h"

#include <spdlog/spdlog.h>

CommManager::CommManager() = default;

CommManager::~CommManager() { m_httpServer.stop(); }

void CommManager::addHttpHandler(int method, const std::string& path, HttpHandler handler) {
    if (method != 0 && method != 1) {
        spdlog::error("{}: unknown method {} for {}", __func__, method, path);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes.push_back({method, path, std::move(handler)});
}

bool CommManager::startHttpServer(int port) {
    std::vector<HttpRoute> routes;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        routes = m_routes;
    }
    return m_httpServer.start(port, routes);
}

CommManager* createCommManager() { return new CommManager(); }

void destroyCommManager(CommManager* manager) { delete manager; }
