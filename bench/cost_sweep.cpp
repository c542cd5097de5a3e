// What each registered host command costs the running service (Release
// build) when one host floods it with fields that name what the device lacks
// (the log-flood table's frames): for each command, N frames on one TCP
// connection or as N datagrams, then a round trip behind them. Prints per
// command the bytes sent, the log bytes and lines, CPU seconds, peak resident
// memory above the rest before it, bytes the process read and wrote
// (/proc/<pid>/io: files and sockets), the bytes the data root grew by, the
// worst wait of another host's heartbeat and of its network-state round trip
// (from an address of its own, so it shares no lane with the flood), and the
// command's seconds; then the commands worst by each figure.
//
// With --http: the same figures for every route of the web API's route table
// (a body naming a user with a small record; 8 ports x 128 receiving cards
// captured) and for "/metrics", each asked N times one after another on new
// connections, with the reply bytes.
//
//   bench_cost_sweep [--udp | --http] [--show: the log lines of each] [--repeats N, 1000] [--from CODE] [--to CODE] [--only CODE] [path/to/zelvo]
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/ServiceProcess.h"
#include "bench/support/ServiceWatch.h"
#include "commands/device/DeviceCommands.h"
#include "commands/group10/OutputGroupCommands.h"
#include "tests/commands/group10/HostCommandRecords.h"
#include "tests/support/HostClient.h"
#include "web/IHttpApiBase.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct Io {
    long long rchar = 0, wchar = 0;
};

Io processIo(pid_t pid) {
    Io io;
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0;
    while (in >> key >> value) {
        if (key == "rchar:") io.rchar = value;
        if (key == "wchar:") io.wchar = value;
    }
    return io;
}

long long treeBytes(const std::string& root) {
    long long total = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code sizeError;
        if (it->is_regular_file(sizeError)) {
            const auto size = it->file_size(sizeError);
            if (!sizeError) total += static_cast<long long>(size);
        }
    }
    return total;
}

long long fileSize(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<long long>(size);
}

std::size_t linesFrom(const std::string& path, long long from) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(from);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

