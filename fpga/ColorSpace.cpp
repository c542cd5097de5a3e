/*
 * Computes the 3x3 matrix that takes a source colour space to a screen's gamut and packs it as
 * fixed-point bytes. CPreciseColorSpace reads the group's settings and picks the source primaries,
 * the screen primaries with their luminances, and a brightness list index. CColorSpaceTransForm
 * turns two sets of primaries into the matrix and scales it, and packGamutCoefficients encodes the
 * result. Conversion matrices are stored row by row with one source primary per row, so a colour
 * is a row vector multiplied from the left, and a column sum is what full source white gives one
 * screen channel.
 */
#include "fpga/ColorSpace.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "core/LogRateLimit.h"
#include "platform/ByteWriter.h"
#include "device/CDeviceSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/COutputGroup.h"

namespace {

// Standard source colour spaces (xy); row 0 means "none".
constexpr std::array<ColorXy, CPreciseColorSpace::kSourceRows> kSourceTable = {{
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f},
    {0.64f, 0.33f, 0.21f, 0.71f, 0.15f, 0.06f, 0.3127f, 0.3290f},
    {0.60f, 0.33f, 0.148f, 0.60f, 0.15f, 0.16f, 0.3127f, 0.3290f},
    {0.67f, 0.33f, 0.21f, 0.71f, 0.14f, 0.08f, 0.310f, 0.316f},
    {0.64f, 0.33f, 0.29f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f},
    {0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f},
    {0.708f, 0.292f, 0.170f, 0.797f, 0.131f, 0.046f, 0.3127f, 0.3290f},
    {0.680f, 0.320f, 0.265f, 0.690f, 0.150f, 0.060f, 0.3127f, 0.3290f},
    {0.630f, 0.340f, 0.310f, 0.595f, 0.155f, 0.070f, 0.3127f, 0.3290f},
    {0.713f, 0.293f, 0.165f, 0.830f, 0.128f, 0.044f, 0.3216f, 0.3376f},
}};

// Standard screen gamuts (Lxy), green Y = 100.
constexpr std::array<ColorLxy, CPreciseColorSpace::kGamutRows> kGamutTable = {{
    {33.08f, 0.680f, 0.320f, 100, 0.265f, 0.690f, 11.45f, 0.150f, 0.060f, 144.53f, 0.3127f, 0.3290f},
    {29.73f, 0.64f, 0.33f, 100, 0.30f, 0.60f, 10.09f, 0.15f, 0.06f, 139.82f, 0.3127f, 0.3290f},
    {29.73f, 0.64f, 0.33f, 100, 0.30f, 0.60f, 10.09f, 0.15f, 0.06f, 139.82f, 0.3127f, 0.3290f},
    {47.39f, 0.64f, 0.33f, 100, 0.21f, 0.71f, 12.00f, 0.15f, 0.06f, 159.39f, 0.3127f, 0.3290f},
    {81.75f, 0.60f, 0.33f, 100, 0.148f, 0.60f, 43.00f, 0.15f, 0.16f, 224.75f, 0.3127f, 0.3290f},
    {50.98f, 0.67f, 0.33f, 100, 0.21f, 0.71f, 19.54f, 0.14f, 0.08f, 170.52f, 0.310f, 0.316f},
    {31.41f, 0.64f, 0.33f, 100, 0.29f, 0.60f, 10.09f, 0.15f, 0.06f, 141.51f, 0.3127f, 0.3290f},
    {38.74f, 0.708f, 0.292f, 100, 0.170f, 0.797f, 8.75f, 0.131f, 0.046f, 147.49f, 0.3127f, 0.3290f},
}};

// Screen brightness list, nits.
constexpr std::array<uint16_t, CPreciseColorSpace::kBrightListSize> kBrightList = {
    300,  400,  500,  600,  700,  800,  900,  1000, 1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800,
    1900, 2000, 2500, 3000, 3500, 4000, 4500, 5000, 5500, 6000, 6500, 7000, 7500, 8000, 9000, 10000};

