/*
 * Answers a host's questions about upgrades, USB disk files, startup, hardware health and running
 * processes. The upgrade, file and startup writers copy what they need out of the model in one
 * locked step through withModelHelper and fill the buffer after the mutex is released. The process
 * writer works on a reference into the model and so holds the mutex to its end. Blocks with
 * records are built front to back, and their length is written last, when the end is known.
 */
#include "datablocks/StatusBlocks.h"

#include <map>
#include <string>
#include <vector>

#include "core/ModelLock.h"
#include "datablocks/CActiveUploadData.h"
#include "datablocks/CBlockWriter.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CHardwareMonitor.h"
#include "device/COutputGroup.h"
#include "device/IUpgradeFileManager.h"
#include "protocol/CArmToHostAnswer.h"
#include "upgrade/CUpgradeFileManager.h"

namespace {

constexpr int32_t kBusyStartup = 1;
// The chip records start far behind the usual 32 bytes because the FTP text occupies bytes 32 to
// 63 of this head.
constexpr size_t kUpgradeChipStart = 160;
constexpr size_t kChipRecordSize = 12;
// A name record is made of a lead byte, a flag, 80 bytes of name and the front-board flag at byte
// 82: 1 + 1 + 80 + 1 = 83.
constexpr size_t kNameRecordSize = 83;
// A longer record or a higher file limit stops the build here instead of cutting the list at run
// time.
static_assert(CBlockWriter::kRecordStart + IUpgradeFileManager::kMaxListedFiles * kNameRecordSize <=
                  CActiveUploadData::kAnswerSize,
              "block 0x6f holds every name listed");
constexpr size_t kNameWidth = 80;
constexpr size_t kProcessRecordSize = 20;
constexpr size_t kFtpWidth = 32;

// Kinds of block 0x8a that carry a detail.
constexpr uint8_t kEdidKind = 12;
constexpr uint8_t kBgImageKind = 16;
// These kinds share one detail layout: group, OSD id and OSD type at bytes 8 to 10.
bool isOsdKind(uint8_t kind) { return kind == 5 || kind == 17 || kind == 18; }

// Runs f on the helper with the model mutex held and hands its result back by value, as plain auto
// drops references. Let f return copies: a returned pointer is no longer covered by the lock when
// the caller uses it.
template <class F>
auto withModelHelper(F&& f) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return f(*CDeviceSimulatorHelper::getInstance());
}

// The start of a block whose records follow from `first`; nothing when even
// the head does not fit.
bool startRecordBlock(CBlockWriter& out, uint16_t code, size_t head) {
    // The && chain stops at the first failure, so marker and code are written only after the head
    // is known to fit. The length is left to the caller, who knows it at the end.
    return out.fits(0, head) && out.u32(0, CBlockWriter::kBlockMarker) && out.u16(4, code);
}

// An image archive whose id says "f0" where the front board's images do.
bool isFrontBoardImage(const std::string& name) {
    // Looks at the 14th and 13th characters from the end, so exactly 12 characters follow the
    // mark, as in "f012345.tar.gz". The size test comes first because size() - 14 would wrap for a
    // shorter name.
    return name.size() >= 14 && name[name.size() - 14] == 'f' && name[name.size() - 13] == '0';
}

}  // namespace

// The text is 27 characters long and block 0x6d gives it a field of 32, so there is little room
// for a longer path.
const char* upgradeFtpText() { return "ftp://192.168.0.10/program/"; }

