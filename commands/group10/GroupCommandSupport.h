#pragma once
// Small pieces the output-group handlers share: payload fields, code sets,
// the double-canvas partner and pausing the cyclic preset loading.
#include <cstdint>
#include <initializer_list>
#include <set>
#include <vector>

#include "device/OutputGroupRecords.h"

class COutputGroup;

namespace group10 {

// Little-endian fields of a zero-filled payload copy (callers stay inside it).
inline uint16_t u16At(const std::vector<uint8_t>& p, size_t at) {
    return static_cast<uint16_t>(p[at] | p[at + 1] << 8);
}
inline uint32_t u32At(const std::vector<uint8_t>& p, size_t at) {
    return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | uint32_t(p[at + 3]) << 24;
}

inline std::set<EFpgaParamType> paramCodes(std::initializer_list<int> codes) {
    std::set<EFpgaParamType> out;
    for (int c : codes) out.insert(static_cast<EFpgaParamType>(c));
    return out;
}

// The group's double-canvas partner when it exists (never the group itself).
COutputGroup* pairedGroupOf(const COutputGroup& group);

// The cyclic preset thread, paused before presets or scene groups change and
// refreshed after; both do nothing while the thread does not exist.
void pauseCyclicPresets();
void refreshCyclicPresets();

}  // namespace group10
