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

#include "core/FrameWrapper.h"
#include "device/OutputGroupRecords.h"

class COutputGroup;

void SetParamToFpga(const std::set<EFpgaParamType>& types, const std::vector<COutputGroup*>& groups, int32_t unused,
                    int withoutVsync);

// The parameter types of the full push at power-on (49 codes).
const std::set<EFpgaParamType>& getPowerOnParamTypes();

// The full parameter push of power-on for the groups (a copy of the model's
// list): the start-up flush, then 1 s later every power-on parameter type.
// Takes the model lock itself and never across its 1 s sleep: call it without
// holding the lock. Groups deleted meanwhile are left out.
void pushAllParamToFpga(std::vector<COutputGroup*> groups);

// Screen enable (command 0x81), one frame per group: the group's screen
// enable byte and black fade time. Call with the model lock held.
std::vector<FrameWrapperPtr> enableScreen_ex(const std::vector<COutputGroup*>& groups);

// Batch start, screen enable and batch end of the groups, sent as one list.
// Takes the model lock.
void sendEnableScreen(const std::vector<COutputGroup*>& groups);
