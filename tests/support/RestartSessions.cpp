/*
 * Generates seeded random command sessions for a device service, runs them, restarts the service
 * and reports what a host reads differently afterwards. readView lists what exists on the device,
 * a Gen built on that view and on the session's Rng fills payloads, and SessionMaker::next picks a
 * command by weight and makes one SStep of it. runSeed sends such steps through a Harness, takes a
 * snapshot before and after the restart and compares the two with the live fields zeroed. runSteps
 * replays a recorded list from a fresh start, and shrink calls it again and again to cut a failing
 * list down. The draws follow one another in a single Rng, so a draw added or removed anywhere
 * changes every later value of the same seed.
 */
#include "tests/support/RestartSessions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <tuple>

#include "commands/device/DeviceCommands.h"
#include "commands/group10/OutputGroupCommands.h"

namespace restarteq {

// What is not compared (docs/params-files.md lists it too).
// Blocks that are live by nature: what they show comes from the hardware,
// the clock or a job in progress, not from anything a host set.
const std::map<uint16_t, const char*> kLiveBlocks = {
    {0x0d, "HDCP state of the inputs: reported by the input boards"},
    {0x20, "net-port state of the IP inputs: link and traffic"},
    {0x25, "real-time parameters of the inputs (freeze, signal timing): live signal state"},
    {0x4b, "screen status: blackout, freeze, test pattern and canvas lock are operations of the moment; a start "
           "shows the picture"},
    {0x65, "board detection: link states and receiving cards found"},
    {0x6d, "upgrade status: the progress of an upgrade"},
    {0x6f, "U-disk files: what a plugged disk holds"},
    {0x78, "import progress"},
    {0x79, "export progress"},
    {0x80, "start-up progress"},
    {0x88, "ONVIF scan: the cameras answering on the network now"},
    {0x89, "device monitoring: temperatures, fans, CPU, memory and disk"},
    {0x8a, "progress of the OSD, background and other jobs"},
    {0x9c, "preview board signals"},
    {0xcb1, "thumbnail data: answered by a job reading the image library's files"},
    {0xf1, "board sensors: temperatures and voltages"},
};

// Fields of blocks that are live by nature: in every record (the first at
// `first`, each `size` bytes) the bytes from `from` up to `to`. A screen on
// its own rate (the current-source byte at `sourceAt` is 2) follows nothing
// live: then its bytes from `from` up to `ownRateTo` are what its settings give.
struct SLivePart {
    // The offsets are relative to a record, `first` to the block. With `first` 32, `size` 132 and
    // `from` 61, as for 0x36, the bytes zeroed are 93, 225, 357 and so on.
    uint16_t code;
    size_t first, size, from, to;
    // SIZE_MAX in `sourceAt` says that the records have no current-source byte; `ownRateTo` is
    // then not used.
    size_t sourceAt, ownRateTo;
    const char* reason;
};
// Worked for the first 0x55 record, at 32: bytes 50 to 70 are zeroed, but only 67 to 70 when byte
// 50 is 2. In 0x10cb `ownRateTo` equals `to`, so a preview source on its own rate is compared
// whole.
const SLivePart kLiveParts[] = {
    {0x55, 32, 39, 18, 39, 18, 35,
     "the vsync a screen follows now (source, input, rates): what the FPGA was locked to at the last push; on its "
     "own rate only the rate the FPGA reports back"},
    {0x10cb, 44, 56, 46, 53, 46, 53, "the vsync each preview source follows now, as in 0x55"},
    {0x36, 32, 132, 61, 62, SIZE_MAX, 0,
     "a layer's resource state (its input's scaling resource exceeded, and the notice of it): no document keeps "
     "it, a start judges it again"},
};

// The snapshot with the live fields of its blocks zeroed.
zelvotest::BlockSnapshot withoutLiveParts(zelvotest::BlockSnapshot blocks) {
    // `blocks` is a copy of its own or was moved in by the caller, so the zeroing changes nothing
    // the caller still holds. Blocks whose code has no entry in kLiveParts pass through as they
    // are.
    for (auto& [key, block] : blocks) {
        // The key opens with a two-character prefix and the code in hex, up to the first space:
        // "0x55 ..." gives "55", then 0x55. A key without a space works too, since substr then
        // takes the rest. Text that is not hex makes stoul throw.
        const auto code = static_cast<uint16_t>(std::stoul(key.substr(2, key.find(' ') - 2), nullptr, 16));
        for (const SLivePart& part : kLiveParts) {
            if (part.code != code) continue;
            // A last record that is cut off is still handled: the start, the source byte and each
            // zeroed byte are checked against the block's size.
            for (size_t at = part.first; at < block.size(); at += part.size) {
                // The source byte has to be read before the zeroing below, because in both blocks
                // that have one it is itself the first byte of the live range. On its own rate the
                // range starts later, so the 2 stays in the snapshot, and a change to or from it
                // over a restart shows as a difference.
                const bool ownRate = part.sourceAt != SIZE_MAX && at + part.sourceAt < block.size() &&
                                     block[at + part.sourceAt] == 2;
                const size_t from = ownRate ? std::max(part.from, part.ownRateTo) : part.from;
                for (size_t i = at + from; i < at + part.to && i < block.size(); ++i) block[i] = 0;
            }
        }
    }
    return blocks;
}

// Fills `view` anew from the device and stops at the first read that fails, leaving the view
// partly filled; callers must not draw from it then. The group list comes first because the
// per-group reads below loop over it. Every read reuses the one buffer `b`, so a reply must be
// unpacked before the next read.
bool readView(zelvotest::BlockReadLink& link, SView& view) {
    view = SView{};
    Bytes b;
    auto read = [&](uint16_t code, const Bytes& args) { return link.read(code, args, b); };
    if (!read(0x4a, {})) return false;
    // The count byte may promise more ids than the reply carries; the size check ends the loop at
    // the last one present.
    for (size_t i = 0, n = le(b, 12, 1); i < n && 32 + i < b.size(); ++i) view.groups.push_back(b[32 + i]);
    for (uint8_t g : view.groups) {
        // The argument pair {1, g} asks for one group. The reply carries a two-byte count at 33
        // and two-byte preset ids from 35; the scene groups below follow the same pattern from 39
        // and 41.
        if (!read(0x46, {1, g})) return false;
        for (size_t i = 0, n = le(b, 33, 2); i < n; ++i) view.presets[g].push_back(static_cast<uint16_t>(le(b, 35 + 2 * i, 2)));
        if (!read(0x45, {1, g})) return false;
        for (size_t i = 0, n = le(b, 39, 2); i < n; ++i)
            view.sceneGroups[g].push_back(static_cast<uint16_t>(le(b, 41 + 2 * i, 2)));
        // One request serves five lists: the kind goes into byte 0, the group into byte 24. A
        // group without items of a kind gets no map entry at all, since the entry is made by the
        // first push_back; Gen::itemOf allows for that by using find.
        for (auto [kind, list] : {std::pair<uint8_t, std::map<uint8_t, std::vector<uint32_t>>*>{1, &view.backgrounds},
                                  {2, &view.subtitles}, {3, &view.logos}, {8, &view.areas}, {9, &view.layers}}) {
            Bytes a(25, 0);
            a[0] = kind;
            put(a, 8, 1, 4);
            a[20] = 1;
            a[24] = g;
            if (!read(0x33, a)) return false;
            for (size_t i = 0, n = le(b, 40, 4); i < n; ++i) (*list)[g].push_back(le(b, 52 + 4 * i, 4));
        }
    }
    // Boards (slot, type), then the ports of each type of input and output board.
    if (!read(0x62, {})) return false;
    // The port blocks 0x63 and 0x64 speak of board types, not slots, so the slots have to be
    // collected here first and are joined to them by type below.
    std::vector<std::pair<uint16_t, uint8_t>> boards;
    // A 12-byte board record is taken only when it is there in full: with 50 bytes of reply the
    // record at 32 counts and the one at 44 does not.
    for (size_t i = 0, n = le(b, 12, 1); i < n && 32 + 12 * (i + 1) <= b.size(); ++i)
        boards.emplace_back(static_cast<uint16_t>(le(b, 32 + 12 * i + 2, 2)), b[32 + 12 * i + 4]);
    // Its own two fields are kept because the maker of command 0x006311 must name the preview
    // board by slot and type.
    if (!read(0x10cb, {})) return false;  // the preview board's slot and type
    view.previewSlot = static_cast<uint16_t>(le(b, 32, 2));
    view.previewType = static_cast<uint8_t>(le(b, 34, 1));
    for (auto [code, list] : {std::pair<uint16_t, std::vector<SVideo>*>{0x63, &view.inputs}, {0x64, &view.videoOutputs}}) {
        if (!read(code, {})) return false;
        // Counts the boards over all types of one block, in the order they are met, and starts at
        // 0 again for the outputs. Two boards of the first type get 0 and 1, the first board of
        // the next type gets 2.
        uint8_t boardIdx = 0;
        // The records vary in length: type, port count, six more bytes, then two bytes for each
        // port. A type with 4 ports takes 16 bytes, so the next record can be found only by
        // stepping over this one.
        for (size_t at = 32, r = 0, n = le(b, 12, 1); r < n && at + 8 <= b.size(); ++r) {
            const uint8_t type = b[at], ports = b[at + 1];
            // Each board of the type gets its own copy of the ports. Two boards of a type with 4
            // ports add 8 entries, which differ in slot and board index.
            for (const auto& [slot, boardType] : boards) {
                if (boardType != type) continue;
                for (size_t p = 0; p < ports; ++p)
                    list->push_back({slot, type, boardIdx, b[at + 8 + 2 * p], b[at + 9 + 2 * p]});
                ++boardIdx;
            }
            // The step is taken whether or not a board of this type was found; otherwise the
            // following records would be read from the wrong place.
            at += 8 + 2 * size_t{ports};
        }
    }
    // The id lists: the count at 12, the one-byte ids from 16.
    for (auto [code, list] : {std::pair<uint16_t, std::vector<uint8_t>*>{0x83, &view.inputGroups}, {0x82, &view.inputBinds}}) {
        if (!read(code, {})) return false;
        for (size_t i = 0, n = le(b, 12, 1); i < n && 16 + i < b.size(); ++i) list->push_back(b[16 + i]);
    }
    return true;
}

// ---- the payload generators ----

// Picks values the way a host session would: mostly what exists and what is
// in range, sometimes what is not.
class Gen {
public:
    // Keeps references to both, so a Gen must not outlive the generator or the view.
    // SessionMaker::next makes a new one for each step.
    Gen(Rng& rng, const SView& view) : r(rng), v(view) {}

