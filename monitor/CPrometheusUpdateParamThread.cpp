#include "monitor/CPrometheusUpdateParamThread.h"

#include <httplib.h>
#include <spdlog/spdlog.h>

#include <chrono>

#include "core/ThreadUtils.h"

CPrometheusUpdateParamThread::CPrometheusUpdateParamThread(int port) : m_port(port) {}

CPrometheusUpdateParamThread::~CPrometheusUpdateParamThread() { stop(); }

void CPrometheusUpdateParamThread::start(const std::string& host) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread.joinable()) return;
    m_host = host;
    m_running = true;
    m_listenState = 0;
    m_server = std::make_unique<httplib::Server>();
    m_server->Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("", "text/plain; version=0.0.4");
    });
    m_thread = std::thread([this] { threadRun(); });
}

void CPrometheusUpdateParamThread::stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
    if (!m_thread.joinable()) return;
    // The server may not have begun to listen yet; ask until the thread ends.
    while (m_listenState.load() >= 0) {
        m_server->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_thread.join();
    m_server.reset();
}

bool CPrometheusUpdateParamThread::waitUntilListening(int timeoutMs) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        int state = m_listenState.load();
        if (state != 0) return state > 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void CPrometheusUpdateParamThread::threadRun() {
    zelvo::setThreadName(m_name);
    if (!m_running || !m_server->bind_to_port(m_host, m_port)) {
        if (m_running) spdlog::error("{}: cannot listen on {}:{}", m_name, m_host, m_port);
        m_listenState = -1;
        return;
    }
    m_listenState = 1;
    spdlog::info("{}: metrics on {}:{}", m_name, m_host, m_port);
    m_server->listen_after_bind();
    m_listenState = -1;
}
