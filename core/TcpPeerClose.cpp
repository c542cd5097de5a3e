/*
 * Asks the kernel with one zero-timeout poll, which never blocks, how the connection stands; the
 * other checks here build on that answer.
 */
#include "core/TcpPeerClose.h"

#include <poll.h>

namespace zelvo {

SPeerEnd peerEnd(int fd) {
    if (fd < 0) return {};
    // POLLHUP and POLLERR are reported unasked.
    pollfd watch{fd, POLLRDHUP, 0};
    if (::poll(&watch, 1, 0) != 1) return {};
    const bool failed = (watch.revents & (POLLHUP | POLLERR)) != 0;
    return {failed || (watch.revents & POLLRDHUP) != 0, failed};
}

bool peerHasClosed(int fd) { return peerEnd(fd).closed; }

bool peerHasFailed(int fd) { return peerEnd(fd).failed; }

bool holdsAddressPlace(bool ending, bool usable, int fd) { return !ending && usable && !peerHasClosed(fd); }

}  // namespace zelvo