    template <typename T>
    T pick(const std::vector<T>& list, T otherwise) {
        // An empty list gives `otherwise` and takes no draw from the generator.
        return list.empty() ? otherwise : list[r.below(static_cast<uint32_t>(list.size()))];
    }
    uint8_t group() {
        // About nine in ten come from the list. The rest is split evenly between 0 to 7, close to
        // real ids, and any byte at all. With no group listed every id is such a guess.
        if (!v.groups.empty() && r.percent(90)) return pick(v.groups, uint8_t{0});
        return r.percent(50) ? static_cast<uint8_t>(r.below(8)) : static_cast<uint8_t>(r.below(256));
    }
    template <typename T>
    T itemOf(const std::map<uint8_t, std::vector<T>>& lists, uint8_t g, T lo, T hi) {
        // A real item of the group in four cases of five, else a number from the range, which may
        // hit an existing item by chance. `lo` is handed to pick just to fill its parameter,
        // because the list is known to hold something there.
        const auto it = lists.find(g);
        if (it != lists.end() && !it->second.empty() && r.percent(80)) return pick(it->second, lo);
        return static_cast<T>(r.between(lo, hi));
    }
    uint16_t preset(uint8_t g) {
        // For a group with presets this gives about 5 % any 16-bit id, 76 % an existing preset (80
        // % of the remaining 95) and 19 % a number from 0 to 130.
        if (r.percent(5)) return static_cast<uint16_t>(r.below(0x10000));
        return itemOf<uint16_t>(v.presets, g, 0, 130);
    }
    uint16_t sceneGroup(uint8_t g) { return itemOf<uint16_t>(v.sceneGroups, g, 0, 12); }
    uint32_t layer(uint8_t g) { return itemOf<uint32_t>(v.layers, g, 0, 20); }
    uint32_t area(uint8_t g) { return itemOf<uint32_t>(v.areas, g, 0, 20); }
    uint8_t osd(uint8_t g) {
        // Either list is taken at even odds, whatever the caller's source type is, so a layer may
        // be given an id of the other kind. The ids are narrowed to one byte.
        const auto& lists = r.percent(50) ? v.subtitles : v.logos;
        return static_cast<uint8_t>(itemOf<uint32_t>(lists, g, 0, 8));
    }
    // The resource a layer of `sourceType` names: a background (3) or an OSD
    // (4, 5) of the group mostly, else one it may lack.
    uint32_t resource(uint8_t group, uint8_t sourceType) {
        if (sourceType == 3) return itemOf<uint32_t>(v.backgrounds, group, 0, 0x100);
        if (sourceType == 4 || sourceType == 5) return osd(group);
        // With equal bounds the result is 0xFFFF in at least 85 % of the draws and mostly an edge
        // value in the others.
        return value(0xFFFF, 0xFFFF);
    }
    // One in ten is any byte, so that fields meant as 0 or 1 are also sent with values such as 7
    // or 200.
    uint8_t flag() { return r.percent(90) ? static_cast<uint8_t>(r.below(2)) : static_cast<uint8_t>(r.below(256)); }
    // In 0..hi mostly, else an edge: 0, 1, 2, hi, hi + 1, 0x7F, 0x80, 0xFF or any byte.
    uint8_t small(uint8_t hi) {
        // The addition is done in unsigned int, so `hi` 255 gives the full 256 values instead of
        // wrapping to none. As an edge below, 256 is narrowed to 0.
        if (r.percent(85)) return static_cast<uint8_t>(r.below(hi + 1u));
        const uint32_t edges[] = {0, 1, 2, hi, hi + 1u, 0x7F, 0x80, 0xFF, r.below(256)};
        return static_cast<uint8_t>(edges[r.below(std::size(edges))]);
    }
    // In lo..hi mostly, else an edge of the field's range or of its width.
    uint32_t value(uint32_t lo, uint32_t hi) {
        if (r.percent(85)) return r.between(lo, hi);
        // The whole table is built before one entry is chosen, so the next() in it takes a draw
        // even when another edge is picked. Edges are 32 bits wide and may exceed the field the
        // caller writes.
        const uint32_t edges[] = {0,          1,          2,          lo,         hi,
                                  hi + 1,     0xFF,       0x100,      0xFFFF,     0x10000,
                                  0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, static_cast<uint32_t>(r.next())};
        return edges[r.below(std::size(edges))];
    }
    // A 32-bit float: mostly plain, else an edge (zeros, NaN, infinities,
    // denormals, the largest and smallest).
    float real() {
        // Steps of 0.00001 from 0 to 1, both included: a draw of 50000 gives 0.5.
        if (r.percent(60)) return static_cast<float>(r.below(100001)) / 100000.0f;
        const float edges[] = {0.0f,
                               -0.0f,
                               1.0f,
                               std::numeric_limits<float>::quiet_NaN(),
                               -std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::denorm_min(),
                               -std::numeric_limits<float>::denorm_min() * 3,
                               std::numeric_limits<float>::min() / 2,
                               std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::lowest(),
                               std::numeric_limits<float>::epsilon()};
        return edges[r.below(std::size(edges))];
    }
    // A byte of a field the generator knows nothing of.
    uint8_t anyByte() {
        // Zero has two of the seven cases to itself, since it is the likeliest plain value of an
        // unknown field.
        switch (r.below(7)) {
            case 0:
            case 1: return 0;
            case 2: return 1;
            case 3: return static_cast<uint8_t>(r.below(4));
            case 4: return 0xFF;
            case 5: return r.percent(50) ? 0x7F : 0x80;
            default: return static_cast<uint8_t>(r.below(256));
        }
    }
    // Bytes of fields the generator knows nothing of, from `at` to the end:
    // runs of 1, 2 or 4 bytes, each an edge of its width (a float's too).
    void anyFields(Bytes& p, size_t at) {
        while (at < p.size()) {
            // The width is cut to what is left, so the last run can also be 3 bytes: at 5 of an
            // 8-byte payload a drawn 4 becomes 3. Without the cut the run would reach past the
            // payload's end.
            const size_t width = std::min<size_t>(p.size() - at, size_t{1} << r.below(3));
            uint32_t v = width == 1 ? anyByte() : width == 2 ? value(0, 100) & 0xFFFF : value(0, 100);
            if (width == 4 && r.percent(25)) {
                const float f = real();
                // The bits are copied, not the number converted, so a NaN, an infinity or a
                // denormal reaches the payload as such.
                std::memcpy(&v, &f, 4);
            }
            put(p, at, v, width);
            at += width;
        }
    }
    // Writes one of five kinds of text into a fixed-width field and first grows a payload that
    // ends before the field does. Bytes behind a short text are not cleared, so the makers rely on
    // starting from a zeroed payload to get a terminator.
    void text(Bytes& p, size_t at, size_t width) {
        if (p.size() < at + width) p.resize(at + width, 0);
        std::string s;
        switch (r.below(6)) {
            case 0: break;  // empty
            case 1: s.assign(width, static_cast<char>('A' + r.below(26))); break;  // the whole field, no terminator
            case 2:
                // The bytes lie in 0xA1 to 0xFE, the range both halves of a GB2312 character use.
                // The count is free, so an odd one ends in half a character.
                for (size_t i = 0, n = r.between(1, static_cast<uint32_t>(width)); i < n; ++i)
                    s += static_cast<char>(0xA1 + r.below(0x5E));  // GB2312 bytes
                break;
            case 3:  // a name, its zero, then bytes after it
                // The zero is added as a string of length one, because appending the literal "\0"
                // would add nothing. The bytes after it are 1 to 255, so the first zero stays the
                // end of the name.
                s = "n" + std::to_string(r.below(10)) + std::string(1, '\0');
                while (s.size() < width && r.percent(80)) s += static_cast<char>(1 + r.below(255));
                break;
            default: s = "name " + std::to_string(r.below(1000)); break;
        }
        // A text longer than the field is clipped to it and the fields behind stay untouched.
        std::memcpy(p.data() + at, s.data(), std::min(s.size(), width));
    }
    // Writes a six-byte port id: a listed port in 85 % of the draws, else one made up from a slot
    // below 32 and free type and port bytes, which the device may not have. Makers put their next
    // field at `at` + 6.
    void video(Bytes& p, size_t at, const std::vector<SVideo>& from) {
        SVideo id{};
        if (!from.empty() && r.percent(85)) id = from[r.below(static_cast<uint32_t>(from.size()))];
        else id = {static_cast<uint16_t>(r.below(32)), static_cast<uint8_t>(r.below(256)), 0,
                   static_cast<uint8_t>(r.below(256)), static_cast<uint8_t>(r.below(8))};
        putVideo(p, at, id);
    }
    void input(Bytes& p, size_t at) { video(p, at, v.inputs); }

