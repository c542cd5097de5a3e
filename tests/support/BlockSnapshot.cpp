#include "tests/support/BlockSnapshot.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include "datablocks/DataBlockTable.h"
#include "tests/protocol/HostFrames.h"

namespace zelvotest {

namespace {

constexpr std::size_t kNetworkStateSize = 47;
constexpr std::size_t kFrameHead = 8;
constexpr std::size_t kPartHead = 26;
constexpr std::size_t kRecordStart = 32;

uint32_t le(const Bytes& b, std::size_t at, std::size_t size) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < size && at + i < b.size(); ++i) v |= uint32_t(b[at + i]) << (8 * i);
    return v;
}

void put(Bytes& b, std::size_t at, uint32_t value, std::size_t size) {
    if (b.size() < at + size) b.resize(at + size, 0);
    for (std::size_t i = 0; i < size; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

bool isNetworkStateAnswer(const Bytes& head) {
    static const Bytes kStart = {0xEA, 0x00, 0x2F, 0x00};
    return head.size() >= kStart.size() && std::equal(kStart.begin(), kStart.end(), head.begin());
}

// How a block is asked for: which boards, groups or items its request names.
enum class EShape {
    Plain,        // nothing named
    Boards,       // n at 18, slot and type from 22: one board a read
    Groups,       // n at 18, indexes from 19: one group a read
    QuickFile,    // the group at 19
    ItemLists,    // 0x33: kind at 18, entry size at 26, count at 38, entries from 42
    AreaRanges,   // 0x35: count at 18, entry size at 22, entries from 34 (group, first, 16-bit count)
    LayerRanges,  // 0x36: as 0x35 with a 32-bit count
    Subtitles,    // 0x3b: group at 18, id count at 22, ids from 24 (kind 2 of 0x33)
    Logos,        // 0x42: the same over kind 3
    Backgrounds,  // 0x3c: the same over kind 1
    Presets,      // group at 18, preset id at 19 (the ids of 0x46); 0x47: count at 20, ids from 22
    SceneGroups,  // 0x4f: group at 18, id count at 22, ids from 24 (the ids of 0x45)
    InputIds,     // 0x7a, 0x7b: count at 18, ids from 22 (the ids of 0x82, 0x83)
    FileKinds,    // 0x6f, 0x8f: the kind at 18
    IpBoards,     // 0x22: slot at 18, type at 20, count at 22, ids from 26
    ImageIds,     // 0xbb1, 0xdb1: count at 22, ids from 26 (the ids of 0xab1)
};

struct SShapeRow {
    uint16_t code;
    EShape shape;
};

constexpr SShapeRow kShapes[] = {
    {0x01, EShape::Boards}, {0x02, EShape::Boards}, {0x03, EShape::Boards}, {0x04, EShape::Boards},
    {0x05, EShape::Boards}, {0x06, EShape::Boards}, {0x07, EShape::Boards}, {0x08, EShape::Boards},
    {0x0c, EShape::Boards}, {0x0d, EShape::Boards}, {0x0f, EShape::Boards}, {0x20, EShape::Boards},
    {0x21, EShape::Boards}, {0x22, EShape::IpBoards}, {0x23, EShape::Boards}, {0x24, EShape::Boards},
    {0x25, EShape::Boards},
    {0x33, EShape::ItemLists}, {0x34, EShape::Groups}, {0x35, EShape::AreaRanges}, {0x36, EShape::LayerRanges},
    {0x38, EShape::Groups}, {0x39, EShape::Groups}, {0x3b, EShape::Subtitles}, {0x3c, EShape::Backgrounds},
    {0x3d, EShape::Groups}, {0x3e, EShape::Groups}, {0x3f, EShape::Groups}, {0x42, EShape::Logos},
    {0x44, EShape::Groups}, {0x45, EShape::Groups}, {0x46, EShape::Groups}, {0x47, EShape::Presets},
    {0x48, EShape::Presets}, {0x49, EShape::Groups}, {0x4a, EShape::Plain}, {0x4b, EShape::Groups},
    {0x4c, EShape::Groups}, {0x4d, EShape::Groups}, {0x4e, EShape::Presets}, {0x4f, EShape::SceneGroups},
    {0x53, EShape::Groups}, {0x54, EShape::Groups}, {0x55, EShape::Groups}, {0x56, EShape::Groups},
    {0x57, EShape::Groups}, {0x58, EShape::Plain}, {0x59, EShape::Plain}, {0x5a, EShape::Groups},
    {0x60, EShape::Plain}, {0x61, EShape::Plain}, {0x62, EShape::Plain}, {0x63, EShape::Plain},
    {0x64, EShape::Plain}, {0x65, EShape::Plain}, {0x66, EShape::Plain}, {0x67, EShape::Plain},
    {0x69, EShape::Plain}, {0x6a, EShape::Plain}, {0x6b, EShape::Plain}, {0x6c, EShape::Plain},
    {0x6d, EShape::Plain}, {0x6e, EShape::Plain}, {0x6f, EShape::FileKinds}, {0x71, EShape::Plain},
    {0x73, EShape::Plain}, {0x78, EShape::Plain}, {0x79, EShape::Plain}, {0x7a, EShape::InputIds},
    {0x7b, EShape::InputIds}, {0x7e, EShape::Plain}, {0x7f, EShape::Plain}, {0x80, EShape::Plain},
    {0x82, EShape::Plain}, {0x83, EShape::Plain}, {0x84, EShape::Plain}, {0x88, EShape::Plain},
    {0x89, EShape::Plain}, {0x8a, EShape::Plain}, {0x8b, EShape::Plain}, {0x8c, EShape::Plain},
    {0x8d, EShape::QuickFile}, {0x8e, EShape::Plain}, {0x8f, EShape::FileKinds}, {0x90, EShape::Boards},
    {0x94, EShape::Boards}, {0x9c, EShape::Boards}, {0xa0, EShape::Boards}, {0xa1, EShape::Boards},
    {0xa2, EShape::Boards}, {0xa3, EShape::Plain}, {0xf0, EShape::Boards}, {0xf1, EShape::Boards},
    {0xf2, EShape::Plain}, {0x3cb, EShape::Plain}, {0xab1, EShape::Plain}, {0xbb1, EShape::ImageIds},
    {0xcb1, EShape::Plain}, {0xdb1, EShape::ImageIds}, {0xdb9, EShape::Groups}, {0x10cb, EShape::Plain},
};

const SShapeRow* shapeOf(uint16_t code) {
    for (const SShapeRow& row : kShapes)
        if (row.code == code) return &row;
    return nullptr;
}

// Item kinds of 0x33: backgrounds, subtitles, logos, output-port areas, layers.
constexpr uint8_t kItemKinds[] = {1, 2, 3, 8, 9};
// File kinds of 0x6f (U-disk files) and 0x8f (receiving-card files).
constexpr uint8_t kFileKinds[] = {0, 1, 2, 3, 4, 5};

std::string hex(uint32_t v, int width = 2) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", width, v);
    return text;
}

// What the list blocks say: the boards, groups and ids the other reads name.
struct SLists {
    std::vector<std::pair<uint16_t, uint8_t>> boards;
    std::vector<uint8_t> groups;
    std::map<std::pair<uint8_t, uint8_t>, std::vector<uint32_t>> items;  // (group, kind) -> ids
    std::map<uint8_t, std::vector<uint16_t>> presets, sceneGroups;
    std::map<uint16_t, std::vector<uint8_t>> inputIds;  // 0x7a, 0x7b -> ids of 0x82, 0x83
    std::vector<uint32_t> images;                       // the image library's ids (0xab1)
};

class Reader {
public:
    Reader(BlockReadLink& link, SSnapshotResult& out, const std::set<uint16_t>& leftOut)
        : m_link(link), m_out(out), m_leftOut(leftOut) {}

    // Reads one block and keeps it under `key` unless its code is left out;
    // the block, or empty.
    Bytes take(const std::string& key, uint16_t code, const Bytes& args) {
        Bytes block;
        if (m_out.linkFailed) return block;
        if (!m_link.read(code, args, block)) {
            m_out.linkFailed = true;
            return block;
        }
        if (!m_leftOut.count(code)) m_out.blocks[key] = block;
        return block;
    }

    // Queues a read whose block only goes into the snapshot; the queue is
    // sent a batch at a time, each read followed by its network-state probe,
    // and the answers taken in order: a round trip a batch, not a read.
    void want(const std::string& key, uint16_t code, const Bytes& args) {
        if (m_leftOut.count(code)) return;
        m_queued.push_back({key, code, args});
        if (m_queued.size() >= kBatch) flush();
    }

    void flush() {
        if (m_out.linkFailed) m_queued.clear();
        for (const SQueued& q : m_queued)
            if (!m_link.send(q.code, q.args)) {
                m_out.linkFailed = true;
                break;
            }
        for (const SQueued& q : m_queued) {
            if (m_out.linkFailed) break;
            Bytes block;
            if (!m_link.receive(block)) {
                m_out.linkFailed = true;
                break;
            }
            m_out.blocks[q.key] = std::move(block);
        }
        m_queued.clear();
    }

private:
    struct SQueued {
        std::string key;
        uint16_t code;
        Bytes args;
    };
    // Sixteen reads' answers stay well inside what a connection may leave
    // unread, whatever the blocks' sizes.
    static constexpr std::size_t kBatch = 16;

    BlockReadLink& m_link;
    SSnapshotResult& m_out;
    const std::set<uint16_t>& m_leftOut;
    std::vector<SQueued> m_queued;
};

// The list blocks, read (and kept) before the others.
const std::set<uint16_t> kListCodes = {0x33, 0x45, 0x46, 0x4a, 0x62, 0x82, 0x83, 0xab1};

Bytes groupArgs(uint8_t group) { return {1, group}; }

// Args of the item-id reads: the group at 18, count at 22, ids from 24.
Bytes idArgs(uint8_t group, const std::vector<uint32_t>& ids) {
    Bytes a(6, 0);
    a[0] = group;
    put(a, 4, static_cast<uint32_t>(ids.size()), 2);
    for (std::size_t i = 0; i < ids.size(); ++i) put(a, 6 + 2 * i, ids[i], 2);
    return a;
}

SLists readLists(Reader& r) {
    SLists lists;
    const Bytes boards = r.take("0x62", 0x62, {});
    for (std::size_t i = 0, n = le(boards, 12, 1); i < n && kRecordStart + 12 * (i + 1) <= boards.size(); ++i) {
        const std::size_t at = kRecordStart + 12 * i;
        lists.boards.emplace_back(static_cast<uint16_t>(le(boards, at + 2, 2)), boards[at + 4]);
    }
    const Bytes groups = r.take("0x4a", 0x4a, {});
    for (std::size_t i = 0, n = le(groups, 12, 1); i < n && kRecordStart + i < groups.size(); ++i)
        lists.groups.push_back(groups[kRecordStart + i]);
    for (uint8_t g : lists.groups) {
        const Bytes presets = r.take("0x46 group " + std::to_string(g), 0x46, groupArgs(g));
        for (std::size_t i = 0, n = le(presets, kRecordStart + 1, 2); i < n; ++i)
            lists.presets[g].push_back(static_cast<uint16_t>(le(presets, kRecordStart + 3 + 2 * i, 2)));
        const Bytes scenes = r.take("0x45 group " + std::to_string(g), 0x45, groupArgs(g));
        for (std::size_t i = 0, n = le(scenes, kRecordStart + 7, 2); i < n; ++i)
            lists.sceneGroups[g].push_back(static_cast<uint16_t>(le(scenes, kRecordStart + 9 + 2 * i, 2)));
        for (uint8_t kind : kItemKinds) {
            Bytes a(25, 0);
            a[0] = kind;        // kind at 18
            put(a, 8, 1, 4);    // entry size at 26
            a[20] = 1;          // one entry (count at 38)
            a[24] = g;          // the entry from 42: the group
            const Bytes list =
                r.take("0x33 group " + std::to_string(g) + " kind " + std::to_string(kind), 0x33, a);
            auto& ids = lists.items[{g, kind}];
            for (std::size_t i = 0, n = le(list, kRecordStart + 8, 4); i < n; ++i)
                ids.push_back(le(list, kRecordStart + 20 + 4 * i, 4));
        }
    }
    const Bytes images = r.take("0xab1", 0xab1, {});
    for (std::size_t i = 0, n = le(images, 12, 4); i < n && kRecordStart + 8 * (i + 1) <= images.size(); ++i)
        lists.images.push_back(le(images, kRecordStart + 8 * i + 4, 4));
    // The binding and input-group id lists: the count at 12, the one-byte ids from 16.
    constexpr std::size_t kIdListStart = 16;
    for (const auto& [listCode, code] : {std::pair<uint16_t, uint16_t>{0x82, 0x7a}, {0x83, 0x7b}}) {
        const Bytes ids = r.take(hex(listCode), listCode, {});
        for (std::size_t i = 0, n = le(ids, 12, 1); i < n && kIdListStart + i < ids.size(); ++i)
            lists.inputIds[code].push_back(ids[kIdListStart + i]);
    }
    return lists;
}

// Reads `code` in pages of `page` ids, each page under its first id.
template <typename Id>
void readPaged(Reader& r, uint16_t code, uint8_t group, const std::vector<Id>& ids, std::size_t page) {
    for (std::size_t first = 0; first < ids.size(); first += page) {
        const std::vector<uint32_t> some(ids.begin() + static_cast<std::ptrdiff_t>(first),
                                         ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), first + page)));
        r.want(hex(code) + " group " + std::to_string(group) + " item " + std::to_string(some.front()), code,
               idArgs(group, some));
    }
}

