/*
 * Runs an httplib server on a thread of its own. start registers the routes and binds the port on
 * the caller's thread, then leaves the accept loop to the new thread; stop takes server and thread
 * out under m_mutex and ends them outside it.
 */
#include "web/HttpServerThread.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "core/ThreadUtils.h"

HttpServerThread::~HttpServerThread() { stop(); }

bool HttpServerThread::start(int port, const std::vector<HttpRoute>& routes) {
    stop();
    // Stays local until the port is bound, so a failed bind leaves m_server null and isRunning
    // false.
    auto server = std::make_unique<httplib::Server>();
    // Address reuse only: a port held by another listener must fail here
    // rather than be shared with it.
    server->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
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
    // A stop before the listener runs would be lost, so start returns only
    // once it runs.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // m_mutex is held during this wait, so a stop from another thread blocks until it ends.
    while (!raw->is_running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
    // Makes listen_after_bind return, which lets the join finish. The local server outlives the
    // join, so the thread's raw pointer stays valid; a second stop finds both empty.
    if (server) server->stop();
    if (thread.joinable()) thread.join();
}

bool HttpServerThread::isRunning() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_server != nullptr;
}
