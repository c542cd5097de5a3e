// The web API under floods of LAN clients, against the built `zelvo` with
// 8 ports x 128 receiving cards captured:
// - bodies: N connections (64 from each of 127.0.0.2, 127.0.0.3 ...) each
//   POST "/monitor/health/setSettings" stating a 65536-byte body and sending
//   all of it but one byte, then wait;
// - replies: N connections each POST "/monitor/receiver/infos" {} (the whole
//   card list, about 740 KB) and never read.
// For each: the service's resting, peak and after resident memory (5 s after
// the clients left), and the times a GET of "/monitor/device/temperature" on
// another connection took meanwhile (median, p99, worst, and the worst of its
// connects: a connect of about a second is a first packet the kernel dropped
// at a full listen queue; "listen overflows" counts those of the whole
// machine during the case).
// Then one address against the others, each case 10 s, with a normal POST
// ("/monitor/check/device/cpu") on the web API and a scrape of "/metrics"
// from 127.0.0.1 one after another meanwhile (p50, p99, and those not
// answered 200):
// - one-address bodies: 500 slow 64 KiB POST bodies from one address,
//   each reopened when the service closed it;
// - one-address idle: 2100 connections from one address that send nothing,
//   reopened when closed;
// - many-address idle: 64 connections from each of 40 addresses that send
//   nothing, reopened when closed (more than the web API's places: each
//   request takes the place of the oldest of them);
// - many-address bodies: 64 slow 64 KiB POST bodies from each of 12
//   addresses (more than the web API's budget: each POST takes the room of
//   the body stalled longest), each reopened when the service closed it;
// - trickled bodies: 32 slow 64 KiB POST bodies from each of 8 addresses,
//   each sending a byte every 1.9 s (never 2 s quiet, far behind the pace
//   of its body time), then 64 KiB uploads on the web API alone;
// - one body each: one stalled 64 KiB POST body from each of 256 addresses
//   (as much of the budget each as an upload's), then the uploads alone;
// - trickled heads: 50 clients sending 16000-byte heads a byte per packet,
//   a new one when a head was answered: the HTTP loop thread's CPU, as % of
//   one core.
//   bench_http_flood [path/to/zelvo] [--clients N]
#include <dirent.h>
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
#include <memory>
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

