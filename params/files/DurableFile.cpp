/*
 * Puts new content under a target name by way of a temporary file and a rename, and clears away
 * the temporary files that killed runs left. writeFileDurably and the two copy functions take
 * their temporary name from durableTempPath, beside the target. The table kWriters ties the rest
 * together: it tells whether a temporary name lies in a folder the sweep reaches, which folder
 * copyOwnFileDurably accepts, and which folders removeInterruptedWrites walks. Temporary names
 * carry a mark of the running process, so a sweep leaves alone what another thread is still
 * writing.
 */
#include "params/files/DurableFile.h"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "core/FileUtils.h"
#include "core/LogRateLimit.h"
#include "core/OutsideFile.h"
#include "platform/DeviceRoot.h"

namespace zelvo {

namespace {

constexpr std::string_view kTempPrefix = ".wr-";
constexpr std::string_view kTempSuffix = ".part";

// write() may take fewer bytes than asked, so the loop goes on from `done`; a signal (EINTR) only
// repeats the call. Empty input succeeds without a write.
bool writeAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// This run's mark in its temporary names: the pid alone could be a former
// run's (a device that boots alike gets the same pids).
const std::string& runMark() {
    // Made once, at the first call, and the same until the process ends: removeStaleTempFiles
    // knows this run's files by it.
    static const std::string mark = [] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return std::to_string(::getpid()) + "." + std::to_string(now.tv_sec) + std::to_string(now.tv_nsec);
    }();
    return mark;
}

// Declared ahead because durableTempPath needs it before the table it searches is defined.
bool sweptFolder(const std::string& dir);

}  // namespace

// Only builds a name, creating nothing. With tag "file", pid 812 and a clock of 100 s and 5 ns,
// the first call gives ".wr-file-812.1005-0.part"; the counter keeps two threads writing one
// target apart. A folder outside the table is logged, but the name is still returned.
std::string durableTempPath(const std::string& target, std::string_view tag) {
    static std::atomic<uint64_t> counter{0};
    const std::string parent = getParentPath(target);
    if (!sweptFolder(parent))
        ZELVO_LOG_LIMITED(spdlog::level::err, "durableTempPath: {} is in no folder a start sweeps", parent);
    std::string name(kTempPrefix);
    name.append(tag).append("-").append(runMark()).append("-");
    name.append(std::to_string(counter.fetch_add(1))).append(kTempSuffix);
    return parent.empty() ? name : joinPath(parent, name);
}

bool renameDurably(const std::string& source, const std::string& target) {
    // The content must reach storage before the name does: after a power cut the target could
    // otherwise name a file whose bytes were never written.
    if (!fsyncFile(source)) return false;
    if (::rename(source.c_str(), target.c_str()) != 0) return false;
    return syncDirectory(getParentPath(target));
}

bool writeFileDurably(const std::string& path, std::string_view bytes, unsigned mode) {
    const std::string temp = durableTempPath(path, "file");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return false;
    bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    // close() comes first in the expression so that the descriptor is released even when the write
    // failed; its own error counts as a failure too.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // A false from here comes after the rename: `path` already names the new file, but the
    // directory entry may not survive a power cut.
    return syncDirectory(getParentPath(path));
}

void removeStaleTempFiles(const std::string& dir) {
    // This run's own may be a write still under way on another thread.
    const std::string own = "-" + runMark() + "-";
    for (const auto& name : listRegularFiles(dir)) {
        // The dashes around the mark keep pid 12 from matching inside pid 812.
        if (name.find(own) != std::string::npos) continue;
        // Both ends must match before anything is deleted. The size test comes before the
        // subtraction, which would wrap around for a name shorter than the suffix.
        if (name.rfind(kTempPrefix, 0) == 0 && name.size() >= kTempSuffix.size() &&
            name.compare(name.size() - kTempSuffix.size(), kTempSuffix.size(), kTempSuffix) == 0) {
            removeRegularFile(joinPath(dir, name));
        }
    }
}

int copyFileDurably(const SOutsidePath& source, const std::string& target, uint64_t maxBytes, const char* who,
                    Md5Context* digest) {
    const std::string folder = getParentPath(target);
    makeDirs(folder);
    removeStaleTempFiles(folder);
    return replaceWithOutsideFile(source, target, durableTempPath(target, "copy"), maxBytes, who, nullptr, digest);
}

