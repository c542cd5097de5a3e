/*
 * Packs a folder tree into a ZIP through the minizip library and unpacks one again, with both
 * directions sharing the handle m_archive, whose kind m_packing tells closeArchive. Packing
 * recurses through the tree, adds each folder ahead of its contents, and removes the ZIP if a step
 * or the final close fails. Unpacking walks the directory first to count and vet the entries, then
 * walks it again to extract them. In both walks readEntryRecord moves the library's cursor and
 * fills m_entry, so it must run before anything that looks at the current entry. Size limits are
 * applied twice, to the declared sizes before writing and to the inflated bytes during extraction.
 */
#include "core/CZipHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zip.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/ApplicationParts.h"
#include "core/FileUtils.h"
#include "core/LogRateLimit.h"

namespace fs = std::filesystem;
using zelvo::isDirectory;
using zelvo::isRegularFile;
using zelvo::makeDirs;
using zelvo::removeRegularFile;

namespace {

constexpr size_t kChunkSize = 64 * 1024;
// The value is 0x031E. checkEntries and extractEntry look at the same high byte: only when it is 3
// do they read the upper 16 bits of the external attributes as a Unix mode.
constexpr uLong kMadeByUnix = (3u << 8) | 30u;  // host system 3 (Unix), format 3.0
constexpr uLong kDosDirectoryBit = 0x10;
constexpr uLong kUtf8NameFlag = 1u << 11;

bool isAscii(const std::string& text) {
    // The bytes are taken as unsigned: where char is signed, a byte of 0x80 or more would be
    // negative and the test below would miss it.
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// The stored name stays below the base: relative, no ".." component.
bool isSafeEntryName(const std::string& name) {
    // The empty test must come first, as front() needs a character. extractEntry relies on it too
    // when it calls back() on the name.
    return !name.empty() && name.front() != '/' && !zelvo::hasParentComponent(name);
}

// Empty and "." parts are dropped, so "./a//b/" gives {"a", "b"} and "./" gives nothing. A ".." is
// not filtered here; checkEntries has refused such names by then.
std::vector<std::string> splitName(const std::string& name) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// Opens (creating when missing) the folder `name` inside `parentFd` without
// following a link there.
int openOrMakeDir(int parentFd, const std::string& name) {
    // O_NOFOLLOW guards only the last component of a path, so `name` must be a single component. A
    // link there fails with an error other than ENOENT and is returned as a failure, not replaced.
    int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    // EEXIST is accepted because the folder may have appeared since the first open. The second
    // open decides whether it is a real folder.
    if (::mkdirat(parentFd, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    return ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Writes to the plain descriptor of a file being extracted. write() may take fewer bytes than
// asked, so the loop advances by what was taken; a result of 0 counts as failure, or the loop
// might never end.
bool writeAllToZip(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Both operations close the archive on their ordinary paths; this covers leaving one by an
// exception.
CZipHelper::~CZipHelper() { closeArchive(); }

void CZipHelper::closeArchive() {
    if (!m_archive) return;
    // The handle is a void pointer, so m_packing must be set right after each open to select the
    // matching close. zipClose writes the central directory, which is why zipFolder also checks
    // this result.
    m_result = m_packing ? zipClose(static_cast<zipFile>(m_archive), nullptr) : unzClose(static_cast<unzFile>(m_archive));
    m_archive = nullptr;
}

bool CZipHelper::isZipFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    unsigned char magic[4] = {};
    // The four bytes are the signature of a local file header, so an archive without entries,
    // which starts with its end record, does not pass.
    bool ok = ::fstat(fd, &st) == 0 && st.st_size > 99 && ::read(fd, magic, sizeof magic) == 4 &&
              magic[0] == 0x50 && magic[1] == 0x4B && magic[2] == 0x03 && magic[3] == 0x04;
    ::close(fd);
    return ok;
}

bool CZipHelper::zipFolder(const std::string& sourceDir, const std::string& zipPath) {
    if (sourceDir.empty() || zipPath.empty() || !isDirectory(sourceDir)) return false;
    auto slash = zipPath.rfind('/');
    if (slash != std::string::npos) {
        std::string zipDir = zipPath.substr(0, slash + 1);
        if (!isDirectory(zipDir) && !makeDirs(zipDir)) return false;
    }
    m_rootDir = sourceDir;
    // One trailing slash is removed, but "/" alone stays, since an empty path would name no
    // folder.
    if (m_rootDir.size() > 1 && m_rootDir.back() == '/') m_rootDir.pop_back();

    m_archive = zipOpen64(zipPath.c_str(), APPEND_STATUS_CREATE);
    if (!m_archive) return false;
    m_packing = true;
    bool ok = addFolderEntries(m_rootDir, "", zipPath);
    closeArchive();
    ok = ok && m_result == ZIP_OK;
    if (!ok) {
        // A package with entries missing must not pass for a good one.
        removeRegularFile(zipPath);
        return false;
    }
    return isRegularFile(zipPath);
}

// `storedPrefix` is empty at the root and has no trailing slash below it: the folder "sub" is
// stored as "sub/", then its file as "sub/b.json".
bool CZipHelper::addFolderEntries(const std::string& dir, const std::string& storedPrefix, const std::string& zipPath) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        const fs::path& full = it->path();
        std::string name = full.filename().string();
        std::string stored = storedPrefix.empty() ? name : storedPrefix + "/" + name;
        std::error_code stEc;
        // The status is that of the link itself. A link to a folder is therefore not descended
        // into, which also keeps a link to a parent from causing endless recursion.
        fs::file_status st = it->symlink_status(stEc);
        if (stEc) return false;
        if (fs::is_directory(st)) {
            if (!addEntry(full.string(), stored + "/", true)) return false;
            if (!addFolderEntries(full.string(), stored, zipPath)) return false;
        } else if (fs::is_regular_file(st)) {
            // The package being written may lie inside the folder it packs.
            if (fs::equivalent(full, zipPath, stEc)) continue;
            if (!addEntry(full.string(), stored, false)) return false;
        }
        // Links, devices, sockets and pipes are not stored.
    }
    // A failed increment turns the iterator into the end iterator, so the loop simply stops; this
    // turns that early stop into a failure.
    return !ec;
}

bool CZipHelper::addEntry(const std::string& fullPath, const std::string& storedName, bool isFolder) {
    struct stat st {};
    if (::stat(fullPath.c_str(), &st) != 0) return false;
    zip_fileinfo info{};
    struct tm local {};
    time_t mtime = st.st_mtime;
    localtime_r(&mtime, &local);
    info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    // struct tm counts years from 1900, so 124 becomes 2024, while the month stays 0 to 11 as
    // minizip expects.
    info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    // A folder of mode 040755 (0x41ED) gives 0x41ED0010. The low bit serves readers that look only
    // at DOS attributes.
    info.external_fa = (static_cast<uLong>(st.st_mode & 0xFFFF) << 16) | (isFolder ? kDosDirectoryBit : 0);

    int fd = -1;
    if (!isFolder) {
        // Opened before the entry is begun, so an unreadable file fails without leaving a
        // half-written entry in the archive.
        fd = ::open(fullPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
    }
    // The zip64 choice is made before the first byte is written. The value 0xFFFFFFFF is itself
    // the marker for "see the zip64 field", hence >= and not >.
    const bool large = !isFolder && static_cast<uint64_t>(st.st_size) >= 0xFFFFFFFFull;
    auto zf = static_cast<zipFile>(m_archive);
    // Folders are stored without compression. The negative window size asks for raw deflate data
    // without a zlib header, as the ZIP format requires.
    m_result = zipOpenNewFileInZip4_64(zf, storedName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                       isFolder ? 0 : Z_DEFLATED, isFolder ? 0 : Z_DEFAULT_COMPRESSION, 0,
                                       -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix,
                                       isAscii(storedName) ? 0 : kUtf8NameFlag, large ? 1 : 0);
    const bool opened = m_result == ZIP_OK;
    bool ok = opened;
    if (ok && fd >= 0) {
        auto buffer = std::make_unique<char[]>(kChunkSize);
        for (;;) {
            ssize_t n = ::read(fd, buffer.get(), kChunkSize);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            m_result = zipWriteInFileInZip(zf, buffer.get(), static_cast<unsigned>(n));
            if (m_result != ZIP_OK) {
                ok = false;
                break;
            }
        }
    }
    if (fd >= 0) ::close(fd);
    // An entry that was begun is closed even after a failed read or write. Closing flushes the
    // remaining compressed data, so its result counts as well.
    if (opened) {
        int closed = zipCloseFileInZip(zf);
        ok = ok && closed == ZIP_OK;
    }
    return ok;
}

bool CZipHelper::unzipToFolder(const std::string& zipPath, const std::string& targetDir) {
    if (targetDir.empty() || zipPath.empty() || !isRegularFile(zipPath)) return false;
    if (!isDirectory(targetDir) && !makeDirs(targetDir)) return false;
    if (!isZipFile(zipPath)) return false;

    m_archive = unzOpen64(zipPath.c_str());
    if (!m_archive) return false;
    m_packing = false;
    // Everything is created relative to this descriptor, so extraction stays in this folder even
    // if its path is changed meanwhile. The target itself may be a link; those below it are not
    // followed.
    int baseFd = ::open(targetDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (baseFd < 0) {
        closeArchive();
        return false;
    }
    // Every name is checked before the first byte is written, so a crafted
    // archive leaves the target untouched.
    uint64_t count = 0;
    bool ok = checkEntries(zipPath, targetDir, count);
    m_unpacked = 0;
    m_unpackedSuffix = 0;
    // The first failure ends the loop, and entries already extracted stay in the target.
    for (uint64_t i = 0; ok && i < count; ++i) {
        ok = readEntryRecord(i) && extractEntry(baseFd);
    }
    ::close(baseFd);
    closeArchive();
    return ok;
}

// Index 0 rewinds to the first entry and any other value just steps one forward, so callers must
// count up from 0 without gaps.
bool CZipHelper::readEntryRecord(uint64_t index) {
    auto uf = static_cast<unzFile>(m_archive);
    m_result = index == 0 ? unzGoToFirstFile(uf) : unzGoToNextFile(uf);
    if (m_result != UNZ_OK) return false;
    unz_file_info64 info{};
    // The first call only learns the name's length; the second fills a string of that size. The
    // extra byte passed there is the string's own terminator, where the library puts its NUL.
    m_result = unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (m_result != UNZ_OK) return false;
    std::string name(info.size_filename, '\0');
    m_result = unzGetCurrentFileInfo64(uf, &info, name.data(), static_cast<uLong>(name.size() + 1), nullptr, 0,
                                       nullptr, 0);
    if (m_result != UNZ_OK) return false;
    // A NUL inside the stored name would cut it short.
    name.resize(std::char_traits<char>::length(name.c_str()));
    m_entry = EntryRecord{index, name, static_cast<uint32_t>(info.version), static_cast<uint32_t>(info.external_fa),
                          static_cast<uint32_t>(info.dosDate), info.compressed_size, info.uncompressed_size};
    return true;
}

uint64_t CZipHelper::centralDirectoryEnd(const std::string& zipPath) {
    // The end record (22 bytes and a comment of up to 65,535) closes the file.
    constexpr size_t kRecord = 22, kMaxComment = 0xFFFF;
    const int64_t size = zelvo::getFileSize(zipPath);
    if (size < static_cast<int64_t>(kRecord)) return 0;
    // At most 65,557 bytes are read from the end, which covers the longest possible comment.
    const uint64_t span = std::min<uint64_t>(static_cast<uint64_t>(size), kRecord + kMaxComment);
    std::vector<unsigned char> tail(span);
    size_t got = 0;
    if (!zelvo::readFileRange(zipPath, tail.data(), tail.size(), static_cast<uint64_t>(size) - span, &got) ||
        got != tail.size())
        return 0;
    const auto le32 = [&](size_t at) {
        return uint32_t(tail[at]) | uint32_t(tail[at + 1]) << 8 | uint32_t(tail[at + 2]) << 16 |
               uint32_t(tail[at + 3]) << 24;
    };
    // Scans backwards from the last place the record fits. For a tail of 100 bytes `at` runs from
    // 78 down to 0, and the decrement inside the test keeps the unsigned index from wrapping
    // within the body.
    for (size_t at = span - kRecord + 1; at-- > 0;) {
        if (le32(at) != 0x06054b50) continue;
        // Its comment length must reach the file's end exactly.
        if (at + kRecord + (tail[at + 20] | tail[at + 21] << 8) != span) continue;
        // The directory's offset plus its size: 1000 and 200 give 1200.
        return uint64_t(le32(at + 16)) + le32(at + 12);
    }
    return 0;
}

bool CZipHelper::checkEntries(const std::string& zipPath, const std::string& targetDir, uint64_t& count) {
    // The entries are counted by walking the directory, not read from the end
    // record: a writer that ran out of its 16 bits there writes 0xFFFF (with
    // no zip64 record), which the reader takes as "walk to the end". That
    // walk ends in a failed read of the record after the last entry: the end
    // when it would begin where the directory ends.
    auto uf = static_cast<unzFile>(m_archive);
    count = 0;
    uint64_t next = 0;  // where the record after the current one begins
    for (m_result = unzGoToFirstFile(uf); m_result == UNZ_OK; m_result = unzGoToNextFile(uf)) {
        // Tested before counting, so an archive with exactly the permitted number passes and the
        // next entry is refused.
        if (m_limits.entries != 0 && count == m_limits.entries) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: the archive holds more than {} entries, refused",
                              "unzipToFolder", m_limits.entries);
            return false;
        }
        ++count;
        constexpr uint64_t kCentralRecord = 46;
        unz_file_info64 info{};
        // A record at offset 1000 with a 6-byte name and no extra field or comment puts the next
        // one at 1052.
        if (unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK)
            next = unzGetOffset64(uf) + kCentralRecord + info.size_filename + info.size_file_extra +
                   info.size_file_comment;
    }
    if (m_result != UNZ_END_OF_LIST_OF_FILE) {
        unz_global_info64 global{};
        const bool walkedToTheEnd = unzGetGlobalInfo64(uf, &global) == UNZ_OK && global.number_entry == 0xFFFF &&
                                    count > 0 && next == centralDirectoryEnd(zipPath);
        if (!walkedToTheEnd) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: the archive's directory cannot be read past entry {}, refused",
                              "unzipToFolder", count);
            return false;
        }
        m_result = UNZ_END_OF_LIST_OF_FILE;
    }
    uint64_t declared = 0;
    uint64_t declaredSuffix = 0;
    // Second walk, from the first entry again, now vetting names, link modes and declared sizes.
    for (uint64_t i = 0; i < count; ++i) {
        if (!readEntryRecord(i) || !isSafeEntryName(m_entry.name)) return false;
        const bool unixMode = (m_entry.versionMadeBy >> 8) == 3;
        if (unixMode && S_ISLNK(m_entry.externalAttributes >> 16)) return false;
        // What the archive declares already past a limit: refused before writing.
        declared += m_entry.uncompressedSize;
        if (named(m_entry.name, m_limits.suffix)) declaredSuffix += m_entry.uncompressedSize;
        if (!withinLimits(m_limits, m_entry.name, m_entry.uncompressedSize, declared, declaredSuffix)) return false;
    }
    // Free space is compared only when a total or per-entry limit is set.
    if (m_limits.total != 0 || m_limits.perEntry != 0) {
        const uint64_t space = zelvo::freeSpace(targetDir);
        if (declared > space) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: the archive unpacks to {} bytes, {} free, refused",
                              "unzipToFolder", declared, space);
            return false;
        }
    }
    return true;
}

