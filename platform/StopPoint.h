#pragma once
// Named points inside multi-step file work (an install) where a test may stop
// the process, to kill it there: on a PC data root, a point whose name the
// file "<root>/platform/stop-at" holds renames that file to "stop-at.reached"
// and stops the process (SIGSTOP). On the device, or with no such file, a
// point costs one failed open. Any thread.
namespace platform {

void stopPoint(const char* name);

}  // namespace platform