// Reports the check result, whether an upgrade runs and the progress of each chip. With no chip in
// the map the block is still 160 bytes long, as the FTP text belongs to the head.
uint32_t writeUpgradeStatus(CArmToHostAnswer& answer) {
    CBlockWriter out(answer.answerBuffer());
    if (!startRecordBlock(out, 0x6d, kUpgradeChipStart)) return 0;
    // Both values are copied in one locked step, and the loop below runs on the copy, so an
    // upgrade may go on changing the map meanwhile.
    const auto [check, progress] = withModelHelper([](CDeviceSimulatorHelper& h) {
        const IUpgradeFileManager& files = h.getUpgradeFileManager();
        return std::make_pair(files.getFwCheckResult(), files.getChipProgressMap());
    });
    size_t count = 0;
    for (const auto& [key, value] : progress) {
        const size_t at = kUpgradeChipStart + count * kChipRecordSize;
        // The count goes out as one byte, so the list ends at 255 chips even if the buffer has
        // more room.
        if (count == 0xFF || !out.fits(at, kChipRecordSize)) break;
        out.u16(at, static_cast<uint16_t>(key.slot));
        out.u8(at + 2, static_cast<uint8_t>(key.boardType));
        out.u8(at + 3, static_cast<uint8_t>(key.third));
        out.u8(at + 4, static_cast<uint8_t>(key.chipClass));
        out.u8(at + 5, static_cast<uint8_t>(key.chipIdx));
        out.u8(at + 6, static_cast<uint8_t>(value >> 16));
        // The low half of the value is sent in hundredths: 0x0002002A puts 2 in byte 6 and 42 *
        // 100 = 4200 here. The product fits two bytes up to a value of 655.
        out.u16(at + 7, static_cast<uint16_t>((value & 0xFFFF) * 100));
        ++count;
    }
    out.u32(8, kChipRecordSize);
    out.u8(12, static_cast<uint8_t>(count));
    out.u8(13, check);
    out.u8(14, isUpgradeRunning() ? 1 : 0);
    out.text(32, kFtpWidth, upgradeFtpText());
    const size_t length = kUpgradeChipStart + count * kChipRecordSize;
    out.length16(static_cast<uint16_t>(length));
    return static_cast<uint32_t>(length);
}

uint32_t writeUpgradeFwInfo(CArmToHostAnswer& answer) {
    CBlockWriter out(answer.answerBuffer());
    if (!startRecordBlock(out, 0x6e, CBlockWriter::kRecordStart)) return 0;
    // What the block needs from the model, gathered under one lock so that the chip list and the
    // check result are read together.
    struct SState {
        std::vector<tagSUpgradeChipInfo> chips;
        int32_t copyState;
        uint8_t importStatus, check;
    };
    const SState s = withModelHelper([](CDeviceSimulatorHelper& h) {
        const IUpgradeFileManager& files = h.getUpgradeFileManager();
        return SState{files.getUpgradeChipList(), files.getCopyState(), files.getImportStatus(),
                      files.getFwCheckResult()};
    });
    // Starts as the result for the file and is replaced at most once, while it is still 0: slot
    // states 1, 6, 4 in list order give 6. Chips that did not fit the block are not looked at.
    uint8_t check = s.check;
    size_t count = 0;
    for (const tagSUpgradeChipInfo& chip : s.chips) {
        const size_t at = CBlockWriter::kRecordStart + count * kChipRecordSize;
        if (count == 0xFF || !out.fits(at, kChipRecordSize)) break;
        out.u8(at, chip.boardType);
        out.u8(at + 1, chip.chipType);
        out.u8(at + 2, chip.chipIdx);
        out.u8(at + 3, chip.majorVersion);
        out.u8(at + 4, chip.minorVersion);
        out.u16(at + 5, chip.svn);
        out.u8(at + 7, chip.boardType == 0xF0 && chip.chipIdx == 1 ? 1 : 0);
        out.u16(at + 8, chip.slot);
        out.u16(at + 10, chip.slotState);
        // An accepted file still reports the first board that refuses it.
        if (check == 0 && (chip.slotState == 4 || chip.slotState == 6))
            check = static_cast<uint8_t>(chip.slotState);
        ++count;
    }
    out.u32(8, kChipRecordSize);
    out.u8(12, static_cast<uint8_t>(count));
    // 1 means no disk. With a disk in, a copy state of 0 gives 2 and other states give 0.
    out.u8(13, !isUDiskIn() ? 1 : (s.copyState == 0 ? 2 : 0));
    out.u8(14, s.importStatus);
    out.u8(15, check);
    out.u8(19, 1);
    const size_t length = CBlockWriter::kRecordStart + count * kChipRecordSize;
    out.length16(static_cast<uint16_t>(length));
    return static_cast<uint32_t>(length);
}

