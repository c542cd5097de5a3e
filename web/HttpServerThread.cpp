#include "web/HttpServerThread.h"

#include <spdlog/spdlog.h>

#include "core/ThreadUtils.h"

HttpServerThread::~HttpServerThread() { stop(); }

bool HttpServerThread::start(int port, const std::vector<HttpRoute>& routes) {
    stop();
    auto server = std::make_unique<httplib::Server>();
    for (const auto& route : routes) {
        if (route.method == 0) {
            server->Get(route.path, route.handler);
        } else if (route.method == 1) {
            server->Post(route.path, route.handler);
        }
    }
    if (!server->bind_to_port("0.0.0.0", port)) {
        spdlog::error("{}: can't listen on port {}", "HttpServerThread", port);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_server = std::move(server);
    m_port = port;
    httplib::Server* raw = m_server.get();
    m_thread = std::thread([raw] {
        zelvo::setThreadName("HttpServerThread");
        raw->listen_after_bind();
    });
    spdlog::info("{}: listening on port {}", "HttpServerThread", port);
    return true;
}

void HttpServerThread::stop() {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        server = std::move(m_server);
        thread = std::move(m_thread);
    }
    if (server) server->stop();
    if (thread.joinable()) thread.join();
}

bool HttpServerThread::isRunning() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_server != nullptr;
}
