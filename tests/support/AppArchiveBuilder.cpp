/*
 * Writes lists of members as gzip-compressed tar or ZIP archives through libarchive, into memory
 * or to a file. Both ways take a configured writer, open it on their own target and hand it to one
 * shared member loop, which also closes it. A separate function builds program bytes ending in a
 * checksummed trailer.
 */
#include "tests/support/AppArchiveBuilder.h"

#include <archive.h>
#include <sys/sysmacros.h>

#include <memory>

namespace zelvotest {
namespace {

using WriterPtr = std::unique_ptr<archive, int (*)(archive*)>;

// The format must be set before the writer is opened, so callers open what this returns. The
// deleter frees the archive on early returns too.
WriterPtr newWriter(ArchiveFormat format) {
    WriterPtr w(archive_write_new(), archive_write_free);
    if (format == ArchiveFormat::TarGz) {
        archive_write_add_filter_gzip(w.get());
        archive_write_set_format_pax_restricted(w.get());
    } else {
        archive_write_set_format_zip(w.get());
    }
    return w;
}

bool writeMembers(archive* w, const std::vector<ArchiveMember>& members) {
    bool ok = true;
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, m.type == AE_IFDIR ? 0755 : 0644);
        archive_entry_set_mtime(e, 1700000000, 0);
        if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.linkTo.c_str());
        if (m.type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
        archive_entry_set_size(e, m.type == AE_IFREG ? static_cast<la_int64_t>(m.data.size()) : 0);
        if (m.type == AE_IFREG && m.sparseSize > m.data.size()) {
            archive_entry_set_size(e, static_cast<la_int64_t>(m.sparseSize));
            // With 10 bytes of data and a sparseSize of 1000, the entry declares 1000 bytes and
            // one data extent of 10 bytes at offset 990. The check above keeps this unsigned
            // subtraction from wrapping.
            archive_entry_sparse_add_entry(e, static_cast<la_int64_t>(m.sparseSize - m.data.size()),
                                           static_cast<la_int64_t>(m.data.size()));
        }
        // The call stands left of && so that it runs even after an earlier failure; one refused
        // member makes the result false without stopping the loop.
        ok = archive_write_header(w, e) == ARCHIVE_OK && ok;
        if (m.type == AE_IFREG && !m.data.empty())
            ok = archive_write_data(w, m.data.data(), m.data.size()) == static_cast<la_ssize_t>(m.data.size()) && ok;
        archive_entry_free(e);
    }
    return archive_write_close(w) == ARCHIVE_OK && ok;
}

// Returning the full length tells libarchive that the whole buffer was consumed.
la_ssize_t appendToVector(archive*, void* client, const void* buffer, size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(client);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    out->insert(out->end(), bytes, bytes + length);
    return static_cast<la_ssize_t>(length);
}

}  // namespace

std::vector<uint8_t> archiveBytes(const std::vector<ArchiveMember>& members, ArchiveFormat format) {
    std::vector<uint8_t> out;
    WriterPtr w = newWriter(format);
    // Whole blocks only at the end of the archive, as a file would have.
    archive_write_set_bytes_in_last_block(w.get(), 1);
    if (archive_write_open(w.get(), &out, nullptr, appendToVector, nullptr) != ARCHIVE_OK) return {};
    writeMembers(w.get(), members);
    return out;
}

bool writeArchive(const std::string& path, const std::vector<ArchiveMember>& members, ArchiveFormat format) {
    WriterPtr w = newWriter(format);
    if (archive_write_open_filename(w.get(), path.c_str()) != ARCHIVE_OK) return false;
    return writeMembers(w.get(), members);
}

// The sum wraps at 256: the bytes set here add up to 334, so byte 63 is 78, or 79 with a fault of
// 1. A fault that is a multiple of 256 leaves the checksum valid.
std::string mainProgramWithTrailer(int checksumFault) {
    std::string trailer(64, '\0');
    trailer[0] = 'A', trailer[1] = 'R', trailer[2] = 'M', trailer[3] = ':';
    trailer[4] = 7, trailer[5] = 42, trailer[6] = 1, trailer[7] = 2;
    uint8_t sum = 0;
    for (int i = 0; i < 63; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(trailer[i]));
    trailer[63] = static_cast<char>(sum + checksumFault);
    return std::string(1000, 'p') + trailer;
}

}  // namespace zelvotest