    Rng& r;
    const SView& v;
};

using Make = std::function<Bytes(Gen&, size_t size)>;

// A command of a session: its code, the payload bytes its fields take (what a
// cut payload is shorter than), how often it is drawn, and how its payload is made.
struct SCommandSpec {
    // The size serves twice: it is handed to the maker, which may ignore it, and
    // SessionMaker::next cuts payloads to less than it. The weight counts against the sum of all
    // weights, so 3 is drawn three times as often as 1.
    uint32_t code;
    size_t size;
    uint32_t weight;
    Make make;
};

// The group byte, then fields of no known meaning.
Bytes groupThenAny(Gen& g, size_t size) {
    // At least one byte is made even for a command of size 0, because the group is written at 0
    // without a check.
    Bytes p(std::max<size_t>(size, 1), 0);
    p[0] = g.group();
    g.anyFields(p, 1);
    return p;
}

// Fields of no known meaning (a device command without a maker of its own).
Bytes anyFields(Gen& g, size_t size) {
    Bytes p(size, 0);
    g.anyFields(p, 0);
    return p;
}

// A layer list: the 24-byte header, then `count` records of `recordSize`,
// each opening with a layer id, filled by `record`.
Bytes layerList(Gen& g, size_t recordSize, const std::function<void(Bytes&, size_t at, uint8_t group)>& record) {
    // Byte 0 holds the group, byte 4 the id or position mode, 8 the record size and 20 the record
    // count. The record size in the header must match the records appended, so both come from
    // `recordSize`.
    Bytes p(24, 0);
    const uint8_t group = g.group();
    p[0] = group;
    p[4] = g.r.percent(90) ? 0 : 1;  // ids, sometimes positions
    put(p, 8, static_cast<uint32_t>(recordSize), 4);
    const uint32_t count = g.r.between(1, 3);
    put(p, 20, count, 4);
    for (uint32_t i = 0; i < count; ++i) {
        // The offset is taken before the payload grows, so each record lands behind the last: with
        // 132-byte records at 24, 156 and 288. `record` is given the payload and an offset, not a
        // pointer, since growing may move the bytes.
        const size_t at = p.size();
        p.resize(at + recordSize, 0);
        // The first field follows the mode in byte 4: positions 0 to 3, or a layer id of the
        // group. It is written before `record` runs, so the callbacks leave the first four bytes
        // alone.
        put(p, at, p[4] ? g.r.below(4) : g.layer(group), 4);
        record(p, at, group);
    }
    return p;
}

// An output-port area list: the 24-byte header, then 32-byte sub-blocks.
Bytes areaList(Gen& g) {
    Bytes p(24, 0);
    const uint8_t group = g.group();
    p[0] = group;
    // The header differs from a layer list's: here the count is at 8 and the record size at 12.
    // Three areas make a payload of 24 + 3 * 32 = 120 bytes.
    const uint32_t count = g.r.between(1, 3);
    put(p, 8, count, 4);
    put(p, 12, 32, 4);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = p.size();
        p.resize(at + 32, 0);
        put(p, at, g.area(group), 4);
        put(p, at + 4, 24, 2);     // the LED output board's slot
        p[at + 6] = g.anyByte();
        p[at + 8] = g.anyByte();
        p[at + 9] = g.small(11);   // net port
        put(p, at + 16, g.value(0, 1920), 4);
        put(p, at + 20, g.value(0, 1080), 4);
        // The last two ranges start at 1, so a zero there comes up just as an edge value.
        put(p, at + 24, g.value(1, 1920), 4);
        put(p, at + 28, g.value(1, 1080), 4);
    }
    return p;
}

// Scene-group entries: preset id and dwell time in `stride`-byte entries.
void sceneEntries(Gen& g, Bytes& p, size_t countAt, size_t at, uint8_t group, size_t stride, bool position) {
    // One list in five is empty, which is a case of its own for whoever stores the scene group.
    const uint32_t count = g.r.percent(20) ? 0 : g.r.between(1, 4);
    put(p, countAt, g.r.percent(5) ? count + 2 : count, 2);  // sometimes more than carried
    // Sets the exact length, growing or cutting what the caller prepared: from 50 with a stride of
    // 8, three entries end at 74 and no entries leave 50 bytes.
    p.resize(at + stride * count, 0);
    for (uint32_t i = 0; i < count; ++i) {
        size_t e = at + stride * i;
        // Entries with a position carry two bytes more in front, and preset and dwell time move
        // back by as much. That is why such callers pass a stride of 10 instead of 8.
        if (position) {
            put(p, e, g.r.below(4), 2);
            e += 2;
        }
        put(p, e, g.preset(group), 2);
        put(p, e + 2, g.value(1, 600), 2);
    }
}

// A payload of `size` bytes: the group at 0, then what `rest` fills in.
Make groupAnd(std::function<void(Gen&, Bytes&, uint8_t group)> rest) {
    // `rest` is captured by value because the maker is kept in the command table long after this
    // call has returned.
    return [rest](Gen& g, size_t size) {
        Bytes p(std::max<size_t>(size, 1), 0);
        p[0] = g.group();
        rest(g, p, p[0]);
        return p;
    };
}

// The same with a scene-group id at 4.
Make sceneGroupAnd(std::function<void(Gen&, Bytes&, uint8_t group)> rest) {
    return groupAnd([rest](Gen& g, Bytes& p, uint8_t group) {
        // The id is drawn for the group groupAnd has just written, so it mostly names a scene
        // group of that very group.
        put(p, 4, g.sceneGroup(group), 2);
        rest(g, p, group);
    });
}

