/*
 * Writes the blocks that describe output groups, from canvas, colour and sync settings to layers
 * and port positions. Blocks with one record per group go through writeGroupRecords, which calls a
 * record function for each group: fixedRecord with a fill function where the size is constant, or
 * a function that works out its own size. Port positions and layers go through writeItemRecords,
 * and a few blocks, such as the id lists and the custom split lines, run their own loops. Records
 * are laid down first, behind the space kept for the header, and finish writes the header once end
 * and count are known. The model is read under the model mutex, because groups are reached through
 * pointers.
 */
#include "datablocks/OutputGroupBlocks.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>

#include "core/ModelLock.h"
#include "datablocks/OutputGroupBlockParts.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputPortSimulator.h"
#include "device/COutputGroup.h"
#include "device/OutputGroupRecords.h"

namespace ogblocks {

// Null entries are removed from a local copy of the list, so callers may dereference each element
// without a test.
std::vector<COutputGroup*> groupsOf(CArmToHostAnswer& answer) {
    std::vector<COutputGroup*> groups = answer.getOutputGroups();
    std::erase(groups, nullptr);
    return groups;
}

// Fills exactly six bytes. fillVsync counts on that: its addresses at 12 and 19 are followed by
// fields at 18 and 25.
void writeVideoId(CBlockWriter& out, size_t at, const tagSVideoId& id) {
    out.u16(at, id.slot);
    out.u8(at + 2, id.boardType);
    out.u8(at + 3, id.boardIdx);
    out.u8(at + 4, id.videoType);
    out.u8(at + 5, id.videoIdx);
}

}  // namespace ogblocks

using namespace ogblocks;

