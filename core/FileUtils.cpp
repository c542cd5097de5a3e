/*
 * Wraps std::filesystem and plain POSIX descriptors to examine, copy, delete, re-permission, read
 * and write paths. Before deleting, the code looks at a path with symlink_status, so a link is
 * judged as itself, while isDirectory and isRegularFile follow links. copyRegularFile and copyDir
 * compare source with destination before they clear the destination, and moveFile builds on
 * copyRegularFile. Both public write functions share the loop in writeAt and differ only in
 * truncation and in where an offset past the end lands. Tree walks keep the errors of an entry
 * apart from those of the iterator, so one bad entry does not end the walk.
 */
#include "core/FileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "core/ApplicationParts.h"
#include "core/Md5.h"

namespace fs = std::filesystem;

namespace zelvo {

namespace {

// A missing path or one whose folder is not a folder: "does not exist".
bool isMissing(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// equivalent compares device and inode, so hard links to one file count as the same path. When it
// says no or fails, as for a destination not made yet, the resolved paths are compared instead:
// /d/./x and /d/x match.
bool samePath(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

void addPermissionsTree(const std::string& path, fs::perms bits) {
    std::error_code ec;
    // The named path itself is followed, links met below it are not.
    fs::permissions(path, bits, fs::perm_options::add, ec);
    if (!fs::is_directory(path, ec)) return;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    // A folder gets its new bits before the increment that descends into it, so one that was
    // closed to its owner can be entered once chmodUgoRwx has opened it.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code entryEc;
        if (it->is_symlink(entryEc)) continue;
        fs::permissions(it->path(), bits, fs::perm_options::add | fs::perm_options::nofollow, entryEc);
    }
}

}  // namespace

// Compares whole components, not characters: /a/bc is not inside /a/b, though the text begins
// alike. copyDir asks this in both directions.
bool isInsideDir(const std::string& inner, const std::string& outer) {
    if (inner.empty() || outer.empty()) return false;
    std::error_code ec;
    fs::path in = fs::weakly_canonical(inner, ec);
    if (ec) return false;
    fs::path out = fs::weakly_canonical(outer, ec);
    if (ec) return false;
    auto o = out.begin();
    auto i = in.begin();
    for (; o != out.end(); ++o, ++i) {
        if (o->empty()) continue;  // trailing separator
        if (i == in.end() || *i != *o) return false;
    }
    // The outer path is used up here, so inner must have a component left: /a/b/c in /a/b leaves
    // "c" and gives true, equal paths leave nothing and give false.
    return i != in.end() && !i->empty();
}

bool isDirectory(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

bool isRegularFile(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

bool isPlainFile(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(fs::symlink_status(path, ec));
}

// Works on the text alone, without the file system: "a/../b" gives true, "a..b" and "..." give
// false.
bool hasParentComponent(const std::string& path) {
    size_t start = 0;
    // The bound is inclusive so that the pass after a final "/" still has a valid, empty
    // component; the last component ends at size(), which moves start to size() + 1 and ends the
    // loop.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end - start == 2 && path.compare(start, 2, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

bool makeDirs(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) return true;
    fs::create_directories(path, ec);
    // create_directories also returns false when the folder turned up in the meantime, so success
    // is read from the error code.
    return !ec;
}

// A link or a file at the path is not a directory to symlink_status, yet it exists, so both steps
// pass it by and it stays as it is.
void recreateDir(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec))) fs::remove_all(path, ec);
    if (!fs::exists(fs::symlink_status(path, ec))) fs::create_directories(path, ec);
}

// A link to a directory gives false and its target keeps its contents.
bool removeDir(const std::string& path) {
    std::error_code ec;
    if (path.empty() || !fs::is_directory(fs::symlink_status(path, ec))) return false;
    fs::remove_all(path, ec);
    return !ec;
}

void removePath(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    fs::file_status st = fs::symlink_status(path, ec);
    if (!fs::exists(st)) return;
    if (fs::is_regular_file(st) || fs::is_symlink(st)) fs::remove(path, ec);
    else fs::remove_all(path, ec);
}

void removeRegularFile(const std::string& path) {
    std::error_code ec;
    if (!path.empty() && fs::is_regular_file(fs::symlink_status(path, ec))) fs::remove(path, ec);
}

bool copyRegularFile(const std::string& source, const std::string& destination) {
    if (!isRegularFile(source) || destination.empty()) return false;
    // Removing the destination first would destroy the only copy.
    if (samePath(source, destination)) return true;
    // Clearing the path first means a link there is replaced instead of its target being written
    // through, and a folder there goes with all it holds. From here on the old destination is
    // gone, even when a later step returns false.
    removePath(destination);
    std::error_code ec;
    fs::path parent = fs::path(destination).parent_path();
    if (!parent.empty() && !fs::exists(parent, ec)) {
        fs::create_directories(parent, ec);
        if (ec) return false;
    }
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        removeRegularFile(destination);  // no half copy left behind
        return false;
    }
    return true;
}

