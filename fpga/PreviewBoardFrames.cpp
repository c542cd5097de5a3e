/*
 * Collects layout, display and source data from the preview board's model and sends it to the
 * board's application as little-endian records. Each sender copies what it needs into a payload
 * under the model lock and releases the lock before sending. The payload is then cut into chunks,
 * each chunk gets a header with sizes, position and checksum, and the results are copied into new
 * wrappers for the connection that is current at that moment. Without a usable client the data is
 * dropped quietly.
 */
#include "fpga/PreviewBoardFrames.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "platform/ByteWriter.h"
#include "core/ApplicationParts.h"
#include "core/CFrameDispatcher.h"
#include "core/CLibevent.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CPreviewBoardSimulator.h"

namespace {

constexpr uint16_t kPreviewMagic = 0x00FA;
constexpr size_t kHeaderSize = 32;
constexpr uint32_t kChunkMax = 1400;
// Messages are built in a buffer of this size: records past it are left out.
constexpr size_t kPayloadBuffer = 20000;
constexpr size_t kLayoutRecord = 32;
constexpr size_t kLayoutHead = 16;
constexpr size_t kDisplayRecord = 24;
constexpr size_t kSourceRecord = 40;

// Byte sum modulo 256 with the top bit forced on: a sum of 0x105 gives 0x85. The result for real
// data is therefore at least 0x80, and 0 is returned just for a null pointer.
uint8_t calcChecksum(const uint8_t* data, size_t size) {
    if (!data) {
        spdlog::error("{}: param error", "calcChecksum");
        return 0;
    }
    uint8_t sum = 0;
    for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + data[i]);
    return sum | 0x80;
}

// One layout window as the preview application reads it; the origin layout
// also carries the window's signal state.
void putLayoutRecord(uint8_t* r, uint8_t number, const tagSPreviewLayoutEntry& e, bool withState) {
    // Bytes not written here stay as the caller cleared them, so the record has to be zeroed
    // first.
    r[0] = number;
    zelvo::putLe16(r + 4, e.slot);
    r[6] = e.boardType;
    r[8] = e.videoType;
    r[9] = e.videoIdx;
    if (withState) zelvo::putLe16(r + 14, e.hasSignal);
    zelvo::putLe16(r + 16, e.x);
    zelvo::putLe16(r + 18, e.y);
    zelvo::putLe16(r + 20, e.width);
    zelvo::putLe16(r + 22, e.height);
}

// splitUnit decides where the payload may be cut, recordUnit how many records each header reports.
// They differ for layouts, which must not be cut.
void sendMessage(uint8_t subCommand, const std::vector<uint8_t>& payload, uint16_t splitUnit, uint16_t recordUnit) {
    const SPreviewChunks chunks = splitPreviewData(payload.data(), static_cast<uint32_t>(payload.size()), splitUnit);
    sendToPreviewBoard(framingHeader(subCommand, recordUnit, chunks));
}

void sendPreviewLayout(uint8_t subCommand, bool origin) {
    std::vector<uint8_t> payload;
    {
        // The lock covers the copying alone; the scope ends before sendMessage, so no model
        // pointer is used after it.
        zelvo::ModelLock lock(zelvo::modelMutex());
        const CPreviewBoardSimulator* board = CDeviceSimulator::getInstance()->getPreviewBoard(true);
        if (!board) return;
        const std::vector<tagSPreviewLayoutEntry> layout = board->calPreviewLayout(origin);
        const size_t head = origin ? 0 : kLayoutHead;
        // Keeps the payload within the buffer size: 625 records without a head, 624 behind the
        // 16-byte head.
        const size_t n = std::min(layout.size(), (kPayloadBuffer - head) / kLayoutRecord);
        payload.assign(head + n * kLayoutRecord, 0);
        // The head names the board and gives record size and count; the origin layout starts
        // directly with its records.
        if (!origin) {
            zelvo::putLe16(&payload[0], board->getSlot());
            payload[2] = board->getBoardType();
            zelvo::putLe16(&payload[8], kLayoutRecord);
            payload[10] = static_cast<uint8_t>(n);
        }
        for (size_t i = 0; i < n; ++i)
            putLayoutRecord(&payload[head + i * kLayoutRecord], static_cast<uint8_t>(i), layout[i], origin);
    }
    // Using the payload's own size as the split unit keeps a layout in one chunk at any length: up
    // to 1400 bytes the unit fits once or more, and beyond that splitPreviewData does not cut.
    // With a head and 20 records, 656 / 32 still reports 20 records, as the division drops the
    // head.
    sendMessage(subCommand, payload, static_cast<uint16_t>(std::min<size_t>(payload.size(), 0xFFFF)), kLayoutRecord);
}

}  // namespace

