#pragma once
// Who hears that a host connection ended (closed by its peer, failed, silent
// past its heartbeat, or taken out of the client map). Listeners are added
// once, at start-up, and called in the order added, no lock held while they
// run; a connection may be told more than once.
// Thread-safety: any thread.
#include <functional>

#include "core/STcpClientContext.h"

namespace zelvo {

void addTcpEndListener(std::function<void(TcpClientHandle)> listener);
void tellTcpEnd(TcpClientHandle handle);

}  // namespace zelvo
