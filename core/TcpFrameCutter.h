#pragma once
// Cuts host frames out of the bytes buffered on one TCP connection of the host
// port. Pure logic over a byte span: the caller owns the buffer, answers
// heartbeats, dispatches frames and moves the rest to the buffer start.
// Thread-safety: stateless; call from any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace zelvo {

// Limits of the host port's framing.
inline constexpr std::size_t kTcpMinFrameLength = 16;
inline constexpr std::size_t kTcpMaxFrameLength = 16384;
inline constexpr std::size_t kTcpHeartbeatLength = 8;
// A block of this size that starts AA 44 is skipped whole; no host frame
// starts AA 44, so a shorter start waits for the rest of its block.
inline constexpr std::size_t kTcpSkipBlockLength = 262;

// Whether a length field names a host frame the service takes (TCP or UDP).
inline bool isHostFrameLength(std::size_t length) {
    return length >= kTcpMinFrameLength && length <= kTcpMaxFrameLength;
}

// The command a host frame carries, main type << 8 | sub-command (the
// digits of its class name); `frame` holds at least the 16-byte header.
inline std::uint32_t hostCommandCode(std::span<const std::uint8_t> frame) {
    return std::uint32_t{frame[1]} << 16 | std::uint32_t{frame[0]} << 8 | frame[2];
}

// What the backlogs (core/Backlog.h) count a frame's work against: its
// command code, and for a whole block read (01 00 00) its block code too,
// above the 24 bits of a command code. One block whose reads queue work (the
// thumbnail data) so leaves the reads of every other block mere asks. A part
// of a split frame shows no block: it counts as its command.
inline constexpr std::uint32_t kBlockReadCommand = 0x000100;
inline constexpr std::uint32_t kBlockReadKeys = std::uint32_t{1} << 24;
inline std::uint32_t backlogCommandKey(std::span<const std::uint8_t> frame) {
    const std::uint32_t code = hostCommandCode(frame);
    if (code != kBlockReadCommand || frame.size() < 10 || (frame[9] & 0x80)) return code;
    const std::size_t at = ((frame[9] & 0x01) ? 48 : 16) + 6;  // the block code, after the header
    if (frame.size() < at + 2) return code;
    return kBlockReadKeys | std::uint32_t{frame[at + 1]} << 8 | frame[at];
}

enum class ETcpCut {
    Heartbeat,  // 8 bytes starting 99 99 00 08: answer at once
    SkipBlock,  // 262 bytes starting AA 44: ignored
    Frame,      // one host frame, length from the little-endian field at bytes 3-4
};

struct STcpCutResult {
    std::size_t consumed = 0;  // bytes cut from the front
    // The length field, when it lies outside 16..16384: where the next frame
    // starts is lost, so the caller ends the connection and runs nothing of
    // what follows.
    std::optional<std::size_t> badLength;
    bool stopped = false;  // `holdBack` stopped the cut before a complete frame
};

// Cuts every complete piece from the front of `buffered`, calling `onCut` for
// each in order, and stops at the first incomplete one (or a bad length), or
// before a complete frame when `holdBack` (if given) says so for it: that
// frame and the rest stay in the buffer for a later cut.
STcpCutResult cutTcpFrames(std::span<const std::uint8_t> buffered,
                           const std::function<void(ETcpCut, std::span<const std::uint8_t>)>& onCut,
                           const std::function<bool(std::span<const std::uint8_t>)>& holdBack = {});

// The piece that `start` (fewer bytes than the whole piece) begins, as the
// cut would read it once complete: its kind and the length its start states
// (a frame's may lie outside 16..16384). None while too few bytes are there
// to tell (a frame's length field not yet whole).
struct STcpPieceStart {
    ETcpCut kind = ETcpCut::Frame;
    std::size_t length = 0;
};
std::optional<STcpPieceStart> tcpPieceStart(std::span<const std::uint8_t> start);

}  // namespace zelvo