SPreviewChunks splitPreviewData(const uint8_t* data, uint32_t size, uint16_t unit) {
    SPreviewChunks out;
    out.totalSize = size;
    // The largest multiple of the unit within 1400, so no record is torn: 40 gives 1400, 24 gives
    // 1392. Zero marks a unit that cannot be used for cutting and also avoids a division by zero.
    const auto chunkLen = static_cast<uint16_t>(unit == 0 || unit > kChunkMax ? 0 : unit * (kChunkMax / unit));
    const auto n = static_cast<uint16_t>(chunkLen ? size / chunkLen : 0);
    for (uint32_t i = 0; i < n; ++i) out.chunks.emplace_back(data + size_t(i) * chunkLen, data + size_t(i + 1) * chunkLen);
    const uint32_t rest = size - uint32_t(n) * chunkLen;
    // Adds what is left: 3000 bytes in units of 40 give chunks of 1400, 1400 and 200. The n == 0
    // case covers short, uncut and empty messages; an empty vector may hand over a null pointer,
    // hence the null checks.
    if (n == 0 || rest != 0) {
        const uint32_t from = uint32_t(n) * chunkLen;
        out.chunks.emplace_back(data ? data + from : nullptr, data ? data + from + rest : nullptr);
    }
    return out;
}

std::vector<FrameWrapperPtr> framingHeader(uint8_t subCommand, uint16_t unit, const SPreviewChunks& chunks) {
    // The total counts a header for each chunk: 3000 data bytes in three chunks give 3096. It is
    // repeated in each header and differs from totalSize, which is data alone.
    uint32_t total = 0;
    for (const auto& chunk : chunks.chunks) total += static_cast<uint32_t>(chunk.size() + kHeaderSize);
    const TcpClientHandle peer = CLibevent::getInstance().getBevByClientType(kTcpPeerPreviewBoard);

    std::vector<FrameWrapperPtr> frames;
    for (size_t i = 0; i < chunks.chunks.size(); ++i) {
        const std::vector<uint8_t>& chunk = chunks.chunks[i];
        std::vector<uint8_t> bytes(kHeaderSize + chunk.size(), 0);
        zelvo::putLe16(&bytes[0], kPreviewMagic);
        bytes[2] = subCommand;
        zelvo::putLe16(&bytes[3], static_cast<uint16_t>(bytes.size()));
        zelvo::putLe32(&bytes[8], total);
        zelvo::putLe16(&bytes[12], static_cast<uint16_t>(chunks.chunks.size()));
        zelvo::putLe16(&bytes[14], static_cast<uint16_t>(i));
        // Whole records in this chunk, 1400 / 40 = 35 for a full source chunk; 0 when no unit is
        // given.
        bytes[16] = static_cast<uint8_t>(unit ? chunk.size() / unit : 0);
        std::copy(chunk.begin(), chunk.end(), bytes.begin() + kHeaderSize);
        // Must stay the last write to the buffer: the sum covers header and data while byte 7 is
        // still 0, and any later change would make it wrong.
        bytes[7] = calcChecksum(bytes.data(), bytes.size());

        FrameWrapperPtr w = makeFrameWrapper(true);
        w->assignData(bytes.data(), bytes.size());
        w->descriptor = 0;
        CLibevent::setTcpHandle(*w, peer);
        w->channelType = FrameChannelType_ATH_LAN;
        w->debug = "framingHeader";
        frames.push_back(std::move(w));
    }
    return frames;
}

