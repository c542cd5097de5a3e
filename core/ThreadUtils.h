#pragma once
// Scheduling and naming of the calling thread; every thread of the service
// uses them. Both act on the calling thread only.
#include <string>

namespace zelvo {

// SCHED_FIFO with the given priority, keeping the other scheduling parameters.
// A failure (no privilege on a PC) is logged and the thread goes on as it is.
void setThreadPriority(int priority);

// Names the thread with the first 15 characters of `name` (the system limit);
// a failure is logged and the thread stays unnamed.
void setThreadName(const std::string& name);

// The calling thread's name as the system reports it ("" when unknown).
std::string getThreadName();

}  // namespace zelvo
