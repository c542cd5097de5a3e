#pragma once
// The FPGA's layer records, which the main board's answer carries: for the
// video layers of FPGA groups 0 and 1, which input the FPGA shows. A group's
// records number its video layers in FPGA layer order (record = group x 6 +
// rank), so a background's window (the fixed background input, video type
// 0) takes no record, whichever FPGA layer it holds.
//
// The FPGA shows what it was last told: the input of the layer's latest
// whole-layer window (command 0x1A, neither a standby nor a second-stage
// frame), in use while that window is valid. Only its own hot-backup switch
// changes that: a switched layer shows the backup input of the enabled pair
// (hot-backup frame 0x52, hot backup active) that holds the window's input,
// through the layer's standby window, which must name that input, and
// flags the record. Of several pairs holding the input the FPGA takes the
// one whose backup the standby window names; a pair of an input with itself
// switches nothing. A switch the pairs or the windows do not allow is not
// taken.
//
// FpgaLayerWindows belongs to one thread at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform {

struct SFpgaLayerRecord {
    uint8_t flags = 0;  // bit 0 in use, bit 1 showing the backup input
    uint16_t fpgaSlot = 0;
    uint8_t fpgaIdx = 0;
    uint8_t videoType = 0;
    uint8_t videoIdx = 0;
    bool operator==(const SFpgaLayerRecord&) const = default;
};

inline constexpr size_t kFpgaLayerRecordCount = 12;
using FpgaLayerRecords = std::array<SFpgaLayerRecord, kFpgaLayerRecordCount>;
// Per record: the FPGA switched that layer to its backup input.
using FpgaLayerSwitches = std::array<bool, kFpgaLayerRecordCount>;

class FpgaLayerWindows {
public:
    // What a raw Ethernet frame written to the FPGA (header included)
    // leaves; frames other than layer windows and hot backup leave nothing.
    void apply(std::span<const uint8_t> frame);
    FpgaLayerRecords records(const FpgaLayerSwitches& switched = {}) const;

private:
    // An input as the frames name it: FPGA slot and index, video type and index.
    struct SInput {
        uint16_t fpgaSlot = 0;
        uint8_t fpgaIdx = 0;
        uint8_t videoType = 0;
        uint8_t videoIdx = 0;
        bool operator==(const SInput&) const = default;
    };
    struct SWindow {
        bool valid = false;
        SInput input;
    };
    struct SPair {
        SInput main;
        SInput backup;
    };
    static constexpr size_t kGroups = 2, kLayersPerGroup = 8;
    std::array<std::array<SWindow, kLayersPerGroup>, kGroups> m_windows;
    std::array<std::array<SWindow, kLayersPerGroup>, kGroups> m_standby;
    bool m_hotBackupActive = false;
    std::vector<SPair> m_pairs;  // the enabled ones
};

}  // namespace platform
