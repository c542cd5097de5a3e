// Memory, link time and latency of the running service while a host makes and
// deletes screens (Release build), each case on a fresh service:
// - churn: N x (100c01 make a screen, 100c02 delete group 1) sent back to
//   back on one connection;
// - delete all: as many screens made as the device takes (up to 254), then
//   each deleted, back to back on one connection;
// - one by one over TCP, and over UDP: S screens made, then deleted, each
//   command sent once the one before it was handled (a make's answer, or the
//   answer to a network-state request sent behind a delete), while another
//   host shows and blacks out screen 0 every 250 ms with a fade time of its
//   own, which tells its frame in the FPGA frame log.
// The work has ended once the FPGA frame log stops growing for a second.
// Prints idle, peak and after-work RSS (5 s after the work ended), the time
// the FPGA link took (after the last command, for the one-by-one cases), the
// slowest heartbeat answered on another connection, and for the one-by-one
// cases how long the other host's settings took to reach the FPGA.
//
//   bench_group_churn [path/to/zelvo] [--cycles N] [--screens S] [--case churn|all|tcp|udp]
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/HostCommands.h"
#include "bench/support/Loopback.h"
#include "bench/support/ServiceProcess.h"
#include "bench/support/ServiceWatch.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

struct Options {
    std::string binary;
    int cycles = 2000;
    int screens = 200;
    std::string only;  // one case, or every case when empty
};

using bench::command;
using bench::makeScreen;

Bytes deleteScreen(uint8_t group) { return command(0x100c02, {group}); }

// Answered with one network-state frame (EA 00 ...), over TCP or UDP.
const Bytes kNetworkState = {0xEB, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};

// How the answers begin: the immediate answer (36 bytes), the network state (47).
const Bytes kImmediateAnswer = {0xEF};
const Bytes kNetworkStateAnswer = {0xEA, 0x00, 0x2F, 0x00, 0x01, 0x01};

// Shows (1) or blacks out (0) screen 0 with a fade time.
Bytes screenEnable(uint8_t enable, uint16_t fadeMs) {
    return command(0x101000, {0, enable, static_cast<uint8_t>(fadeMs), static_cast<uint8_t>(fadeMs >> 8)});
}

int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads and drops what the service sends; counts the immediate answers.
class Drain {
public:
    explicit Drain(int fd) : m_fd(fd), m_thread([this] { run(); }) {}
    ~Drain() {
        m_running = false;
        m_thread.join();
    }
    long answers() const { return m_answers.load(); }

private:
    void run() {
        Bytes pending;
        uint8_t buffer[65536];
        while (m_running) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            pending.insert(pending.end(), buffer, buffer + n);
            size_t at = 0;
            while (pending.size() - at >= 5) {
                const size_t length = pending[at + 3] | pending[at + 4] << 8;
                if (length < 5 || pending.size() - at < length) break;
                if (pending[at] == 0xEF) ++m_answers;
                at += length;
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    int m_fd;
    std::atomic<bool> m_running{true};
    std::atomic<long> m_answers{0};
    std::thread m_thread;
};

// Bytes of the FPGA frame log and its rotated part.
uintmax_t frameLogBytes(const std::string& root) {
    std::error_code ec;
    uintmax_t total = 0;
    for (const char* name : {"/platform/fpga-frames.log", "/platform/fpga-frames.log.1"}) {
        const uintmax_t size = std::filesystem::file_size(root + name, ec);
        if (!ec) total += size;
    }
    return total;
}

// Waits until the frame log has not grown for a second (rotation counts as growth).
void waitForQuietLink(const std::string& root, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    uintmax_t last = frameLogBytes(root);
    auto stableSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        const uintmax_t now = frameLogBytes(root);
        if (now != last) {
            last = now;
            stableSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - stableSince >= 1s) {
            return;
        }
    }
}

bool startService(bench::ServiceProcess& service, const Options& options, int& tcpPort) {
    tcpPort = bench::startReadyService(service, options.binary);
    return tcpPort >= 0;
}

void report(const char* label, long idle, const bench::ServiceWatch& watch, long after, double linkSeconds,
            long answers) {
    std::printf("%-30s idle %6.1f MB  peak %6.1f MB  after %6.1f MB  link busy %6.1f s  answers %6ld  "
                "heartbeat worst %7.1f ms (%ld answered, %ld lost)\n",
                label, idle / 1024.0, watch.peakRssKiB() / 1024.0, after / 1024.0, linkSeconds, answers,
                watch.worstHeartbeatMs(), watch.heartbeats(), watch.lostHeartbeats());
}

// Sends the burst, then waits for the FPGA link to go quiet; prints the figures.
int runCase(const char* label, bench::ServiceProcess& service, int port, const Bytes& burst) {
    const pid_t pid = service.pid();
    const long idle = bench::procStatusValue(pid, "VmRSS");
    bench::ServiceWatch watch(pid, port);
    const int fd = bench::connectLoopback(port);
    if (fd < 0) return 1;
    long answers = 0;
    double seconds = 0;
    {
        Drain drain(fd);
        const auto started = std::chrono::steady_clock::now();
        if (!bench::sendAll(fd, burst)) {
            std::fprintf(stderr, "could not send the burst\n");
            ::close(fd);
            return 1;
        }
        waitForQuietLink(service.root(), 900s);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() - 1.0;
        answers = drain.answers();
    }
    const long after = watch.rssAfter(5);
    report(label, idle, watch, after, seconds, answers);
    ::close(fd);
    return 0;
}

// A host on TCP or UDP that sends one command and reads until its answer.
class Host {
public:
    Host(bool udp, int tcpPort, int udpPort) : m_udp(udp) {
        if (!udp) {
            m_fd = bench::connectLoopback(tcpPort, 30);
            return;
        }
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(udpPort));
        timeval timeout{30, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~Host() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }

