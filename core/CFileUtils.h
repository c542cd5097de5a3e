#pragma once
// File operations of the receiving-card file manager: remove, copy, test and
// create folders, list files by extension. With the remount flag set (no user
// of the service sets it) the system partition is made writable around each
// operation and read-only again afterwards, on every path out.
// No shared state; one object may be used by one thread at a time.
#include <cstdint>
#include <string>
#include <vector>

#include "core/OutsideFile.h"

class CFileUtils {
public:
    explicit CFileUtils(int remountFlag = 0) : m_remountFlag(remountFlag) {}

    bool RemoveFile(const std::string& path);
    // Copies a file from outside (core/OutsideFile.h): false when the source
    // is a link, no regular file or larger than `maxBytes`, does not fit the
    // destination's free space, or does not open, when the destination does
    // not open or could not be written completely (full or read-only), and
    // when the service stops meanwhile.
    bool CopyFile(const zelvo::SOutsidePath& source, const std::string& destination, uint64_t maxBytes);
    // A copy is written to the destination's name with this suffix, then renamed.
    static constexpr const char* kCopyingSuffix = ".copying";
    // Removes the copies a killed run left under way in `directory` (at
    // start-up, before any copy of this run begins).
    static void removeInterruptedCopies(const std::string& directory);
    bool isDirExist(const std::string& path);
    // Appends the names of regular files whose last-dot suffix equals
    // `extension` (dot included, case-sensitive); true when any was added.
    bool getFilesByExtension(const std::string& directory, std::vector<std::string>& names,
                             const std::string& extension);
    // Creates one folder level when it does not exist.
    void CreatDir(const std::string& path);

private:
    class RemountGuard;

    int m_remountFlag;
};
