#pragma once
// Archives as application packages bring them, written the way packaging
// tools do (libarchive): a gzip-compressed tar or a ZIP of members that may
// be folders, files, links or device nodes under any name, "../x" and
// "/tmp/x" included; and the main program's file with its 64-byte version
// trailer. Used by the upgrade tests, the archive fuzz target's seeds and the
// unpack benchmark. No shared state.
#include <archive_entry.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelvotest {

struct ArchiveMember {
    std::string name;
    std::string data = {};            // a regular file's bytes
    unsigned type = AE_IFREG;         // AE_IFDIR, AE_IFLNK, AE_IFCHR ...
    std::string linkTo = {};          // a symbolic link's target
    // A sparse regular file declared this long (when larger than `data`): a
    // hole, then `data` at its end. A few hundred bytes of archive can so
    // unpack to gigabytes.
    uint64_t sparseSize = 0;
};

enum class ArchiveFormat { TarGz, Zip };

// The whole archive in memory.
std::vector<uint8_t> archiveBytes(const std::vector<ArchiveMember>& members,
                                  ArchiveFormat format = ArchiveFormat::TarGz);
inline std::vector<uint8_t> tarGz(const std::vector<ArchiveMember>& members) {
    return archiveBytes(members, ArchiveFormat::TarGz);
}

// The same written to `path` (any size); false when it cannot be written.
bool writeArchive(const std::string& path, const std::vector<ArchiveMember>& members, ArchiveFormat format);

// A main program file ending with a valid version trailer ("ARM:", sender
// type 42, set 1, program type 2, byte 63 the sum of bytes 0-62); `checksumFault`
// is added to byte 63.
std::string mainProgramWithTrailer(int checksumFault = 0);

}  // namespace zelvotest
