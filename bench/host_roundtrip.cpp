// Host round trip through the running service: one loopback TCP connection,
// a probe command (0x0402/05, answer wanted) in, its 36-byte immediate answer
// out, one frame at a time. Starts the built `zelvo` on a temporary data root
// and prints frames per second and the p50 / p99 / max round-trip latency.
// In the same run it times the floor: a plain loopback TCP ping-pong of the
// same sizes (16 bytes out, 36 back) against a thread of this program, and
// prints the service's figures as multiples of it. Last, the same probe
// from one TCP host while another host resets the device over UDP (each
// reset's parameter push waits about 75 ms on the FPGA): the probes of the
// first half second after each reset.
//
//   bench_host_roundtrip [path/to/zelvo] [frames]
//
// Figures from a sanitizer build are not those of a release build.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/Loopback.h"
#include "bench/support/ServiceProcess.h"
#include "bench/support/Timing.h"

namespace {

using bench::Clock;
using bench::readExactly;

const uint8_t kProbe[16] = {0x02, 0x04, 0x05, 0x10, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x04, 0x00, 0xE5, 0x34, 0x12, 0x00, 0x00};


struct Figures {
    std::vector<double> latencyUs;  // sorted
    double seconds = 0;
    bool ok = false;
};

// `frames` probes one at a time on `fd`, each waiting for its 36-byte answer,
// after a warm-up of 500.
Figures pingPong(int fd, int frames) {
    Figures figures;
    uint8_t answer[36];
    bool ok = true;
    for (int i = 0; i < 500 && ok; ++i)
        ok = ::send(fd, kProbe, sizeof kProbe, 0) == sizeof kProbe && readExactly(fd, answer, sizeof answer);
    figures.latencyUs.reserve(static_cast<size_t>(frames));
    const auto start = Clock::now();
    for (int i = 0; i < frames && ok; ++i) {
        const auto t0 = Clock::now();
        ok = ::send(fd, kProbe, sizeof kProbe, 0) == sizeof kProbe && readExactly(fd, answer, sizeof answer);
        figures.latencyUs.push_back(bench::usSince(t0));
    }
    figures.seconds = bench::msSince(start) / 1000;
    figures.ok = ok && answer[0] == 0xEF;
    std::sort(figures.latencyUs.begin(), figures.latencyUs.end());
    return figures;
}

// The floor: a loopback TCP server thread that answers every 16 bytes with
// 36 bytes shaped like the probe's answer, nothing else.
Figures measureFloor(int frames) {
    int port = 0;
    const int listener = bench::listenLoopback(port);
    std::thread server([listener] {
        int fd = ::accept(listener, nullptr, nullptr);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        uint8_t request[sizeof kProbe];
        uint8_t answer[36] = {0xEF};
        while (readExactly(fd, request, sizeof request))
            if (::send(fd, answer, sizeof answer, 0) != sizeof answer) break;
        ::close(fd);
    });
    Figures figures;
    int fd = bench::connectLoopback(port);
    if (fd >= 0) {
        figures = pingPong(fd, frames);
        ::close(fd);
    }
    server.join();
    ::close(listener);
    return figures;
}

// Probes on `fd` during the first half second after each of `resets` factory
// resets (every option kept) that a UDP host sends to `udpPort`; each reset
// waits for the end of the one before (its job runs some seconds).
Figures duringResets(bench::ServiceProcess& service, int fd, int udpPort, int resets) {
    // Byte 11: the checksum flag and the low 7 bits of the byte sum.
    const uint8_t reset[20] = {0x51, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0xA5, 0x21, 0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00};
    Figures figures;
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(udpPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = udp >= 0;
    uint8_t answer[36];
    for (int r = 0; r < resets && ok; ++r) {
        ok = ::sendto(udp, reset, sizeof reset, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof reset;
        const auto start = Clock::now();
        while (ok && bench::msSince(start) < 500) {
            const auto t0 = Clock::now();
            ok = ::send(fd, kProbe, sizeof kProbe, 0) == sizeof kProbe && readExactly(fd, answer, sizeof answer);
            figures.latencyUs.push_back(bench::usSince(t0));
        }
        figures.seconds += bench::msSince(start) / 1000;
        // The job logs this line just before it ends; the next reset would find it busy before.
        const std::string done = "resertFactorySettingInfo: bSaveIp";
        ok = ok && service.waitForOutput(
                       [&](const std::string& out) {
                           int seen = 0;
                           for (size_t at = out.find(done); at != std::string::npos; at = out.find(done, at + 1))
                               ++seen;
                           return seen > r;
                       },
                       std::chrono::seconds(60));
    }
    if (udp >= 0) ::close(udp);
    figures.ok = ok && !figures.latencyUs.empty();
    std::sort(figures.latencyUs.begin(), figures.latencyUs.end());
    return figures;
}

void print(const char* title, Figures& f, int frames) {
    std::printf("%s, %d frames one at a time\n", title, frames);
    std::printf("  frames/s : %.0f\n", frames / f.seconds);
    std::printf("  p50      : %.1f us\n", bench::percentile(f.latencyUs, 0.50));
    std::printf("  p99      : %.1f us\n", bench::percentile(f.latencyUs, 0.99));
    std::printf("  max      : %.1f us\n", f.latencyUs.back());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string binary = argc > 1 ? argv[1] : bench::defaultServiceBinary(argv[0]);
    const int frames = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20000;

    bench::ServiceProcess process;
    const int udpPort = bench::freeLoopbackPort(SOCK_DGRAM);
    if (!process.start(binary, {std::to_string(udpPort)})) return 1;
    const int tcpPort = process.waitForTcpPort("main thread enter: ", std::chrono::seconds(15));
    if (tcpPort <= 0) {
        std::fprintf(stderr, "service did not start:\n%s\n", process.output().c_str());
        return 1;
    }
    Figures floor = measureFloor(frames);
    Figures service;
    int fd = bench::connectLoopback(tcpPort);
    if (fd >= 0) {
        service = pingPong(fd, frames);
        ::close(fd);
    }
    if (!floor.ok || !service.ok) {
        std::fprintf(stderr, "round trip failed (floor %s, service after %zu frames)\n", floor.ok ? "ok" : "failed",
                     service.latencyUs.size());
        return 1;
    }
    print("floor: plain loopback TCP ping-pong, 16 bytes out, 36 back", floor, frames);
    print("service: probe round trip over loopback TCP", service, frames);
    std::printf("service / floor\n");
    std::printf("  p50      : %.2f x\n",
                bench::percentile(service.latencyUs, 0.50) / bench::percentile(floor.latencyUs, 0.50));
    std::printf("  p99      : %.2f x\n",
                bench::percentile(service.latencyUs, 0.99) / bench::percentile(floor.latencyUs, 0.99));

    constexpr int kResets = 3;
    Figures resets;
    fd = process.waitForLine("setDeviceParamReady ready", std::chrono::seconds(60)) ? bench::connectLoopback(tcpPort)
                                                                                      : -1;
    if (fd >= 0) {
        resets = duringResets(process, fd, udpPort, kResets);
        ::close(fd);
    }
    if (!resets.ok) {
        std::fprintf(stderr, "round trip during resets failed after %zu frames\n", resets.latencyUs.size());
        return 1;
    }
    const int count = static_cast<int>(resets.latencyUs.size());
    char title[96];
    std::snprintf(title, sizeof title, "service: probe round trip while a UDP host resets the device (%d resets)",
                  kResets);
    print(title, resets, count);
    return 0;
}
