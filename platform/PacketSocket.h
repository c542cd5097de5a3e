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

// if_nametoindex; 0 when the interface is absent (always on a PC root).
unsigned interfaceIndex(const std::string& interfaceName);

}  // namespace platform
