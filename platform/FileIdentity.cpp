/*
 * Reads a file's identity from lstat and compares its times with the clock the kernel stamps files
 * from, both as nanoseconds since the epoch.
 */
#include "platform/FileIdentity.h"

#include <time.h>

#include <chrono>
#include <thread>

namespace platform {

namespace {
int64_t nanoseconds(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
}  // namespace

SFileIdentity::SFileIdentity(const struct stat& st)
    : device(st.st_dev), inode(st.st_ino), size(st.st_size), modifiedNs(nanoseconds(st.st_mtim)),
      changedNs(nanoseconds(st.st_ctim)) {}

std::optional<SFileIdentity> regularFileIdentity(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return SFileIdentity(st);
}

int64_t fileClockNs() {
    // The kernel stamps files from the coarse wall clock.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return nanoseconds(now);
}

// Polls every millisecond. The deadline uses the steady clock, so setting the wall clock cannot
// stretch it; for a file dated in the future the wait simply ends after 100 ms.
void waitForFileClockPast(const SFileIdentity& identity) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (!identity.showsWritesSince(fileClockNs()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace platform
