// Memory, link time and latency of the running service while hosts make and
// delete screens (Release build), each case on a fresh service:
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
// The cases of hosts that outrun the FPGA link, with the hosts that only ask
// (a probe host and a host reading block 0x60, each on a connection of its
// own) timing every answer meanwhile:
// - udp: 200 screens made over UDP, then 150 deleted as datagrams 2 ms apart;
//   a command answered busy is sent again once the pass is over;
// - udp3: 200 screens made and deleted over UDP, three times, each with
//   another canvas width;
// - newconn: 200 screens made, then 150 deleted, each command on a new TCP
//   connection (a make waits for its answer; a delete, which has none, is
//   sent and its connection closed at once);
// - held: 200 screens made, then 30 deletes and a heartbeat in one write on
//   the same connection: how long the heartbeat waits;
// - fair: 50, then 200 connections each send 3000 block reads of 0x60 in one
//   burst; 100 heartbeats on another connection, one at a time (the
//   connections come from 127.0.0.2, 127.0.0.3 ..., as the service takes at
//   most 64 from one address);
// - stop: SIGINT during a UDP make/delete churn of 255 screens: where the
//   stop's seconds go (three runs);
// - left: a fresh service with the 50 screens the udp and newconn cases
//   leave, made on one connection: the resting memory to hold theirs against;
// - beats: 200 connections each send 3000 bare heartbeats in one burst; 100
//   heartbeats on another connection, one at a time;
// - asks: 55, then 200 connections each send 3000 block reads of 0x60 in one
//   burst, beside a worker that makes a screen and deletes it (a probe behind
//   the delete), round after round: how long each round takes;
// - held76: 200 screens made, then their 200 deletes and 2500 deletes of a
//   screen that does not exist (76 KB) in one write on the same connection,
//   then a heartbeat every 0.5 s on it while they run; held76-full: the
//   same beside ten connections that send block reads and never read;
// - reset-reads: 100 hosts, one after another, each send 3000 block reads of
//   0x60 and reset the connection, beside a host reading block 0x60: the
//   service's CPU seconds after the last reset, the reader's slowest answer;
// - percommand: 200, then 250 hosts poll back to back, each probe on a new
//   connection, for 10 s: how many polls were turned away or reset, and of
//   another address's host that does the same;
// - udp1000: 1000 UDP hosts (127.0.x.y) each make a screen and delete it,
//   about 1300 datagrams a second for 20 s, beside the probe and block-read
//   hosts and a heartbeat on TCP, and a heartbeat and a probe over UDP from
//   addresses of their own;
// - setting: 200 screens made and deleted one by one over UDP (each delete
//   paced by a network-state request's answer, one answered busy sent
//   again), then 200 made and 150 deleted each on a new TCP connection;
//   from a third of the way through the deletes another host, from an
//   address of its own, sets screen 0's brightness again and again: how
//   long each setting took to reach the FPGA (its frame in the frame log).
//
//   bench_group_churn [path/to/zelvo] [--cycles N] [--screens S] [--case NAME]...
//   (cases: churn, deleteall, onebyone-tcp, onebyone-udp, udp, udp3, newconn,
//   held, fair, left, stop, beats, asks, held76, held76-full, reset-reads,
//   percommand, udp1000, setting, quiet-push, quiet-churn, quiet-udp (see
//   quietHostCase); default churn,
//   deleteall and the two one-by-one cases)
#include <arpa/inet.h>
#include <fcntl.h>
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
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/DeviceSettle.h"
#include "bench/support/HostCommands.h"
#include "bench/support/HostLink.h"
#include "bench/support/Loopback.h"
#include "bench/support/ServiceProcess.h"
#include "bench/support/ServiceWatch.h"
#include "bench/support/Timing.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

struct Options {
    std::string binary;
    int cycles = 2000;
    int screens = 200;
    std::set<std::string> cases;
};

using bench::command;
using bench::makeScreen;

Bytes deleteScreen(uint8_t group, uint16_t serial = 0) { return command(0x100c02, {group}, serial); }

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

// The result code of a command the service did not run because its host's
// earlier work still waits for the device: sent again later.
constexpr uint16_t kBusy = 13;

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

// Waits until the device's jobs are done and the FPGA link is quiet after them.
void waitForSettledDevice(const bench::ServiceProcess& service, int tcpPort) {
    bench::settleDevice(tcpPort, [&service] { waitForQuietLink(service.root(), 900s); });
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

// Sends the burst, then waits for the device's jobs and the FPGA link to go quiet; prints the figures.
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
        waitForSettledDevice(service, port);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() - 1.0;
        answers = drain.answers();
    }
    const long after = watch.rssAfter(5);
    report(label, idle, watch, after, seconds, answers);
    ::close(fd);
    return 0;
}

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

// Key -> when the FPGA took the first frame in the FPGA frame log that
// `keyOf` gives that key (the fade time of a screen-enable frame, the value of
// a brightness frame). The log is read while the work goes on: a long run
// rotates its early part away.
class FrameLogWatch {
public:
    // The key of a frame on the raw Ethernet link (its bytes in hex), if it has one.
    using KeyOf = std::function<std::optional<uint16_t>(const std::string& hex)>;
    FrameLogWatch(std::string root, KeyOf keyOf)
        : m_root(std::move(root)), m_keyOf(std::move(keyOf)), m_thread([this] { run(); }) {}
    ~FrameLogWatch() { stop(); }
    void stop() {
        m_running = false;
        if (m_thread.joinable()) m_thread.join();
    }
    std::map<uint16_t, int64_t> taken() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_taken;
    }
    // The key may come again: its next frame is the one noted.
    void forget(uint16_t key) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_taken.erase(key);
    }
    std::optional<int64_t> takenAt(uint16_t key) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_taken.find(key);
        if (found == m_taken.end()) return std::nullopt;
        return found->second;
    }

private:
    void run() {
        const std::string current = m_root + "/platform/fpga-frames.log";
        std::uintmax_t offset = 0;
        for (bool last = false; !last;) {
            last = !m_running;
            std::error_code ec;
            const std::uintmax_t size = std::filesystem::file_size(current, ec);
            if (!ec && size < offset) {
                // Rotated: the rest of the old file, then the new one.
                readFrom(current + ".1", offset);
                offset = 0;
            }
            offset = readFrom(current, offset);
            if (!last) std::this_thread::sleep_for(50ms);
        }
    }
    // Reads the whole lines from `offset` on; where the next read starts.
    std::uintmax_t readFrom(const std::string& path, std::uintmax_t offset) {
        std::ifstream log(path);
        if (!log) return offset;
        log.seekg(static_cast<std::streamoff>(offset));
        std::string line;
        while (std::getline(log, line)) {
            if (log.eof()) break;  // a line not ended yet: read again next time
            offset += line.size() + 1;
            note(line);
        }
        return offset;
    }
    void note(const std::string& line) {
        std::istringstream fields(line);
        std::string when, link, hex;
        fields >> when >> link >> hex;
        if (link != "lan") return;
        const std::optional<uint16_t> key = m_keyOf(hex);
        if (!key) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_taken.emplace(*key, std::stoll(when));
    }

    std::string m_root;
    KeyOf m_keyOf;
    std::atomic<bool> m_running{true};
    mutable std::mutex m_mutex;
    std::map<uint16_t, int64_t> m_taken;
    std::thread m_thread;
};