// Commands whose payload is more than a group byte and bytes of no meaning.
std::map<uint32_t, std::pair<uint32_t, Make>> group10Makers() {
    // Each entry is the weight and the maker; the payload size comes from the command table. A
    // command missing here is still drawn, with weight 1 and groupThenAny as its maker.
    std::map<uint32_t, std::pair<uint32_t, Make>> m;
    // The preset follows the group directly, and whatever bytes the command has beyond it are
    // filled as flags. Commands of different sizes can share it for that reason.
    const Make groupAndPreset = groupAnd([](Gen& g, Bytes& p, uint8_t group) {
        put(p, 1, g.preset(group), 2);
        for (size_t i = 3; i < p.size(); ++i) p[i] = g.flag();
    });
    const Make groupOnly = groupAnd([](Gen&, Bytes&, uint8_t) {});
    const Make groupAndName = groupAnd([](Gen& g, Bytes& p, uint8_t) { g.text(p, 1, 64); });
    m[0x100200] = {2, groupAndPreset};
    m[0x100300] = {2, groupAnd([](Gen& g, Bytes& p, uint8_t group) {
                       put(p, 1, g.preset(group), 2);
                       g.text(p, 7, 64);
                   })};
    m[0x100400] = {2, groupAndPreset};
    m[0x100500] = {1, groupAndPreset};
    m[0x100601] = {1, groupAnd([](Gen& g, Bytes& p, uint8_t) { p[1] = g.small(2); })};
    m[0x100603] = {1, groupAnd([](Gen& g, Bytes& p, uint8_t) { put(p, 1, g.value(1, 3600), 4); })};
    m[0x100604] = {1, groupAnd([](Gen& g, Bytes& p, uint8_t group) {
                       // Zero to five presets; zero sends an empty list.
                       const uint32_t n = g.r.below(6);
                       put(p, 1, n, 2);
                       for (uint32_t i = 0; i < n; ++i) put(p, 3 + 2 * i, g.preset(group), 2);
                   })};
    m[0x100702] = {3, groupAnd([](Gen& g, Bytes& p, uint8_t group) {
                       // Both presets are drawn independently from the same group, so they may be
                       // the same one.
                       put(p, 1, g.preset(group), 2);
                       put(p, 3, g.preset(group), 2);
                       p[5] = g.small(2);
                   })};
    m[0x100703] = {2, groupAnd([](Gen& g, Bytes& p, uint8_t) { put(p, 1, g.small(140), 2); })};
    m[0x100705] = {6, groupAndPreset};
    m[0x100706] = {2, groupAndPreset};
    m[0x100707] = {2, groupAnd([](Gen& g, Bytes& p, uint8_t group) {
                       const uint32_t n = g.r.between(1, 4);
                       // One in ten announces three presets more than the payload carries.
                       put(p, 1, g.r.percent(10) ? n + 3 : n, 2);
                       for (uint32_t i = 0; i < n; ++i) put(p, 3 + 2 * i, g.preset(group), 2);
                   })};
    m[0x100708] = {1, groupAnd([](Gen& g, Bytes& p, uint8_t group) {
                       put(p, 1, g.preset(group), 2);
                       put(p, 3, static_cast<uint32_t>(g.r.next()), 4);
                   })};
    m[0x100712] = {1, groupOnly};
    m[0x100801] = {4, groupAnd([](Gen& g, Bytes& p, uint8_t group) {
                       g.text(p, 4, 32);
                       sceneEntries(g, p, 44, 50, group, 8, false);
                   })};
    const Make sceneGroupFlags = sceneGroupAnd([](Gen& g, Bytes& p, uint8_t) {
        for (size_t i = 6; i < p.size(); ++i) p[i] = g.flag();
    });
    m[0x100802] = {2, sceneGroupFlags};
    m[0x100803] = {1, sceneGroupFlags};
    m[0x100804] = {1, sceneGroupAnd([](Gen& g, Bytes& p, uint8_t group) { sceneEntries(g, p, 6, 8, group, 10, true); })};
    m[0x100805] = {2, sceneGroupAnd([](Gen& g, Bytes& p, uint8_t) { g.text(p, 6, 32); })};
    m[0x100806] = {2, sceneGroupAnd([](Gen& g, Bytes& p, uint8_t group) { sceneEntries(g, p, 6, 12, group, 8, false); })};
    // The colour-space records: 8 or 12 floats after the group.
    for (uint32_t code : {0x105d00u, 0x105f00u, 0x106400u})
        m[code] = {2, groupAnd([](Gen& g, Bytes& p, uint8_t) {
                       // The floats start at 1, off any four-byte boundary, hence the memcpy
                       // below. A payload of 33 bytes takes 8 floats, one of 49 takes 12.
                       for (size_t at = 1; at + 4 <= p.size(); at += 4) {
                           const float f = g.real();
                           std::memcpy(p.data() + at, &f, 4);
                       }
                   })};
    m[0x100c01] = {4, [](Gen& g, size_t size) {
                       Bytes p(size, 0);
                       // Byte 0 is not a group here, as the command makes a new screen. Bytes 82
                       // and 83 are indexed directly, so the maker relies on a table size of at
                       // least 84.
                       p[0] = g.small(1);
                       g.text(p, 4, 64);
                       put(p, 72, g.value(64, 3840), 4);
                       put(p, 76, g.value(64, 2160), 4);
                       p[82] = g.small(4);
                       p[83] = g.small(4);
                       return p;
                   }};
    m[0x100c02] = {2, groupOnly};
    m[0x100c03] = {2, groupAndName};
    // The second byte is drawn as a group as well, so it mostly names an existing one and now and
    // then the same one.
    m[0x100c04] = {4, groupAnd([](Gen& g, Bytes& p, uint8_t) { p[1] = g.group(); })};
    m[0x107000] = {1, groupAndName};
    m[0x102704] = {2, [](Gen& g, size_t) {
                       Bytes p(24, 0);
                       p[0] = g.group();
                       p[8] = g.small(2);
                       p[9] = g.flag();
                       put(p, 12, 4, 4);
                       put(p, 24, g.layer(p[0]), 4);
                       put(p, 28, g.layer(p[0]), 4);
                       return p;
                   }};
    m[0x102705] = {2, [](Gen& g, size_t) {
                       // The callback may capture `g` by reference, since layerList calls it
                       // before returning and does not keep it.
                       return layerList(g, 132, [&g](Bytes& p, size_t at, uint8_t group) {
                           p[at + 16] = g.r.percent(80) ? 0 : g.small(5);  // source type
                           p[at + 17] = g.small(4);                        // capacity
                           // Reads back the source type written above, so the type has to be set
                           // first. Type 3 leads to a background, 4 and 5 to an OSD, and the
                           // frequent 0 mostly to 0xFFFF.
                           put(p, at + 28, g.resource(group, p[at + 16]), 4);
                           g.input(p, at + 44);
                           p[at + 60] = g.small(0x0F);                     // flags
                           for (size_t k = 0; k < 4; ++k) put(p, at + 72 + 4 * k, g.value(0, 1920), 4);
                           put(p, at + 116, g.value(0, 100), 2);
                       });
                   }};
    // The record is just the layer id layerList writes itself, so there is nothing left to fill
    // in.
    m[0x102706] = {1, [](Gen& g, size_t) { return layerList(g, 4, [](Bytes&, size_t, uint8_t) {}); }};
    m[0x102710] = {2, [](Gen& g, size_t) {
                       return layerList(g, 52, [&g](Bytes& p, size_t at, uint8_t) {
                           p[at + 8] = g.small(2);
                           for (size_t k = 0; k < 4; ++k) put(p, at + 12 + 4 * k, g.value(0, 1920), 4);
                           for (size_t k = 0; k < 4; ++k) put(p, at + 36 + 4 * k, g.value(0, 1920), 4);
                       });
                   }};
    auto layerValue = [](Gen& g, size_t) {
        return layerList(g, 12, [&g](Bytes& p, size_t at, uint8_t) { put(p, at + 8, g.value(0, 100), 2); });
    };
    for (uint32_t code : {0x102712u, 0x102714u, 0x102716u, 0x102717u}) m[code] = {1, layerValue};
    m[0x102713] = {1, [](Gen& g, size_t) {
                       return layerList(g, 20, [&g](Bytes& p, size_t at, uint8_t) {
                           p[at + 8] = g.flag();
                           put(p, at + 12, g.value(1, 32), 4);
                           put(p, at + 16, g.value(1, 32), 4);
                       });
                   }};
    m[0x102715] = {2, [](Gen& g, size_t) {
                       return layerList(g, 60, [&g](Bytes& p, size_t at, uint8_t group) {
                           p[at + 16] = g.r.percent(80) ? 0 : g.small(5);
                           put(p, at + 28, g.resource(group, p[at + 16]), 4);
                           g.input(p, at + 44);
                       });
                   }};
    for (uint32_t code : {0x10a806u, 0x10a807u, 0x10a809u, 0x10a80au})
        m[code] = {1, [](Gen& g, size_t) { return areaList(g); }};
    return m;
}

// Group-0x10 commands left out of the sessions.
const std::set<uint32_t> kGroup10LeftOut = {
    0x101700,  // a batch start holds back the FPGA frames until its end
};

