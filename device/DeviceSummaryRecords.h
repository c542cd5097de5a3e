#pragma once
// Small records the device model hands to the data-block writers and the
// status steps: the board list of the chassis, its fixed capacity figures and
// the entries of the layer source cache.
#include <cstdint>

#include "device/CVideoSource.h"

#pragma pack(push, 1)
// One slot of the board list (data block 0x62).
struct tagSBoardListEntry {
    uint8_t boardSet;          // the expected set, replaced by the set of the valid board there
    uint8_t flags;             // bit 0 valid board present, bit 4 embedded, bit 5 disabled
    uint16_t slot;
    uint8_t boardType;         // 0 until a valid board is found
    uint8_t reserved;
    uint8_t expectedBoardSet;  // the set the slot is meant for
    uint16_t hostBoard;        // 0 until a valid board is found
};
static_assert(sizeof(tagSBoardListEntry) == 9);

// The input of one of the first six layers of a group and the FPGA's backup
// state of it (kept by a rebuild that leaves the input while the FPGA's
// switching is followed, else 0; 255 stands for none in lookups).
struct tagSLayerSourceEntry {
    tagSVideoId video;
    uint8_t backupState;
};
static_assert(sizeof(tagSLayerSourceEntry) == 7);
#pragma pack(pop)

// Processing capacity of the device; always the same figures.
struct tagSDeviceCapacityInfo {
    uint32_t values[8] = {12, 12, 12, 0, 6, 12, 12, 12};
};
