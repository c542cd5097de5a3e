#pragma once
// Network interface utilities: the live state and MAC address of an interface
// (socket interface-control requests), the persisted address settings of an
// interface (system properties "persist.net.<if>.mode" / ".staticinfo") and
// applying them. Commands that change interfaces go through the platform
// shell runner and are recorded, not run, on a PC data root. Host-given
// values never become part of a shell line: properties are written through
// the property store. All functions are thread-safe.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace zelvo {

#pragma pack(push, 1)
// Live state of one interface; addresses in network byte order.
struct tagSNetworkState {
    uint8_t running;       // IFF_RUNNING; written only when the interface is up
    uint8_t ip[4];
    uint8_t netmask[4];
    uint8_t broadcast[4];
    uint8_t mac[6];
};
static_assert(sizeof(tagSNetworkState) == 19);

// The address settings at the start of the basic parameters' network record.
struct tagSNetworkAddressSettings {
    uint8_t dhcp;          // not 0: automatic addressing (mode "0"); 0: static (mode "1")
    uint8_t ip[4];
    uint8_t netmask[4];
    uint8_t gateway[4];
};
static_assert(sizeof(tagSNetworkAddressSettings) == 13);
#pragma pack(pop)

// The first 13 bytes of a network record (fewer bytes leave the rest 0).
tagSNetworkAddressSettings networkAddressSettingsFrom(const void* record, size_t size);

// False (no log) when the interface is down.
bool getNetworkMacAddress(uint8_t mac[6], const std::string& interfaceName);
// Fills the record; false when the interface is missing, down, has no
// address or a request fails (the MAC is still filled when it can be read).
bool getNetworkState(tagSNetworkState& state, const std::string& interfaceName);
// The first complete state read for each interface name (a snapshot).
std::map<std::string, tagSNetworkState> getNetStateCache();
// Stores `state` as the interface's cached record (an absent one counts as
// all zero); true when that changed the record.
bool updateNetStateCache(const std::string& interfaceName, const tagSNetworkState& state);

// True when the persisted properties of the interface already hold these
// settings (automatic addressing needs only the mode).
bool getpropIsExist(const std::string& interfaceName, const tagSNetworkAddressSettings& settings);
// Takes "br0", "eth0" or "eth1" down, persists the settings and brings it up;
// a step that fails is logged at error level and the next steps still run.
void configNetworkInterface(const tagSNetworkAddressSettings& settings, const std::string& interfaceName);

// Runs a shell command, retrying `retries` more times 10 ms apart until its
// exit status is 0 (-1 or 0: one attempt).
bool runCommand(const std::string& command, int retries);

// Texts persisted for the settings: "0"/"1", and
// "a.b.c.d,prefix,g.h.i.j,dns1,dns2".
std::string networkModeText(const tagSNetworkAddressSettings& settings);
std::string networkStaticInfoText(const tagSNetworkAddressSettings& settings);
// 32 minus the trailing zero bits of the mask; 0 for 0.0.0.0.
int netmaskPrefixLength(const uint8_t netmask[4]);

}  // namespace zelvo
