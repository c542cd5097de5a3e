#pragma once
// What the targets that feed a file reader share: a scratch file for the
// input and the check that stops the run where an invariant fails.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

namespace fuzzfiles {

// Stops the run (libFuzzer reports the input) when `condition` is false.
inline void require(bool condition) {
    if (!condition) __builtin_trap();
}

// A fresh temporary folder made on first use, with `name` in it.
inline std::string scratchFile(const char* name) {
    char dir[] = "/tmp/zelvo-fuzz-XXXXXX";
    return std::string(::mkdtemp(dir) ? dir : "/tmp") + "/" + name;
}

// The input written whole to `path`, replacing what was there.
inline void writeInput(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace fuzzfiles
