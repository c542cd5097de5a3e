/*
 * Tells gzip from ZIP by a file's first bytes, unpacks either kind into a folder that is emptied
 * first, and copies byte ranges between files. A tar.gz is read twice: checkTarGz walks its
 * headers without writing, then unpackTarGz opens it again and extracts through libarchive's disk
 * writer. Both passes put members through checkMember and hold the total against the byte count
 * from unpackBudget. A ZIP goes to CZipHelper with that same limit. Refusals run through
 * refuseArchive, which fills the optional reason and returns false, and the tar and copy loops
 * give up when the service stops.
 */
#include "upgrade/AppArchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "core/ApplicationParts.h"
#include "core/CZipHelper.h"
#include "core/FileUtils.h"

namespace appupgrade {
namespace {

constexpr size_t kTarBlockSize = 64 * 1024;
constexpr size_t kCopyBuffer = 256 * 1024;

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;

// Each call starts again at the first member; a libarchive reader only moves forward, so the two
// passes need a reader each. A file that does not open gives a null pointer, for which the deleter
// is not run.
ArchivePtr openTarGzReader(const std::string& path) {
    ArchivePtr reader(archive_read_new(), archive_read_free);
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    if (archive_read_open_filename(reader.get(), path.c_str(), kTarBlockSize) != ARCHIVE_OK) return {nullptr, archive_read_free};
    return reader;
}

// Splits a member name into its parts; false for an absolute name or a ".."
// part. "./" parts and empty parts are dropped.
bool memberParts(const std::string& name, std::vector<std::string>& parts) {
    // "./a//b/" gives the parts "a" and "b". The name "./" gives true with an empty list, so
    // callers that need a real name must test for that themselves.
    parts.clear();
    if (name.empty() || name.front() == '/') return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        if (part == "..") return false;
        if (!part.empty() && part != ".") parts.push_back(part);
        // When no slash is left, end is the name's length, so start moves one past it and the loop
        // ends.
        start = end + 1;
    }
    return true;
}

// A relative link target stays inside the target folder when resolved from
// the folder that holds the link. ".." may only lead the target: after a
// name it would climb from wherever that name leads if it is itself a link
// ("s/.." with "s" a link to "."), which no listing can tell.
bool linkStaysInside(const std::vector<std::string>& linkParts, const std::string& target) {
    if (target.empty() || target.front() == '/') return false;
    // The link "a/b/l" has three parts, so depth starts at 2: "../../x" goes to 1, to 0, then back
    // to 1 and passes, while a third ".." would reach -1 and is refused. The caller must rule out
    // an empty linkParts, which would start at -1.
    int depth = static_cast<int>(linkParts.size()) - 1;  // the folder holding the link
    bool named = false;
    size_t start = 0;
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string::npos) end = target.size();
        const std::string part = target.substr(start, end - start);
        if (part == "..") {
            if (named || --depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            named = true;
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

bool refuseArchive(std::string* reason, const std::string& text) {
    if (reason) *reason = text;
    return false;
}

// The checks of one member; its safe relative name in `safeName`.
bool checkMember(archive_entry* entry, std::string& safeName, std::string* reason) {
    const char* rawName = archive_entry_pathname(entry);
    const std::string name = rawName ? rawName : "";
    std::vector<std::string> parts;
    if (!memberParts(name, parts)) return refuseArchive(reason, "member leaves the target: " + name);
    // Rebuilt from the parts, so "./a//b" becomes "a/b". It stays empty for the archive's own
    // root, "./".
    safeName.clear();
    for (const auto& p : parts) safeName += (safeName.empty() ? "" : "/") + p;
    // A hard link names another member from the archive's root, not from the link's own folder, so
    // its target is checked like a member name. An empty list would mean the target folder itself
    // and is refused.
    if (const char* hard = archive_entry_hardlink(entry)) {
        std::vector<std::string> hardParts;
        if (!memberParts(hard, hardParts) || hardParts.empty())
            return refuseArchive(reason, "link leaves the target: " + name);
        return true;
    }
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
            return true;
        case AE_IFLNK: {
            const char* to = archive_entry_symlink(entry);
            // With no parts the link would stand in for the target folder itself.
            if (parts.empty() || !to || !linkStaysInside(parts, to))
                return refuseArchive(reason, "link leaves the target: " + name);
            return true;
        }
        default:
            return refuseArchive(reason, "member is no file or folder: " + name);
    }
}

}  // namespace

EArchiveKind archiveKindOf(const std::string& path) {
    unsigned char head[4] = {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return EArchiveKind::Unknown;
    in.read(reinterpret_cast<char*>(head), sizeof head);
    // A file shorter than four bytes makes the read fail, but gcount still tells how many arrived:
    // two are enough for gzip, ZIP needs all four.
    const auto got = in.gcount();
    if (got >= 2 && head[0] == 0x1F && head[1] == 0x8B) return EArchiveKind::Gzip;
    if (got == 4 && head[0] == 'P' && head[1] == 'K' && head[2] == 3 && head[3] == 4) return EArchiveKind::Zip;
    return EArchiveKind::Unknown;
}

uint64_t unpackBudget(const std::string& freshDir) {
    // The fresh folder may not exist yet: its nearest existing parent.
    std::string dir = zelvo::getParentPath(freshDir);
    while (!dir.empty() && !zelvo::isDirectory(dir)) dir = zelvo::getParentPath(dir);
    struct statvfs fs {};
    // A budget of 0 makes checkTarGz refuse an archive that declares any data, and unpackZip give
    // up at once.
    if (::statvfs(dir.empty() ? "." : dir.c_str(), &fs) != 0) return 0;
    // Widened before the multiplication, as the block count may be a 32-bit type. With 1000 free
    // blocks of 4096 bytes the budget is 4,096,000, below the fixed limit.
    return std::min<uint64_t>(kMaxUnpackedBytes, uint64_t{fs.f_bavail} * fs.f_frsize);
}

bool checkTarGz(const std::string& archivePath, std::string* reason, uint64_t budget) {
    ArchivePtr reader = openTarGzReader(archivePath);
    if (!reader) return refuseArchive(reason, "archive does not open");
    archive_entry* entry = nullptr;
    std::string safeName;
    uint64_t declared = 0;
    int rc;
    // ARCHIVE_WARN still delivers a usable header, so the walk goes on; the end of the archive or
    // an error leaves the loop with its code in rc.
    while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
        if (!checkMember(entry, safeName, reason)) return false;
        // Checked at the header: a huge member is refused before its data is read.
        declared += static_cast<uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
        if (declared > budget)
            return refuseArchive(reason, "archive unpacks to more than " + std::to_string(budget) + " bytes");
        // The data still has to be read past to reach the next header, so unreadable content can
        // show up here before anything is written.
        if (archive_read_data_skip(reader.get()) != ARCHIVE_OK) return refuseArchive(reason, "archive is damaged");
        if (isServiceStopping()) return refuseArchive(reason, "the service stops");
    }
    if (rc != ARCHIVE_EOF) {
        // The reader may fail without a text of its own.
        const char* text = archive_error_string(reader.get());
        return refuseArchive(reason, std::string("archive is damaged: ") + (text ? text : "no detail"));
    }
    return true;
}

bool unpackTarGz(const std::string& archivePath, const std::string& freshDir, std::string* reason) {
    // Taken before the old folder is removed, so the space that folder holds does not count as
    // free.
    const uint64_t budget = unpackBudget(freshDir);
    // Comes before the removal: an archive refused here leaves whatever stood at freshDir
    // untouched.
    if (!checkTarGz(archivePath, reason, budget)) return false;
    zelvo::removePath(freshDir);
    if (!zelvo::makeDirs(freshDir)) return refuseArchive(reason, "cannot create " + freshDir);
    ArchivePtr reader = openTarGzReader(archivePath);
    ArchivePtr writer(archive_write_disk_new(), archive_write_free);
    if (!reader || !writer) return refuseArchive(reason, "archive does not open");
    // No owner, no set-id bits; links already on disk are never followed.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    bool ok = true;
    archive_entry* entry = nullptr;
    std::string safeName;
    int rc;
    std::vector<char> buffer(kTarBlockSize);
    uint64_t written = 0;
    while (ok && ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN)) {
        // Checked again because this pass reads the file anew; it also supplies the safeName used
        // below.
        if (!checkMember(entry, safeName, reason)) { ok = false; break; }
        if (safeName.empty()) continue;  // the archive's own "./"
        // The disk writer would otherwise resolve the relative name against the process's current
        // folder.
        archive_entry_set_pathname(entry, (freshDir + "/" + safeName).c_str());
        // The hard link's target needs the same prefix as the member names: "./lib/a" becomes
        // freshDir + "/lib/a". Symbolic links keep their text, since they resolve from their own
        // folder.
        if (const char* hard = archive_entry_hardlink(entry)) {
            std::vector<std::string> parts;
            memberParts(hard, parts);
            std::string inside;
            for (const auto& p : parts) inside += "/" + p;
            archive_entry_set_hardlink(entry, (freshDir + inside).c_str());
        }
        // Drops the set-id and sticky bits and write access for group and others: 04777 becomes
        // 0755, while 0644 stays as it is.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        archive_entry_set_uid(entry, ::getuid());
        archive_entry_set_gid(entry, ::getgid());
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            refuseArchive(reason, std::string("cannot write ") + safeName + ": " + archive_error_string(writer.get()));
            ok = false;
            break;
        }
        la_ssize_t n;
        // Ends with n at 0 when the member is complete and below 0 on a read error; the test after
        // the loop relies on that.
        while ((n = archive_read_data(reader.get(), buffer.data(), buffer.size())) > 0) {
            // The listing already counted the declared sizes; this counts what is really written.
            written += static_cast<uint64_t>(n);
            if (isServiceStopping()) {
                refuseArchive(reason, "the service stops");
                ok = false;
                break;
            }
            if (written > budget) {
                refuseArchive(reason, "archive unpacks to more than " + std::to_string(budget) + " bytes");
                ok = false;
                break;
            }
            // A short or failed write is turned into -1, so it is reported in the same place as a
            // read error.
            if (archive_write_data(writer.get(), buffer.data(), static_cast<size_t>(n)) != n) { n = -1; break; }
        }
        // Testing ok first keeps the reason already set by a stop or an exceeded budget.
        if (ok && (n < 0 || archive_write_finish_entry(writer.get()) != ARCHIVE_OK)) {
            refuseArchive(reason, "cannot unpack " + safeName);
            ok = false;
        }
    }
    // With ok still true the loop can only have ended through rc, and anything but the end of the
    // archive means members were lost.
    if (ok && rc != ARCHIVE_EOF) ok = refuseArchive(reason, "archive is damaged");
    // The disk writer puts off some folder attributes until it is closed, so this comes before the
    // caller sees the result.
    archive_write_close(writer.get());
    if (!ok) zelvo::removePath(freshDir);
    return ok;
}