// Device commands left out of the sessions, by code or by main type (low
// byte 0xFF: every sub-command of it). Each brings or needs files, peers or a
// network of its own, and has tests of its own; the others of the registry,
// a new one too, are drawn.
const std::map<uint32_t, const char*> kDeviceLeftOut = {
    {0x000200, "the readiness probe: the test's own start waits on it"},
    {0x000600, "flash packets: upgrades"},
    {0x0008FF, "quick files: files of their own (QuickFileService)"},
    {0x001000, "the network settings: they reconfigure the bridge the test talks over"},
    {0x001600, "the clock"},
    {0x001cFF, "imports and exports: packages of their own (BackUpService)"},
    {0x001dFF, "the image library: files and a peer of its own"},
    {0x002002, "a manual backup: packages of their own"},
    {0x002003, "a backup renamed"},
    {0x002004, "a backup restored (BackUpService)"},
    {0x002005, "a backup deleted"},
    {0x004100, "the chip versions a peer reports"},
    {0x004200, "the cascade links' state: the main board's microcontroller reports it, live"},
    {0x004601, "the clock a peer reports"},
    {0x005100, "a factory reset"},
    {0x008200, "peer registration"},
    {0x0086FF, "receiving-card files"},
    {0x009eFF, "flash operations"},
    {0x00a1FF, "upgrade files"},
    {0x00a901, "pass-through to a peer"},
    {0x00a903, "pass-through to the front panel"},
    {0x00cb00, "FPGA debug commands"},
    {0x00cd00, "frames to the receiving cards"},
    {0x00eb00, "the network-state answer: the mark each command of the session waits for"},
    {0x010100, "image-library replies: a peer's"},
};

// A code is left out when it is listed itself or when its main type is: 0x000801 | 0xFF is
// 0x0008FF, which is in the table. 0x002001 stays in, because 0x002002 to 0x002005 are listed one
// by one and 0x0020FF is not.
bool isDeviceCommandLeftOut(uint32_t code) { return kDeviceLeftOut.count(code) || kDeviceLeftOut.count(code | 0xFF); }

