#pragma once
// What a host command's payload must carry before its handler may act: its
// fixed record, and the items that counts in that record announce. A frame
// shorter than that is refused whole (CHostToArmBaseFrame::process): a field
// it lacks would read as 0 and name item 0, and a list cut short would be
// taken for the whole list.
//
// A command table gives each row its fixed length and, for a list, a
// PayloadNeed: the bytes the whole payload needs, read from the fixed record
// (which is there when it is called). Pure functions, any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace payloadfields {

// The payload bytes a frame needs, from its fixed record on; never less than
// that record's own length is asked of it.
using PayloadNeed = uint64_t (*)(std::span<const uint8_t> payload);

// An unsigned little-endian field of `width` bytes (1, 2 or 4) at `at`; 0
// past the end.
inline uint64_t field(std::span<const uint8_t> p, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) v = v << 8 | (at + i < p.size() ? p[at + i] : 0);
    return v;
}

// A count of CountWidth bytes at CountAt announcing items of ItemSize bytes
// from ItemsAt.
template <size_t ItemsAt, size_t CountAt, size_t CountWidth, size_t ItemSize>
uint64_t list(std::span<const uint8_t> p) {
    return ItemsAt + field(p, CountAt, CountWidth) * ItemSize;
}

// Sub-blocks of a length the host states, from ItemsAt: count (4 bytes at
// CountAt) sub-blocks of LengthAt's 4-byte length each. A sub-block holds at
// least its leading 4-byte id; the rest of a shorter one reads as 0 by design
// (older hosts send shorter records). A list of sub-blocks too short for
// their id can never be carried.
inline constexpr uint64_t kNever = UINT64_MAX;
template <size_t ItemsAt, size_t CountAt, size_t LengthAt>
uint64_t subblocks(std::span<const uint8_t> p) {
    const uint64_t count = field(p, CountAt, 4), length = field(p, LengthAt, 4);
    if (count > 0 && length < 4) return kNever;
    return ItemsAt + count * length;
}

// A text field of a command's record that the device keeps: saved with the
// parameters, loaded again at the next start, and shown in a block a host
// reads. Every byte of its `width` at `offset` is kept, with or without a
// zero byte before the end. Width 0: the row keeps no text. A record that
// gives the text more bytes than it keeps (`room` above `width`) keeps the
// first `width` bytes of a longer text, and compares only those.
struct SKeptText {
    uint16_t offset = 0;
    uint16_t width = 0;
    uint16_t room = 0;  // the record's bytes for the text; 0: `width`
};

// Every text a record keeps (a subtitle keeps its font, its text and its
// name; the net-port groups' list its six names); the unused places have
// width 0.
struct SKeptTexts {
    std::array<SKeptText, 6> texts = {};

    // One more kept text; a record with more than the places fails to build.
    constexpr void add(SKeptText text) {
        size_t at = 0;
        while (texts.at(at).width > 0) ++at;
        texts.at(at) = text;
    }
    constexpr bool any() const { return texts[0].width > 0; }
};

}  // namespace payloadfields