void readCode(Reader& r, uint16_t code, EShape shape, const SLists& lists) {
    const std::string name = hex(code);
    switch (shape) {
        case EShape::Plain: r.want(name, code, {}); break;
        case EShape::Boards:
            for (const auto& [slot, type] : lists.boards) {
                Bytes a(8, 0);
                a[0] = 1;
                put(a, 4, slot, 2);
                a[6] = type;
                r.want(name + " board " + std::to_string(slot) + "/" + hex(type), code, a);
            }
            break;
        case EShape::IpBoards:
            for (const auto& [slot, type] : lists.boards) {
                Bytes a(8, 0);
                put(a, 0, slot, 2);
                a[2] = type;
                put(a, 4, 0xFFFF, 2);  // every id the request carries: none
                r.want(name + " board " + std::to_string(slot) + "/" + hex(type), code, a);
            }
            break;
        case EShape::Groups:
            for (uint8_t g : lists.groups) r.want(name + " group " + std::to_string(g), code, groupArgs(g));
            break;
        case EShape::QuickFile:
            for (uint8_t g : lists.groups) r.want(name + " group " + std::to_string(g), code, {0, g});
            break;
        case EShape::ItemLists: break;  // read with the lists
        case EShape::AreaRanges:
        case EShape::LayerRanges: {
            const bool layers = shape == EShape::LayerRanges;
            // 0x35 answers at most 12 areas of a group; 12 layers of 132 bytes fit an answer.
            constexpr std::size_t page = 12;
            for (uint8_t g : lists.groups) {
                const auto it = lists.items.find({g, layers ? uint8_t{9} : uint8_t{8}});
                const std::size_t count = it == lists.items.end() ? 0 : it->second.size();
                for (std::size_t first = 0; first == 0 || first < count; first += page) {
                    Bytes a(16 + 12, 0);
                    put(a, 0, 1, 4);    // one entry (count at 18)
                    put(a, 4, 12, 4);   // of 12 bytes (entry size at 22)
                    a[16] = g;          // entries from 34
                    put(a, 20, static_cast<uint32_t>(first), 4);
                    put(a, 24, static_cast<uint32_t>(page), layers ? 4 : 2);
                    r.want(name + " group " + std::to_string(g) + " from " + std::to_string(first), code, a);
                    if (!layers) break;  // areas past the twelfth are never answered
                }
            }
            break;
        }
        case EShape::Subtitles:
        case EShape::Logos:
        case EShape::Backgrounds: {
            const uint8_t kind = shape == EShape::Subtitles ? 2 : shape == EShape::Logos ? 3 : 1;
            for (uint8_t g : lists.groups) {
                const auto it = lists.items.find({g, kind});
                if (it != lists.items.end()) readPaged(r, code, g, it->second, 1);
            }
            break;
        }
        case EShape::Presets:
            // 0x47 names its presets as a list: the count at 20, 16-bit ids from 22.
            if (code == 0x47) {
                constexpr std::size_t kPage = 30;
                for (const auto& [g, ids] : lists.presets)
                    for (std::size_t first = 0; first < ids.size(); first += kPage) {
                        const std::size_t n = std::min(kPage, ids.size() - first);
                        Bytes a(4 + 2 * n, 0);
                        a[0] = g;
                        put(a, 2, static_cast<uint32_t>(n), 2);
                        for (std::size_t i = 0; i < n; ++i) put(a, 4 + 2 * i, ids[first + i], 2);
                        r.want(name + " group " + std::to_string(g) + " item " + std::to_string(ids[first]), code, a);
                    }
                break;
            }
            for (const auto& [g, ids] : lists.presets)
                for (uint16_t id : ids) {
                    Bytes a(3, 0);
                    a[0] = g;
                    put(a, 1, id, 2);
                    r.want(name + " group " + std::to_string(g) + " item " + std::to_string(id), code, a);
                }
            break;
        case EShape::SceneGroups:
            for (const auto& [g, ids] : lists.sceneGroups) readPaged(r, code, g, ids, 30);
            break;
        case EShape::InputIds: {
            const auto it = lists.inputIds.find(code);
            if (it == lists.inputIds.end()) break;
            for (uint8_t id : it->second) {
                Bytes a(6, 0);
                a[0] = 1;
                put(a, 4, id, 2);
                r.want(name + " item " + std::to_string(id), code, a);
            }
            break;
        }
        case EShape::ImageIds:
            for (uint32_t id : lists.images) {
                Bytes a(12, 0);
                put(a, 4, 1, 4);
                put(a, 8, id, 4);
                r.want(name + " item " + std::to_string(id), code, a);
            }
            break;
        case EShape::FileKinds:
            for (uint8_t kind : kFileKinds) r.want(name + " kind " + std::to_string(kind), code, {kind});
            break;
    }
}

}  // namespace

