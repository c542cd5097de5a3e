#pragma once
// The answers to a host's heartbeats (8 bytes starting 99 99 00 08) and the
// count of those it sent past what a paused connection's buffer holds. The
// loop answers every heartbeat as it is cut, and while reads pause it looks
// past the buffer so a host whose frames wait still hears back; a heartbeat
// answered that way is not answered again when the cut reaches it.
// Thread-safety: stateless; call from any thread.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelvo {

// The answer to a heartbeat: the heartbeat itself, its tail zeroed.
inline constexpr std::uint8_t kHostHeartbeatAnswer[8] = {0x99, 0x99, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};

// Appends `count` answers, for one write however many heartbeats a read held.
void appendHeartbeatAnswers(std::vector<std::uint8_t>& out, std::size_t count);

// The heartbeats in `ahead`, the host's stream from where the cut stands (the
// start of a frame, then whatever follows it), its first `skipOwed` bytes the
// rest of a stale piece that is dropped as it comes.
std::size_t countHeartbeatsAhead(std::span<const std::uint8_t> ahead, std::size_t skipOwed);

// Of `seen` heartbeats counted ahead, those not answered by an earlier look;
// `answered` (the connection's count) becomes `seen`.
std::size_t freshHeartbeatsAhead(std::size_t seen, std::size_t& answered);

}  // namespace zelvo