// A little-endian 16-bit field of a frame in hex, at byte `at`.
uint16_t hexField16(const std::string& hex, std::size_t at) {
    return static_cast<uint16_t>(std::stoul(hex.substr(2 * at, 2), nullptr, 16) |
                                 std::stoul(hex.substr(2 * at + 2, 2), nullptr, 16) << 8);
}

// The fade time of screen 0's screen-enable frame: LAN header, then the
// parameter header: group flag 1, group 0, command 0x81.
std::optional<uint16_t> screenEnableFade(const std::string& hex) {
    if (hex.size() < 2 * 52 || hex.compare(2 * 36, 4, "0100") != 0 || hex.compare(2 * 48, 2, "81") != 0)
        return std::nullopt;
    return hexField16(hex, 50);
}

// Makes up to `screens` screens, each once the one before was answered (one
// answered busy goes again); the groups made, none when one went unanswered.
std::optional<std::vector<uint8_t>> makeOneByOne(bench::Host& host, int screens) {
    std::vector<uint8_t> made;
    for (int i = 0; i < screens;) {
        const std::optional<Bytes> answer = host.ask(makeScreen(), kImmediateAnswer, 36);
        if (!answer || answer->size() < 36) {
            std::fprintf(stderr, "make %d unanswered\n", i);
            return std::nullopt;
        }
        const int result = (*answer)[20] | (*answer)[21] << 8;
        if (result == kBusy) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        if (result != 0) break;  // the device takes no more
        made.push_back((*answer)[22]);
        ++i;
    }
    return made;
}

// Deletes a screen and waits until it was handled: a delete is not waited
// for, the network-state request behind it is answered once it was. Over UDP
// (the host's timeout short) a held host's delete is answered busy, or a
// datagram is lost: both go again after a while (a delete of a screen gone
// does nothing).
bool deleteOneByOne(bench::Host& host, uint8_t group, bool udp) {
    for (int tries = 0;; ++tries) {
        if (tries > 0 && (!udp || tries > 1500)) {
            std::fprintf(stderr, "delete of %d unanswered\n", group);
            return false;
        }
        if (!host.send(deleteScreen(group)) || !host.ask(kNetworkState, kNetworkStateAnswer, 47)) continue;
        if (!host.takeBusy()) return true;
        std::this_thread::sleep_for(10ms);
    }
}

int oneByOneCase(const Options& options, bool udp) {
    bench::ServiceProcess service;
    int udpPort = -1;
    const int tcpPort = bench::startReadyService(service, options.binary, &udpPort);
    if (tcpPort < 0) return 1;
    const pid_t pid = service.pid();
    const long idle = bench::procStatusValue(pid, "VmRSS");
    bench::ServiceWatch watch(pid, tcpPort);
    bench::Host host(udp, tcpPort, udpPort);
    if (!host.ok()) return 1;
    FrameLogWatch frames(service.root(), screenEnableFade);
    SettingHost other(tcpPort);

    const auto started = std::chrono::steady_clock::now();
    const std::optional<std::vector<uint8_t>> made = makeOneByOne(host, options.screens);
    if (!made) return 1;
    const auto madeAt = std::chrono::steady_clock::now();
    if (udp) host.setTimeout(2);
    for (uint8_t group : *made)
        if (!deleteOneByOne(host, group, udp)) return 1;
    const auto lastCommand = std::chrono::steady_clock::now();
    other.stop();
    waitForSettledDevice(service, tcpPort);
    const auto quiet = std::chrono::steady_clock::now() - 1s;
    const double linkAfter = std::chrono::duration<double>(quiet - lastCommand).count();
    const long after = watch.rssAfter(5);

    const std::map<uint16_t, int64_t> sent = other.sent();
    frames.stop();
    const std::map<uint16_t, int64_t> taken = frames.taken();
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
    std::snprintf(label, sizeof label, "%zu screens one by one, %s", made->size(), udp ? "UDP" : "TCP");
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

// ---------------------------------------------------------------------------
// Hosts that outrun the FPGA link, and the hosts beside them.

constexpr int kScreens = 200;

// Reads one length-framed answer (length at bytes 3-4) within `timeout`.
bool readFrame(int fd, Bytes& frame, std::chrono::milliseconds timeout) {
    const auto deadline = bench::Clock::now() + timeout;
    frame.clear();
    std::size_t want = 5;
    while (frame.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - bench::Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        uint8_t buffer[4096];
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, want - frame.size()), 0);
        if (n <= 0) return false;
        frame.insert(frame.end(), buffer, buffer + n);
        // The network-state answer (EA) carries its length in byte 2.
        if (frame.size() == 5) want = std::max<std::size_t>(5, frame[0] == 0xEA ? frame[2] : frame[3] | frame[4] << 8);
    }
    return true;
}

// The make answers (when asked to); the delete never does.
bool makesAnswer(const Bytes& command) { return command.size() > 2 && command[0] == 0x0c && command[2] == 0x01; }

