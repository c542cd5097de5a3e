/*
 * Makes a folder look like a hot-plugged disk by rewriting the mount table under the root and
 * sending uevent datagrams to a socket there. The table file itself is the state: mount() and
 * unmount() both start from its current lines. plug() and pull() change the table before they
 * send, so a service woken by the message already finds it up to date.
 */
#include "tests/support/UDiskPlug.h"

#include "tests/support/TestSupport.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>

namespace zelvotest {

namespace {

std::string mountsPath(const std::string& root) { return root + "/proc/mounts"; }


}  // namespace

// m_folder is built from the members, not the moved-from parameters, so m_root and m_label must
// stay declared before it.
UDiskPlug::UDiskPlug(std::string root, std::string label)
    : m_root(std::move(root)), m_label(std::move(label)), m_folder(m_root + "/mnt/media_rw/" + m_label) {
    std::filesystem::create_directories(m_folder);
    std::filesystem::create_directories(m_root + "/proc");
}

void UDiskPlug::mount() {
    writeFile(mountsPath(m_root), otherMounts() + "/dev/block/vold/public:8,1 " + mountPoint() +
                                      " vfat rw,dirsync,nosuid,nodev 0 0\n");
}

void UDiskPlug::unmount() { writeFile(mountsPath(m_root), otherMounts()); }

std::string UDiskPlug::otherMounts() const {
    std::stringstream in(readFile(mountsPath(m_root)));
    std::string kept, line;
    // The spaces around the mount point match it as a whole field: label DISK leaves a line for
    // /mnt/media_rw/DISK2 alone.
    while (std::getline(in, line))
        if (line.find(" " + mountPoint() + " ") == std::string::npos) kept += line + "\n";
    return kept;
}

bool UDiskPlug::sendUevent(const std::string& header) const {
    // "add@/devices/x" gives ACTION=add and DEVPATH=/devices/x.
    const std::string action = header.substr(0, header.find('@'));
    const std::string devpath = header.substr(header.find('@') + 1);
    std::string message = header;
    message.push_back('\0');
    for (const std::string& field : {"ACTION=" + action, "DEVPATH=" + devpath, std::string("SUBSYSTEM=block")}) {
        message += field;
        message.push_back('\0');
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = m_root + "/platform/uevent.sock";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Fails when no socket is bound at that path, so false can mean the service is not listening
    // yet.
    const bool sent = ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&address),
                               sizeof address) == static_cast<ssize_t>(message.size());
    ::close(fd);
    return sent;
}

bool UDiskPlug::plug(bool withPartition) {
    mount();
    if (!sendUevent(std::string("add@") + kDiskPath)) return false;
    return !withPartition || sendUevent(std::string("add@") + kDiskPath + "/sda1");
}

bool UDiskPlug::pull() {
    unmount();
    return sendUevent(std::string("remove@") + kDiskPath);
}

}  // namespace zelvotest
