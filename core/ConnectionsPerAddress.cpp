/*
 * Keeps one count per address in a map, where a missing entry reads as zero.
 */
#include "core/ConnectionsPerAddress.h"

namespace zelvo {

bool ConnectionsPerAddress::tryTake(uint32_t address) {
    std::size_t& count = m_counts[address];
    if (count >= m_cap) return false;
    ++count;
    return true;
}

void ConnectionsPerAddress::release(uint32_t address) {
    auto it = m_counts.find(address);
    if (it == m_counts.end()) return;
    // The last release drops the entry, so addresses that left take no memory.
    if (--it->second == 0) m_counts.erase(it);
}

std::size_t ConnectionsPerAddress::of(uint32_t address) const {
    auto it = m_counts.find(address);
    return it == m_counts.end() ? 0 : it->second;
}

}  // namespace zelvo