namespace {

// Entries without a fourth value cover files directly in their folder only. The paths are fixed
// device paths, so each use passes them through platform::devicePath first.
constexpr SDurableWriterKind kWriters[] = {
    {EDurableWriter::SavedPackage, "saved package", "/data/local/videoProcessor/saveParam"},
    {EDurableWriter::ManualBackUp, "manual backup", "/data/local/videoProcessor/backUpData/manualBackUp"},
    {EDurableWriter::AutoBackUp, "automatic backup", "/data/local/videoProcessor/backUpData/autoBackUp"},
    {EDurableWriter::BackUpImageLibrary, "backup image library", "/data/local/videoProcessor/backUpData/imageLibrary"},
    {EDurableWriter::ExportPack, "export pack", "/data/local/tmp/videoProcessor/export"},
    {EDurableWriter::ExportHandOver, "export hand-over", "/data/local/masterControl/backupData/export"},
    {EDurableWriter::ImageLibraryArchive, "image-library archive", "/data/local/imageLibrary"},
    {EDurableWriter::UpgradePackage, "upgrade package", "/data/local/videoProcessor/update"},
    {EDurableWriter::FrontPanelImage, "front-panel image", "/data/local/frontBoardImageUpgrade"},
    {EDurableWriter::BackupImport, "backup import", "/data/local/masterControl/backupData/import"},
    {EDurableWriter::PackedTree, "packed tree", "/data/local/tmp"},
    {EDurableWriter::PackedTreeTmpfs, "packed tree (tmpfs)", "/tmp"},
    {EDurableWriter::BackUpWorkTree, "backup work tree", "/data/local/tmp/videoProcessor/backUpData", true},
    {EDurableWriter::ParamTree, "parameter tree", "/data/local/tmp/videoProcessor/saveParam", true},
    {EDurableWriter::ParamTreeTmpfs, "parameter tree (tmpfs)", "/tmp/videoProcessor/saveParam", true},
};

bool sweptFolder(const std::string& dir) {
    for (const SDurableWriterKind& writer : kWriters) {
        const std::string folder = platform::devicePath(writer.folder);
        // A comparison of text, so `dir` must be spelled as the table has it. The added "/" keeps
        // a sibling out: "saveParam/a" lies under "saveParam", "saveParam2" does not.
        if (dir == folder || (writer.withSubfolders && dir.starts_with(folder + "/"))) return true;
    }
    return false;
}

// What killed writes left in `dir` and, for a kind that writes into them,
// its subfolders (never through a link).
void removeStaleTempFilesOf(const std::string& dir, bool withSubfolders) {
    // The walk below yields only what lies inside `dir`, so `dir` itself is swept here.
    removeStaleTempFiles(dir);
    if (!withSubfolders) return;
    // With an error code the iterator does not throw: a folder that does not exist simply ends the
    // walk before it starts.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) removeStaleTempFiles(it->path().string());
}

}  // namespace

std::span<const SDurableWriterKind> durableWriterKinds() { return kWriters; }

std::string durableWriterFolder(EDurableWriter kind) {
    for (const SDurableWriterKind& writer : kWriters)
        if (writer.kind == kind) return platform::devicePath(writer.folder);
    return {};
}

bool copyOwnFileDurably(EDurableWriter kind, const std::string& source, const std::string& target, const char* who) {
    const std::string folder = durableWriterFolder(kind);
    // The target must lie directly in the folder; a subfolder is refused even for a kind that has
    // withSubfolders set.
    if (folder.empty() || getParentPath(target) != folder) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} lies outside its writer's folder {}", who, target, folder);
        return false;
    }
    struct stat from {};
    if (::stat(source.c_str(), &from) != 0 || !S_ISREG(from.st_mode)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} is no regular file", who, source);
        return false;
    }
    makeDirs(folder);
    removeStaleTempFiles(folder);
    // The temporary file is made first with the source's mode, which the
    // copy keeps: a backup of a package that holds the mail password is as
    // private as the package.
    const std::string temp = durableTempPath(target, "copy");
    // The umask may take bits from the mode given to open(), so fchmod sets it again: a source of
    // 0666 under umask 022 opens as 0644 and becomes 0666. The mask 07777 drops the file-type bits
    // of st_mode.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, from.st_mode & 07777);
    if (fd < 0 || ::fchmod(fd, from.st_mode & 07777) != 0) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} cannot be made", who, temp);
        if (fd >= 0) ::close(fd);
        removeRegularFile(temp);
        return false;
    }
    ::close(fd);
    // UINT64_MAX leaves the size unbounded here, unlike copyFileDurably, whose caller sets a
    // limit.
    return replaceWithOutsideFile({"", source}, target, temp, UINT64_MAX, who) == 0;
}

void removeInterruptedWrites() {
    for (const SDurableWriterKind& writer : kWriters)
        removeStaleTempFilesOf(platform::devicePath(writer.folder), writer.withSubfolders);
}

}  // namespace zelvo
