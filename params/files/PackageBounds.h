#pragma once
// What a parameter package may hold: the bounds the writer checks before a
// package replaces the last one and the loader checks before it parses
// anything. They are the storage budget's (device/StorageBudget.h), the same
// figures every command that grows the model is weighed against, so whatever
// the service accepts it saves and loads back.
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
#include "device/StorageBudget.h"
#include "media/CQuickFile.h"

namespace packagebounds {

// The largest document: a screen's "ogParam" with every scene group full
// (about 36 MB) and room for the rest of the screen. Input groups (255 of 255
// members, about 6.2 MB in "basicParam") and a "presetParam" (128 presets of
// a few layers each) stay far below; the budget weighs every document against
// it all the same.
inline constexpr uint64_t kMaxDocumentBytes = storagebudget::kDocumentBytes;
inline constexpr uint64_t kSceneGroupsPerScreen = uint64_t(COutputGroup::kMaxSceneGroupId) + 1;
static_assert(storagebudget::kScreenBytes + storagebudget::kLayerBytes * 64 +
                      kSceneGroupsPerScreen * (storagebudget::kSceneGroupBytes +
                                               storagebudget::kSceneEntryBytes * COutputGroup::kMaxSceneGroupEntries) +
                      (4u << 20) <=
                  kMaxDocumentBytes,
              "every scene group of a screen full fits one document");
static_assert(CDeviceSimulatorHelper::kMaxGroupIdx == 254, "255 screens");
// What the parse of one document may keep: its tree (keys no mapper reads
// are not kept) and the scene groups read from it, in estimated bytes. The
// largest tree the writer makes is a basicParam with 255 input groups of 255
// members (about 46 MB by the same estimate, 6.2 MB of text); a full ogParam
// keeps a few MB, its scene groups included.
inline constexpr uint64_t kMaxDocumentTreeBytes = 56ull << 20;

// A copied file: the largest picture a host may send (quick files are at
// most 32 MiB).
inline constexpr uint64_t kMaxCopiedFileBytes = storagebudget::kCopiedFileBytes;
static_assert(CImageLibInfo::kMaxImportFileLength <= kMaxCopiedFileBytes);
static_assert(kQuickFileMaxSize <= kMaxCopiedFileBytes);

// A whole package, documents and copied files.
inline constexpr uint64_t kMaxPackageBytes = storagebudget::kPackageBytes;
static_assert(storagebudget::kDocumentsBytes + storagebudget::kFilesBytes < kMaxPackageBytes);

// Entries of a package, files and folders: the largest state saves under
// 8,000 (for each of 255 screens a folder with two documents, a quick file
// and the pictures of 18 OSD and 8 background slots; a document per board),
// the web pages' export a few hundred. Counted from the archive's directory before anything is unpacked,
// so what a load lists and keeps stays bounded whatever a package holds.
inline constexpr uint64_t kMaxPackageEntries = 65536;

// The documents of a package together and the whole tree, as the budget in
// force has them.
inline uint64_t maxDocumentsBytes() { return storagebudget::limits().documents; }
inline uint64_t maxTreeBytes() {
    const storagebudget::SLimits limits = storagebudget::limits();
    return limits.documents + limits.files + (kMaxPackageBytes - storagebudget::kDocumentsBytes -
                                              storagebudget::kFilesBytes);
}

// The limits a package is unpacked within, and a tree is checked against
// before it is packed: documents are the ".json" entries.
inline CZipHelper::UnpackLimits unpackLimits(bool withImageLibrary) {
    // The image library's archive is one copied file as large as the package.
    return {withImageLibrary ? kMaxPackageBytes : maxTreeBytes(), kMaxDocumentBytes, ".json", maxDocumentsBytes(),
            withImageLibrary ? kMaxPackageBytes : kMaxCopiedFileBytes, kMaxPackageEntries};
}

}  // namespace packagebounds
