// Imports of files from outside, each on a fresh service (Release build):
// a U disk whose listed ".rcvcmd" file is swapped, before the import
// (008601), for a sparse file of 3 GiB, a link to /dev/zero or a FIFO no one
// writes; and a firmware package of 1 GiB (sparse) imported from the disk
// (00a101). For each: how long until the import refused the file (its log
// line) or, for the package, SIGINT sent while it is copied, and then the
// seconds from SIGINT to the service's exit, and the CPU seconds it used.
// Last, a host repeating the web import (001c01) of an unchanged package on
// one connection (256 MiB 20 times; 64 chip blocks 200 times): the bytes the
// service read, its CPU seconds and the log it wrote until the imports ended.
//
//   bench_outside_import [path/to/zelvo]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/DeviceSettle.h"
#include "bench/support/Loopback.h"
#include "bench/support/ServiceProcess.h"
#include "bench/support/Timing.h"
#include "platform/HostFrameBytes.h"
#include "tests/support/FwPackageBuilder.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UDiskPlug.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class ESwap { Huge, ZeroLink, Fifo };

void send(int port, uint16_t mainType, uint8_t sub, const std::vector<uint8_t>& payload) {
    const int fd = bench::connectLoopback(port, 10);
    bench::sendAll(fd, platform::hostFrame(mainType, sub, payload.data(), payload.size()));
    std::this_thread::sleep_for(100ms);  // handled before the connection goes
    ::close(fd);
}

int rcvCase(const std::string& binary, const char* label, ESwap swap) {
    bench::ServiceProcess service;
    const int port = bench::startReadyService(service, binary);
    if (port < 0) return 1;
    zelvotest::UDiskPlug disk(service.root());
    const std::string file = disk.folder() + "/rcvcmd/swapped.rcvcmd";
    fs::create_directories(disk.folder() + "/rcvcmd");
    { std::FILE* f = std::fopen(file.c_str(), "w"); std::fputs("send 01\n", f); std::fclose(f); }
    if (!disk.plug() || !service.waitForLine("m_rcvFileNameInUdisk size = 1", 60s)) {
        std::fprintf(stderr, "the U disk was not listed\n");
        return 1;
    }
    fs::remove(file);
    switch (swap) {
        case ESwap::Huge: {
            std::FILE* f = std::fopen(file.c_str(), "w");
            std::fclose(f);
            if (::truncate(file.c_str(), 3ll << 30) != 0) return 1;
            break;
        }
        case ESwap::ZeroLink: fs::create_symlink("/dev/zero", file); break;
        case ESwap::Fifo: ::mkfifo(file.c_str(), 0644); break;
    }
    const double cpu0 = service.cpuSeconds();
    const auto t0 = bench::Clock::now();
    send(port, 0x0086, 0x01, {});
    const bool refused = service.waitForLine("swapped.rcvcmd not imported", 30s);
    const double refusedMs = bench::msSince(t0);
    const double cpu = service.cpuSeconds() - cpu0;
    const double exit = service.stopSeconds();
    std::printf("  %-34s %s after %7.1f ms (CPU %.2f s), SIGINT to exit %.2f s\n", label,
                refused ? "refused" : "NOT refused", refusedMs, cpu, exit);
    return 0;
}

