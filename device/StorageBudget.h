#pragma once
// What a parameter package holds, counted before anything makes it hold more.
// A save writes each output group as two documents ("ogParam" and
// "presetParam"), the device as "basicParam" and a few small documents, one
// document per board, and copies quick files and pictures beside them; the
// loader parses one document at a time and refuses a package past its bounds.
// This is the one place that knows what each record of the model costs in a
// package: an upper bound of the text the writer makes of it (tests hold the
// writer to these figures), so the model's cost is a sum over its lists,
// never a serialisation. A host command that would take a document or the
// package past its bound is refused before it acts (admit()), a package whose
// model would not fit is refused before any of it is applied, and the loader's
// bounds (params/files/PackageBounds.h) are derived from the same figures:
// what the service accepts, it saves and loads back.
//
// Thread-safety: the costs of model parts read the model (model mutex held by
// the caller); the limits, the copied-file ledger and the refusal log are
// safe from any thread.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

class CBasicData;
class CInputBoardSimulator;
class COGOsdInfo;
class COGPresetScene;
class COutputGroup;
struct SOGImageInfo;

namespace storagebudget {

// ---- the bounds of a package ----

// One parsed document: the largest the writer can make is a screen's
// "ogParam" with every scene group full (about 36 MB).
inline constexpr uint64_t kDocumentBytes = 48ull << 20;
// The documents of a package together.
inline constexpr uint64_t kDocumentsBytes = 256ull << 20;
// One copied file (a quick file, a picture).
inline constexpr uint64_t kCopiedFileBytes = 64ull << 20;
// A whole package: documents and copied files.
inline constexpr uint64_t kPackageBytes = 1ull << 30;
// The copied files together: what the documents leave of the package, less
// room for the folders and the few files beside them.
inline constexpr uint64_t kFilesBytes = kPackageBytes - kDocumentsBytes - (16ull << 20);

// The budget in force: the bounds above unless lowered (a test, or a trial of
// a small device); what the loader accepts follows it.
struct SLimits {
    uint64_t documents = kDocumentsBytes;
    uint64_t files = kFilesBytes;
};
SLimits limits();
// Takes each figure only where it is lower than the default (0 keeps it).
void setLimits(const SLimits& lowered);

// ---- what each record costs: the writer's text, a separating comma included ----

// A layer (of a screen or of a preset): 28 numbers.
inline constexpr uint64_t kLayerBytes = 884;
// An output-port area.
inline constexpr uint64_t kAreaBytes = 296;
// A custom split line: two 64-byte position texts.
inline constexpr uint64_t kCustomSplitLineBytes = 608;
// A scene group without its entries (a 32-byte name as text), and an entry:
// {"og_scene_group_id_interval":65535,"og_scene_group_id_list":65535},
inline constexpr uint64_t kSceneGroupBytes = 204;
inline constexpr uint64_t kSceneEntryBytes = 68;
// A right-eye input of 3D, and a video of the input signal backup.
inline constexpr uint64_t kRightEyeInputBytes = 256;
inline constexpr uint64_t kBackupVideoBytes = 208;
// The numbers and keys of a subtitle, a logo and a background record; their
// texts are added as they are (stringBytes()), but a slot always counts
// the longest texts a host can give it (names of 32 bytes, a font name of 64,
// a subtitle of 1024) and paths of kPathBytes, so that no OSD or background
// command makes a screen's documents grow.
inline constexpr uint64_t kSubtitleBytes = 660;
inline constexpr uint64_t kLogoBytes = 380;
inline constexpr uint64_t kBackgroundBytes = 260;
inline constexpr uint64_t kPathBytes = 128;
inline constexpr uint64_t kOsdNameBytes = 32;
inline constexpr uint64_t kFontNameBytes = 64;
inline constexpr uint64_t kSubtitleTextBytes = 1024;
// A written preset without its layers and the texts of its logo and picture.
inline constexpr uint64_t kPresetBytes = 2944;
// A screen's two documents with every list empty: "ogParam" (colour, image
// quality, timing, EDID, split lines...) and the head of "presetParam".
inline constexpr uint64_t kScreenBytes = 13000;
// The device document "basicParam" with its lists empty (five hot-backup
// pairs and six net-port groups included), and its list records.
inline constexpr uint64_t kBasicBytes = 6800;
inline constexpr uint64_t kInputBindBytes = 268;
inline constexpr uint64_t kInputBindPortBytes = 240;
inline constexpr uint64_t kInputGroupBytes = 152;
inline constexpr uint64_t kInputGroupMemberBytes = 106;
inline constexpr uint64_t kIpcBytes = 612;
// An input board's document without its ports, a port, a mosaic entry, a
// joint configuration of cameras and one of its cameras.
inline constexpr uint64_t kInputBoardBytes = 340;
inline constexpr uint64_t kInputVideoBytes = 2680;
inline constexpr uint64_t kMosaicEntryBytes = 296;
inline constexpr uint64_t kIpcConfigBytes = 324;
inline constexpr uint64_t kIpcCameraBytes = 184;
// An output board's document without its ports, and a port (a net port with
// its receiving-card layout as text and its brightness, or a video port).
inline constexpr uint64_t kOutputBoardBytes = 128;
inline constexpr uint64_t kOutputPortBytes = 2280;
// The preview board's document without its ports, and a port.
inline constexpr uint64_t kPreviewBytes = 112;
inline constexpr uint64_t kPreviewPortBytes = 410;
// The security and profile documents.
inline constexpr uint64_t kSecurityBytes = 520;
inline constexpr uint64_t kProfileBytes = 100;

// The text of a string the writer copies as it is: at most six characters a
// byte (a control byte becomes \u00XX).
inline uint64_t stringBytes(const std::string& s) { return 6 * uint64_t(s.size()); }

// ---- the costs of model parts (model mutex held) ----

uint64_t osdBytes(const COGOsdInfo& osd);
uint64_t backgroundBytes(const SOGImageInfo& background);
// 0 for a slot the package leaves out (COGPresetScene::isBlank).
uint64_t presetBytes(const COGPresetScene& preset);
// The screen's "ogParam" and its "presetParam".
uint64_t groupDocumentBytes(const COutputGroup& group);
uint64_t presetDocumentBytes(const COutputGroup& group);
uint64_t basicDocumentBytes(const CBasicData& data);
uint64_t inputBoardBytes(const CInputBoardSimulator& board);
// A new screen's documents, as the helper makes it.
uint64_t newScreenBytes(uint8_t screenType);
// The documents no package changes the cost of: the security and profile
// documents, the output and preview boards' (their ports are the hardware's).
uint64_t hardwareDocumentBytes();
// Every document of the device: the screens, "basicParam", the boards and
// the small ones (the monitor settings as the text they are).
uint64_t modelDocumentBytes();

// ---- copied files: a ledger the owners of the files keep ----

enum class EFileKind : uint8_t { QuickFile, Picture };
// Slots of a group's pictures: subtitle thumbnails by OSD id, logos and
// backgrounds above them.
inline constexpr uint16_t kLogoSlot = 0x100;
inline constexpr uint16_t kBackgroundSlot = 0x200;
// The bytes a kind holds for a group's slot (0 forgets it); growth past the
// budget with the lent room calls the lender.
void setFileBytes(EFileKind kind, uint8_t group, uint16_t slot, uint64_t bytes);
uint64_t fileBytes(EFileKind kind, uint8_t group, uint16_t slot);
uint64_t filesBytes();
// Forgets the entries of a kind, of one group or (-1) of all.
void forgetFiles(EFileKind kind, int group = -1);

// ---- room lent to old versions of copied files ----

// A copied file rewritten while answers still read it keeps its old version
// on disk for them (media/CQuickFileVersion.h). Such versions count with the
// copied files: the files and the lent room together stay within
// limits().files. Whenever they would pass it (a file grows, a version is
// lent) the lender gives room back, ending the answers that read the
// versions least recently; a change of the files is never refused for a loan.
void setLender(std::function<void()> giveBack);
// Room lent (positive) or given back (negative). Taking it past the budget
// calls the lender at once (not with a lock of the caller's it needs).
void lend(int64_t bytes);
uint64_t lentBytes();
// By how much the files and the lent room pass limits().files now (0 within).
uint64_t lentExcess();

// ---- the question a command asks before it acts ----

// A change of one document (its cost before and after) and of the copied
// files. A change that grows nothing is always admitted.
struct SChange {
    uint64_t documentBefore = 0;
    uint64_t documentAfter = 0;
    uint64_t filesBefore = 0;
    uint64_t filesAfter = 0;
};
// A document going from `before` to `before + delta` bytes.
inline SChange documentChange(uint64_t before, int64_t delta) {
    return {before, delta < 0 ? before - std::min<uint64_t>(before, uint64_t(-delta)) : before + uint64_t(delta), 0, 0};
}
// A list of a document going from `before` to `after` records of `bytes` each.
inline SChange listChange(uint64_t document, size_t before, size_t after, uint64_t bytes) {
    return documentChange(document, (int64_t(after) - int64_t(before)) * int64_t(bytes));
}
// A screen's "presetParam" once its preset `id` is `after` (no change when
// the screen has no such preset).
SChange presetChange(const COutputGroup& group, uint16_t id, const COGPresetScene& after);
// A screen's "ogParam" once its scene group `id` holds `entries` (a new one
// when the screen has none of that id).
SChange sceneGroupChange(const COutputGroup& group, uint16_t id, size_t entries);

// Whether the package stays within its bounds once `change` (and `second`,
// the same change of a double-canvas partner) is made: the document within
// kDocumentBytes, the documents and the files within limits(). A refusal is
// logged naming `who`, at most one line a second (with the count of those
// left out). Model mutex held.
bool admit(const std::string& who, const SChange& change, const SChange& second = {});
// The same for a whole state already counted: `documents` and `files` in all,
// `largestDocument` the largest one (a package being loaded).
bool admitsState(const std::string& who, uint64_t documents, uint64_t largestDocument, uint64_t files);
// Logs a refusal as admit() does (at most one line a second).
void refuse(const std::string& who, const std::string& reason);
// Refusals so far (tests and metrics).
uint64_t refusals();

}  // namespace storagebudget
