// What the running service costs while nothing happens: starts the built
// `zelvo` on a fresh data root (nothing connected, the emulated FPGA and its
// 10 Hz board detection running), waits for "setDeviceParamReady ready" and a
// settling pause (5 s: the start-up save, 3 s after the last change, is over
// by then), then over a window reads from /proc:
//   - CPU: the process's utime + stime clock ticks (and, finer, the threads'
//     run time from schedstat where the kernel has it), as % of one core;
//   - wakeups: the voluntary context switches of all threads per second
//     (each one a block that ended), also per thread by name;
//   - memory: VmRSS and VmHWM at the end.
//
//   bench_idle_cost [path/to/zelvo] [--seconds N] [--settle N]
//
// The machine should be quiet: other load inflates neither ticks nor
// wakeups much, but a busy scheduler delays the service's timers.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/Loopback.h"
#include "bench/support/ServiceProcess.h"
#include "bench/support/Timing.h"

namespace {

struct ThreadSample {
    std::string name;
    long long ticks = 0;
    long long voluntary = 0;
    long long involuntary = 0;
    long long runNs = -1;  // -1: no schedstat
};

struct Sample {
    long long processTicks = 0;
    std::map<int, ThreadSample> threads;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// utime + stime of a stat file (fields 14 and 15, counted after the name's ')').
long long statTicks(const std::string& stat) {
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

long long statusValue(const std::string& status, const char* key) {
    const auto at = status.find(std::string(key) + ":");
    return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + std::strlen(key) + 1);
}

Sample sample(pid_t pid) {
    Sample s;
    const std::string base = "/proc/" + std::to_string(pid);
    s.processTicks = statTicks(readFile(base + "/stat"));
    DIR* dir = ::opendir((base + "/task").c_str());
    if (!dir) return s;
    while (dirent* entry = ::readdir(dir)) {
        const int tid = std::atoi(entry->d_name);
        if (tid <= 0) continue;
        const std::string task = base + "/task/" + entry->d_name;
        const std::string status = readFile(task + "/status");
        if (status.empty()) continue;  // ended meanwhile
        ThreadSample t;
        t.name = readFile(task + "/comm");
        while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
        t.ticks = statTicks(readFile(task + "/stat"));
        t.voluntary = statusValue(status, "voluntary_ctxt_switches");
        t.involuntary = statusValue(status, "nonvoluntary_ctxt_switches");
        const std::string schedstat = readFile(task + "/schedstat");
        if (!schedstat.empty()) t.runNs = std::atoll(schedstat.c_str());
        s.threads[tid] = t;
    }
    ::closedir(dir);
    return s;
}

struct ThreadCost {
    int tid;
    std::string name;
    long long ticks, voluntary, involuntary, runNs;
};

}  // namespace

int main(int argc, char** argv) {
    std::string binary = bench::defaultServiceBinary(argv[0]);
    double seconds = 30, settle = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::max(1.0, std::atof(argv[++i]));
        } else if (arg == "--settle" && i + 1 < argc) {
            settle = std::max(0.0, std::atof(argv[++i]));
        } else if (!arg.empty() && arg[0] != '-') {
            binary = arg;
        } else {
            std::fprintf(stderr, "usage: %s [path/to/zelvo] [--seconds N] [--settle N]\n", argv[0]);
            return 2;
        }
    }

    bench::ServiceProcess service;
    // UDP on a free port: several runs (or a running service) may share the machine.
    const int udpPort = bench::freeLoopbackPort(SOCK_DGRAM);
    if (!service.start(binary, {std::to_string(udpPort)})) return 1;
    if (!service.waitForLine("setDeviceParamReady ready", std::chrono::seconds(120))) {
        std::fprintf(stderr, "the service did not get ready:\n%s\n", service.output().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));

    const pid_t pid = service.pid();
    const Sample before = sample(pid);
    const auto start = bench::Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Sample after = sample(pid);
    const double window = bench::msSince(start) / 1000.0;
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    if (status.empty()) {
        std::fprintf(stderr, "the service ended during the window:\n%s\n", service.output().c_str());
        return 1;
    }

    // Threads that ended in the window count with what they had at the start
    // (nothing more is known); new ones from zero.
    std::vector<ThreadCost> costs;
    long long voluntary = 0, involuntary = 0, runNs = 0;
    bool haveRunTime = true;
    for (const auto& [tid, now] : after.threads) {
        const auto was = before.threads.find(tid);
        const ThreadSample zero{};
        const ThreadSample& then = was == before.threads.end() ? zero : was->second;
        ThreadCost c{tid, now.name, now.ticks - then.ticks, now.voluntary - then.voluntary,
                     now.involuntary - then.involuntary, now.runNs - std::max(0LL, then.runNs)};
        if (now.runNs < 0) haveRunTime = false;
        voluntary += c.voluntary;
        involuntary += c.involuntary;
        runNs += c.runNs;
        costs.push_back(c);
    }
    std::sort(costs.begin(), costs.end(), [](const ThreadCost& a, const ThreadCost& b) {
        return a.voluntary != b.voluntary ? a.voluntary > b.voluntary : a.ticks > b.ticks;
    });

    const double tick = double(::sysconf(_SC_CLK_TCK));
    const long long ticks = after.processTicks - before.processTicks;
    std::printf("idle cost of %s after \"setDeviceParamReady ready\" + %.0f s, over %.1f s, %zu threads\n",
                binary.c_str(), settle, window, after.threads.size());
    std::printf("  CPU      : %lld ticks = %.3f %% of a core", ticks, 100.0 * ticks / tick / window);
    if (haveRunTime) std::printf("  (run time %.1f ms = %.3f %%)", runNs / 1e6, 100.0 * runNs / 1e9 / window);
    std::printf("\n");
    std::printf("  wakeups  : %.1f /s voluntary switches (%.1f /s involuntary)\n", voluntary / window,
                involuntary / window);
    std::printf("  memory   : VmRSS %lld kB, VmHWM %lld kB\n", statusValue(status, "VmRSS"),
                statusValue(status, "VmHWM"));
    std::printf("  by thread:%8s %6s %10s %12s\n", "tid", "ticks", "wakeups/s", "run ms");
    int quiet = 0;
    for (const ThreadCost& c : costs) {
        if (c.voluntary == 0 && c.ticks == 0 && c.involuntary == 0) {
            ++quiet;
            continue;
        }
        std::printf("    %-16s %6d %6lld %10.1f %12.2f\n", c.name.c_str(), c.tid, c.ticks, c.voluntary / window,
                    c.runNs / 1e6);
    }
    std::printf("    (%d more threads never woke)\n", quiet);
    return 0;
}
