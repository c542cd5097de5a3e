#pragma once
// The output of a host connection, its buffered event. A write goes straight
// to the socket when nothing waits before it, without a loop turn for it;
// what the socket does not take, and any error, is left to the buffered
// event. A host that stops reading may leave at most a limit unsent: past it
// the connection must close, so its answers cannot grow without bound.
// Thread-safety: the buffered event's own lock is taken; the loop writes
// under its map mutex, which keeps the buffered event alive.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/TcpAnswerStreams.h"

struct bufferevent;

namespace zelvo {

inline constexpr std::size_t kTcpOutputLimit = 2 * 1024 * 1024;
// Answers unsent over every host connection: past it, the connections that
// hold the larger shares of it run no more frames (their reads wait, as a
// held host's do) until it drains, so hosts that do not read cannot take the
// device's memory 2 MiB at a time; a host that reads goes on.
inline constexpr std::size_t kTcpOutputInAllBound = 32 * 1024 * 1024;

// The unsent output of every host connection, and how many hold some.
struct STcpOutputInAll {
    std::size_t bytes = 0;
    std::size_t holders = 0;
};
STcpOutputInAll tcpOutputInAll();
// A connection's unsent output went from `before` to `after` bytes (any
// thread; called as its output buffer changes, and with `after` 0 as it is freed).
void countTcpOutput(std::size_t before, std::size_t after);
// Whether a connection with `own` bytes unsent runs no more frames now: past
// `bound` in all, one holding at least the mean share waits.
bool tcpOutputHoldsFrames(std::size_t own, const STcpOutputInAll& all, std::size_t bound = kTcpOutputInAllBound);

// Writes `bytes`; `pending` is what is unsent after it. OverLimit once more
// than `limit` is unsent (the bytes are written all the same), else Failed
// when the buffered event refused them.
ETcpWrite writeTcpOutput(bufferevent* bev, std::span<const std::uint8_t> bytes, std::size_t& pending,
                         std::size_t limit = kTcpOutputLimit);
// Bytes written and not sent yet.
std::size_t unsentTcpOutput(bufferevent* bev);
// Bytes the socket `fd` took and its peer did not acknowledge yet (0 when
// it cannot tell).
std::size_t unackedTcpOutput(int fd);
// The write callback runs on a later loop turn, whatever the watermarks.
void pumpTcpOutputLater(bufferevent* bev);
// Logs a connection closed for its unsent output (`pending` bytes).
void logTcpOutputOverLimit(const std::string& peer, std::size_t pending);

// A connection's output as the answer-stream pump sees it; its writes go
// through `write` (the loop's, which closes a connection past the limit).
class TcpAnswerOutput final : public ITcpAnswerOutput {
public:
    using Write = std::function<ETcpWrite(std::span<const std::uint8_t> bytes, std::size_t& pending)>;
    TcpAnswerOutput(bufferevent* bev, Write write) : m_bev(bev), m_write(std::move(write)) {}
    std::size_t unsent() override { return unsentTcpOutput(m_bev); }
    ETcpWrite write(std::span<const std::uint8_t> bytes, std::size_t& pending) override {
        return m_write(bytes, pending);
    }
    void pumpLater() override { pumpTcpOutputLater(m_bev); }

private:
    bufferevent* m_bev;
    Write m_write;
};

}  // namespace zelvo
