/*
 * Appends each frame as a line of hex text to a log file that one process-wide LogFile holds open.
 * The line is built before the mutex is taken; under it, append opens the file if needed, rotates
 * it if the line would not fit, and writes. The functions ending in Locked count on the caller
 * holding that mutex.
 */
#include "platform/FpgaFrameLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "platform/DeviceRoot.h"

namespace platform {
namespace {

constexpr size_t kCommandOffset = 16;
constexpr uint8_t kDetectionCommand = 0x09;

struct LogFile {
    std::mutex mutex;
    std::string path;  // of the open descriptor
    int fd = -1;
    uint64_t size = 0;

    // Opens (again) when the data root changed or the file was rotated.
    bool openLocked(const std::string& wanted) {
        if (fd >= 0 && path == wanted) return true;
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(wanted).parent_path(), ec);
        fd = ::open(wanted.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        path = wanted;
        struct stat st {};
        // What an existing file already holds counts towards the rotation limit.
        size = (fd >= 0 && ::fstat(fd, &st) == 0) ? static_cast<uint64_t>(st.st_size) : 0;
        return fd >= 0;
    }

    // The descriptor must be -1 before openLocked, which would otherwise take the closed one for
    // the current file. If the rename fails, the old file is opened again and appended to.
    void rotateLocked() {
        ::close(fd);
        fd = -1;
        std::error_code ec;
        std::filesystem::rename(path, path + ".1", ec);
        openLocked(path);
    }
};

LogFile& logFile() {
    // Never destroyed: output threads may still write while the process ends.
    static LogFile* file = new LogFile();
    return *file;
}

}  // namespace

std::string FpgaFrameLog::path() { return dataRoot() + "/platform/fpga-frames.log"; }

// The command sits at offset 16, so a frame needs at least 17 bytes to match.
bool FpgaFrameLog::isDetectionRequest(std::span<const uint8_t> frame) {
    return frame.size() > kCommandOffset && frame[0] == 1 && frame[kCommandOffset] == kDetectionCommand;
}

void FpgaFrameLog::append(const char* link, std::span<const uint8_t> frame) {
    // Only a PC data root has a place for it (never the device's own "/").
    if (frame.empty() || isDetectionRequest(frame) || !isPcRoot()) return;
    static const char kHex[] = "0123456789abcdef";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    char head[48];
    const int n = std::snprintf(head, sizeof head, "%lld %s ", static_cast<long long>(ms), link);
    std::string line(head, n > 0 ? static_cast<size_t>(n) : 0);
    line.reserve(line.size() + frame.size() * 2 + 1);
    for (uint8_t b : frame) {
        // The high half goes first: 0xA7 becomes "a7".
        line.push_back(kHex[b >> 4]);
        line.push_back(kHex[b & 0xF]);
    }
    line.push_back('\n');

    LogFile& file = logFile();
    std::lock_guard<std::mutex> lock(file.mutex);
    if (!file.openLocked(path())) return;
    // An empty file is not rotated, even for a line longer than the limit.
    if (file.size + line.size() > kRotateBytes && file.size > 0) {
        file.rotateLocked();
        if (file.fd < 0) return;
    }
    const ssize_t written = ::write(file.fd, line.data(), line.size());
    if (written > 0) file.size += static_cast<uint64_t>(written);
}

}  // namespace platform
