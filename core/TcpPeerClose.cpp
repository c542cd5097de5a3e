#include "core/TcpPeerClose.h"

#include <poll.h>
#include <sys/ioctl.h>

namespace zelvo {

bool peerHasClosed(int fd) {
    if (fd < 0) return false;
    pollfd watch{fd, POLLRDHUP, 0};
    return ::poll(&watch, 1, 0) == 1 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool peerClosedWithNothingUnread(int fd, std::size_t buffered) {
    if (!peerHasClosed(fd)) return false;
    int unread = 0;
    return buffered == 0 && ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
}

bool holdsAddressPlace(bool ending, bool usable, int fd, std::size_t buffered) {
    return !ending && usable && !peerClosedWithNothingUnread(fd, buffered);
}

}  // namespace zelvo