Bytes blockReadWith(uint16_t code, const Bytes& args) {
    Bytes payload(18, 0);
    put(payload, 6, code, 2);
    payload.insert(payload.end(), args.begin(), args.end());
    return hostframes::command(0x000100, payload, 0x0707);
}

bool BlockReadLink::read(uint16_t code, const Bytes& args, Bytes& block, std::chrono::milliseconds timeout) {
    block.clear();
    return send(code, args) && receive(block, timeout);
}

bool BlockReadLink::send(uint16_t code, const Bytes& args) {
    return m_host.send(blockReadWith(code, args)) && m_host.send(kNetworkStateRequest);
}

bool BlockReadLink::receive(Bytes& block, std::chrono::milliseconds timeout) {
    block.clear();
    // The block's answer (one frame, or parts), then the network-state answer.
    for (;;) {
        const Bytes head = m_host.receive(5, timeout);
        if (head.size() < 5) return false;
        if (isNetworkStateAnswer(head)) return m_host.receive(kNetworkStateSize - 5, timeout).size() ==
                                               kNetworkStateSize - 5;
        const std::size_t length = le(head, 3, 2);
        if ((head[0] != 0xF1 && head[0] != 0xF9) || length < kFrameHead) return false;
        Bytes frame = head;
        const Bytes rest = m_host.receive(length - 5, timeout);
        if (rest.size() != length - 5) return false;
        frame.insert(frame.end(), rest.begin(), rest.end());
        if (frame[0] == 0xF1) {
            block.insert(block.end(), frame.begin() + kFrameHead, frame.end());
        } else {
            if (frame.size() < kPartHead) return false;
            block.insert(block.end(), frame.begin() + kPartHead, frame.end());
        }
    }
}

