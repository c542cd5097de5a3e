#include "core/TcpPeerClose.h"

#include <poll.h>

namespace zelvo {

bool peerHasClosed(int fd) {
    if (fd < 0) return false;
    pollfd watch{fd, POLLRDHUP, 0};
    return ::poll(&watch, 1, 0) == 1 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool peerHasFailed(int fd) {
    if (fd < 0) return false;
    pollfd watch{fd, 0, 0};
    return ::poll(&watch, 1, 0) == 1 && (watch.revents & (POLLHUP | POLLERR)) != 0;
}

bool holdsAddressPlace(bool ending, bool usable, int fd) { return !ending && usable && !peerHasClosed(fd); }

}  // namespace zelvo
