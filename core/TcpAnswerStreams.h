#pragma once
// The pump of a host connection's long answers (ITcpAnswerStream, such as a
// file read): each is framed, one after the other, only while the
// connection's unsent output is below the high mark, and again once it
// drained to the low mark, so no answer is ever held whole in memory and a
// host that reads slowly costs at most the high mark of output. The pump
// writes no more than the high mark a turn: a reader as fast as the loop
// would otherwise keep the loop on one connection.
// Thread-safety: whatever guards the connection's streams (the loop's map mutex).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "core/STcpClientContext.h"

namespace zelvo {

inline constexpr std::size_t kTcpStreamLowMark = 32 * 1024;
inline constexpr std::size_t kTcpStreamHighMark = 128 * 1024;

enum class ETcpWrite { Written, Failed, OverLimit };

// A connection's output as the pump sees it.
class ITcpAnswerOutput {
public:
    virtual ~ITcpAnswerOutput() = default;
    // Bytes written and not sent yet.
    virtual std::size_t unsent() = 0;
    // Writes `bytes`; `pending` is what is unsent after it.
    virtual ETcpWrite write(std::span<const std::uint8_t> bytes, std::size_t& pending) = 0;
    // The pump should run again on a later turn of the loop: the output
    // took everything at once, so no draining of it will call back.
    virtual void pumpLater() = 0;
};

// The long answers waiting over the usable host connections, and how many
// connections hold some.
struct STcpStreamsInAll {
    std::size_t streams = 0;
    std::size_t holders = 0;
};
// Whether a connection with `own` long answers waiting runs no more frames
// that may start another: at `perClient`, or, with `inAll` or more waiting
// over every connection, while it holds at least the mean share of them. Its
// frames wait, never dropped, and go on as its answers go out: a host that
// reads gets every answer; one that does not costs at most its share.
bool tcpStreamsHoldFrames(std::size_t own, const STcpStreamsInAll& all, std::size_t perClient, std::size_t inAll);

// Frames the streams, oldest first, into `output` up to the high mark,
// `scratch` holding one piece at a time. Finished streams leave the queue; a
// write that fails ends them all (its result is returned, `pending` the
// output then unsent).
ETcpWrite pumpAnswerStreams(std::deque<std::unique_ptr<ITcpAnswerStream>>& streams, ITcpAnswerOutput& output,
                            std::vector<std::uint8_t>& scratch, std::size_t& pending);

}  // namespace zelvo
