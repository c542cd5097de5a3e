#pragma once
// What the status steps remember from one FPGA report to the next. Owned by
// CDeviceSimulatorHelper (a fresh model starts from nothing); used by the
// steps on the main loop thread and by the resource check, under the model
// mutex.
//
// Per-layer entries are keyed by (group index, layer position): every group
// keeps its own, however many groups the device has.
#include <array>
#include <cstdint>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "device/CVideoSource.h"

struct SStatusStepState {
    using LayerPosition = std::pair<uint8_t, uint8_t>;  // group index, position
    static constexpr uint8_t kUnknown = 255;

    // HDR and colour block last seen per input (slot, board type, port index).
    std::map<std::tuple<uint16_t, uint8_t, uint8_t>, std::array<uint8_t, CVideoSource::kHdrSize>> hdr;

    // Auto brightness: the value last seen and when it was last sent.
    uint16_t autoBright = 0;
    int64_t autoBrightSentNs = 0;
    bool autoBrightStamped = false;

    // Following the FPGA's layer switching: the layer source cache generation
    // seen last (the FPGA's backup flags are held by the cache itself).
    int32_t autoSetGeneration = 0;

    // Input signals per (input, group index), the FPGA sync flag and the
    // current rate per group.
    std::map<std::pair<tagSVideoId, uint8_t>, uint8_t> inputSignals;
    std::map<uint8_t, uint8_t> fpgaVsyncFlags;
    std::map<uint8_t, float> currentRates;

    // Each input's signal as the layer windows size their borders by it: its
    // width and height, (0, 0) without a signal.
    std::map<tagSVideoId, std::pair<uint16_t, uint16_t>> windowSignals;

    // The service's own hot-backup switching.
    struct SHotBackupPosition {
        tagSVideoId video{};
        uint8_t mainSignal = kUnknown;
        uint8_t backupSignal = kUnknown;
    };
    bool hotBackupSettled = false;
    std::vector<bool> pairEnables;  // by position in the pair list
    std::map<LayerPosition, SHotBackupPosition> hotBackup;
};
