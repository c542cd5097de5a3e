/*
 * Reports the state of input boards and their ports as blocks for the host, one writer per block
 * code. Simple per-port blocks share writePortBlock, which looks up a record size and a filler in
 * a table; blocks with variable or per-board records have loops of their own, and some first
 * narrow the list to IP boards. Writers that walk boards take the model mutex before fetching them
 * and keep it to the end, because the lists hold raw pointers to model objects. Room is tested
 * before a record's first byte, and the header is completed last from the end offset and the
 * count.
 */
#include "datablocks/InputBoardBlocks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/ModelLock.h"
#include "datablocks/AnswerBlockWriter.h"
#include "datablocks/CBlockWriter.h"
#include "datablocks/OutputGroupBlockParts.h"
#include "device/BoardTypes.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/CIpcListData.h"
#include "protocol/CArmToHostAnswer.h"

namespace {


// The input boards of the answer, in its order; at most six ports each.
std::vector<CInputBoardSimulator*> inputBoardsOf(CArmToHostAnswer& answer) {
    // The cast yields null for a null entry as well as for a board of another kind, so callers can
    // use the pointers they get without a check.
    std::vector<CInputBoardSimulator*> boards;
    for (CSubBoardSimulator* board : answer.getInputBoards())
        if (auto* input = dynamic_cast<CInputBoardSimulator*>(board)) boards.push_back(input);
    return boards;
}

std::vector<CInputPortSimulator*> portsOf(const CInputBoardSimulator& board) {
    // A local copy, so cutting it to kMaxPorts leaves the board's own list alone.
    std::vector<CInputPortSimulator*> ports = board.getInputPorts();
    if (ports.size() > CInputBoardSimulator::kMaxPorts) ports.resize(CInputBoardSimulator::kMaxPorts);
    return ports;
}

SInputPortHead headOf(const CInputBoardSimulator& board, const CInputPortSimulator& port) {
    // Filled by position: boardType, portType and portIdx are all bytes, so reordering them in the
    // struct would swap them here without a compile error.
    return {board.getSlot(), board.getBoardType(), port.getPortType(), port.getPortIdx()};
}

// Byte 3 is not written, and a record's own fields begin at byte 6 or later.
void writeHead(CBlockWriter& out, size_t at, const SInputPortHead& head) {
    out.u16(at, head.slot);
    out.u8(at + 2, head.boardType);
    out.u8(at + 4, head.portType);
    out.u8(at + 5, head.portIdx);
}

// Truncated toward zero into 16 bits; out of range or not a number saturates.
int16_t frameRate16(float rate) {
    // NaN has to go first: its comparisons are false, so clamp would hand it back unchanged, and
    // converting it to an integer is undefined.
    if (std::isnan(rate)) return 0;
    const double t = std::trunc(double(rate));
    const double lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    // The clamp is to the 32-bit range, which makes the integer cast defined; after that the low
    // 16 bits are kept. 59.94 gives 59, while 1e10 clamps to 2147483647, whose low half is 0xFFFF.
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<int32_t>(std::clamp(t, lo, hi))));
}

// ---- per-port blocks: one record per port, a board whole or not at all ----

using PortFiller = void (*)(CBlockWriter& out, size_t at, const CVideoSource& video);

// One row of the table behind writePortBlock. recordSize is both the step from one port to the
// next and the size put in the block header, so a filler must stay inside it.
struct SPortBlock {
    uint16_t code;
    uint32_t recordSize;
    PortFiller fill;  // the fields after the port head
};

void fillName(CBlockWriter& out, size_t at, const CVideoSource& v) {
    out.bytes(at + 8, v.getVideoName(), CVideoSource::kNameSize);
}

void fillSignal(CBlockWriter& out, size_t at, const CVideoSource& v) {
    const tagSSignalInfo s = v.getSignalInfo();
    out.u8(at + 6, s.flags);
    out.u8(at + 7, s.interfaceKind);
    // Two switches packed in a byte: bit 0 is low delay, bit 1 the grey range extension, so both
    // on gives 3. The shift binds tighter than the `|`.
    out.u8(at + 8, uint8_t((v.getLowDelay() != 0) | (v.getGrayRangeExtend() != 0) << 1));
    out.u16(at + 13, s.width);
    out.u16(at + 15, s.height);
    out.u16(at + 21, static_cast<uint16_t>(frameRate16(s.frameRate)));
    out.u8(at + 23, s.signalFlags);
}

