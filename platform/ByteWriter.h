#pragma once
// The one way to write integers as bytes (frames, records, files), the
// counterpart of ByteReader. The pointer forms expect room at `p`; the forms
// on a vector at an offset check it and throw std::out_of_range as
// vector::at does, never growing the vector; the append forms grow it.
// A wider value is cut to the written width.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace zelvo {

inline void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void putBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}
// The low `width` bytes of `v`, least significant first; bytes past the
// fourth are 0.
inline void putLe(uint8_t* p, uint32_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) p[i] = i < 4 ? static_cast<uint8_t>(v >> (8 * i)) : 0;
}

namespace bytewriter_detail {
inline uint8_t* room(std::vector<uint8_t>& b, size_t at, size_t count) {
    if (at > b.size() || count > b.size() - at) throw std::out_of_range("byte write past the end");
    return b.data() + at;
}
}  // namespace bytewriter_detail

inline void putLe16(std::vector<uint8_t>& b, size_t at, uint16_t v) { putLe16(bytewriter_detail::room(b, at, 2), v); }
inline void putLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) { putLe32(bytewriter_detail::room(b, at, 4), v); }
inline void putLe(std::vector<uint8_t>& b, size_t at, uint32_t v, size_t width) {
    putLe(bytewriter_detail::room(b, at, width), v, width);
}

inline void appendLe32(std::vector<uint8_t>& b, uint32_t v) {
    b.resize(b.size() + 4);
    putLe32(b.data() + b.size() - 4, v);
}
inline void appendBe32(std::vector<uint8_t>& b, uint32_t v) {
    b.resize(b.size() + 4);
    putBe32(b.data() + b.size() - 4, v);
}

}  // namespace zelvo
