/*
 * Keeps two threads running beside a service: sample() reads memory and thread count from /proc,
 * and beat() times request and answer on a loopback connection that it reopens whenever a send or
 * an answer fails. Both publish through atomics, which the getters and resetPeaks() use from the
 * caller's thread without a lock. The constructor takes first readings before it starts the
 * threads, and the destructor clears m_running before it joins them.
 */
#include "bench/support/ServiceWatch.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "bench/support/Loopback.h"

namespace bench {

long procStatusValue(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    // The key must start the line; atol skips the blanks and stops at the unit, so "VmRSS:   5120
    // kB" gives 5120.
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}

ServiceWatch::ServiceWatch(pid_t pid, int tcpPort) : m_pid(pid), m_port(tcpPort) {
    resetPeaks();
    m_sampler = std::thread([this] { sample(); });
    m_beater = std::thread([this] { beat(); });
}

ServiceWatch::~ServiceWatch() {
    m_running = false;
    m_sampler.join();
    m_beater.join();
}

void ServiceWatch::resetPeaks() {
    m_peakRss = procStatusValue(m_pid, "VmRSS");
    m_peakThreads = procStatusValue(m_pid, "Threads");
    m_worstHeartbeatUs = 0;
    m_heartbeats = 0;
    m_lost = 0;
}

long ServiceWatch::rssAfter(double seconds) const {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return procStatusValue(m_pid, "VmRSS");
}

void ServiceWatch::sample() {
    while (m_running) {
        const long rss = procStatusValue(m_pid, "VmRSS");
        const long threads = procStatusValue(m_pid, "Threads");
        // An unreadable status gives -1, which never raises a peak.
        if (rss > m_peakRss) m_peakRss = rss;
        if (threads > m_peakThreads) m_peakThreads = threads;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ServiceWatch::beat() {
    static const uint8_t kHeartbeat[8] = {0x99, 0x99, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};
    int fd = connectLoopback(m_port);
    while (m_running) {
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            fd = connectLoopback(m_port);
            continue;
        }
        const auto sent = std::chrono::steady_clock::now();
        // MSG_NOSIGNAL turns a closed connection into an error here instead of a SIGPIPE that
        // would end the benchmark.
        if (::send(fd, kHeartbeat, sizeof kHeartbeat, MSG_NOSIGNAL) != sizeof kHeartbeat) {
            ::close(fd);
            fd = -1;
            continue;
        }
        // The answer is 8 bytes; anything the service uploads unasked would
        // come before it on this connection only after a registration.
        uint8_t answer[8];
        size_t got = 0;
        // TCP may deliver the 8 bytes in pieces; each piece gets its own 1000 ms.
        while (got < sizeof answer) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) break;
            const ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        const long us = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent).count());
        if (got < sizeof answer) {
            // The connection goes too: a late answer on it would be taken for the answer to the
            // next heartbeat.
            ++m_lost;
            ::close(fd);
            fd = -1;
            continue;
        }
        ++m_heartbeats;
        if (us > m_worstHeartbeatUs) m_worstHeartbeatUs = us;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd >= 0) ::close(fd);
}

}  // namespace bench
