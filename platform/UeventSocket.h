#pragma once
// Where the kernel's hot-plug messages ("add@/devices/.../block/sda", a zero
// byte, then key=value fields) come from. On the device: a netlink socket for
// kernel object events (multicast group 1, 16 MiB receive buffer), taking
// only what the kernel itself sends. On a PC data root the PC's own disks are
// not the device's: the messages come as datagrams to the local socket
// "<root>/platform/uevent.sock" (mode 0600, only this user's messages are
// taken), and "<root>/proc/mounts" stands for the mount table (made empty
// when missing). Everything after the receive is the same.
// No state; thread-safe.
#include <string>
#include <sys/types.h>

namespace platform {

struct UeventSocketResult {
    int fd = -1;
    // On failure: the step that failed ("socket" or "bind") and its errno.
    const char* failedStep = nullptr;
    int error = 0;
};

UeventSocketResult openUeventSocket();

// Receives one message into `buffer` as a zero-terminated text of at most
// capacity - 1 bytes. Returns the bytes received, 0 for a message that was
// not from the kernel (or, on a PC root, from another user) and is dropped,
// and -1 on a receive error (errno set).
ssize_t receiveUevent(int fd, char* buffer, size_t capacity);

// The PC root's local socket path ("" on the device).
std::string pcUeventSocketPath();

// On a PC root: creates an empty "<root>/proc/mounts" when there is none.
void preparePcMountTable();

}  // namespace platform
