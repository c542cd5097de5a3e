#pragma once
// The one way to read bytes that came from outside (network, serial lines,
// FPGA, files): a cursor over a span that never reads past the end. A read
// that runs short returns zero values and leaves ok() false for good, so a
// handler can read a whole record and check once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace zelvo {

class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}
    ByteReader(const void* data, size_t size) : m_bytes(static_cast<const uint8_t*>(data), data ? size : 0) {}

    bool ok() const { return m_ok; }
    size_t size() const { return m_bytes.size(); }
    size_t position() const { return m_pos; }
    size_t remaining() const { return m_bytes.size() - m_pos; }
    bool has(size_t count) const { return count <= remaining(); }

    // Moves to an absolute offset; past the end fails.
    bool seek(size_t offset) {
        if (offset > m_bytes.size()) return fail();
        m_pos = offset;
        return true;
    }
    bool skip(size_t count) {
        if (!has(count)) return fail();
        m_pos += count;
        return true;
    }

    uint8_t u8() {
        if (!has(1)) return fail(), 0;
        return m_bytes[m_pos++];
    }
    uint16_t u16le() {
        if (!has(2)) return fail(), 0;
        uint16_t v = static_cast<uint16_t>(m_bytes[m_pos] | (m_bytes[m_pos + 1] << 8));
        m_pos += 2;
        return v;
    }
    uint16_t u16be() {
        if (!has(2)) return fail(), 0;
        uint16_t v = static_cast<uint16_t>((m_bytes[m_pos] << 8) | m_bytes[m_pos + 1]);
        m_pos += 2;
        return v;
    }
    uint32_t u32le() {
        if (!has(4)) return fail(), 0;
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | m_bytes[m_pos + static_cast<size_t>(i)];
        m_pos += 4;
        return v;
    }
    uint32_t u32be() {
        if (!has(4)) return fail(), 0;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | m_bytes[m_pos + static_cast<size_t>(i)];
        m_pos += 4;
        return v;
    }
    // Copies `count` bytes into `out`; on a short read `out` is zeroed.
    bool copy(void* out, size_t count) {
        if (!has(count)) {
            if (count) std::memset(out, 0, count);
            return fail();
        }
        if (count) std::memcpy(out, m_bytes.data() + m_pos, count);
        m_pos += count;
        return true;
    }
    // Reads a packed plain record.
    template <typename T>
    bool read(T& out) {
        return copy(&out, sizeof(T));
    }
    // The next `count` bytes as a span (empty on a short read).
    std::span<const uint8_t> take(size_t count) {
        if (!has(count)) return fail(), std::span<const uint8_t>{};
        auto s = m_bytes.subspan(m_pos, count);
        m_pos += count;
        return s;
    }
    // The byte at an absolute offset, without moving; `fallback` past the end.
    uint8_t at(size_t offset, uint8_t fallback = 0) const {
        return offset < m_bytes.size() ? m_bytes[offset] : fallback;
    }

private:
    bool fail() {
        m_ok = false;
        return false;
    }

    std::span<const uint8_t> m_bytes;
    size_t m_pos = 0;
    bool m_ok = true;
};

}  // namespace zelvo
