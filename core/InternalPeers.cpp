/*
 * Tells whether an IPv4 address text is loopback or on a list kept in one process-wide object
 * behind a mutex. The setting is parsed before the lock is taken and the list replaced whole, so a
 * question sees either the old list or the new one.
 */
#include "core/InternalPeers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/PropertyStore.h"

namespace zelvo {

namespace {

// The "persist.zelvo.internalpeers" addresses, read once (at first use and
// when a main loop starts), not on every registration.
struct InternalPeers {
    std::mutex mutex;
    bool loaded = false;
    std::vector<std::string> addresses;
};
InternalPeers& internalPeers() {
    // Never freed, so it stays usable while static objects are destroyed at exit.
    static InternalPeers* peers = new InternalPeers;
    return *peers;
}

std::vector<std::string> readInternalPeers() {
    const std::string allowed = platform::getProperty("persist.zelvo.internalpeers");
    std::vector<std::string> addresses;
    std::size_t start = 0;
    // For "a, b" start goes 0, 2, 5 and the loop ends past size 4; the entry after the last comma
    // is thus read too.
    while (start <= allowed.size()) {
        std::size_t end = allowed.find(',', start);
        if (end == std::string::npos) end = allowed.size();
        std::string entry = allowed.substr(start, end - start);
        // An entry of spaces alone is emptied here; the next erase then starts at npos + 1, which
        // is 0, and does no harm.
        entry.erase(0, entry.find_first_not_of(' '));
        entry.erase(entry.find_last_not_of(' ') + 1);
        if (!entry.empty()) addresses.push_back(std::move(entry));
        start = end + 1;
    }
    return addresses;
}

}  // namespace

void loadInternalPeers() {
    std::vector<std::string> addresses = readInternalPeers();
    InternalPeers& peers = internalPeers();
    std::lock_guard<std::mutex> lock(peers.mutex);
    peers.addresses = std::move(addresses);
    peers.loaded = true;
}

bool isInternalPeerAddress(const std::string& address) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
    if ((ntohl(parsed.s_addr) >> 24) == 127) return true;
    InternalPeers& peers = internalPeers();
    {
        std::lock_guard<std::mutex> lock(peers.mutex);
        if (peers.loaded) return std::find(peers.addresses.begin(), peers.addresses.end(), address) != peers.addresses.end();
    }
    // Called after the lock is released, because it takes the same non-recursive mutex. `loaded`
    // is true afterwards, so the repeated question ends.
    loadInternalPeers();
    return isInternalPeerAddress(address);
}

}  // namespace zelvo
