#pragma once
// Writes that a power cut or kill -9 cannot leave half done: the bytes go to a
// temporary name in the target's own directory, are flushed to storage and
// renamed over the target, then the directory itself is flushed. Temporary
// names start with "." and hold neither "json" nor "zip", so no finder of the
// parameter tree or the package directory takes them for a file. No state.
#include <string>
#include <string_view>

namespace zelvo {

// A fresh temporary path in the directory of `target`, unique in this process.
std::string durableTempPath(const std::string& target, std::string_view tag);
// `mode` is the new file's mode (before the umask).
bool writeFileDurably(const std::string& path, std::string_view bytes, unsigned mode = 0644);
// Flushes the file, renames it and flushes the directory of the target.
bool renameDurably(const std::string& source, const std::string& target);
bool syncDirectory(const std::string& dir);
// Removes the temporary files a killed writer left in the directory.
void removeStaleTempFiles(const std::string& dir);
// Copies a regular file (never through a link, never one larger than the
// target's free space) over `target` through a temporary file beside it, so
// the target is the old file or the new one, whole. Makes the target's
// folder. 0, or the errno of the step that failed (ENOSPC for no room).
int copyFileDurably(const std::string& source, const std::string& target);

}  // namespace zelvo
