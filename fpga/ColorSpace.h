#pragma once
// Colour arithmetic behind a screen's colour processing: the 3x3 matrix that
// converts a source colour space into the screen's (CColorSpaceTransForm), the
// choice of source and screen colour spaces from a group's precise-colour
// record (CPreciseColorSpace), the fixed-point form the FPGA takes
// (packGamutCoefficients), and the red, green and blue gains that give a
// screen's white a chosen colour temperature (CColorTempCalculator).
//
// All values are 32-bit floats; x and y are CIE 1931 chromaticities, Y a
// luminance. A matrix maps a source colour as a row vector: target = source x M.
// Pure functions and short-lived objects built on the stack for one group and
// one computation; callers that pass a group hold the model lock.
#include <array>
#include <cstdint>

class COutputGroup;

// Red Y, x, y; green Y, x, y; blue Y, x, y; white Y, x, y.
using ColorLxy = std::array<float, 12>;
// Red x, y; green x, y; blue x, y; white x, y.
using ColorXy = std::array<float, 8>;
// m0..m8, row-major.
using ColorMatrix = std::array<float, 9>;

inline constexpr ColorMatrix kIdentityMatrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};

class CColorSpaceTransForm {
public:
    // The matrix taking `source` (xy, white at Y = 1) into `target`; with
    // bHDRAndAutoCali the result is normalised against the further conversion
    // into `other` (when convertToOther is set).
    static void calcColorTransformCoef(const ColorXy& source, const ColorLxy& target, const ColorLxy& other,
                                       bool bHDRAndAutoCali, bool bNeedConvertSAToTarget, bool convertToOther,
                                       ColorMatrix& out);

    static ColorMatrix calcSourceToTargetMatrix(const ColorXy& source, const ColorLxy& target, bool convert);
    // P_A x inverse(P_B) of the primary matrices; the identity for equal spaces.
    static ColorMatrix calcConvertMatrix(const ColorLxy& a, const ColorLxy& b);
    static bool isSameColorSpace(const ColorLxy& a, const ColorLxy& b);
    // Rounds to four decimals against the largest column sum of `reference`,
    // then pulls any column summing above 1 back to 1 through its diagonal.
    static void normalizeCoef(ColorMatrix& m, const ColorMatrix& reference, bool flag);

    static ColorMatrix multiplyMatrix(const ColorMatrix& a, const ColorMatrix& b);
    // Gauss-Jordan in row order, without pivoting.
    static ColorMatrix invertMatrix(const ColorMatrix& m);
    static std::array<float, 3> solveLinear(const ColorMatrix& c, const std::array<float, 3>& w);
    // Rows (X, Y, Z) of the red, green and blue primaries.
    static ColorMatrix primaryMatrix(const ColorLxy& space);
};

// Source and screen colour spaces of one output group (none allowed).
class CPreciseColorSpace {
public:
    static constexpr int kSourceRows = 11;
    static constexpr int kGamutRows = 8;
    static constexpr int kBrightListSize = 32;

    explicit CPreciseColorSpace(const COutputGroup* group);

    // EOTF range and HDR colour space; false (outputs untouched) without a
    // group, for SDR mode 0 and for a mode that names no table row.
    bool getSourceColorSpace(uint8_t bHDREnable, ColorXy& source, uint8_t& eotfRange, uint8_t& hdrColorSpace) const;
    bool confirmScreenColorCordinate(uint8_t bHDREnable, ColorLxy& screen, uint8_t hdrColorSpace) const;
    bool getBeforeCaliScreenColorSpace(ColorLxy* out) const;
    // Index into the screen brightness list; 255 unless the EOTF range is 3.
    void confirmScreenBriListIndex(uint8_t eotfRange, uint8_t& index, const ColorMatrix& matrix) const;

    static const ColorXy& sourceRow(int index);
    static const ColorLxy& gamutRow(int index);
    static uint16_t brightListEntry(int index);

private:
    const COutputGroup* m_group;
};

// The 19-byte matrix block of the gamut frame: m0, m4, m8, m1, m2, m3, m5,
// m6, m7 as big-endian 16-bit values (x 16384), then the sign flags of the
// six off-diagonal elements.
#pragma pack(push, 1)
struct tagSGamutCoefficients {
    uint8_t bytes[19];
};
#pragma pack(pop)
static_assert(sizeof(tagSGamutCoefficients) == 19);

// Replaces a matrix the FPGA cannot carry (an element not finite or of
// magnitude 2 or more) by the identity, with one log line; true when it did.
bool sanitizeGamutMatrix(ColorMatrix& m);
// Nothing when either pointer is missing.
void packGamutCoefficients(tagSGamutCoefficients* out, const ColorMatrix* matrix);

// Gains that make a screen's white the chosen colour temperature.
class CColorTempCalculator {
public:
    struct Primary {
        double Y = 0, x = 0, y = 0;
    };
    using Primaries = std::array<Primary, 3>;

    static constexpr int kTableRows = 91;     // 2000 K to 11000 K, every 100 K
    static constexpr int kDefaultRows = 15;

    explicit CColorTempCalculator(const COutputGroup* group);

    // Gains between 0 and 1; 1, 1, 1 at 6500 K and 0 K.
    void calcColorTempGains(uint16_t kelvin, float& r, float& g, float& b) const;
    void calcDefaultColorTempGains(uint16_t kelvin, float& r, float& g, float& b) const;
    bool getCalibratedPrimaries(Primaries& out) const;
    static void calcGainsFromPrimaries(uint16_t kelvin, const Primaries& primaries, float& r, float& g, float& b);

    struct WhitePoint {
        uint32_t kelvin;
        float x, y;
    };
    static const std::array<WhitePoint, kTableRows>& whitePointTable();
    static const std::array<WhitePoint, kDefaultRows>& defaultWhitePointTable();

private:
    const COutputGroup* m_group;
};
