#pragma once
// When a host connection that ended (its peer stopped sending, or its framing
// was lost) closes. It stays open while the frames it sent before run, those
// that wait for the device included, and their answers are written, then
// closes once nothing is left to send. It goes earlier when its frames wait
// for the device and a newcomer needs its place, or once nothing of it ran
// for a bound while its host read its answers (from its end, once they pile
// up unread). The loop looks again after the wait this says.
// Thread-safety: stateless; call from any thread.
#include <cstddef>
#include <cstdint>

namespace zelvo {

// The answers of a frame leave the output path this long after it ran, at most.
inline constexpr std::int64_t kTcpEndAnswersNs = 500'000'000;
// Past this after its end, or after its last frame ran while its host still
// reads, whatever it still has to run goes on without it.
inline constexpr std::int64_t kTcpEndLingerNs = 3'000'000'000;
inline constexpr std::int64_t kTcpEndPollNs = 20'000'000;  // while its output drains
// From this much output unsent the host is taken not to read its answers:
// its bound counts from its end, whatever still runs.
inline constexpr std::size_t kTcpEndUnreadOutput = 128 * 1024;

struct STcpEndState {
    bool held = false;          // its frames wait for the device's backlogs
    bool placeWanted = false;   // a newcomer would be turned away without its place
    std::int64_t nowNs = 0;     // steady clock, as the times below
    std::int64_t endBeganNs = 0;
    std::int64_t lastFrameNs = 0;  // its last frame ran
    bool framesWaiting = false;
    std::size_t unsent = 0;  // output not sent and input not read
    std::size_t output = 0;  // of it, output not sent
    bool streaming = false;  // long answers under way
};

struct STcpEndStep {
    enum class EKind {
        Gone,   // its descriptor and place go now; its frames still run
        Wait,   // look again after `afterNs`
        Close,  // nothing left to send: it closes
    };
    EKind kind = EKind::Wait;
    std::int64_t afterNs = 0;
    bool overdue = false;  // gone for its bound, not for its place
};

STcpEndStep nextEndStep(const STcpEndState& state);

}  // namespace zelvo
