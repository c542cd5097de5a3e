#include "core/OutsideFile.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/ApplicationParts.h"
#include "core/FileUtils.h"

namespace zelvo {

namespace {

constexpr size_t kCopyChunk = 1 << 20;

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
        const std::string parent = getParentPath(path.relative);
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
    int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
        const int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

std::string SOutsidePath::text() const { return folder.empty() ? relative : joinPath(folder, relative); }

int openOutsideFile(const SOutsidePath& path, uint64_t maxBytes, const char* who, uint64_t& size) {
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
                error = errno;
            } else if (!S_ISREG(after.st_mode) || after.st_ino != before.st_ino || after.st_dev != before.st_dev) {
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
            spdlog::error("{}: {} refused: {} bytes, beyond the limit of {}", who, path.text(), after.st_size,
                          maxBytes);
        else
            spdlog::error("{}: {} refused: {}", who, path.text(), reasonOf(error));
        errno = error;
        return -1;
    }
    size = static_cast<uint64_t>(after.st_size);
    return fd;
}

int copyOutsideBytes(int in, uint64_t maxBytes, int out, bool* readFailed) {
    std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
    uint64_t copied = 0;
    for (;;) {
        if (isServiceStopping()) return ECANCELED;
        const ssize_t n = ::read(in, buffer.get(), kCopyChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (readFailed) *readFailed = true;
            return errno;
        }
        if (n == 0) return 0;
        copied += static_cast<uint64_t>(n);
        if (copied > maxBytes) return EFBIG;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.get() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return w < 0 ? errno : EIO;
            done += w;
        }
    }
}

int copyOutsideFile(const SOutsidePath& source, const std::string& target, uint64_t maxBytes, const char* who,
                    bool* atSource) {
    bool sourceFault = true;
    const int error = [&] {
        uint64_t size = 0;
        const int in = openOutsideFile(source, maxBytes, who, size);
        if (in < 0) return errno;
        sourceFault = false;
        const std::string folder = getParentPath(target);
        const uint64_t room = freeSpace(folder.empty() ? "." : folder);
        if (size > room) {
            ::close(in);
            spdlog::error("{}: {} refused: {} bytes, {} free for {}", who, source.text(), size, room, target);
            return ENOSPC;
        }
        bool created = true;
        int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (out < 0 && errno == EEXIST) {
            created = false;
            // Truncating the source's own file would destroy it.
            struct stat a {}, b {};
            if (::fstat(in, &a) == 0 && ::stat(target.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
                a.st_ino == b.st_ino) {
                ::close(in);
                return 0;
            }
            out = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        }
        if (out < 0) {
            const int openError = errno;
            ::close(in);
            spdlog::error("{}: {} cannot be written: {}", who, target, std::strerror(openError));
            return openError;
        }
        struct stat written {};
        const bool regular = ::fstat(out, &written) == 0 && S_ISREG(written.st_mode);
        int copyError = copyOutsideBytes(in, maxBytes, out, &sourceFault);
        ::close(in);
        if (::close(out) != 0 && copyError == 0) copyError = errno;
        if (copyError == 0) return 0;
        // A part of the file must not pass for it later (a device stays).
        if (created || regular) ::unlink(target.c_str());
        if (copyError == ECANCELED) {
            spdlog::error("{}: copy of {} left: the service stops", who, source.text());
        } else if (copyError == EFBIG) {
            sourceFault = true;
            spdlog::error("{}: {} refused: it grew beyond the limit of {} bytes", who, source.text(), maxBytes);
        } else {
            spdlog::error("{}: copy of {} to {} failed: {}", who, source.text(), target, std::strerror(copyError));
        }
        return copyError;
    }();
    if (atSource) *atSource = error != 0 && sourceFault;
    return error;
}

}  // namespace zelvo
