#pragma once
// Writes that a power cut or kill -9 cannot leave half done: the bytes go to a
// temporary name in the target's own directory, are flushed to storage and
// renamed over the target, then the directory itself is flushed. Temporary
// names start with "." and hold neither "json" nor "zip", so no finder of the
// parameter tree or the package directory takes them for a file. No state.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/FileUtils.h"
#include "core/OutsideFile.h"

namespace zelvo {

// A fresh temporary path in the directory of `target`, unique in this process.
std::string durableTempPath(const std::string& target, std::string_view tag);
// `mode` is the new file's mode (before the umask).
bool writeFileDurably(const std::string& path, std::string_view bytes, unsigned mode = 0644);
// Flushes the file, renames it and flushes the directory of the target.
bool renameDurably(const std::string& source, const std::string& target);
// Removes the temporary files a killed writer left in the directory.
void removeStaleTempFiles(const std::string& dir);
// Copies a file from outside (core/OutsideFile.h: never through a link, a
// regular file of at most `maxBytes` that fits the target's free space,
// left when the service stops) over `target` through a temporary file
// beside it, so the target is the old file or the new one, whole. Makes
// the target's folder. 0, or the errno of the step that failed (logged
// with `who`): ELOOP a link, EINVAL no regular file, EFBIG too large,
// ENOSPC no room, ECANCELED the service stops.
int copyFileDurably(const SOutsidePath& source, const std::string& target, uint64_t maxBytes, const char* who);

}  // namespace zelvo