// Builds new wrappers instead of altering the given ones. The handle stored by framingHeader is
// not used for sending; the one from the client context read here is, so the frames of one call go
// to the same connection.
void sendToPreviewBoard(const std::vector<FrameWrapperPtr>& frames) {
    const std::optional<STcpClientContext> client = CLibevent::getInstance().getPreviewBoardClient();
    if (!client || !client->usable) return;
    for (const FrameWrapperPtr& frame : frames) {
        if (!frame) continue;
        FrameWrapperPtr w = makeFrameWrapper(true);
        w->assignData(frame->data.get(), static_cast<size_t>(frame->bufferSize));
        w->channelType = FrameChannelType_ATH_LAN;
        w->descriptor = 0;
        CLibevent::setTcpHandle(*w, client->handle);
        w->debug = "send";
        getFrameDispatcher()->sendRawFrame(w);
    }
}

void sendPreviewBoardFrame01() { sendPreviewLayout(0x01, true); }

void sendPreviewBoardFrame20() { sendPreviewLayout(0x20, false); }

void sendPreviewBoardFrame0d() {
    std::vector<uint8_t> payload(kDisplayRecord, 0);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        const CPreviewBoardSimulator* board = CDeviceSimulator::getInstance()->getPreviewBoard(true);
        if (!board) return;
        const std::vector<CVideoOutputPortSimulator*> ports = board->getVideoOutputPorts();
        if (ports.empty()) return;
        // The first video output port speaks for the board. Its settings are packed in one 64-bit
        // word, from which bits 8-15 and 56-63 are not sent; the gaps in the payload stay 0.
        const uint64_t word = ports.front()->getPreviewDisplayInfo();
        zelvo::putLe16(&payload[0], board->getSlot());
        payload[2] = board->getBoardType();
        payload[8] = static_cast<uint8_t>(word);
        zelvo::putLe16(&payload[10], static_cast<uint16_t>(word >> 16));
        payload[12] = static_cast<uint8_t>(word >> 32);
        payload[14] = static_cast<uint8_t>(word >> 40);
        payload[15] = static_cast<uint8_t>(word >> 48);
    }
    sendMessage(0x0d, payload, kDisplayRecord, kDisplayRecord);
}

void sendPreviewBoardSourceInfo() {
    std::vector<uint8_t> payload;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        const CPreviewBoardSimulator* board = CDeviceSimulator::getInstance()->getPreviewBoard(true);
        if (!board) return;
        const std::vector<tagSPreviewSourceEntry> sources = board->getPreviewSourceInfo();
        // At most 500 records. An empty source list still sends one message, consisting of the
        // header alone.
        const size_t n = std::min(sources.size(), kPayloadBuffer / kSourceRecord);
        payload.assign(n * kSourceRecord, 0);
        // The bytes the preview application reads; the rest stays 0.
        static constexpr std::pair<size_t, size_t> kCopied[] = {{0, 6}, {8, 17}, {20, 21}, {22, 26}, {30, 37}};
        for (size_t i = 0; i < n; ++i) {
            // Entries are copied as raw bytes, so tagSPreviewSourceEntry has to be at least 40
            // bytes long with its fields at the offsets of the wire record. The ranges are half
            // open: {8, 17} copies bytes 8 to 16.
            uint8_t record[kSourceRecord];
            std::memcpy(record, &sources[i], kSourceRecord);
            for (const auto& [from, to] : kCopied)
                std::copy(record + from, record + to, payload.begin() + static_cast<long>(i * kSourceRecord + from));
        }
    }
    sendMessage(0x06, payload, kSourceRecord, kSourceRecord);
}
