#pragma once
// Two senders beside the data blocks: host-protocol frames pushed to the
// main board's microcontroller on the MCU cascade line (its one user tells it
// the main board's auto-brightness value), and the answer to a host's
// file-read request, cut into frames sent back on the request's link.
// Both only build frames and hand them to the frame dispatcher; any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/FrameWrapper.h"
#include "core/STcpClientContext.h"
#include "device/RequesterLink.h"
#include "protocol/PartFrameHeader.h"

// The auto-brightness frame's main type on the cascade line.
inline constexpr uint16_t kAutoBrightFrameType = 0x0056;
inline constexpr size_t kAutoBrightFrameLength = 18;

// The file-read answer: main type, header and data bytes per frame.
inline constexpr uint16_t kFileReadFrameType = 0x00FB;
inline constexpr size_t kFileReadHeader = protocol::kPartFrameHeader;
inline constexpr size_t kFileReadChunk = 1400;

// Sends one host-protocol frame (byte 11 left 0 by the caller) to the MCU
// cascade line with its checksum at byte 11. Nothing for no bytes or length 0.
void sendToCascadeMcu(const uint8_t* bytes, size_t length, const std::string& debug);

// The usable main board's auto-brightness value to the cascade MCU (18-byte
// 0x0056 frame); nothing without a usable main board.
void sendAutoBright();
// The auto-brightness frame of `value` (byte 11 still 0).
std::vector<uint8_t> buildAutoBrightFrame(uint16_t value);

// Where a file-read answer takes its data: one version of a file, read at
// offsets (any thread). A source may end before the answer is framed whole
// (its room was needed back): the answer then stops, no frame after it.
class IFileReadSource {
public:
    virtual ~IFileReadSource() = default;
    // `size` bytes from `offset` into `out`, bytes the file lacks as zeros;
    // false once the source has ended.
    virtual bool readAt(uint64_t offset, uint8_t* out, size_t size) = 0;
};

// The answer of a host file read: the record's head, then `length` bytes of
// `source` from `offset`, in frames of at most 1400 bytes to the link of the
// request. Over TCP the frames are made as the connection drains, behind the
// connection's earlier long answers; a UDP request is answered only when the
// answer fits in the few frames a datagram may bring
// (CUdpServer::kMaxAnswerFrames), otherwise refused and logged. The source
// is held until the answer is framed whole or dropped.
void sendFileReadAnswer(std::vector<uint8_t> head, std::shared_ptr<IFileReadSource> source, uint64_t offset,
                        uint32_t length, uint16_t hostSerial, const tagSRequesterLink& requester);
// Whether a file-read answer of `recordBytes` (head and data) could go to the
// requester now: over UDP within the frames a datagram may bring, over TCP
// while its connection is open and, for a `streamed` answer, may start one
// more long answer. Asked before the file is read, so that no answer that
// cannot go costs a read; false is logged (with `what`).
bool fileReadAnswerCanGo(uint64_t recordBytes, const tagSRequesterLink& requester, const char* what,
                         bool streamed = true);
// The TCP connection a requester record names; kNoTcpClient for a UDP one.
TcpClientHandle requesterConnection(const tagSRequesterLink& requester);

// A file-read answer framed piece by piece (see sendFileReadAnswer).
class CFileReadAnswer : public ITcpAnswerStream {
public:
    CFileReadAnswer(std::vector<uint8_t> head, std::shared_ptr<IFileReadSource> source, uint64_t offset,
                    uint32_t length, uint16_t hostSerial);
    CFileReadAnswer(const CFileReadAnswer&) = delete;
    CFileReadAnswer& operator=(const CFileReadAnswer&) = delete;

    size_t frameCount() const { return m_count; }
    bool produce(std::vector<uint8_t>& out, size_t budget) override;

private:
    const std::vector<uint8_t> m_head;
    const std::shared_ptr<IFileReadSource> m_source;
    const uint64_t m_offset;
    const uint64_t m_total;  // head and data
    const size_t m_count;
    const uint16_t m_serial;
    uint64_t m_pos = 0;
    size_t m_index = 0;
    std::vector<uint8_t> m_chunk;
};

// The data cut into 1400-byte chunks and the remainder (each a copy).
std::vector<std::vector<uint8_t>> splitFileData(const uint8_t* data, size_t length);
// One frame per chunk, in order, addressed to the requester on channel type 12.
std::vector<FrameWrapperPtr> framingFileReadHeader(uint8_t subCmd, const std::vector<std::vector<uint8_t>>& chunks,
                                                   uint16_t hostSerial, const tagSRequesterLink& requester);
