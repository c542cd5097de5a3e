// The running service under heavy and hostile hosts: a client that never
// reads its answers, a connection that floods the service with commands while
// another one asks something, and SIGINT while the power-on job still waits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ByteWriter.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/TestSupport.h"
#include "tests/support/JoiningThread.h"

using namespace zelvotest;
using namespace std::chrono_literals;

namespace {

constexpr long kMemoryBoundKb = 64 * 1024;
// A stop saves every screen the case made (about 30 ms a screen under the
// sanitizers, 2.9 s for a hundred on two cores beside a build; many times on a
// loaded machine): the wait for the exit is only against a hang.
constexpr auto kExitAfterMakes = std::chrono::seconds(300);

const Bytes kHeartbeatFrame = hexBytes("99 99 00 08 00 00 00 00");
// Main type 0x0402 sub 5 with an answer wanted; answered with 36 bytes.
const Bytes kProbe = hexBytes("02 04 05 10 00 00 00 00 00 04 00 E5 34 12 00 00");
constexpr std::size_t kProbeAnswerSize = 36;

// A new 1920x1080 screen: a command that queues work for the device.
Bytes makeScreenFrame(uint16_t serial) {
    std::vector<uint8_t> screen(84, 0);
    screen[0] = 1;
    zelvo::putLe(screen, 72, 1920, 4);
    zelvo::putLe(screen, 76, 1080, 4);
    screen[82] = screen[83] = 1;
    hostframes::Header h;
    h.mainType = 0x100c;
    h.subCmd = 0x01;
    h.serial = serial;
    return hostframes::frame(h, screen);
}

// A field of /proc/<pid>/status in kB ("VmRSS:", "VmHWM:"); -1 when absent.
long statusKb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return -1;
}

