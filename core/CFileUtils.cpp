#include "core/CFileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/ShellRunner.h"

namespace {

constexpr size_t kCopyBufferSize = 1024 * 1024;

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool sameFile(int fdA, int fdB) {
    struct stat a {}, b {};
    return ::fstat(fdA, &a) == 0 && ::fstat(fdB, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// Makes the system partition writable for the life of the object.
class CFileUtils::RemountGuard {
public:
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

bool CFileUtils::RemoveFile(const std::string& path) {
    RemountGuard remount(m_remountFlag);
    if (::remove(path.c_str()) != 0) {
        spdlog::info("RemoveFile error !");
        return false;
    }
    return true;
}

bool CFileUtils::CopyFile(const std::string& source, const std::string& destination) {
    RemountGuard remount(m_remountFlag);
    spdlog::info("CopyFile start");
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        spdlog::info("CopyFile Src {} error", source);
        return false;
    }
    // Copying a file onto itself is done.
    const int probe = ::open(destination.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
        const bool same = sameFile(in, probe);
        ::close(probe);
        if (same) {
            ::close(in);
            return true;
        }
    }
    // A file is written beside the destination and renamed over it once
    // whole: a failed or killed copy leaves the file that was there. Anything
    // else (a device) is written in place.
    struct stat existing {};
    const bool inPlace = ::stat(destination.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode);
    const std::string temp = inPlace ? destination : destination + ".copying";
    const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        spdlog::info("CopyFile Dest {} error", destination);
        ::close(in);
        return false;
    }

    auto buffer = std::make_unique<char[]>(kCopyBufferSize);
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buffer.get(), kCopyBufferSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            spdlog::info("CopyFile Src {} error", source);
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!writeAll(out, buffer.get(), static_cast<size_t>(n))) {
            spdlog::info("CopyFile Dest {} error", destination);
            ok = false;
            break;
        }
    }
    ::close(in);
    if (!inPlace) ok = ok && ::fsync(out) == 0;
    if (::close(out) != 0) ok = false;
    if (inPlace) return ok;
    if (ok && ::rename(temp.c_str(), destination.c_str()) != 0) ok = false;
    if (!ok) {
        spdlog::info("CopyFile Dest {} error", destination);
        ::unlink(temp.c_str());
    }
    return ok;
}

bool CFileUtils::isDirExist(const std::string& path) {
    RemountGuard remount(m_remountFlag);
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        spdlog::info("{} is not exist !", path);
        return false;
    }
    ::closedir(dir);
    spdlog::info("{} is exist !", path);
    return true;
}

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
            regular = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        }
        if (!regular) continue;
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
    if (errno != ENOENT) return;
    spdlog::info("CreatDir {}\n", std::strerror(ENOENT));
    if (::mkdir(path.c_str(), 0777) != 0) spdlog::info("Make Directory Error: {}\n", std::strerror(errno));
}