void fillClip(CBlockWriter& out, size_t at, const CVideoSource& v) {
    const tagSVideoClipInfo c = v.getVideoClip();
    out.u8(at + 6, c.clipSwitch);
    out.u16(at + 7, c.x);
    out.u16(at + 9, c.y);
    out.u16(at + 11, c.width);
    out.u16(at + 13, c.height);
}

void fillEdid(CBlockWriter& out, size_t at, const CVideoSource& v) {
    const tagSOGEDIDInfo edid = v.getVideoEdid();
    // A raw copy, so the struct's memory layout is the format the host receives. It must fit the
    // 266 bytes left after byte 6 of the 272-byte record, or it would reach into the next port's
    // record.
    out.bytes(at + 6, &edid, sizeof edid);
}

void fillColor(CBlockWriter& out, size_t at, const CVideoSource& v) {
    const tagSVideoColorTemp ct = v.getColorTemp();
    const tagSVideoPictureAdjust pa = v.getPictureAdjust();
    out.u16(at + 6, v.getVideoBright());
    out.u8(at + 8, ct.enable);
    out.u16(at + 9, ct.colorTemp);
    out.u16(at + 11, ct.r);
    out.u16(at + 13, ct.g);
    out.u16(at + 15, ct.b);
    out.u16(at + 21, static_cast<uint16_t>(pa.hue));
    out.u16(at + 23, pa.saturation);
    out.u16(at + 25, pa.brightCompensation);
    out.u16(at + 27, pa.contrast);
}

void fillBalance(CBlockWriter& out, size_t at, const CVideoSource& v) {
    const uint32_t balance = v.getBalance();  // bst, de, cov from bit 0 up
    // One byte per component, lowest first: 0x00030201 goes out as 1, 2, 3. The top byte of the
    // value is not sent.
    out.u8(at + 6, uint8_t(balance));
    out.u8(at + 7, uint8_t(balance >> 8));
    out.u8(at + 8, uint8_t(balance >> 16));
}

void fillRealTime(CBlockWriter& out, size_t at, const CVideoSource& v) { out.u8(at + 8, v.getVideoFreeze() ? 1 : 0); }

// Each size leaves room past the filler's last field; fillClip, for one, ends at byte 14 of 20. A
// field added to a filler must still end within its row's size.
constexpr SPortBlock kPortBlocks[] = {
    {0x01, 72, fillName},  {0x02, 28, fillSignal}, {0x03, 20, fillClip},     {0x04, 272, fillEdid},
    {0x07, 32, fillColor}, {0x08, 12, fillBalance}, {0x25, 12, fillRealTime},
};

