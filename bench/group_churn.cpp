// Memory and heartbeat latency of the running service while a host makes and
// deletes screens (Release build), each case on a fresh service:
// - churn: N x (100c01 make a screen, 100c02 delete group 1) sent back to
//   back on one connection;
// - delete all: as many screens made as the device takes (up to 254), then
//   each deleted, back to back on one connection.
// The work has ended once the FPGA frame log stops growing for a second.
// Prints idle, peak and after-work RSS (5 s after the work ended), the time
// the FPGA link took, and the slowest heartbeat answered on another
// connection.
//
//   bench_group_churn [path/to/zelvo] [--cycles N]
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
};

using bench::command;
using bench::makeScreen;

Bytes deleteScreen(uint8_t group) { return command(0x100c02, {group}); }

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
        } else {
            options.binary = arg;
        }
    }
    if (churnCase(options) != 0) return 1;
    return deleteAllCase(options);
}