namespace {

// ---- one record per group of the answer ----

// Writes a group's record at `at`; returns its size, 0 when it does not fit.
using GroupRecord = size_t (*)(CBlockWriter& out, size_t at, const COutputGroup& group);

// The record function both tests for room and reports its size, which lets one loop serve fixed
// and variable records. `recordSizeField` only goes into the header and has no effect on how far
// `end` moves.
uint32_t writeGroupRecords(CArmToHostAnswer& answer, uint16_t code, uint32_t recordSizeField, GroupRecord record) {
    CBlockWriter out = writerOf(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    size_t end = kRecordStart, count = 0;
    for (const COutputGroup* group : groupsOf(answer)) {
        const size_t size = record(out, end, *group);
        // A size of 0 ends the block, so a record function must return it only for lack of room;
        // returning it for a group with nothing to say would drop all groups after it.
        if (size == 0) break;
        end += size;
        ++count;
    }
    return finish(out, code, end, recordSizeField, count);
}

// A fixed-size record: the group index at byte 0, then `Fill`'s fields.
template <size_t Size, void (*Fill)(CBlockWriter&, size_t, const COutputGroup&)>
size_t fixedRecord(CBlockWriter& out, size_t at, const COutputGroup& group) {
    // The whole record is tested before its first byte is written, so no partial record is left.
    // Fill makes no test of its own, so Size must cover the last byte it writes.
    if (!out.fits(at, Size)) return 0;
    out.u8(at, group.getGroupIdx());
    // Fill runs after the index is written and may replace byte 0, as fillCyclic does.
    Fill(out, at, group);
    return Size;
}

void fillPortJoint(CBlockWriter& out, size_t at, const COutputGroup& g) {
    const tagSOGPortJoint joint = g.getOutputPortJoint();
    const tagSOGCanvasInfo canvas = g.getCanvasInfo();
    const tagSOGDoubleCanvasInfo dc = g.getDoubleCanvasInfo();
    out.u32(at + 4, joint.portCnt);
    out.u32(at + 12, joint.lineCnt);
    out.u32(at + 16, joint.columnCnt);
    out.u32(at + 24, canvas.width);
    out.u32(at + 28, canvas.height);
    // Bit 0 comes from the port joint and bit 1 from the canvas: a calcFlag of 1 alone gives 2,
    // both together 3.
    out.u8(at + 36, uint8_t((joint.flag & 1) | (canvas.calcFlag & 1) << 1));
    out.u8(at + 44, g.getScreenType());
    out.u8(at + 45, g.getCanvasType());
    out.u8(at + 46, dc.mapCanvas);
    out.u8(at + 47, dc.canvasMode);
    out.u8(at + 48, dc.switchMode);
    out.u16(at + 56, canvas.boxRowCnt);
    out.u16(at + 58, canvas.boxColumnCnt);
    out.u32(at + 60, canvas.boxWidth);
    out.u32(at + 64, canvas.boxHeight);
}

// Takes 64 bytes from the model's name whatever its length, so the buffer behind the pointer must
// hold at least that many.
void fillGroupName(CBlockWriter& out, size_t at, const COutputGroup& g) { out.bytes(at + 1, g.getOGName(), 64); }

void fillGroupEdid(CBlockWriter& out, size_t at, const COutputGroup& g) {
    const tagSOGEDIDInfo edid = g.getEdidInfo();
    // The structure goes out as it lies in memory, so its layout is part of the block format. From
    // byte 3 of a 269-byte record it may take up to 266 bytes.
    out.bytes(at + 3, &edid, sizeof edid);
}

void fillColorAndBright(CBlockWriter& out, size_t at, const COutputGroup& g) {
    const tagSOGColorTempInfo ct = g.getColorTemperatureInfo();
    const tagSOGPictureAdjust pa = g.getPictureAdjust();
    // Only the low 16 bits of the brightness are sent.
    out.u16(at + 1, static_cast<uint16_t>(g.getBright()));
    out.u8(at + 3, ct.colorFlags);
    out.u16(at + 4, ct.colorTemp);
    out.u16(at + 6, ct.r);
    out.u16(at + 8, ct.g);
    out.u16(at + 10, ct.b);
    out.u16(at + 12, g.getBrightAux());
    out.u16(at + 16, pa.hue);
    out.u16(at + 18, pa.saturation);
    out.u16(at + 20, pa.brightCompensation);
    out.u16(at + 22, pa.contrast);
    out.u16(at + 24, pa.blackLevel);
    out.u8(at + 26, g.getImageQualityModes().mode);
    // The 32-bit words of the model are cut to the record's widths.
    out.u8(at + 29, static_cast<uint8_t>(pa.colorSwitch));
    out.u16(at + 30, static_cast<uint16_t>(pa.gamma));
    out.u16(at + 36, static_cast<uint16_t>(pa.redHighLight));
    out.u16(at + 38, static_cast<uint16_t>(pa.greenHighLight));
    out.u16(at + 40, static_cast<uint16_t>(pa.blueHighLight));
    out.u16(at + 46, static_cast<uint16_t>(pa.redShadow));
    out.u16(at + 48, static_cast<uint16_t>(pa.greenShadow));
    out.u16(at + 50, static_cast<uint16_t>(pa.blueShadow));
}

void fillPreciseColor(CBlockWriter& out, size_t at, const COutputGroup& g) {
    const tagSOGPreciseColor pc = g.getPreciseColor();
    // The structure is copied to bytes so that its parts can be picked by offset. The copies below
    // read up to byte 135, so it must be at least 136 bytes long, and a change to its fields
    // shifts what is sent.
    uint8_t raw[sizeof pc];
    std::memcpy(raw, &pc, sizeof pc);
    out.u8(at + 1, raw[0]);
    out.u8(at + 4, raw[1]);
    out.bytes(at + 5, raw + 3, 32);    // custom output colour space (byte 2 is spare)
    out.bytes(at + 40, raw + 35, 49);  // before calibration: mode and Lxy
    // 52 bytes from offset 92 end at 144, exactly the record size writeOGPreciseColorManagement
    // passes.
    out.bytes(at + 92, raw + 84, 52);  // after calibration: modes, brightness and Lxy
}

void fillHdr(CBlockWriter& out, size_t at, const COutputGroup& g) { out.u16(at + 1, g.getHdrInfo()); }

void fillSplitLine(CBlockWriter& out, size_t at, const COutputGroup& g) {
    const tagSOGSplitLine line = g.getSplitLine();
    // The line structure is sent as it lies in memory and has 135 bytes left in the 136-byte
    // record.
    out.bytes(at + 1, &line, sizeof line);
}

void fillOutputPortSplitLine(CBlockWriter& out, size_t at, const COutputGroup& g) {
    const tagSOGSplitLine line = g.getOutputPortSplitLine();
    out.bytes(at + 1, &line, sizeof line);
}

void fillScreenStatus(CBlockWriter& out, size_t at, const COutputGroup& g) {
    const tagSOGScreenCtrl s = g.getScreenCtrl();
    out.u8(at + 1, s.screenEnable);
    out.u8(at + 2, s.freeze);
    out.u8(at + 3, s.canvasLock);
    out.u8(at + 7, s.senderTestMode);
    out.u16(at + 8, s.testR);
    out.u16(at + 10, s.testG);
    out.u16(at + 12, s.testB);
    out.u8(at + 14, s.measuringColorSpace);  // the second byte of the sender-test command
}

// Truncated toward zero, saturating; not a number gives 0.
int64_t truncatedToRange(float value, int64_t lo, int64_t hi) {
    // This test has to come first: clamping leaves a NaN as it is, and converting one to an
    // integer is undefined.
    if (std::isnan(value)) return 0;
    // The clamp is done in double because a float cannot hold UINT32_MAX and would round it up to
    // 4294967296, which is out of range. As an example, -1.9 is truncated to -1 and then raised to
    // a lower limit of 0.
    return static_cast<int64_t>(std::clamp(std::trunc(double(value)), double(lo), double(hi)));
}
// Gives the rate in units of 1/10000, so 60.0 becomes 600000; negative rates become 0.
uint32_t scaledRate32(float rate) { return static_cast<uint32_t>(truncatedToRange(rate * 10000.0f, 0, UINT32_MAX)); }

// Whether the current vsync rate is to be reported as 0: the input it follows
// has lost its signal, or the device reference is not locked.
bool vsyncRateBlanked(const tagSOGVsyncInfo& v) {
    // Source 0 follows an input video. If its port or video source is not found, the rate is not
    // blanked, since the last test applies to source 1 only.
    if (v.currentSource == 0) {
        const CInputPortSimulator* port = CDeviceSimulator::getInstance()->getInputPort(
            v.currentVideo.slot, v.currentVideo.boardType, v.currentVideo.videoIdx, true);
        const CVideoSource* video = port ? port->getVideoSource() : nullptr;
        // Bit 0 of the signal flags means that a signal is present; the other bits play no part
        // here.
        if (video && !(video->getSignalInfo().flags & 1)) return true;
    }
    const tagSFpgaVsyncInfo fpga = CDeviceSimulatorHelper::getInstance()->getProcessorParam().getFpgaVsyncInfo();
    return fpga.flag == 0 && v.currentSource == 1;
}

void fillVsync(CBlockWriter& out, size_t at, const COutputGroup& g) {
    const tagSOGVsyncInfo v = g.getVsyncInfo();
    out.u8(at + 1, v.source);
    out.u32(at + 6, g.getFrameInterval(1));
    writeVideoId(out, at + 12, v.sourceVideo);
    out.u8(at + 18, v.currentSource);
    writeVideoId(out, at + 19, v.currentVideo);
    // Blanking skips both current-rate fields, bytes 25-30, so reporting 0 relies on the buffer
    // already holding zeros there. The second rate at byte 35 is sent either way.
    if (!vsyncRateBlanked(v)) {
        // Hundredths in a signed 16-bit field stop at 32767, so a rate of 480 saturates here,
        // while the 32-bit field after it still carries 4800000.
        out.u16(at + 25, static_cast<uint16_t>(truncatedToRange(v.currentRate * 100.0f, INT16_MIN, INT16_MAX)));
        out.u32(at + 27, scaledRate32(v.currentRate));
    }
    out.u32(at + 35, scaledRate32(v.secondRate));
}

void fillMisc(CBlockWriter& out, size_t at, const COutputGroup& g) {
    const uint32_t fade = g.getFadeInOut();
    const uint32_t lowDelay = g.getLowDelayStatus();  // spare, condition, frame count, effect layer
    // Bit 0 is the layout switch and bit 2 the low-delay switch; with both on the byte is 5.
    out.u8(at + 4, uint8_t((g.isLayoutEnabled() ? 1 : 0) | (g.isLowDelayEnabled() ? 4 : 0)));
    // The fade word is packed: its low byte goes to byte 13 and the next 16 bits to bytes 14-15. A
    // word of 0x00012C01 gives 1 and 300.
    out.u8(at + 13, static_cast<uint8_t>(fade));
    out.u16(at + 14, static_cast<uint16_t>(fade >> 8));
    out.u8(at + 18, g.getBitWidth());
    // Bits 16-23 and 8-15 of the word are sent as single bytes: 0x00020300 gives 2 here and 3 in
    // the next byte. The lowest byte is not part of this record.
    out.u8(at + 28, static_cast<uint8_t>(lowDelay >> 16));
    out.u8(at + 29, static_cast<uint8_t>(lowDelay >> 8));
    out.u16(at + 60, g.getBlackFadeTime());
    out.u8(at + 64, g.getAddedDelayCnt());
}

void fillCyclic(CBlockWriter& out, size_t at, const COutputGroup& g) {
    const tagSOGPresetSceneCyclically c = g.getPresetSceneCyclically();
    uint8_t raw[sizeof c];
    std::memcpy(raw, &c, sizeof c);
    // Replaces the group index that fixedRecord has just put here, so records can be matched to
    // groups only by their order.
    out.u8(at, 0);  // this record carries no group index
    out.bytes(at + 1, raw, 8);             // mode, enable, interval, spare
    // 258 bytes from offset 14 end at 272, the full record size, and read the structure up to byte
    // 265.
    out.bytes(at + 14, raw + 8, 2 + 256);  // id count and the 128 id slots
}

// The record grows with the right-eye inputs: three of them make 17 + 3 * 10 = 47 bytes. That is
// why writeOG3DInfo gives 0 as the header's record size.
size_t threeDRecord(CBlockWriter& out, size_t at, const COutputGroup& g) {
    constexpr size_t kHead = 17, kEntry = 10;
    const tagSOG3DInfo info = g.get3DInfo();
    // The limit applies to the count and the loop alike, so the count byte agrees with the entries
    // that follow even for a list longer than 255.
    const size_t n = std::min<size_t>(info.rightEyeInputs.size(), 0xFF);  // the count is one byte
    // The head goes out only with all its entries.
    if (!out.fits(at, kHead + kEntry * n)) return 0;
    const tagSOG3DBytes& b = info.bytes;
    out.u8(at, g.getGroupIdx());
    out.u8(at + 1, b.enable);
    out.u8(at + 2, b.eyeOrder);
    out.u32(at + 3, b.delayTime);
    out.u8(at + 7, b.mode);
    out.u16(at + 8, b.rowStart);
    out.u16(at + 10, b.lineStart);
    out.u8(at + 16, static_cast<uint8_t>(n));
    // Ten bytes are copied from each element as it lies in memory, so the element type must stay
    // at least that long.
    for (size_t i = 0; i < n; ++i) out.bytes(at + kHead + kEntry * i, &info.rightEyeInputs[i], kEntry);
    return kHead + kEntry * n;
}

size_t inputSignalBackupRecord(CBlockWriter& out, size_t at, const COutputGroup& g) {
    constexpr size_t kSize = 5, kVideo = 6;
    const tagSOGInputSignalBackup backup = g.getInputSignalBackup();
    // Room is asked for the backup videos too, though the record sends only their count.
    if (!out.fits(at, kSize + kVideo * backup.videos.size())) return 0;
    out.u8(at, g.getGroupIdx());
    out.u8(at + 1, backup.backWay);
    out.u8(at + 2, backup.status);
    // The number of backup videos is sent only for way 3; for other ways it is 0 even if the list
    // has entries.
    out.u8(at + 4, backup.backWay == 3 ? static_cast<uint8_t>(backup.videos.size()) : 0);
    return kSize;
}

size_t freqMultRecord(CBlockWriter& out, size_t at, const COutputGroup& g) {
    constexpr size_t kHead = 16, kEntry = 20, kSubFrames = 10;
    const tagSOGFreqMultInfo f = g.getFreqMultInfo();
    // There is one entry more than the multiple says: 0 gives one, 3 gives four and a 96-byte
    // record. The limit of 9 is applied before the 1 is added, which keeps i below 10 in the
    // per-sub-frame arrays.
    const size_t entries = std::min<size_t>(f.remapMultiple, kSubFrames - 1) + 1;  // the model holds 0 to 9
    if (!out.fits(at, kHead + kEntry * entries)) return 0;
    out.u8(at, g.getGroupIdx());
    out.u8(at + 1, f.enable);
    out.u8(at + 2, f.mode);
    out.u8(at + 3, f.multiple);
    out.u8(at + 10, f.fpgaState);
    for (size_t i = 0; i < entries; ++i) {
        const size_t e = at + kHead + kEntry * i;
        out.u8(e, static_cast<uint8_t>(i));
        out.u8(e + 1, f.content[i]);
        out.u16(e + 4, f.rgb[i].r);
        out.u16(e + 6, f.rgb[i].g);
        out.u16(e + 8, f.rgb[i].b);
        out.u32(e + 12, f.coordinate[i].x);
        out.u32(e + 16, f.coordinate[i].y);
    }
    return kHead + kEntry * entries;
}

size_t pollingRecord(CBlockWriter& out, size_t at, const COutputGroup& g) {
    constexpr size_t kSize = 16;
    if (!out.fits(at, kSize)) return 0;
    out.u8(at, g.getGroupIdx());
    // This refers to the list itself, so it stays usable only while writeGroupRecords holds the
    // mutex.
    const std::vector<tagSOGPresetSceneGroup>& list = g.getOGSceneGroups();
    // A group without scene groups still gets its 16 bytes, with only the group index written, so
    // the block keeps one record per group.
    if (list.empty()) return kSize;
    // The first scene group that polls, else the last one (then reported as not polling).
    auto it = std::find_if(list.begin(), list.end(), [](const auto& s) { return s.pollingEnable != 0; });
    // The empty case has returned above, so back() has an element to give.
    const tagSOGPresetSceneGroup& s = it != list.end() ? *it : list.back();
    out.u8(at + 1, s.pollingEnable);
    out.u16(at + 2, s.id);
    out.u16(at + 4, s.secondPollState);
    out.u16(at + 6, s.pollState);
    return kSize;
}

// Records of the items of each group (ascending group index), while they fit;
// byte 15 names the last group visited, bytes 20-23 the total. `logGroups`
// logs the running total after each group.
template <typename Sets, typename Fill>
uint32_t writeItemRecords(CBlockWriter& out, uint16_t code, size_t size, const Sets& sets, bool logGroups, Fill fill) {
    // Called with the model mutex already held by the writer that built `sets`; it takes no lock
    // of its own.
    size_t end = kRecordStart, total = 0;
    bool full = false;
    for (const auto& [groupIdx, items] : sets) {
        // Set before the items are looked at, so a group without items, or one whose first item
        // does not fit, is still named in the header.
        out.u8(15, groupIdx);
        for (const auto& [id, item] : items) {
            if (!out.fits(end, size)) {
                // The break below leaves only the inner loop. The flag carries the stop to the
                // outer one, past the log line, so the group that ran out of room is still logged
                // and no later group changes byte 15.
                full = true;
                break;
            }
            out.u8(end, groupIdx);
            fill(end, item);
            end += size;
            ++total;
        }
        if (logGroups) spdlog::debug("{}: groudIdx={}, portCnt={}", "detect35", groupIdx, total);
        if (full) break;
    }
    // The one-byte count is left at 0, because the total goes out as a 32-bit number at byte 20,
    // where it can pass 255.
    const uint32_t length = finish(out, code, end, static_cast<uint32_t>(size), 0);
    if (length) out.u32(20, static_cast<uint32_t>(total));
    return length;
}

}  // namespace

// ---- blocks over the answer's item lists ----

uint32_t writeOGParamCnt(CArmToHostAnswer& answer) {
    CBlockWriter out = writerOf(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    std::map<uint8_t, std::vector<uint32_t>> lists;
    const uint8_t kind = answer.getOutputGroupItemList(lists);
    size_t end = kRecordStart, count = 0;
    for (const auto& [groupIdx, ids] : lists) {
        // A 20-byte head and 4 bytes for each id: three ids make 32 bytes, and an empty list still
        // gets its head with a count of 0.
        const size_t size = 20 + 4 * ids.size();
        if (!out.fits(end, size)) return 0;  // a partial list would mislead: no block
        out.u8(end, groupIdx);
        out.u32(end + 8, static_cast<uint32_t>(ids.size()));
        for (size_t i = 0; i < ids.size(); ++i) out.u32(end + 20 + 4 * i, ids[i]);
        end += size;
        ++count;
    }
    // The record size given is 4, the size of one id, as the records themselves vary; the count is
    // that of the groups.
    const uint32_t length = finish(out, 0x33, end, 4, count);
    // Byte 20 belongs to the header, so it waits until finish has found room for it.
    if (length) out.u8(20, kind);
    return length;
}

uint32_t writeOGOutputPortPos(CArmToHostAnswer& answer) {
    CBlockWriter out = writerOf(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    std::map<uint8_t, std::map<uint32_t, tagSOGOutputPortArea>> ranges;
    answer.getOutputGroupPortRanges(ranges);
    // writeItemRecords has already tested the room and put the group index in byte 0, so this
    // function fills only the fields from byte 4 on. A record is 36 bytes and ends with the
    // height.
    return writeItemRecords(out, 0x35, 36, ranges, true, [&out](size_t at, const tagSOGOutputPortArea& area) {
        out.u32(at + 4, area.id);
        out.u16(at + 8, area.boardSlot);
        out.u8(at + 10, static_cast<uint8_t>(area.boardType));
        out.u8(at + 12, static_cast<uint8_t>(area.videoType));
        out.u8(at + 13, area.videoIdx);
        out.u32(at + 20, static_cast<uint32_t>(area.x));
        out.u32(at + 24, static_cast<uint32_t>(area.y));
        out.u32(at + 28, area.width);
        out.u32(at + 32, area.height);
    });
}

uint32_t writeOGLayerInfo(CArmToHostAnswer& answer) {
    CBlockWriter out = writerOf(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    std::map<uint8_t, std::unordered_map<uint32_t, tagSOGLayerInfo>> found;
    answer.getOutputGroupLayers(found);
    // The layers arrive in an unordered map, whose order is unspecified. Sorting them by id gives
    // a stable order, so a full buffer cuts off the highest ids of a group.
    std::map<uint8_t, std::map<uint32_t, tagSOGLayerInfo>> sets;  // layers by id
    // Indexing creates the entry even for a group without layers, so that group is still visited
    // and can be named in byte 15.
    for (const auto& [groupIdx, set] : found) sets[groupIdx].insert(set.begin(), set.end());
    return writeItemRecords(out, 0x36, 132, sets, false, [&out](size_t at, const tagSOGLayerInfo& l) {
        out.u32(at + 4, l.layerId);
        out.u8(at + 16, static_cast<uint8_t>(l.sourceType));
        out.u8(at + 17, static_cast<uint8_t>(l.layerCapacity));
        out.u32(at + 20, l.ipcId);
        out.u32(at + 24, l.ipcConfigId);
        out.u32(at + 28, l.resourceId);
        out.u32(at + 32, l.sameTypeLayerId);
        out.u16(at + 44, l.boardSlot);
        out.u8(at + 46, static_cast<uint8_t>(l.boardType));
        out.u8(at + 47, l.boardIdx);
        out.u8(at + 48, static_cast<uint8_t>(l.videoType));
        out.u8(at + 49, l.videoIdx);
        out.u32(at + 52, l.clipId);
        out.u8(at + 60, l.flags);
        out.u8(at + 61, l.stateBits);
        out.u8(at + 68, l.status);
        // The current rectangle goes to bytes 72-87 and the restore rectangle to 96-111, with a
        // gap between them. Negative positions are sent in two's complement.
        const int32_t rect[8] = {l.x, l.y, l.width, l.height, l.restoreX, l.restoreY, l.restoreWidth, l.restoreHeight};
        for (size_t i = 0; i < 4; ++i) out.u32(at + 72 + 4 * i, static_cast<uint32_t>(rect[i]));
        for (size_t i = 0; i < 4; ++i) out.u32(at + 96 + 4 * i, static_cast<uint32_t>(rect[4 + i]));
        out.u16(at + 116, l.transparency);
        out.u32(at + 120, l.aspectRatioWidth);
        out.u32(at + 124, l.aspectRatioHeight);
    });
}

uint32_t writeOGCnt(CArmToHostAnswer& answer) {
    CBlockWriter out = writerOf(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    size_t end = kRecordStart, count = 0;
    // Takes the groups of the whole device, not those the answer names, so the list does not
    // depend on the request.
    for (const COutputGroup* group : CDeviceSimulatorHelper::getInstance()->getOutputGroups()) {
        if (!group) continue;
        // The write doubles as the room test, since a record is one byte. Three groups end the
        // block at 35.
        if (!out.u8(end, group->getGroupIdx())) break;
        ++end;
        ++count;
    }
    return finish(out, 0x4a, end, 1, count);
}

uint32_t writeOGCurProjectInfo(CArmToHostAnswer&) { return 0; }
uint32_t writeOGProjectInfoList(CArmToHostAnswer&) { return 0; }

uint32_t writeOGPollingInfo(CArmToHostAnswer& answer) {
    CBlockWriter out = writerOf(answer);
    // The shared writer releases the mutex before it returns. What follows changes only the
    // header, through a second writer over the same buffer, and reads nothing from the model.
    const uint32_t length = writeGroupRecords(answer, 0x5a, 0, pollingRecord);
    // The record-size field holds 16 x the one-byte count.
    if (length) out.u32(8, static_cast<uint32_t>(16 * ((length - kRecordStart) / 16 % 256)));
    return length;
}

// ---- blocks of one record per group ----

uint32_t writeOGOutputPortJoint(CArmToHostAnswer& answer) {
    // The size appears twice, in the header field and as the template argument that moves the
    // records on. The two must stay equal, here and in the writers below.
    return writeGroupRecords(answer, 0x34, 76, fixedRecord<76, fillPortJoint>);
}
uint32_t writeOGName(CArmToHostAnswer& answer) {
    return writeGroupRecords(answer, 0x38, 68, fixedRecord<68, fillGroupName>);
}
uint32_t writeOGEDID(CArmToHostAnswer& answer) {
    return writeGroupRecords(answer, 0x39, 269, fixedRecord<269, fillGroupEdid>);
}
uint32_t writeOGColorAndBrightInfo(CArmToHostAnswer& answer) {
    return writeGroupRecords(answer, 0x3d, 56, fixedRecord<56, fillColorAndBright>);
}
uint32_t writeOGPreciseColorManagement(CArmToHostAnswer& answer) {
    return writeGroupRecords(answer, 0x3e, 144, fixedRecord<144, fillPreciseColor>);
}
uint32_t writeOGHDRInfo(CArmToHostAnswer& answer) {
    return writeGroupRecords(answer, 0x3f, 3, fixedRecord<3, fillHdr>);
}
uint32_t writeOGSplitLine(CArmToHostAnswer& answer) {
    return writeGroupRecords(answer, 0x49, 136, fixedRecord<136, fillSplitLine>);
}
uint32_t writeOGOutputPortSplitLine(CArmToHostAnswer& answer) {
    return writeGroupRecords(answer, 0x4d, 136, fixedRecord<136, fillOutputPortSplitLine>);
}
uint32_t writeOGScreenStatus(CArmToHostAnswer& answer) {
    return writeGroupRecords(answer, 0x4b, 18, fixedRecord<18, fillScreenStatus>);
}
uint32_t writeOGLoadPresetSceneCyclically(CArmToHostAnswer& answer) {
    return writeGroupRecords(answer, 0x4c, 272, fixedRecord<272, fillCyclic>);
}
uint32_t writeOGVsyncInfo(CArmToHostAnswer& answer) {
    return writeGroupRecords(answer, 0x55, 39, fixedRecord<39, fillVsync>);
}
uint32_t writeOG3DMisc(CArmToHostAnswer& answer) {
    return writeGroupRecords(answer, 0x57, 68, fixedRecord<68, fillMisc>);
}
uint32_t writeOG3DInfo(CArmToHostAnswer& answer) { return writeGroupRecords(answer, 0x53, 0, threeDRecord); }
uint32_t writeOGInputSignalBackupWay(CArmToHostAnswer& answer) {
    return writeGroupRecords(answer, 0x54, 0, inputSignalBackupRecord);
}
// The 20 is the size of one sub-frame entry, not of a group's record, which is a 16-byte head plus
// one to ten entries.
uint32_t writeOGFreqMultInfo(CArmToHostAnswer& answer) { return writeGroupRecords(answer, 0x56, 20, freqMultRecord); }

uint32_t writeOGCustomLayerSplitLine(CArmToHostAnswer& answer) {
    constexpr size_t kSize = kCustomSplitLineRecordSize;
    CBlockWriter out = writerOf(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    size_t end = kRecordStart, count = 0;
    for (const COutputGroup* group : groupsOf(answer)) {
        // Every group still names itself in byte 15, records or not.
        out.u8(15, group->getGroupIdx());
        for (const tagSOGCustomLayerSplitLine& line : group->getCustomLayerSplitLines()) {
            // This break leaves only the current group's lines. Later groups still set byte 15,
            // but their lines find no room either, as the record size is the same.
            if (!out.fits(end, kSize)) break;
            out.u8(end, group->getGroupIdx());
            out.u8(end + 1, line.id);
            // The split line is copied as it lies in memory, so the record size constant must
            // cover 5 bytes plus the size of that structure.
            out.bytes(end + 5, &line.line, sizeof line.line);
            end += kSize;
            ++count;
        }
    }
    return finish(out, 0x44, end, kSize, count);
}