uint32_t writePortBlock(CArmToHostAnswer& answer, uint16_t code) {
    // The search result is dereferenced directly, so `code` must have a row in kPortBlocks. A new
    // wrapper that calls this method needs its row added first.
    const SPortBlock& block = *std::find_if(std::begin(kPortBlocks), std::end(kPortBlocks),
                                            [code](const SPortBlock& b) { return b.code == code; });
    CBlockWriter out = answerBlockWriter(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    size_t end = CBlockWriter::kRecordStart, count = 0;
    for (CInputBoardSimulator* board : inputBoardsOf(answer)) {
        const std::vector<CInputPortSimulator*> ports = portsOf(*board);
        if (ports.empty()) continue;
        // Room is asked for all ports of the board at once, so a board is never split. Five clip
        // records need 100 bytes; with 90 left the block ends before that board, and later,
        // smaller boards are not tried.
        if (!out.fits(end, block.recordSize * ports.size())) break;
        for (CInputPortSimulator* port : ports) {
            const CVideoSource* video = port->getVideoSource();
            if (!video) continue;
            writeHead(out, end, headOf(*board, *port));
            block.fill(out, end, *video);
            end += block.recordSize;
        }
        count += ports.size();
    }
    return finishRecordBlock(out, code, end, block.recordSize, count);
}

// A block that never has records, with its fixed record-size field.
uint32_t writeEmptyBlock(CArmToHostAnswer& answer, uint16_t code, uint32_t recordSize) {
    // Takes no model lock, since no board or port is read: just the header goes out, with the end
    // at kRecordStart and a count of 0.
    CBlockWriter out = answerBlockWriter(answer);
    return finishRecordBlock(out, code, CBlockWriter::kRecordStart, recordSize, 0);
}

// ---- mosaic ----

constexpr uint8_t kMosaicPortType = 0x25;
// A mosaic record is this head plus one kMosaicVideo entry per video: four videos take 68 + 4 * 24
// = 164 bytes.
constexpr size_t kMosaicHead = 68;
constexpr size_t kMosaicVideo = 24;

bool hasSignal(const CInputPortSimulator* port) {
    // A missing port or a port without a video source counts as having no signal, which lets
    // reportedVideo pass a null `own`.
    return port && port->getVideoSource() && port->getVideoSource()->getSignalInfo().hasSignal();
}

// The address a mosaic video is reported with: its hot-backup partner's when
// the partner is there with a signal and its own input has none (or is gone).
tagSVideoId reportedVideo(const tagSVideoId& video) {
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    tagSVideoId partner{};
    // A video outside hot backup, or one whose partner cannot be found, keeps its own address;
    // `partner` is read just when the lookup succeeds.
    if (!helper->isVideoInHotBackup(video) || !helper->findHotBackupPartner(video, partner)) return video;
    const CInputPortSimulator* partnerPort = sim->getInputPort(partner.slot, partner.boardType, partner.videoIdx, true);
    if (!partnerPort) return video;
    const CInputPortSimulator* own = sim->getInputPort(video.slot, video.boardType, video.videoIdx, true);
    // The partner is reported in one case: own input dark or gone, partner live. If both are live
    // or both are dark, the configured address stays.
    return !hasSignal(own) && hasSignal(partnerPort) ? partner : video;
}

using ogblocks::writeVideoId;

// ---- IP input boards ----

std::vector<CInputBoardSimulator*> ipInputBoardsOf(CArmToHostAnswer& answer) {
    std::vector<CInputBoardSimulator*> boards = inputBoardsOf(answer);
    // erase_if keeps the remaining boards in their order, so records still follow the order of the
    // answer.
    std::erase_if(boards, [](const CInputBoardSimulator* b) { return !isIpInputBoardType(b->getBoardType()); });
    return boards;
}

// A joint record is a 58-byte head plus 22 bytes per camera, so at the limit of 64 cameras it
// takes 58 + 22 * 64 = 1466 bytes.
constexpr size_t kJointHead = 58;
constexpr size_t kJointCamera = 22;
constexpr size_t kJointCamerasSent = 64;

}  // namespace

uint32_t writeInputBoardVideoName(CArmToHostAnswer& answer) { return writePortBlock(answer, 0x01); }
uint32_t writeInputBoardVideoSignal(CArmToHostAnswer& answer) { return writePortBlock(answer, 0x02); }
uint32_t writeInputBoardVideoClip(CArmToHostAnswer& answer) { return writePortBlock(answer, 0x03); }
uint32_t writeInputBoardVideoEDID(CArmToHostAnswer& answer) { return writePortBlock(answer, 0x04); }
uint32_t writeInputBoardVideoSubtitle(CArmToHostAnswer& answer) { return writeEmptyBlock(answer, 0x05, 161); }
uint32_t writeInputBoardVideoLogo(CArmToHostAnswer& answer) { return writeEmptyBlock(answer, 0x06, 16); }
uint32_t writeInputBoardVideoColorAndBrightInfo(CArmToHostAnswer& answer) { return writePortBlock(answer, 0x07); }
uint32_t writeInputBoardVideoBalance(CArmToHostAnswer& answer) { return writePortBlock(answer, 0x08); }
uint32_t writeInputBoardVideoRealTimeParameter(CArmToHostAnswer& answer) { return writePortBlock(answer, 0x25); }

size_t writeMultiClipRecord(CBlockWriter& out, size_t offset, const SInputPortHead& head,
                            const std::vector<tagSVideoClipInfo>& clips) {
    constexpr size_t kHead = 10, kEntry = 44;
    if (clips.empty()) return 0;
    // The subtraction is covered by the empty test above. Three clips give m = 2 and a size of 10
    // + 44 * 2 = 98; a single clip gives m = 0 and a bare 10-byte head, which still counts as a
    // record.
    const size_t m = std::min<size_t>(clips.size() - 1, 0xFF);  // the count is one byte
    const size_t size = kHead + kEntry * m;
    if (!out.fits(offset, size)) return 0;
    writeHead(out, offset, head);
    out.u8(offset + 6, static_cast<uint8_t>(m));
    for (size_t i = 0; i < m; ++i) {
        // Index i + 1 passes over the first clip; entry 0 of the record is clip 1 of the list.
        const tagSVideoClipInfo& clip = clips[i + 1];
        const size_t at = offset + kHead + kEntry * i;
        out.u8(at, clip.id);
        // The name must stay within 32 bytes, because clipSwitch follows at byte 33 of the entry.
        // The array size is also given as the limit for reading the source.
        out.text(at + 1, sizeof clip.name, clip.name, sizeof clip.name);
        out.u8(at + 33, clip.clipSwitch);
        out.u16(at + 34, clip.x);
        out.u16(at + 36, clip.y);
        out.u16(at + 38, clip.width);
        out.u16(at + 40, clip.height);
    }
    return size;
}

