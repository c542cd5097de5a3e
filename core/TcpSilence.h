#pragma once
// When a host connection has gone quiet, as its two timers see it. A piece of
// a frame the host began and left unfinished goes stale once nothing came for
// kTcpStaleAfterNs; a connection that neither read nor sent for its heartbeat
// interval times out, unless it waits for us (its frames wait to run, or its
// commands' work for the device). The loop arms the timers as these say.
// Thread-safety: stateless; a context is looked at on its loop thread only.
#include <cstdint>

#include "core/STcpClientContext.h"

namespace zelvo {

// Bytes left from a read this long ago, with nothing received since, belong
// to a frame the host stalled in: that frame is dropped, the rest of it too.
inline constexpr std::int64_t kTcpStaleAfterNs = 1'001'000'000;

// A heartbeat timer that fires this much later than it was meant to tells
// that the loop was away (a busy or stopped process): the host, which could
// not be heard meanwhile, has kTcpStaleAfterNs more before it is judged.
inline constexpr std::int64_t kTcpLoopAwayNs = 500'000'000;

// Whether the start of a piece waits for its rest, so its stale timer runs.
// While reads pause it waits for us, not for the host.
bool waitsForRestOfPiece(const STcpClientContext& context);

// What the stale timer does when it fires.
enum class ETcpStaleStep {
    Nothing,   // a gone peer's, or no piece waits for its rest
    CheckEnd,  // the connection ended: the timer looks at its end
    // The piece may be stale: when more bytes came meanwhile (the loop was
    // busy) the read that takes them decides again; else it goes.
    Look,
};
ETcpStaleStep staleStep(const STcpClientContext& context);

// Whether the host waits for us rather than being silent: its frames wait to
// run, or the work of its commands still waits for the device.
bool waitsForUs(const STcpClientContext& context);

// What the heartbeat timer does when it fires at `nowNs` (steady clock).
struct STcpSilenceStep {
    bool timedOut = false;
    bool touch = false;        // it waits for us: its silence starts anew
    std::int64_t afterNs = 0;  // not timed out: the timer fires again after this
    std::int64_t lastNs = 0;   // its last word, for the log
    bool graced = false;       // the moment a late timer gives, once for each silence
};
// Its silence counts from its last word, or from when the last of its work
// stopped making it wait for us, whichever came later; a timer that fired
// late (the loop was away) first gives the host a moment to be heard, once
// for each silence (the caller keeps it in gracedLastNs). A connection that
// ended never times out: its host can send no more, and the end's bounds
// (core/TcpConnectionEnd.h) judge it.
STcpSilenceStep heartbeatStep(const STcpClientContext& context, std::int64_t nowNs);

}  // namespace zelvo
