/*
 * Computes the resampling filters of the scaler and packs them into frames. For each layer of a
 * group the code settles which video feeds it, takes input and output size per direction, derives
 * the number of taps and has CScalerFilter fill a table of 64 phases by that many taps, which is
 * then cut into frames. The active and the standby filters share this path; they differ in how the
 * video is chosen and in one marker byte. A layer whose video, input board or timing cannot be
 * found is skipped, and the rest go on.
 */
#include "fpga/ScalerFilter.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "core/LogRateLimit.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "fpga/FpgaParamFrame.h"
#include "fpga/ScalerFrames.h"

namespace {

constexpr uint8_t kFilterCommand = 0x18;
constexpr int32_t kPhases = 64;
constexpr int32_t kCoefficientBits = 12;
constexpr int32_t kLobes = 2;
constexpr size_t kCoefficientsPerFrame = 512;
constexpr size_t kCoefficientOffset = 53;


void appendTableFrames(const SScalerGroup& g, size_t layerIdx, uint8_t direction, int32_t taps, bool standby,
                       const std::vector<int16_t>& values, const char* builder, std::vector<FrameWrapperPtr>& out) {
    // Rounds up: 16 taps * 64 phases = 1024 values need two frames, 8 taps exactly one. A full
    // frame has a payload of 53 + 1024 = 1077 bytes.
    const size_t frames = (values.size() + kCoefficientsPerFrame - 1) / kCoefficientsPerFrame;
    for (size_t f = 0; f < frames; ++f) {
        const size_t first = f * kCoefficientsPerFrame;
        const size_t n = std::min(kCoefficientsPerFrame, values.size() - first);
        tagSFrame frame;
        SParamFrameTarget target;
        target.groupFlag = 1;
        target.groupIdx = g.fpgaGroupIdx;
        initParamFrame(frame, target, kFilterCommand, kCoefficientOffset + 2 * n, 0);
        // Slot and board type are set after initParamFrame, so that its values cannot replace
        // these zeros.
        frame.slot = 0;
        frame.boardType = 0;
        putPayloadU8(frame, 19, 7);
        putPayloadU16(frame, 20, static_cast<uint16_t>(layerIdx));
        putPayloadU8(frame, 22, standby ? 3 : 1);
        putPayloadU8(frame, 23, direction);
        putPayloadU8(frame, 24, static_cast<uint8_t>(frames));
        // Frame count and zero-based index place each part of a split table.
        putPayloadU8(frame, 25, static_cast<uint8_t>(f));
        putPayloadU16(frame, 37, kPhases);
        putPayloadU16(frame, 39, static_cast<uint16_t>(taps));
        putPayloadU8(frame, 41, 1);
        putPayloadU8(frame, 42, 1);
        putPayloadU8(frame, 43, kCoefficientBits);
        // Coefficients are signed and go out in two's complement: -1 is sent as 0xFFFF.
        for (size_t k = 0; k < n; ++k)
            putPayloadU16(frame, kCoefficientOffset + 2 * k, static_cast<uint16_t>(values[first + k]));
        out.push_back(sendSFrameWrapper_ex(frame, builder));
    }
}

// The standby video of a layer's filter; false skips the layer.
bool chooseFilterStandbyVideo(const SScalerGroup& g, size_t i, bool hotBackup, tagSVideoId& video, const char* builder) {
    // Other sources have no backup video, so the layer goes on with the video it has.
    if (g.layers[i].sourceType != kSourceVideo) return true;
    if (choosesByBackupState(g, i, video, hotBackup))
        return GetHotBackupActualLayerVideoInfo(scalerLayerKey(g, i), video, 0);
    if (!helper().isVideoInHotBackup(video)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}/{} findHotBackupEnable fail ", builder, 2);
        return false;
    }
    // When the backup state does not decide, the standby video is the configured partner. Without
    // one the layer is skipped, as a filter for the wrong input size would result.
    tagSVideoId partner{};
    if (!helper().getHotBackupPartner(video, partner)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}/{} findHotBackupVideoInfo fail ", builder, 1);
        return false;
    }
    video = partner;
    return true;
}

