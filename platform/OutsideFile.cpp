/*
 * Opens one file for reading without letting links lead elsewhere. The path is split into
 * components, and each folder on the way is opened relative to the descriptor of the one before,
 * so a folder renamed meanwhile cannot redirect the walk. The last component is looked at, opened
 * and looked at again on the open descriptor. One error number runs through these steps and ends
 * as both errno and the refusal text.
 */
#include "platform/OutsideFile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace platform {

namespace {

std::string parentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// Splits at each slash and drops empty and "." parts: "/a//./b/" gives "a" and "b", so a leading
// slash does not leave the base folder. ".." is kept for openParent to refuse.
std::vector<std::string> componentsOf(const std::string& relative) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= relative.size()) {
        const size_t slash = relative.find('/', at);
        const std::string part = relative.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return parts;
}

// The folder of the last component, opened without following a link below
// `path.folder`; the last component's name into `name`. -1 with errno.
int openParent(const SOutsidePath& path, std::string& name) {
    std::vector<std::string> parts;
    std::string base = path.folder;
    if (base.empty()) {
        // With no folder given, the parent is opened as it stands, links followed, and the walk
        // has a single component: "/x/y.bin" gives base "/x" and part "y.bin".
        const std::string parent = parentOf(path.relative);
        base = parent.empty() ? "." : parent;
        const size_t slash = path.relative.rfind('/');
        parts.push_back(slash == std::string::npos ? path.relative : path.relative.substr(slash + 1));
    } else {
        parts = componentsOf(path.relative);
    }
    if (parts.empty()) {
        errno = EINVAL;
        return -1;
    }
    for (const std::string& part : parts) {
        if (part == "..") {
            errno = EXDEV;
            return -1;
        }
    }
    // The loop stops one short of the end: for "a/b/c", "a" and "b" are opened and "c" is only
    // named.
    int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
        const int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved because the close may overwrite errno, which the caller reads when the open
        // failed.
        const int error = errno;
        ::close(dir);
        dir = next;
        errno = error;
    }
    name = parts.back();
    return dir;
}

const char* reasonOf(int error) {
    switch (error) {
        case ELOOP: return "it is a link";
        case ENOTDIR: return "a folder on its way is a link or no folder";
        case EXDEV: return "its name leads out of its folder";
        case EINVAL: return "it is no regular file";
        default: return std::strerror(error);
    }
}

}  // namespace

std::string SOutsidePath::text() const { return folder.empty() ? relative : (std::filesystem::path(folder) / relative).string(); }

int openOutsideFile(const SOutsidePath& path, uint64_t maxBytes, uint64_t& size, std::string& refusal) {
    std::string name;
    const int dir = openParent(path, name);
    int fd = -1;
    int error = dir < 0 ? errno : 0;
    struct stat before {}, after {};
    if (dir >= 0) {
        // Looked at before it is opened: a device is never opened at all,
        // and a FIFO swapped in meanwhile does not block the open.
        if (::fstatat(dir, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
            error = errno;
        } else if (S_ISLNK(before.st_mode)) {
            error = ELOOP;
        } else if (!S_ISREG(before.st_mode)) {
            error = EINVAL;
        } else {
            fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                error = errno;
            } else if (::fstat(fd, &after) != 0) {
                // The descriptor is examined, not the name, since the name may by now stand for
                // another file.
                error = errno;
            } else if (!S_ISREG(after.st_mode) || after.st_ino != before.st_ino || after.st_dev != before.st_dev) {
                // Another inode or device number means that the file was swapped between the look
                // and the open.
                error = EINVAL;
            } else if (static_cast<uint64_t>(after.st_size) > maxBytes) {
                error = EFBIG;
            }
        }
        ::close(dir);
    }
    if (error != 0) {
        if (fd >= 0) ::close(fd);
        if (error == EFBIG)
            refusal = fmt::format("{} refused: {} bytes, beyond the limit of {}", path.text(), after.st_size, maxBytes);
        else
            refusal = fmt::format("{} refused: {}", path.text(), reasonOf(error));
        // Set last, as closing and formatting may change errno.
        errno = error;
        return -1;
    }
    size = static_cast<uint64_t>(after.st_size);
    return fd;
}

}  // namespace platform
