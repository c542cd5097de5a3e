#pragma once
// Gives the memory the allocator holds free back to the system. A large job
// (a save of every screen, a backlog of FPGA frames, an upgrade) frees its
// memory in pieces between longer-lived ones, and the allocator keeps those
// pages resident.
//
// Giving them back walks every free list under the allocator's locks: tens
// to hundreds of milliseconds after a large job, during which any thread that
// allocates waits, the host loop among them. So a request is only noted, and
// one walk is made for all the requests of a job once the FPGA's parameter
// link has been quiet for a moment (`kQuietPeriod` without a frame sent):
// between the frames of a long job the loop keeps answering the hosts at once.
// Thread-safe; the walk runs on a thread of its own, started by the first
// request.
#include <chrono>
#include <functional>

namespace zelvo {

inline constexpr std::chrono::milliseconds kQuietPeriod{1000};

// Asks for the freed memory to go back once the parameter link is quiet.
void releaseFreedMemory();

// Notes work on the parameter link: a release waits until kQuietPeriod after
// the last note. Cheap: called for every frame the link sends.
void noteOutputWork();

// Tests: what a release does instead of trimming the heap (empty: trims again),
// and the quiet period.
void setMemoryReleaseForTesting(std::function<void()> release, std::chrono::milliseconds quiet = kQuietPeriod);

}  // namespace zelvo