uint32_t writeInputBoardVideoMultiClip(CArmToHostAnswer& answer) {
    CBlockWriter out = answerBlockWriter(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    size_t end = CBlockWriter::kRecordStart, count = 0;
    bool full = false;
    for (CInputBoardSimulator* board : inputBoardsOf(answer)) {
        for (CInputPortSimulator* port : portsOf(*board)) {
            const CVideoSource* video = port->getVideoSource();
            if (!video) continue;
            const std::vector<tagSVideoClipInfo> clips = video->getMultiClipList().clips;
            // Ports without clips are dropped here, so that a size of 0 from writeMultiClipRecord
            // can mean just one thing below: the buffer is full.
            if (clips.empty()) continue;
            const size_t size = writeMultiClipRecord(out, end, headOf(*board, *port), clips);
            // Unlike writePortBlock, room is tested port by port, so a board may appear with its
            // first ports only.
            if (size == 0) {
                full = true;
                break;
            }
            end += size;
            ++count;
        }
        // The inner break leaves just the port loop; without this one the next board would go on
        // writing after a gap in the sequence.
        if (full) break;
    }
    // Records differ in length, so the size field carries the 44 bytes of one clip entry. A
    // record's length follows from its count in byte 6.
    return finishRecordBlock(out, 0x0c, end, 44, count);
}

uint32_t writeInputBoardVideoHDCPInfo(CArmToHostAnswer& answer) {
    constexpr size_t kBoardHead = 28, kPortEntry = 8;
    CBlockWriter out = answerBlockWriter(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    size_t end = CBlockWriter::kRecordStart, count = 0;
    for (CInputBoardSimulator* board : inputBoardsOf(answer)) {
        const std::vector<CInputPortSimulator*> ports = portsOf(*board);
        const size_t n = ports.size();
        // Skipping portless boards keeps n at 1 or more, and from there the room asked for, 28n +
        // 8, is never below the 28 + 8n the record takes: 36 and 36 for one port, 176 and 76 for
        // six.
        if (n == 0) continue;
        // Room is asked for 28 bytes a port and 8 more, more than the record takes.
        if (!out.fits(end, kBoardHead * n + kPortEntry)) break;
        out.u16(end, board->getSlot());
        out.u8(end + 2, board->getBoardType());
        out.bytes(end + 4, board->getHdcpRecord(), 10);
        // The port count and the entry size travel in the record itself, which lets a reader step
        // over it: 28 + 8 * n bytes.
        out.u8(end + 24, static_cast<uint8_t>(n));
        out.u8(end + 25, kPortEntry);
        size_t at = end + kBoardHead;
        for (CInputPortSimulator* port : ports) {
            const CVideoSource* video = port->getVideoSource();
            if (!video) continue;
            out.u8(at, port->getPortType());
            out.u8(at + 1, port->getPortIdx());
            out.u8(at + 2, video->getSignalState());
            at += kPortEntry;
        }
        end += kBoardHead + kPortEntry * n;
        ++count;
    }
    // The size field is 0 because no one size fits these records; bytes 24 and 25 of each give its
    // length.
    return finishRecordBlock(out, 0x0d, end, 0, count);
}

uint32_t writeInputBoardVideoMosaicInfo(CArmToHostAnswer& answer) {
    CBlockWriter out = answerBlockWriter(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    size_t end = CBlockWriter::kRecordStart, records = 0;
    uint32_t lastSize = 0;
    for (CInputBoardSimulator* board : inputBoardsOf(answer)) {
        for (CInputPortSimulator* port : portsOf(*board)) {
            const CVideoSource* video = port->getVideoSource();
            // Both tests come before the mosaic is fetched, so `video` is known to be non-null
            // from here on.
            if (port->getPortType() != kMosaicPortType || !video) continue;
            const tagSVideoMosaicInfo mosaic = video->getMosaic();
            const size_t k = std::min<size_t>(mosaic.items.size(), 0xFF);  // the count is one byte
            const size_t size = kMosaicHead + kMosaicVideo * k;
            lastSize = static_cast<uint32_t>(size);
            if (!out.fits(end, size)) break;  // the next board may still fit
            out.u16(end, board->getSlot());
            out.u8(end + 2, board->getBoardType());
            out.u8(end + 3, board->getBoardIdx());
            out.u8(end + 4, port->getPortType());
            out.u8(end + 5, port->getPortIdx());
            out.u8(end + 41, static_cast<uint8_t>(k));
            out.u32(end + 48, mosaic.width);
            out.u32(end + 52, mosaic.height);
            out.u16(end + 56, mosaic.rows);
            out.u16(end + 58, mosaic.cols);
            for (size_t i = 0; i < k; ++i) {
                const tagSVideoMosaicItem& item = mosaic.items[i];
                const size_t at = end + kMosaicHead + kMosaicVideo * i;
                // The id may be the hot-backup partner's, but position and size stay those of the
                // configured item, so the picture's layout does not shift on a switch to backup.
                writeVideoId(out, at, reportedVideo(item.video));
                out.u32(at + 8, static_cast<uint32_t>(item.x));
                out.u32(at + 12, static_cast<uint32_t>(item.y));
                out.u32(at + 16, static_cast<uint32_t>(item.width));
                out.u32(at + 20, static_cast<uint32_t>(item.height));
            }
            end += size;
            ++records;
        }
    }
    // The hosts read one mosaic record; without one the count says so.
    return finishRecordBlock(out, 0x0f, end, lastSize, records ? 1 : 0);
}

bool writeNetPortRecord(CBlockWriter& out, size_t offset, const SInputPortHead& head, const uint8_t status[28]) {
    constexpr size_t kSize = 40, kMacAt = 14, kMacText = 12;
    // Tested here for callers that have not reserved room; on false nothing has been written.
    if (!out.fits(offset, kSize)) return false;
    writeHead(out, offset, head);
    // Status bytes 0-13 go to record bytes 6-19, right before the address text. Status bytes 20-27
    // are not sent.
    out.bytes(offset + 6, status, kMacAt);
    // One char more than is sent, for the terminator snprintf adds. With 12, the last hex digit
    // would be lost. Each byte gives two digits, so 0x0a becomes "0a".
    char text[kMacText + 1];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", status[kMacAt], status[kMacAt + 1],
                  status[kMacAt + 2], status[kMacAt + 3], status[kMacAt + 4], status[kMacAt + 5]);
    out.bytes(offset + 20, text, kMacText);
    return true;
}

uint32_t writeInputBoardNetPortInfo(CArmToHostAnswer& answer) {
    constexpr uint32_t kSize = 40;
    CBlockWriter out = answerBlockWriter(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    size_t end = CBlockWriter::kRecordStart, count = 0;
    // Walks all input boards of the answer, not just the IP ones.
    for (CInputBoardSimulator* board : inputBoardsOf(answer)) {
        const std::vector<CInputPortSimulator*> ports = portsOf(*board);
        if (!out.fits(end, kSize * ports.size())) break;
        for (CInputPortSimulator* port : ports) {
            const CVideoSource* video = port->getVideoSource();
            if (!video) continue;
            // The result can be ignored, because the test above has reserved 40 bytes for each
            // port of this board.
            writeNetPortRecord(out, end, headOf(*board, *port), video->getSignalExtInfo());
            end += kSize;
        }
        count += ports.size();
    }
    return finishRecordBlock(out, 0x20, end, kSize, count);
}

uint32_t writeInputBoardIpcJointConfigCnt(CArmToHostAnswer& answer) {
    CBlockWriter out = answerBlockWriter(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    size_t end = CBlockWriter::kRecordStart, count = 0;
    for (CInputBoardSimulator* board : ipInputBoardsOf(answer)) {
        const CIpcJointListData& joints = board->getIpcJointListData();
        std::vector<uint16_t> ids;
        joints.getConfigIds(ids);
        // The count field has 16 bits; cutting the list first keeps the count and the ids written
        // in step.
        if (ids.size() > 0xFFFF) ids.resize(0xFFFF);
        const size_t size = 16 + 2 * ids.size();
        if (!out.fits(end, size)) break;
        // Preset, so that 0 goes out if getCurrentUseId leaves it untouched.
        uint16_t inUse = 0;
        joints.getCurrentUseId(inUse);
        out.u16(end, board->getSlot());
        out.u8(end + 2, board->getBoardType());
        out.u16(end + 12, inUse);
        out.u16(end + 14, static_cast<uint16_t>(ids.size()));
        // The ids follow the 16-byte head two bytes apart, so three of them make a record of 22
        // bytes.
        for (size_t i = 0; i < ids.size(); ++i) out.u16(end + 16 + 2 * i, ids[i]);
        end += size;
        ++count;
    }
    return finishRecordBlock(out, 0x21, end, 0, count);
}

uint32_t writeInputBoardIpcJointConfigInfo(CArmToHostAnswer& answer) {
    CBlockWriter out = answerBlockWriter(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    std::vector<tagSIpcJointConfig> configs;
    CSubBoardSimulator* board = answer.getIpcJointConfigs(configs);
    // All the configurations belong to the one board returned. Without a board the list is
    // emptied, so the loop below never reaches `board->` with a null pointer and a block without
    // records goes out.
    if (!board) configs.clear();
    size_t end = CBlockWriter::kRecordStart, count = 0;
    for (const tagSIpcJointConfig& config : configs) {
        // Only cameras the list really holds, and at most 64 of them.
        const size_t k = std::min({size_t{config.ipcCnt}, config.items.size(), kJointCamerasSent});
        // Size and loop both use k, not ipcCnt: with ipcCnt 80 and 70 items held, k is 64. That
        // bound also lets k fit the count byte at 34.
        const size_t size = kJointHead + kJointCamera * k;
        if (!out.fits(end, size)) break;
        out.u16(end, config.configId);
        out.text(end + 2, sizeof config.configName, config.configName, sizeof config.configName);
        out.u8(end + 34, static_cast<uint8_t>(k));
        out.u16(end + 38, board->getSlot());
        out.u8(end + 40, board->getBoardType());
        out.u16(end + 46, config.rows);
        out.u16(end + 48, config.columns);
        out.u32(end + 50, config.totalWidth);
        out.u32(end + 54, config.totalHeight);
        for (size_t i = 0; i < k; ++i) {
            const tagSIpcJointItem& camera = config.items[i];
            const size_t at = end + kJointHead + kJointCamera * i;
            out.u16(at, camera.locationId);
            out.u16(at + 2, camera.ipcId);
            out.u32(at + 6, camera.x);
            out.u32(at + 10, camera.y);
            out.u32(at + 14, camera.width);
            out.u32(at + 18, camera.height);
        }
        end += size;
        ++count;
    }
    // The size field is that of one camera entry, as the records themselves vary with k.
    return finishRecordBlock(out, 0x22, end, kJointCamera, count);
}

// One fixed-size record per IP input board: slot, board type, then `fill`.
template <typename Fill>
uint32_t writeIpBoardRecords(CArmToHostAnswer& answer, uint16_t code, uint32_t size, Fill fill) {
    CBlockWriter out = answerBlockWriter(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    size_t end = CBlockWriter::kRecordStart, count = 0;
    for (CInputBoardSimulator* board : ipInputBoardsOf(answer)) {
        if (!out.fits(end, size)) break;
        out.u16(end, board->getSlot());
        out.u8(end + 2, board->getBoardType());
        // `fill` gets the start of the record, not of its free part: bytes 0-2 are taken, and it
        // must end within `size`. The room for the whole record has already been tested.
        fill(out, end, *board);
        end += size;
        ++count;
    }
    return finishRecordBlock(out, code, end, size, count);
}

uint32_t writeInputBoardSipServerInfo(CArmToHostAnswer& answer) {
    return writeIpBoardRecords(answer, 0x23, 46, [](CBlockWriter& out, size_t at, const CInputBoardSimulator& b) {
        // The record has 46 - 10 = 36 bytes from here on; the copy covers the first 26, up to byte
        // 35.
        out.bytes(at + 10, b.getIpNetworkRecord(), 26);  // bytes 26-35 of the record are not sent
    });
}

uint32_t writeInputBoardMiscInfo(CArmToHostAnswer& answer) {
    return writeIpBoardRecords(answer, 0x24, 22, [](CBlockWriter& out, size_t at, const CInputBoardSimulator& b) {
        out.u8(at + 6, b.getNetPortDecodeMethod());
        // Sends bit 3 of the IP status alone, as 0 or 1: a status of 0x18 gives 1, and 0x07 gives
        // 0.
        out.u8(at + 7, (b.getIpStatus() >> 3) & 1);
    });
}
