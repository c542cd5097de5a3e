#pragma once
// The answers to a host's heartbeats (8 bytes starting 99 99 00 08) and the
// count of those it sent past what a paused connection's buffer holds. The
// loop answers every heartbeat as it is cut, and while reads pause it looks
// past the buffer so a host whose frames wait still hears back; a heartbeat
// answered that way is not answered again when the cut reaches it. The
// looks are taken only while they are needed, and spaced.
// Thread-safety: stateless; a context is looked at on its loop thread only.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/STcpClientContext.h"

namespace zelvo {

// A paused connection's bytes past its buffer are looked through at most
// this often: each look copies what its socket took since the last one.
inline constexpr std::int64_t kAheadLookNs = 20'000'000;

// Whether what the host sends past the buffer is watched: while reads pause,
// held or not, its heartbeats lie behind everything it sent before them, and
// with tens of KiB queued in its socket the cut would reach them only after
// many rounds of its turns. Looks are spaced (kAheadLookNs), so a copy of the
// socket's bytes costs at most one per interval.
bool watchesAhead(const STcpClientContext& context);

// How long before the next look may be taken (steady clock); 0: now.
std::int64_t aheadLookWaitNs(std::int64_t nowNs, std::int64_t lastLookNs);

// What the looks of every paused connection together may copy, a second: a
// flood of paused connections whose sockets each hold hundreds of KiB would
// keep the loop copying and cutting them, and every turn (another host's
// probe with them) would starve. One paused connection looked at every
// kAheadLookNs with a full socket stays within it.
inline constexpr std::int64_t kAheadLookBytesPerSecond = 32 * 1024 * 1024;
// What looks may copy at once after a quiet while.
inline constexpr std::int64_t kAheadLookBurstBytes = 1024 * 1024;

// The loop's budget of bytes looked at ahead. A look always completes and may
// leave the budget owing; the next waits until that is paid back.
// Thread-safety: the loop thread's only.
class AheadLookBudget {
public:
    // How long before a look may be taken (steady clock); 0: now.
    std::int64_t waitNs(std::int64_t nowNs);
    // A look at `nowNs` copied `bytes`.
    void spend(std::int64_t nowNs, std::size_t bytes);

private:
    void refill(std::int64_t nowNs);

    std::int64_t m_bytes = kAheadLookBurstBytes;  // may be below zero: owed
    std::int64_t m_lastNs = 0;
    bool m_started = false;
};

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
