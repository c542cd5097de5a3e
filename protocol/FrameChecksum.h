#pragma once
// The 8-bit byte sum of the host protocol. Host frames carry its low 7 bits
// in byte 11 with bit 7 set; frames the service builds carry the whole sum
// with bit 7 set.
#include <cstdint>
#include <span>

// Sum of buf[start, end). A missing buffer, a negative index or end < start
// logs "calcChecksum: param error" and gives 0; an empty range gives 0.
uint8_t calcChecksum(const uint8_t* buf, int start, int end);
// The same over a span; a range past the span's end is a param error too.
uint8_t calcChecksum(std::span<const uint8_t> buf, int start, int end);