int packageCase(const std::string& binary) {
    bench::ServiceProcess service;
    const int port = bench::startReadyService(service, binary);
    if (port < 0) return 1;
    zelvotest::UDiskPlug disk(service.root());
    const std::string file = disk.folder() + "/big.fw";
    { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
    if (::truncate(file.c_str(), 1ll << 30) != 0) return 1;
    if (!disk.plug() || !service.waitForLine("m_rcvFileNameInUdisk size = ", 60s)) {
        std::fprintf(stderr, "the U disk was not listed\n");
        return 1;
    }
    std::this_thread::sleep_for(1s);
    send(port, 0x00a1, 0x01, {0, 0, 0});
    if (!service.waitForLine("U disk update file path is:", 30s)) {
        std::fprintf(stderr, "the import did not start\n");
        return 1;
    }
    std::this_thread::sleep_for(300ms);  // well into the copy
    const double exit = service.stopSeconds();
    const bool left = service.output().find("left: the service stops") != std::string::npos;
    std::printf("  %-34s SIGINT during the copy: exit after %.2f s%s\n", "1 GiB package from the disk", exit,
                left ? " (the copy was left)" : "");
    return 0;
}

// A host repeating the web import (001c01) of an unchanged package `imports`
// times on one connection; once no device job is busy and the log is quiet,
// block 0x78's processing result (bytes 29-30, 0 accepted), the bytes the
// service read, its CPU seconds and the log it wrote.
int repeatedWebImportCase(const std::string& binary, const char* label, const zelvotest::FwPackageBuilder& package,
                          int imports) {
    bench::ServiceProcess service;
    const int port = bench::startReadyService(service, binary);
    if (port < 0) return 1;
    const std::string file = service.root() + "/data/local/web/upgrade/upgrade.fw";
    fs::create_directories(fs::path(file).parent_path());
    if (!package.writeTo(file)) return 1;
    std::vector<uint8_t> burst;
    const uint8_t notice[] = {0, 1, 0};  // a firmware package
    for (int i = 0; i < imports; ++i) {
        const std::vector<uint8_t> frame = platform::hostFrame(0x001c, 0x01, notice, sizeof notice);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    const size_t log0 = service.output().size();
    const size_t lines0 = zelvotest::countOccurrences(service.output(), "\n");
    const double cpu0 = service.cpuSeconds();
    const uint64_t read0 = zelvotest::processIoCount(service.pid(), "rchar:").value_or(0);
    const auto t0 = bench::Clock::now();
    bench::Host host(false, port, 0);
    host.setTimeout(600);
    const bool sent = host.send(burst);
    // Imports run side by side, after the host's turn.
    bench::settleDevice(host, [&service] {
        size_t last = service.output().size();
        for (auto quietSince = bench::Clock::now(); bench::msSince(quietSince) < 2000;) {
            std::this_thread::sleep_for(100ms);
            if (const size_t now = service.output().size(); now != last) {
                last = now;
                quietSince = bench::Clock::now();
            }
        }
    });
    const auto progress = sent ? host.ask(bench::blockReadRequest(0x78), {0xF1}, 8 + 33) : std::nullopt;
    const bool accepted = progress && ((*progress)[8 + 29] | (*progress)[8 + 30] << 8) == 0;
    const double ms = bench::msSince(t0);
    const double cpu = service.cpuSeconds() - cpu0;
    const uint64_t read = zelvotest::processIoCount(service.pid(), "rchar:").value_or(0) - read0;
    const std::string out = service.output();
    std::printf("  %-40s %s in %8.1f ms: read %.1f MB (%.1f MB a request), CPU %.2f s, log %zu bytes %zu lines\n",
                label, accepted ? "accepted" : "NOT accepted", ms, double(read) / 1e6, double(read) / 1e6 / imports,
                cpu, out.size() - log0, zelvotest::countOccurrences(out, "\n") - lines0);
    return accepted ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string binary = argc > 1 ? argv[1] : bench::defaultServiceBinary(argv[0]);
    std::printf("imports of files from outside\n");
    int failed = 0;
    failed += rcvCase(binary, "rcvcmd swapped for 3 GiB (sparse)", ESwap::Huge);
    failed += rcvCase(binary, "rcvcmd swapped for a /dev/zero link", ESwap::ZeroLink);
    failed += rcvCase(binary, "rcvcmd swapped for a FIFO", ESwap::Fifo);
    failed += packageCase(binary);
    {
        zelvotest::FwChipImage chip;
        chip.patternSize = 256ull << 20;
        zelvotest::FwPackageBuilder package;
        package.chip(chip);
        failed += repeatedWebImportCase(binary, "20 web imports of one 256 MiB package", package, 20);
    }
    {
        zelvotest::FwPackageBuilder package;
        for (int i = 0; i < 64; ++i) {
            zelvotest::FwChipImage chip;
            chip.chipIdx = static_cast<uint8_t>(i);
            chip.data.assign(16, static_cast<uint8_t>(i));
            package.chip(chip);
        }
        failed += repeatedWebImportCase(binary, "200 web imports of a 64-block package", package, 200);
    }
    return failed ? 1 : 0;
}
