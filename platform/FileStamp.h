#pragma once
// When a stand-in's description file last changed, so that it is read again
// only after an edit. Thread-safe (no state).
#include <cstdint>
#include <string>

namespace platform {

// The modification time of `path` in nanoseconds, with its size in `size`;
// -1 (size untouched) when the file does not exist.
int64_t fileStamp(const std::string& path, uint64_t& size);

}  // namespace platform
