/*
 * Adds up what the model would cost as package text, keeps a running count of copied-file bytes
 * and of room lent to old file versions, and refuses changes that would pass the limits. The cost
 * functions walk the live model on every call and cache nothing, so the caller must keep the model
 * still while they run. Growth checks take a before/after pair, replace the old cost in the
 * current total by the new one and compare the result with the limit. Copied files are different:
 * their owners report sizes into a ledger with its own lock, and growth there, or a new loan, may
 * call a registered lender to free room.
 */
#include "device/StorageBudget.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "core/LogRateLimit.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/COGOsdInfo.h"
#include "device/COGPresetScene.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/CPreviewBoardSimulator.h"
#include "device/CVideoSource.h"

namespace storagebudget {
namespace {

std::atomic<uint64_t> g_documents{kDocumentsBytes};
std::atomic<uint64_t> g_files{kFilesBytes};

// Copied files by kind, group and slot: a quick file per group, and the
// pictures of a group's OSD and background slots.
struct Ledger {
    // Guards both the map and the total, which must change together: total is the sum of the map's
    // values, and sizes of 0 are not stored.
    std::mutex mutex;
    std::map<uint32_t, uint64_t> bytes;
    uint64_t total = 0;
};

// Kind sits in the top byte, group in the next and slot in the low 16 bits. Kind 1, group 2, slot
// 0x103 gives 0x01020103. forgetFiles() takes the key apart with the same shifts, so the two must
// change together.
uint32_t keyOf(EFileKind kind, uint8_t group, uint16_t slot) {
    return uint32_t(kind) << 24 | uint32_t(group) << 16 | slot;
}

Ledger& ledger() {
    static Ledger* l = new Ledger();  // never destroyed: jobs may report during exit
    return *l;
}

// The refusal line: at most one a second (its text names changing counts),
// the count of those left out with the next.
std::atomic<uint64_t> g_refusals{0};

// The counter rises before the rate limit is asked, so refusals() also includes those that wrote
// no line.
void logRefusal(const std::string& who, const std::string& reason) {
    static zelvo::LogRateLimit* limit = new zelvo::LogRateLimit();  // never destroyed: jobs may refuse during exit
    const uint64_t total = ++g_refusals;
    uint64_t skipped = 0;
    if (!limit->pass(skipped)) return;
    spdlog::error("{}: {}: refused ({} refused so far, {} not logged since the last line)", who, reason, total,
                  skipped);
}

std::atomic<uint64_t> g_lent{0};

// The callback is set on one thread and may be called on another, so it is read and replaced under
// this mutex.
struct LenderSlot {
    std::mutex mutex;
    std::function<void()> giveBack;
};

LenderSlot& lenderSlot() {
    static LenderSlot* slot = new LenderSlot();  // never destroyed: jobs may lend during exit
    return *slot;
}

// Called with no lock of ours held: the lender ends versions, which give
// their room back through lend().
void callLenderIfOver() {
    if (lentExcess() == 0) return;
    std::function<void()> giveBack;
    {
        LenderSlot& slot = lenderSlot();
        std::lock_guard<std::mutex> lock(slot.mutex);
        // Copied under the lock and called after it is released: the callback may take long or
        // come back into this module, and a concurrent setLender() cannot destroy the function
        // while it runs.
        giveBack = slot.giveBack;
    }
    if (giveBack) giveBack();
}

// The total once one part of it goes from before to after: 100 with a part going from 30 to 50
// gives 120. The min() stops the unsigned subtraction from wrapping if before is larger than the
// total.
uint64_t grown(uint64_t total, uint64_t before, uint64_t after) { return total - std::min(total, before) + after; }

uint64_t subtitleTextBytes(const COGOsdInfo& o) {
    // Name and content as byte text (three characters a byte); paths and the
    // font name as they are.
    return 3 * (uint64_t(o.name.size()) + o.textParam.content.size()) + stringBytes(o.thumbnailPath) +
           stringBytes(o.textParam.faceName);
}

uint64_t logoTextBytes(const COGOsdInfo& o) {
    return stringBytes(o.name) + stringBytes(o.importPath) + stringBytes(o.thumbnailPath);
}

uint64_t outputBoardBytes(const COutputBoardSimulator& board) {
    return kOutputBoardBytes + kOutputPortBytes * board.getOutputPorts().size();
}

}  // namespace

SLimits limits() { return {g_documents.load(), g_files.load()}; }

// Both figures are set on each call. A 0, or a value at or above the default, puts the default
// back, so passing a default SLimits undoes an earlier lowering.
void setLimits(const SLimits& lowered) {
    g_documents = lowered.documents && lowered.documents < kDocumentsBytes ? lowered.documents : kDocumentsBytes;
    g_files = lowered.files && lowered.files < kFilesBytes ? lowered.files : kFilesBytes;
}

// Type 0 is priced as a subtitle, type 1 as a logo, and another type as both. The larger of the
// reserved and the actual texts counts: a subtitle with short texts costs 660 + 3 * 1056 + 6 * 192
// = 4980 bytes, a logo 380 + 6 * 288 = 2108, a slot of neither type 7088.
uint64_t osdBytes(const COGOsdInfo& osd) {
    // What a host can write into the slot at most.
    static const uint64_t kSubtitleTexts =
        3 * (kOsdNameBytes + kSubtitleTextBytes) + 6 * (kFontNameBytes + kPathBytes);
    static const uint64_t kLogoTexts = 6 * (kOsdNameBytes + 2 * kPathBytes);
    // A slot of neither type is written in both sections.
    uint64_t bytes = 0;
    if (osd.type != 1) bytes += kSubtitleBytes + std::max(kSubtitleTexts, subtitleTextBytes(osd));
    if (osd.type != 0) bytes += kLogoBytes + std::max(kLogoTexts, logoTextBytes(osd));
    return bytes;
}

// With short texts this is 260 + 6 * 160 = 1220 bytes; longer ones raise it.
uint64_t backgroundBytes(const SOGImageInfo& b) {
    static const uint64_t kTexts = 6 * (kOsdNameBytes + kPathBytes);
    return kBackgroundBytes + std::max(kTexts, stringBytes(b.name) + stringBytes(b.thumbnailPath));
}

// A blank slot costs nothing, so filling one is charged the full base cost: with 4 layers and no
// texts, 2944 + 4 * 884 = 6480 bytes.
uint64_t presetBytes(const COGPresetScene& preset) {
    if (preset.isBlank()) return 0;
    const CPresetSceneOGInfo& info = preset.fetchPresetSceneOGInfo();
    return kPresetBytes + kLayerBytes * info.OGLayerInfo.size() + logoTextBytes(info.og_logo_info) +
           stringBytes(info.og_imageInfo.name) + stringBytes(info.og_imageInfo.thumbnailPath);
}

// A list that a screen's document gains must be added here too, or its growth passes admit()
// uncounted.
uint64_t groupDocumentBytes(const COutputGroup& group) {
    const tagSOutputGroupInfo& info = group.getOutputGroupInfo();
    uint64_t bytes = kScreenBytes + kLayerBytes * group.getOGLayerCount() +
                     kAreaBytes * group.getOutputPortAreaCount() +
                     kCustomSplitLineBytes * group.getCustomLayerSplitLineCount() +
                     kRightEyeInputBytes * info.threeD.rightEyeInputs.size() +
                     kBackupVideoBytes * info.inputSignalBackup.videos.size();
    for (const COGOsdInfo& osd : group.getOsdSlots()) bytes += osdBytes(osd);
    for (const SOGImageInfo& b : info.backgrounds) bytes += backgroundBytes(b);
    for (const tagSOGPresetSceneGroup& s : group.getOGSceneGroups())
        bytes += kSceneGroupBytes + kSceneEntryBytes * s.entries.size();
    return bytes;
}

uint64_t presetDocumentBytes(const COutputGroup& group) { return group.getPresetStorageBytes(); }

// Builds a temporary screen, prices it and drops it. The layers are reset first because their
// number is part of the price.
uint64_t newScreenBytes(uint8_t screenType) {
    const std::unique_ptr<COutputGroup> screen = CDeviceSimulatorHelper::makeOutputGroup(0, screenType, 0);
    screen->resetOGLayers(false);
    return groupDocumentBytes(*screen) + presetDocumentBytes(*screen);
}

uint64_t basicDocumentBytes(const CBasicData& data) {
    uint64_t bytes = kBasicBytes + kIpcBytes * data.getIpcListData().getIpcInfoCount();
    for (const tagSInputBindInfo& b : data.inputBinds()) bytes += kInputBindBytes + kInputBindPortBytes * b.ports.size();
    for (const tagSInputGroupInfo& g : data.inputGroups())
        bytes += kInputGroupBytes + kInputGroupMemberBytes * g.members.size();
    return bytes;
}

// A null port still costs a full port record; mosaic entries are added only where the port has a
// video source. A joint configuration that cannot be read by its index adds nothing.
uint64_t inputBoardBytes(const CInputBoardSimulator& board) {
    uint64_t bytes = kInputBoardBytes;
    for (const CInputPortSimulator* port : board.getInputPorts()) {
        bytes += kInputVideoBytes;
        if (const CVideoSource* v = port ? port->getVideoSource() : nullptr)
            bytes += kMosaicEntryBytes * v->getMosaicEntryCount();
    }
    const CIpcJointListData& joints = board.getIpcJointListData();
    for (size_t i = 0; i < joints.getConfigCount(); ++i) {
        tagSIpcJointConfig c;
        if (joints.getConfigByIndex(i, c)) bytes += kIpcConfigBytes + kIpcCameraBytes * c.items.size();
    }
    return bytes;
}

// Without a simulator instance only the fixed 520 + 100 + 112 = 732 bytes remain.
uint64_t hardwareDocumentBytes() {
    uint64_t bytes = kSecurityBytes + kProfileBytes + kPreviewBytes;
    if (CDeviceSimulator* sim = CDeviceSimulator::getInstance()) {
        for (const COutputBoardSimulator* b : sim->getOutputBoardList(false))
            if (b) bytes += outputBoardBytes(*b);
        if (const CPreviewBoardSimulator* preview = sim->getPreviewBoard(false))
            bytes += kPreviewPortBytes * preview->getVideoOutputPortCount();
    }
    return bytes;
}

// Without a helper the result is the hardware part alone. Null groups and boards are skipped.
uint64_t modelDocumentBytes() {
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    uint64_t bytes = hardwareDocumentBytes();
    if (!helper) return bytes;
    for (const COutputGroup* g : helper->getOutputGroups())
        if (g) bytes += groupDocumentBytes(*g) + presetDocumentBytes(*g);
    bytes += basicDocumentBytes(helper->getProcessorParam());
    bytes += helper->getMonitorParamTextSize();
    if (CDeviceSimulator* sim = CDeviceSimulator::getInstance())
        for (const CInputBoardSimulator* b : sim->getInputBoardList(false))
            if (b) bytes += inputBoardBytes(*b);
    return bytes;
}

// The entry is replaced, not added to: with a total of 500 and 200 held for this slot, reporting
// 350 makes the total 650.
void setFileBytes(EFileKind kind, uint8_t group, uint16_t slot, uint64_t bytes) {
    bool grew = false;
    {
        Ledger& l = ledger();
        std::lock_guard<std::mutex> lock(l.mutex);
        const auto it = l.bytes.find(keyOf(kind, group, slot));
        const uint64_t held = it == l.bytes.end() ? 0 : it->second;
        grew = bytes > held;
        l.total = l.total - held + bytes;
        if (bytes)
            l.bytes[keyOf(kind, group, slot)] = bytes;
        else if (it != l.bytes.end())
            l.bytes.erase(it);
    }
    // Must come after the block above has released the ledger mutex, because the excess check
    // locks it again through filesBytes(). With nothing lent there is nothing to give back, so the
    // lender is not asked.
    if (grew && g_lent.load() > 0) callLenderIfOver();
}

uint64_t fileBytes(EFileKind kind, uint8_t group, uint16_t slot) {
    Ledger& l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    const auto it = l.bytes.find(keyOf(kind, group, slot));
    return it == l.bytes.end() ? 0 : it->second;
}

uint64_t filesBytes() {
    Ledger& l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.total;
}

// Totals only shrink here, so the lender is not called. Erasing moves on through the returned
// iterator, as the erased one is no longer valid.
void forgetFiles(EFileKind kind, int group) {
    Ledger& l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    for (auto it = l.bytes.begin(); it != l.bytes.end();) {
        const bool match = (it->first >> 24) == uint32_t(kind) && (group < 0 || ((it->first >> 16) & 0xFF) == uint32_t(group));
        if (!match) {
            ++it;
            continue;
        }
        l.total -= it->second;
        it = l.bytes.erase(it);
    }
}

void setLender(std::function<void()> giveBack) {
    LenderSlot& slot = lenderSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.giveBack = std::move(giveBack);
}

// Giving back returns before the lender check, so a lender that ends versions can call this from
// inside its own callback without being called again. The caller must return no more than it lent,
// since the counter is unsigned.
void lend(int64_t bytes) {
    if (bytes < 0) {
        g_lent -= uint64_t(-bytes);  // only what was lent comes back
        return;
    }
    g_lent += uint64_t(bytes);
    callLenderIfOver();
}

uint64_t lentBytes() { return g_lent.load(); }

// With 700 bytes of files, 100 lent and a limit of 750 the excess is 50; exactly at the limit it
// is 0.
uint64_t lentExcess() {
    const uint64_t held = filesBytes() + g_lent.load();
    const uint64_t limit = limits().files;
    return held > limit ? held - limit : 0;
}

// A result other than 1 from the lookup counts as no such preset and gives equal before and after
// costs, which admit() lets through. The costs are subtracted as signed numbers because a smaller
// preset gives a negative delta.
SChange presetChange(const COutputGroup& group, uint16_t id, const COGPresetScene& after) {
    const uint64_t document = presetDocumentBytes(group);
    COGPresetScene current;
    if (group.getDesignatedPresetScene(id, current) != 1) return {document, document, 0, 0};
    return documentChange(document, int64_t(presetBytes(after)) - int64_t(presetBytes(current)));
}

// Going from 10 to 25 entries adds 15 * 68 = 1020 bytes; a new group of 25 adds its head as well,
// 204 + 1700 = 1904.
SChange sceneGroupChange(const COutputGroup& group, uint16_t id, size_t entries) {
    const uint64_t document = groupDocumentBytes(group);
    for (const tagSOGPresetSceneGroup& s : group.getOGSceneGroups())
        if (s.id == id) return listChange(document, s.entries.size(), entries, kSceneEntryBytes);
    return documentChange(document, int64_t(kSceneGroupBytes + kSceneEntryBytes * entries));
}

bool admit(const std::string& who, const SChange& change, const SChange& second) {
    const bool documentsGrow = change.documentAfter > change.documentBefore || second.documentAfter > second.documentBefore;
    const bool filesGrow = change.filesAfter > change.filesBefore || second.filesAfter > second.filesBefore;
    // Leaves before the model is walked. It also lets a package that is already past a lowered
    // limit be edited or shrunk, as long as nothing in it grows.
    if (!documentsGrow && !filesGrow) return true;
    const SLimits now = limits();
    if (documentsGrow) {
        const uint64_t largest = std::max(change.documentAfter, second.documentAfter);
        if (largest > kDocumentBytes) {
            logRefusal(who, fmt::format("a document would hold {} bytes, a package's documents hold at most {} each",
                                        largest, kDocumentBytes));
            return false;
        }
        // Both changes are applied to one total, so two partners that fit singly can still be
        // refused together. The default second change is all zeros and alters nothing.
        const uint64_t total = grown(grown(modelDocumentBytes(), change.documentBefore, change.documentAfter),
                                     second.documentBefore, second.documentAfter);
        if (total > now.documents) {
            logRefusal(who, fmt::format("the documents would hold {} bytes, a package holds at most {}", total,
                                        now.documents));
            return false;
        }
    }
    // Lent room is left out of this sum: a loan does not block a change, and setFileBytes() calls
    // the lender once the new size is reported.
    if (filesGrow) {
        const uint64_t total =
            grown(grown(filesBytes(), change.filesBefore, change.filesAfter), second.filesBefore, second.filesAfter);
        if (total > now.files) {
            logRefusal(who, fmt::format("the copied files would hold {} bytes, a package holds at most {}", total,
                                        now.files));
            return false;
        }
    }
    return true;
}

// Unlike admit(), this has no exemption for a state that does not grow: each figure is held to its
// bound, and one equal to its bound passes. The first bound passed ends the check, so a state
// counts as one refusal.
bool admitsState(const std::string& who, uint64_t documents, uint64_t largestDocument, uint64_t files) {
    const SLimits now = limits();
    if (largestDocument > kDocumentBytes) {
        logRefusal(who, fmt::format("a document would hold {} bytes, a package's documents hold at most {} each",
                                    largestDocument, kDocumentBytes));
        return false;
    }
    if (documents > now.documents) {
        logRefusal(who, fmt::format("the documents would hold {} bytes, a package holds at most {}", documents,
                                    now.documents));
        return false;
    }
    if (files > now.files) {
        logRefusal(who,
                   fmt::format("the copied files would hold {} bytes, a package holds at most {}", files, now.files));
        return false;
    }
    return true;
}

void refuse(const std::string& who, const std::string& reason) { logRefusal(who, reason); }

uint64_t refusals() { return g_refusals.load(); }

}  // namespace storagebudget
