#pragma once
// File operations of the receiving-card file manager: remove, copy, test and
// create folders, list files by extension. With the remount flag set (no user
// of the service sets it) the system partition is made writable around each
// operation and read-only again afterwards, on every path out.
// No shared state; one object may be used by one thread at a time.
#include <string>
#include <vector>

class CFileUtils {
public:
    explicit CFileUtils(int remountFlag = 0) : m_remountFlag(remountFlag) {}

    bool RemoveFile(const std::string& path);
    // False when the source or destination does not open, or when the copy
    // could not be written completely (full or read-only target).
    bool CopyFile(const std::string& source, const std::string& destination);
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