// Copying instead of renaming also works between file systems, where renameFile fails.
bool moveFile(const std::string& source, const std::string& destination) {
    if (!isRegularFile(source) || destination.empty()) return false;
    // copyRegularFile reports true for the same path without copying, so without this test the
    // remove below would delete the only copy.
    if (samePath(source, destination)) return true;
    if (!copyRegularFile(source, destination)) return false;
    std::error_code ec;
    // The destination is whole by now, so a source that cannot be removed still counts as moved.
    fs::remove(source, ec);
    return true;
}

bool copyDir(const std::string& source, const std::string& destination) {
    if (!isDirectory(source) || destination.empty()) return false;
    // Recreating the destination would wipe a source inside it; copying into a
    // folder below the source would copy the copy again.
    if (samePath(source, destination) || isInsideDir(destination, source) || isInsideDir(source, destination))
        return false;
    recreateDir(destination);
    std::error_code ec;
    // Links are copied as links: one pointing at "/" must not copy the system.
    fs::copy(source, destination,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks, ec);
    return !ec;
}

int64_t getFileSize(const std::string& path) {
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    // Keeps "nothing there" (0) apart from "cannot tell" (-1), such as a folder on the way that
    // may not be searched.
    if (ec) return isMissing(ec) ? 0 : -1;
    if (!fs::is_regular_file(st)) return 0;
    auto size = fs::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(size);
}

uint64_t bytesWrittenByThisThread() {
    // The process's own counters: no device path, never under the data root.
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    uint64_t value = 0;
    // Each line is a name with its colon and a number, as in "rchar: 4096", so the stream splits
    // into pairs and the key keeps its colon. The counter only grows; the cost of one job is the
    // difference of two calls.
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

std::string getFileStem(const std::string& path) { return fs::path(path).stem().string(); }

std::string getFileExtension(const std::string& path) { return fs::path(path).extension().string(); }

std::string getParentPath(const std::string& path) { return fs::path(path).parent_path().string(); }

// The path operator "/" would drop the base for a part that begins with "/"; here "/data" and "/x"
// give "/data//x", still below /data. A ".." in the part is kept, which is what hasParentComponent
// can test for beforehand.
std::string joinPath(const std::string& path, const std::string& part) {
    if (path.empty()) return part;
    if (path.back() == '/') return path + part;
    return path + "/" + part;
}

// rename puts the source in place of an existing destination file in one step, so readers see the
// old or the new file. Equal names give true without a look at whether the file exists.
bool renameFile(const std::string& source, const std::string& destination) {
    if (source == destination) return true;
    return ::rename(source.c_str(), destination.c_str()) == 0;
}

// fsync covers the file's unwritten data whichever descriptor wrote it, so opening it anew is
// enough. Without O_CREAT a missing file gives false.
bool fsyncFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    // close stands first so that it runs even after a failed fsync.
    ok = ::close(fd) == 0 && ok;
    return ok;
}

bool syncDirectory(const std::string& dir) {
    // getParentPath of a bare file name is empty, which here means the current directory.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Files get the execute bits as well as folders; chmodGoReadOnly is the one that tells them apart.
void chmodGoRx(const std::string& path) {
    using p = fs::perms;
    addPermissionsTree(path, p::group_read | p::group_exec | p::others_read | p::others_exec);
}

void chmodUgoRwx(const std::string& path) { addPermissionsTree(path, fs::perms::all); }

namespace {

// Works out the full mode, then sets it in one call: a 0660 file becomes 0640, then 0644; a 0770
// folder becomes 0750, 0754, then 0755 because folders need the execute bit to be entered.
void makeReadableNotWritable(const fs::path& path, bool followLink) {
    using p = fs::perms;
    std::error_code ec;
    const fs::file_status status = followLink ? fs::status(path, ec) : fs::symlink_status(path, ec);
    if (ec || fs::is_symlink(status)) return;
    p mode = status.permissions() & ~(p::group_write | p::others_write);
    mode |= p::group_read | p::others_read;
    if (fs::is_directory(status) || (mode & p::owner_exec) != p::none) mode |= p::group_exec | p::others_exec;
    fs::permissions(path, mode, fs::perm_options::replace | (followLink ? fs::perm_options{} : fs::perm_options::nofollow), ec);
}

}  // namespace

void chmodGoReadOnly(const std::string& path) {
    makeReadableNotWritable(path, true);
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) makeReadableNotWritable(it->path(), false);
}

