#include "core/TcpReceiveBuffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/TcpFrameCutter.h"

namespace zelvo {

STcpInputCut cutReceivedInput(STcpClientContext& c) {
    if (c.skipOwed > 0) {
        const std::size_t uncut = c.writePos - c.cutEnd;
        const std::size_t skip = std::min(c.skipOwed, uncut);
        std::memmove(c.buffer.data() + c.cutEnd, c.buffer.data() + c.cutEnd + skip, uncut - skip);
        c.writePos -= skip;
        c.skipOwed -= skip;
    }
    // Whole frames gather behind those already waiting; heartbeats and
    // skipped blocks between them are taken out.
    std::size_t keep = c.cutEnd;
    STcpInputCut cut;
    const auto result = cutTcpFrames(
        std::span<const std::uint8_t>(c.buffer.data() + c.cutEnd, c.writePos - c.cutEnd),
        [&](ETcpCut kind, std::span<const std::uint8_t> piece) {
            if (kind == ETcpCut::Heartbeat) {
                // One answered while the reads paused is not answered again.
                if (c.heartbeatsAhead > 0) {
                    --c.heartbeatsAhead;
                } else {
                    ++cut.heartbeats;
                }
            } else if (kind == ETcpCut::Frame) {
                // Only bytes already cut lie below `keep`.
                std::memmove(c.buffer.data() + keep, piece.data(), piece.size());
                keep += piece.size();
            }
        });
    const std::size_t uncut = c.cutEnd + result.consumed;
    std::memmove(c.buffer.data() + keep, c.buffer.data() + uncut, c.writePos - uncut);
    c.writePos = keep + (c.writePos - uncut);
    c.cutEnd = keep;
    // A bad length leaves no way to tell where the next frame starts. (A
    // full buffer always holds a whole frame, frames being at most half its
    // size.)
    if (result.badLength || (keep == 0 && c.writePos == c.buffer.size()))
        cut.framingLost = result.badLength.value_or(c.writePos);
    return cut;
}

void dropRunFrames(STcpClientContext& c, std::size_t ran) {
    std::memmove(c.buffer.data(), c.buffer.data() + ran, c.writePos - ran);
    c.writePos -= ran;
    c.cutEnd -= ran;
}

std::size_t refillFromUnread(STcpClientContext& c) {
    if (c.unreadPos >= c.unread.size() || c.writePos >= c.buffer.size()) return 0;
    const std::size_t n = std::min(c.unread.size() - c.unreadPos, c.buffer.size() - c.writePos);
    std::memcpy(c.buffer.data() + c.writePos, c.unread.data() + c.unreadPos, n);
    c.writePos += n;
    c.unreadPos += n;
    return n;
}

void keepOnlyWaitingFrames(STcpClientContext& c) {
    if (c.buffer.size() != STcpClientContext::kReceiveBufferSize) return;
    c.writePos = c.cutEnd;
    c.buffer.resize(c.cutEnd);
    c.buffer.shrink_to_fit();
}

SStaleDrop dropStalePiece(STcpClientContext& c) {
    const std::span<const std::uint8_t> stale(c.buffer.data() + c.cutEnd, c.writePos - c.cutEnd);
    const auto piece = tcpPieceStart(stale);
    c.writePos = c.cutEnd;
    SStaleDrop drop;
    drop.stalled = stale.size();
    if (!piece) {
        drop.kind = SStaleDrop::EKind::LengthUnknown;
        return drop;
    }
    drop.length = piece->length;
    if (piece->kind == ETcpCut::Frame && !isHostFrameLength(piece->length)) {
        drop.kind = SStaleDrop::EKind::BadLength;
        return drop;
    }
    c.skipOwed = piece->length - stale.size();
    return drop;
}

}  // namespace zelvo
