#pragma once
// The look through a paused connection's stream past its buffer, for the
// heartbeats its host sent behind the frames that wait (core/HeartbeatAnswers.h
// has the rules: when a connection is watched, the spacing of its looks, the
// budget of them all, and which heartbeats are fresh). The first look of a
// pause copies the stream from where the cut stands: the start of a frame in
// the buffer, what the buffered event took, then what the socket holds,
// peeked, never taken. While the pause lasts, the socket's peek offset keeps
// where each look stopped, so the next peeks only what came since and walks
// on from there (core/TcpAheadScan.h): a host whose socket stays full costs a
// look what it sent anew, not the whole queue again.
// Thread-safety: the loop thread only.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/HeartbeatAnswers.h"
#include "core/STcpClientContext.h"

namespace zelvo {

// Copies the connection's stream past its waiting frames into `scratch`,
// which only grows (to what one socket holds): growing it per look
// zero-filled every byte before the copy wrote it. The bytes copied.
std::span<const std::uint8_t> copyStreamAhead(const STcpClientContext& context, std::vector<std::uint8_t>& scratch);

class TcpLookAhead {
public:
    struct SLook {
        std::int64_t waitNs = 0;     // above zero: nothing looked at, look again after it
        std::size_t heartbeats = 0;  // to answer now
        std::size_t looked = 0;      // bytes copied, counted in the budget
    };
    // A look at the connection at `nowNs` (steady clock), while it is watched.
    SLook look(STcpClientContext& context, std::int64_t nowNs);

    // The pause ends (its reads go on, or it ends): the next look begins
    // again from the cut.
    static void endLooks(STcpClientContext& context);

private:
    AheadLookBudget m_budget;             // of every look ahead
    std::vector<std::uint8_t> m_scratch;  // the bytes a look reads, up to one socket's
};

}  // namespace zelvo