std::vector<FrameWrapperPtr> buildFilters(const std::vector<COutputGroup*>& groups, bool hotBackup, bool standby,
                                          const char* builder) {
    std::vector<FrameWrapperPtr> out;
    std::vector<int16_t> values;
    for (COutputGroup* group : groups) {
        if (!group) continue;
        const SScalerGroup g = readScalerGroup(*group);
        for (size_t i = 0; i < std::min(g.layers.size(), kFpgaLayers); ++i) {
            const tagSOGLayerInfo& layer = g.layers[i];
            tagSVideoId video = CDeviceSimulatorHelper::layerVideo(layer);
            if (standby) {
                if (!chooseFilterStandbyVideo(g, i, hotBackup, video, builder)) continue;
            } else if (layer.sourceType == kSourceVideo && choosesByBackupState(g, i, video, hotBackup)) {
                GetHotBackupActualLayerVideoInfo(scalerLayerKey(g, i), video, 1);
            }
            if (!(layer.flags & kLayerSourcePresent)) continue;
            if (!CDeviceSimulator::getInstance()->getInputBoard(video.slot, video.boardType, true)) continue;
            int64_t inSize[2];
            if (layer.sourceType == kSourceBackground) {
                inSize[0] = g.canvasW;
                inSize[1] = g.canvasH;
            } else {
                tagSLayerInputTiming timing;
                // The timing lookup counts layers one lower than this list, so entry 0 is asked
                // for as -1.
                if (!helper().getLayerInputTiming(g.groupIdx, static_cast<int32_t>(i) - 1, video, timing)) continue;
                inSize[0] = timing.width;
                inSize[1] = timing.height;
            }
            const int64_t layerSize[2] = {layer.width, layer.height};
            for (uint8_t dir = 0; dir < 2; ++dir) {
                const int64_t in = inSize[dir];
                // In device mode 1 the active filter maps the input 1:1, whatever the layer's
                // size.
                const int64_t outSize = (g.deviceMode == 1 && !standby) ? in : layerSize[dir];
                // Protects the division in scalerFilterTaps. A bad width ends the layer before any
                // frame; a bad height does so after the horizontal table has been added.
                if (outSize <= 0) break;
                const int32_t taps = scalerFilterTaps(in, outSize, dir == 0 ? 16 : 8);
                CScalerFilter filter(static_cast<int32_t>(in), static_cast<int32_t>(outSize), kPhases, kCoefficientBits,
                                     kLobes, taps);
                filter.calcCoefficients(values);
                appendTableFrames(g, i, dir, taps, standby, values, builder, out);
            }
        }
    }
    return out;
}

}  // namespace

// Enlarging and 1:1 use 4 taps; reducing needs more in proportion: 1920 to 1280 gives 6, and 3840
// to 640 gives 24, cut to 16 horizontally or 8 vertically. The caller must pass a positive output
// size.
int32_t scalerFilterTaps(int64_t in, int64_t out, int32_t maxTaps) {
    if (out > in) return 4;
    return static_cast<int32_t>(std::min<uint64_t>(4 * uint64_t(in) / uint64_t(out), uint64_t(maxTaps)));
}

// Fills one row of Lanczos weights per phase, each row shifted by a further 1/phases of a tap.
// Taps outside the window from firstTap stay 0.
void CScalerFilter::fillLanczos(int32_t lobes, int32_t phases, int32_t taps, std::vector<float>& weights,
                                int32_t firstTap, float support) {
    weights.assign(size_t(phases) * size_t(taps), 0.0f);
    const int32_t k = static_cast<int32_t>(std::ceil(support));
    // An even number of steps across the support.
    const float x = std::ceil(support) + ((k & 1) ? 1.0f : 0.0f);
    // Spreads the window's width of 2 * lobes over the steps: a support of 4 gives a step of 1, a
    // support of 5 is raised to 6 steps of 2/3.
    const double step = double(float(2 * lobes) / x);
    const double phaseStep = step / phases;
    for (int32_t p = 0; p < phases; ++p) {
        for (int32_t j = firstTap; j < std::min(firstTap + k, taps); ++j) {
            // Distance of the tap from the filter's centre. With 2 lobes and step 1, phase 0 gives
            // -1, 0, 1, 2, so the second tap carries the whole weight; phase 32 of 64 gives -1.5,
            // -0.5, 0.5, 1.5, a symmetric row.
            const float g = float(step * (j - firstTap + 1) - lobes - phaseStep * p);
            float w;
            // The centre is set directly, because the formula below would divide 0 by 0.
            if (g == 0.0f) {
                w = 1.0f;
            } else if (g > float(lobes) || g < -float(lobes)) {
                w = 0.0f;
            } else {
                const double t = double(g) * 3.14159265;
                w = float((std::sin(float(t)) / t) * (std::sin(float(t / lobes)) / (t / lobes)));
            }
            weights[size_t(p) * taps + j] = w;
        }
    }
}

