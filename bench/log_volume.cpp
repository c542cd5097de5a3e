// Log the running service writes (Release build), on a fresh service made
// to hold 255 screens (254 made by a host, back to back):
// - one preset capture (100705) into an existing slot of screen 0;
// - one capture into each of the 255 screens;
// - 1000 identical refused captures (a slot that does not exist), back to back.
// Each case ends when no job of the device is busy and the log has not grown
// for 5 s (the save that follows a change comes 3 s after it); prints the bytes and lines the log grew by. The
// log is read from the console output, which holds the same lines as the
// rotating log and is written line by line (the rotating log is buffered).
//
//   bench_log_volume [path/to/zelvo] [--show]   (--show prints the lines of the last three cases)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/DeviceSettle.h"
#include "bench/support/HostCommands.h"
#include "bench/support/Loopback.h"
#include "bench/support/ServiceProcess.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr const char* kLog = "/zelvo.out";

// 100705: capture screen `group`'s layers into preset `id`.
Bytes capture(uint8_t group, uint16_t id) {
    return bench::command(0x100705, {group, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0});
}

struct LogSize {
    uintmax_t bytes = 0;
    size_t lines = 0;
};

bool g_show = false;

// The log's bytes and lines so far.
LogSize logSize(const std::string& root) {
    LogSize size;
    std::ifstream in(root + kLog, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        size.bytes += line.size() + 1;
        ++size.lines;
    }
    return size;
}

void waitForQuietLog(const std::string& root) {
    std::error_code ec;
    uintmax_t last = std::filesystem::file_size(root + kLog, ec);
    auto stableSince = std::chrono::steady_clock::now();
    const auto deadline = stableSince + 600s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        const uintmax_t now = std::filesystem::file_size(root + kLog, ec);
        if (now != last) {
            last = now;
            stableSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - stableSince >= 5s) {
            return;
        }
    }
}

// Sends the frames on one connection, then waits for the device's jobs and the log to go quiet;
// prints what the log grew by.
bool runCase(const char* label, const bench::ServiceProcess& service, int port, const std::vector<Bytes>& frames,
             bool show = false) {
    const int fd = bench::connectLoopback(port, 5);
    if (fd < 0) return false;
    const LogSize before = logSize(service.root());
    for (const Bytes& frame : frames) {
        if (!bench::sendAll(fd, frame)) {
            std::fprintf(stderr, "could not send\n");
            ::close(fd);
            return false;
        }
    }
    bench::settleDevice(port, [&service] { waitForQuietLog(service.root()); });
    ::close(fd);
    const LogSize after = logSize(service.root());
    std::printf("%-40s %9ju bytes %7zu lines of log\n", label, after.bytes - before.bytes, after.lines - before.lines);
    if (show) {
        std::ifstream in(service.root() + kLog, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(before.bytes));
        std::string line;
        while (std::getline(in, line)) std::printf("    %s\n", line.c_str());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string binary = bench::defaultServiceBinary(argv[0]);
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--show") {
            g_show = true;
        } else {
            binary = argv[i];
        }
    }
    bench::ServiceProcess service;
    const int port = bench::startReadyService(service, binary);
    if (port < 0) return 1;
    std::vector<Bytes> frames(254, bench::makeScreen());
    if (!runCase("make 254 screens", service, port, frames)) return 1;
    if (!runCase("one capture (255 screens)", service, port, {capture(0, 1)}, g_show)) return 1;
    frames.clear();
    for (int group = 0; group < 255; ++group) frames.push_back(capture(static_cast<uint8_t>(group), 2));
    if (!runCase("one capture on each of 255 screens", service, port, frames)) return 1;
    frames.assign(1000, capture(0, 400));
    if (!runCase("1000 identical refused captures", service, port, frames, g_show)) return 1;
    return 0;
}
