/*
 * Collects the parts of IP board reports until a set is complete, then applies the port entries of
 * the IP ports sub-frame to the input boards and announces what changed. setData files a valid
 * part under its sub-frame type and board and makes that pair the current key; check and process
 * work on the current key, so they must follow setData for the same frame. process drops the set
 * whether or not its type was handled. m_heldParts counts the parts over all keys and has to
 * change with every insertion and removal.
 */
#include "protocol/CFpgaToArmFrame08.h"

#include <spdlog/spdlog.h>

#include <cstring>

#include "platform/ByteReader.h"
#include "core/ApplicationParts.h"
#include "core/CThreadManager.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "device/CDeviceSimulator.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/CVideoSource.h"
#include "fpga/PreviewBoardFrames.h"
#include "protocol/CClassRegistry.h"
#include "protocol/FpgaReportParts.h"
#include "protocol/FrameHexRows.h"
#include "device/DataBlockCodes.h"

ZELVO_REGISTER_CLASS(CFpgaToArmFrame08);

namespace {

// The last header field read is the 16-bit payload length at bytes 40 and 41, so 42 bytes hold the
// whole header.
constexpr size_t kMinPartSize = 42;
constexpr size_t kMaxTransferLength = 3432;
constexpr size_t kMaxPayloadLength = 3414;

struct SPartHeader {
    uint16_t slot;
    uint8_t boardType;
    uint8_t chipIdx;
    uint16_t totalLength;
    uint8_t byte17;
    uint16_t transferLength;
    uint8_t byte24;
    uint16_t count;
    uint16_t index;
    uint8_t subFrameType;
    uint16_t payloadLength;
};

// Expects at least kMinPartSize bytes, which checkPart tests before its own call; parts held later
// have all passed that test.
SPartHeader readHeader(const _stFrameWrapper& part) {
    zelvo::ByteReader in(part.bytes());
    SPartHeader h{};
    in.seek(1);
    h.slot = in.u16le();
    h.boardType = in.at(6);
    h.chipIdx = in.at(7);
    in.seek(14);
    h.totalLength = in.u16le();
    h.byte17 = in.at(17);
    in.seek(22);
    h.transferLength = in.u16le();
    h.byte24 = in.at(24);
    in.seek(32);
    h.count = in.u16le();
    h.index = in.u16le();
    h.subFrameType = in.u8();
    in.seek(40);
    h.payloadLength = in.u16le();
    return h;
}

// These two are passed to isReportComplete as functions; they read the header again because the
// wrappers are stored without a parsed copy.
uint16_t subFramePartCount(const _stFrameWrapper& part) { return readHeader(part).count; }
uint16_t subFramePartIndex(const _stFrameWrapper& part) { return readHeader(part).index; }

void logPartBytes(const _stFrameWrapper& part) { zelvo::logFrameHexRows(part.bytes()); }

// Applies one port entry of sub-frame 0x20 to the board; true when the port changed.
bool applyPortEntry(CInputBoardSimulator& board, std::span<const uint8_t> entry) {
    zelvo::ByteReader e(entry);
    const uint8_t portType = e.at(0), portIdx = e.at(1);
    CInputPortSimulator* port = board.getInputPort(portIdx);
    if (!port) {
        port = board.addInputPort(portType, portIdx, portIdx);
        spdlog::info("portType: {} portIdx: {} ", portType, portIdx);
    }
    CVideoSource* source = port ? port->getVideoSource() : nullptr;
    if (!source) return false;

    const uint8_t flags = e.at(15), state = e.at(16), hdr = e.at(32), indication = e.at(34), hdrByte5 = e.at(43);
    tagSSignalInfo signal = source->getSignalInfo();
    // The mask 0xD3 clears bits 2, 3 and 5 and keeps the rest. Bits 2 and 3 come from the entry,
    // and bit 5 from the lowest bit of hdr: old flags 0xFF with entry flags 0x04 and hdr 1 give
    // 0xF7.
    signal.flags = static_cast<uint8_t>((signal.flags & 0xD3) | (flags & 0x0C) | ((hdr & 1) << 5));
    int changed = source->setSignalInfo(signal);
    changed |= source->setSignalState(state);
    // Starts from zeros, so the bytes not set below are sent as 0 and nothing of the port's
    // earlier colour record is carried over.
    uint8_t colour[CVideoSource::kHdrSize] = {};
    colour[0] = hdr;
    colour[5] = hdrByte5;
    colour[33] = CInputBoardSimulator::getColorSpaceCode(indication, portType, static_cast<uint8_t>(flags & 0x0C));
    colour[34] = hdr;
    changed |= source->setHdrColorInfo(colour);
    return changed != 0;
}

}  // namespace

