#pragma once
// What a parameter package may hold: one set of bounds, derived from the
// largest state the model accepts, that the writer checks before a package
// replaces the last one and the loader checks before it parses anything, so
// whatever the service accepts it saves and loads back.
//
// Documents are parsed, one at a time: each is bounded by the largest one the
// writer can make. Files that are only copied (quick files, OSD, logo and
// background pictures) are bounded each by the largest file a host may hand
// over, and together by the package cap and the data partition's free space.
#include <cstdint>

#include "core/CZipHelper.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CImageLibInfo.h"
#include "device/COutputGroup.h"
#include "media/CQuickFile.h"

namespace packagebounds {

// One scene-group entry as written, comma included:
// {"og_scene_group_id_list":65535,"og_scene_group_id_interval":65535},
inline constexpr uint64_t kSceneEntryBytes = 68;
// A scene group's own fields: id, polling flag and a 32-byte name written
// as \uXXXX escapes at worst.
inline constexpr uint64_t kSceneGroupHeadBytes = 320;
// Every scene group of one output group (ids 0 to kMaxSceneGroupId), full:
// as many entries as the whole device holds (kMaxDeviceSceneGroupEntries).
inline constexpr uint64_t kSceneGroupsPerScreen = uint64_t(COutputGroup::kMaxSceneGroupId) + 1;
inline constexpr uint64_t kFullSceneGroupsBytes =
    kSceneGroupsPerScreen * kSceneGroupHeadBytes +
    uint64_t(COutputGroup::kMaxDeviceSceneGroupEntries) * kSceneEntryBytes;
static_assert(COutputGroup::kMaxDeviceSceneGroupEntries == kSceneGroupsPerScreen * COutputGroup::kMaxSceneGroupEntries,
              "one document holds the device's scene-group entries");
// The largest document: a group's ogParam with every scene group full (about
// 36 MB) and room for the rest of the group. Input groups (255 of 255
// members, about 6.2 MB in basicParam) and a presetParam stay far below.
inline constexpr uint64_t kMaxDocumentBytes = 48ull << 20;
static_assert(kFullSceneGroupsBytes + (8ull << 20) <= kMaxDocumentBytes);
// What the parse of one document may keep: its tree (keys no mapper reads
// are not kept) and the scene groups read from it, in estimated bytes. The
// largest tree the writer makes is a basicParam with 255 input groups of 255
// members (about 46 MB by the same estimate, 6.2 MB of text); a full ogParam
// keeps a few MB, its scene groups included.
inline constexpr uint64_t kMaxDocumentTreeBytes = 56ull << 20;

// The documents of one package together: 255 screens (about 30 KB each
// without presets, 82 KB more with 256 empty scene groups), the input groups
// and the device's scene-group entries (about 71 MB in all). Parsing is one
// document at a time; this bounds the time a load takes and the disk it
// unpacks to.
inline constexpr uint64_t kMaxDocumentsBytes = 256ull << 20;
static_assert(kMaxDocumentsBytes >= 4 * kMaxDocumentBytes);
static_assert(kMaxDocumentsBytes >= kFullSceneGroupsBytes + 255 * (kSceneGroupsPerScreen * kSceneGroupHeadBytes +
                                                                     (64u << 10)) + (8u << 20));
static_assert(CDeviceSimulatorHelper::kMaxGroupIdx == 254, "255 groups are counted above");

// A copied file: the largest picture a host may send (quick files are at
// most 32 MiB).
inline constexpr uint64_t kMaxCopiedFileBytes = CImageLibInfo::kMaxImportFileLength;
static_assert(kQuickFileMaxSize <= kMaxCopiedFileBytes);

// A whole package, documents and copied files (an import that brings the
// image library too).
inline constexpr uint64_t kMaxPackageBytes = 1ull << 30;

// The limits a package is unpacked within, and a tree is checked against
// before it is packed: documents are the ".json" entries.
inline CZipHelper::UnpackLimits unpackLimits(bool withImageLibrary) {
    // The image library's archive is one copied file as large as the package.
    return {kMaxPackageBytes, kMaxDocumentBytes, ".json", kMaxDocumentsBytes,
            withImageLibrary ? kMaxPackageBytes : kMaxCopiedFileBytes};
}

}  // namespace packagebounds
