// The web API under floods of LAN clients, against the built `zelvo` with
// 8 ports x 128 receiving cards captured:
// - bodies: N connections each POST "/monitor/health/setSettings" stating a
//   65536-byte body and sending all of it but one byte, then wait;
// - replies: N connections each POST "/monitor/receiver/infos" {} (the whole
//   card list, about 740 KB) and never read.
// For each: the service's resting, peak and after resident memory (5 s after
// the clients left), and the times a GET of "/monitor/device/temperature" on
// another connection took meanwhile (median, p99, worst, and the worst of its
// connects: a connect of about a second is a first packet the kernel dropped
// at a full listen queue; "listen overflows" counts those of the whole
// machine during the case).
//   bench_http_flood [path/to/zelvo] [--clients N]
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/Loopback.h"
#include "bench/support/ServiceProcess.h"
#include "bench/support/ServiceWatch.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string binary;
    int clients = 2100;
};

// The kernel's count of connections dropped at a full listen queue.
long listenOverflows() {
    std::FILE* in = std::fopen("/proc/net/netstat", "r");
    if (!in) return -1;
    char names[4096];
    char values[4096];
    long found = -1;
    while (found < 0 && std::fgets(names, sizeof names, in) && std::fgets(values, sizeof values, in)) {
        if (std::strncmp(names, "TcpExt:", 7) != 0) continue;
        char* nameSave = nullptr;
        char* valueSave = nullptr;
        for (char *name = strtok_r(names, " \n", &nameSave), *value = strtok_r(values, " \n", &valueSave);
             name && value; name = strtok_r(nullptr, " \n", &nameSave), value = strtok_r(nullptr, " \n", &valueSave))
            if (std::strcmp(name, "ListenOverflows") == 0) found = std::atol(value);
    }
    std::fclose(in);
    return found;
}

// One GET on a connection of its own, its whole reply read; its time in ms,
// or -1 when it failed. `connectMs`: the part of it the connect took.
double timedGet(int port, double& connectMs) {
    const auto start = Clock::now();
    const int fd = bench::connectLoopback(port, 10);
    if (fd < 0) return -1;
    connectMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const std::string request = "GET /monitor/device/temperature HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    bool ok = bench::sendAll(fd, std::vector<uint8_t>(request.begin(), request.end()));
    size_t got = 0;
    char buffer[4096];
    for (ssize_t n; ok && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got += static_cast<size_t>(n);
    ::close(fd);
    if (!ok || got == 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// GETs one after another until stopped: the worst time and the failures.
class GetProbe {
public:
    explicit GetProbe(int port)
        : m_thread([this, port] {
              while (!m_stop) {
                  double connectMs = 0;
                  const double ms = timedGet(port, connectMs);
                  std::lock_guard<std::mutex> lock(m_mutex);
                  if (ms < 0) {
                      ++m_failed;
                  } else {
                      m_times.push_back(ms);
                      m_worstConnect = std::max(m_worstConnect, connectMs);
                  }
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    ~GetProbe() {
        m_stop = true;
        m_thread.join();
    }
    // The GET times in ms at the given fraction of them (1 = the worst).
    double quantileMs(double fraction) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_times.empty()) return 0;
        std::vector<double> sorted = m_times;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, static_cast<size_t>(fraction * (sorted.size() - 1)))];
    }
    long answered() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<long>(m_times.size());
    }
    long failed() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_failed;
    }
    double worstConnectMs() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_worstConnect;
    }

private:
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<double> m_times;
    long m_failed = 0;
    double m_worstConnect = 0;
    std::thread m_thread;
};

// Opens `count` connections that each send `request` and then hold; the
// open sockets.
std::vector<int> flood(int port, int count, const std::string& request) {
    std::vector<int> sockets;
    const std::vector<uint8_t> bytes(request.begin(), request.end());
    for (int i = 0; i < count; ++i) {
        const int fd = bench::connectLoopback(port, 2);
        if (fd < 0) continue;
        timeval wait{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        if (!bench::sendAll(fd, bytes)) {
            ::close(fd);
            continue;
        }
        sockets.push_back(fd);
    }
    return sockets;
}

void report(const char* label, long resting, const bench::ServiceWatch& watch, long after, const GetProbe& probe,
            size_t held, long overflows) {
    std::printf("%-9s %5zu held  resting %6.1f MB  peak %6.1f MB (+%5.1f)  after %6.1f MB (+%4.1f)  "
                "GET median %5.1f p99 %6.1f worst %7.1f ms (connect worst %7.1f ms; %ld answered, %ld failed)  "
                "heartbeat worst %6.1f ms  listen overflows %ld\n",
                label, held, resting / 1024.0, watch.peakRssKiB() / 1024.0, (watch.peakRssKiB() - resting) / 1024.0,
                after / 1024.0, (after - resting) / 1024.0, probe.quantileMs(0.5), probe.quantileMs(0.99),
                probe.quantileMs(1), probe.worstConnectMs(), probe.answered(), probe.failed(),
                watch.worstHeartbeatMs(), overflows);
}

int runCase(const char* label, bench::ServiceProcess& service, int tcpPort, int httpPort, int clients,
            const std::string& request) {
    const long resting = bench::procStatusValue(service.pid(), "VmRSS");
    bench::ServiceWatch watch(service.pid(), tcpPort);
    long after = 0;
    size_t held = 0;
    const long overflowsBefore = listenOverflows();
    {
        GetProbe probe(httpPort);
        std::vector<int> sockets = flood(httpPort, clients, request);
        held = sockets.size();
        std::this_thread::sleep_for(5s);
        for (int fd : sockets) ::close(fd);
        after = watch.rssAfter(5);
        report(label, resting, watch, after, probe, held, listenOverflows() - overflowsBefore);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    options.binary = bench::defaultServiceBinary(argv[0]);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--clients" && i + 1 < argc) {
            options.clients = std::atoi(argv[++i]);
        } else if (!arg.empty() && arg[0] != '-') {
            options.binary = arg;
        } else {
            std::fprintf(stderr, "usage: %s [path/to/zelvo] [--clients N]\n", argv[0]);
            return 2;
        }
    }
    // Both ends of every client's connection are descriptors of this machine.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    bench::ServiceProcess service;
    const int tcpPort = bench::startReadyService(service, options.binary);
    if (tcpPort < 0) return 1;
    const int httpPort = bench::waitForHttpPort(service, 60s);
    if (httpPort < 0) {
        std::fprintf(stderr, "no web API port logged\n");
        return 1;
    }
    bench::writeReceivingCards(service.root(), 8, 128);
    if (!service.waitForLine("RecvDataCaptureThread portcount:8 recvCount:1024", 120s)) {
        std::fprintf(stderr, "no capture pass of 1024 cards\n");
        return 1;
    }
    std::this_thread::sleep_for(5s);
    std::printf("RSS figures are VmRSS of the service; \"after\" is 5 s after the clients left\n");
    const std::string body = "{\"userID\":\"u\",\"data\":{\"x\":\"" + std::string(65535 - 30, 'a');
    runCase("bodies", service, tcpPort, httpPort, options.clients,
            "POST /monitor/health/setSettings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: 65536\r\n\r\n" + body.substr(0, 65535));
    runCase("replies", service, tcpPort, httpPort, options.clients,
            "POST /monitor/receiver/infos HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\n\r\n{}");
    return 0;
}
