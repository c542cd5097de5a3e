#pragma once
// Watches a running service while a case drives it: its resident memory and
// thread count, sampled every 10 ms from /proc, and a heartbeat (999900) sent
// every 20 ms on a TCP connection of its own, with the longest wait for its
// answer. The peaks start over with resetPeaks().
#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

namespace bench {

// A "Key:" figure of /proc/<pid>/status (kB for memory); -1 when unreadable.
long procStatusValue(pid_t pid, const char* key);

class ServiceWatch {
public:
    ServiceWatch(pid_t pid, int tcpPort);
    ~ServiceWatch();
    ServiceWatch(const ServiceWatch&) = delete;
    ServiceWatch& operator=(const ServiceWatch&) = delete;

    void resetPeaks();
    long peakRssKiB() const { return m_peakRss.load(); }
    long peakThreads() const { return m_peakThreads.load(); }
    double worstHeartbeatMs() const { return m_worstHeartbeatUs.load() / 1000.0; }
    long heartbeats() const { return m_heartbeats.load(); }
    // Heartbeats not answered within a second.
    long lostHeartbeats() const { return m_lost.load(); }

    // Waits `seconds`, then the resident memory in KiB.
    long rssAfter(double seconds) const;

private:
    void sample();
    void beat();

    pid_t m_pid;
    int m_port;
    std::atomic<bool> m_running{true};
    std::atomic<long> m_peakRss{0};
    std::atomic<long> m_peakThreads{0};
    std::atomic<long> m_worstHeartbeatUs{0};
    std::atomic<long> m_heartbeats{0};
    std::atomic<long> m_lost{0};
    std::thread m_sampler;
    std::thread m_beater;
};

}  // namespace bench