// The device commands whose payload a maker of their own fills in (the
// others of the registry take fields of no known meaning).
std::vector<SCommandSpec> deviceCommands() {
    // The makers here carry their size with them and ignore the one they are called with. The size
    // in the table row below has to be the same, because SessionMaker::next goes by that one when
    // it cuts a payload short.
    auto inputAnd = [](size_t size, std::function<void(Gen&, Bytes&)> rest) {
        return [size, rest](Gen& g, size_t) {
            Bytes p(size, 0);
            g.input(p, 0);
            rest(g, p);
            return p;
        };
    };
    auto fieldText = [](size_t size, size_t width) {
        return [size, width](Gen& g, size_t) {
            Bytes p(size, 0);
            g.text(p, 0, width);
            return p;
        };
    };
    auto firstByte = [](size_t size, uint8_t hi) {
        return [size, hi](Gen& g, size_t) {
            Bytes p(size, 0);
            p[0] = g.small(hi);
            return p;
        };
    };
    // Keeps a pointer to the member, not to a list: the makers live as long as the command table,
    // while the view changes from step to step. The list is looked up in the current view at each
    // draw, and an empty one gives 0 there.
    auto idOf = [](const std::vector<uint8_t> SView::*list) {
        return [list](Gen& g) { return g.r.percent(80) ? g.pick(g.v.*list, uint8_t{0}) : g.small(8); };
    };
    // The net-port group lists: a count, then up to six entries of `stride`
    // bytes, each a group index and what `entry` fills in after it.
    auto netportGroups = [](size_t size, size_t stride, std::function<void(Gen&, Bytes&, size_t at)> entry) {
        return [size, stride, entry](Gen& g, size_t) {
            // The sizes passed in just hold six entries: 2 + 6 * 34 = 206 and 2 + 6 * 4 = 26. More
            // entries or a larger stride need a larger size.
            Bytes p(size, 0);
            const uint32_t n = g.r.between(1, 6);
            put(p, 0, n, 2);
            for (uint32_t i = 0; i < n; ++i) {
                // The group indexes are drawn independently, so a group may appear twice in one
                // list with different contents.
                put(p, 2 + stride * i, g.small(5), 2);
                entry(g, p, 4 + stride * i);
            }
            return p;
        };
    };
    // `size` bytes: an id `pick` gives at 0, then what `rest` fills in.
    auto idAnd = [](size_t size, std::function<uint8_t(Gen&)> pick, std::function<void(Gen&, Bytes&)> rest) {
        return [size, pick, rest](Gen& g, size_t) {
            Bytes p(size, 0);
            p[0] = pick(g);
            rest(g, p);
            return p;
        };
    };
    // A binding's arrangement at `at` (w, h, iw, ih, rows, columns), its port
    // count at `countAt` and the 24-byte ports from `portsAt`.
    auto arrangement = [](Gen& g, Bytes& p, size_t countAt, size_t at, size_t portsAt) {
        // Zero to two ports. The fixed fields take 20 bytes from `at`, which is where the ports
        // begin in both uses: 38 + 20 = 58 and 7 + 20 = 27.
        const uint32_t n = g.r.below(3);
        p[countAt] = static_cast<uint8_t>(n);
        for (size_t k = 0; k < 4; ++k) put(p, at + 4 * k, g.value(0, 3840), 4);
        put(p, at + 16, g.small(4), 2);
        put(p, at + 18, g.small(4), 2);
        p.resize(portsAt + 24 * n, 0);
        // The port id fills the first six of the 24 bytes; the others stay zero.
        for (uint32_t i = 0; i < n; ++i) g.input(p, portsAt + 24 * i);
    };
    auto inputGroupId = idOf(&SView::inputGroups);
    auto inputBindId = idOf(&SView::inputBinds);
    auto members = [](Gen& g, Bytes& p, size_t countAt, size_t at, size_t stride) {
        const uint32_t n = g.r.below(4);
        // One in ten announces two members more than follow.
        p[countAt] = static_cast<uint8_t>(g.r.percent(10) ? n + 2 : n);
        p.resize(at + stride * n, 0);
        for (uint32_t i = 0; i < n; ++i) g.input(p, at + stride * i);
    };
    // Each row is the code, the size, the weight and the maker.
    std::vector<SCommandSpec> c = {
        {0x001100, 64, 1, fieldText(64, 64)},
        {0x001200, 16, 1, firstByte(16, 1)},
        {0x001300, 64, 1, [](Gen& g, size_t) {
             Bytes p(64, 0);
             g.text(p, 0, 32);
             g.text(p, 32, 16);
             return p;
         }},
        {0x001900, 32, 1, fieldText(32, 32)},
        {0x001e01, 1, 1, firstByte(1, 1)},
        {0x001e02, 17, 1, fieldText(17, 17)},
        {0x002001, 8, 1, [](Gen& g, size_t) {
             Bytes p(8, 0);
             p[0] = g.flag();
             p[4] = g.small(3);
             p[5] = g.small(23);
             p[6] = g.small(59);
             p[7] = g.small(59);
             return p;
         }},
        {0x002101, 5, 1, firstByte(5, 1)},
        {0x004c01, 7, 1, [](Gen& g, size_t) {
             Bytes p(7, 0);
             p[0] = g.small(2);
             g.input(p, 1);
             return p;
         }},
        {0x004c02, 20, 1, [](Gen& g, size_t) {
             Bytes p(20, 0);
             p[0] = g.small(100);
             p[2] = g.small(100);
             return p;
         }},
        {0x005600, 2, 1, [](Gen& g, size_t) { return Bytes{g.flag(), g.small(100)}; }},
        {0x005700, 1, 1, firstByte(1, 1)},
        {0x005800, 206, 1, netportGroups(206, 34, [](Gen& g, Bytes& p, size_t at) { g.text(p, at, 32); })},
        {0x005900, 206, 1, netportGroups(206, 34, [](Gen& g, Bytes& p, size_t at) {
             for (size_t k = 0; k < 32; ++k) p[at + k] = g.anyByte();
         })},
        {0x005a00, 26, 1, netportGroups(26, 4, [](Gen& g, Bytes& p, size_t at) { put(p, at, g.value(0, 10000), 2); })},
        {0x005f01, 40, 3, [members](Gen& g, size_t) {
             Bytes p(40, 0);
             g.text(p, 8, 32);
             members(g, p, 1, 40, 6);
             return p;
         }},
        {0x005f02, 4, 2, idAnd(4, inputGroupId, [](Gen&, Bytes&) {})},
        {0x005f03, 8, 1, idAnd(8, inputGroupId, [members](Gen& g, Bytes& p) { members(g, p, 1, 8, 6); })},
        {0x005f04, 36, 1, idAnd(36, inputGroupId, [](Gen& g, Bytes& p) { g.text(p, 4, 32); })},
        {0x006311, 24, 1, [](Gen& g, size_t) {
             Bytes p(24, 0);
             // Slot and type are those readView found, not random ones, so this command names the
             // real preview board unless the payload is cut short later.
             put(p, 0, g.v.previewSlot, 2);
             p[2] = g.v.previewType;
             p[5] = g.small(1);
             p[8] = g.small(1);
             p[10] = g.small(1);
             g.input(p, 12);
             p[18] = g.group();
             p[19] = g.flag();
             // The preset is drawn for the group written to byte 18 above, so that byte has to be
             // set first.
             put(p, 20, g.preset(p[18]), 2);
             return p;
         }},
        {0x006500, 269, 1, [](Gen& g, size_t) {
             Bytes p(269, 0);
             put(p, 3, g.value(24, 120), 2);
             put(p, 5, g.value(640, 3840), 2);
             put(p, 7, g.value(480, 2160), 2);
             put(p, 9, g.flag(), 2);
             for (size_t i = 13; i < 13 + 16; ++i) p[i] = g.anyByte();
             return p;
         }},
        {0x006601, 58, 3, [arrangement](Gen& g, size_t) {
             Bytes p(58, 0);
             g.text(p, 1, 32);
             arrangement(g, p, 0, 38, 58);
             return p;
         }},
        {0x006602, 1, 2, idAnd(1, inputBindId, [](Gen&, Bytes&) {})},
        {0x006603, 27, 1, idAnd(27, inputBindId, [arrangement](Gen& g, Bytes& p) { arrangement(g, p, 1, 7, 27); })},
        {0x006604, 33, 1, idAnd(33, inputBindId, [](Gen& g, Bytes& p) { g.text(p, 1, 32); })},
        {0x006801, 1, 1, firstByte(1, 2)},
        {0x006802, 1, 1, firstByte(1, 1)},
        {0x006a01, 16, 2, [](Gen& g, size_t) {
             Bytes p(16, 0);
             p[0] = g.flag();
             g.input(p, 4);
             g.input(p, 10);
             return p;
         }},
        {0x006a02, 8, 1, [](Gen& g, size_t) { Bytes p(8, 0); p[0] = g.small(6); p[1] = g.flag(); return p; }},
        {0x006a03, 8, 1, firstByte(8, 1)},
        {0x006a04, 16, 1, [](Gen& g, size_t) {
             Bytes p(16, 0);
             p[0] = g.small(6);
             p[1] = g.flag();
             g.input(p, 4);
             g.input(p, 10);
             return p;
         }},
        {0x006a05, 8, 1, firstByte(8, 6)},
        {0x040100, 70, 3, inputAnd(70, [](Gen& g, Bytes& p) { g.text(p, 6, 64); })},
        {0x040200, 7, 1, inputAnd(7, [](Gen& g, Bytes& p) { p[6] = g.flag(); })},
        {0x040300, 14, 1, inputAnd(14, [](Gen& g, Bytes& p) {
             for (size_t k = 0; k < 4; ++k) put(p, 6 + 2 * k, g.value(0, 1920), 2);
         })},
        {0x040400, 272, 1, inputAnd(272, [](Gen& g, Bytes& p) {
             put(p, 6, g.value(24, 120), 2);
             put(p, 8, g.value(640, 3840), 2);
             put(p, 10, g.value(480, 2160), 2);
             for (size_t i = 16; i < 32; ++i) p[i] = g.anyByte();
         })},
        {0x040600, 7, 1, inputAnd(7, [](Gen& g, Bytes& p) { p[6] = g.small(2); })},
        {0x040701, 47, 2, inputAnd(47, [](Gen& g, Bytes& p) {
             g.text(p, 6, 32);
             p[38] = g.flag();
             for (size_t k = 0; k < 4; ++k) put(p, 39 + 2 * k, g.value(0, 1920), 2);
         })},
        {0x040702, 8, 1, inputAnd(8, [](Gen& g, Bytes& p) { p[6] = g.small(4); p[7] = g.flag(); })},
        {0x040703, 15, 1, inputAnd(15, [](Gen& g, Bytes& p) {
             p[6] = g.small(4);
             for (size_t k = 0; k < 4; ++k) put(p, 7 + 2 * k, g.value(0, 1920), 2);
         })},
        {0x040704, 7, 1, inputAnd(7, [](Gen& g, Bytes& p) { p[6] = g.small(4); })},
        {0x040705, 39, 1, inputAnd(39, [](Gen& g, Bytes& p) { p[6] = g.small(4); g.text(p, 7, 32); })},
        {0x046103, 33, 1, inputAnd(33, [](Gen& g, Bytes& p) {
             // The ports follow from 33 in 24-byte records, as in `arrangement`, but the fields
             // before them lie differently, so it cannot be used here.
             const uint32_t n = g.r.below(3);
             p[7] = static_cast<uint8_t>(n);
             put(p, 13, g.value(0, 3840), 4);
             put(p, 17, g.value(0, 2160), 4);
             put(p, 21, g.small(2), 2);
             put(p, 23, g.small(2), 2);
             p.resize(33 + 24 * n, 0);
             for (uint32_t i = 0; i < n; ++i) g.input(p, 33 + 24 * i);
         })},
        {0x048001, 7, 1, inputAnd(7, [](Gen& g, Bytes& p) { p[6] = g.flag(); })},
        {0x0b0200, 8, 1, [](Gen& g, size_t) {
             Bytes p(8, 0);
             g.video(p, 0, g.v.videoOutputs);
             put(p, 6, g.value(0, 10000), 2);
             return p;
         }},
        {0x0b3100, 3, 1, [](Gen& g, size_t) { Bytes p(3, 0); put(p, 0, g.small(13), 2); p[2] = g.flag(); return p; }},
        {0x0b3200, 15, 1, [](Gen& g, size_t) {
             Bytes p(15, 0);
             put(p, 0, g.small(13), 2);
             p[2] = g.small(3);
             for (size_t k = 0; k < 4; ++k) put(p, 3 + 2 * k, g.value(0, 512), 2);
             put(p, 11, g.small(4), 2);
             put(p, 13, g.small(4), 2);
             return p;
         }},
        {0x0b3300, 10, 1, [](Gen& g, size_t) {
             Bytes p(10, 0);
             put(p, 0, g.small(13), 2);
             p[2] = g.flag();
             // Zero to two records of ten bytes follow the fixed part, so the payload is 10, 20 or
             // 30 bytes long.
             const uint32_t n = g.r.below(3);
             put(p, 5, n, 2);
             p.resize(10 + 10 * n, 0);
             for (size_t i = 10; i < p.size(); ++i) p[i] = g.anyByte();
             return p;
         }},
        {0x0b3401, 1, 1, firstByte(1, 1)},
        {0x0b3402, 3, 1, [](Gen& g, size_t) { Bytes p(3, 0); put(p, 0, g.small(13), 2); p[2] = g.flag(); return p; }},
        {0x0b3403, 4, 1, [](Gen& g, size_t) {
             Bytes p(4, 0);
             put(p, 0, g.small(16), 2);
             p[2] = static_cast<uint8_t>(g.r.below(256));
             p[3] = static_cast<uint8_t>(g.r.below(256));
             return p;
         }},
    };
    // Eleven codes, 0x044000 to 0x044a00, share one layout: the input's id and then a value of
    // one, two or three bytes, according to the size.
    for (uint32_t code = 0x044000; code <= 0x044a00; code += 0x100) {
        const size_t size = code == 0x044100 ? 7 : code == 0x044a00 ? 9 : 8;
        c.push_back({code, size, 1, inputAnd(size, [size](Gen& g, Bytes& p) {
                         const uint32_t v = g.value(0, 20000);
                         // The low byte goes first, and what the width cannot hold is dropped.
                         // 20000 is 0x4E20: two bytes give 0x20 0x4E, one byte gives 0x20, three
                         // add a zero.
                         for (size_t i = 6; i < size; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (i - 6)));
                     })});
    }
    return c;
}

// Every command a session draws from.
const std::vector<SCommandSpec>& sessionCommands() {
    // Built once, at the first call, and not changed after that, so pointers and references to its
    // entries stay valid. The order follows the two registries, so a changed registry also changes
    // what a given seed sends.
    static const std::vector<SCommandSpec> all = [] {
        std::vector<SCommandSpec> out;
        const auto makers = group10Makers();
        for (const SOutputGroupCommandRow& row : outputGroupCommandTable()) {
            // A row without a handler has nothing to run and is skipped.
            if (!row.handler || kGroup10LeftOut.count(row.code)) continue;
            const auto it = makers.find(row.code);
            if (it != makers.end())
                out.push_back({row.code, row.size, it->second.first, it->second.second});
            else
                out.push_back({row.code, row.size, 1, &groupThenAny});
        }
        std::map<uint32_t, SCommandSpec> deviceMakers;
        // emplace keeps the first maker if a code is listed twice.
        for (SCommandSpec& spec : deviceCommands()) deviceMakers.emplace(spec.code, std::move(spec));
        // The registry decides what is drawn and the makers merely say how: a maker whose code has
        // no row, or is left out, goes unused. A row with a maker takes the maker's size and not
        // the row's.
        for (const SDeviceCommandRow& row : deviceCommandTable()) {
            if (!row.handler || isDeviceCommandLeftOut(row.code)) continue;
            const auto it = deviceMakers.find(row.code);
            if (it != deviceMakers.end())
                out.push_back(it->second);
            else
                out.push_back({row.code, row.fields, 1, &anyFields});
        }
        return out;
    }();
    return all;
}

