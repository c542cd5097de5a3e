#pragma once
// The walk through what a paused connection's host sent past its buffer,
// kept from one look to the next of the same pause: each look walks only the
// bytes that came since, not the whole stream again (core/TcpLookAhead.h).
// It cuts as the frame cutter does (core/TcpFrameCutter.h), from a piece's
// start, and counts the heartbeats it completes.
// Thread-safety: none; the loop thread's.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zelvo {

class TcpAheadScan {
public:
    // A walk from a piece's start, its first `skip` bytes dropped (the rest
    // of a stale piece, dropped as it comes).
    explicit TcpAheadScan(std::size_t skip = 0) : m_skip(skip) {}
    // Walks `bytes`, which follow what it walked before; the heartbeats
    // completed in them.
    std::size_t feed(std::span<const std::uint8_t> bytes);

private:
    std::size_t m_skip = 0;     // bytes still to pass of the piece under way
    bool m_heartbeat = false;   // that piece is a heartbeat
    bool m_lost = false;        // a length outside the framing: nothing more is counted
    std::array<std::uint8_t, 8> m_head{};  // a piece's first bytes, until its length is told
    std::size_t m_headSize = 0;
};

}  // namespace zelvo
