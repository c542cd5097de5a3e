#pragma once
// Helpers shared by the benchmark programs: elapsed milliseconds, the
// process's peak memory, and running one case in a child process of its own
// (on a fresh data root), so each peak memory figure is that case's alone.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/DeviceRoot.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

template <typename F>
void inChild(F&& run) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        char root[] = "/tmp/zelvo-bench-XXXXXX";
        if (mkdtemp(root)) platform::setDataRootForTesting(root);
        run();
        std::fflush(stdout);
        std::filesystem::remove_all(root);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace bench
