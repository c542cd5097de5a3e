/*
 * Wraps the Linux calls for raw packet sockets, with promiscuous mode set either in the
 * interface's flags or as a membership of one socket.
 */
#include "platform/PacketSocket.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/DeviceRoot.h"

namespace platform {

int openPacketSocket() { return ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)); }

bool setPromiscuous(int fd, const std::string& interfaceName) {
    if (isPcRoot()) {
        errno = ENODEV;
        return false;
    }
    ifreq request{};
    // At most IFNAMSIZ - 1 bytes are copied, so the zeroed last byte still ends a name that was
    // cut.
    std::strncpy(request.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) < 0) return false;
    // Added to the flags just read: the second request writes the whole set, and would otherwise
    // clear others such as IFF_UP.
    request.ifr_flags |= IFF_PROMISC;
    return ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
}

bool addPromiscuousMembership(int fd, unsigned interfaceIndex) {
    packet_mreq membership{};
    membership.mr_ifindex = static_cast<int>(interfaceIndex);
    membership.mr_type = PACKET_MR_PROMISC;
    return ::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof membership) == 0;
}

unsigned interfaceIndex(const std::string& interfaceName) {
    if (isPcRoot()) return 0;
    return ::if_nametoindex(interfaceName.c_str());
}

}  // namespace platform
