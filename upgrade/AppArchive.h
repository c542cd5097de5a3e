#pragma once
// The archives that application packages bring (a gzip-compressed tar of the
// main program or the preview application, a ZIP of the web interface or an
// Android package), read in-process: no tar, unzip or file-type tool runs.
//
// Unpacking lists the whole archive first and refuses it whole - before a
// byte is written - for an absolute member name, a ".." component, a link
// that leads outside the target or any member that is not a folder, a
// regular file or such a link (device nodes, fifos). Members are written
// into a fresh folder with no owner taken over and no set-id bits, so a
// caller can check the result there before moving it into place.
// What an archive unpacks to is bounded (kMaxUnpackedBytes and the free space
// of the target's file system): by the sizes the members declare before the
// first byte is written, and by the bytes really written while unpacking, so
// a small archive cannot fill the disk.
// No shared state: each call stands alone.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace appupgrade {

enum class EArchiveKind { Unknown, Gzip, Zip };

// The most an application package may unpack to.
inline constexpr uint64_t kMaxUnpackedBytes = 1ull << 30;

// The bytes an archive unpacked below `freshDir` may take: kMaxUnpackedBytes
// or the free space of the file system that would hold it, the smaller.
uint64_t unpackBudget(const std::string& freshDir);

// The file's kind from its first bytes (1F 8B gzip, "PK\x03\x04" ZIP);
// Unknown for anything else, an empty file or one that does not open.
EArchiveKind archiveKindOf(const std::string& path);

// Lists every member of a tar.gz and applies the checks, the declared sizes
// together at most `budget` bytes; `reason` (optional) names the first
// refused member. False also when the archive is unreadable.
bool checkTarGz(const std::string& archivePath, std::string* reason = nullptr, uint64_t budget = kMaxUnpackedBytes);

// Checks, then unpacks the tar.gz into `freshDir`, which is removed first
// and created. On any failure nothing of the archive is left there.
bool unpackTarGz(const std::string& archivePath, const std::string& freshDir, std::string* reason = nullptr);

// The same for a ZIP (through the service's ZIP reader, which applies the
// same refusals).
bool unpackZip(const std::string& archivePath, const std::string& freshDir);

// Copies `length` bytes at `offset` of `source` into `target` (emptied)
// through a small buffer. False when either file does not open or the
// source ends early.
bool copyFileRange(const std::string& source, uint64_t offset, uint64_t length, const std::string& target);
// The same from a stream that is open already.
bool copyFileRange(std::istream& source, uint64_t offset, uint64_t length, const std::string& target);

}  // namespace appupgrade
