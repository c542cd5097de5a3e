#pragma once
// The debug dump of a whole frame that handlers log before acting on it: rows
// of 16 bytes, each " 0x<row>: " followed by " %02x" per byte (the last row
// shorter). Costs nothing when debug logging is off. Thread-safe.
#include <cstdint>
#include <span>

namespace zelvo {

void logFrameHexRows(std::span<const uint8_t> bytes);

}  // namespace zelvo
