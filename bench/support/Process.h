#pragma once
// The benchmark process itself: its peak memory, and one case run in a child
// process of its own (on a fresh data root), so each peak memory figure is
// that case's alone.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/DeviceRoot.h"

namespace bench {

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