// Lists firmware files for kind 0 and image files for other kinds. The kind is sent back at byte
// 13, so the host can tell which list it got.
uint32_t writeUDiskFileName(CArmToHostAnswer& answer) {
    CBlockWriter out(answer.answerBuffer());
    if (!startRecordBlock(out, 0x6f, CBlockWriter::kRecordStart)) return 0;
    const uint8_t kind = answer.getUDiskFileKind();
    const std::vector<std::string> names = withModelHelper([kind](CDeviceSimulatorHelper& h) {
        const IUpgradeFileManager& files = h.getUpgradeFileManager();
        return kind == 0 ? files.getFwFileNames() : files.getImageFileNames();
    });
    size_t count = 0;
    for (const std::string& name : names) {
        const size_t at = CBlockWriter::kRecordStart + count * kNameRecordSize;
        if (count == 0xFF || !out.fits(at, kNameRecordSize)) break;
        out.u8(at, 0x50);
        // The flag says that the name is shorter than its field. A 95-character name is cut to 80
        // and gets 0, and so does one of exactly 80, which leaves no room for a terminator.
        out.u8(at + 1, name.size() < kNameWidth ? 1 : 0);
        out.bytes(at + 2, name.data(), std::min(name.size(), kNameWidth));
        if (kind != 0) out.u8(at + 82, isFrontBoardImage(name) ? 1 : 0);
        ++count;
    }
    out.u32(8, 100);
    out.u8(12, static_cast<uint8_t>(count));
    out.u8(13, kind);
    const size_t length = CBlockWriter::kRecordStart + count * kNameRecordSize;
    out.length16(static_cast<uint16_t>(length));
    return static_cast<uint32_t>(length);
}

uint32_t writeDeviceStartupProgress(CArmToHostAnswer& answer) {
    constexpr uint16_t kSize = 20;
    CBlockWriter out(answer.answerBuffer());
    // The block has a fixed size of 20, less than the usual 32-byte head, so its full length can
    // be written at once.
    if (!out.fits(0, kSize) || !out.prefix(0x80, kSize)) return 0;
    const auto [busy, progress] = withModelHelper([](CDeviceSimulatorHelper& h) {
        return std::make_pair(h.isWorkBusy(kBusyStartup), h.getStartupProgress());
    });
    // Takes two bytes because 256, the value for startup work that is over, does not fit in one.
    // The progress itself follows separately at 18.
    out.u16(16, busy ? 255 : 256);
    out.u16(18, progress);
    return kSize;
}

// Reports temperature, load, disks, fans and storage. The last three are lists of varying length
// laid one behind the other, so where a list starts depends on the ones before it.
uint32_t writeDeviceMonitoringInfo(CArmToHostAnswer& answer) {
    CBlockWriter out(answer.answerBuffer());
    constexpr size_t kSystemStart = 72;
    if (!out.fits(0, kSystemStart + 1)) return 0;
    // The lock covers finding the monitor, not the reads below, which run after it is released.
    CHardwareMonitor& monitor =
        *withModelHelper([](CDeviceSimulatorHelper& h) { return &h.getHardwareMonitor(); });
    // Only what went out to every host counts as reported: a host's own read
    // must not hide a change from the others.
    if (dynamic_cast<CActiveUploadData*>(&answer)) monitor.markStateReported();
    const uint32_t temp = monitor.getTempState();
    const tagSMonitorStatusBlock status = monitor.getStatusBlock();
    const tagSSystemState system = monitor.getSystemState();
    const tagSFanState fans = monitor.getFanState();
    const std::map<uint8_t, tagSStorageUsage> storage = monitor.getStorageInfo();

    out.u32(0, CBlockWriter::kBlockMarker);
    out.u16(4, 0x89);
    // Bits 0-1 and bits 8-23 are sent separately: 0x00012C02 gives 2 here and 300 at 37. Bits 2-7
    // are dropped.
    out.u8(36, static_cast<uint8_t>(temp & 0x03));
    out.u16(37, static_cast<uint16_t>(temp >> 8));
    out.u8(47, status.flags & 0x1F);
    for (size_t i = 0; i < 4; ++i) out.u16(48 + 2 * i, status.values[i]);
    out.u16(64, system.cpuLoad);
    out.u16(66, system.cpuFreq);
    out.u16(68, system.memUsed);
    out.u16(70, system.memTotal);

    // Every part is written only once it fits; a count says what follows.
    size_t at = kSystemStart + 1;
    uint8_t disks = 0;
    for (const tagSDiskUsage& d : system.disks) {
        // The array can have more places than disks in use, so diskCount ends the loop as well as
        // the buffer does.
        if (disks == system.diskCount || !out.fits(at, 4)) break;
        out.u16(at, d.used);
        out.u16(at + 2, d.total);
        at += 4;
        ++disks;
    }
    out.u8(kSystemStart, disks);
    // A gap of 16 bytes follows the disks whatever their number. Two disks end at 73 + 8 = 81,
    // which puts the fan count at 97.
    at += 16;
    size_t length = at;
    if (out.fits(at, 1)) {
        // The place of the count is kept, because the number is known only after the loop. With
        // the count at 97, three fans end at 98 + 24 = 122, and 8 more bytes put the storage count
        // at 130.
        const size_t fanCountAt = at;
        ++at;
        uint8_t written = 0;
        for (const tagSFanRecord& f : fans.fans) {
            if (written == fans.count || !out.fits(at, 8)) break;
            out.u8(at, f.speed >= 60 ? 1 : 0);
            out.u16(at + 1, f.speed);
            out.u8(at + 3, f.index);
            out.u16(at + 5, f.maxSpeed);
            at += 8;
            ++written;
        }
        out.u8(fanCountAt, written);
        at += 8;
        length = at;
        if (out.fits(at, 1)) {
            const size_t storageCountAt = at;
            ++at;
            uint8_t entries = 0;
            for (const auto& [kind, usage] : storage) {
                if (!out.fits(at, 8)) break;
                out.u8(at, kind);
                out.u8(at + 1, usage.valid);
                out.u16(at + 4, usage.used);
                out.u16(at + 6, usage.total);
                at += 8;
                ++entries;
            }
            out.u8(storageCountAt, entries);
            length = at;
        }
    }
    // The gaps are added without a room check, so the position can pass the end: with 90 bytes and
    // two disks it reaches 97, and the length is brought back to 90.
    length = std::min(length, out.capacity());
    // This field leaves out the first 8 bytes: a block of 131 bytes gives 123.
    out.u32(8, static_cast<uint32_t>(length - 8));
    out.length16(static_cast<uint16_t>(length));
    return static_cast<uint32_t>(length);
}

