/*
 * Builds two kinds of frames: checksummed ones for the cascade UART, and file-read answers cut
 * into pieces behind a part header. A file-read answer is a CFileReadAnswer that keeps its own
 * position and makes frames on demand through produce. For a UDP requester sendFileReadAnswer
 * pulls the frames out in a loop and dispatches them at once; for TCP it gives the object to
 * CLibevent, which takes over the pulling. The model lock is needed just for reading the
 * brightness value, and is released before the frame is built.
 */
#include "datablocks/CascadePushes.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/ByteWriter.h"
#include "core/ApplicationParts.h"
#include "core/CFrameDispatcher.h"
#include "core/CLibevent.h"
#include "core/CUart.h"
#include "core/LogRateLimit.h"
#include "protocol/PartFrameHeader.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CMainBoardSimulator.h"

namespace {

// A frame needs at least 12 bytes to have this position.
constexpr size_t kCascadeChecksumAt = 11;

void dispatch(const FrameWrapperPtr& frame) {
    // Without an application or a dispatcher the frame is dropped silently, and the callers get no
    // result that tells them.
    if (!isApplicationCreated()) return;
    if (CFrameDispatcher* dispatcher = getFrameDispatcher()) dispatcher->sendRawFrame(frame);
}

}  // namespace

void sendToCascadeMcu(const uint8_t* bytes, size_t length, const std::string& debug) {
    if (!bytes || length == 0) return;
    auto frame = makeFrameWrapper(true);
    frame->assignData(bytes, length);
    if (length > kCascadeChecksumAt) {
        uint8_t sum = 0;
        // The sum runs modulo 256 over the caller's bytes, position 11 included, so a value other
        // than 0 there would count into its own checksum. For a brightness of 0 the bytes 0x56,
        // 0x12, 0xFF and 0xFF add up to 0x266, which leaves 0x66 and is sent as 0xE6.
        for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
        frame->bytes()[kCascadeChecksumAt] = sum | 0x80;
    }
    frame->channelType = FrameChannelType_ATMMC_UART;
    CUart* uart = CUart::getUart();
    // With no UART object the frame still goes to the dispatcher, carrying descriptor -1.
    frame->descriptor = uart ? uart->getMcuCascadeUartFd() : -1;
    frame->debug = debug;
    dispatch(frame);
}

std::vector<uint8_t> buildAutoBrightFrame(uint16_t value) {
    // Bytes not set below stay 0, among them byte 11, as sendToCascadeMcu needs. The value takes
    // bytes 16 and 17, the last two of the 18.
    std::vector<uint8_t> frame(kAutoBrightFrameLength, 0);
    zelvo::putLe16(frame, 0, kAutoBrightFrameType);
    frame[2] = 0x00;
    zelvo::putLe16(frame, 3, kAutoBrightFrameLength);
    zelvo::putLe16(frame, 7, 0xFFFF);
    zelvo::putLe16(frame, 16, value);
    return frame;
}

void sendAutoBright() {
    uint16_t value = 0;
    {
        // The scope ends before the frame is built, so the model is not locked while the frame is
        // sent.
        zelvo::ModelLock lock(zelvo::modelMutex());
        CMainBoardSimulator* main = CDeviceSimulator::getInstance()->getMainBoard(true);
        if (!main) return;
        value = main->getAutoBrightValue();
    }
    const std::vector<uint8_t> frame = buildAutoBrightFrame(value);
    sendToCascadeMcu(frame.data(), frame.size(), "sendAutoBright");
}

std::vector<std::vector<uint8_t>> splitFileData(const uint8_t* data, size_t length) {
    std::vector<std::vector<uint8_t>> chunks;
    if (!data) return chunks;
    // 3000 bytes give chunks of 1400, 1400 and 200; a length of 0 gives no chunk at all.
    for (size_t at = 0; at < length; at += kFileReadChunk) {
        const size_t n = std::min(kFileReadChunk, length - at);
        chunks.emplace_back(data + at, data + at + n);
    }
    return chunks;
}

namespace {

// One frame of a file-read answer: the part header, then the chunk.
std::vector<uint8_t> fileReadFrame(uint8_t subCmd, uint32_t total, size_t count, size_t index, uint16_t hostSerial,
                                   const uint8_t* chunk, size_t size) {
    std::vector<uint8_t> bytes(kFileReadHeader + size, 0);
    protocol::writePartFrameHeader(bytes, kFileReadFrameType, subCmd, total, count, index, hostSerial);
    // An empty chunk may come with a null pointer, which memcpy must not be given even for 0
    // bytes.
    if (size) std::memcpy(bytes.data() + kFileReadHeader, chunk, size);
    return bytes;
}

// A file-read frame addressed to the requester on channel type 12.
FrameWrapperPtr fileReadWrapper(const std::vector<uint8_t>& bytes, const tagSRequesterLink& requester) {
    return makeAnswerWrapper(bytes, FrameChannelType_ATH_LAN, requester, "framingHeader");
}

// Rounds up: 1400 bytes take one frame, 1401 take two, and 0 take none.
size_t fileReadFrameCount(uint64_t length) { return static_cast<size_t>((length + kFileReadChunk - 1) / kFileReadChunk); }

uint32_t fileReadTotal(uint64_t length) {
    // Counts the header of every frame as well: 3000 bytes of content give 3000 plus three
    // headers.
    return static_cast<uint32_t>(length + kFileReadHeader * fileReadFrameCount(length));
}

}  // namespace

