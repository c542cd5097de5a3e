#pragma once
// Scaler filter coefficient frames (command 0x18): the FPGA scales each layer
// with a 64-phase polyphase filter per direction; its table of 12-bit Lanczos-2
// coefficients depends on the input window and the layer size. Tables go out
// in frames of at most 512 coefficients. The standby variant does the same for
// the hot-backup partner of each layer's video.
// Builders return wrappers and send nothing. Call with the model lock held.
#include <cstdint>
#include <vector>

#include "core/FrameWrapper.h"

class COutputGroup;

// One direction of a layer's filter.
class CScalerFilter {
public:
    CScalerFilter(int32_t inputSize, int32_t outputSize, int32_t phases, int32_t bits, int32_t lobes, int32_t taps)
        : m_input(inputSize), m_output(outputSize), m_phases(phases), m_bits(bits), m_lobes(lobes), m_taps(taps) {}

    // phases x taps coefficients, phase by phase; each phase sums to 2^bits
    // within the rounding of its taps.
    void calcCoefficients(std::vector<int16_t>& table) const;
    // Lanczos weights of every phase for taps first..first+ceil(support)-1.
    static void fillLanczos(int32_t lobes, int32_t phases, int32_t taps, std::vector<float>& weights,
                            int32_t firstTap, float support);

    int32_t taps() const { return m_taps; }

private:
    int32_t m_input;
    int32_t m_output;
    int32_t m_phases;
    int32_t m_bits;
    int32_t m_lobes;
    int32_t m_taps;
};

// Taps of a direction scaling `in` pixels to `out` (out > 0): 4 when
// enlarging, else 4 x in / out up to `maxTaps`.
int32_t scalerFilterTaps(int64_t in, int64_t out, int32_t maxTaps);

std::vector<FrameWrapperPtr> setDynamicScalerParam_ex(const std::vector<COutputGroup*>& groups, bool hotBackup);
std::vector<FrameWrapperPtr> setHotBackupDynamicScalerParam_ex(const std::vector<COutputGroup*>& groups,
                                                               bool hotBackup);
