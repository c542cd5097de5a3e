#include "core/OutsideFile.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/ApplicationParts.h"
#include "core/FileUtils.h"
#include "core/LogRateLimit.h"
#include "core/Md5.h"
#include "platform/FileIdentity.h"

namespace zelvo {

namespace {

constexpr size_t kCopyChunk = 1 << 20;

// A host can ask for the same missing or refused file as often as it likes:
// each caller's failure of each kind is a cause of its own, within the limit.
template <typename... Args>
void logFailure(const char* who, int error, fmt::format_string<Args...> format, Args&&... args) {
    static KeyedLogRateLimit& causes = *new KeyedLogRateLimit();
    logLimited(causes.of(fmt::format("{}/{}", who, error)), spdlog::level::err, format, std::forward<Args>(args)...);
}

// The bytes of `in` from where it stands to its end, as copyOutsideBytes.
int copyOpenBytes(int in, uint64_t maxBytes, int out, bool* readFailed, Md5Context* digest) {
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
        md5Update(digest, buffer.get(), static_cast<size_t>(n));
        for (ssize_t done = 0; out >= 0 && done < n;) {
            const ssize_t w = ::write(out, buffer.get() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return w < 0 ? errno : EIO;
            done += w;
        }
    }
}

}  // namespace

int copyOutsideBytes(int in, uint64_t maxBytes, int out, bool* readFailed, Md5Context* digest) {
    struct stat opened {};
    if (::fstat(in, &opened) != 0) {
        if (readFailed) *readFailed = true;
        return errno;
    }
    const platform::SFileIdentity was(opened);
    // A write within the file clock's tick of the last one may leave the
    // times alone: reading starts once the clock has passed them, so every
    // write from then on shows.
    platform::waitForFileClockPast(was);
    const int error = copyOpenBytes(in, maxBytes, out, readFailed, digest);
    if (error != 0) return error;
    // A file written, cut or grown while it was read gave bytes of no one
    // state of it. (One replaced by a rename over its name changes too: it
    // lost a link. Its bytes were whole, but of a file that is gone.)
    struct stat now {};
    if (::fstat(in, &now) != 0 || platform::SFileIdentity(now) != was) {
        if (readFailed) *readFailed = true;
        return EAGAIN;
    }
    return 0;
}

int copyOutsideFile(const SOutsidePath& source, const std::string& target, uint64_t maxBytes, const char* who,
                    bool* atSource, Md5Context* digest) {
    bool sourceFault = true;
    const int error = [&] {
        uint64_t size = 0;
        std::string refusal;
        const int in = platform::openOutsideFile(source, maxBytes, size, refusal);
        if (in < 0) {
            const int openError = errno;
            logFailure(who, openError, "{}: {}", who, refusal);
            return openError;
        }
        sourceFault = false;
        const std::string folder = getParentPath(target);
        const uint64_t room = freeSpace(folder.empty() ? "." : folder);
        if (size > room) {
            ::close(in);
            logFailure(who, ENOSPC, "{}: {} refused: {} bytes, {} free for {}", who, source.text(), size, room, target);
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
                // Nothing read: a digest asked for would be of nothing.
                return digest ? EEXIST : 0;
            }
            out = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        }
        if (out < 0) {
            const int openError = errno;
            ::close(in);
            logFailure(who, openError, "{}: {} cannot be written: {}", who, target, std::strerror(openError));
            return openError;
        }
        struct stat written {};
        const bool regular = ::fstat(out, &written) == 0 && S_ISREG(written.st_mode);
        int copyError = copyOutsideBytes(in, maxBytes, out, &sourceFault, digest);
        ::close(in);
        if (::close(out) != 0 && copyError == 0) copyError = errno;
        if (copyError == 0) return 0;
        // A part of the file must not pass for it later (a device stays).
        if (created || regular) ::unlink(target.c_str());
        if (copyError == ECANCELED) {
            spdlog::error("{}: copy of {} left: the service stops", who, source.text());
        } else if (copyError == EAGAIN) {
            logFailure(who, EAGAIN, "{}: {} refused: it changed while it was copied", who, source.text());
        } else if (copyError == EFBIG) {
            sourceFault = true;
            logFailure(who, EFBIG, "{}: {} refused: it grew beyond the limit of {} bytes", who, source.text(), maxBytes);
        } else {
            logFailure(who, copyError, "{}: copy of {} to {} failed: {}", who, source.text(), target,
                       std::strerror(copyError));
        }
        return copyError;
    }();
    if (atSource) *atSource = error != 0 && sourceFault;
    return error;
}

int replaceWithOutsideFile(const SOutsidePath& source, const std::string& target, const std::string& temp,
                           uint64_t maxBytes, const char* who, bool* atSource, Md5Context* digest) {
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
        return copyOutsideFile(source, target, maxBytes, who, atSource, digest);
    int error = copyOutsideFile(source, temp, maxBytes, who, atSource, digest);
    if (error == 0 && !fsyncFile(temp)) error = errno != 0 ? errno : EIO;
    if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        removeRegularFile(temp);
        return error;
    }
    syncDirectory(getParentPath(target));  // the rename is done either way
    return 0;
}

}  // namespace zelvo