    bool send(const Bytes& request) {
        return ::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
    // Sends `request`, reads until `size` bytes that begin with `start`; those.
    std::optional<Bytes> ask(const Bytes& request, const Bytes& start, size_t size) {
        if (!send(request)) return std::nullopt;
        for (;;) {
            const auto at = std::search(m_pending.begin(), m_pending.end(), start.begin(), start.end());
            if (at != m_pending.end() && static_cast<size_t>(m_pending.end() - at) >= size) {
                Bytes answer(at, at + static_cast<std::ptrdiff_t>(size));
                m_pending.erase(m_pending.begin(), at + static_cast<std::ptrdiff_t>(size));
                return answer;
            }
            uint8_t buffer[65536];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) return std::nullopt;
            m_pending.insert(m_pending.end(), buffer, buffer + n);
        }
    }

private:
    bool m_udp;
    int m_fd = -1;
    Bytes m_pending;
};

// Another host that shows and blacks out screen 0 every 250 ms, each time
// with a fade time of its own; when each was sent (wall clock, ms).
class SettingHost {
public:
    explicit SettingHost(int port) : m_fd(bench::connectLoopback(port)), m_drain(m_fd), m_thread([this] { run(); }) {}
    ~SettingHost() { stop(); }
    void stop() {
        m_running = false;
        if (m_thread.joinable()) m_thread.join();
    }
    std::map<uint16_t, int64_t> sent() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }

private:
    void run() {
        uint16_t fade = 1000;
        while (m_running) {
            const Bytes request = screenEnable(static_cast<uint8_t>(fade & 1), fade);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_sent[fade] = wallMs();
            }
            if (!bench::sendAll(m_fd, request)) return;
            ++fade;
            std::this_thread::sleep_for(250ms);
        }
    }
    int m_fd;
    Drain m_drain;
    std::atomic<bool> m_running{true};
    mutable std::mutex m_mutex;
    std::map<uint16_t, int64_t> m_sent;
    std::thread m_thread;
};

// Fade time -> when the FPGA took the screen-enable frame of screen 0 that
// carries it (the first such frame in the frame log).
std::map<uint16_t, int64_t> screenEnableFrames(const std::string& root) {
    std::map<uint16_t, int64_t> taken;
    for (const char* name : {"/platform/fpga-frames.log.1", "/platform/fpga-frames.log"}) {
        std::ifstream log(root + name);
        std::string when, link, hex;
        while (log >> when >> link >> hex) {
            // LAN header, then the parameter header: group flag 1, group 0, command 0x81.
            if (link != "lan" || hex.size() < 2 * 52 || hex.compare(2 * 36, 4, "0100") != 0 ||
                hex.compare(2 * 48, 2, "81") != 0)
                continue;
            const uint16_t fade = static_cast<uint16_t>(std::stoul(hex.substr(2 * 50, 2), nullptr, 16) |
                                                        std::stoul(hex.substr(2 * 51, 2), nullptr, 16) << 8);
            taken.emplace(fade, std::stoll(when));
        }
    }
    return taken;
}

