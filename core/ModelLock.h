#pragma once
// The one lock of the device model. Frames reach the host parser from the main
// thread and the UDP thread, and pool jobs, service threads and the FPGA status
// steps write the model too; each of them holds this lock around its whole
// piece of work on the model (recursive, so a handler may call helpers that
// take it again). Never wait on another thread while holding it.
#include <mutex>

namespace zelvo {

std::recursive_mutex& modelMutex();

using ModelLock = std::lock_guard<std::recursive_mutex>;

}  // namespace zelvo