// An empty suffix matches nothing, so all entries then fall under perOtherEntry. The comparison is
// case-sensitive.
bool CZipHelper::named(const std::string& name, const std::string& suffix) {
    return !suffix.empty() && name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A limit reached exactly still passes: with 100, 100 bytes are accepted and 101 refused. The
// totals must already include this entry, so callers add before they call.
bool CZipHelper::withinLimits(const UnpackLimits& limits, const std::string& name, uint64_t entryBytes,
                              uint64_t totalBytes, uint64_t suffixBytes) {
    const bool parsed = named(name, limits.suffix);
    const uint64_t perEntry = parsed ? limits.perEntry : limits.perOtherEntry;
    if (perEntry != 0 && entryBytes > perEntry) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} unpacks to more than {} bytes, archive refused", "unzipToFolder",
                          name, perEntry);
        return false;
    }
    if (limits.suffixTotal != 0 && suffixBytes > limits.suffixTotal) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: the archive's {} entries unpack to more than {} bytes, refused",
                          "unzipToFolder",
                          limits.suffix, limits.suffixTotal);
        return false;
    }
    if (limits.total != 0 && totalBytes > limits.total) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: the archive unpacks to more than {} bytes, refused",
                          "unzipToFolder", limits.total);
        return false;
    }
    return true;
}

