/*
 * Switches on libevent's locking once; concurrent first callers wait until it is done.
 */
#include "core/LibeventThreads.h"

#include <event2/thread.h>

#include <mutex>

namespace zelvo {

void enableLibeventThreads() {
    static std::once_flag once;
    std::call_once(once, [] { evthread_use_pthreads(); });
}

}  // namespace zelvo