// The times a host that only asks waited for each answer.
class AnswerTimes {
public:
    double worstMs() const { return m_worstUs.load() / 1000.0; }
    long answers() const { return m_answers.load(); }
    long slow() const { return m_slow.load(); }  // over 100 ms
    long lost() const { return m_lost.load(); }
    // The 99th percentile answer, once its host stopped.
    double p99Ms() const {
        std::vector<long> us = m_samples;
        if (us.empty()) return 0;
        std::sort(us.begin(), us.end());
        return us[std::min(us.size() - 1, us.size() * 99 / 100)] / 1000.0;
    }

protected:
    void answered(long us) {
        ++m_answers;
        m_samples.push_back(us);
        if (us > 100'000) ++m_slow;
        if (us > m_worstUs) m_worstUs = us;
    }
    std::atomic<long> m_worstUs{0}, m_answers{0}, m_slow{0}, m_lost{0};
    std::vector<long> m_samples;  // the host's own thread's until stopped
};

// A host that only asks, one request at a time on a connection of its own,
// 20 ms apart, and times every answer.
class AskingHost : public AnswerTimes {
public:
    AskingHost(int port, Bytes request) : m_port(port), m_request(std::move(request)), m_thread([this] { run(); }) {}
    ~AskingHost() { stop(); }
    void stop() {
        m_running = false;
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void run() {
        int fd = bench::connectLoopback(m_port);
        Bytes frame;
        while (m_running && fd >= 0) {
            const auto sent = bench::Clock::now();
            if (!bench::sendAll(fd, m_request) || !readFrame(fd, frame, std::chrono::seconds(60))) {
                ++m_lost;
                break;
            }
            answered(static_cast<long>(bench::usSince(sent)));
            std::this_thread::sleep_for(20ms);
        }
        if (fd >= 0) ::close(fd);
    }
    int m_port;
    Bytes m_request;
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};

// The same over UDP from an address of its own: a request unanswered within
// 2 s is lost, and the next is sent.
class UdpAskingHost : public AnswerTimes {
public:
    UdpAskingHost(int port, Bytes request, const char* from)
        : m_port(port), m_request(std::move(request)) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        m_thread = std::thread([this] { run(); });
    }
    ~UdpAskingHost() {
        stop();
        ::close(m_fd);
    }
    void stop() {
        m_running = false;
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void run() {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(m_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        uint8_t buffer[2048];
        while (m_running) {
            const auto sent = bench::Clock::now();
            ::sendto(m_fd, m_request.data(), m_request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            bool got = false;
            while (!got && bench::msSince(sent) < 2000) {
                pollfd p{m_fd, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0 && ::recv(m_fd, buffer, sizeof buffer, 0) > 0) got = true;
            }
            if (got) {
                answered(static_cast<long>(bench::usSince(sent)));
            } else {
                ++m_lost;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    int m_port;
    Bytes m_request;
    int m_fd = -1;
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};

const uint8_t kProbe[16] = {0x02, 0x04, 0x05, 0x10, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x04, 0x00, 0xE5, 0x34, 0x12, 0x00, 0x00};

Bytes blockRead(uint16_t code) {
    Bytes r = {0x01, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00};
    r.resize(36, 0);
    r[22] = static_cast<uint8_t>(code);
    r[23] = static_cast<uint8_t>(code >> 8);
    return r;
}

// The probe host and the block-0x60 host, with the service's memory and a
// heartbeat on a third connection.
struct Bystanders {
    Bystanders(pid_t pid, int port)
        : watch(pid, port), probe(port, Bytes(kProbe, kProbe + sizeof kProbe)), reader(port, blockRead(0x60)) {}
    bench::ServiceWatch watch;
    AskingHost probe;
    AskingHost reader;
};

// Sends one command on a new connection and, when it asks for an answer,
// waits for it; a command without one is sent and the connection closed at
// once. False when the answer does not come.
bool onNewConnection(int port, const Bytes& request) {
    const int fd = bench::connectLoopback(port);
    if (fd < 0) return false;
    Bytes frame;
    bool done = bench::sendAll(fd, request);
    if (done && makesAnswer(request)) {
        done = false;
        while (!done && readFrame(fd, frame, std::chrono::seconds(300))) done = frame[0] == 0xEF;
    }
    ::close(fd);
    return done;
}

// A UDP host: sends commands with serial numbers and hears their answers.
class UdpHost {
public:
    explicit UdpHost(int port) : m_port(port) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        int size = 4 * 1024 * 1024;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        m_thread = std::thread([this] { receive(); });
    }
    ~UdpHost() {
        m_running = false;
        m_thread.join();
        ::close(m_fd);
    }
    // Sends every command `gapMs` apart (0: each once the one before was
    // answered); those answered busy go again until each is taken (a
    // command without an answer of its own is taken unless answered busy
    // within 2 s of the pass). The busy answers.
    long sendAll(const std::vector<std::function<Bytes(uint16_t)>>& commands, int gapMs) {
        std::vector<std::size_t> left(commands.size());
        for (std::size_t i = 0; i < left.size(); ++i) left[i] = i;
        long busy = 0;
        while (!left.empty()) {
            std::map<uint16_t, std::size_t> sent;
            for (std::size_t i : left) {
                const uint16_t serial = ++m_serial;
                sent[serial] = i;
                send(commands[i](serial));
                if (gapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
                else waitFor(serial, 120s);
            }
            std::this_thread::sleep_for(2s);
            std::vector<std::size_t> again;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (const auto& [serial, index] : sent) {
                    const auto found = m_results.find(serial);
                    if (found != m_results.end() && found->second == kBusy) {
                        again.push_back(index);
                        ++busy;
                    }
                }
            }
            left = again;
            if (!left.empty()) std::this_thread::sleep_for(100ms);
        }
        return busy;
    }

private:
    void send(const Bytes& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(m_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    void waitFor(uint16_t serial, std::chrono::seconds limit) {
        const auto deadline = bench::Clock::now() + limit;
        while (bench::Clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_results.count(serial)) return;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    void receive() {
        uint8_t buffer[2048];
        while (m_running) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n < 36 || buffer[0] != 0xEF) continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_results[static_cast<uint16_t>(buffer[8] | buffer[9] << 8)] = buffer[20] | buffer[21] << 8;
        }
    }
    int m_port;
    int m_fd = -1;
    uint16_t m_serial = 0;
    std::atomic<bool> m_running{true};
    std::mutex m_mutex;
    std::map<uint16_t, int> m_results;
    std::thread m_thread;
};

void reportHeld(const char* label, long idle, Bystanders& b, long after, double linkSeconds, long busy) {
    std::printf("%-34s peak %+6.1f MB  after %+6.1f MB (idle %.1f)  link busy %5.1f s after the last command  "
                "busy answers %ld\n",
                label, (b.watch.peakRssKiB() - idle) / 1024.0, (after - idle) / 1024.0, idle / 1024.0, linkSeconds,
                busy);
    std::printf("%-34s probe worst %7.1f ms p99 %5.1f ms (%ld, %ld over 100 ms, %ld lost)  block 0x60 worst %7.1f ms "
                "p99 %5.1f ms (%ld, %ld over 100 ms, %ld lost)  heartbeat worst %7.1f ms (%ld lost)\n",
                "", b.probe.worstMs(), b.probe.p99Ms(), b.probe.answers(), b.probe.slow(), b.probe.lost(),
                b.reader.worstMs(), b.reader.p99Ms(), b.reader.answers(), b.reader.slow(), b.reader.lost(),
                b.watch.worstHeartbeatMs(), b.watch.lostHeartbeats());
}

// Makes `screens` screens and deletes `deletes` of them (groups 1 up), `cycles`
// times with another canvas width each, through `send` (a list of commands,
// their gap in ms); prints the figures.
int outrunCase(const char* label, const Options& options, int cycles, int deletes,
               const std::function<long(bench::ServiceProcess&, int, int, const std::vector<std::function<Bytes(uint16_t)>>&,
                                        int)>& send,
               int deleteGapMs) {
    bench::ServiceProcess service;
    int tcpPort = -1, udpPort = -1;
    if ((tcpPort = bench::startReadyService(service, options.binary, &udpPort)) < 0) return 1;
    const long idle = bench::procStatusValue(service.pid(), "VmRSS");
    long busy = 0;
    double linkSeconds = 0;
    long after = 0;
    {
        Bystanders bystanders(service.pid(), tcpPort);
        const int widths[] = {1920, 2560, 3840};
        for (int cycle = 0; cycle < cycles; ++cycle) {
            std::vector<std::function<Bytes(uint16_t)>> makes, removes;
            for (int i = 0; i < kScreens; ++i)
                makes.push_back([w = widths[cycle % 3]](uint16_t serial) { return makeScreen("Churn", w, serial); });
            for (int g = 1; g <= deletes; ++g)
                removes.push_back([g](uint16_t serial) { return deleteScreen(static_cast<uint8_t>(g), serial); });
            busy += send(service, tcpPort, udpPort, makes, 0);
            busy += send(service, tcpPort, udpPort, removes, deleteGapMs);
        }
        const auto lastCommand = bench::Clock::now();
        waitForSettledDevice(service, tcpPort);
        linkSeconds = bench::msSince(lastCommand) / 1000.0 - 1.0;
        after = bystanders.watch.rssAfter(5);
        bystanders.probe.stop();
        bystanders.reader.stop();
        reportHeld(label, idle, bystanders, after, linkSeconds, busy);
    }
    return 0;
}

long overUdp(bench::ServiceProcess&, int, int udpPort, const std::vector<std::function<Bytes(uint16_t)>>& commands,
             int gapMs) {
    UdpHost host(udpPort);
    return host.sendAll(commands, gapMs);
}

long overNewConnections(bench::ServiceProcess&, int tcpPort, int,
                        const std::vector<std::function<Bytes(uint16_t)>>& commands, int) {
    for (const auto& make : commands)
        if (!onNewConnection(tcpPort, make(0))) std::fprintf(stderr, "a command went unanswered\n");
    return 0;
}

// Makes `count` screens on `fd`, each once the one before was answered.
bool makeScreensOn(int fd, int count) {
    Bytes frame;
    for (int i = 0; i < count; ++i) {
        if (fd < 0 || !bench::sendAll(fd, makeScreen())) return false;
        while (readFrame(fd, frame, 300s) && frame[0] != 0xEF) {
        }
    }
    return true;
}

int heldCase(const Options& options) {
    bench::ServiceProcess service;
    int tcpPort = -1, udpPort = -1;
    if ((tcpPort = bench::startReadyService(service, options.binary, &udpPort)) < 0) return 1;
    const long idle = bench::procStatusValue(service.pid(), "VmRSS");
    Bystanders bystanders(service.pid(), tcpPort);
    const int fd = bench::connectLoopback(tcpPort);
    Bytes frame;
    if (!makeScreensOn(fd, kScreens)) return 1;
    Bytes burst;
    for (int g = 1; g <= 30; ++g) {
        const Bytes one = deleteScreen(static_cast<uint8_t>(g));
        burst.insert(burst.end(), one.begin(), one.end());
    }
    const uint8_t heartbeat[8] = {0x99, 0x99, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};
    burst.insert(burst.end(), heartbeat, heartbeat + sizeof heartbeat);
    const auto sent = bench::Clock::now();
    double heartbeatMs = -1;
    if (bench::sendAll(fd, burst)) {
        while (readFrame(fd, frame, 300s)) {
            if (frame[0] == 0x99) {
                heartbeatMs = bench::msSince(sent);
                break;
            }
        }
    }
    std::printf("%-34s heartbeat behind 30 deletes answered after %.1f ms\n", "held host, 200 screens",
                heartbeatMs);
    waitForSettledDevice(service, tcpPort);
    const long after = bystanders.watch.rssAfter(5);
    bystanders.probe.stop();
    bystanders.reader.stop();
    reportHeld("", idle, bystanders, after, 0, 0);
    ::close(fd);
    return 0;
}

// The resting memory of what the udp and newconn cases leave: a fresh
// service with 50 screens made on one connection, once its link is quiet.
int leftCase(const Options& options) {
    bench::ServiceProcess service;
    int tcpPort = -1, udpPort = -1;
    if ((tcpPort = bench::startReadyService(service, options.binary, &udpPort)) < 0) return 1;
    const long idle = bench::procStatusValue(service.pid(), "VmRSS");
    bench::ServiceWatch watch(service.pid(), tcpPort);
    const int fd = bench::connectLoopback(tcpPort);
    if (!makeScreensOn(fd, kScreens - 150)) return 1;
    waitForSettledDevice(service, tcpPort);
    const long after = watch.rssAfter(5);
    std::printf("%-34s after %+6.1f MB (idle %.1f)\n", "resting with 50 screens made", (after - idle) / 1024.0,
                idle / 1024.0);
    if (fd >= 0) ::close(fd);
    return 0;
}

// `connections` connections from 127.0.0.2 up (64 each) each send `burst`
// (again and again when `repeat`) and read what comes back, on a thread of
// their own until it is stopped.
class FloodingHosts {
public:
    FloodingHosts(int port, int connections, Bytes burst, bool repeat) : m_burst(std::move(burst)), m_repeat(repeat) {
        for (int i = 0; i < connections; ++i) {
            // The service takes at most 64 connections from one address.
            const int fd = bench::connectLoopback(port, 0, bench::spreadLoopbackAddress(i));
            if (fd < 0) break;
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            m_fds.push_back(fd);
        }
        m_thread = std::thread([this] { drive(); });
    }
    ~FloodingHosts() {
        m_running = false;
        m_thread.join();
        for (int fd : m_fds) ::close(fd);
    }
    std::size_t connections() const { return m_fds.size(); }
    long received() const { return m_received.load(); }

private:
    void drive() {
        std::vector<std::size_t> sent(m_fds.size(), 0);
        std::vector<pollfd> polls(m_fds.size());
        uint8_t buffer[65536];
        while (m_running) {
            for (std::size_t i = 0; i < m_fds.size(); ++i) {
                if (m_repeat && sent[i] == m_burst.size()) sent[i] = 0;
                polls[i] = {m_fds[i], static_cast<short>(POLLIN | (sent[i] < m_burst.size() ? POLLOUT : 0)), 0};
            }
            if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < m_fds.size(); ++i) {
                if (polls[i].revents & POLLOUT) {
                    const ssize_t n =
                        ::send(m_fds[i], m_burst.data() + sent[i], m_burst.size() - sent[i], MSG_NOSIGNAL);
                    if (n > 0) sent[i] += static_cast<std::size_t>(n);
                }
                if (polls[i].revents & POLLIN) {
                    const ssize_t n = ::recv(m_fds[i], buffer, sizeof buffer, 0);
                    if (n > 0) m_received += n;
                }
            }
        }
    }
    Bytes m_burst;
    bool m_repeat;
    std::vector<int> m_fds;
    std::atomic<bool> m_running{true};
    std::atomic<long> m_received{0};
    std::thread m_thread;
};

Bytes repeated(const Bytes& one, int times) {
    Bytes burst;
    for (int i = 0; i < times; ++i) burst.insert(burst.end(), one.begin(), one.end());
    return burst;
}

const Bytes kHeartbeat = {0x99, 0x99, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};

void printTimes(const char* label, const char* what, const std::vector<double>& ms, long lost) {
    const bench::Summary summary = bench::summarize(ms);
    std::printf("%-34s %s p50 %.1f ms  p99 %.1f ms  max %.1f ms (%zu answered, %ld lost)\n", label, what,
                summary.p50, summary.p99, summary.max, ms.size(), lost);
}

// `connections` connections each send 3000 copies of `one` (block reads of
// 0x60, or heartbeats) at once and read what comes back; 100 heartbeats on
// another connection, one at a time.
int fairCase(const Options& options, int connections, const Bytes& one, const char* what) {
    constexpr int kReads = 3000, kBeats = 100;
    bench::ServiceProcess service;
    int tcpPort = -1, udpPort = -1;
    if ((tcpPort = bench::startReadyService(service, options.binary, &udpPort)) < 0) return 1;
    std::vector<double> latencies;
    long lost = 0;
    long duringBurst = 0;
    std::size_t flooding = 0;
    {
        FloodingHosts floods(tcpPort, connections, repeated(one, kReads), false);
        flooding = floods.connections();
        const int beat = bench::connectLoopback(tcpPort);
        std::this_thread::sleep_for(200ms);  // the bursts are under way
        Bytes frame;
        for (int i = 0; i < kBeats && beat >= 0; ++i) {
            const auto sent = bench::Clock::now();
            if (!bench::sendAll(beat, kHeartbeat) || !readFrame(beat, frame, 10s)) {
                ++lost;
                continue;
            }
            latencies.push_back(bench::msSince(sent));
            std::this_thread::sleep_for(10ms);
        }
        duringBurst = floods.received();
        if (beat >= 0) ::close(beat);
    }
    char label[64];
    std::snprintf(label, sizeof label, "%zu x 3000 %s", flooding, what);
    printTimes(label, "heartbeat", latencies, lost);
    std::printf("%-34s %.1f MB of answers read meanwhile\n", "", duringBurst / 1e6);
    return 0;
}

// A worker makes a screen and deletes it (a probe behind the delete), round
// after round, while `connections` connections each flood block reads of
// 0x60: how long each round takes.
int askFloodCase(const Options& options, int connections) {
    constexpr int kRounds = 60;
    bench::ServiceProcess service;
    int tcpPort = -1, udpPort = -1;
    if ((tcpPort = bench::startReadyService(service, options.binary, &udpPort)) < 0) return 1;
    const int worker = bench::connectLoopback(tcpPort);
    Bytes frame;
    const Bytes probe(kProbe, kProbe + sizeof kProbe);
    // The make is answered; the delete is not, the probe behind it is. One
    // round first: the service learns that makes and deletes queue work.
    const auto round = [&]() -> bool {
        if (!bench::sendAll(worker, makeScreen())) return false;
        int group = -1;
        while (group < 0 && readFrame(worker, frame, 60s))
            if (frame[0] == 0xEF && frame.size() >= 24) group = frame[22] | frame[23] << 8;
        if (group < 0) return false;
        Bytes both = deleteScreen(static_cast<uint8_t>(group));
        both.insert(both.end(), probe.begin(), probe.end());
        if (!bench::sendAll(worker, both)) return false;
        while (readFrame(worker, frame, 60s))
            if (frame[0] == 0xEF) return true;
        return false;
    };
    if (worker < 0 || !round()) {
        std::fprintf(stderr, "the worker's first make and delete went unanswered\n");
        return 1;
    }
    std::vector<double> rounds;
    long lost = 0;
    {
        FloodingHosts floods(tcpPort, connections, repeated(blockRead(0x60), 200), true);
        std::this_thread::sleep_for(200ms);  // the floods are under way
        for (int i = 0; i < kRounds; ++i) {
            const auto start = bench::Clock::now();
            if (!round()) {
                ++lost;
                break;
            }
            rounds.push_back(bench::msSince(start));
        }
    }
    ::close(worker);
    char label[64];
    std::snprintf(label, sizeof label, "%d block-read floods", connections);
    printTimes(label, "worker's make + delete", rounds, lost);
    return 0;
}

// A held host: 200 screens made, then 200 deletes and 2500 deletes of a
// missing screen (76 KB) in one write, then a heartbeat every 0.5 s on the
// same connection while they run.
int held76Case(const Options& options, int fullBuffers = 0) {
    bench::ServiceProcess service;
    int tcpPort = -1, udpPort = -1;
    if ((tcpPort = bench::startReadyService(service, options.binary, &udpPort)) < 0) return 1;
    const int fd = bench::connectLoopback(tcpPort);
    Bytes frame;
    if (!makeScreensOn(fd, kScreens)) return 1;
    Bytes burst;
    for (int g = 1; g <= kScreens; ++g) {
        const Bytes one = deleteScreen(static_cast<uint8_t>(g));
        burst.insert(burst.end(), one.begin(), one.end());
    }
    const Bytes missing = repeated(deleteScreen(250), 2500);
    burst.insert(burst.end(), missing.begin(), missing.end());
    // Beside it, connections that send block reads and never read: their
    // buffers and sockets stay full, and the service looks past them too.
    std::vector<int> full;
    std::vector<std::thread> fillers;
    const Bytes reads = repeated(blockRead(0x60), 1000);
    for (int i = 0; i < fullBuffers; ++i) {
        const int f = bench::connectLoopback(tcpPort, 0, bench::spreadLoopbackAddress(64 * (1 + i)));
        if (f < 0) break;
        full.push_back(f);
        fillers.emplace_back([f, &reads] {
            while (bench::sendAll(f, reads)) {
            }
        });
    }
    struct Fillers {
        std::vector<int>& fds;
        std::vector<std::thread>& threads;
        ~Fillers() {
            for (int f : fds) ::shutdown(f, SHUT_RDWR);
            for (std::thread& t : threads) t.join();
            for (int f : fds) ::close(f);
        }
    } fillersGo{full, fillers};
    if (!full.empty()) std::this_thread::sleep_for(1s);  // their buffers fill
    if (fd < 0 || !bench::sendAll(fd, burst)) return 1;
    const auto burstSent = bench::Clock::now();
    std::vector<double> beats;
    long lost = 0;
    // While the deletes run (the link stays busy well past 10 s).
    while (bench::msSince(burstSent) < 10'000) {
        std::this_thread::sleep_for(500ms);
        const auto sent = bench::Clock::now();
        bool answered = bench::sendAll(fd, kHeartbeat);
        while (answered && (answered = readFrame(fd, frame, 60s)) && frame[0] != 0x99) {
        }
        if (!answered) {
            ++lost;
            break;
        }
        beats.push_back(bench::msSince(sent));
    }
    char label[64];
    std::snprintf(label, sizeof label, "held host, 76 KB, %zu full beside", full.size());
    printTimes(label, "heartbeat", beats, lost);
    ::close(fd);
    return 0;
}

// Service CPU seconds from `since` until it stays idle for a second (at
// most `most` seconds), and when it went idle.
std::pair<double, double> cpuUntilIdle(const bench::ServiceProcess& service, double since, int most) {
    const auto start = bench::Clock::now();
    double last = service.cpuSeconds();
    auto quietFrom = bench::Clock::now();
    while (bench::msSince(start) < most * 1000.0) {
        std::this_thread::sleep_for(100ms);
        const double now = service.cpuSeconds();
        // An idle service uses a few milliseconds a second (its timers).
        if (now - last > 0.005) quietFrom = bench::Clock::now();
        last = now;
        if (bench::msSince(quietFrom) >= 1000) break;
    }
    return {last - since, std::chrono::duration<double>(quietFrom - start).count()};
}

// `hosts` hosts, one after another, each from an address of its own, send
// 3000 block reads of 0x60 (108 KB) and reset the connection: the service's
// CPU seconds after the last reset until it is idle; then the same again
// beside a host reading block 0x60 every 20 ms: its slowest answer.
int resetReadsCase(const Options& options, int hosts) {
    bench::ServiceProcess service;
    int tcpPort = -1, udpPort = -1;
    if ((tcpPort = bench::startReadyService(service, options.binary, &udpPort)) < 0) return 1;
    const Bytes reads = repeated(blockRead(0x60), 3000);
    const auto resetHosts = [&]() -> bool {
        for (int i = 0; i < hosts; ++i) {
            const int fd = bench::connectLoopback(tcpPort, 0, bench::spreadLoopbackAddress(64 * (1 + i)));
            if (fd < 0) return false;
            bench::sendAll(fd, reads);
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
        }
        return true;
    };
    cpuUntilIdle(service, 0, 30);
    const double before = service.cpuSeconds();
    if (!resetHosts()) return 1;
    const double atLastReset = service.cpuSeconds();
    const auto [after, idleAfter] = cpuUntilIdle(service, atLastReset, 120);
    std::printf("%d hosts reset with 3000 block reads each: service CPU %.2f s in all, %.2f s after the last reset "
                "(idle %.1f s after it)\n",
                hosts, atLastReset - before + after, after, idleAfter);
    AskingHost reader(tcpPort, blockRead(0x60));
    std::this_thread::sleep_for(500ms);
    if (!resetHosts()) return 1;
    std::this_thread::sleep_for(3s);
    reader.stop();
    std::printf("%-34s reader's slowest %.1f ms, p99 %.1f ms (%ld answered, %ld lost)\n", "  the same beside a reader",
                reader.worstMs(), reader.p99Ms(), reader.answers(), reader.lost());
    return 0;
}

// `hosts` hosts poll back to back for 10 s, each poll (a probe) on a new
// connection closed once answered, from four addresses: how many polls'
// connections were turned away or reset, of all, beside a host that
// connects anew for each probe from an address of its own.
int perCommandCase(const Options& options, int hosts) {
    bench::ServiceProcess service;
    int tcpPort = -1, udpPort = -1;
    if ((tcpPort = bench::startReadyService(service, options.binary, &udpPort)) < 0) return 1;
    const Bytes probe(kProbe, kProbe + sizeof kProbe);
    std::atomic<long> polls{0}, failed{0}, ownPolls{0}, ownFailed{0};
    std::atomic<bool> running{true};
    const auto poll = [&](const std::string& from, std::atomic<long>& count, std::atomic<long>& bad) {
        while (running) {
            const int fd = bench::connectLoopback(tcpPort, 0, from);
            Bytes frame;
            const bool ok = fd >= 0 && bench::sendAll(fd, probe) && readFrame(fd, frame, 30s) && frame[0] == 0xEF;
            if (fd >= 0) ::close(fd);
            ++count;
            if (!ok) ++bad;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < hosts; ++i)
        threads.emplace_back([&, i] { poll("127.0.3." + std::to_string(1 + i % 4), polls, failed); });
    threads.emplace_back([&] { poll("127.0.4.1", ownPolls, ownFailed); });
    std::this_thread::sleep_for(10s);
    running = false;
    for (std::thread& t : threads) t.join();
    std::printf("%d hosts polling on a new connection each: %ld of %ld polls turned away or reset; another "
                "address's host: %ld of %ld\n",
                hosts, failed.load(), polls.load(), ownFailed.load(), ownPolls.load());
    return 0;
}

// `count` UDP hosts, each from an address of its own (127.0.x.y), make a
// screen and delete it, about `rate` datagrams a second while `running`;
// the datagrams sent, and in `hosts` how many addresses could be bound.
long floodFromUdpHosts(int udpPort, int count, int rate, const std::function<bool()>& running, std::size_t& hosts) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>((1 + i / 250) << 8 | (1 + i % 250)));
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) break;
        fds.push_back(fd);
    }
    hosts = fds.size();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(udpPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each host sends its make; the answer names the screen it then deletes.
    long sent = 0;
    const auto start = bench::Clock::now();
    const Bytes make = makeScreen("Udp", 1920, 1);
    std::size_t next = 0;
    uint8_t buffer[2048];
    while (running()) {
        for (int fd : fds) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // The make's answer (serial 1) names its screen.
            if (n >= 24 && buffer[0] == 0xEF && (buffer[8] | buffer[9] << 8) == 1 &&
                (buffer[20] | buffer[21] << 8) == 0) {
                const Bytes remove = deleteScreen(static_cast<uint8_t>(buffer[22]), 2);
                ::sendto(fd, remove.data(), remove.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                ++sent;
            }
        }
        const double due = bench::msSince(start) * rate / 1000.0;
        while (sent < due && !fds.empty()) {
            ::sendto(fds[next++ % fds.size()], make.data(), make.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
            ++sent;
        }
        std::this_thread::sleep_for(2ms);
    }
    for (int fd : fds) ::close(fd);
    return sent;
}

// 1000 UDP hosts, each from an address of its own, make a screen and delete
// it, about 1300 datagrams a second, beside the asking hosts and a heartbeat.
int udpHostsCase(const Options& options) {
    constexpr int kHosts = 1000, kRate = 1300, kSeconds = 20;
    bench::ServiceProcess service;
    int tcpPort = -1, udpPort = -1;
    if ((tcpPort = bench::startReadyService(service, options.binary, &udpPort)) < 0) return 1;
    const long idle = bench::procStatusValue(service.pid(), "VmRSS");
    Bystanders bystanders(service.pid(), tcpPort);
    // Another host on UDP beside them, beating and probing from addresses of its own.
    UdpAskingHost udpBeat(udpPort, Bytes{0x99, 0x99, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00}, "127.0.0.2");
    UdpAskingHost udpProbe(udpPort, Bytes(kProbe, kProbe + sizeof kProbe), "127.0.0.3");
    const auto start = bench::Clock::now();
    std::size_t hosts = 0;
    const auto running = [&] { return bench::msSince(start) < kSeconds * 1000.0; };
    const long sent = floodFromUdpHosts(udpPort, kHosts, kRate, running, hosts);
    waitForSettledDevice(service, tcpPort);
    const long after = bystanders.watch.rssAfter(5);
    bystanders.probe.stop();
    bystanders.reader.stop();
    udpBeat.stop();
    udpProbe.stop();
    char label[64];
    std::snprintf(label, sizeof label, "udp: %zu hosts, %ld datagrams", hosts, sent);
    reportHeld(label, idle, bystanders, after, 0, 0);
    std::printf("%-34s UDP heartbeat worst %7.1f ms p99 %5.1f ms (%ld, %ld over 100 ms, %ld lost)  UDP probe worst "
                "%7.1f ms p99 %5.1f ms (%ld, %ld over 100 ms, %ld lost)\n",
                "", udpBeat.worstMs(), udpBeat.p99Ms(), udpBeat.answers(), udpBeat.slow(), udpBeat.lost(),
                udpProbe.worstMs(), udpProbe.p99Ms(), udpProbe.answers(), udpProbe.slow(), udpProbe.lost());
    return 0;
}

// Milliseconds of the day of the first console line after `from` holding
// `text` ("[YYYY-MM-DD HH:MM:SS.mmm] ..."); -1 when none does.
long lineMs(const std::string& output, size_t from, const std::string& text) {
    const size_t at = output.find(text, from);
    if (at == std::string::npos) return -1;
    const size_t start = output.rfind('\n', at);
    const std::string line = output.substr(start == std::string::npos ? 0 : start + 1, 26);
    int hour = 0, minute = 0, second = 0, milli = 0;
    if (std::sscanf(line.c_str(), "[%*d-%*d-%*d %d:%d:%d.%d]", &hour, &minute, &second, &milli) != 4) return -1;
    return ((hour * 60L + minute) * 60 + second) * 1000 + milli;
}

// SIGINT while hosts make and delete screens over UDP (254 made, then
// deleted and made again 2 ms apart): the seconds to the exit and when each
// step of the stop began, from the service's own lines. Three runs.
int stopCase(const Options& options) {
    for (int run = 0; run < 3; ++run) {
        bench::ServiceProcess service;
        int tcpPort = -1, udpPort = -1;
        if ((tcpPort = bench::startReadyService(service, options.binary, &udpPort)) < 0) return 1;
        std::vector<std::function<Bytes(uint16_t)>> makes, removes;
        for (int i = 0; i < 254; ++i) makes.push_back([](uint16_t serial) { return makeScreen("Churn", 1920, serial); });
        for (int g = 1; g <= 254; ++g)
            removes.push_back([g](uint16_t serial) { return deleteScreen(static_cast<uint8_t>(g), serial); });
        UdpHost host(udpPort);
        host.sendAll(makes, 2);
        std::atomic<bool> churning{true};
        std::thread churn([&] {
            while (churning) {
                host.sendAll(removes, 2);
                host.sendAll(makes, 2);
            }
        });
        std::this_thread::sleep_for(3s);
        const size_t mark = service.output().size();
        const double seconds = service.stopSeconds(60);
        churning = false;
        churn.join();
        const std::string out = service.output();
        const long caught = lineMs(out, mark, "Caught an interrupt signal");
        auto after = [&](const char* text) {
            const long ms = lineMs(out, mark, text);
            return ms < 0 || caught < 0 ? -1.0 : (ms - caught) / 1000.0;
        };
        long saveMs = -1;
        if (const size_t at = out.find("final save done in ", mark); at != std::string::npos)
            saveMs = std::atol(out.c_str() + at + std::strlen("final save done in "));
        std::printf("stop during UDP churn, run %d: %.2f s to the exit; from SIGINT: loop left %.2f s, final save "
                    "began %.2f s and took %.2f s, workers stopping %.2f s, exited %.2f s\n",
                    run + 1, seconds, after("libevent loop exit"), after("final save"), saveMs / 1000.0,
                    after("CWorkerManager stopping"), after("ZelvoService exited!"));
    }
    return 0;
}

// 105000: screen 0's brightness.
Bytes screenBrightness(uint16_t value) {
    return command(0x105000, {0, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
}

// The brightness byte of screen 0's brightness frame (parameter 27: LAN
// header, then the parameter header: group flag 1, group 0, command 0x80):
// brightness (1/100 %) * 255 / 10000, the first port's.
std::optional<uint16_t> screenBrightnessByte(const std::string& hex) {
    if (hex.size() < 2 * 55 || hex.compare(2 * 36, 4, "0100") != 0 || hex.compare(2 * 48, 2, "80") != 0)
        return std::nullopt;
    return static_cast<uint16_t>(std::stoul(hex.substr(2 * 54, 2), nullptr, 16));
}

// Another host, from an address of its own, sets screen 0's brightness to
// 20 % and 80 % in turn, each once the one before reached the FPGA (or 30 s
// went by), 200 ms apart; how long each took from its send to its frame in
// the FPGA frame log.
class BrightnessHost {
public:
    BrightnessHost(int port, FrameLogWatch& frames, const std::string& from = "127.0.0.2")
        : m_fd(bench::connectLoopback(port, 0, from)), m_drain(m_fd), m_frames(frames) {}
    ~BrightnessHost() { stop(); }
    void start() {
        if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
    }
    void stop() {
        m_running = false;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    const std::vector<double>& latencies() const { return m_ms; }  // once stopped
    long lost() const { return m_lost; }

private:
    void run() {
        for (bool high = false; m_running && m_fd >= 0; high = !high) {
            const uint16_t value = high ? 8000 : 2000;
            const uint16_t byte = high ? 204 : 51;
            m_frames.forget(byte);  // a frame of its last round
            const int64_t sent = wallMs();
            if (!bench::sendAll(m_fd, screenBrightness(value))) return;
            std::optional<int64_t> taken;
            while (!(taken = m_frames.takenAt(byte)) && wallMs() - sent < 30'000)
                std::this_thread::sleep_for(5ms);
            if (taken) {
                m_ms.push_back(static_cast<double>(*taken - sent));
            } else {
                ++m_lost;
            }
            std::this_thread::sleep_for(200ms);
        }
    }
    int m_fd;
    Drain m_drain;
    FrameLogWatch& m_frames;
    std::atomic<bool> m_running{true};
    std::vector<double> m_ms;
    long m_lost = 0;
    std::thread m_thread;
};

// A churn (200 screens made one by one, then deleted one by one, each delete
// paced by a network-state request's answer) over UDP, or with each delete on
// a new TCP connection; from a third of the way through the deletes another
// host sets screen 0's brightness again and again: how long each setting
// took to reach the FPGA while the churn went on.
int settingCase(const Options& options, bool udp) {
    bench::ServiceProcess service;
    int udpPort = -1;
    const int tcpPort = bench::startReadyService(service, options.binary, &udpPort);
    if (tcpPort < 0) return 1;
    bench::Host host(udp, tcpPort, udpPort);
    if (!host.ok()) return 1;
    const std::optional<std::vector<uint8_t>> made = makeOneByOne(host, kScreens);
    if (!made) return 1;
    FrameLogWatch frames(service.root(), screenBrightnessByte);
    BrightnessHost other(tcpPort, frames);
    if (udp) host.setTimeout(2);
    const std::size_t deletes = udp ? made->size() : std::min<std::size_t>(made->size(), 150);
    for (std::size_t i = 0; i < deletes; ++i) {
        if (i == deletes / 3) other.start();
        if (udp) {
            if (!deleteOneByOne(host, (*made)[i], true)) return 1;
            continue;
        }
        bench::Host once(false, tcpPort, udpPort);
        if (!once.ok() || !deleteOneByOne(once, (*made)[i], false)) return 1;
    }
    other.stop();
    char label[64];
    std::snprintf(label, sizeof label, "setting beside %zu deletes, %s", deletes, udp ? "UDP" : "new connections");
    printTimes(label, "other host's brightness on the FPGA", other.latencies(), other.lost());
    return 0;
}

// A quiet host sets screen 0's brightness again and again (BrightnessHost)
// for 15 s beside one loud host, with `screens` screens made:
// - push: the loud host switches the global input hot backup (0x006a03) on
//   and off every 100 ms, each switch a push over every screen;
// - churn: the loud host, from the quiet host's own address, makes a screen
//   and deletes it, each delete on a new TCP connection;
// - udp: 1000 UDP hosts (127.0.x.y) make a screen and delete it, about 1300
//   datagrams a second.
// How long each setting took to reach the FPGA.
int quietHostCase(const Options& options, const std::string& row) {
    bench::ServiceProcess service;
    int udpPort = -1;
    const int tcpPort = bench::startReadyService(service, options.binary, &udpPort);
    if (tcpPort < 0) return 1;
    bench::Host host(false, tcpPort, udpPort);
    if (!host.ok()) return 1;
    const int screens = row == "churn" ? std::min(options.screens, kScreens - 1) : options.screens;
    if (!makeOneByOne(host, screens)) return 1;
    waitForQuietLink(service.root(), 60s);
    FrameLogWatch frames(service.root(), screenBrightnessByte);
    BrightnessHost quiet(tcpPort, frames, row == "churn" ? "127.0.0.1" : "127.0.0.2");
    quiet.start();
    const auto start = bench::Clock::now();
    const auto running = [&] { return bench::msSince(start) < 15'000; };
    long loud = 0;
    if (row == "push") {
        const int fd = bench::connectLoopback(tcpPort);
        Drain drain(fd);
        for (uint8_t on = 1; running() && fd >= 0; on ^= 1, ++loud) {
            if (!bench::sendAll(fd, command(0x006a03, {on, 0, 0, 0, 0, 0, 0, 0}))) break;
            std::this_thread::sleep_for(100ms);
        }
        ::close(fd);
    } else if (row == "churn") {
        while (running()) {
            const std::optional<std::vector<uint8_t>> made = makeOneByOne(host, 1);
            if (!made || made->empty()) break;
            bench::Host once(false, tcpPort, udpPort);
            if (!once.ok() || !deleteOneByOne(once, made->front(), false)) break;
            loud += 2;
        }
    } else {
        std::size_t hosts = 0;
        loud = floodFromUdpHosts(udpPort, 1000, 1300, running, hosts);
    }
    quiet.stop();
    char label[64];
    std::snprintf(label, sizeof label, "quiet host beside %s (%d screens, %ld sent)", row.c_str(), screens, loud);
    printTimes(label, "brightness on the FPGA", quiet.latencies(), quiet.lost());
    return 0;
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
            options.cases.insert(argv[++i]);
        } else {
            options.binary = arg;
        }
    }
    if (options.cases.empty()) options.cases = {"churn", "deleteall", "onebyone-tcp", "onebyone-udp"};
    const auto wanted = [&](const char* name) { return options.cases.count(name) > 0; };
    int failed = 0;
    if (wanted("onebyone-tcp")) failed |= oneByOneCase(options, false);
    if (wanted("onebyone-udp")) failed |= oneByOneCase(options, true);
    if (wanted("churn")) failed |= churnCase(options);
    if (wanted("deleteall")) failed |= deleteAllCase(options);
    if (wanted("udp")) failed |= outrunCase("udp: 200 made, 150 deleted 2 ms apart", options, 1, 150, overUdp, 2);
    if (wanted("udp3"))
        failed |= outrunCase("udp: 3 x 200 made and deleted", options, 3, kScreens, overUdp, 2);
    if (wanted("newconn"))
        failed |= outrunCase("new connection per command: 200 + 150", options, 1, 150, overNewConnections, 0);
    if (wanted("held")) failed |= heldCase(options);
    if (wanted("stop")) failed |= stopCase(options);
    if (wanted("left")) failed |= leftCase(options);
    if (wanted("fair"))
        for (int connections : {50, 200}) failed |= fairCase(options, connections, blockRead(0x60), "block reads of 0x60");
    if (wanted("beats")) failed |= fairCase(options, 200, kHeartbeat, "heartbeats");
    if (wanted("asks"))
        for (int connections : {55, 200}) failed |= askFloodCase(options, connections);
    if (wanted("held76")) failed |= held76Case(options);
    if (wanted("held76-full")) failed |= held76Case(options, 10);
    if (wanted("reset-reads")) failed |= resetReadsCase(options, 100);
    if (wanted("percommand"))
        for (int hosts : {200, 250}) failed |= perCommandCase(options, hosts);
    if (wanted("udp1000")) failed |= udpHostsCase(options);
    if (wanted("setting"))
        for (bool udp : {true, false}) failed |= settingCase(options, udp);
    for (const char* row : {"push", "churn", "udp"})
        if (wanted((std::string("quiet-") + row).c_str())) failed |= quietHostCase(options, row);
    return failed;
}
