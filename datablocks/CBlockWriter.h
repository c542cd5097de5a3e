#pragma once
// The one way data-block writers put bytes into an answer buffer. Every write
// is checked against the buffer's capacity: a write that would cross it writes
// nothing and returns false, so a writer can stop before a record that does
// not fit. Texts are cut to their field and read only up to their end.
//
// Not thread-safe: one writer on one buffer, on the thread that runs it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "platform/ByteWriter.h"

class CBlockWriter {
public:
    // Every block begins with these four bytes, its code and its length.
    static constexpr uint32_t kBlockMarker = 0xABABABAB;
    static constexpr size_t kPrefixSize = 8;
    // Record blocks put their first record here.
    static constexpr size_t kRecordStart = 32;

    explicit CBlockWriter(std::span<uint8_t> buffer) : m_buffer(buffer) {}

    size_t capacity() const { return m_buffer.size(); }
    bool fits(size_t offset, size_t length) const {
        return offset <= m_buffer.size() && length <= m_buffer.size() - offset;
    }

    bool bytes(size_t offset, const void* data, size_t length) {
        if (!fits(offset, length)) return false;
        if (length) std::memcpy(m_buffer.data() + offset, data, length);
        return true;
    }
    bool u8(size_t offset, uint8_t value) { return bytes(offset, &value, 1); }
    bool u16(size_t offset, uint16_t value) {
        uint8_t le[2];
        zelvo::putLe16(le, value);
        return bytes(offset, le, sizeof le);
    }
    bool u32(size_t offset, uint32_t value) {
        uint8_t le[4];
        zelvo::putLe32(le, value);
        return bytes(offset, le, sizeof le);
    }
    bool u64(size_t offset, uint64_t value) {
        return fits(offset, 8) && u32(offset, uint32_t(value)) && u32(offset + 4, uint32_t(value >> 32));
    }
    // A fixed text field: the source up to its first NUL, at most `width` bytes.
    bool text(size_t offset, size_t width, const void* source, size_t sourceSize) {
        if (!fits(offset, width)) return false;
        const auto* s = static_cast<const uint8_t*>(source);
        size_t n = 0;
        while (n < width && n < sourceSize && s[n] != 0) ++n;
        return bytes(offset, s, n);
    }
    bool text(size_t offset, size_t width, std::string_view source) {
        return text(offset, width, source.data(), source.size());
    }

    // Marker, code and length: bytes 0-7 of every block.
    bool prefix(uint16_t code, uint16_t length) { return u32(0, kBlockMarker) && u16(4, code) && length16(length); }
    bool length16(uint16_t length) { return u16(6, length); }
    // Record size at bytes 8-11 and the record count at 12-13.
    bool tableHeader(uint32_t recordSize, uint16_t count) { return u32(8, recordSize) && u16(12, count); }

private:
    std::span<uint8_t> m_buffer;
};
