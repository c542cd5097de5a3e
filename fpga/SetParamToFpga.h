#pragma once
// Builds and queues the FPGA parameter frames of a set of parameter types for
// a list of output groups. `unused` is not read; with `withoutVsync` 0 the
// groups' vsync frames follow when the set holds a type that needs them.
//
// The frame builders are not in the service yet: until they are, a call is
// only logged at debug level.
#include <cstdint>
#include <set>
#include <vector>

#include "device/OutputGroupRecords.h"

class COutputGroup;

void SetParamToFpga(const std::set<EFpgaParamType>& types, const std::vector<COutputGroup*>& groups, int32_t unused,
                    int withoutVsync);
