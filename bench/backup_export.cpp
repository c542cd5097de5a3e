// Backup exports (0x001c03) on the running service while one host loops
// them. Starts the built `zelvo` on a temporary data root and makes three
// manual backups through the host's own command (0x002002): "a" (idx 0) and
// "c" (idx 1) for the looping host, "b" (idx 2) for the probe host. Then,
// 10 s a case:
//   - quiet: only the probe host;
//   - one host, one backup: host A (127.0.0.2) sends exports of "a" as fast
//     as the service takes them;
//   - one host, two backups: host A alternates "a" and "c".
// The probe host B (127.0.0.3) asks for an export of "b", waits until the
// service logs it handed "b" over (5 s at most, else it counts as refused)
// and asks again. For each case: B's exports done and refused, B's wait
// p50 / p99 / worst, the packages A made the service hand over and their
// bytes, and the service's CPU seconds.
//
//   bench_backup_export [path/to/zelvo]
//
// Figures from a sanitizer build are not those of a release build.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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

constexpr auto kCase = 10s;
constexpr auto kProbeWait = 5s;

Bytes command(uint32_t code, const Bytes& payload, uint16_t serial = 0x0101) {
    return hostframes::frame({.mainType = uint16_t(code >> 8), .subCmd = uint8_t(code), .serial = serial}, payload);
}

Bytes exportOf(uint32_t id) {
    return command(0x001c03, {1, 0, 0, 0, uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)});
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The line the service logs once it handed a package over.
std::string handedOver(const std::string& name, uint32_t idx) {
    return name + "_idx" + std::to_string(idx) + ".zip sucess";
}

// Reads and drops what the service sends a host (its uploads) until `stop`.
void drain(int fd, const std::atomic<bool>& stop) {
    uint8_t buffer[4096];
    while (!stop)
        if (::recv(fd, buffer, sizeof buffer, 0) == 0) return;
}

bool makeBackup(int fd, bench::ServiceProcess& service, const std::string& name, size_t before) {
    Bytes payload(32, 0);
    std::copy(name.begin(), name.end(), payload.begin());
    if (!bench::sendAll(fd, command(0x002002, payload))) return false;
    return service.waitForOutput([&](const std::string& out) { return countOf(out, "request kind 1 end") > before; },
                                 60s);
}

void runCase(const char* name, int flooderIds, int port, bench::ServiceProcess& service, uint64_t packageBytes) {
    std::atomic<bool> stop{false};
    const double cpuBefore = service.cpuSeconds();
    const auto began = bench::Clock::now();
    const std::string before = service.output();
    const size_t aBefore = countOf(before, handedOver("a", 0)) + countOf(before, handedOver("c", 1));
    std::thread writer, reader;
    int flooder = -1;
    if (flooderIds > 0) {
        flooder = bench::connectLoopback(port, 30, "127.0.0.2");
        if (flooder >= 0) {
            writer = std::thread([&] {
                for (uint32_t i = 0; !stop; ++i)
                    if (!bench::sendAll(flooder, exportOf(i % uint32_t(flooderIds)))) return;
            });
            reader = std::thread([&] { drain(flooder, stop); });
        }
    }
    const int probe = bench::connectLoopback(port, 30, "127.0.0.3");
    std::atomic<bool> probeStop{false};
    std::thread probeReader([&] {
        if (probe >= 0) drain(probe, probeStop);
    });
    std::vector<double> waits;
    int refused = 0;
    const auto end = bench::Clock::now() + kCase;
    while (probe >= 0 && bench::Clock::now() < end) {
        const size_t done = countOf(service.output(), handedOver("b", 2));
        const auto start = bench::Clock::now();
        if (!bench::sendAll(probe, exportOf(2))) break;
        const bool ok = service.waitForOutput(
            [&](const std::string& out) { return countOf(out, handedOver("b", 2)) > done; },
            std::chrono::duration_cast<std::chrono::seconds>(kProbeWait));
        if (ok)
            waits.push_back(bench::msSince(start));
        else
            ++refused;
    }
    stop = true;
    if (flooder >= 0) ::shutdown(flooder, SHUT_RDWR);
    if (writer.joinable()) writer.join();
    if (reader.joinable()) reader.join();
    probeStop = true;
    if (probe >= 0) ::shutdown(probe, SHUT_RDWR);
    probeReader.join();
    if (flooder >= 0) ::close(flooder);
    if (probe >= 0) ::close(probe);
    // The flood's exports queued before the stop run out first.
    service.waitForOutput([](const std::string&) { return false; }, 3s);
    const double cpu = service.cpuSeconds() - cpuBefore;
    const double seconds = bench::msSince(began) / 1000;
    const std::string after = service.output();
    const size_t aDone = countOf(after, handedOver("a", 0)) + countOf(after, handedOver("c", 1)) - aBefore;
    bench::printSummary(std::string(name) + ": probe export wait", bench::summarize(waits));
    std::printf("      probe exports done %zu, refused or lost %d; flood exports handed over %zu (%.1f MiB); "
                "service CPU %.2f s in %.1f s\n",
                waits.size(), refused, aDone, double(aDone * packageBytes) / (1 << 20), cpu, seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string binary = argc > 1 ? argv[1] : bench::defaultServiceBinary(argv[0]);
    bench::ServiceProcess service;
    const int port = bench::startReadyService(service, binary);
    if (port < 0) return 1;
    const int maker = bench::connectLoopback(port, 30);
    std::atomic<bool> stop{false};
    std::thread makerReader([&] { drain(maker, stop); });
    bool made = maker >= 0;
    size_t backups = 0;
    for (const char* name : {"a", "c", "b"}) made = made && makeBackup(maker, service, name, backups++);
    stop = true;
    if (maker >= 0) ::shutdown(maker, SHUT_RDWR);
    makerReader.join();
    if (maker >= 0) ::close(maker);
    if (!made) {
        std::fprintf(stderr, "the backups were not made:\n%s\n", service.output().c_str());
        return 1;
    }
    const std::string package = service.root() + "/data/local/videoProcessor/backUpData/manualBackUp/a_idx0.zip";
    std::error_code ec;
    const uint64_t bytes = std::filesystem::file_size(package, ec);
    std::printf("backup package %llu bytes; probe: export of another backup, wait for its hand-over\n",
                static_cast<unsigned long long>(ec ? 0 : bytes));
    runCase("quiet", 0, port, service, bytes);
    runCase("one host looping one backup", 1, port, service, bytes);
    runCase("one host looping two backups", 2, port, service, bytes);
    return 0;
}