std::vector<uint16_t> servedBlockCodes() {
    std::vector<uint16_t> codes;
    for (uint32_t code = 0; code < 0xFFFF; ++code) {
        const DataBlockHandler writer = getDataBlockHandler(static_cast<uint16_t>(code));
        if (writer && writer != &writeDefaultBlock) codes.push_back(static_cast<uint16_t>(code));
    }
    return codes;
}

SSnapshotResult readEveryBlock(BlockReadLink& link, const std::set<uint16_t>& leftOut) {
    SSnapshotResult out;
    Reader r(link, out, leftOut);
    const SLists lists = readLists(r);
    for (uint16_t code : servedBlockCodes()) {
        if (leftOut.count(code) || kListCodes.count(code)) continue;
        const SShapeRow* row = shapeOf(code);
        if (!row) {
            out.unknownCodes.push_back(code);
            continue;
        }
        readCode(r, code, row->shape, lists);
    }
    r.flush();
    return out;
}

std::string describeDifferences(const BlockSnapshot& before, const BlockSnapshot& after, size_t shown) {
    std::ostringstream text;
    size_t count = 0;
    auto bytesAround = [](const Bytes& b, size_t at) {
        std::ostringstream s;
        const size_t from = at >= 4 ? at - 4 : 0;
        for (size_t i = from; i < std::min(b.size(), from + 16); ++i) {
            char cell[4];
            std::snprintf(cell, sizeof cell, "%02x", b[i]);
            s << (i == at ? "[" : "") << cell << (i == at ? "]" : "") << ' ';
        }
        return s.str();
    };
    auto note = [&](const std::string& line) {
        if (count++ < shown) text << "  " << line << '\n';
    };
    for (const auto& [key, block] : before) {
        const auto it = after.find(key);
        if (it == after.end()) {
            note(key + ": gone after (" + std::to_string(block.size()) + " bytes before)");
            continue;
        }
        const Bytes& other = it->second;
        if (other == block) continue;
        size_t at = 0;
        while (at < block.size() && at < other.size() && block[at] == other[at]) ++at;
        note(key + ": " + std::to_string(block.size()) + " -> " + std::to_string(other.size()) +
             " bytes, first difference at byte " + std::to_string(at) + "\n      before " + bytesAround(block, at) +
             "\n      after  " + bytesAround(other, at));
    }
    for (const auto& [key, block] : after)
        if (!before.count(key)) note(key + ": new after (" + std::to_string(block.size()) + " bytes)");
    if (count > shown) text << "  ... and " << (count - shown) << " more\n";
    return text.str();
}

}  // namespace zelvotest
