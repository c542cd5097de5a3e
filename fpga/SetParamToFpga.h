#pragma once
// The one entry through which the service pushes parameters to the FPGA. A
// caller names what changed as a set of parameter-type codes and the output
// groups concerned; SetParamToFpga runs the builders and senders the codes
// select, in a fixed order, the display frames of the groups in one batch.
//
// Every function takes the model lock itself (it is recursive, so callers may
// hold it already); only pushAllParamToFpga must be called without it, as it
// never holds the lock across its 1 s sleep. Two calls may run at once: their
// frames interleave in the output queues, each batch staying whole.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "core/FrameWrapper.h"
#include "device/OutputGroupRecords.h"

class COutputGroup;

// Runs the steps the codes select for the groups (null entries are skipped)
// and logs "SetParamToFpga end". `reserved` is not read. With `skip` the vsync
// batch and the preview board's source list are left out. Sleeps 50 ms after
// the input EDIDs when the set holds two codes or more, 20 ms after the grey
// range extension.
void SetParamToFpga(const std::set<EFpgaParamType>& types, const std::vector<COutputGroup*>& groups,
                    int32_t reserved, bool skip);

// The display frames the codes select, between batch frames: one batch for
// one screen; for several, the whole device's frames in a batch and each
// screen's in its own. A batch no builder gives a frame to is left out (and
// uses no batch number).
std::vector<std::vector<FrameWrapperPtr>> sendDisplayRelateFrames_ex(const std::set<EFpgaParamType>& types,
                                                                     const std::vector<COutputGroup*>& groups);
// Sends each batch as a serial output frame of its own.
void sendDisplayRelateFrames(const std::set<EFpgaParamType>& types, const std::vector<COutputGroup*>& groups);

// The full push of power-on for the groups (a copy of the model's list): the
// start-up flush with every net port switched off as one serial frame, 1 s
// later every power-on parameter type. Groups deleted meanwhile are left out.
void pushAllParamToFpga(std::vector<COutputGroup*> groups);

// The host's debug bytes as the payload of one raw Ethernet frame, unchanged;
// more than one frame's payload (3456 bytes) is refused with a log line.
void sendFpgaDebugCmd(const uint8_t* data, size_t length);

// The fixed code sets of the callers.
// Power-on (49 codes).
const std::set<EFpgaParamType>& getPowerOnParamTypes();
// After a whole parameter load from a package and after the reset command (56 codes).
std::set<EFpgaParamType> getAllParamTypes();
// After a preset load into one group, and by the cyclic preset thread.
std::set<EFpgaParamType> getPresetSceneParamTypes(bool changed);
// After a preset load into a group and its paired group.
std::set<EFpgaParamType> getPairedPresetSceneParamTypes(bool flag);
// When a group is deleted and reset to defaults (16 codes), and for its output-port areas.
std::set<EFpgaParamType> getDeleteOutputGroupParamTypes();
std::set<EFpgaParamType> getOutputPortAreaParamTypes();
// What a start writes for one screen, for a screen made while running: the
// power-on codes but those of the device alone and the screen's disable,
// with the screen enable that ends a start.
std::set<EFpgaParamType> getNewOutputGroupParamTypes();
// The preview board's frames and the preview output a start writes once the
// board answers; a plug of the inputs it shows writes them again (4 codes).
std::set<EFpgaParamType> getPreviewParamTypes();

// The entries of `groups` still in the model (a host command may delete a
// group while a start-up step sleeps). Call with the model lock held.
std::vector<COutputGroup*> groupsStillInModel(const std::vector<COutputGroup*>& groups);

// Sleeps on the calling thread (through the model services) with the model
// lock let go of meanwhile: what the caller looked up may be gone after.
void sleepWithoutModelLock(int64_t ms);

// Tests: sees the codes and groups of every SetParamToFpga call as it begins
// (on the caller's thread); null stops it.
using SetParamToFpgaObserver =
    std::function<void(const std::set<EFpgaParamType>& types, const std::vector<COutputGroup*>& groups)>;
void setParamToFpgaObserverForTesting(SetParamToFpgaObserver observer);
