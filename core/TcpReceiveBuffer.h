#pragma once
// The receive buffer of a host port connection (STcpClientContext::buffer):
// [0, cutEnd) whole frames waiting for their turn, in order, and
// [cutEnd, writePos) the start of the next piece. These are its rules: what a
// read adds is cut behind the frames waiting (heartbeats counted and taken
// out, skipped blocks dropped, the rest of a stale piece dropped as it comes),
// frames that ran leave the front, a piece that stalled goes, and what a
// gone peer left unread follows as room is made. No socket:
// the loop reads into the buffer, answers the heartbeats and runs the frames.
// Thread-safety: the context's loop thread only.
#include <cstddef>
#include <optional>

#include "core/STcpClientContext.h"

namespace zelvo {

struct STcpInputCut {
    // Heartbeats to answer now (those answered ahead while reads paused are
    // not counted again).
    std::size_t heartbeats = 0;
    // The stream lost its framing: a length field outside the limits, or a
    // full buffer without a whole frame. Its length, for the log; nothing
    // past the frames waiting may be cut or run.
    std::optional<std::size_t> framingLost;
};

// Cuts what was read after the frames waiting.
STcpInputCut cutReceivedInput(STcpClientContext& context);

// The first `ran` bytes of the frames waiting ran: they leave the buffer.
void dropRunFrames(STcpClientContext& context, std::size_t ran);

// A gone peer's bytes not read into the buffer yet (`unread` from
// `unreadPos`) follow into it as far as it has room; the bytes moved.
std::size_t refillFromUnread(STcpClientContext& context);

// Nothing more comes from a gone peer: the start of a piece never finished
// goes, and the buffer keeps only the frames left to run (once).
void keepOnlyWaitingFrames(STcpClientContext& context);

// The start of a piece stalled (the host sent nothing more for a while): its
// bytes go. The host's stream goes on with the rest of that piece, never a
// new frame, so the rest is owed as skipped bytes; when its length cannot be
// told, or is outside the limits, the stream cannot be cut again.
struct SStaleDrop {
    enum class EKind { RestSkipped, LengthUnknown, BadLength };
    EKind kind = EKind::RestSkipped;
    std::size_t stalled = 0;  // bytes dropped
    std::size_t length = 0;   // the piece's stated length
};
SStaleDrop dropStalePiece(STcpClientContext& context);

}  // namespace zelvo
