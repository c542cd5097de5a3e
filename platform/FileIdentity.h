#pragma once
// What a file is at one moment: its device, inode, size and the times of its
// last write and last change. Another file under the same name, or the same
// file written to, renamed or truncated, has another identity, so whatever was
// learnt by reading a file (its checksum, a loaded font) can be kept and
// reused while the identity stays the same. Thread-safe (no state).
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct SFileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;

    SFileIdentity() = default;
    explicit SFileIdentity(const struct stat& st);
    bool operator==(const SFileIdentity&) const = default;

    // A write at or after `sinceNs` (a fileClockNs() reading) gives the file
    // another identity. A write within the same tick of the file clock as
    // the last one may leave the times alone: until the clock has moved past
    // them, the identity does not show every write.
    bool showsWritesSince(int64_t sinceNs) const { return modifiedNs < sinceNs && changedNs < sinceNs; }
};

// The identity of the regular file `path` names itself (a link is not
// followed); none for anything else or a missing file.
std::optional<SFileIdentity> regularFileIdentity(const std::string& path);

// The clock file times are taken from, as coarse as they are.
int64_t fileClockNs();
// Waits until the file clock has passed the times of `identity`: at most a
// tick of that clock (a few milliseconds), never more than 100 ms.
void waitForFileClockPast(const SFileIdentity& identity);

}  // namespace platform
