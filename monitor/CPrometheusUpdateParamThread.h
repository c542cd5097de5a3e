#pragma once
// The metrics thread: serves the device's metrics for Prometheus at
// "/metrics" on its host and port 9080. Not a loop thread: it blocks in the
// HTTP server until stopped. start() may be called once; stop() and the
// destructor end and join it. start/stop may be called from any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

class CPrometheusUpdateParamThread {
public:
    static constexpr int kMetricsPort = 9080;

    explicit CPrometheusUpdateParamThread(int port = kMetricsPort);
    ~CPrometheusUpdateParamThread();
    CPrometheusUpdateParamThread(const CPrometheusUpdateParamThread&) = delete;
    CPrometheusUpdateParamThread& operator=(const CPrometheusUpdateParamThread&) = delete;

    // Listens on host:port and serves the metrics until stopped.
    void start(const std::string& host);
    void stop();

    const std::string& getHost() const { return m_host; }
    const std::string& getName() const { return m_name; }
    bool isRunning() const { return m_running; }
    // True once the listener is bound (false after a failed bind).
    bool waitUntilListening(int timeoutMs) const;

private:
    void threadRun();

    std::string m_host = "127.0.0.1";
    std::string m_name = "CPrometheusUpdateParamThread";
    int m_port;
    std::atomic<bool> m_running{true};
    std::atomic<int> m_listenState{0};  // 0 not yet, 1 listening, -1 failed or ended
    std::mutex m_mutex;  // guards m_thread and m_server
    std::thread m_thread;
    std::unique_ptr<httplib::Server> m_server;
};