Bytes repeated(const Bytes& frame, std::size_t times) {
    Bytes out;
    out.reserve(frame.size() * times);
    for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// A loopback connection that sends and never reads: once its receive window
// is full the answers pile up on the service's side. It keeps the default
// receive buffer: with one of a few KiB, never read, the loopback connection
// can stall in the kernel (each end drops what the other sends, ACKs
// included, and both back off their retransmissions to minutes) before the
// service has read enough to pass its limit.
class SilentClient {
public:
    explicit SilentClient(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval timeout{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~SilentClient() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool connected() const { return m_fd >= 0; }
    // Sends the next part of the stream `bytes` repeated; `taken` counts the
    // bytes the socket took so far. A send the socket took only in part goes
    // on where it ended: re-sending the whole would cut a frame and the
    // service would see no heartbeat after it. False once the service closed
    // or reset the connection.
    bool send(const Bytes& bytes, std::size_t& taken) {
        const std::size_t at = taken % bytes.size();
        const ssize_t n = ::send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n > 0) taken += static_cast<std::size_t>(n);
        return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }

private:
    int m_fd = -1;
};

// In sanitizer builds freed memory is held back in a quarantine (256 MB by
// default) that would count as the service's own; the service under test gets
// a small one, so that its peak memory shows what it keeps.
struct SmallQuarantine {
    std::string previous;
    bool had = false;
    SmallQuarantine() {
        if (const char* options = std::getenv("ASAN_OPTIONS")) {
            previous = options;
            had = true;
        }
        const std::string options = previous + (previous.empty() ? "" : ":") + "quarantine_size_mb=4";
        ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
    void restore() const {
        if (had) {
            ::setenv("ASAN_OPTIONS", previous.c_str(), 1);
        } else {
            ::unsetenv("ASAN_OPTIONS");
        }
    }
};

struct Service {
    TempRoot root;
    SmallQuarantine quarantine;
    ZelvoProcess zelvo{root.path(), {std::to_string(freePort(SOCK_DGRAM))}};
    int port = tcpPortOf(zelvo);
    Service() { quarantine.restore(); }
};

}  // namespace

TEST(HostLoad, AClientThatNeverReadsIsClosedAtItsOutputLimitAndMemoryStaysBounded) {
    Service service;
    ASSERT_GT(service.port, 0) << service.zelvo.output();
    ASSERT_TRUE(service.zelvo.waitForOutput("main thread enter: "));
    const long before = statusKb(service.zelvo.pid(), "VmRSS:");
    ASSERT_GT(before, 0);

    SilentClient client(service.port);
    ASSERT_TRUE(client.connected());
    const Bytes burst = repeated(kHeartbeatFrame, 8192);
    // Each heartbeat is answered with as many bytes, so the limit is reached
    // once the requests sent pass it and the sockets' buffers: far below
    // 64 MiB however slowly a busy machine lets the service read them.
    constexpr std::size_t kSentBound = 64u << 20;
    std::size_t sent = 0;
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + 600s;  // only against a hang
    while (!closed && sent < kSentBound && std::chrono::steady_clock::now() < deadline)
        closed = !client.send(burst, sent);
    ASSERT_TRUE(closed) << "the service kept taking heartbeats it could not answer (" << sent << " bytes sent)";
    EXPECT_TRUE(service.zelvo.waitForOutput("beyond the limit of 2097152: connection closed"));
    const long grown = statusKb(service.zelvo.pid(), "VmHWM:") - before;
    EXPECT_LT(grown, kMemoryBoundKb);

    // The service goes on answering others.
    TcpHostClient other(service.port);
    ASSERT_TRUE(other.send(kHeartbeatFrame));
    EXPECT_EQ(other.receive(kHeartbeatFrame.size()), kHeartbeatFrame);
    service.zelvo.signal(SIGINT);
    EXPECT_EQ(service.zelvo.waitExit(), 0);
}

TEST(HostLoad, AFloodOnOneConnectionDoesNotHoldBackAProbeOnAnother) {
    Service service;
    ASSERT_GT(service.port, 0) << service.zelvo.output();
    ASSERT_TRUE(service.zelvo.waitForOutput("main thread enter: "));
    const long before = statusKb(service.zelvo.pid(), "VmRSS:");

    // The flood: probes as fast as the service takes them, answers read as
    // they come so that the connection is never closed for its output.
    TcpHostClient flood(service.port);
    ASSERT_TRUE(flood.connected());
    std::atomic<bool> flooding{true};
    std::atomic<std::size_t> floodAnswered{0};
    // A failed case ends the flood and its connection before it waits for them.
    const auto stopFlood = [&] {
        flooding = false;
        flood.shutdown();
    };
    JoiningThread sender(
        [&] {
            const Bytes burst = repeated(kProbe, 256);
            while (flooding && flood.send(burst)) {
            }
        },
        stopFlood);
    JoiningThread reader([&] {
        while (flooding) floodAnswered += flood.receiveFor(20ms).size();
    }, stopFlood);
    ASSERT_TRUE(waitUntil([&] { return floodAnswered > 100 * kProbeAnswerSize; }));

    // Probes, each answered, until the flood has been answered a hundred
    // times more meanwhile: the probes were answered while the flood went
    // on, not after it (how soon is measured by bench_host_roundtrip). How
    // many probes that takes is the machine's pace; a service that starved
    // either connection for the other would not get there.
    TcpHostClient probe(service.port);
    ASSERT_TRUE(probe.connected());
    const std::size_t answeredBeforeProbes = floodAnswered;
    const auto floodMoved = [&] { return floodAnswered - answeredBeforeProbes > 100 * kProbeAnswerSize; };
    const auto probesDeadline = std::chrono::steady_clock::now() + 300s;  // only against a hang
    int probes = 0;
    for (; probes < 20 || !floodMoved(); ++probes) {
        ASSERT_LT(std::chrono::steady_clock::now(), probesDeadline)
            << probes << " probes answered, the flood " << (floodAnswered - answeredBeforeProbes) / kProbeAnswerSize
            << " times meanwhile";
        ASSERT_TRUE(probe.send(kProbe));
        ASSERT_EQ(probe.receive(kProbeAnswerSize, 30s).size(), kProbeAnswerSize) << probes;
        std::this_thread::sleep_for(20ms);
    }
    flooding = false;
    sender.join();
    reader.join();
    flood.close();
    EXPECT_LT(statusKb(service.zelvo.pid(), "VmHWM:") - before, kMemoryBoundKb);

    service.zelvo.signal(SIGINT);
    EXPECT_EQ(service.zelvo.waitExit(), 0);
}

// Commands that queue work for the device take milliseconds each (a screen's
// delete re-sends every other screen's areas); a host that only asks is
// served before the turns of such commands already waiting, not after a
// round of them. The service is stopped while every command is sent, so
// that it reads them all at once, the probe last.
TEST(HostLoad, AHostThatAsksGoesBeforeTheWaitingTurnsOfCommandsThatQueueWork) {
    Service service;
    ASSERT_GT(service.port, 0) << service.zelvo.output();
    // A make changes the model: it runs once the device is ready, as a host sends it.
    ASSERT_TRUE(service.zelvo.waitForOutput("setDeviceParamReady ready", 120s)) << service.zelvo.output();
    const auto make = makeScreenFrame;
    // The first make teaches the service that makes queue work.
    TcpHostClient first(service.port);
    ASSERT_TRUE(first.send(make(1)));
    ASSERT_EQ(first.receive(kProbeAnswerSize).size(), kProbeAnswerSize);
    // Each maker is known to the service (its probe answered) before it stops.
    constexpr int kMakers = 50;
    std::vector<TcpHostClient> makers(kMakers);
    for (TcpHostClient& maker : makers) {
        ASSERT_TRUE(maker.connect(service.port));
        ASSERT_TRUE(maker.send(kProbe));
        ASSERT_EQ(maker.receive(kProbeAnswerSize).size(), kProbeAnswerSize);
    }
    TcpHostClient asker(service.port);
    ASSERT_TRUE(asker.send(kProbe));
    ASSERT_EQ(asker.receive(kProbeAnswerSize).size(), kProbeAnswerSize);

    service.zelvo.signal(SIGSTOP);
    for (int i = 0; i < kMakers; ++i) EXPECT_TRUE(makers[i].send(make(static_cast<uint16_t>(i + 2))));
    EXPECT_TRUE(asker.send(kProbe));
    service.zelvo.signal(SIGCONT);
    ASSERT_EQ(asker.receive(kProbeAnswerSize).size(), kProbeAnswerSize);
    // Turns in the order read would have answered the last make before it.
    Bytes last = makers.back().receiveFor(0ms);
    EXPECT_TRUE(last.empty()) << "the probe waited for every make sent before it";
    for (int i = 0; i + 1 < kMakers; ++i)
        EXPECT_EQ(makers[i].receive(kProbeAnswerSize).size(), kProbeAnswerSize) << i;
    if (last.empty()) last = makers.back().receive(kProbeAnswerSize);
    EXPECT_EQ(last.size(), kProbeAnswerSize);

    service.zelvo.signal(SIGINT);
    EXPECT_EQ(service.zelvo.waitExit(kExitAfterMakes), 0);
}

// Asks go first only between turns of work: hosts that flood asks, moved to
// the work lane once their asking turns ran out, do not each win a new run of
// asking turns ahead of a host's command that queues work. The make runs after
// about one round of the askers' turns, not after all of them.
TEST(HostLoad, AFloodOfAsksOnManyConnectionsDoesNotKeepAMakeBehindAllOfIt) {
    Service service;
    ASSERT_GT(service.port, 0) << service.zelvo.output();
    // A make changes the model: it runs once the device is ready, as a host sends it.
    ASSERT_TRUE(service.zelvo.waitForOutput("setDeviceParamReady ready", 120s)) << service.zelvo.output();
    const auto make = makeScreenFrame;
    TcpHostClient worker(service.port);
    ASSERT_TRUE(worker.send(make(1)));  // teaches the service that makes queue work
    ASSERT_EQ(worker.receive(kProbeAnswerSize).size(), kProbeAnswerSize);
    // Fewer turns each than the asking turns a moved turn once won in a row.
    constexpr int kAskers = 60;
    constexpr std::size_t kAsks = 12 * 16;  // twelve turns each
    std::vector<TcpHostClient> askers(kAskers);
    for (TcpHostClient& asker : askers) {
        ASSERT_TRUE(asker.connect(service.port));
        ASSERT_TRUE(asker.send(kProbe));
        ASSERT_EQ(asker.receive(kProbeAnswerSize).size(), kProbeAnswerSize);
    }
    // Every asker's whole flood is read at once.
    service.zelvo.signal(SIGSTOP);
    const Bytes flood = repeated(kProbe, kAsks);
    for (TcpHostClient& asker : askers) EXPECT_TRUE(asker.send(flood));
    service.zelvo.signal(SIGCONT);
    std::vector<std::size_t> answered(kAskers, 0);
    answered[0] = askers[0].receive(kProbeAnswerSize).size();
    ASSERT_EQ(answered[0], kProbeAnswerSize);
    ASSERT_TRUE(worker.send(make(2)));
    ASSERT_EQ(worker.receive(kProbeAnswerSize).size(), kProbeAnswerSize);
    // What each asker had been answered by then is in its socket already.
    for (int i = 0; i < kAskers; ++i) answered[i] += askers[i].receiveFor(0ms).size();
    const std::size_t finished = static_cast<std::size_t>(
        std::count(answered.begin(), answered.end(), kAsks * kProbeAnswerSize));
    EXPECT_LT(finished, static_cast<std::size_t>(kAskers)) << "the make waited for every ask sent before it";
    for (int i = 0; i < kAskers; ++i)
        EXPECT_EQ(answered[i] + askers[i].receive(kAsks * kProbeAnswerSize - answered[i]).size(),
                  kAsks * kProbeAnswerSize) << i;

    service.zelvo.signal(SIGINT);
    EXPECT_EQ(service.zelvo.waitExit(), 0);
}

// UDP hosts from many addresses each send a make, all read at once behind
// another host's heartbeat and probe: the heartbeat is answered as it is
// read and the probe goes before the makes' turns, not after every make
// queued in the socket before them; every make is still answered.
TEST(HostLoad, AUdpHostsHeartbeatAndProbeGoBeforeAFloodOfMakesFromManyAddresses) {
    Service service;
    ASSERT_GT(service.port, 0) << service.zelvo.output();
    // A make changes the model: it runs once the device is ready, as a host sends it.
    ASSERT_TRUE(service.zelvo.waitForOutput("setDeviceParamReady ready", 120s)) << service.zelvo.output();
    const int udpPort = udpPortOf(service.zelvo);
    ASSERT_GT(udpPort, 0) << service.zelvo.output();
    UdpHostClient other("127.0.0.2");
    // The first make teaches the service that makes queue work.
    ASSERT_TRUE(other.sendTo(udpPort, makeScreenFrame(1)));
    ASSERT_EQ(other.receive().size(), kProbeAnswerSize);
    // Few enough that the socket's queue holds them all.
    constexpr int kMakers = 100;
    std::vector<std::unique_ptr<UdpHostClient>> makers;
    for (int i = 0; i < kMakers; ++i)
        makers.push_back(std::make_unique<UdpHostClient>("127.0.1." + std::to_string(1 + i)));

    service.zelvo.signal(SIGSTOP);
    for (int i = 0; i < kMakers; ++i) EXPECT_TRUE(makers[i]->sendTo(udpPort, makeScreenFrame(static_cast<uint16_t>(i + 2))));
    EXPECT_TRUE(other.sendTo(udpPort, kHeartbeatFrame));
    EXPECT_TRUE(other.sendTo(udpPort, kProbe));
    service.zelvo.signal(SIGCONT);
    EXPECT_EQ(other.receive(), kHeartbeatFrame);
    EXPECT_EQ(other.receive().size(), kProbeAnswerSize);
    // What the makers had been answered by then is in their sockets already.
    std::vector<bool> answered(kMakers, false);
    for (int i = 0; i < kMakers; ++i) answered[i] = makers[i]->receive(0ms).size() == kProbeAnswerSize;
    EXPECT_LT(std::count(answered.begin(), answered.end(), true), kMakers)
        << "the heartbeat and the probe waited for every make read before them";
    for (int i = 0; i < kMakers; ++i)
        if (!answered[i]) EXPECT_EQ(makers[i]->receive().size(), kProbeAnswerSize) << i;

    service.zelvo.signal(SIGINT);
    EXPECT_EQ(service.zelvo.waitExit(kExitAfterMakes), 0);
}

// SIGINT while the power-on job waits for the bridge and the FPGA: the job
// leaves its waits at once, so the service ends after the main loop's own
// pause of one second (about two seconds in all otherwise at least four).
// How soon the exit comes is a figure for a benchmark, not a test: on a busy
// machine any limit fails now and then. That the start-up was left, not waited
// out, shows the stop reached it.
TEST(HostLoad, SigintDuringStartUpLeavesTheStartUpAndExits) {
    Service service;
    ASSERT_GT(service.port, 0) << service.zelvo.output();
    ASSERT_TRUE(service.zelvo.waitForOutput("load param faild, init default param!")) << service.zelvo.output();
    service.zelvo.signal(SIGINT);
    EXPECT_EQ(service.zelvo.waitExit(), 0);
    EXPECT_NE(service.zelvo.output().find("the service is stopping, start-up left"), std::string::npos);
    EXPECT_EQ(service.zelvo.output().find("setDeviceParamReady ready"), std::string::npos);
}