// ---- sessions ----

SessionMaker::SessionMaker(uint64_t seed) : m_rng(seed) {
    // The sum must cover exactly the commands next() walks through, or its pick could run past the
    // last one.
    for (const SCommandSpec& spec : sessionCommands()) m_total += spec.weight;
}

SStep SessionMaker::next(const SView& view) {
    // A weighted pick: weights are subtracted until the number falls within one. With weights 3, 1
    // and 2 a pick of 4 becomes 1, then 0, and lands on the third. The pick is below the sum, so a
    // command is found before the loop ends.
    uint32_t pick = m_rng.below(m_total);
    const SCommandSpec* spec = nullptr;
    for (const SCommandSpec& s : sessionCommands()) {
        if (pick < s.weight) {
            spec = &s;
            break;
        }
        pick -= s.weight;
    }
    // The Gen draws from the same m_rng as the lines around it, so how many draws a payload takes
    // affects the form chosen below.
    Gen gen(m_rng, view);
    SStep step;
    step.code = spec->code;
    step.udp = m_rng.percent(kUdpPercent);
    step.payload = spec->make(gen, spec->size);
    // About 8 % are cut short and 8 % oversized, the rest are sent as made. A command without
    // fields cannot be cut, so its share of the first case goes to the oversized ones.
    const uint32_t form = m_rng.below(100);
    if (form < 8 && spec->size > 0) {
        // The length is 0 to one less than the size of the fields, not of the payload made, so a
        // list payload loses its records along with part of its header.
        step.payload.resize(m_rng.below(static_cast<uint32_t>(spec->size)));  // cut short
    } else if (form < 16) {
        for (uint32_t i = 0, n = m_rng.between(1, 48); i < n; ++i)  // oversized
            step.payload.push_back(static_cast<uint8_t>(m_rng.below(256)));
    }
    return step;
}

zelvotest::SSnapshotResult Harness::snapshot() {
    std::set<uint16_t> leftOut;
    // Live blocks are left out of the reading itself, not filtered afterwards, so they can neither
    // differ nor cost a read.
    for (const auto& [code, reason] : kLiveBlocks) leftOut.insert(code);
    zelvotest::SSnapshotResult result = zelvotest::readEveryBlock(m_blocks, leftOut);
    // Only the blocks are replaced; linkFailed and unknownCodes reach the caller as they were
    // read.
    result.blocks = withoutLiveParts(std::move(result.blocks));
    return result;
}

// Runs `steps` from a fresh data root; stops at the first restart that
// changed a block.
SRunResult runSteps(const std::vector<SStep>& steps) {
    SRunResult result;
    // A harness of its own for each call makes runs independent of one another, which shrink needs
    // to judge one list against the next. The result is `broken` when the run could not be
    // completed, and a message without `broken` when a restart changed something.
    Harness h;
    if (!h.start()) return {true, "the service did not start: " + h.failure()};
    for (size_t i = 0; i < steps.size(); ++i) {
        // Commands are just sent; comparing happens at restart steps. A list without one therefore
        // ends without a difference.
        if (!steps[i].restart) {
            if (!h.send(steps[i])) return {true, h.failure()};
            continue;
        }
        if (!h.settle()) return {true, h.failure()};
        const zelvotest::SSnapshotResult before = h.snapshot();
        // A snapshot that was not read completely ends the run as broken, since the blocks it
        // lacks could pass for differences.
        if (before.linkFailed) return {true, "a block read failed before the restart"};
        if (!h.restart() || !h.settle()) return {true, h.failure()};
        const zelvotest::SSnapshotResult after = h.snapshot();
        if (after.linkFailed) return {true, "a block read failed after the restart"};
        const std::string differences = zelvotest::describeDifferences(before.blocks, after.blocks);
        // i + 1 is the number of steps up to and including this restart, so the caller can drop
        // everything after it.
        if (!differences.empty()) return {false, differences, i + 1};
    }
    return result;
}

// The fewest steps (every restart kept at its place) that still fail as
// `steps` did: commands are taken out in halves, then one by one.
std::vector<SStep> shrink(std::vector<SStep> steps) {
    // A broken run does not count as failing; otherwise steps could be removed until the service
    // merely fails to start or answer. Any difference counts, not just the one the full list
    // showed.
    auto fails = [](const std::vector<SStep>& s) {
        const SRunResult r = runSteps(s);
        return !r.broken && !r.message.empty();
    };
    // The chunk is halved from the first length and not from the current one: 20 steps give 10, 5,
    // 2 and 1. A list of fewer than two steps is returned without a run.
    for (size_t chunk = steps.size() / 2; chunk >= 1; chunk /= 2) {
        // After a successful removal `at` stays where it is, because the steps behind have moved
        // up into its place. It advances only when nothing was removed or the shorter list no
        // longer fails. Each success removes at least one step, so the loop ends.
        for (size_t at = 0; at < steps.size();) {
            std::vector<SStep> fewer;
            size_t removed = 0;
            for (size_t i = 0; i < steps.size(); ++i) {
                const bool drop = i >= at && i < at + chunk && !steps[i].restart;
                if (drop) ++removed;
                else fewer.push_back(steps[i]);
            }
            // The last restart stays: it is where the difference shows.
            if (removed > 0 && fails(fewer)) steps = std::move(fewer);
            else at += chunk;
        }
        if (chunk == 1) break;
    }
    return steps;
}

std::string listing(const std::vector<SStep>& steps) {
    std::string out;
    for (const SStep& s : steps) out += s.text() + "\n";
    return out;
}

// The cases a restart once changed, sent before the first seed's session so
// that every run has them: a screen moved to the front of three, names and a
// picture setting of the input board's fixed PGM and PVW sources, scene group
// 0 deleted and one made without name or entries, presets captured out of
// slot order and one moved. False, with `why`, when the device did not take
// them (the comparison would then prove nothing of them).
constexpr const char* kFixedSourceName = "fixed source";