// One request on a connection of its own, its whole reply read; its time in
// ms, or -1 when it failed or was answered other than 200. `connectMs`: the
// part of it the connect took.
double timedRequest(int port, const std::string& request, double& connectMs, const std::string& from = {}) {
    const auto start = Clock::now();
    const int fd = bench::connectLoopback(port, 10, from);
    if (fd < 0) return -1;
    connectMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    bool ok = bench::sendAll(fd, std::vector<uint8_t>(request.begin(), request.end()));
    std::string got;
    char buffer[4096];
    for (ssize_t n; ok && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    if (!ok || got.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const std::string kGet = "GET /monitor/device/temperature HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Requests one after another until stopped (from 127.0.0.1, or `from`):
// the times and the failures.
class GetProbe {
public:
    explicit GetProbe(int port, std::string request = kGet, std::string from = {})
        : m_thread([this, port, request, from] {
              while (!m_stop) {
                  double connectMs = 0;
                  const double ms = timedRequest(port, request, connectMs, from);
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
    ~GetProbe() { stop(); }
    // No more requests; the figures stay.
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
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

// The address of the `index`th connection of a flood of many LAN clients:
// the service takes at most 64 from one address.

// Opens `count` connections that each send `request` and then hold; the
// open sockets.
std::vector<int> flood(int port, int count, const std::string& request) {
    std::vector<int> sockets;
    const std::vector<uint8_t> bytes(request.begin(), request.end());
    for (int i = 0; i < count; ++i) {
        const int fd = bench::connectLoopback(port, 2, bench::spreadLoopbackAddress(static_cast<std::size_t>(i)));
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

// `count` connections from `from` that each send `request` and hold (or
// send one byte more every `trickle`, when given), each one the service
// closed opened again, until the flood goes out of scope.
class ReopeningFlood {
public:
    ReopeningFlood(int port, int count, std::string from, std::string request,
                   std::chrono::milliseconds trickle = 0ms)
        : m_thread([this, port, count, from = std::move(from), request = std::move(request), trickle] {
              std::vector<int> sockets(static_cast<size_t>(count), -1);
              std::vector<Clock::time_point> sent(sockets.size());
              const std::vector<uint8_t> bytes(request.begin(), request.end());
              while (!m_stop) {
                  for (size_t i = 0; i < sockets.size(); ++i) {
                      int& fd = sockets[i];
                      if (m_stop) break;
                      if (fd >= 0) {
                          pollfd one{fd, POLLIN, 0};
                          if (::poll(&one, 1, 0) == 0) {
                              if (trickle > 0ms && Clock::now() - sent[i] >= trickle) {
                                  sent[i] = Clock::now();
                                  [[maybe_unused]] ssize_t n = ::send(fd, "a", 1, MSG_NOSIGNAL);
                              }
                              continue;
                          }
                          char sink[4096];
                          if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) continue;
                          ::close(fd);
                          fd = -1;
                      }
                      fd = bench::connectLoopback(port, 0, from);
                      if (fd < 0) continue;
                      ++m_opened;
                      ::fcntl(fd, F_SETFL, O_NONBLOCK);
                      [[maybe_unused]] ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                      sent[i] = Clock::now();
                  }
                  std::this_thread::sleep_for(10ms);
              }
              for (int fd : sockets)
                  if (fd >= 0) ::close(fd);
          }) {}
    ~ReopeningFlood() {
        m_stop = true;
        m_thread.join();
    }
    long opened() const { return m_opened.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_opened{0};
    std::thread m_thread;
};

void reportShare(const char* label, const GetProbe& posts, const GetProbe& scrapes, const GetProbe* uploads,
                 long opened) {
    std::printf("%-20s POST p50 %6.1f p99 %7.1f ms (%ld answered, %ld not 200)  "
                "scrape p50 %6.1f p99 %7.1f ms (%ld answered, %ld not 200)  flood connections opened %ld\n",
                label, posts.quantileMs(0.5), posts.quantileMs(0.99), posts.answered(), posts.failed(),
                scrapes.quantileMs(0.5), scrapes.quantileMs(0.99), scrapes.answered(), scrapes.failed(), opened);
    if (uploads)
        std::printf("%-20s 64 KiB upload p50 %6.1f p99 %7.1f ms (%ld answered, %ld not 200)\n", "",
                    uploads->quantileMs(0.5), uploads->quantileMs(0.99), uploads->answered(), uploads->failed());
}

// With `uploads`, then 10 s more of 64 KiB POSTs on the web API alone, one
// after another from an address of its own.
void runShareCase(const char* label, int httpPort, int metricsPort, int clients,
                  const std::vector<std::string>& from, const std::string& request,
                  std::chrono::milliseconds trickle = 0ms, bool uploads = false) {
    const std::string post = "POST /monitor/check/device/cpu HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/json\r\nContent-Length: 17\r\n\r\n{\"isCheck\":false}";
    const std::string uploadBody = "{\"isCheck\":false,\"pad\":\"" + std::string(64 * 1024 - 27, 'p') + "\"}";
    const std::string upload = "POST /monitor/check/device/cpu HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                               "application/json\r\nContent-Length: " +
                               std::to_string(uploadBody.size()) + "\r\n\r\n" + uploadBody;
    const std::string scrape = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::unique_ptr<ReopeningFlood>> floods;
    for (const std::string& address : from)
        floods.push_back(std::make_unique<ReopeningFlood>(httpPort, clients, address, request, trickle));
    std::this_thread::sleep_for(1s);
    GetProbe scrapes(metricsPort, scrape);
    auto posts = std::make_unique<GetProbe>(httpPort, post);
    std::this_thread::sleep_for(10s);
    // The uploads alone: a POST that took a body's room would leave it to them.
    std::unique_ptr<GetProbe> uploadProbe;
    if (uploads) {
        posts->stop();
        uploadProbe = std::make_unique<GetProbe>(httpPort, upload, "127.0.0.9");
        std::this_thread::sleep_for(10s);
    }
    long opened = 0;
    for (const auto& flood : floods) opened += flood->opened();
    reportShare(label, *posts, scrapes, uploadProbe.get(), opened);
}

// CPU ticks (user and system) of the service's thread named `name`; -1 when
// there is none.
long threadTicks(pid_t pid, const std::string& name) {
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(base.c_str());
    if (!dir) return -1;
    long ticks = -1;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = base + "/" + entry->d_name;
        char comm[64] = "";
        if (std::FILE* in = std::fopen((task + "/comm").c_str(), "r")) {
            if (!std::fgets(comm, sizeof comm, in)) comm[0] = 0;
            std::fclose(in);
        }
        if (std::string(comm).substr(0, name.size()) != name) continue;
        char stat[1024] = "";
        if (std::FILE* in = std::fopen((task + "/stat").c_str(), "r")) {
            if (!std::fgets(stat, sizeof stat, in)) stat[0] = 0;
            std::fclose(in);
        }
        // Fields 14 and 15 (utime, stime), after the name in parentheses.
        const char* after = std::strrchr(stat, ')');
        if (!after) continue;
        long utime = 0;
        long stime = 0;
        if (std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) == 2)
            ticks = utime + stime;
    }
    ::closedir(dir);
    return ticks;
}

// `clients` connections sending a `headBytes` head a byte per packet, each
// answered one replaced by a new one, for `seconds`: the loop's CPU.
void runTrickle(pid_t pid, int httpPort, int clients, size_t headBytes, int seconds) {
    const std::string start = "GET /monitor/device/temperature HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
    const std::string head = start + std::string(headBytes - start.size() - 4, 'a') + "\r\n\r\n";
    struct Client {
        int fd = -1;
        size_t sent = 0;
    };
    std::vector<Client> trickling(static_cast<size_t>(clients));
    const long ticksBefore = threadTicks(pid, "CHttpServerThre");
    const auto begin = Clock::now();
    long bytes = 0;
    long heads = 0;
    while (Clock::now() - begin < std::chrono::seconds(seconds)) {
        for (size_t i = 0; i < trickling.size(); ++i) {
            Client& one = trickling[i];
            if (one.fd >= 0 && one.sent == head.size()) {
                pollfd ready{one.fd, POLLIN, 0};
                if (::poll(&ready, 1, 0) == 0) continue;
                ::close(one.fd);
                one.fd = -1;
                ++heads;
            }
            if (one.fd < 0) {
                one.fd = bench::connectLoopback(httpPort, 0, bench::spreadLoopbackAddress(i));
                one.sent = 0;
                if (one.fd < 0) continue;
            }
            if (::send(one.fd, head.data() + one.sent, 1, MSG_NOSIGNAL) == 1) {
                ++one.sent;
                ++bytes;
            } else {
                ::close(one.fd);
                one.fd = -1;
            }
        }
        // A packet each, not a burst the kernel would merge.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    const long ticksAfter = threadTicks(pid, "CHttpServerThre");
    for (Client& one : trickling)
        if (one.fd >= 0) ::close(one.fd);
    const double cpu = static_cast<double>(ticksAfter - ticksBefore) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::printf("trickled heads       %d clients, %zu-byte heads: %ld bytes a packet each, %ld heads answered in "
                "%.1f s; HTTP loop CPU %.2f s = %.1f %% of a core\n",
                clients, headBytes, bytes, heads, wall, cpu, 100.0 * cpu / wall);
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
    const int metricsPort = bench::waitForMetricsPort(service, 60s);
    if (metricsPort < 0) {
        std::fprintf(stderr, "no metrics port logged\n");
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
    runShareCase("one-address bodies", httpPort, metricsPort, 500, {"127.0.0.200"},
                 "POST /monitor/health/setSettings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Content-Length: 65536\r\n\r\n{\"userID\":");
    runShareCase("one-address idle", httpPort, metricsPort, 2100, {"127.0.0.201"}, "");
    std::vector<std::string> addresses;
    for (int i = 1; i <= 40; ++i) addresses.push_back("127.0.1." + std::to_string(i));
    runShareCase("many-address idle", httpPort, metricsPort, 64, addresses, "");
    std::vector<std::string> bodyAddresses;
    for (int i = 1; i <= 12; ++i) bodyAddresses.push_back("127.0.2." + std::to_string(i));
    runShareCase("many-address bodies", httpPort, metricsPort, 64, bodyAddresses,
                 "POST /monitor/health/setSettings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Content-Length: 65536\r\n\r\n{\"userID\":");
    std::vector<std::string> trickleAddresses;
    for (int i = 1; i <= 8; ++i) trickleAddresses.push_back("127.0.3." + std::to_string(i));
    runShareCase("trickled bodies", httpPort, metricsPort, 32, trickleAddresses,
                 "POST /monitor/health/setSettings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Content-Length: 65536\r\n\r\n{\"userID\":",
                 1900ms, true);
    std::vector<std::string> oneEach;
    for (int i = 0; i < 256; ++i)
        oneEach.push_back("127.0." + std::to_string(4 + i / 250) + "." + std::to_string(1 + i % 250));
    runShareCase("one body each", httpPort, metricsPort, 1, oneEach,
                 "POST /monitor/health/setSettings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Content-Length: 65536\r\n\r\n{\"userID\":",
                 0ms, true);
    runTrickle(service.pid(), httpPort, 50, 16000, 10);
    return 0;
}
