/*
 * Opens the datagram socket that hot-plug messages arrive on and receives them one at a time. The
 * root decides between a netlink and a local socket when opening; receiving needs only the
 * descriptor, because it tells the two apart by the sender's address family. Both kinds check who
 * sent a message, and a dropped one returns 0, so a caller must not take 0 for an end of input.
 */
#include "platform/UeventSocket.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/DeviceRoot.h"

namespace platform {
namespace {

constexpr int kReceiveBuffer = 16 * 1024 * 1024;
constexpr unsigned kKernelEventGroup = 1;

// Reads errno before close can change it, so call it straight after the failing step. Pass -1 when
// there is no socket to close; the result's fd stays -1.
UeventSocketResult failed(const char* step, int fd) {
    UeventSocketResult result;
    result.failedStep = step;
    result.error = errno;
    if (fd >= 0) ::close(fd);
    return result;
}

UeventSocketResult openNetlink() {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return failed("socket", -1);
    const int size = kReceiveBuffer;
    // Needs privileges; without them the default buffer serves.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // A port id can be bound once per netlink protocol, so a second open in this process fails at
    // bind while the first socket still holds the id.
    address.nl_pid = static_cast<__u32>(::getpid());
    address.nl_groups = kKernelEventGroup;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return failed("bind", fd);
    UeventSocketResult result;
    result.fd = fd;
    return result;
}

UeventSocketResult openLocal() {
    const std::string path = pcUeventSocketPath();
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed("socket", -1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating zero must both fit: with the 108-byte sun_path of Linux, 107
    // characters is the longest path accepted.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return failed("bind", fd);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    std::error_code ec;
    // Errors here and from unlink are not checked, since bind then fails on the missing directory
    // or the remaining file and reports it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    ::unlink(path.c_str());  // left by an earlier run
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return failed("bind", fd);
    if (::chmod(path.c_str(), 0600) != 0) return failed("bind", fd);
    // Makes the kernel attach the sender's credentials to each datagram. Without them
    // receiveUevent drops the message.
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    UeventSocketResult result;
    result.fd = fd;
    return result;
}

}  // namespace

std::string pcUeventSocketPath() { return isPcRoot() ? dataRoot() + "/platform/uevent.sock" : std::string(); }

UeventSocketResult openUeventSocket() { return isPcRoot() ? openLocal() : openNetlink(); }

ssize_t receiveUevent(int fd, char* buffer, size_t capacity) {
    // With a capacity of 0, capacity - 1 below would wrap to a huge length.
    if (capacity == 0) {
        errno = EINVAL;
        return -1;
    }
    std::memset(buffer, 0, capacity);
    // One byte is held back for the terminator: a capacity of 2048 takes at most 2047 bytes, and
    // the rest of a longer datagram is lost.
    iovec io{buffer, capacity - 1};
    // Room for one credentials message, aligned because it is read through cmsghdr pointers.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    sockaddr_storage sender{};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(fd, &message, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    buffer[static_cast<size_t>(n) < capacity ? n : capacity - 1] = '\0';
    if (sender.ss_family == AF_NETLINK) {
        // Port id 0 is the kernel; anything else is a process pretending.
        return reinterpret_cast<const sockaddr_nl*>(&sender)->nl_pid == 0 ? n : 0;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
        ucred credentials{};
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        // Accepts the process's own user and root; a message from another user is dropped.
        return credentials.uid == ::getuid() || credentials.uid == 0 ? n : 0;
    }
    return 0;
}

void preparePcMountTable() {
    if (!isPcRoot()) return;
    const std::string path = devicePath("/proc/mounts");
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Append mode creates the file without emptying one that appeared since the check above.
    std::ofstream(path, std::ios::app);
}

}  // namespace platform
