// Subtitle measures (0x10300d) that name uploaded fonts in turn, on the
// running service. Starts the built `zelvo` on a temporary data root and
// copies a font (the largest installed CJK face unless given) under 12
// names into the web font folder, more than the 8 the service keeps loaded,
// so every measure of a host cycling through them reads and parses its
// font. Then, 10 s a case:
//   - quiet: only the probe host;
//   - one host: one connection sends measures cycling the 12 fonts as fast
//     as the service takes them (a thread reads the answers);
//   - eight hosts: eight connections do so.
// For each: the probe host's wait (a 0x103002 check asked every 20 ms on its
// own connection) p50 / p99 / worst, the service's CPU seconds and the
// measures answered.
//
//   bench_subtitle_fonts [path/to/zelvo] [path/to/font]
//
// Figures from a sanitizer build are not those of a release build.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/Loopback.h"
#include "bench/support/ServiceProcess.h"
#include "bench/support/Timing.h"
#include "tests/protocol/HostFrames.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr int kFonts = 12;
constexpr auto kCase = 10s;

// The header's flags ask for the immediate answer.
Bytes asking(uint32_t code, const Bytes& payload, uint16_t serial) {
    return hostframes::frame({.mainType = uint16_t(code >> 8), .subCmd = uint8_t(code), .serial = serial}, payload);
}

// An SSetOGSubtitle record: "Hello 汉字" at 80 % of a 500 x 64 display in `face`.
Bytes subtitle(const std::string& face) {
    Bytes p(1188, 0);
    std::memcpy(&p[6], face.data(), std::min<size_t>(face.size(), 63));
    p[70] = 80;
    const char text[] = "Hello \xBA\xBA\xD7\xD6";
    std::memcpy(&p[100], text, sizeof text - 1);
    p[1144] = 500 & 0xFF;
    p[1145] = 500 >> 8;
    p[1146] = 64;
    return p;
}

std::string fontName(int i) { return "upload" + std::to_string(i) + ".ttc"; }

// One host flooding measures in turn through the fonts until `stop`.
struct SFlooder {
    int fd = -1;
    std::atomic<uint64_t> answered{0};
    std::thread writer, reader;

    void start(int port, const std::atomic<bool>& stop) {
        fd = bench::connectLoopback(port, 1);
        if (fd < 0) return;
        writer = std::thread([this, &stop] {
            for (uint16_t i = 0; !stop; ++i)
                if (!bench::sendAll(fd, asking(0x10300d, subtitle(fontName(i % kFonts)), i))) return;
        });
        reader = std::thread([this, &stop] {
            uint8_t buffer[4096];
            uint64_t bytes = 0;
            while (!stop) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n == 0) return;
                if (n > 0) bytes += static_cast<uint64_t>(n);
                answered = bytes / 36;
            }
        });
    }
    void join() {
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (writer.joinable()) writer.join();
        if (reader.joinable()) reader.join();
        if (fd >= 0) ::close(fd);
    }
};

void runCase(const char* name, int flooders, int port, bench::ServiceProcess& service) {
    std::atomic<bool> stop{false};
    std::vector<SFlooder> hosts(static_cast<size_t>(flooders));
    const double cpuBefore = service.cpuSeconds();
    for (SFlooder& h : hosts) h.start(port, stop);
    const int probe = bench::connectLoopback(port, 30);
    std::vector<double> waits;
    const Bytes check = asking(0x103002, subtitle("wqy-microhei.ttc"), 0x0777);
    const auto end = bench::Clock::now() + kCase;
    bool lost = probe < 0;
    while (!lost && bench::Clock::now() < end) {
        const auto start = bench::Clock::now();
        uint8_t answer[36];
        if (!bench::sendAll(probe, check) || !bench::readExactly(probe, answer, sizeof answer)) {
            lost = true;
            break;
        }
        waits.push_back(bench::msSince(start));
        std::this_thread::sleep_for(20ms);
    }
    stop = true;
    uint64_t answered = 0;
    for (SFlooder& h : hosts) {
        h.join();
        answered += h.answered;
    }
    if (probe >= 0) ::close(probe);
    const double cpu = service.cpuSeconds() - cpuBefore;
    bench::printSummary(std::string(name) + (lost ? " (probe lost)" : ""), bench::summarize(waits));
    std::printf("      service CPU %.2f s in %.0f s, %llu measures answered\n", cpu,
                std::chrono::duration<double>(kCase).count(), static_cast<unsigned long long>(answered));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string binary = argc > 1 ? argv[1] : bench::defaultServiceBinary(argv[0]);
    const std::string font = argc > 2 ? argv[2] : "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
    bench::ServiceProcess service;
    const int port = bench::startReadyService(service, binary);
    if (port < 0) return 1;
    const std::string web = service.root() + "/data/local/web/fonts";
    std::filesystem::create_directories(web);
    for (int i = 0; i < kFonts; ++i) std::filesystem::copy_file(font, web + "/" + fontName(i));
    std::printf("%d uploads of %s (%ju bytes); probe: a 0x103002 check every 20 ms\n", kFonts, font.c_str(),
                static_cast<uintmax_t>(std::filesystem::file_size(font)));
    runCase("quiet", 0, port, service);
    runCase("one host cycling fonts", 1, port, service);
    runCase("eight hosts cycling fonts", 8, port, service);
    return 0;
}