bool CZipHelper::treeWithinLimits(const std::string& dir, const UnpackLimits& limits) {
    uint64_t total = 0;
    uint64_t suffixTotal = 0;
    uint64_t entries = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Folders count too, as each is an entry of its own in a package.
        if (limits.entries != 0 && ++entries > limits.entries) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} holds more than {} entries", "treeWithinLimits", dir,
                              limits.entries);
            return false;
        }
        if (!it->is_regular_file(ec)) continue;
        const uint64_t size = it->file_size(ec);
        // Leaves with `ec` set, so the failure is logged and returned below.
        if (ec) break;
        const std::string name = it->path().lexically_relative(dir).string();
        total += size;
        if (named(name, limits.suffix)) suffixTotal += size;
        if (!withinLimits(limits, name, size, total, suffixTotal)) return false;
    }
    if (ec) ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} could not be listed: {}", "treeWithinLimits", dir,
                              ec.message());
    return !ec;
}

bool CZipHelper::extractEntry(int baseFd) {
    const std::string& name = m_entry.name;
    const bool unixMode = (m_entry.versionMadeBy >> 8) == 3;
    // For attributes 0x81A40000 the shift gives 0100644 and the mask leaves 0644.
    const mode_t mode = unixMode ? static_cast<mode_t>((m_entry.externalAttributes >> 16) & 07777) : 0;
    const bool isFolder = name.back() == '/' || (unixMode && S_ISDIR(m_entry.externalAttributes >> 16));
    std::vector<std::string> parts = splitName(name);
    // "./" counts as a folder and succeeds, while "." alone names no file to write and fails.
    if (parts.empty()) return isFolder;  // "./" or similar: the base itself

    const size_t folderCount = isFolder ? parts.size() : parts.size() - 1;
    // A duplicate, because the loop closes each folder once the next is open, while the caller
    // still needs its own descriptor. Parents are created here, so the archive need not list a
    // folder before its files.
    int dirFd = ::dup(baseFd);
    for (size_t i = 0; dirFd >= 0 && i < folderCount; ++i) {
        int next = openOrMakeDir(dirFd, parts[i]);
        ::close(dirFd);
        dirFd = next;
    }
    if (dirFd < 0) return false;
    if (isFolder) {
        ::close(dirFd);
        return true;
    }

    // Setuid, setgid and sticky bits are dropped. An entry without permission bits gets 0644.
    const mode_t fileMode = (mode & 0777) ? (mode & 0777) : 0644;
    // An existing regular file is overwritten; a link in its place makes the open fail.
    int out = ::openat(dirFd, parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, fileMode);
    ::close(dirFd);
    if (out < 0) return false;

    auto uf = static_cast<unzFile>(m_archive);
    m_result = unzOpenCurrentFile(uf);
    bool ok = m_result == UNZ_OK;
    if (ok) {
        auto buffer = std::make_unique<char[]>(kChunkSize);
        uint64_t entryBytes = 0;
        for (;;) {
            int n = unzReadCurrentFile(uf, buffer.get(), static_cast<unsigned>(kChunkSize));
            if (n < 0) ok = false;
            if (n <= 0) break;
            if (m_limits.endAtStop && isServiceStopping()) {
                spdlog::warn("{}: {} left: the service stops", "unzipToFolder", name);
                ok = false;
                break;
            }
            // Counted before writing, so the chunk that crosses a limit never reaches the disk.
            // With a limit of 100,000 bytes, a first chunk of 65,536 is written and a second full
            // one refused.
            entryBytes += static_cast<uint64_t>(n);
            m_unpacked += static_cast<uint64_t>(n);
            if (named(name, m_limits.suffix)) m_unpackedSuffix += static_cast<uint64_t>(n);
            if (!withinLimits(entryBytes) || !writeAllToZip(out, buffer.get(), static_cast<size_t>(n))) {
                ok = false;
                break;
            }
        }
        // Also checks the CRC of what was read.
        m_result = unzCloseCurrentFile(uf);
        ok = ok && m_result == UNZ_OK;
    }
    // close() comes first in the expression so that the descriptor is released even after a
    // failure; it may also report a delayed write error.
    ok = ::close(out) == 0 && ok;
    return ok;
}
