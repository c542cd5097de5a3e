#pragma once
// Gives the memory the allocator holds free back to the system. A large job
// (a save of every screen, a backlog of FPGA frames) frees its memory in
// pieces between longer-lived ones, and the allocator keeps those pages
// resident; called once such a job has ended. Costs a walk of the free
// lists: not for every small job. Thread-safe.
namespace zelvo {

void releaseFreedMemory();

}  // namespace zelvo
