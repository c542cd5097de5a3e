/*
 * Turns the state of the preview board and of the sub-boards into fixed-layout blocks in the
 * answer's buffer. The writers wrap that buffer in a CBlockWriter, take the model mutex and copy
 * from the simulator objects while holding it. The length goes in at the end, once it is known how
 * many records fit. Without a usable preview board, the port, layout and source blocks shrink to
 * their head. The version and sensor blocks share one template and differ in code, record type and
 * the function that collects the records.
 */
#include "datablocks/PreviewBoardBlocks.h"

#include <algorithm>
#include <vector>

#include "core/HdmiOutputMode.h"
#include "core/ModelLock.h"
#include "datablocks/AnswerBlockWriter.h"
#include "device/DataBlockCodes.h"
#include "device/CDeviceSimulator.h"
#include "device/COutputPortSimulator.h"
#include "device/CPreviewBoardSimulator.h"
#include "protocol/CArmToHostAnswer.h"

namespace {


// Call with the model mutex held and keep it while the pointer is in use. Null is a normal answer,
// which callers have to handle.
CPreviewBoardSimulator* usablePreviewBoard() { return CDeviceSimulator::getInstance()->getPreviewBoard(true); }

// ---- 0x9c ----

constexpr size_t kSignalRecord = 84;

// The caller must have checked room for the 84 bytes. The HDMI mode is one for the device, so each
// port's record repeats the same three values.
void writeSignalRecord(CBlockWriter& out, size_t at, const CSubBoardSimulator& board,
                       const CVideoOutputPortSimulator& port, const zelvo::HdmiOutputInfo& hdmi) {
    out.u16(at, board.getSlot());
    out.u8(at + 2, board.getBoardType());
    out.u8(at + 4, port.getVideoType());
    out.u8(at + 5, port.getVideoIdx());
    out.u8(at + 6, static_cast<uint8_t>(port.getConnectInfo()));
    // Six values packed into one integer, spread here with gaps between them. For
    // 0x0006050403020100, byte 52 gets 0x00, 54 gets 0x01, 56-57 get 0x0302, 58 gets 0x04, 60 gets
    // 0x05 and 61 gets 0x06; the top byte is not sent.
    const uint64_t display = port.getPreviewDisplayInfo();
    out.u8(at + 52, static_cast<uint8_t>(display));
    out.u8(at + 54, static_cast<uint8_t>(display >> 8));
    out.u16(at + 56, static_cast<uint16_t>(display >> 16));
    out.u8(at + 58, static_cast<uint8_t>(display >> 32));
    out.u8(at + 60, static_cast<uint8_t>(display >> 40));
    out.u8(at + 61, static_cast<uint8_t>(display >> 48));
    // Packed the same way: 0x00050201 gives load flag 1, group 2 and preset 5.
    const uint32_t preset = port.getPreviewLoadPresetInfo();
    out.u8(at + 62, static_cast<uint8_t>(preset >> 8));   // pvw_group_index
    out.u8(at + 63, static_cast<uint8_t>(preset));        // pvw_is_load_preset
    out.u16(at + 64, static_cast<uint8_t>(preset >> 16));  // pvw_load_preset_id
    out.u32(at + 72, hdmi.width);
    out.u32(at + 76, hdmi.height);
    out.u32(at + 80, hdmi.frameRate);
}

// ---- 0x10cb: where each byte range of a 40-byte source entry goes ----

struct SByteMove {
    // Offsets are relative to the start of the record and of the source entry. One byte each is
    // enough, as both are shorter than 256 bytes.
    uint8_t to, from, length;
};
// Entry bytes 6-7, 17-19, 21, 26-29 and 37-39 are not sent. The furthest read ends at byte 37 of
// 40 and the furthest write at 53 of 56; a new move must keep within both. The table follows the
// memory layout of tagSPreviewSourceEntry, so a change to that struct has to be made here too.
constexpr SByteMove kSourceMoves[] = {
    {6, 0, 4}, {10, 4, 2}, {24, 8, 8}, {32, 16, 1}, {36, 20, 1}, {38, 22, 4}, {46, 30, 1}, {47, 31, 4}, {51, 35, 2},
};
constexpr size_t kSourceRecord = 56;
// Twelve bytes longer than the usual head, because slot, board type and source count sit at 32, 34
// and 38.
constexpr size_t kSourceHeader = 44;

// ---- 0xf0 / 0xf1 ----

constexpr size_t kBoardHeader = 32;

// Per board: a 32-byte header and its records, copied as the board keeps
// them; a board without records is left out, one that does not fit ends the block.
template <typename Record>
uint32_t writeBoardRecords(CArmToHostAnswer& answer, uint16_t code,
                           std::vector<Record> (*recordsOf)(const CSubBoardSimulator&)) {
    CBlockWriter out = answerBlockWriter(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    size_t end = CBlockWriter::kRecordStart, boards = 0;
    for (CSubBoardSimulator* board : answer.getSubBoards()) {
        std::vector<Record> records = recordsOf(*board);
        // Trimmed before the room check, so that the size asked for, the count byte and the copy
        // use the same number.
        if (records.size() > 0xFF) records.resize(0xFF);  // the count is one byte
        if (records.empty()) continue;
        // The number of boards is one byte in the head as well, so the block ends after 255 boards
        // with records.
        if (!out.fits(end, kBoardHeader + sizeof(Record) * records.size()) || boards == 0xFF) break;
        out.u16(end, kBoardHeader);
        out.u16(end + 2, board->getSlot());
        out.u8(end + 4, board->getBoardType());
        out.u8(end + 6, static_cast<uint8_t>(records.size()));
        // The structs go out as they lie in memory, padding included. Adding or reordering a
        // member of Record therefore changes the block the host reads.
        out.bytes(end + kBoardHeader, records.data(), sizeof(Record) * records.size());
        end += kBoardHeader + sizeof(Record) * records.size();
        ++boards;
    }
    // Checked after the loop, since a request without boards or records never reaches the check
    // above.
    if (!out.fits(0, CBlockWriter::kRecordStart)) return 0;
    out.prefix(code, static_cast<uint16_t>(end));
    out.u32(8, sizeof(Record));
    out.u8(12, static_cast<uint8_t>(boards));
    return static_cast<uint32_t>(end);
}

std::vector<tagSChipVersionInfo> chipRecordsOf(const CSubBoardSimulator& board) {
    return board.getChipVersionInfos();
}

// A sensor without information is left out, so a record's place is not the sensor's index: if
// sensor 1 of 0, 1 and 2 has none, two records go out.
std::vector<tagSBoardSensorInfo> sensorRecordsOf(const CSubBoardSimulator& board) {
    std::vector<tagSBoardSensorInfo> out;
    for (size_t i = 0; i < board.getSensorCount(); ++i)
        if (auto sensor = board.getSensorInfo(i)) out.push_back(*sensor);
    return out;
}

}  // namespace

// The port list starts at 40, behind 8 bytes for board type and port count. Without a board, or
// without room up to byte 40, the plain head goes out.
uint32_t writeOtherBoardInterfaceInfo(CArmToHostAnswer& answer) {
    constexpr size_t kPortsAt = 40, kPortEntry = 2;
    CBlockWriter out = answerBlockWriter(answer);
    if (!out.fits(0, CBlockWriter::kRecordStart)) return 0;
    zelvo::ModelLock lock(zelvo::modelMutex());
    const CPreviewBoardSimulator* preview = usablePreviewBoard();
    out.u32(8, kPortEntry);
    out.u8(12, preview ? 1 : 0);
    // The room test also protects the division below: with less than 40 bytes, capacity() -
    // kPortsAt would wrap to a huge unsigned number. With 50 bytes, (50 - 40) / 2 = 5 ports fit.
    if (!preview || !out.fits(0, kPortsAt)) {
        out.prefix(0x8c, CBlockWriter::kRecordStart);
        return CBlockWriter::kRecordStart;
    }
    const std::vector<COutputPortSimulator*> ports = preview->getOutputPorts();
    // As many ports as the buffer and the one-byte count take.
    const size_t n = std::min({ports.size(), size_t{0xFF}, (out.capacity() - kPortsAt) / kPortEntry});
    out.u8(32, preview->getBoardType());
    out.u8(33, static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) {
        out.u8(kPortsAt + kPortEntry * i, ports[i]->getVideoType());
        out.u8(kPortsAt + kPortEntry * i + 1, ports[i]->getVideoIdx());
    }
    const size_t end = kPortsAt + kPortEntry * n;
    out.prefix(0x8c, static_cast<uint16_t>(end));
    return static_cast<uint32_t>(end);
}

uint32_t writePreviewBoardSignalInfo(CArmToHostAnswer& answer) {
    CBlockWriter out = answerBlockWriter(answer);
    if (!out.fits(0, CBlockWriter::kRecordStart)) return 0;
    zelvo::HdmiOutputInfo hdmi{};  // zero unless the modes file reads
    // Read before the mutex is taken, so that no other thread waits for the model while the file
    // is read. The result is not tested because zeros stand for an unknown mode.
    zelvo::readHdmiOutputMode(hdmi);
    zelvo::ModelLock lock(zelvo::modelMutex());
    // Bit 0 is the echo setting and bit 1 web play, so web play alone gives 2 and both give 3.
    if (const CPreviewBoardSimulator* preview = usablePreviewBoard())
        out.u8(14, static_cast<uint8_t>((preview->getEchoEnable() & 1) | (preview->getWebPlayEnable() & 1) << 1));
    size_t end = CBlockWriter::kRecordStart, count = 0;
    for (CPreviewBoardSimulator* board : answer.getPreviewBoards()) {
        const std::vector<CVideoOutputPortSimulator*> ports = board->getVideoOutputPorts();
        if (ports.empty()) continue;
        // Room is asked for all ports of the board at once, so a board is never cut in the middle.
        if (!out.fits(end, kSignalRecord * ports.size())) break;
        for (const CVideoOutputPortSimulator* port : ports) {
            if (!port) continue;
            writeSignalRecord(out, end, *board, *port, hdmi);
            end += kSignalRecord;
        }
        count += ports.size();
    }
    out.prefix(0x9c, static_cast<uint16_t>(end));
    out.tableHeader(kSignalRecord, static_cast<uint16_t>(count));
    return static_cast<uint32_t>(end);
}

uint32_t writePreviewBoardLayerInfo(CArmToHostAnswer& answer) {
    constexpr size_t kEntryRecord = 72;
    CBlockWriter out = answerBlockWriter(answer);
    if (!out.fits(0, CBlockWriter::kRecordStart)) return 0;
    // Marker, code and record size go in before the board is looked up, so the early returns below
    // still leave a head that names its block.
    out.u32(0, CBlockWriter::kBlockMarker);
    out.u16(4, DB_PreviewBoardLayerInfo);
    out.u32(8, kEntryRecord);
    zelvo::ModelLock lock(zelvo::modelMutex());
    const CPreviewBoardSimulator* preview = usablePreviewBoard();
    if (!preview) return CBlockWriter::kRecordStart;
    const std::vector<tagSPreviewLayoutEntry> entries = preview->calPreviewInternalSourceLayout();
    const size_t n = std::min<size_t>(entries.size(), 0xFFFF);
    out.u16(12, preview->getSlot());
    out.u8(14, preview->getBoardType());
    out.u16(18, static_cast<uint16_t>(n));
    // Room for the entries and 32 bytes more, or the entries are left out.
    if (!out.fits(CBlockWriter::kRecordStart, kEntryRecord * n + CBlockWriter::kRecordStart)) return CBlockWriter::kRecordStart;
    for (size_t i = 0; i < n; ++i) {
        // Entry 2 starts at 32 + 2 * 72 = 176. The copies below go by byte offset into
        // tagSPreviewLayoutEntry and skip its bytes 6-7, so they depend on that struct's layout.
        const size_t at = CBlockWriter::kRecordStart + kEntryRecord * i;
        const auto* e = reinterpret_cast<const uint8_t*>(&entries[i]);
        out.u16(at, static_cast<uint16_t>(i));
        out.bytes(at + 6, e, 2);
        out.bytes(at + 8, e + 2, 4);
        out.bytes(at + 24, e + 8, 8);
    }
    const size_t end = CBlockWriter::kRecordStart + kEntryRecord * n;
    out.length16(static_cast<uint16_t>(end));
    return static_cast<uint32_t>(end);
}

uint32_t writePreviewBoardSourceInfo(CArmToHostAnswer& answer) {
    CBlockWriter out = answerBlockWriter(answer);
    if (!out.fits(0, kSourceHeader)) return 0;
    out.u32(0, CBlockWriter::kBlockMarker);
    out.u16(4, DB_PreviewBoardSourceInfo);
    out.u32(8, kSourceRecord);
    out.u16(12, 1);
    zelvo::ModelLock lock(zelvo::modelMutex());
    const CPreviewBoardSimulator* preview = usablePreviewBoard();
    if (!preview) return kSourceHeader;
    const std::vector<tagSPreviewSourceEntry> sources = preview->getPreviewSourceInfo();
    // Three sources need 3 * 56 + 44 = 212 bytes behind the head, 256 in the whole buffer,
    // although the finished block is 212 long.
    const size_t n = std::min<size_t>(sources.size(), 0xFFFF);
    // Room for the sources and 44 bytes more, or the sources are left out.
    if (!out.fits(kSourceHeader, kSourceRecord * n + kSourceHeader)) return kSourceHeader;
    out.u16(32, preview->getSlot());
    out.u8(34, preview->getBoardType());
    for (size_t i = 0; i < n; ++i) {
        const size_t at = kSourceHeader + kSourceRecord * i;
        const auto* e = reinterpret_cast<const uint8_t*>(&sources[i]);
        // For the second source, at is 44 + 56 = 100, and the move {38, 22, 4} takes its bytes
        // 22-25 to 138-141.
        for (const SByteMove& move : kSourceMoves) out.bytes(at + move.to, e + move.from, move.length);
    }
    // Set after the copy, so a head sent without its sources does not announce a number of them.
    out.u16(38, static_cast<uint16_t>(n));
    const size_t end = kSourceHeader + kSourceRecord * n;
    out.length16(static_cast<uint16_t>(end));
    return static_cast<uint32_t>(end);
}

uint32_t writeVersionInfo(CArmToHostAnswer& answer) {
    return writeBoardRecords<tagSChipVersionInfo>(answer, 0xf0, chipRecordsOf);
}

// Sensors without information are dropped while collecting, so a board where none has any is
// missing from the block.
uint32_t writeBoardInfo(CArmToHostAnswer& answer) {
    return writeBoardRecords<tagSBoardSensorInfo>(answer, 0xf1, sensorRecordsOf);
}
