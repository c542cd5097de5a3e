#pragma once
// When a host connection that ended (its peer stopped sending, or its framing
// was lost) closes. It stays open while the frames it sent before run, those
// that wait for their turn or the device included, and the jobs its commands
// posted to the worker pool, and their answers are written, then closes once
// nothing is left to send. A host that half-closed and reads hears the
// answers of everything it sent, however long the service keeps it waiting
// and however slowly it reads: its bound counts only while nothing of it
// waits for the service, from the moment the last of it ran or its output
// last moved. It goes earlier when its frames wait for the device and a
// newcomer needs its place; one whose place a newcomer needs has its bound
// counted from its end, and one that does not read (its output waits and
// nothing of it left for the socket for the unread bound) goes, whatever
// still waits. The loop looks again after the wait this says, or sooner
// when its output drains.
// Thread-safety: stateless; call from any thread.
#include <cstddef>
#include <cstdint>

namespace zelvo {

// The answers of a frame leave the output path this long after it ran, at most.
inline constexpr std::int64_t kTcpEndAnswersNs = 500'000'000;
// Past this after its end, or after the last of it ran while its host still
// reads and nothing of it waits for the service, whatever it still has to
// run goes on without it.
inline constexpr std::int64_t kTcpEndLingerNs = 3'000'000'000;
// Past this with its answers waiting and none of them leaving, its host does
// not read: the silence an open host is allowed. A host that reads slowly
// frees its socket's bytes in steps of its TCP's window, seconds apart.
inline constexpr std::int64_t kTcpEndUnreadNs = 10'000'000'000;
// The shortest wait for answers due.
inline constexpr std::int64_t kTcpEndPollNs = 20'000'000;
// Between two looks while something of it waits that tells the loop nothing
// as it moves (its socket's unacknowledged bytes shrinking, a job ending):
// often enough for the bounds above. Output that drains wakes the loop itself.
inline constexpr std::int64_t kTcpEndLookNs = 250'000'000;

struct STcpEndState {
    bool held = false;          // its frames wait for the device's backlogs
    bool placeWanted = false;   // a newcomer would be turned away without its place
    std::int64_t nowNs = 0;     // steady clock, as the times below
    std::int64_t endBeganNs = 0;
    std::int64_t lastFrameNs = 0;  // its last frame ran
    bool framesWaiting = false;  // for their turn, or held
    // Jobs its commands posted to the worker pool run or wait: their
    // answers may still come.
    bool jobsRunning = false;
    std::int64_t lastJobEndedNs = 0;
    std::size_t unsent = 0;  // output not sent and input not read
    std::size_t output = 0;  // of it, output not sent
    // Bytes of its output last left for the socket, or its output began to
    // wait from empty.
    std::int64_t outputMovedNs = 0;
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