uint64_t freeSpace(const std::string& path) {
    std::error_code ec;
    const fs::space_info info = fs::space(path, ec);
    // available leaves out the blocks reserved for root. A failed query gives the largest value,
    // so a check for enough room passes when the room is unknown.
    return ec ? UINT64_MAX : static_cast<uint64_t>(info.available);
}

uint64_t getDirSize(const std::string& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return 0;
    uint64_t total = 0;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code entryEc;
        // is_regular_file follows links, so links need their own test. Sizes are file lengths, not
        // blocks: a sparse file counts in full, and a file with two hard links in the tree counts
        // twice.
        if (!it->is_regular_file(entryEc) || it->is_symlink(entryEc)) continue;
        auto size = it->file_size(entryEc);
        if (!entryEc) total += size;
    }
    return total;
}

std::string getFileMd5(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    Md5ContextPtr context = md5Init();
    char chunk[16384];
    bool ok = context != nullptr;
    // With full reads the first stop check comes at chunk 63, after 1008 KiB, and then every 1
    // MiB.
    for (size_t chunks = 0; ok; ++chunks) {
        // A digest of gigabytes must not hold up a stop.
        if (chunks % 64 == 63 && isServiceStopping()) ok = false;
        if (!ok) break;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;  // a digest of part of the file would look valid
        if (n <= 0) break;
        md5Update(context.get(), chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok ? md5FinalHex(context.get()) : "";
}

// True says only that the file opened: its end and a read error both leave the loop, so compare
// bytesRead with the length asked for.
bool readFileRange(const std::string& path, void* buffer, size_t length, uint64_t offset, size_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    auto* out = static_cast<char*>(buffer);
    while (done < length) {
        ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (bytesRead) *bytesRead = done;
    return true;
}

namespace {

// Writes at `offset`, or with `clampToEnd` at the end of the file when the
// offset lies beyond it.
bool writeAt(const std::string& path, const void* data, size_t length, uint64_t offset, bool truncate,
             bool clampToEnd) {
    // With no bytes to write the file is neither created nor truncated.
    if (length == 0) return true;
    std::error_code ec;
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty() && !fs::exists(parent, ec)) fs::create_directories(parent, ec);
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return false;
    uint64_t position = offset;
    // For a file of 100 bytes, offset 150 becomes 100 and offset 40 stays 40. A file just created
    // has size 0, so its first bytes land at 0 whatever the offset.
    if (clampToEnd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < offset)
            position = static_cast<uint64_t>(st.st_size);
    }
    const auto* in = static_cast<const char*>(data);
    size_t done = 0;
    bool ok = true;
    // pwrite may take fewer bytes than asked, so the loop goes on from what is done; bytes written
    // before an error stay in the file.
    while (done < length) {
        ssize_t n = ::pwrite(fd, in + done, length - done, static_cast<off_t>(position + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ok = ::close(fd) == 0 && ok;
    return ok;
}

}  // namespace

bool writeFileAt(const std::string& path, const void* data, size_t length, uint64_t offset) {
    // Offset 0 starts the file afresh; later chunks never truncate, so they have to come after the
    // one at 0.
    return writeAt(path, data, length, offset, offset == 0, offset != 0);
}

bool writeFileInPlace(const std::string& path, const void* data, size_t length, uint64_t offset) {
    return writeAt(path, data, length, offset, false, false);
}

std::vector<std::string> listRegularFiles(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return names;
    fs::directory_iterator it(path, ec);
    // An iterator error ends the list early, and the names found so far are returned.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entryEc;
        if (it->is_regular_file(entryEc) && !it->is_symlink(entryEc)) names.push_back(it->path().filename().string());
    }
    return names;
}

}  // namespace zelvo
