// Memory and heartbeat latency of large quick-file reads on the running
// service. Starts the built `zelvo` on a temporary data root, writes a
// 32 MiB quick file to group 0 (16000-byte pieces in one burst on one
// connection; the write's time and peak memory are printed, and a file the
// burst left broken is completed on disk), then, each case on fresh
// connections:
//   - one host reads the whole file (range 0..33554432) steadily;
//   - a host asks for it and never reads, closing after 3 s;
//   - three hosts read it at once;
//   - one UDP datagram asks for it (the datagrams that come back are counted).
// For each case: the service's resident memory at rest before, its peak
// while the case runs (sampled every 5 ms) and 4 s after, the slowest
// heartbeat answer on another connection (one every 20 ms), and the bytes
// the readers got. Then:
//   - 2000 reads from a connection that closes at once, and 100 from one that
//     stays without reading: the service's CPU seconds in the 3 s after, and
//     how long another host's 1400-byte read waits meanwhile;
//   - 2000 CRC checks of the whole file, alike or varied, from a connection
//     that closes or stays: CPU seconds and another host's 1400-byte read;
//   - writes while a reader that does not read holds an answer open: the
//     time of a 16000-byte rewrite (the file copied and renamed), of the
//     next one (in place), of a shrink to 1400 bytes, and whether each
//     answer's CRC is that of its bytes;
//   - SIGINT right after a connection sent 2000 reads: seconds to exit.
//
//   bench_quick_file_read [path/to/zelvo]
//
// Figures from a sanitizer build are not those of a release build.
#include <netinet/in.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/Loopback.h"
#include "bench/support/ServiceProcess.h"
#include "bench/support/Timing.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFileSize = 32u * 1024 * 1024;
constexpr uint32_t kPiece = 16000;
const uint8_t kHeartbeat[8] = {0x99, 0x99, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};

void putLe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A host command (16-byte header, no answer asked) with its checksum.
Bytes command(uint16_t mainType, uint8_t subCmd, const Bytes& payload) {
    Bytes f(16, 0);
    f[0] = uint8_t(mainType);
    f[1] = uint8_t(mainType >> 8);
    f[2] = subCmd;
    f.insert(f.end(), payload.begin(), payload.end());
    f[3] = uint8_t(f.size());
    f[4] = uint8_t(f.size() >> 8);
    uint8_t sum = 0;
    for (uint8_t v : f) sum = uint8_t(sum + v);
    f[11] = uint8_t((sum & 0x7f) | 0x80);
    return f;
}

// A quick-file request of group 0: info record, start, length, third word.
Bytes request(uint32_t start, uint32_t length, uint32_t third, size_t size) {
    Bytes p(36, 0);
    putLe32(p, 24, start);
    putLe32(p, 28, length);
    putLe32(p, 32, third);
    p.resize(size);
    return p;
}

Bytes readRequest(uint32_t length) { return command(0x0008, 0x04, request(0, length, 0, 32)); }

size_t readAnswerBytes(size_t length) {
    const size_t frames = (40 + length + 1399) / 1400;
    return 40 + length + 26 * frames;
}

long rssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

bool sendAll(int fd, const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
        const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Reads until `count` bytes came or the peer stopped; the bytes read.
size_t drain(int fd, size_t count) {
    std::vector<uint8_t> buffer(256 * 1024);
    size_t got = 0;
    while (got < count) {
        const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), count - got), 0);
        if (n <= 0) break;
        got += size_t(n);
    }
    return got;
}

