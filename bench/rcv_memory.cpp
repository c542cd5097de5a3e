// Memory, threads and heartbeat latency of the running service through two
// receiving-card jobs, each on a fresh service (Release build):
// - import: a 24 MiB ".rcvcmd" file on a U disk (an import takes 32 MiB at
//   most), then 1000 imports (008601,
//   empty payload) sent back to back on one connection;
// - capture: 8 ports x 128 cards described to the library stand-in, one
//   capture pass, then 80 POSTs of "/monitor/receiver/infos" (detectMode 0,
//   8 clients at once).
// Prints idle, peak and after-work RSS (5 s after the work ended), the most
// threads, and the slowest heartbeat answered on another connection.
//
//   bench_rcv_memory [path/to/zelvo] [--imports N] [--posts N] [--file-mib N]
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/Loopback.h"
#include "bench/support/ServiceProcess.h"
#include "bench/support/ServiceWatch.h"
#include "platform/HostFrameBytes.h"
#include "tests/support/UDiskPlug.h"

namespace {

using namespace std::chrono_literals;

// Defaults of a full run. One Options serves both cases; main fills binary from its own path
// unless the command line names another.
struct Options {
    std::string binary;
    int imports = 1000;
    int posts = 80;
    int fileMiB = 24;
};

// Sets tcpPort even on failure, where it is negative; callers give up on false and never use it.
bool startService(bench::ServiceProcess& service, const Options& options, int& tcpPort) {
    tcpPort = bench::startReadyService(service, options.binary);
    return tcpPort >= 0;
}

// Memory arrives in KiB and is printed divided by 1024. The caller passes idle because it must be
// sampled before the watch and the load begin.
void report(const char* label, long idle, const bench::ServiceWatch& watch, long after) {
    std::printf("%-28s idle %6.1f MB  peak %6.1f MB  after %6.1f MB  threads %4ld  heartbeat worst %7.1f ms (%ld answered, %ld lost)\n",
                label, idle / 1024.0, watch.peakRssKiB() / 1024.0, after / 1024.0, watch.peakThreads(),
                watch.worstHeartbeatMs(), watch.heartbeats(), watch.lostHeartbeats());
}

// Plugs in a disk holding one large file, sends the whole burst of import commands, then polls the
// file system and the thread count to learn when the work is over, as the commands' answers are
// not read here.
int importCase(const Options& options) {
    bench::ServiceProcess service;
    int port = -1;
    if (!startService(service, options, port)) return 1;
    zelvotest::UDiskPlug disk(service.root());
    const std::string file = disk.folder() + "/rcvcmd/big.rcvcmd";
    std::filesystem::create_directories(disk.folder() + "/rcvcmd");
    {
        // The inner scope closes the stream, so the file is complete on disk before the disk is
        // plugged in and its size is compared.
        std::ofstream out(file, std::ios::binary);
        const std::string line = "send 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n";
        // Whole 50-byte lines are written until the size is reached, so the file may run slightly
        // over: 24 MiB is 25165824 bytes, which takes 503317 lines or 25165850 bytes. The cast
        // keeps the shift out of int range limits.
        for (size_t written = 0; written < size_t(options.fileMiB) << 20; written += line.size()) out << line;
    }
    if (!disk.plug() || !service.waitForLine("m_rcvFileNameInUdisk size = 1", 60s)) {
        std::fprintf(stderr, "the U disk was not listed\n");
        return 1;
    }
    std::this_thread::sleep_for(2s);
    const pid_t pid = service.pid();
    const long idle = bench::procStatusValue(pid, "VmRSS");
    // Taken before the burst, as the level the thread count must fall back to before the imports
    // count as finished.
    const long idleThreads = bench::procStatusValue(pid, "Threads");
    bench::ServiceWatch watch(pid, port);

    const int fd = bench::connectLoopback(port);
    std::vector<uint8_t> burst;
    // The burst is built in full before the clock starts, so building frames neither counts in the
    // time nor spaces out the commands.
    for (int i = 0; i < options.imports; ++i) {
        const std::vector<uint8_t> frame = platform::hostFrame(0x0086, 0x01, nullptr, 0);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    const auto started = std::chrono::steady_clock::now();
    if (fd < 0 || !bench::sendAll(fd, burst)) {
        std::fprintf(stderr, "could not send the imports\n");
        return 1;
    }
    // Done when the copy is whole and the import threads have ended.
    const std::string copied = service.root() + "/data/local/rcvcmd/big.rcvcmd";
    // Passing the deadline only ends the wait; the figures are still printed, with about 600 s in
    // the label.
    const auto deadline = started + 600s;
    std::error_code ec;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        // file_size gives the largest value on an error, so a copy that does not exist yet never
        // equals the source. Checking ec covers both sizes failing, which would otherwise compare
        // equal.
        const bool whole = std::filesystem::file_size(copied, ec) == std::filesystem::file_size(file, ec) && !ec;
        // A whole copy alone is not enough, since other imports may still be running; their
        // threads must be gone too.
        if (whole && bench::procStatusValue(pid, "Threads") <= idleThreads) break;
    }
    // Measured before the 5 s rest below, so that the label shows only the work, to within the 50
    // ms poll.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long after = watch.rssAfter(5);
    char label[80];
    std::snprintf(label, sizeof label, "%d imports of %d MiB (%.1f s)", options.imports, options.fileMiB, seconds);
    report(label, idle, watch, after);
    ::close(fd);
    return 0;
}

// One POST on a connection of its own; the reply's byte count, 0 on failure.
size_t post(int port, const std::string& path, const std::string& body) {
    const int fd = bench::connectLoopback(port, 30);
    if (fd < 0) return 0;
    // "Connection: close" lets the receive loop end when the server closes after its reply, so the
    // reply's length need not be parsed.
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    size_t got = 0;
    if (bench::sendAll(fd, std::vector<uint8_t>(request.begin(), request.end()))) {
        char buffer[65536];
        // Header bytes count too, and the status line is not examined; 0 means that nothing came
        // back.
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got += static_cast<size_t>(n);
    }
    ::close(fd);
    return got;
}

int captureCase(const Options& options) {
    bench::ServiceProcess service;
    int port = -1;
    if (!startService(service, options, port)) return 1;
    const int httpPort = bench::waitForHttpPort(service, 60s);
    const pid_t pid = service.pid();
    const long idle = bench::procStatusValue(pid, "VmRSS");
    long afterCapture = 0;
    {
        bench::ServiceWatch watch(pid, port);
        bench::writeReceivingCards(service.root(), 8, 128);
        // The expected log line follows from the cards written above: 8 ports x 128 cards = 1024.
        // Change both together.
        if (!service.waitForLine("RecvDataCaptureThread portcount:8 recvCount:1024", 120s)) {
            std::fprintf(stderr, "no capture pass of 1024 cards\n");
            return 1;
        }
        // Also serves as the resting level of the POST report, since the capture's table is
        // already in memory by then.
        afterCapture = watch.rssAfter(5);
        report("capture 8 x 128 cards", idle, watch, afterCapture);
    }
    // Checked only here, so the capture figures are printed even when there is no web port.
    if (httpPort < 0) {
        std::fprintf(stderr, "no web API port logged\n");
        return 1;
    }
    bench::ServiceWatch watch(pid, port);
    const int clients = 8;
    std::vector<std::thread> threads;
    std::atomic<size_t> bytes{0};
    std::atomic<int> failed{0};
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            // Clients share the posts by stride: with 80 posts, client 3 sends numbers 3, 11, 19
            // up to 75, ten in all. Any total works; with 5 posts, clients 5 to 7 send none.
            for (int i = c; i < options.posts; i += clients) {
                const size_t n = post(httpPort, "/monitor/receiver/infos", "{\"detectMode\":0}");
                if (n == 0) ++failed;
                bytes += n;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    const long after = watch.rssAfter(5);
    char label[96];
    std::snprintf(label, sizeof label, "%d POSTs receiver/infos", options.posts);
    report(label, afterCapture, watch, after);
    std::printf("%28s %.1f MB answered in all, %d failed\n", "", bytes.load() / 1048576.0, failed.load());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    options.binary = bench::defaultServiceBinary(argv[0]);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last without its value fails this test and, starting with a dash, ends
        // in the usage message with exit code 2.
        if (arg == "--imports" && i + 1 < argc) {
            options.imports = std::atoi(argv[++i]);
        } else if (arg == "--posts" && i + 1 < argc) {
            options.posts = std::atoi(argv[++i]);
        } else if (arg == "--file-mib" && i + 1 < argc) {
            options.fileMiB = std::atoi(argv[++i]);
        } else if (!arg.empty() && arg[0] != '-') {
            options.binary = arg;
        } else {
            std::fprintf(stderr, "usage: %s [path/to/zelvo] [--imports N] [--posts N] [--file-mib N]\n", argv[0]);
            return 2;
        }
    }
    std::printf("RSS figures are VmRSS of the service; \"after\" is 5 s after the work ended\n");
    // A failed import case ends the run with its code, before the capture case starts.
    if (const int failed = importCase(options)) return failed;
    return captureCase(options);
}
