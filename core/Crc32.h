#pragma once
// CRC-32 as zlib computes it (reflected polynomial 0xEDB88320, initial value
// and final XOR 0xFFFFFFFF): checksums of parameter files, packages, upgrade
// files and image-library files. The state is the caller's; the functions keep
// nothing between calls and are thread-safe.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>

namespace zelvo {

// state = 0xFFFFFFFF
void crc32Reset(uint32_t& state);
// state = value (callers restore 0xFFFFFFFF with it)
void storeInt32(uint32_t& state, uint32_t value);
// Feeds `size` bytes into the state (after a reset when `reset` is set) and
// returns the CRC of everything fed since the last reset. Calls without the
// reset flag continue one CRC over several buffers.
uint32_t crc32Calc(uint32_t& state, const void* data, size_t size, bool reset);

// CRC of the stream's bytes from `start` up to `end` (which must not lie past
// the end of the stream), read in chunks of at most 10240 bytes. The stream's
// error state is cleared first.
uint32_t calcStreamRangeCrc32(std::istream& stream, uint64_t start, uint64_t end);

// As calcStreamRangeCrc32, for the checks of imported files (gigabytes):
// nothing once the service stops. The saves that run at the stop use the one above.
std::optional<uint32_t> calcStreamRangeCrc32UnlessStopping(std::istream& stream, uint64_t start, uint64_t end);

// CRC of the whole stream, or with `skipLast4` of all but its last four bytes
// (where a stored CRC sits); 0 then for a stream of fewer than 5 bytes.
uint32_t streamCrc32(std::istream& stream, bool skipLast4);

}  // namespace zelvo