// Appends every step to `steps`, so that a replay includes the prelude, and checks by reading back
// that the changes took. `why` must be empty on entry, since the inner send takes a non-empty one
// for a failure.
bool sendPrelude(Harness& h, std::vector<SStep>& steps, std::string& why) {
    // Payloads get the size from the command table, so they are not shorter than the command's
    // fields. An unknown code gives 0, and the fixed offsets written below need the real size.
    auto sizeOf = [](uint32_t code) {
        for (const SOutputGroupCommandRow& row : outputGroupCommandTable())
            if (row.code == code) return size_t{row.size};
        return size_t{0};
    };
    auto send = [&](uint32_t code, Bytes payload) {
        SStep step;
        step.code = code;
        step.payload = std::move(payload);
        // Recorded before it is sent, so the step that fails is in the list too.
        steps.push_back(step);
        if (!h.send(step)) why = h.failure();
        return why.empty();
    };
    SView view;
    if (!h.view(view)) return why = "the lists could not be read", false;
    for (int i = 0; i < 2; ++i) {
        Bytes p(sizeOf(0x100c01), 0);
        const std::string name = "screen " + std::to_string(i);
        std::memcpy(p.data() + 4, name.data(), name.size());
        put(p, 72, 1920, 4);
        put(p, 76, 1080, 4);
        p[82] = p[83] = 1;
        if (!send(0x100c01, p)) return false;
    }
    // The lists are read again to learn the ids the device gave the new screens. Three are needed,
    // so that a move from last to first differs from a swap of two neighbours.
    if (!h.view(view) || view.groups.size() < 3) return why = "two new screens were not made", false;
    // Both ids are taken before the move, since the order in the list changes with it. Later steps
    // use `first` for the screen that was in front.
    const uint8_t moved = view.groups.back(), first = view.groups.front();
    // Byte 1 stays 0, which asks for the front; the check near the end compares the first group
    // with `moved`.
    Bytes move(sizeOf(0x100c04), 0);
    move[0] = moved;
    if (!send(0x100c04, move)) return false;
    // The fixed sources: PVW is 0x41 at index 5, PGM 0x40 at index 4.
    std::vector<SVideo> fixed;
    for (const SVideo& v : view.inputs)
        if ((v.videoType == 0x41 && v.videoIdx == 5) || (v.videoType == 0x40 && v.videoIdx == 4)) fixed.push_back(v);
    if (fixed.size() != 2) return why = "the PGM and PVW sources are not listed", false;
    for (const SVideo& v : fixed) {
        Bytes id(6, 0);
        putVideo(id, 0, v);
        // Both commands open with the six-byte id: the name adds 64 bytes to make 70, the picture
        // setting two bytes to make 8.
        Bytes name = id;
        name.resize(70, 0);
        const std::string text = std::string(kFixedSourceName) + (v.videoType == 0x40 ? " pgm" : " pvw");
        std::memcpy(name.data() + 6, text.data(), text.size());
        Bytes bright = id;
        bright.resize(8, 0);
        put(bright, 6, 37, 2);
        if (!send(0x040100, name) || !send(0x044000, bright)) return false;
    }
    // The scene-group id at 4 stays 0, which names group 0. It has to be deleted before the new
    // one is made, so that the final check finds exactly one group, with an id other than 0.
    Bytes deleteZero(sizeOf(0x100802), 0);
    deleteZero[0] = first;
    Bytes emptySceneGroup(sizeOf(0x100801), 0);
    emptySceneGroup[0] = first;
    // The names are read back in the board's name block (0x01).
    Bytes names, args(8, 0);
    // The block is asked for one board, that of the first fixed source; both names are looked for
    // in that reply.
    args[0] = 1;
    put(args, 4, fixed.front().slot, 2);
    args[6] = fixed.front().boardType;
    if (!h.read(0x01, args, names)) return why = "the name block could not be read", false;
    for (const char* port : {" pgm", " pvw"}) {
        const std::string text = std::string(kFixedSourceName) + port;
        // The text is searched for anywhere in the reply, so the check does not depend on where
        // the block keeps each name.
        if (std::search(names.begin(), names.end(), text.begin(), text.end()) == names.end())
            return why = "the name \"" + text + "\" was not taken", false;
    }
    if (!send(0x100802, deleteZero) || !send(0x100801, emptySceneGroup)) return false;
    for (uint16_t preset : {14, 2, 20}) {
        Bytes capture(sizeOf(0x100705), 0);
        capture[0] = first;
        put(capture, 1, preset, 2);
        if (!send(0x100705, capture)) return false;
    }
    Bytes reorder(sizeOf(0x100702), 0);
    reorder[0] = first;
    // Preset 20, captured last, is moved and the mode byte at 5 stays 0.
    put(reorder, 1, 20, 2);
    put(reorder, 3, 0, 2);
    if (!send(0x100702, reorder)) return false;
    // Outputs switched off; every preset slot of a screen deleted; values the
    // documents cannot keep (a NaN, a layer on a port the input board lacks,
    // an OSD the screen lacks), refused.
    if (!send(0x0b3401, {1})) return false;
    // Net port 0 in net-port group 0 at 9191, then taken out of it: the port
    // keeps the brightness, which the groups no longer tell.
    Bytes contents(206, 0);
    // One entry: the count at 0, group index 0 at 2, and 32 bytes for the ports from 4, of which
    // the first is set.
    contents[0] = 1;
    contents[4] = 1;
    Bytes groupBright(26, 0);
    groupBright[0] = 1;
    put(groupBright, 4, 9191, 2);
    Bytes noContents(206, 0);
    // The same entry with no port set takes the port out again. It must be sent after the
    // brightness, which the port takes over as a member of the group.
    noContents[0] = 1;
    if (!send(0x005700, {1}) || !send(0x005900, contents) || !send(0x005a00, groupBright) ||
        !send(0x005900, noContents))
        return false;
    Bytes ports;
    // 9191 is 0x23E7, held with the low byte first. The block is read after the port has left the
    // group, so finding the value shows that the port kept it.
    const Bytes bright9191{0xe7, 0x23};
    if (!h.read(0x6a, {}, ports) || std::search(ports.begin(), ports.end(), bright9191.begin(), bright9191.end()) == ports.end())
        return why = "no net port took its group's brightness", false;
    Bytes deleteAll(sizeOf(0x100400), 0);
    deleteAll[0] = moved;
    // 0xFFFF in the preset field stands for all presets of the screen, as the check for an empty
    // list below confirms.
    put(deleteAll, 1, 0xFFFF, 2);
    if (!send(0x100400, deleteAll)) return false;
    Bytes nan(sizeOf(0x105d00), 0);
    nan[0] = first;
    const float notANumber = std::nanf("");
    // The floats start at 1, so offset 5 is the second one; the others stay 0.
    std::memcpy(nan.data() + 5, &notANumber, 4);
    if (!send(0x105d00, nan)) return false;
    if (view.inputs.empty() || view.layers[first].empty()) return why = "no input or layer to set", false;
    for (const auto& [type, videoIdx, resource] : {std::tuple<uint8_t, uint8_t, uint32_t>{0, 200, 0xFFFF},
                                                   {4, view.inputs.front().videoIdx, 250}, {25, 0, 0}}) {
        Bytes layer(24 + 132, 0);
        layer[0] = first;
        // The header is laid out as in layerList: record size at 8, one record announced at 20,
        // ids as the mode because byte 4 stays 0.
        put(layer, 8, 132, 4);
        put(layer, 20, 1, 4);
        put(layer, 24, view.layers[first].front(), 4);
        layer[24 + 16] = type;
        put(layer, 24 + 28, resource, 4);
        putVideo(layer, 24 + 44, view.inputs.front());
        // Overwrites the last byte of the six-byte id just written at 44, so it has to come after
        // putVideo. 200 names a port the board lacks, while slot and type stay real.
        layer[24 + 49] = videoIdx;
        put(layer, 24 + 80, 64, 4);
        put(layer, 24 + 84, 64, 4);
        if (!send(0x102705, layer)) return false;
    }
    // A send that returns true does not show that the device accepted the command, as the refused
    // layers above prove. The results are therefore read back and checked one by one.
    if (!h.view(view)) return why = "the lists could not be read", false;
    if (view.groups.empty() || view.groups.front() != moved) return why = "the screen was not moved to the front", false;
    if (!view.presets[moved].empty()) return why = "the presets were not all deleted", false;
    const std::vector<uint16_t>& sceneGroups = view.sceneGroups[first];
    if (sceneGroups.size() != 1 || sceneGroups.front() == 0)
        return why = "scene group 0 was not replaced by an empty one", false;
    const std::vector<uint16_t>& presets = view.presets[first];
    // A list still in ascending order, such as 2, 14, 20, would mean that the move had no effect.
    if (std::is_sorted(presets.begin(), presets.end())) return why = "no preset was moved", false;
    return true;
}

// Works on a harness that is already running and appends to `steps`, so several seeds can follow
// one another on one device and the list still holds all that led to its state. With
// `restartAfter` false nothing is compared, and an empty result just means that every command was
// sent.
SRunResult runSeed(Harness& h, uint64_t seed, int commands, std::vector<SStep>& steps, bool restartAfter) {
    // The lists are read again every few commands: a command drawn against
    // lists a little old names what may be gone, which is wanted too.
    constexpr int kViewEvery = 8;
    SessionMaker maker(seed);
    SView view;
    if (!h.view(view)) return {true, "the lists could not be read"};
    for (int i = 0; i < commands; ++i) {
        steps.push_back(maker.next(view));
        if (!h.send(steps.back())) return {true, h.failure()};
        // Read after the 8th, 16th and every further 8th command.
        if ((i + 1) % kViewEvery == 0 && !h.view(view)) return {true, "the lists could not be read"};
    }
    if (!restartAfter) return {};
    // Added before the comparison, so the recorded list ends in a restart and runSteps compares at
    // the same place when it replays the list.
    steps.push_back(SStep::restartHere());
    if (!h.settle()) return {true, h.failure()};
    const zelvotest::SSnapshotResult before = h.snapshot();
    if (before.linkFailed) return {true, "a block read failed before the restart"};
    // A block that cannot be taken apart would go uncompared without notice, so it ends the run as
    // broken instead of passing.
    if (!before.unknownCodes.empty())
        return {true, "served blocks no shape reads (add them to BlockSnapshot's table): " +
                          std::to_string(before.unknownCodes.size())};
    if (!h.restart() || !h.settle()) return {true, h.failure()};
    const zelvotest::SSnapshotResult after = h.snapshot();
    if (after.linkFailed) return {true, "a block read failed after the restart"};
    const std::string differences = zelvotest::describeDifferences(before.blocks, after.blocks);
    // The count covers all steps in the list, those of earlier calls included.
    if (!differences.empty()) return {false, "a restart changed what a host reads:\n" + differences, steps.size()};
    return {};
}

}  // namespace restarteq
