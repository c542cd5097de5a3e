#pragma once
// The metrics thread: publishes the device's and the receiving cards' state
// for Prometheus at "/metrics" on its host and port 9080. After a 5 s start
// delay it refreshes every `interval` seconds: the receiving-card table from
// the monitoring store (bus request) and the temperature from the hardware
// monitor. Every card has gauges of its own, so a change of the card layout
// replaces the whole registry (a new generation).
//
// A port that cannot be bound is logged and tried again every 5 s; it never
// ends the process. start() may be called once; stop() and the destructor
// end and join the thread, from any thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct SRcvCardEntry;

class CPrometheusUpdateParamThread {
public:
    static constexpr int kMetricsPort = 9080;

    explicit CPrometheusUpdateParamThread(int port = kMetricsPort);
    virtual ~CPrometheusUpdateParamThread();
    CPrometheusUpdateParamThread(const CPrometheusUpdateParamThread&) = delete;
    CPrometheusUpdateParamThread& operator=(const CPrometheusUpdateParamThread&) = delete;

    // Seconds between refreshes (10 unless set before start()).
    void setInterval(uint32_t seconds) { m_interval = seconds; }
    // Serves host:port and refreshes until stopped.
    void start(const std::string& host);
    void stop();

    const std::string& getHost() const { return m_host; }
    const std::string& getName() const { return m_name; }
    bool isRunning() const { return m_running; }
    // True once the listener is bound (false while it cannot be).
    bool waitUntilListening(int timeoutMs) const;
    // The port bound while listening (the kernel's pick when asked for 0); 0 otherwise.
    int listeningPort() const { return m_boundPort.load(); }
    // Refreshes done so far, each counted once a scrape gets its values.
    uint64_t getRefreshCount() const { return m_refreshes.load(); }
    // How long the last refresh took, in microseconds (a layout's first one
    // also makes its gauges).
    uint64_t getLastRefreshMicros() const { return m_lastRefreshMicros.load(); }

    // Net port id to the temperatures and voltages of its cards, indexed by
    // card index, as one refresh publishes them from the card table; NaN for
    // a card counted without a record of its own.
    struct SCardValues {
        std::vector<float> temperatures;
        std::vector<float> voltages;
    };
    static std::map<uint32_t, SCardValues> cardLayout(const std::vector<SRcvCardEntry>& cards);

protected:
    // Called first on the thread.
    virtual void onStart() {}

private:
    struct SGeneration;

    void run();
    // False when stopped during the wait.
    bool sleepSeconds(uint32_t seconds);
    // One refresh; false when the card layout changed (a new generation is due).
    bool refresh(SGeneration& generation);

    std::string m_host = "127.0.0.1";
    std::string m_name = "CPrometheusUpdateParamThread";
    int m_port;
    std::atomic<uint32_t> m_interval{10};
    std::atomic<bool> m_running{true};
    std::atomic<int> m_listenState{0};  // 0 not yet, 1 listening, -1 cannot bind
    std::atomic<int> m_boundPort{0};
    std::atomic<uint64_t> m_refreshes{0};
    std::atomic<uint64_t> m_lastRefreshMicros{0};
    std::mutex m_threadMutex;  // start and stop
    std::mutex m_waitMutex;
    std::condition_variable m_wake;
    std::thread m_thread;
};
