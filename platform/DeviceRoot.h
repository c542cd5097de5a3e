#pragma once
// Where the device's fixed paths ("/data/local/...", "/system/...", "/dev/...",
// "/sys/...", "/proc/...") really live. On the device the data root is empty and
// every path is used as it stands; on a PC (and in every test) the environment
// variable ZELVO_ROOT names a folder that prefixes them all.
// Thread-safe: the root is read once and can only be replaced by tests; threads
// still running from an earlier test may read it while a test replaces it.
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The data root: "" on the device, else a folder without trailing slash.
std::string dataRoot();

// True when running on a PC data root (ZELVO_ROOT set and not empty).
bool isPcRoot();

// A fixed device path mapped under the data root. Relative paths are returned
// unchanged; absolute ones get the root prefixed.
std::string devicePath(std::string_view fixedPath);

// A device path as the service stored it (in parameter files, model records)
// mapped under the data root, unless it already lies there.
std::string storedDevicePath(const std::string& path);

// Appends `line` to "<data root>/platform/<fileName>", the records a PC run
// keeps of what it would have done to the system; false when not written.
// Serialised across threads.
bool appendPlatformRecord(const std::string& fileName, const std::string& line);
// The lines of such a record, oldest first.
std::vector<std::string> readPlatformRecord(const std::string& fileName);

// Tests only: replace the root for this process (also sets ZELVO_ROOT so that
// child processes see the same root).
void setDataRootForTesting(const std::string& root);

}  // namespace platform
