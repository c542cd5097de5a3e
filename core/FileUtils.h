#pragma once
// Small file operations shared by the parameter files, backups, media jobs,
// upgrades and monitoring. Every failure is reported by the result (false, 0,
// -1 or an empty text); nothing here throws and nothing runs a shell.
// Thread-safe as far as the file system is: no shared state.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvo {

// Exists and is a directory (links followed).
bool isDirectory(const std::string& path);
// Exists and is a regular file (links followed).
bool isRegularFile(const std::string& path);
// Exists and is itself a regular file, not a link to one.
bool isPlainFile(const std::string& path);
// True when `inner` lies strictly below `outer`, both resolved (".." and
// links) as far as they exist; false for an empty path or one that cannot be
// resolved.
bool isInsideDir(const std::string& inner, const std::string& outer);
// True when one "/"-separated component of the path is "..": a name from
// outside that would climb out of the folder it is joined to.
bool hasParentComponent(const std::string& path);
// True when the path exists (as anything) or every missing directory was made.
bool makeDirs(const std::string& path);
// A directory is emptied by removing it; then the path is created when absent.
void recreateDir(const std::string& path);
// Removes a directory with everything below; anything else gives false.
bool removeDir(const std::string& path);
// Removes whatever is at the path; a missing path is no error.
void removePath(const std::string& path);
// Removes the path only when it is a regular file.
void removeRegularFile(const std::string& path);
// Copies a regular file over the destination, making its parent folders.
bool copyRegularFile(const std::string& source, const std::string& destination);
// Copies then removes the source; false (source kept) when the copy fails.
bool moveFile(const std::string& source, const std::string& destination);
// Replaces the destination folder by a copy of the source folder. Refused when
// the two are the same or one lies inside the other.
bool copyDir(const std::string& source, const std::string& destination);
// Size of a regular file; 0 for anything else or a missing path; -1 when the
// path cannot be examined.
int64_t getFileSize(const std::string& path);
// Bytes the calling thread has written so far (its write calls, files and
// all), as the kernel counts them; 0 when it does not say.
uint64_t bytesWrittenByThisThread();
// "archive.tar.gz" -> "archive.tar"; ".profile", "." and ".." stay whole.
std::string getFileStem(const std::string& path);
// "archive.tar.gz" -> ".gz"; empty when there is no dot after the first char.
std::string getFileExtension(const std::string& path);
std::string getParentPath(const std::string& path);
// Plain text join with one "/" (an absolute part does not replace the base).
std::string joinPath(const std::string& path, const std::string& part);
bool renameFile(const std::string& source, const std::string& destination);
// Flushes a file's data to storage.
bool fsyncFile(const std::string& path);
// Flushes a directory, so the renames and creations in it last.
bool syncDirectory(const std::string& dir);
// Adds go+rx / ugo+rwx to the path and, for a folder, everything below it.
// Links met below the path are left alone, as chmod -R does.
void chmodGoRx(const std::string& path);
void chmodUgoRwx(const std::string& path);
// chmod -R go+rX,go-w: group and others may read (and enter folders, run what
// the owner may run) but write nothing. Links below are left alone.
void chmodGoReadOnly(const std::string& path);
// Bytes an unprivileged writer may still put on the file system holding the
// path; the largest value when it cannot be told.
uint64_t freeSpace(const std::string& path);
// Sum of the sizes of the regular files below a directory; 0 otherwise.
uint64_t getDirSize(const std::string& path);
// 32 lower-case hex digits; empty when the file does not open or cannot be
// read whole, or once the service stops (a long digest does not hold it up).
std::string getFileMd5(const std::string& path);
// Reads up to `length` bytes from `offset`; a short read leaves the rest of the
// buffer untouched. `bytesRead` (optional) receives how many bytes came.
bool readFileRange(const std::string& path, void* buffer, size_t length, uint64_t offset,
                   size_t* bytesRead = nullptr);
// Offset 0 creates or truncates the file. Any other offset writes at that
// offset when it lies within the file (a chunk sent again overwrites itself),
// or at the end of the file when it lies beyond it (no hole is left).
bool writeFileAt(const std::string& path, const void* data, size_t length, uint64_t offset);
// Writes the bytes at exactly `offset`, keeping the rest of the file (past
// the end, the gap reads as zeros); creates the file and missing folders.
bool writeFileInPlace(const std::string& path, const void* data, size_t length, uint64_t offset);
// Names of the regular files directly in the folder, in listing order.
std::vector<std::string> listRegularFiles(const std::string& path);

}  // namespace zelvo
