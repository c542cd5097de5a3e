/*
 * Splits received bytes into heartbeats, skip blocks and frames, tested in that order. Only pieces
 * handed to onCut count as consumed, so an unfinished one stays for the caller to offer again with
 * more bytes. tcpPieceStart tests in the same order to tell what a started piece is and how long
 * it will be.
 */
#include "core/TcpFrameCutter.h"

#include "platform/ByteReader.h"

namespace zelvo {

STcpCutResult cutTcpFrames(std::span<const std::uint8_t> buffered,
                           const std::function<void(ETcpCut, std::span<const std::uint8_t>)>& onCut,
                           const std::function<bool(std::span<const std::uint8_t>)>& holdBack) {
    STcpCutResult result;
    for (;;) {
        ByteReader rest(buffered.subspan(result.consumed));
        const std::size_t n = rest.size();
        if (n >= kTcpHeartbeatLength && rest.u32be() == 0x99990008u) {
            onCut(ETcpCut::Heartbeat, buffered.subspan(result.consumed, kTcpHeartbeatLength));
            result.consumed += kTcpHeartbeatLength;
            continue;
        }
        if (n >= 2 && rest.at(0) == 0xAA && rest.at(1) == 0x44) {
            // Read as a frame, a block split over two reads would run its tail as frames.
            if (n < kTcpSkipBlockLength) return result;
            onCut(ETcpCut::SkipBlock, buffered.subspan(result.consumed, kTcpSkipBlockLength));
            result.consumed += kTcpSkipBlockLength;
            continue;
        }
        if (n < kTcpMinFrameLength) return result;
        rest.seek(3);
        // Bytes 3 and 4, low byte first: 0x20 0x01 is 288.
        const std::size_t length = rest.u16le();
        // Checked before waiting for the rest, or a bad length would keep the cutter waiting for
        // bytes that may not come.
        if (!isHostFrameLength(length)) {
            result.badLength = length;
            return result;
        }
        if (n < length) return result;
        if (holdBack && holdBack(buffered.subspan(result.consumed, length))) {
            // The held frame is not consumed and comes first in the next call.
            result.stopped = true;
            return result;
        }
        onCut(ETcpCut::Frame, buffered.subspan(result.consumed, length));
        result.consumed += length;
    }
}

std::optional<STcpPieceStart> tcpPieceStart(std::span<const std::uint8_t> start) {
    ByteReader bytes(start);
    const std::size_t n = bytes.size();
    // Four bytes 99 99 00 08 can only grow into a heartbeat.
    if (n >= 4 && bytes.u32be() == 0x99990008u) return STcpPieceStart{ETcpCut::Heartbeat, kTcpHeartbeatLength};
    if (n >= 2 && bytes.at(0) == 0xAA && bytes.at(1) == 0x44) return STcpPieceStart{ETcpCut::SkipBlock, kTcpSkipBlockLength};
    // The length ends at byte 4, so fewer than five bytes cannot tell it.
    if (n < 5) return std::nullopt;
    bytes.seek(3);
    return STcpPieceStart{ETcpCut::Frame, bytes.u16le()};
}

}  // namespace zelvo