constexpr uint8_t kCustomSourceMode = 15;

// A stored mode byte that names no table row is kept as sent; using it logs
// once per kind so a bad record does not flood the log.
void logRowOutOfTable(std::atomic<bool>& logged, const char* what, unsigned value) {
    // exchange sets the flag and returns its old value in one atomic step, so of several threads
    // arriving together only one logs.
    if (!logged.exchange(true)) spdlog::warn("CPreciseColorSpace: {} {} names no table row, no conversion", what, value);
}
std::atomic<bool> g_sourceModeLogged{false};
std::atomic<bool> g_gamutModeLogged{false};

// The eight values are x, y pairs for red, green, blue and white, the order
// calcSourceToTargetMatrix reads them in.
ColorXy toXy(const float v[8]) {
    ColorXy out;
    std::copy(v, v + 8, out.begin());
    return out;
}

// The twelve values are luminance, x, y for red, green, blue and white. primaryMatrix and the
// brightness sum rely on luminances at 0, 3 and 6.
ColorLxy toLxy(const float v[12]) {
    ColorLxy out;
    std::copy(v, v + 12, out.begin());
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// CColorSpaceTransForm

ColorMatrix CColorSpaceTransForm::multiplyMatrix(const ColorMatrix& a, const ColorMatrix& b) {
    ColorMatrix out{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            float sum = 0;
            for (int k = 0; k < 3; ++k) sum += a[3 * i + k] * b[3 * k + j];
            out[3 * i + j] = sum;
        }
    return out;
}

// Gauss-Jordan elimination with the identity matrix to the right: once the left half has become
// the identity, the right half is the inverse. Rows are not swapped, so each diagonal element must
// be non-zero when its turn comes; a zero gives infinities or NaN, not an error.
ColorMatrix CColorSpaceTransForm::invertMatrix(const ColorMatrix& m) {
    float a[3][6];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            a[i][j] = m[3 * i + j];
            a[i][3 + j] = i == j ? 1.0f : 0.0f;
        }
    for (int i = 0; i < 3; ++i) {
        // Read before the loop, which overwrites a[i][i] with 1 on the way; the factor below is
        // copied for the same reason.
        const float pivot = a[i][i];
        for (int j = 0; j < 6; ++j) a[i][j] /= pivot;
        for (int k = 0; k < 3; ++k) {
            if (k == i) continue;
            const float factor = a[k][i];
            for (int j = 0; j < 6; ++j) a[k][j] -= factor * a[i][j];
        }
    }
    ColorMatrix out{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[3 * i + j] = a[i][3 + j];
    return out;
}

// Solves c * s = w with w as a column vector, so here the coefficients of one unknown stand in a
// column of c, unlike the primaries in the conversion matrices.
std::array<float, 3> CColorSpaceTransForm::solveLinear(const ColorMatrix& c, const std::array<float, 3>& w) {
    const ColorMatrix inv = invertMatrix(c);
    std::array<float, 3> s{};
    for (int i = 0; i < 3; ++i) s[i] = inv[3 * i] * w[0] + inv[3 * i + 1] * w[1] + inv[3 * i + 2] * w[2];
    return s;
}

ColorMatrix CColorSpaceTransForm::primaryMatrix(const ColorLxy& s) {
    ColorMatrix p{};
    for (int i = 0; i < 3; ++i) {
        // Turns luminance and chromaticity into XYZ, which needs a non-zero y. Red of gamut row 1
        // (29.73, 0.64, 0.33) becomes about 57.66, 29.73, 2.70. The white in the last three values
        // is not used.
        const float Y = s[3 * i], x = s[3 * i + 1], y = s[3 * i + 2];
        p[3 * i] = Y * x / y;
        p[3 * i + 1] = Y;
        p[3 * i + 2] = Y * (1 - x - y) / y;
    }
    return p;
}

bool CColorSpaceTransForm::isSameColorSpace(const ColorLxy& a, const ColorLxy& b) {
    // All twelve values count, white included, with a tolerance of one millionth for float noise.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::fabs(a[i] - b[i]) > 1e-6f) return false;
    return true;
}

ColorMatrix CColorSpaceTransForm::calcConvertMatrix(const ColorLxy& a, const ColorLxy& b) {
    // Equal spaces return the exact identity instead of one blurred by the rounding of an
    // inversion.
    if (isSameColorSpace(a, b)) return kIdentityMatrix;
    // The first factor takes source amounts to XYZ and the inverse takes XYZ to amounts of the
    // screen primaries, so the order of the factors matters.
    return multiplyMatrix(primaryMatrix(a), invertMatrix(primaryMatrix(b)));
}

ColorMatrix CColorSpaceTransForm::calcSourceToTargetMatrix(const ColorXy& s, const ColorLxy& target, bool convert) {
    if (!convert) return kIdentityMatrix;
    auto z = [](float x, float y) { return 1 - x - y; };
    // Columns hold the XYZ of red, green and blue at luminance 1. Solving against the XYZ of white
    // gives the luminances at which the three primaries add up to that white.
    const ColorMatrix c = {s[0] / s[1],           s[2] / s[3],           s[4] / s[5],           1, 1, 1,
                           z(s[0], s[1]) / s[1], z(s[2], s[3]) / s[3], z(s[4], s[5]) / s[5]};
    const std::array<float, 3> w = {s[6] / s[7], 1, z(s[6], s[7]) / s[7]};
    const std::array<float, 3> lum = solveLinear(c, w);
    // For source row 1 the luminances come out near 0.2126, 0.7152 and 0.0722, with white at 1.
    // Screen rows put green at 100, so the raw matrix against gamut row 1 has a diagonal near
    // 0.00715, which normalizeCoef then brings close to 1.
    const ColorLxy source = {lum[0], s[0], s[1], lum[1], s[2], s[3], lum[2], s[4], s[5], 1, s[6], s[7]};
    return calcConvertMatrix(source, target);
}

void CColorSpaceTransForm::normalizeCoef(ColorMatrix& m, const ColorMatrix& r, bool flag) {
    if (!flag) return;
    // Takes the largest column sum of r, the channel that full source white drives hardest.
    // Dividing by it puts that channel at 1 and keeps the proportions of the others, which
    // requires a sum above zero.
    float e = std::max(r[0] + r[3] + r[6], 0.0f);
    e = std::max({e, r[1] + r[4] + r[7], r[2] + r[5] + r[8]});
    // Rounds to four decimals, so 0.98766 becomes 0.9877.
    for (float& v : m) v = std::floor(v / e * 10000.0f + 0.5f) / 10000.0f;
    for (int j = 0; j < 3; ++j) {
        // Rounding can push a column past 1: 0.3334, 0.3334 and 0.3333 make 1.0001. The diagonal
        // element then gives up the excess and becomes 0.3333. The small margin in the test lets
        // plain float error pass.
        if (m[j] + m[3 + j] + m[6 + j] > 1.000001f) {
            float others = 0;
            for (int i = 0; i < 3; ++i)
                if (i != j) others += m[3 * i + j];
            m[4 * j] = 1 - others;
        }
    }
}

void CColorSpaceTransForm::calcColorTransformCoef(const ColorXy& source, const ColorLxy& target,
                                                  const ColorLxy& other, bool bHDRAndAutoCali,
                                                  bool bNeedConvertSAToTarget, bool convertToOther,
                                                  ColorMatrix& out) {
    if (bHDRAndAutoCali) {
        ZELVO_LOG_LIMITED(spdlog::level::info, "CColorSpaceTransForm::calcColorTransformCoef bHDRAndAutoCali = {}",
                          bHDRAndAutoCali);
        ColorMatrix m1 = calcSourceToTargetMatrix(source, target, bNeedConvertSAToTarget);
        // `other` influences only the scale: m1 is divided by the peak of the chained matrix, but
        // m2 itself does not go into the result.
        const ColorMatrix m2 = convertToOther ? calcConvertMatrix(target, other) : kIdentityMatrix;
        normalizeCoef(m1, multiplyMatrix(m1, m2), true);
        out = m1;
        return;
    }
    ZELVO_LOG_LIMITED(spdlog::level::info,
                      "CColorSpaceTransForm::calcColorTransformCoef bHDRAndAutoCali = {},bNeedConvertSAToTarget = {}",
                      bHDRAndAutoCali, bNeedConvertSAToTarget);
    ColorMatrix m1 = calcSourceToTargetMatrix(source, target, bNeedConvertSAToTarget);
    const ColorMatrix reference = m1;
    // Without a conversion m1 is the identity and the flag leaves it untouched.
    normalizeCoef(m1, reference, bNeedConvertSAToTarget);
    out = m1;
}

// ---------------------------------------------------------------------------
// CPreciseColorSpace

CPreciseColorSpace::CPreciseColorSpace(const COutputGroup* group) : m_group(group) {}

// These three lookups use at(), so an index outside the table, negative ones included, throws
// std::out_of_range.
const ColorXy& CPreciseColorSpace::sourceRow(int index) { return kSourceTable.at(static_cast<size_t>(index)); }
const ColorLxy& CPreciseColorSpace::gamutRow(int index) { return kGamutTable.at(static_cast<size_t>(index)); }
uint16_t CPreciseColorSpace::brightListEntry(int index) { return kBrightList.at(static_cast<size_t>(index)); }

bool CPreciseColorSpace::getSourceColorSpace(uint8_t bHDREnable, ColorXy& source, uint8_t& eotfRange,
                                             uint8_t& hdrColorSpace) const {
    if (!m_group) return false;
    const tagSOGPreciseColor pc = m_group->getPreciseColor();
    // Every value other than 1 takes this branch. Both output bytes are zeroed before the mode is
    // examined, so they are set even when the answer is false.
    if (bHDREnable != 1) {
        const uint8_t mode = pc.outputColorSpaceMode;
        eotfRange = 0;
        hdrColorSpace = 0;
        if (mode == 0) return false;
        if (mode == kCustomSourceMode) {
            source = toXy(pc.customOutputColorSpace);
        } else if (mode < kSourceRows) {
            source = kSourceTable[mode];
        } else {
            logRowOutOfTable(g_sourceModeLogged, "output colour-space mode", mode);
            return false;
        }
        return true;
    }

    // Only the low byte selects the case: 1 follows the shown video layer, the other values map to
    // fixed results.
    const uint8_t h = static_cast<uint8_t>(m_group->getHdrInfo() & 0xFF);
    if (h == 1) {
        // Set before the lookup, so they hold when no video layer is shown, when the layer is of
        // type kSourceIpc, or when its port has no video source.
        eotfRange = 0;
        hdrColorSpace = 7;
        tagSOGLayerInfo layer{};
        if (m_group->getShownLayerBySourceType(0, layer, kSourceVideo) && layer.sourceType != kSourceIpc) {
            const CInputPortSimulator* port = CDeviceSimulator::getInstance()->getInputPort(
                layer.boardSlot, static_cast<uint8_t>(layer.boardType), layer.videoIdx, true);
            if (port && port->getVideoSource()) {
                const uint8_t* hdr = port->getVideoSource()->getHdrColorInfo();
                eotfRange = hdr[5];
                // Translates the code in byte 33 to a row of kSourceTable, for example 6 to row 9;
                // a code not listed takes row 7.
                switch (hdr[33]) {
                    case 2: hdrColorSpace = 5; break;
                    case 3: hdrColorSpace = 6; break;
                    case 5: hdrColorSpace = 2; break;
                    case 6: hdrColorSpace = 9; break;
                    case 7: hdrColorSpace = 8; break;
                    default: hdrColorSpace = 7; break;
                }
            }
        }
    } else {
        // Values 2 to 4 give range 2 and 5 to 7 give range 3, the only one for which
        // confirmScreenBriListIndex looks up an entry. With h at 6 the result is range 3 and
        // source row 8.
        eotfRange = (h >= 2 && h <= 4) ? 2 : (h >= 5 && h <= 7) ? 3 : 0;
        switch (h) {
            case 3:
            case 6: hdrColorSpace = 8; break;
            case 4:
            case 7: hdrColorSpace = 6; break;
            default: hdrColorSpace = 7; break;
        }
    }
    // The branches above produce 2 or 5 to 9, all rows of the table, so no range check is needed
    // here.
    source = kSourceTable[hdrColorSpace];
    return true;
}

bool CPreciseColorSpace::confirmScreenColorCordinate(uint8_t bHDREnable, ColorLxy& screen,
                                                     uint8_t hdrColorSpace) const {
    if (!m_group) return false;
    const tagSOGPreciseColor pc = m_group->getPreciseColor();
    switch (pc.afterCaliLxyMode) {
        case 2:
            // The stored index is tested before use because the table is read with plain indexing,
            // which does no check of its own.
            if (pc.afterCaliColorSpaceMode >= kGamutRows) {
                logRowOutOfTable(g_gamutModeLogged, "screen colour-space index", pc.afterCaliColorSpaceMode);
                return false;
            }
            screen = kGamutTable[pc.afterCaliColorSpaceMode];
            break;
        case 1: screen = toLxy(pc.afterCali.v); break;
        case 0:
            // With mode 0 the group names no screen gamut; only HDR content in source row 7 still
            // gets one, gamut row 0, and anything else goes without conversion.
            if (bHDREnable != 1 || hdrColorSpace != 7) return false;
            screen = kGamutTable[0];
            break;
        default: break;
    }
    spdlog::debug(
        "confirmScreenColorCordinate screen redl={}, redx={}, redy={}, greenl={}, greenx={}, greeny={}, bluel={}, "
        "bluex={}, bluey={}, whitel={}, whitex={}, whitey={}",
        screen[0], screen[1], screen[2], screen[3], screen[4], screen[5], screen[6], screen[7], screen[8], screen[9],
        screen[10], screen[11]);
    return true;
}

bool CPreciseColorSpace::getBeforeCaliScreenColorSpace(ColorLxy* out) const {
    if (!out || !m_group) return false;
    const tagSOGPreciseColor pc = m_group->getPreciseColor();
    *out = toLxy(pc.beforeCali.v);
    // The coordinates have already been copied out at this point, so the caller receives them even
    // when the answer is false. True needs both the before and the after mode to be set.
    return pc.afterCaliLxyMode != 0 && pc.beforeCaliLxyMode != 0;
}

void CPreciseColorSpace::confirmScreenBriListIndex(uint8_t eotfRange, uint8_t& index, const ColorMatrix& m) const {
    // 255 stands for no list entry and is the answer for any range but 3.
    if (!m_group || eotfRange != 3) {
        index = 255;
        return;
    }
    const tagSOGPreciseColor pc = m_group->getPreciseColor();
    uint32_t screenBright = 0;
    switch (pc.afterCaliLxyMode) {
        case 0: screenBright = 1000; break;
        case 2: screenBright = pc.afterCaliColorSpaceBright; break;
        case 1: {
            const float R = pc.afterCali.v[0], G = pc.afterCali.v[3], B = pc.afterCali.v[6];
            ZELVO_LOG_LIMITED(spdlog::level::info, "confirmScreenBriListIndex rl = {},gl = {},bl = {}", R, G, B);
            // Sums the red, green and blue luminances weighted by all nine coefficients, one
            // matrix column at a time, dropping the fraction after each column. With the identity
            // and luminances 300, 600 and 100 the steps are 300, 900 and 1000.
            const double b0 = std::trunc(R * m[0] + G * m[3] + B * m[6]);
            const double b1 = std::trunc(R * m[1] + G * m[4] + B * m[7] + b0);
            const double b = std::trunc(R * m[2] + G * m[5] + B * m[8] + b1);
            // A luminance the screen cannot have (negative, not finite) counts as none.
            screenBright = std::isfinite(b) && b > 0 ? static_cast<uint32_t>(std::min(b, 4294967295.0)) : 0;
            break;
        }
        default: break;
    }
    ZELVO_LOG_LIMITED(spdlog::level::info, "confirmScreenBriListIndex screenBright = {}", screenBright);
    // The group's brightness counts in ten-thousandths: 5000 on a 1000 nit screen gives 500.
    const double scaled = std::trunc(m_group->getBright() / 10000.0 * screenBright);
    const auto brightness = static_cast<uint16_t>(static_cast<uint64_t>(scaled));
    ZELVO_LOG_LIMITED(spdlog::level::info, "confirmScreenBriListIndex OGBright.brightness = {},screenBright = {}",
                      m_group->getBright(), brightness);
    for (int i = 0; i < kBrightListSize; ++i) {
        // The list ascends, so the first entry that is not lower is the nearest one at or above:
        // 450 picks 500, index 2.
        if (kBrightList[static_cast<size_t>(i)] >= brightness) {
            index = static_cast<uint8_t>(i);
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Packing

bool sanitizeGamutMatrix(ColorMatrix& m) {
    // The limit follows from the packing: 2.0 * 16384 is 32768, which would reach the top bit of
    // the 16-bit field. One bad coefficient replaces the whole matrix, since the rest make no
    // sense without it. Returns true when that happened.
    for (float v : m) {
        if (!std::isfinite(v) || std::fabs(v) >= 2.0f) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "packGamutCoefficients: coefficient {} cannot be sent, identity used",
                              v);
            m = kIdentityMatrix;
            return true;
        }
    }
    return false;
}

void packGamutCoefficients(tagSGamutCoefficients* out, const ColorMatrix* matrix) {
    if (!out || !matrix) return;
    // Works on a copy, so the caller's matrix keeps its values even when the identity is sent
    // instead.
    ColorMatrix m = *matrix;
    sanitizeGamutMatrix(m);
    std::memset(out->bytes, 0, sizeof out->bytes);
    auto put = [&](size_t offset, uint16_t v) {
        zelvo::putBe16(out->bytes + offset, v);
    };
    // Fixed point with 14 fractional bits, the remainder cut off: 1.0 becomes 16384 and 0.5
    // becomes 8192.
    auto magnitude = [](float v) { return static_cast<uint16_t>(std::fabs(v) * 16384.0f); };
    put(0, magnitude(m[0]));
    put(2, magnitude(m[4]));
    put(4, magnitude(m[8]));
    // The diagonal fills bytes 0 to 5. These six follow row by row in bytes 6 to 17, and the
    // position in this list is also the bit number in byte 18.
    static constexpr int kOffDiagonal[6] = {1, 2, 3, 5, 6, 7};
    for (int k = 0; k < 6; ++k) {
        const float v = m[static_cast<size_t>(kOffDiagonal[k])];
        uint16_t field = magnitude(v);
        // A negative value is stored in two's complement with its bit set: -0.25 gives 4096, sent
        // as 61440. Values from -0.0001 up to zero skip this and go out as a magnitude of at most
        // 1.
        if (v < -0.0001f) {
            field = static_cast<uint16_t>(-field);
            out->bytes[18] |= static_cast<uint8_t>(1u << k);
        }
        put(static_cast<size_t>(6 + 2 * k), field);
    }
}
