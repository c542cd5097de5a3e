#pragma once
// Which of a host connection's waiting frames one turn of the loop runs. A
// turn runs at most kTcpFramesPerTurn frames and starts none once kTcpTurnNs
// went on them (its first always runs); an asking turn runs only frames that
// ask. A frame whose command adds to the device's backlogs waits, read but
// not run, while its sender's earlier work holds it (core/Backlog.h).
// Thread-safety: the context's loop thread only.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/Backlog.h"
#include "core/STcpClientContext.h"

namespace zelvo {

inline constexpr std::size_t kTcpFramesPerTurn = 16;
inline constexpr std::int64_t kTcpTurnNs = 5'000'000;

// A frame whose command never queued anything for the device (a probe, a read).
bool frameOnlyAsks(std::span<const std::uint8_t> frame);

// A block read, whose only outcome is its answer: the frames of a peer that
// is gone (core/TcpClientMap.h, closing) still run, but not these, which
// would cost the device their reads for an answer nobody takes.
bool frameOnlyReadsBlock(std::span<const std::uint8_t> frame);

// Whether the frame must wait for what `sender`'s earlier commands left in
// the device's backlogs. A frame that only asks never waits.
bool frameWaitsForBacklog(BacklogSender* sender, std::span<const std::uint8_t> frame);

// Whether the connection's turn (turnFrames run so far, ending at
// turnEndsNs, asking or not) stops before `frame`, at `nowNs`.
bool turnStopsBefore(const STcpClientContext& context, std::int64_t nowNs, std::span<const std::uint8_t> frame);

}  // namespace zelvo