// Writes one 20-byte record per process kind asked for: the kind, its state and, for OSD,
// background and EDID kinds, what the process works on.
uint32_t writeDeviceOtherProcessInfo(CArmToHostAnswer& answer) {
    CBlockWriter out(answer.answerBuffer());
    if (!startRecordBlock(out, 0x8a, CBlockWriter::kRecordStart)) return 0;
    std::vector<uint8_t> kinds;
    answer.getProcessIds(kinds);
    size_t at = CBlockWriter::kRecordStart;
    size_t length = at;
    std::vector<COutputGroup*> groups;
    // The groups are fetched when the first kind needs them and then kept, so a request without
    // such kinds does not ask for them.
    bool groupsAsked = false;
    zelvo::ModelLock lock(zelvo::modelMutex());
    const CBasicData& basic = CDeviceSimulatorHelper::getInstance()->getProcessorParam();
    for (uint8_t kind : kinds) {
        if (!out.fits(at, kProcessRecordSize)) break;
        // Set before the details are looked up, so a record whose detail is missing still counts.
        // For kinds 3, 5 and 12 without an output group, kind 5 goes out with its state, the loop
        // ends, and the length is 32 + 40 = 72.
        length = at + kProcessRecordSize;
        out.u8(at, kind);
        uint32_t state = 0;
        // The state is split into halves: 0x00640001 gives 1 at byte 4 and 100 at byte 6. For a
        // kind without a state these bytes are left alone.
        if (basic.getProcessState(kind, state)) {
            out.u16(at + 4, static_cast<uint16_t>(state));
            out.u16(at + 6, static_cast<uint16_t>(state >> 16));
        }
        if (isOsdKind(kind) || kind == kBgImageKind) {
            if (!groupsAsked) {
                groups = answer.getOutputGroups();
                groupsAsked = true;
            }
            COutputGroup* group = groups.empty() ? nullptr : groups.front();
            if (!group) break;
            const uint8_t groupIdx = group->getGroupIdx();
            if (kind == kBgImageKind) {
                uint32_t imageId = 0;
                if (!basic.getBgImageProcess(groupIdx, imageId)) break;
                out.u8(at + 8, groupIdx);
                out.u8(at + 9, static_cast<uint8_t>(imageId));
            } else {
                uint32_t osdId = 0;
                uint8_t osdType = 0;
                if (!basic.getOsdProcess(groupIdx, osdId, osdType)) break;
                out.u8(at + 8, groupIdx);
                out.u8(at + 9, static_cast<uint8_t>(osdId));
                out.u8(at + 10, osdType);
            }
        } else if (kind == kEdidKind) {
            const tagSVideoId video = basic.getEdidTargetVideo();
            // Copied as it lies in memory. Bytes 8 to 19 are left in the record, so tagSVideoId
            // must not grow beyond 12 bytes.
            out.bytes(at + 8, &video, sizeof video);
        }
        at += kProcessRecordSize;
    }
    out.u32(8, kProcessRecordSize);
    out.u16(12, static_cast<uint16_t>(kinds.size()));
    out.length16(static_cast<uint16_t>(length));
    return static_cast<uint32_t>(length);
}