// Tests the size first, since the header can only be read from a long enough part, then the length
// fields, the index and last the check byte. Nothing is stored here, so a refused part leaves the
// held ones as they are.
bool CFpgaToArmFrame08::checkPart(const _stFrameWrapper& part) const {
    const auto bytes = part.bytes();
    if (bytes.size() < kMinPartSize) {
        spdlog::error("bufferSize error, fw->bufferSize = {}\n", bytes.size());
        return false;
    }
    const SPartHeader h = readHeader(part);
    if (h.transferLength < 1 || h.transferLength > kMaxTransferLength) {
        spdlog::error("Fpga Frame transLen over, len = {}, slot=0x{:2x}, chipIdx={}", h.transferLength, h.slot,
                      h.chipIdx);
        return false;
    }
    if (h.payloadLength < 1 || h.payloadLength > kMaxPayloadLength) {
        spdlog::error("Ip Board Frame payloadLen over, len = {}, slot=0x{:2x}", h.payloadLength, h.slot);
        return false;
    }
    // Indices count from 0, so with a count of 3 the highest accepted is 2. The test applies only
    // to parts with this pair of byte values.
    if (h.byte17 == 1 && h.byte24 == 2 && h.index >= h.count) {
        spdlog::error("Ip Board Frame index error, slot=0x{:2x}, subCmdIdx = {}, subCmdCnt = {}", h.slot, h.index,
                      h.count);
        return false;
    }
    // The check byte sits at the end the frame claims; that end must have arrived.
    if (h.totalLength < 2 || h.totalLength > bytes.size()) {
        spdlog::error("Ip Board Frame total len error, len = {}, bufferSize = {}", h.totalLength, bytes.size());
        return false;
    }
    if (bytes[h.totalLength - 1] != zelvo::byteSum(bytes, 0, size_t(h.totalLength) - 2)) {
        spdlog::error("arm Frame bCheckSuccess error, bCheckSuccess = {}\n", 0);
        return false;
    }
    return true;
}

void CFpgaToArmFrame08::setData(FrameWrapperPtr frame) {
    if (!frame || !checkPart(*frame)) return;
    const SPartHeader h = readHeader(*frame);
    m_currentSubFrameType = h.subFrameType;
    m_currentBoard = {h.slot, h.boardType};
    // The limit is over all keys together: boards that never complete their sets would otherwise
    // pile up parts. Clearing has to come before the reference below is taken, as it would leave
    // that reference dangling.
    if (m_heldParts >= kMaxHeldParts) {
        spdlog::warn("CFpgaToArmFrame08: {} parts held without completing, all dropped", m_heldParts);
        m_parts.clear();
        m_heldParts = 0;
    }
    auto& parts = m_parts[m_currentSubFrameType][m_currentBoard];
    // Held parts as many as the new part's count cannot complete together with
    // it: start over instead of collecting without end.
    if (parts.size() >= h.count) {
        m_heldParts -= parts.size();
        parts.clear();
    }
    parts.push_back(frame);
    ++m_heldParts;
    logPartBytes(*frame);
}

// Takes the parts off the total before erasing them, and removes the sub-frame type once its last
// board is gone so that no empty maps stay behind. Does nothing when the key is not held.
void CFpgaToArmFrame08::dropCurrentKey() {
    auto type = m_parts.find(m_currentSubFrameType);
    if (type == m_parts.end()) return;
    auto board = type->second.find(m_currentBoard);
    if (board != type->second.end()) {
        m_heldParts -= board->second.size();
        type->second.erase(board);
    }
    if (type->second.empty()) m_parts.erase(type);
}

