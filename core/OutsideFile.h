#pragma once
// Copies of files that come from outside the service (platform/OutsideFile.h
// opens them: no link, a regular file within its bound): within that bound
// and the target's free space, ending as soon as the service stops. Every
// refusal is logged, naming the caller and the reason, within the rate limit
// of each caller and kind of failure. Thread-safe.
#include <cstdint>
#include <string>

#include "platform/OutsideFile.h"

namespace zelvo {

class Md5Context;

using platform::SOutsidePath;

// Copies the file onto `target` (created or truncated, never through a
// link; removed again when the copy fails; left as it is when it is the
// source itself). 0, or an errno logged with `who`: those of
// openOutsideFile, ENOSPC when it does not fit the target's free space,
// ECANCELED when the service stops, EAGAIN when the source was written, cut,
// grown or replaced while it was read (copyOutsideBytes), or that of a
// failed read or write.
// `atSource` tells whether the source was at fault. `digest` (core/Md5.h),
// when given, takes every byte copied, as it is read.
int copyOutsideFile(const SOutsidePath& source, const std::string& target, uint64_t maxBytes, const char* who,
                    bool* atSource = nullptr, Md5Context* digest = nullptr);

// Replaces `target` with the file through `temp` beside it: copied there,
// flushed, renamed over the target and the folder flushed, so a failed,
// refused or killed copy leaves the target as it was, and a target is
// never half written. A target that is no regular file (a device) is
// written in place. Errors as copyOutsideFile; `temp` never stays.
int replaceWithOutsideFile(const SOutsidePath& source, const std::string& target, const std::string& temp,
                           uint64_t maxBytes, const char* who, bool* atSource = nullptr, Md5Context* digest = nullptr);

// Copies what `in` holds onto the open `out`, at most `maxBytes` (EFBIG
// when the file grew past them), ending with ECANCELED when the service
// stops. The bytes are those of one state of the file: EAGAIN when its
// identity (size, times, inode: a rename over its name changes its times
// too) differs after the copy from what it was before (a file written
// within the file clock's last tick is read once the clock has passed it,
// at most a few milliseconds later, so no write during the copy goes
// unseen). 0 or an errno, nothing logged; `readFailed` tells a failed read
// or a changed `in` from a failed write. With `out` -1 the bytes are only
// read (into `digest`).
int copyOutsideBytes(int in, uint64_t maxBytes, int out, bool* readFailed = nullptr, Md5Context* digest = nullptr);

}  // namespace zelvo
