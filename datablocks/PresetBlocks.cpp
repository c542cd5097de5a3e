// The preset-scene and scene-group blocks: 0x45, 0x46, 0x47, 0x48, 0x4e,
// 0x4f and the preset flags 0xdb9.
#include <spdlog/spdlog.h>

#include <cstring>
#include <string>

#include "core/CUart.h"
#include "core/LogRateLimit.h"
#include "platform/Charset.h"
#include "core/ModelLock.h"
#include "datablocks/OutputGroupBlockParts.h"
#include "datablocks/OutputGroupBlocks.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COGPresetScene.h"
#include "device/COutputGroup.h"

using namespace ogblocks;

namespace {

// Stride between layer records. writeLayerRecord fills fields up to byte 56 and leaves bytes 10,
// 37 to 39 and 57 to 59 untouched, so the stride cannot be told from the last field; blocks 0x48
// and 0x4e send it at byte 8.
constexpr size_t kLayerRecord = 60;
// Sets the least room writeOGPresetSceneCnt asks for before it writes a group: 3 + 2 * 128 = 259
// bytes.
constexpr size_t kMaxPresets = 128;

// One key taken apart. Bits 8-15 of the key are dropped, so 0x00050002 gives preset 5 of group 2.
struct SPresetKey {
    uint8_t groupIdx;
    uint16_t presetId;
};

// A key holds the group index in bits 0-7 and the preset id in bits 16-31.
SPresetKey splitKey(uint32_t key) { return {static_cast<uint8_t>(key), static_cast<uint16_t>(key >> 16)}; }

// Call with the model mutex held, since the pointer leads into the model. The index comes from the
// request and may match no group, so callers test for null and skip that key.
COutputGroup* groupOf(const SPresetKey& key) {
    return CDeviceSimulatorHelper::getInstance()->getOutputGroup(key.groupIdx);
}

// The flag byte of a preset; 1 (empty) for an id the group does not hold.
uint8_t presetFlags(const COutputGroup& group, uint16_t id) {
    uint8_t flags = 1;
    group.getPresetSceneFlags(id, flags);
    return flags;
}

// Does no room check of its own: the caller must have checked the whole list with fits. The
// position is the layer's place in the preset's list and is separate from layerId at byte 48. The
// casts of x and y keep the bits of a signed value, so -10 goes out as 0xFFFFFFF6.
void writeLayerRecord(CBlockWriter& out, size_t at, uint8_t groupIdx, uint8_t position, const tagSOGLayerInfo& l) {
    out.u8(at, groupIdx);
    out.u8(at + 1, position);
    out.u16(at + 2, l.boardSlot);
    out.u8(at + 4, static_cast<uint8_t>(l.boardType));
    out.u8(at + 5, l.boardIdx);
    out.u8(at + 6, static_cast<uint8_t>(l.videoType));
    out.u8(at + 7, l.videoIdx);
    out.u8(at + 8, l.flags);
    out.u8(at + 9, l.status);
    // From here the fields sit at odd offsets, so the record cannot be replaced by copying a
    // naturally aligned struct.
    out.u16(at + 11, l.transparency);
    out.u32(at + 13, static_cast<uint32_t>(l.x));
    out.u32(at + 17, static_cast<uint32_t>(l.y));
    out.u32(at + 21, static_cast<uint32_t>(l.width));
    out.u32(at + 25, static_cast<uint32_t>(l.height));
    out.u8(at + 29, l.inputId);
    out.u8(at + 30, l.bindId);
    out.u8(at + 31, static_cast<uint8_t>(l.sourceType));
    out.u16(at + 32, l.ipcId);
    out.u16(at + 34, l.ipcConfigId);
    out.u8(at + 36, l.clipId);
    out.u32(at + 40, l.aspectRatioWidth);
    out.u32(at + 44, l.aspectRatioHeight);
    out.u32(at + 48, l.layerId);
    out.u32(at + 52, l.resourceId);
    out.u8(at + 56, static_cast<uint8_t>(l.layerCapacity));
}

// The layers stored in a preset; the count is one byte.
std::vector<tagSOGLayerInfo> presetLayers(const COutputGroup& group, uint16_t id) {
    std::vector<tagSOGLayerInfo> layers = group.getPresetSceneOGInfo(id).OGLayerInfo;
    // The size wraps instead of being capped: 300 layers leave the first 44, and 256 leave none.
    // Callers take both the room they ask for and the count they send from this trimmed list, so
    // the two agree.
    layers.resize(layers.size() % 256);
    return layers;
}

// Positions restart at 0 for each preset. The cast to one byte loses nothing, because presetLayers
// leaves at most 255 layers.
void writeLayerRecords(CBlockWriter& out, size_t at, uint8_t groupIdx, const std::vector<tagSOGLayerInfo>& layers) {
    for (size_t i = 0; i < layers.size(); ++i)
        writeLayerRecord(out, at + kLayerRecord * i, groupIdx, static_cast<uint8_t>(i), layers[i]);
}

// Whether a preset key came from the front panel's serial line.
bool fromFrontPanel(const tagSAnswerRequester& requester) {
    CUart* uart = CUart::getUart();
    // Without a UART the descriptor is -1. The test for fd >= 0 keeps a requester whose own
    // descriptor is -1 from passing as the front panel.
    const int fd = uart ? uart->getFrontKeyUartFd() : -1;
    return fd >= 0 && requester.descriptor == fd;
}

}  // namespace

