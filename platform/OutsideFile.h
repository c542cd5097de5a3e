#pragma once
// Files that come from outside the service: a U disk, a folder the web
// server fills, an imported package. Whoever made them chose what a path
// names: a link (to /dev/zero, to any file of the system), a FIFO that
// blocks its reader for good, a device, or a file far larger than anything
// the service takes. Such a file is opened here without following a link
// and without blocking, and taken only when it is a regular file within the
// caller's bound. A refusal is told, not logged: a sender can repeat it, and
// the caller logs it within the rate limit (core/OutsideFile.h, which also
// copies such files). No shared state; thread-safe.
#include <cstdint>
#include <string>

namespace platform {

// Where an outside file lies: `relative` below `folder`. The folder is the
// service's own (a mount point, an import folder) and is followed as it is;
// no component of `relative` may be a link or "..", as a folder on the
// disk may be a link too. An empty folder takes `relative` as the whole
// path, only its last component kept from being a link.
struct SOutsidePath {
    std::string folder;
    std::string relative;

    std::string text() const;
};

// Opens the file for reading: the descriptor (the caller's to close), its
// size into `size`; -1 when it is a link, no regular file or larger than
// `maxBytes`, or does not open (errno tells: ELOOP a link, EINVAL no
// regular file, EFBIG too large, EXDEV a ".." in the name), with the line
// that says so ("<path> refused: <reason>") into `refusal`.
int openOutsideFile(const SOutsidePath& path, uint64_t maxBytes, uint64_t& size, std::string& refusal);

}  // namespace platform
