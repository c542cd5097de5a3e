#pragma once
// Link-layer (AF_PACKET) sockets on a named network interface, for the raw
// Ethernet link to the FPGA. On a PC data root no real interface is used: every
// interface reads as absent (index 0) and no interface flags are changed, so a
// PC run never puts a network card into promiscuous mode. Thread-safe.
#include <string>

namespace platform {

// socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL)); -1 with errno on failure.
int openPacketSocket();

// Adds promiscuous mode to the interface's flags (read, then set again).
// False when either request fails; on a PC root nothing is changed (false).
bool setPromiscuous(int fd, const std::string& interfaceName);

// Promiscuous mode for as long as the socket stays open (a PACKET_MR_PROMISC
// membership: the kernel drops it when the socket closes). False with errno
// when refused.
bool addPromiscuousMembership(int fd, unsigned interfaceIndex);

// if_nametoindex; 0 when the interface is absent (always on a PC root).
unsigned interfaceIndex(const std::string& interfaceName);

}  // namespace platform