int oneByOneCase(const Options& options, bool udp) {
    bench::ServiceProcess service;
    int udpPort = -1;
    const int tcpPort = bench::startReadyService(service, options.binary, &udpPort);
    if (tcpPort < 0) return 1;
    const pid_t pid = service.pid();
    const long idle = bench::procStatusValue(pid, "VmRSS");
    bench::ServiceWatch watch(pid, tcpPort);
    Host host(udp, tcpPort, udpPort);
    if (!host.ok()) return 1;
    SettingHost other(tcpPort);

    const auto started = std::chrono::steady_clock::now();
    std::vector<uint8_t> made;
    for (int i = 0; i < options.screens; ++i) {
        const std::optional<Bytes> answer = host.ask(makeScreen(), kImmediateAnswer, 36);
        if (!answer || answer->size() < 36) {
            std::fprintf(stderr, "make %d unanswered\n", i);
            return 1;
        }
        if (((*answer)[20] | (*answer)[21] << 8) != 0) break;  // the device takes no more
        made.push_back((*answer)[22]);
    }
    const auto madeAt = std::chrono::steady_clock::now();
    // A delete is not answered: the network-state request behind it is,
    // once the delete was handled.
    for (uint8_t group : made) {
        if (!host.send(deleteScreen(group)) || !host.ask(kNetworkState, kNetworkStateAnswer, 47)) {
            std::fprintf(stderr, "delete of %d unanswered\n", group);
            return 1;
        }
    }
    const auto lastCommand = std::chrono::steady_clock::now();
    other.stop();
    waitForQuietLink(service.root(), 900s);
    const auto quiet = std::chrono::steady_clock::now() - 1s;
    const double linkAfter = std::chrono::duration<double>(quiet - lastCommand).count();
    const long after = watch.rssAfter(5);

    const std::map<uint16_t, int64_t> sent = other.sent();
    const std::map<uint16_t, int64_t> taken = screenEnableFrames(service.root());
    std::vector<int64_t> latencies;
    long replaced = 0;
    for (const auto& [fade, at] : sent) {
        const auto found = taken.find(fade);
        if (found == taken.end()) {
            ++replaced;
        } else {
            latencies.push_back(found->second - at);
        }
    }
    std::sort(latencies.begin(), latencies.end());
    const auto seconds = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
    char label[64];
    std::snprintf(label, sizeof label, "%zu screens one by one, %s", made.size(), udp ? "UDP" : "TCP");
    std::printf("%-30s idle %6.1f MB  peak %6.1f MB  after %6.1f MB  make %5.1f s  delete %5.1f s  link busy "
                "%5.1f s from the first delete, %5.1f s after the last command  heartbeat worst %7.1f ms (%ld lost)  "
                "other host's setting median %ld ms, worst %ld ms, %zu reached, %ld replaced before they left\n",
                label, idle / 1024.0, watch.peakRssKiB() / 1024.0, after / 1024.0, seconds(started, madeAt),
                seconds(madeAt, lastCommand), seconds(madeAt, quiet), linkAfter, watch.worstHeartbeatMs(),
                watch.lostHeartbeats(),
                latencies.empty() ? -1L : static_cast<long>(latencies[latencies.size() / 2]),
                latencies.empty() ? -1L : static_cast<long>(latencies.back()), latencies.size(), replaced);
    return 0;
}

int churnCase(const Options& options) {
    bench::ServiceProcess service;
    int port = -1;
    if (!startService(service, options, port)) return 1;
    Bytes burst;
    const Bytes make = makeScreen();
    const Bytes remove = deleteScreen(1);
    for (int i = 0; i < options.cycles; ++i) {
        burst.insert(burst.end(), make.begin(), make.end());
        burst.insert(burst.end(), remove.begin(), remove.end());
    }
    char label[64];
    std::snprintf(label, sizeof label, "%d x make + delete group 1", options.cycles);
    return runCase(label, service, port, burst);
}

int deleteAllCase(const Options& options) {
    bench::ServiceProcess service;
    int port = -1;
    if (!startService(service, options, port)) return 1;
    Bytes burst;
    const Bytes make = makeScreen();
    for (int i = 0; i < 254; ++i) burst.insert(burst.end(), make.begin(), make.end());
    if (runCase("make 254 screens", service, port, burst) != 0) return 1;
    burst.clear();
    for (int group = 0; group < 255; ++group) {
        const Bytes remove = deleteScreen(static_cast<uint8_t>(group));
        burst.insert(burst.end(), remove.begin(), remove.end());
    }
    return runCase("delete every screen", service, port, burst);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    options.binary = bench::defaultServiceBinary(argv[0]);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cycles" && i + 1 < argc) {
            options.cycles = std::atoi(argv[++i]);
        } else if (arg == "--screens" && i + 1 < argc) {
            options.screens = std::atoi(argv[++i]);
        } else if (arg == "--case" && i + 1 < argc) {
            options.only = argv[++i];
        } else {
            options.binary = arg;
        }
    }
    const auto wanted = [&options](const char* name) { return options.only.empty() || options.only == name; };
    if (wanted("tcp") && oneByOneCase(options, false) != 0) return 1;
    if (wanted("udp") && oneByOneCase(options, true) != 0) return 1;
    if (wanted("churn") && churnCase(options) != 0) return 1;
    if (wanted("all") && deleteAllCase(options) != 0) return 1;
    return 0;
}