bool unpackZip(const std::string& archivePath, const std::string& freshDir) {
    zelvo::removePath(freshDir);
    CZipHelper zip;
    // Measured after the removal, so space the old folder gave back counts.
    const uint64_t budget = unpackBudget(freshDir);
    if (budget == 0) return false;  // 0 would mean no limit to the ZIP reader
    CZipHelper::UnpackLimits limits{budget, 0, {}};
    limits.endAtStop = true;
    zip.setUnpackLimits(limits);
    if (zip.unzipToFolder(archivePath, freshDir)) return true;
    zelvo::removePath(freshDir);
    return false;
}

bool copyFileRange(const std::string& source, uint64_t offset, uint64_t length, const std::string& target) {
    std::ifstream in(source, std::ios::binary);
    // The && stops before the other overload runs, so a source that does not open leaves the
    // target as it was.
    return in && copyFileRange(in, offset, length, target);
}

bool copyFileRange(std::istream& in, uint64_t offset, uint64_t length, const std::string& target) {
    const size_t pieceSize = kCopyBuffer;
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!in || !out) return false;
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<char> buffer(pieceSize, 0);
    uint64_t left = length;
    // 600 KiB is copied as pieces of 256, 256 and 88 KiB. A length of 0 skips the loop and leaves
    // an empty target.
    while (left > 0 && in) {
        if (isServiceStopping()) return false;
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, pieceSize));
        in.read(buffer.data(), static_cast<std::streamsize>(piece));
        const auto got = static_cast<size_t>(in.gcount());
        out.write(buffer.data(), static_cast<std::streamsize>(got));
        left -= got;
        // A short piece means the source has ended; left stays above 0 and the result is false.
        if (got < piece) break;
    }
    // Closing flushes what is still buffered, so a disk that fills up at the last moment shows in
    // fail() below.
    out.close();
    return left == 0 && !out.fail();
}

}  // namespace appupgrade