// While a case runs: the service's peak resident memory and the slowest
// heartbeat answer on a connection of its own.
class Watch {
public:
    Watch(pid_t pid, int port) : m_pid(pid), m_fd(bench::connectLoopback(port, 5)) {
        m_memory = std::thread([this] {
            while (!m_stop) {
                m_peak = std::max(m_peak.load(), rssKiB(m_pid));
                std::this_thread::sleep_for(5ms);
            }
        });
        m_beat = std::thread([this] {
            uint8_t answer[8];
            while (!m_stop) {
                const auto t0 = bench::Clock::now();
                if (!sendAll(m_fd, Bytes(kHeartbeat, kHeartbeat + 8)) || !bench::readExactly(m_fd, answer, 8)) {
                    m_lost = true;
                    return;
                }
                m_worstMs = std::max(m_worstMs.load(), bench::msSince(t0));
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~Watch() {
        stop();
        if (m_fd >= 0) ::close(m_fd);
    }
    void stop() {
        m_stop = true;
        if (m_memory.joinable()) m_memory.join();
        if (m_beat.joinable()) m_beat.join();
    }
    long peakKiB() const { return m_peak; }
    double worstHeartbeatMs() const { return m_worstMs; }
    bool heartbeatLost() const { return m_lost; }

private:
    pid_t m_pid;
    int m_fd;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_lost{false};
    std::atomic<long> m_peak{0};
    std::atomic<double> m_worstMs{0};
    std::thread m_memory, m_beat;
};

template <typename Case>
void runCase(const char* name, bench::ServiceProcess& service, int port, Case&& work) {
    const long before = rssKiB(service.pid());
    Watch watch(service.pid(), port);
    const std::string got = work();
    std::this_thread::sleep_for(200ms);
    watch.stop();
    std::this_thread::sleep_for(4s);
    const long after = rssKiB(service.pid());
    std::printf("  %-26s rest %6.1f MB  peak %6.1f MB  after %6.1f MB  heartbeat max %7.1f ms%s  %s\n", name,
                before / 1024.0, watch.peakKiB() / 1024.0, after / 1024.0, watch.worstHeartbeatMs(),
                watch.heartbeatLost() ? " (lost)" : "", got.c_str());
}

std::string megabytes(size_t bytes) {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(1);
    text << bytes / 1e6 << " MB";
    return text.str();
}

// A burst of `count` reads of the whole file.
Bytes readBurst(size_t count, uint32_t length) {
    Bytes burst;
    const Bytes one = readRequest(length);
    for (size_t i = 0; i < count; ++i) burst.insert(burst.end(), one.begin(), one.end());
    return burst;
}

// CRC checks (0x000803) of the whole file; each expects another CRC when
// `varied`, so no two are alike.
Bytes checkBurst(size_t count, uint32_t length, bool varied) {
    Bytes burst;
    for (size_t i = 0; i < count; ++i) {
        const Bytes one = command(0x0008, 0x03, request(0, length, varied ? uint32_t(i) : 0, 36));
        burst.insert(burst.end(), one.begin(), one.end());
    }
    return burst;
}

// Milliseconds until a 1400-byte read of another host is answered.
double smallReadMs(int port) {
    const int fd = bench::connectLoopback(port, 60);
    const auto t0 = bench::Clock::now();
    sendAll(fd, command(0x0008, 0x04, request(0, 1400, 0, 32)));
    const bool whole = drain(fd, readAnswerBytes(1400)) == readAnswerBytes(1400);
    const double ms = bench::msSince(t0);
    ::close(fd);
    return whole ? ms : -1;
}

// The CRC field of a whole answer and whether it is the CRC of the bytes.
bool answerMatchesItsCrc(const Bytes& frames) {
    Bytes record;
    for (size_t at = 0; at + 26 <= frames.size();) {
        const size_t length = frames[at + 3] | frames[at + 4] << 8;
        if (length < 26 || at + length > frames.size()) return false;
        record.insert(record.end(), frames.begin() + long(at) + 26, frames.begin() + long(at + length));
        at += length;
    }
    if (record.size() < 40) return false;
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 40; i < record.size(); ++i) {
        crc ^= record[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    const uint32_t field = record[36] | record[37] << 8 | record[38] << 16 | uint32_t(record[39]) << 24;
    return field == crc;
}

Bytes receiveAll(int fd, size_t count) {
    Bytes out(count);
    size_t got = 0;
    while (got < count) {
        const ssize_t n = ::recv(fd, out.data() + got, count - got, 0);
        if (n <= 0) break;
        got += size_t(n);
    }
    out.resize(got);
    return out;
}

// A write of group 0's file and a 10-byte read behind it: milliseconds until
// the read is answered (the write ran).
double writeMs(int fd, uint32_t start, uint32_t length, uint32_t total) {
    Bytes p = request(start, length, total, 36);
    p.resize(36 + length, 0x77);
    Bytes both = command(0x0008, 0x02, p);
    const Bytes check = command(0x0008, 0x04, request(0, 10, 0, 32));
    both.insert(both.end(), check.begin(), check.end());
    const auto t0 = bench::Clock::now();
    sendAll(fd, both);
    return drain(fd, readAnswerBytes(10)) == readAnswerBytes(10) ? bench::msSince(t0) : -1;
}

void queueCases(bench::ServiceProcess& service, int port, uint32_t fileSize) {
    std::printf("reads queued for hosts that cannot take them (file of %u bytes):\n", fileSize);
    {
        const double cpu0 = service.cpuSeconds();
        const int fd = bench::connectLoopback(port, 60);
        sendAll(fd, readBurst(2000, fileSize));
        ::close(fd);
        const double ms = smallReadMs(port);
        std::this_thread::sleep_for(3s);
        std::printf("  2000 reads, connection closed:   CPU %.2f s in 3 s, another host's 1400-byte read %.1f ms\n",
                    service.cpuSeconds() - cpu0, ms);
    }
    {
        const double cpu0 = service.cpuSeconds();
        const size_t logFrom = service.output().size();
        const int fd = bench::connectLoopback(port, 60);
        sendAll(fd, readBurst(100, fileSize));
        std::this_thread::sleep_for(200ms);
        const double ms = smallReadMs(port);
        std::this_thread::sleep_for(3s);
        // Its reads past the long answers it may have queued wait, read but not run.
        const std::string out = service.output();
        const size_t at = out.find(" long answers waiting, ", logFrom);
        const size_t from = at == std::string::npos ? at : out.rfind(' ', at - 1) + 1;
        const std::string held =
            at == std::string::npos ? "not held" : "held at " + out.substr(from, at - from) + " answers";
        std::printf("  100 reads, host stays unread:    CPU %.2f s in 3 s, another host's 1400-byte read %.1f ms, "
                    "%s\n",
                    service.cpuSeconds() - cpu0, ms, held.c_str());
        ::close(fd);
    }
    // Back-to-back reads past the long answers a connection may have queued:
    // they wait, none is dropped, and a host that reads gets every answer.
    for (const size_t count : {8, 50}) {
        const uint32_t length = std::min<uint32_t>(256 * 1024, fileSize);
        const int fd = bench::connectLoopback(port, 60);
        const auto t0 = bench::Clock::now();
        sendAll(fd, readBurst(count, length));
        const size_t got = drain(fd, count * readAnswerBytes(length));
        std::printf("  %zu reads of %u bytes back to back, host reads: %zu of %zu answers in %.1f ms\n", count, length,
                    got / readAnswerBytes(length), count, bench::msSince(t0));
        ::close(fd);
    }
    std::this_thread::sleep_for(2s);

    std::printf("CRC checks of the whole file (another host's read sent 200 ms after them):\n");
    struct Checks {
        const char* what;
        bool varied, stays;
    };
    for (const Checks& c : {Checks{"2000 alike, connection closed", false, false},
                            Checks{"2000 varied, connection closed", true, false},
                            Checks{"2000 varied, connection stays", true, true}}) {
        const double cpu0 = service.cpuSeconds();
        const long rest = rssKiB(service.pid());
        const int fd = bench::connectLoopback(port, 60);
        std::thread send([&] { sendAll(fd, checkBurst(2000, fileSize, c.varied)); });
        std::this_thread::sleep_for(200ms);
        const double ms = smallReadMs(port);
        if (!c.stays) ::shutdown(fd, SHUT_RDWR);
        std::this_thread::sleep_for(3s);
        const double cpu = service.cpuSeconds() - cpu0;
        std::printf("  %-32s CPU %.2f s in 3.2 s, another host's 1400-byte read %.1f ms, RSS %+ld KiB\n", c.what,
                    cpu, ms, rssKiB(service.pid()) - rest);
        ::shutdown(fd, SHUT_RDWR);
        send.join();
        ::close(fd);
        std::this_thread::sleep_for(2s);
    }

    std::printf("writes while an answer is open (slow: the reader reads once the write ran; fast: all along):\n");
    const int writer = bench::connectLoopback(port, 60);
    struct Step {
        const char* what;
        uint32_t start, length, total;
        bool fast;
    };
    const Step steps[] = {
        {"16000-byte rewrite at the middle, slow", fileSize / 2, 16000, fileSize, false},
        {"16000-byte rewrite at the middle, fast", fileSize / 2, 16000, fileSize, true},
        {"16000-byte rewrite at 0, slow", 0, 16000, fileSize, false},
        {"16000-byte rewrite at 0, fast", 0, 16000, fileSize, true},
        {"1400-byte shrink, slow", 0, 1400, 1400, false},
    };
    for (const Step& step : steps) {
        const int reader = bench::connectLoopback(port, 120);
        sendAll(reader, readRequest(fileSize));
        Bytes frames = receiveAll(reader, 1426);
        const size_t left = readAnswerBytes(fileSize) - frames.size();
        Bytes rest;
        std::thread fast;
        if (step.fast) fast = std::thread([&] { rest = receiveAll(reader, left); });
        const double first = writeMs(writer, step.start, step.length, step.total);
        if (fast.joinable()) fast.join();
        const double next = writeMs(writer, step.start, step.length, step.total);
        if (!step.fast) rest = receiveAll(reader, left);
        frames.insert(frames.end(), rest.begin(), rest.end());
        ::close(reader);
        std::printf("  %-40s %6.1f ms (next write, no answer open: %5.1f ms), the answer's CRC %s its bytes\n",
                    step.what, first, next, answerMatchesItsCrc(frames) ? "matches" : "DOES NOT MATCH");
    }
    ::close(writer);

    // Back to a whole file for the stop.
    {
        const int fd = bench::connectLoopback(port, 60);
        Bytes burst;
        for (uint32_t at = 0; at < fileSize; at += kPiece) {
            const uint32_t n = std::min(kPiece, fileSize - at);
            Bytes p = request(at, n, fileSize, 36);
            p.resize(36 + n, uint8_t(at));
            const Bytes f = command(0x0008, 0x02, p);
            burst.insert(burst.end(), f.begin(), f.end());
        }
        const Bytes check = command(0x0008, 0x04, request(fileSize - 100, 100, 0, 32));
        burst.insert(burst.end(), check.begin(), check.end());
        sendAll(fd, burst);
        drain(fd, readAnswerBytes(100));
        ::close(fd);
    }
    const int fd = bench::connectLoopback(port, 60);
    sendAll(fd, readBurst(2000, fileSize));
    std::printf("SIGINT right after 2000 reads were sent: exit after %.2f s\n", service.stopSeconds());
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string binary = argc > 1 ? argv[1] : bench::defaultServiceBinary(argv[0]);
    const int udpPort = bench::freeLoopbackPort(SOCK_DGRAM);
    bench::ServiceProcess service;
    if (!service.start(binary, {std::to_string(udpPort)})) return 1;
    const int port = service.waitForTcpPort("setDeviceParamReady ready", 120s);
    if (port < 0) {
        std::fprintf(stderr, "the service did not become ready\n");
        return 1;
    }
    std::this_thread::sleep_for(3s);
    std::printf("quick-file read of %u bytes (service pid %d, idle %.1f MB)\n", kFileSize, service.pid(),
                rssKiB(service.pid()) / 1024.0);

    {
        // The file in one burst of pieces, then a read of its last 100 bytes
        // behind them, answered only when the file is whole. A service that
        // cannot take the burst gets the file completed on disk, so that the
        // reads below measure the same file.
        const int fd = bench::connectLoopback(port, 60);
        Bytes burst, content;
        content.reserve(kFileSize);
        for (uint32_t at = 0; at < kFileSize; at += kPiece) {
            const uint32_t n = std::min(kPiece, kFileSize - at);
            Bytes p = request(at, n, kFileSize, 36);
            for (uint32_t i = 0; i < n; ++i) p.push_back(uint8_t((at + i) * 2654435761u >> 13));
            content.insert(content.end(), p.begin() + 36, p.end());
            const Bytes f = command(0x0008, 0x02, p);
            burst.insert(burst.end(), f.begin(), f.end());
        }
        const auto t0 = bench::Clock::now();
        const Bytes check = command(0x0008, 0x04, request(kFileSize - 100, 100, 0, 32));
        Watch watch(service.pid(), port);
        const bool whole = sendAll(fd, burst) && sendAll(fd, check) &&
                           drain(fd, readAnswerBytes(100)) == readAnswerBytes(100);
        watch.stop();
        std::printf("  written by the host in %.0f ms, peak %.1f MB, heartbeat max %.1f ms%s\n",
                    bench::msSince(t0), watch.peakKiB() / 1024.0, watch.worstHeartbeatMs(),
                    whole ? "" : ": the file is not whole, completed on disk");
        ::close(fd);
        if (!whole) {
            std::string path;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(service.root()))
                if (entry.path().filename() == "complexLayout.bin") path = entry.path().string();
            std::ofstream(path, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
        }
    }
    std::this_thread::sleep_for(3s);

    runCase("one steady reader", service, port, [&] {
        const int fd = bench::connectLoopback(port, 60);
        const auto t0 = bench::Clock::now();
        sendAll(fd, readRequest(kFileSize));
        const size_t got = drain(fd, readAnswerBytes(kFileSize));
        const double ms = bench::msSince(t0);
        ::close(fd);
        return "got " + megabytes(got) + " of " + megabytes(readAnswerBytes(kFileSize)) + " in " +
               std::to_string(int(ms)) + " ms";
    });
    runCase("a host that does not read", service, port, [&] {
        const int fd = bench::connectLoopback(port, 60);
        sendAll(fd, readRequest(kFileSize));
        std::this_thread::sleep_for(3s);
        ::close(fd);
        return std::string("closed after 3 s");
    });
    runCase("three readers at once", service, port, [&] {
        std::vector<size_t> got(3);
        std::vector<std::thread> readers;
        for (size_t i = 0; i < got.size(); ++i)
            readers.emplace_back([&, i] {
                const int fd = bench::connectLoopback(port, 60);
                sendAll(fd, readRequest(kFileSize));
                got[i] = drain(fd, readAnswerBytes(kFileSize));
                ::close(fd);
            });
        for (auto& t : readers) t.join();
        std::string text = "got";
        for (size_t g : got) text += " " + megabytes(g);
        return text;
    });
    runCase("one UDP datagram", service, port, [&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        timeval wait{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(udpPort));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const Bytes request = readRequest(kFileSize);
        ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        std::vector<uint8_t> buffer(65536);
        size_t datagrams = 0, bytes = 0;
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            ++datagrams;
            bytes += size_t(n);
        }
        ::close(fd);
        return std::to_string(datagrams) + " datagrams, " + std::to_string(bytes) + " bytes back";
    });
    queueCases(service, port, kFileSize);
    return 0;
}
