#pragma once
// The benchmark process itself: its peak memory, its data root, and one case
// run in a child process of its own (on a fresh data root), so each peak
// memory figure is that case's alone.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/DeviceRoot.h"

namespace bench {

inline long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The process's data root for its lifetime: "<temporary folder>/<name>",
// emptied first; removed when the object goes.
class FreshDataRoot {
public:
    explicit FreshDataRoot(const std::string& name)
        : m_path((std::filesystem::temp_directory_path() / name).string()) {
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
        platform::setDataRootForTesting(m_path);
    }
    ~FreshDataRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    FreshDataRoot(const FreshDataRoot&) = delete;
    FreshDataRoot& operator=(const FreshDataRoot&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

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
