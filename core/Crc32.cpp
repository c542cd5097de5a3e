/*
 * Computes CRC-32 along two paths that give the same values. Buffers go through a table built at
 * compile time, with the running state held by the caller; stream ranges go through zlib, chunk by
 * chunk. The whole-stream function finds the size by seeking, then uses the same chunk reader.
 */
#include "core/Crc32.h"

#include <zlib.h>

#include <array>
#include <optional>
#include <vector>

#include "core/ApplicationParts.h"

namespace zelvo {

namespace {

// Entry i is the CRC of the single byte i, bit by bit with the reflected polynomial.
constexpr std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // For i = 128 seven plain shifts leave 1, and the eighth yields 0xEDB88320.
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = makeTable();

}  // namespace

void crc32Reset(uint32_t& state) { state = 0xFFFFFFFFu; }

void storeInt32(uint32_t& state, uint32_t value) { state = value; }

uint32_t crc32Calc(uint32_t& state, const void* data, size_t size, bool reset) {
    if (reset) crc32Reset(state);
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) state = kTable[(state ^ bytes[i]) & 0xFF] ^ (state >> 8);
    // Only the result is inverted; the state stays as it is, so the next call can continue from
    // it.
    return ~state;
}

namespace {

std::optional<uint32_t> rangeCrc32(std::istream& stream, uint64_t start, uint64_t end, bool stoppable) {
    constexpr uint64_t kChunk = 10240;
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(start), std::ios::beg);
    uLong crc = ::crc32(0L, Z_NULL, 0);
    std::vector<char> buffer(kChunk);
    uint64_t pos = start;
    for (uint64_t chunks = 0; stream && pos < end; ++chunks) {
        // Asked before chunk indexes 255, 511 and so on, once per 2,621,440 bytes; a shorter range
        // finishes even during a stop.
        if (stoppable && chunks % 256 == 255 && isServiceStopping()) return std::nullopt;
        uint64_t want = std::min<uint64_t>(kChunk, end - pos);
        stream.read(buffer.data(), static_cast<std::streamsize>(want));
        std::streamsize got = stream.gcount();
        if (got <= 0) break;
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(got));
        pos += static_cast<uint64_t>(got);
    }
    return static_cast<uint32_t>(crc);
}

}  // namespace

uint32_t calcStreamRangeCrc32(std::istream& stream, uint64_t start, uint64_t end) {
    // Only a stoppable run returns nothing, so there is a value here.
    return *rangeCrc32(stream, start, end, false);
}

std::optional<uint32_t> calcStreamRangeCrc32UnlessStopping(std::istream& stream, uint64_t start, uint64_t end) {
    return rangeCrc32(stream, start, end, true);
}

uint32_t streamCrc32(std::istream& stream, bool skipLast4) {
    stream.clear();
    stream.seekg(0, std::ios::end);
    std::streamoff size = stream.tellg();
    if (size < 0) return 0;
    if (!skipLast4) return calcStreamRangeCrc32(stream, 0, static_cast<uint64_t>(size));
    // Keeps the subtraction below from wrapping; 5 bytes leave a range of one.
    if (size < 5) return 0;
    return calcStreamRangeCrc32(stream, 0, static_cast<uint64_t>(size) - 4);
}

}  // namespace zelvo