// Sends the scene group ids of the output groups asked for. Records vary in length, so a reader
// has to step by 9 + 2 * count, and finish gets 0 where blocks with fixed entries pass their entry
// size.
uint32_t writeOGSceneGroupCnt(CArmToHostAnswer& answer) {
    CBlockWriter out = writerOf(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    size_t end = kRecordStart, count = 0;
    for (const COutputGroup* group : groupsOf(answer)) {
        uint16_t n = 0;
        std::vector<uint16_t> ids;
        group->getOGSceneGroupIds(n, ids);
        // Three ids take 9 + 6 = 15 bytes. The size and the count sent both come from the vector,
        // not from n, so they cannot disagree.
        const size_t size = 9 + 2 * ids.size();
        if (!out.fits(end, size)) break;
        out.u8(end, group->getGroupIdx());
        out.u16(end + 7, static_cast<uint16_t>(ids.size()));
        for (size_t i = 0; i < ids.size(); ++i) out.u16(end + 9 + 2 * i, ids[i]);
        end += size;
        ++count;
    }
    return finish(out, 0x45, end, 0, count);
}

uint32_t writeOGPresetSceneCnt(CArmToHostAnswer& answer) {
    CBlockWriter out = writerOf(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    const std::vector<COutputGroup*> entries = answer.getOutputGroups();
    ZELVO_LOG_LIMITED(spdlog::level::info, "detect46 outputGroups_size {}", entries.size());
    size_t end = kRecordStart, count = 0;
    for (const COutputGroup* group : entries) {
        // This list comes straight from the answer, not through groupsOf, so null entries are
        // skipped here.
        if (!group) continue;
        const size_t n = group->getPresetSceneCount();
        // Five presets take 3 + 10 = 13 bytes, yet the block ends unless 259 are free; above 128
        // presets the real size is the larger one and decides.
        const size_t size = 3 + 2 * n;
        // Room for a full group of presets is asked whatever this group holds.
        if (!out.fits(end, std::max(size, 3 + 2 * kMaxPresets))) break;
        out.u8(end, group->getGroupIdx());
        out.u16(end + 1, static_cast<uint16_t>(n));
        for (size_t i = 0; i < n; ++i) out.u16(end + 3 + 2 * i, group->getPresetSceneIdByIdx(static_cast<uint16_t>(i)));
        end += size;
        ++count;
    }
    return finish(out, 0x46, end, 0, count);
}

// Sends one 138-byte record per key whose group exists. The name is converted only for the front
// panel; other requesters get the stored bytes unchanged.
uint32_t writePresetSceneName(CArmToHostAnswer& answer) {
    constexpr size_t kSize = 138, kNameWidth = COGPresetScene::kNameSize;
    CBlockWriter out = writerOf(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    const bool frontPanel = fromFrontPanel(answer.getRequesterLink());
    uint8_t lastGroup = 0;
    size_t end = kRecordStart, count = 0;
    for (uint32_t raw : answer.getPresetSceneNameKeys()) {
        const SPresetKey key = splitKey(raw);
        // The records carry no group index and the head has room for one, so the head reports the
        // group of the last key looked at. It is noted before the lookup, which means a key with
        // an unknown group still sets it.
        lastGroup = key.groupIdx;
        const COutputGroup* group = groupOf(key);
        if (!group) continue;
        if (!out.fits(end, kSize)) break;
        out.u16(end, key.presetId);
        out.u8(end + 2, group->getPresetLoadColorAndBrightParam(key.presetId));
        uint8_t name[kNameWidth];
        group->getPresetSceneName(key.presetId, name);
        if (frontPanel) {
            // The front panel shows UTF-8; a full 64-byte name has no terminator.
            const char* text = reinterpret_cast<const char*>(name);
            const std::string stored(text, strnlen(text, kNameWidth));
            const std::string utf8 = zelvo::gb2312ToUtf8(stored);
            // A Chinese character takes two bytes in GB2312 and three in UTF-8, so 32 of them grow
            // from 64 to 96 bytes. The limit keeps the copy inside the name field.
            out.bytes(end + 6, utf8.data(), std::min(utf8.size(), kNameWidth));
            spdlog::debug("utf8presetSceneName: size: {} name: {}", utf8.size(), utf8);
        } else {
            out.bytes(end + 6, name, kNameWidth);
        }
        uint32_t color = 0;  // stays 0 for a preset the group does not hold
        group->getPresetSceneAttributeColor(key.presetId, color);
        out.u32(end + 134, color);
        end += kSize;
        ++count;
    }
    const uint32_t length = finish(out, 0x47, end, kSize, 0);
    // This block keeps its group at byte 12 and its count at 13-14, which is why finish was given
    // a count of 0. A length of 0 means the head did not fit, and then nothing may be written to
    // it.
    if (length) {
        out.u8(12, lastGroup);
        out.u16(13, static_cast<uint16_t>(count));
    }
    return length;
}

// The layer records follow a head that describes a single preset: its id, group, flags and layer
// count have fixed places, so a later key overwrites them. writeOGMultiPresetScene gives each
// preset its own head instead.
uint32_t writePresetScene(CArmToHostAnswer& answer) {
    CBlockWriter out = writerOf(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    size_t end = kRecordStart;
    for (uint32_t raw : answer.getPresetSceneKeys()) {
        const SPresetKey key = splitKey(raw);
        const COutputGroup* group = groupOf(key);
        if (!group) continue;
        const std::vector<tagSOGLayerInfo> layers = presetLayers(*group, key.presetId);
        if (!out.fits(end, kLayerRecord * layers.size())) break;
        out.u16(24, key.presetId);
        out.u8(15, key.groupIdx);
        out.u8(23, presetFlags(*group, key.presetId));
        out.u32(28, static_cast<uint32_t>(layers.size()));
        writeLayerRecords(out, end, key.groupIdx, layers);
        end += kLayerRecord * layers.size();
    }
    // Tested after the loop because a request without a usable key never reaches the check inside
    // it.
    if (!out.fits(0, kRecordStart)) return 0;
    out.prefix(0x48, static_cast<uint16_t>(end));
    out.u16(8, kLayerRecord);
    return static_cast<uint32_t>(end);
}

// Sends presets one after another, each an 8-byte head and its layers: three layers take 8 + 180 =
// 188 bytes. The head has no group index; that stands only in the layer records, so a preset
// without layers goes out without it.
uint32_t writeOGMultiPresetScene(CArmToHostAnswer& answer) {
    constexpr size_t kPresetHead = 8;
    CBlockWriter out = writerOf(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    size_t end = kRecordStart, count = 0;
    for (uint32_t raw : answer.getPresetSceneKeys()) {
        const SPresetKey key = splitKey(raw);
        const COutputGroup* group = groupOf(key);
        if (!group) continue;
        const std::vector<tagSOGLayerInfo> layers = presetLayers(*group, key.presetId);
        // A preset goes out whole, its head with its layers, or not at all.
        if (!out.fits(end, kPresetHead + kLayerRecord * layers.size())) break;
        out.u16(end, key.presetId);
        out.u32(end + 2, static_cast<uint32_t>(layers.size()));
        out.u8(end + 6, presetFlags(*group, key.presetId));
        writeLayerRecords(out, end + kPresetHead, key.groupIdx, layers);
        end += kPresetHead + kLayerRecord * layers.size();
        ++count;
    }
    if (!out.fits(0, kRecordStart)) return 0;
    out.prefix(0x4e, static_cast<uint16_t>(end));
    out.u16(8, kLayerRecord);
    out.u16(10, static_cast<uint16_t>(count));
    return static_cast<uint32_t>(end);
}

// Sends the scene groups of one output group, with the presets each steps through. An entry is 8
// bytes long, of which the first four are filled, so two entries make a record of 50 + 16 = 66
// bytes.
uint32_t writeOGSceneGroupInfo(CArmToHostAnswer& answer) {
    constexpr size_t kHead = 50, kEntry = 8;
    CBlockWriter out = writerOf(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    uint8_t groupIdx = 0;
    std::vector<tagSOGPresetSceneGroup> sceneGroups;
    answer.getOutputGroupSceneGroups(groupIdx, sceneGroups);
    size_t end = kRecordStart, count = 0;
    for (const tagSOGPresetSceneGroup& s : sceneGroups) {
        const size_t n = std::min<size_t>(s.entries.size(), 0xFFFF);
        const size_t size = kHead + kEntry * n;
        if (!out.fits(end, size)) break;
        out.u8(end, groupIdx);
        out.u16(end + 1, s.id);
        // The name has bytes 12 to 47, so the array must not grow beyond 36 bytes or it would
        // reach the count at 48.
        out.bytes(end + 12, s.name, sizeof s.name);
        out.u16(end + 48, static_cast<uint16_t>(n));
        for (size_t i = 0; i < n; ++i) {
            out.u16(end + kHead + kEntry * i, s.entries[i].presetId);
            out.u16(end + kHead + kEntry * i + 2, s.entries[i].interval);
        }
        end += size;
        ++count;
    }
    const uint32_t length = finish(out, 0x4f, end, kEntry, count);
    // Written even when no scene group was found, so an empty block still names its output group.
    if (length) out.u8(15, groupIdx);
    return length;
}

// Sends id and flag byte of the presets of each group asked for, in index order. Four presets take
// 3 + 12 = 15 bytes.
uint32_t writePresetSceneFlags(CArmToHostAnswer& answer) {
    constexpr size_t kEntry = 3;
    CBlockWriter out = writerOf(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    size_t end = kRecordStart, count = 0;
    for (const COutputGroup* group : groupsOf(answer)) {
        // Capped before the size is worked out, so the room asked for, the two-byte count and the
        // loop agree.
        const size_t n = std::min<size_t>(group->getPresetSceneCount(), 0xFFFF);
        const size_t size = 3 + kEntry * n;
        if (!out.fits(end, size)) break;
        out.u16(end + 1, static_cast<uint16_t>(n));
        for (size_t i = 0; i < n; ++i) {
            const uint16_t id = group->getPresetSceneIdByIdx(static_cast<uint16_t>(i));
            out.u16(end + 3 + kEntry * i, id);
            out.u8(end + 5 + kEntry * i, presetFlags(*group, id));
        }
        end += size;
        ++count;
    }
    return finish(out, 0xdb9, end, kEntry, count);
}
