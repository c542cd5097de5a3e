/*
 * Removes, copies, tests, creates and lists files, reporting failures through the log and mostly a
 * bool. Operations that may touch the system partition hold a RemountGuard as their first local,
 * so the partition goes back to read-only after the work is done, whichever return is taken.
 * Listing and the start-up clean-up work without the guard.
 */
#include "core/CFileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/FileUtils.h"
#include "platform/ShellRunner.h"

// Makes the system partition writable for the life of the object.
class CFileUtils::RemountGuard {
public:
    // The mount and sync results are not looked at; if the remount fails, the file operation that
    // follows reports the error.
    explicit RemountGuard(int flag) : m_active(flag != 0) {
        if (!m_active) return;
        platform::runCommand("mount -o rw,remount /dev/root /");
        platform::runCommand("sync");
    }
    ~RemountGuard() {
        if (!m_active) return;
        platform::runCommand("mount -o ro,remount /dev/root /");
        platform::runCommand("sync");
    }
    RemountGuard(const RemountGuard&) = delete;
    RemountGuard& operator=(const RemountGuard&) = delete;

private:
    bool m_active;
};

// ::remove also deletes an empty directory, and a link itself rather than its target.
bool CFileUtils::RemoveFile(const std::string& path) {
    RemountGuard remount(m_remountFlag);
    if (::remove(path.c_str()) != 0) {
        spdlog::info("RemoveFile error !");
        return false;
    }
    return true;
}

bool CFileUtils::CopyFile(const zelvo::SOutsidePath& source, const std::string& destination, uint64_t maxBytes) {
    RemountGuard remount(m_remountFlag);
    spdlog::info("CopyFile start");
    // Written beside the destination and renamed over it once whole: a
    // failed or killed copy leaves the file that was there.
    bool atSource = false;
    // The temporary name lies in the destination's folder, which keeps the rename within one
    // directory. atSource tells which side failed and only selects the log line.
    if (zelvo::replaceWithOutsideFile(source, destination, destination + kCopyingSuffix, maxBytes, "CopyFile",
                                      &atSource) == 0)
        return true;
    if (atSource)
        spdlog::info("CopyFile Src {} error", source.text());
    else
        spdlog::info("CopyFile Dest {} error", destination);
    return false;
}

void CFileUtils::removeInterruptedCopies(const std::string& directory) {
    const std::string_view suffix = kCopyingSuffix;
    for (const std::string& name : zelvo::listRegularFiles(directory)) {
        // The name must be longer than the suffix: "card.bin.copying" (16 characters against 8) is
        // removed, while a file called just ".copying" stays.
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            spdlog::warn("removeInterruptedCopies: {} of a copy left under way removed", name);
            zelvo::removeRegularFile(zelvo::joinPath(directory, name));
        }
    }
}

bool CFileUtils::isDirExist(const std::string& path) {
    RemountGuard remount(m_remountFlag);
    // False means the path cannot be opened as a directory, which also covers a plain file or
    // missing permission.
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        spdlog::info("{} is not exist !", path);
        return false;
    }
    ::closedir(dir);
    spdlog::info("{} is exist !", path);
    return true;
}

// Names already in the vector stay. False stands both for a folder that does not open and for one
// without a match.
bool CFileUtils::getFilesByExtension(const std::string& directory, std::vector<std::string>& names,
                                     const std::string& extension) {
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) {
        spdlog::info("open pdir =null");
        return false;
    }
    bool added = false;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool regular = entry->d_type == DT_REG;
        if (entry->d_type == DT_UNKNOWN) {
            // Some file systems leave the listing type open.
            struct stat st {};
            // Links are not followed, so a link to a regular file is skipped here just as it is
            // when the listing reports its type.
            regular = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        }
        if (!regular) continue;
        // Only the part from the last dot counts: "a.tar.gz" matches ".gz" but not ".tar.gz".
        auto dot = name.rfind('.');
        if (dot == std::string::npos || name.compare(dot, std::string::npos, extension) != 0) continue;
        names.push_back(name);
        added = true;
    }
    ::closedir(dir);
    return added;
}

void CFileUtils::CreatDir(const std::string& path) {
    RemountGuard remount(m_remountFlag);
    DIR* dir = ::opendir(path.c_str());
    if (dir) {
        ::closedir(dir);
        return;
    }
    // Any other error, such as a plain file in the way, means the path is not simply missing, so
    // nothing is created.
    if (errno != ENOENT) return;
    spdlog::info("CreatDir {}\n", std::strerror(ENOENT));
    // A missing parent also gives ENOENT above; mkdir then fails and the failure is only logged.
    // The mode is narrowed by the process umask.
    if (::mkdir(path.c_str(), 0777) != 0) spdlog::info("Make Directory Error: {}\n", std::strerror(errno));
}
