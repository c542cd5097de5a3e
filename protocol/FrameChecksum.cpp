/*
 * Adds the bytes of a half-open range modulo 256; the span overload checks the upper bound, then
 * leaves the other checks and the sum to the pointer overload, which cannot know the buffer's
 * length.
 */
#include "protocol/FrameChecksum.h"
#include "core/LogRateLimit.h"

#include <spdlog/spdlog.h>

uint8_t calcChecksum(const uint8_t* buf, int start, int end) {
    if (buf == nullptr || start < 0 || end < 0 || end < start) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: param error", "calcChecksum");
        return 0;
    }
    uint8_t sum = 0;
    // The cast drops the carry: 0xf0 + 0x20 gives 0x110, kept as 0x10.
    for (int i = start; i < end; ++i) sum = static_cast<uint8_t>(sum + buf[i]);
    return sum;
}

uint8_t calcChecksum(std::span<const uint8_t> buf, int start, int end) {
    if (end >= 0 && static_cast<size_t>(end) > buf.size()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: param error", "calcChecksum");
        return 0;
    }
    // An empty span may have no data pointer; an empty range is still valid.
    static const uint8_t kNone = 0;
    return calcChecksum(buf.data() ? buf.data() : &kNone, start, end);
}