// Makes the whole answer in memory at once, unlike CFileReadAnswer. Each frame repeats the same
// total and count, and the index starts at 0.
std::vector<FrameWrapperPtr> framingFileReadHeader(uint8_t subCmd, const std::vector<std::vector<uint8_t>>& chunks,
                                                   uint16_t hostSerial, const tagSRequesterLink& requester) {
    size_t dataLength = 0;
    for (const auto& chunk : chunks) dataLength += chunk.size();
    const size_t count = chunks.size();
    const uint32_t total = static_cast<uint32_t>(dataLength + kFileReadHeader * count);
    std::vector<FrameWrapperPtr> frames;
    frames.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        frames.push_back(fileReadWrapper(
            fileReadFrame(subCmd, total, count, i, hostSerial, chunks[i].data(), chunks[i].size()), requester));
    }
    return frames;
}

// The initializers depend on the order of the fields in the class: m_total reads m_head after the
// parameter was moved into it, and m_count reads m_total. Widening length to 64 bits keeps the sum
// from wrapping near 4 GiB.
CFileReadAnswer::CFileReadAnswer(std::vector<uint8_t> head, std::shared_ptr<IFileReadSource> source, uint64_t offset,
                                 uint32_t length, uint16_t hostSerial)
    : m_head(std::move(head)),
      m_source(std::move(source)),
      m_offset(offset),
      m_total(m_head.size() + uint64_t{length}),
      m_count(fileReadFrameCount(m_total)),
      m_serial(hostSerial) {}

// Appends whole frames to out until the budget is reached. While content is left, the first frame
// is made whatever the budget, so a small budget still makes progress and the last frame may run
// past it. Returns true while more is to come.
bool CFileReadAnswer::produce(std::vector<uint8_t>& out, size_t budget) {
    const size_t before = out.size();
    const uint32_t total = fileReadTotal(m_total);
    while (m_pos < m_total && (out.size() == before || out.size() - before < budget)) {
        const size_t size = static_cast<size_t>(std::min<uint64_t>(kFileReadChunk, m_total - m_pos));
        m_chunk.resize(size);
        size_t at = 0;
        // Head and data are cut as one sequence. With a head of 100 bytes the first chunk holds
        // them and 1300 source bytes from m_offset; the second chunk begins at m_offset + 1300.
        for (; at < size && m_pos + at < m_head.size(); ++at) m_chunk[at] = m_head[m_pos + at];
        if (at < size && !(m_source && m_source->readAt(m_offset + (m_pos + at - m_head.size()), m_chunk.data() + at,
                                                        size - at))) {
            // The source ended (its owner logged why): no frame after the
            // last whole one.
            m_pos = m_total;
            // With the position at the end this call returns false and later calls append nothing,
            // while frames already in out stay there.
            break;
        }
        const std::vector<uint8_t> frame = fileReadFrame(1, total, m_count, m_index, m_serial, m_chunk.data(), size);
        out.insert(out.end(), frame.begin(), frame.end());
        m_pos += size;
        ++m_index;
    }
    return m_pos < m_total;
}

TcpClientHandle requesterConnection(const tagSRequesterLink& requester) {
    if (CLibevent::getInstance().isUdpDescriptor(requester.descriptor)) return kNoTcpClient;
    // The handle lookup takes a frame wrapper, so a temporary one is filled with just the peer
    // bytes.
    _stFrameWrapper target;
    std::memcpy(target.peer, requester.peer, sizeof target.peer);
    return CLibevent::tcpHandleOf(target);
}

bool fileReadAnswerCanGo(uint64_t recordBytes, const tagSRequesterLink& requester, const char* what,
                         bool streamed) {
    CLibevent& links = CLibevent::getInstance();
    if (links.isUdpDescriptor(requester.descriptor))
        return links.udpAnswerAllowed(requester.descriptor, fileReadFrameCount(recordBytes), what);
    const TcpClientHandle connection = requesterConnection(requester);
    if (streamed) return links.answerStreamCanStart(connection, what);
    // An answer that is not streamed needs no free place for a long answer, just a connection that
    // is known and usable.
    const std::optional<STcpClientContext> context = links.getTcpClientContext(connection);
    if (context && context->usable) return true;
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}: connection {} is gone, its answer not read", what, connection);
    return false;
}

void sendFileReadAnswer(std::vector<uint8_t> head, std::shared_ptr<IFileReadSource> source, uint64_t offset,
                        uint32_t length, uint16_t hostSerial, const tagSRequesterLink& requester) {
    auto answer =
        std::make_unique<CFileReadAnswer>(std::move(head), std::move(source), offset, length, hostSerial);
    CLibevent& links = CLibevent::getInstance();
    if (links.isUdpDescriptor(requester.descriptor)) {
        // Checked again with the answer's own frame count, so the limit also holds for a caller
        // that did not ask fileReadAnswerCanGo first.
        if (!links.udpAnswerAllowed(requester.descriptor, answer->frameCount(), "readFile")) return;
        std::vector<uint8_t> frame;
        for (bool more = true; more;) {
            frame.clear();
            more = answer->produce(frame, 1);  // one frame a turn
            // Nothing was appended because the source ended or the answer has no bytes.
            if (frame.empty()) break;
            dispatch(fileReadWrapper(frame, requester));
        }
        return;
    }
    // The connection takes ownership of the answer, and with it the hold on the source.
    links.startAnswerStream(requesterConnection(requester), std::move(answer));
}