// Another host from an address of its own: the longest network-state round
// trip while it runs.
class RoundTripProbe {
public:
    explicit RoundTripProbe(int port) {
        m_thread = std::thread([this, port] {
            zelvotest::TcpHostClient host;
            if (!host.connect(port, "", "127.0.0.77")) return;
            while (m_running) {
                const auto start = Clock::now();
                zelvotest::exchange(host, zelvotest::kNetworkStateRequest, 120s);
                const long us =
                    static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
                if (us > m_worstUs) m_worstUs = us;
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~RoundTripProbe() {
        m_running = false;
        m_thread.join();
    }
    void reset() { m_worstUs = 0; }
    double worstMs() const { return m_worstUs / 1000.0; }

private:
    std::atomic<bool> m_running{true};
    std::atomic<long> m_worstUs{0};
    std::thread m_thread;
};

struct Row {
    uint32_t code = 0;
    long long sent = 0, logBytes = 0, rchar = 0, wchar = 0, grew = 0;
    std::size_t logLines = 0;
    double cpu = 0, seconds = 0, heartbeatMs = 0, roundTripMs = 0;
    long peakKiB = 0;
};

// Waits until the log has not grown for `quiet`.
void waitQuietLog(const std::string& path, std::chrono::milliseconds quiet) {
    long long last = fileSize(path);
    auto since = Clock::now();
    const auto deadline = since + 120s;
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        const long long now = fileSize(path);
        if (now != last) {
            last = now;
            since = Clock::now();
        } else if (Clock::now() - since >= quiet) {
            return;
        }
    }
}

struct Probe {
    double cpu;
    long long logBytes, rchar, wchar;
    long rest;
};

Probe probeNow(const bench::ServiceProcess& service, const std::string& log) {
    const Io io = processIo(service.pid());
    return {service.cpuSeconds(), fileSize(log), io.rchar, io.wchar,
            bench::procStatusValue(service.pid(), "VmRSS")};
}

// Every web API route and the metrics, `repeats` requests each.
int sweepHttp(bench::ServiceProcess& service, int tcpPort, int repeats) {
    const int httpPort = bench::waitForHttpPort(service, 60s);
    const int metricsPort = bench::waitForMetricsPort(service, 60s);
    if (httpPort < 0 || metricsPort < 0) {
        std::fprintf(stderr, "no web or metrics port\n");
        return 1;
    }
    bench::writeReceivingCards(service.root(), 8, 128);
    if (!service.waitForLine("RecvDataCaptureThread portcount:8 recvCount:1024", 120s)) {
        std::fprintf(stderr, "no capture pass of 1024 cards\n");
        return 1;
    }
    std::this_thread::sleep_for(3s);
    const std::string log = service.root() + "/zelvo.out";
    bench::ServiceWatch watch(service.pid(), tcpPort);
    const std::string record =
        R"({"is_fan_alert":true,"rcv_temperature_limit":70,"rcv_mails":["a@zelvo.test"],"send_port":25})";
    struct Route {
        std::string path;
        bool get;
        int port;
    };
    std::vector<Route> routes;
    for (const auto& [code, path] : IHttpApiBase::routeTable()) {
        if (path.ends_with("/sendTestEmail")) continue;
        routes.push_back({path, false, httpPort});
        routes.push_back({path, true, httpPort});
    }
    routes.push_back({"/metrics", true, metricsPort});
    // A user whose record the setters change, beside 60 others of 4 KB
    // (the settings near their 256 KiB).
    {
        httplib::Client c("127.0.0.1", httpPort);
        for (int i = 0; i < 60; ++i)
            c.Post("/monitor/health/setSettings",
                   R"({"userID":"f)" + std::to_string(i) + R"(","data":{"pad":")" + std::string(4000, 'x') + "\"}}",
                   "application/json");
        c.Post("/monitor/health/setSettings", R"({"userID":"u","data":)" + record + "}", "application/json");
    }
    std::printf("%-44s %4s %6s %9s %9s %9s %9s %10s %8s %8s\n", "route", "kind", "ok", "ms cpu/r", "reply B/r",
                "log B", "peak KiB", "written B", "beat ms", "s");
    for (const Route& route : routes) {
        std::this_thread::sleep_for(200ms);
        const Probe before = probeNow(service, log);
        watch.resetPeaks();
        const auto start = Clock::now();
        long long replyBytes = 0;
        int ok = 0;
        for (int i = 0; i < repeats; ++i) {
            httplib::Client c("127.0.0.1", route.port);
            c.set_read_timeout(30, 0);
            auto res = route.get ? c.Get(route.path)
                                 : c.Post(route.path, R"({"userID":"u","is_fan_alert":true,"data":)" + record + "}",
                                          "application/json");
            if (res) {
                replyBytes += static_cast<long long>(res->body.size());
                if (res->status == 200) ++ok;
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        waitQuietLog(log, 300ms);
        const Probe after = probeNow(service, log);
        std::printf("%-44s %4s %6d %9.3f %9lld %9lld %9ld %10lld %8.1f %8.1f\n", route.path.c_str(),
                    route.get ? "GET" : "POST", ok, (after.cpu - before.cpu) * 1000 / repeats, replyBytes / repeats,
                    after.logBytes - before.logBytes, watch.peakRssKiB() - before.rest, after.wchar - before.wchar,
                    watch.worstHeartbeatMs(), seconds);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string binary = bench::defaultServiceBinary(argv[0]);
    bool udp = false;
    bool http = false;
    bool show = false;
    int repeats = 1000;
    uint32_t from = 0, to = 0xFFFFFF, only = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--udp") {
            udp = true;
        } else if (arg == "--http") {
            http = true;
        } else if (arg == "--show") {
            show = true;
        } else if (arg == "--repeats" && i + 1 < argc) {
            repeats = std::atoi(argv[++i]);
        } else if (arg == "--from" && i + 1 < argc) {
            from = static_cast<uint32_t>(std::stoul(argv[++i], nullptr, 16));
        } else if (arg == "--to" && i + 1 < argc) {
            to = static_cast<uint32_t>(std::stoul(argv[++i], nullptr, 16));
        } else if (arg == "--only" && i + 1 < argc) {
            only = static_cast<uint32_t>(std::stoul(argv[++i], nullptr, 16));
        } else {
            binary = arg;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    bench::ServiceProcess service;
    int udpPort = -1;
    const int tcpPort = bench::startReadyService(service, binary, &udpPort);
    if (tcpPort < 0) return 1;
    if (http) return sweepHttp(service, tcpPort, repeats);
    const std::string log = service.root() + "/zelvo.out";
    bench::ServiceWatch watch(service.pid(), tcpPort);
    RoundTripProbe probe(tcpPort);
    zelvotest::TcpHostClient host;
    zelvotest::UdpHostClient datagrams;
    const auto records = hostcommands::records();
    std::vector<Row> rows;
    // The registry, and the two command tables in case a registration of theirs was not linked in.
    std::vector<uint32_t> codes = hostcommands::registered();
    for (const SDeviceCommandRow& row : deviceCommandTable()) codes.push_back(row.code);
    for (const SOutputGroupCommandRow& row : outputGroupCommandTable()) codes.push_back(row.code);
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    std::printf("%-7s %9s %9s %7s %7s %8s %11s %11s %10s %8s %8s %7s\n", "code", "sent", "log B", "lines", "cpu s",
                "peak KiB", "read B", "written B", "root +B", "beat ms", "trip ms", "s");
    for (uint32_t code : codes) {
        // Whatever it carries resets the device.
        if (code == 0x005100 || code < from || code > to || (only && code != only)) continue;
        const auto record = records.find(code);
        std::vector<Bytes> frames;
        Row row;
        row.code = code;
        for (int i = 0; i < repeats; ++i) {
            frames.push_back(hostcommands::failing(code, record == records.end() ? 64 : record->second, i));
            row.sent += static_cast<long long>(frames.back().size());
        }
        std::this_thread::sleep_for(100ms);
        const long rest = bench::procStatusValue(service.pid(), "VmRSS");
        const long long logBefore = fileSize(log);
        const long long rootBefore = treeBytes(service.root());
        const Io ioBefore = processIo(service.pid());
        const double cpuBefore = service.cpuSeconds();
        watch.resetPeaks();
        probe.reset();
        const auto start = Clock::now();
        if (udp) {
            // Paced by a round trip from another port every 100: the socket's
            // buffer would drop the rest.
            for (int i = 0; i < repeats; ++i) {
                datagrams.sendTo(udpPort, frames[static_cast<std::size_t>(i)]);
                if (i % 100 == 99 || i + 1 == repeats) {
                    zelvotest::UdpHostClient pace;
                    for (int tries = 0; tries < 30; ++tries) {
                        pace.sendTo(udpPort, zelvotest::kNetworkStateRequest);
                        if (zelvotest::networkStateAt(pace.receive(2s)) != std::string::npos) break;
                    }
                }
            }
        } else {
            if (!host.connected() && !host.connect(tcpPort)) {
                std::fprintf(stderr, "no connection\n");
                return 2;
            }
            Bytes flood;
            for (const Bytes& f : frames) flood.insert(flood.end(), f.begin(), f.end());
            host.send(flood);
            zelvotest::exchange(host, zelvotest::kNetworkStateRequest, 300s);
        }
        waitQuietLog(log, 500ms);
        row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        row.cpu = service.cpuSeconds() - cpuBefore;
        const Io ioAfter = processIo(service.pid());
        row.rchar = ioAfter.rchar - ioBefore.rchar;
        row.wchar = ioAfter.wchar - ioBefore.wchar;
        row.logBytes = fileSize(log) - logBefore;
        row.logLines = linesFrom(log, logBefore);
        row.grew = treeBytes(service.root()) - rootBefore;
        row.peakKiB = watch.peakRssKiB() - rest;
        row.heartbeatMs = watch.worstHeartbeatMs();
        row.roundTripMs = probe.worstMs();
        rows.push_back(row);
        std::printf("%06x %9lld %9lld %7zu %7.2f %8ld %11lld %11lld %10lld %8.1f %8.1f %7.1f\n", code, row.sent,
                    row.logBytes, row.logLines, row.cpu, row.peakKiB, row.rchar, row.wchar, row.grew, row.heartbeatMs,
                    row.roundTripMs, row.seconds);
        if (show) {
            std::ifstream in(log, std::ios::binary);
            in.seekg(logBefore);
            for (std::string line; std::getline(in, line);) std::printf("    %s\n", line.c_str());
        }
        std::fflush(stdout);
    }
    auto worst = [&](const char* what, auto key) {
        std::vector<Row> sorted = rows;
        std::sort(sorted.begin(), sorted.end(), [&](const Row& a, const Row& b) { return key(a) > key(b); });
        std::printf("worst %s:", what);
        for (std::size_t i = 0; i < sorted.size() && i < 8; ++i)
            std::printf(" %06x=%.6g", sorted[i].code, static_cast<double>(key(sorted[i])));
        std::printf("\n");
    };
    worst("log bytes", [](const Row& r) { return r.logBytes; });
    worst("cpu s", [](const Row& r) { return r.cpu; });
    worst("peak KiB", [](const Row& r) { return r.peakKiB; });
    worst("read B", [](const Row& r) { return r.rchar; });
    worst("written B", [](const Row& r) { return r.wchar; });
    worst("root +B", [](const Row& r) { return r.grew; });
    worst("trip ms", [](const Row& r) { return r.roundTripMs; });
    worst("beat ms", [](const Row& r) { return r.heartbeatMs; });
    return 0;
}