void CScalerFilter::calcCoefficients(std::vector<int16_t>& table) const {
    double f = 2.0 * m_lobes;
    // Reducing widens the window by the size ratio so that the skipped input samples are averaged
    // in: 1920 to 1280 turns 4 into 6.
    if (m_input > m_output && m_output > 0) f = f * m_input / m_output;
    float support = float(f);
    // With fewer taps than the window needs, the whole curve is squeezed into them instead of
    // being cut off at the ends.
    if (support > float(m_taps)) support = float(m_taps);
    // Centres the window in the row: 8 taps and a support of 4 start at tap 2, leaving two zeros
    // on either side.
    int32_t first = (m_taps - 1) / 2 - (static_cast<int32_t>(std::ceil(support)) - 1) / 2;
    if (first < 0) first = 0;

    std::vector<float> weights;
    fillLanczos(m_lobes, m_phases, m_taps, weights, first, support);
    table.assign(weights.size(), 0);
    const float scale = float(1 << m_bits);
    for (int32_t p = 0; p < m_phases; ++p) {
        float* row = weights.data() + size_t(p) * m_taps;
        float sum = 0.0f;
        // Scales each phase to a sum of 1, which keeps flat areas at the same level in every
        // phase. A row that sums to 0 is left alone to avoid dividing by it.
        for (int32_t j = 0; j < m_taps; ++j) sum += row[j];
        if (sum != 0.0f)
            for (int32_t j = 0; j < m_taps; ++j) row[j] /= sum;
        // Round so that the carried error stays within half a step.
        float carry = 0.0f;
        for (int32_t j = 0; j < m_taps; ++j) {
            // Passing the rounding error on to the next tap keeps the row's total at the scale of
            // 4096, where rounding each tap alone could miss it: three weights of 1365.33 become
            // 1365, 1366 and 1365. For negative weights the truncated part is negative, hence the
            // correction in both directions.
            const float v = row[j] * scale;
            float q = std::trunc(v);
            carry += v - q;
            if (carry < -0.5f) {
                q -= 1.0f;
                carry += 1.0f;
            } else if (carry > 0.5f) {
                q += 1.0f;
                carry -= 1.0f;
            }
            table[size_t(p) * m_taps + j] = static_cast<int16_t>(q);
        }
    }
}

std::vector<FrameWrapperPtr> setDynamicScalerParam_ex(const std::vector<COutputGroup*>& groups, bool hotBackup) {
    return buildFilters(groups, hotBackup, false, "setDynamicScalerParam_ex");
}

std::vector<FrameWrapperPtr> setHotBackupDynamicScalerParam_ex(const std::vector<COutputGroup*>& groups,
                                                               bool hotBackup) {
    // In device mode 1 no standby filters are produced, and this is not logged, unlike the missing
    // backup setup below.
    if (helper().getProcessorParam().getDeviceMode() == 1) return {};
    const tagSInputHotBackupList info = helper().getProcessorParam().getInputHotBackupInfo();
    if (info.pairs.empty() || !info.globalEnable) {
        ZELVO_LOG_LIMITED(spdlog::level::warn, "{} param invalid empty={} gEnable={}",
                          "setHotBackupDynamicScalerParam_ex", info.pairs.empty(), +info.globalEnable);
        return {};
    }
    return buildFilters(groups, hotBackup, true, "setHotBackupDynamicScalerParam_ex");
}