// The pointer leads into m_parts and is valid only until the key is dropped or the map is cleared.
std::vector<FrameWrapperPtr>* CFpgaToArmFrame08::currentParts() {
    auto type = m_parts.find(m_currentSubFrameType);
    if (type == m_parts.end()) return nullptr;
    auto board = type->second.find(m_currentBoard);
    return board == type->second.end() ? nullptr : &board->second;
}

bool CFpgaToArmFrame08::check() {
    std::vector<FrameWrapperPtr>* parts = currentParts();
    if (!parts) return false;
    // Noted beforehand because isReportComplete gets the vector itself and may come back with it
    // empty. The total is then lowered by the old size, and dropCurrentKey subtracts 0 for the
    // emptied vector. A set that is merely incomplete stays held for the next part.
    const size_t before = parts->size();
    const bool complete = zelvo::isReportComplete(*parts, subFramePartCount, subFramePartIndex);
    if (!complete && parts->empty()) {
        m_heldParts -= before;
        dropCurrentKey();
    }
    return complete;
}

std::list<FrameWrapperPtr> CFpgaToArmFrame08::process() {
    if (m_currentSubFrameType == kSubFrameIpPorts) processSubFrame20();
    dropCurrentKey();
    return {};
}

// Applies every part of the current set and remembers which boards changed, so that uploads and
// the preview frame go out once at the end and not per port. A bad part or entry is skipped
// without stopping the others.
void CFpgaToArmFrame08::processSubFrame20() {
    std::vector<FrameWrapperPtr>* parts = currentParts();
    if (!parts) return;
    CDeviceSimulator* simulator = CDeviceSimulator::getInstance();
    std::map<BoardKey, bool> boardChanged;
    bool changed = false;
    for (const auto& part : *parts) {
        const auto bytes = part->bytes();
        zelvo::ByteReader in(bytes);
        if (in.at(74) > kMaxPorts) {
            spdlog::error("输入端口数量大于最大数量{}", kMaxPorts);
            continue;
        }
        // Both port entries must have arrived; a shorter part is not read.
        if (bytes.size() < kPortEntryOffsets[1] + kPortEntrySize) {
            spdlog::error("{}: part of {} bytes too short for its port entries", "processSubFrame20", bytes.size());
            continue;
        }
        in.seek(44);
        // The board is taken from the payload, not from the header fields the parts are grouped
        // by.
        const uint16_t slot = in.u16le();
        const uint8_t boardType = in.at(50);
        for (size_t offset : kPortEntryOffsets) {
            const auto entry = bytes.subspan(offset, kPortEntrySize);
            // A port type of 0 marks an entry without a port, and port indices run from 0 to
            // kMaxPorts - 1.
            if (entry[0] == 0 || entry[1] > kMaxPorts - 1) continue;
            CInputBoardSimulator* board = simulator->getInputBoard(slot, boardType, true);
            if (!board) {
                spdlog::error("{} getInputBoardSimulator fail, slot = {}, boardType = {}", "processSubFrame20", slot,
                              boardType);
                continue;
            }
            if (applyPortEntry(*board, entry)) {
                boardChanged[{slot, boardType}] = true;
                changed = true;
            }
        }
    }
    // A report that repeats known values ends here, so it causes no uploads and no preview frame.
    if (!changed) return;
    spdlog::info("{} bChane {}", "processSubFrame20", changed);
    CActiveUploadDataThread* upload = uploadThread();
    // Without an upload thread the preview frame is not sent either, though the model already
    // holds the new values.
    if (!upload) return;
    upload->uploadProtocolBlocks({DB_PreviewBoardSourceInfo});
    upload->uploadProtocolBlocks({DB_PreviewBoardLayerInfo});
    for (const auto& [board, boardIsChanged] : boardChanged)
        if (boardIsChanged) upload->setBoardVideoInfo(CActiveUploadDataThread::boardKey(board.second, board.first));
    sendPreviewBoardSourceInfo();
}

// Looks up with find, as operator[] would add empty entries and is not available in a const
// method.
size_t CFpgaToArmFrame08::heldParts(uint8_t subFrameType, BoardKey board) const {
    auto type = m_parts.find(subFrameType);
    if (type == m_parts.end()) return 0;
    auto parts = type->second.find(board);
    return parts == type->second.end() ? 0 : parts->second.size();
}
