#pragma once
// The FPGA LAN link's queue as tests wait for it: frames a case queued must
// be out before its record is read or the next case starts.
#include <chrono>
#include <initializer_list>

#include "tests/support/HostClient.h"

namespace zelvotest {

// Waits until the running application's LAN output thread has written every
// frame queued so far (none pending and no pass under way: a pass leaves the
// queue before its frames go out), for as long as its count or the frames the
// emulated FPGA took still move (a loaded machine may keep it full for longer
// than any pause); each of
// `hosts` heartbeats meanwhile. True at once without an application or a LAN
// thread; false, with a test failure naming the frames left, once nothing
// moved for `stall`.
bool waitForLanQueueEmpty(std::initializer_list<TcpHostClient*> hosts = {},
                          std::chrono::milliseconds stall = std::chrono::seconds(120));

}  // namespace zelvotest
