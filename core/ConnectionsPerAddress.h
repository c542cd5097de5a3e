#pragma once
// The connections each client address holds on a port that serves outside
// clients, against one cap for all such ports (the host TCP port, the web
// API, the metrics): an address that opens more is turned away, not every
// other client. Addresses are IPv4, in host order. Not thread-safe: a port
// counts on its own loop.
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace zelvo {

class ConnectionsPerAddress {
public:
    static constexpr std::size_t kDefaultCap = 64;

    explicit ConnectionsPerAddress(std::size_t cap = kDefaultCap) : m_cap(cap) {}
    // Counts one more connection of `address` when it holds fewer than the cap.
    bool tryTake(uint32_t address);
    void release(uint32_t address);
    std::size_t of(uint32_t address) const;
    std::size_t cap() const { return m_cap; }

private:
    std::size_t m_cap;
    std::unordered_map<uint32_t, std::size_t> m_counts;
};

}  // namespace zelvo
