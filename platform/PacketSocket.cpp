#include "platform/PacketSocket.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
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
    std::strncpy(request.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) < 0) return false;
    request.ifr_flags |= IFF_PROMISC;
    return ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
}

unsigned interfaceIndex(const std::string& interfaceName) {
    if (isPcRoot()) return 0;
    return ::if_nametoindex(interfaceName.c_str());
}

}  // namespace platform
