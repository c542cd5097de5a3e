// CColorTempCalculator: the white-point tables and the gain solve.
#include <algorithm>
#include <cmath>

#include "device/COutputGroup.h"
#include "fpga/ColorSpace.h"

namespace {

using WhitePoint = CColorTempCalculator::WhitePoint;
using Primaries = CColorTempCalculator::Primaries;

// Rounds to six decimals with halves going up, so 0.31271249 becomes 0.312712.
double roundTo6(double v) { return std::floor(v * 1e6 + 0.5) / 1e6; }

// Below 4000 K the Planckian locus (cubic-spline fit of Kim et al.), from
// 4000 K the CIE daylight locus; 6500 K is the D65 white itself.
WhitePoint whitePointAt(uint32_t kelvin) {
    if (kelvin == 6500) return {kelvin, 0.3127f, 0.3290f};
    const double t = kelvin, t2 = t * t, t3 = t2 * t;
    double x, y;
    if (kelvin < 4000) {
        x = -0.2661239e9 / t3 - 0.2343589e6 / t2 + 0.8776956e3 / t + 0.179910;
        y = -0.9549476 * x * x * x - 1.37418593 * x * x + 2.09137015 * x - 0.16748867;
    } else {
        // The daylight fit has two pieces that meet at 7000 K, which belongs to the lower one; y
        // then follows from x alone.
        x = kelvin <= 7000 ? -4.6070e9 / t3 + 2.9678e6 / t2 + 0.09911e3 / t + 0.244063
                           : -2.0064e9 / t3 + 1.9018e6 / t2 + 0.24748e3 / t + 0.237040;
        y = -3.0 * x * x + 2.870 * x - 0.275;
    }
    return {kelvin, static_cast<float>(roundTo6(x)), static_cast<float>(roundTo6(y))};
}

// Row i holds 2000 + 100 * i kelvin, so 6500 K sits in row 45 and 11000 K in row 90;
// calcGainsFromPrimaries computes its index from this spacing. The table is filled when static
// objects are initialised, so a static initialiser in another source file must not count on it.
const std::array<WhitePoint, CColorTempCalculator::kTableRows> kWhitePoints = [] {
    std::array<WhitePoint, CColorTempCalculator::kTableRows> table{};
    for (int i = 0; i < CColorTempCalculator::kTableRows; ++i)
        table[static_cast<size_t>(i)] = whitePointAt(static_cast<uint32_t>(2000 + 100 * i));
    return table;
}();

// Rows must stay in rising kelvin order, since calcDefaultColorTempGains stops at the first row
// not below the request. The steps are uneven, so a row cannot be found by division.
constexpr std::array<WhitePoint, CColorTempCalculator::kDefaultRows> kDefaultWhitePoints = {{
    {2000, 0.5172f, 0.4229f},
    {2275, 0.4972f, 0.4182f},
    {2500, 0.4771f, 0.4134f},
    {2700, 0.4600f, 0.4104f},
    {3000, 0.4370f, 0.4039f},
    {3300, 0.4171f, 0.3961f},
    {3700, 0.3947f, 0.3849f},
    {4000, 0.3805f, 0.3776f},
    {4500, 0.3609f, 0.3634f},
    {5000, 0.3452f, 0.3515f},
    {6000, 0.3222f, 0.3316f},
    {6500, 0.3136f, 0.3235f},
    {7500, 0.3004f, 0.3102f},
    {9200, 0.2862f, 0.2940f},
    {10000, 0.2807f, 0.2882f},
}};

// Typical LED primaries (Y, x, y) for screens without calibration data.
constexpr Primaries kDefaultPrimaries = {{{1100, 0.678, 0.317}, {2230, 0.169, 0.694}, {300, 0.138, 0.066}}};

struct Xyz {
    double X = 0, Y = 0, Z = 0;
};

// For {1100, 0.678, 0.317} this gives X of about 2352.7 and Z of about 17.4. A zero y yields black
// instead of a division by zero.
Xyz toXyz(const CColorTempCalculator::Primary& p) {
    if (p.y == 0) return {};
    return {p.Y * p.x / p.y, p.Y, p.Y * (1 - p.x - p.y) / p.y};
}

// Green and blue gains (red fixed at 1) whose mix has the white's
// chromaticity, scaled so the largest gain is 1.
void solveGains(double xW, double yW, const Primaries& p, float& r, float& g, float& b) {
    // The mix R + green * G + blue * B must satisfy X = a * Y and Z = c * Y. The Z condition gives
    // green = v + u * blue; the X condition gives a second such line, with divisor t, and equating
    // the two yields blue.
    const double a = xW / yW, c = (1 - xW - yW) / yW;
    const Xyz R = toXyz(p[0]), G = toXyz(p[1]), B = toXyz(p[2]);
    const double d = G.Z - c * G.Y;
    const double v = (c * R.Y - R.Z) / d;
    const double u = (c * B.Y - B.Z) / d;
    const double t = G.X - a * G.Y;
    const double blue = ((a * R.Y - R.X) / t - v) / (u - (a * B.Y - B.X) / t);
    const double green = v + u * blue;
    // Red counts as 1, so n is at least 1 and the division keeps the ratios: green 0.8 and blue
    // 1.25 become red 0.8, green 0.64 and blue 1.
    const double n = std::max({1.0, green, blue});
    r = static_cast<float>(1 / n);
    g = static_cast<float>(green / n);
    b = static_cast<float>(blue / n);
}

}  // namespace

CColorTempCalculator::CColorTempCalculator(const COutputGroup* group) : m_group(group) {}

const std::array<WhitePoint, CColorTempCalculator::kTableRows>& CColorTempCalculator::whitePointTable() {
    return kWhitePoints;
}

const std::array<WhitePoint, CColorTempCalculator::kDefaultRows>& CColorTempCalculator::defaultWhitePointTable() {
    return kDefaultWhitePoints;
}

void CColorTempCalculator::calcColorTempGains(uint16_t kelvin, float& r, float& g, float& b) const {
    if (m_group) {
        const tagSOGPreciseColor pc = m_group->getPreciseColor();
        const float* v = pc.afterCali.v;
        // Indexes 2, 5 and 8 are the y of red, green and blue. Mode 0 or a y near zero switches to
        // the typical LED primaries. The test also applies in mode 2, whose primaries come from
        // the gamut table.
        if (pc.afterCaliLxyMode == 0 || v[2] < 0.0001f || v[5] < 0.0001f || v[8] < 0.0001f) {
            calcDefaultColorTempGains(kelvin, r, g, b);
            return;
        }
    }
    Primaries primaries;
    // Fails without a group or when a primary is still black after mixing; gains of 1 then leave
    // the white as it is.
    if (!getCalibratedPrimaries(primaries)) {
        r = g = b = 1;
        return;
    }
    calcGainsFromPrimaries(kelvin, primaries, r, g, b);
}

bool CColorTempCalculator::getCalibratedPrimaries(Primaries& out) const {
    if (!m_group) return false;
    const tagSOGPreciseColor pc = m_group->getPreciseColor();
    // Stays all zero when neither mode below applies, and the sum check at the end then returns
    // false.
    Primaries screen{};
    const float* lxy = nullptr;
    if (pc.afterCaliLxyMode == 2 && pc.afterCaliColorSpaceMode < CPreciseColorSpace::kGamutRows)
        lxy = CPreciseColorSpace::gamutRow(pc.afterCaliColorSpaceMode).data();
    else if (pc.afterCaliLxyMode == 1)
        lxy = pc.afterCali.v;
    if (lxy)
        for (size_t i = 0; i < 3; ++i) screen[i] = {lxy[3 * i], lxy[3 * i + 1], lxy[3 * i + 2]};

    std::array<Xyz, 3> xyz = {toXyz(screen[0]), toXyz(screen[1]), toXyz(screen[2])};
    ColorMatrix m{};
    m_group->getGamutCoefficients(m.data(), sizeof m);
    // Row i tells how much of each screen primary lights up for source colour i, so the mixed
    // values are the primaries as seen through the gamut conversion. A matrix with a diagonal
    // element below 0.01, such as the zeros m starts with, is ignored and the screen's own
    // primaries are kept.
    if (m[0] >= 0.01f && m[4] >= 0.01f && m[8] >= 0.01f) {
        std::array<Xyz, 3> mixed;
        for (size_t i = 0; i < 3; ++i) {
            const double w0 = m[3 * i], w1 = m[3 * i + 1], w2 = m[3 * i + 2];
            mixed[i] = {w0 * xyz[0].X + w1 * xyz[1].X + w2 * xyz[2].X, w0 * xyz[0].Y + w1 * xyz[1].Y + w2 * xyz[2].Y,
                        w0 * xyz[0].Z + w1 * xyz[1].Z + w2 * xyz[2].Z};
        }
        xyz = mixed;
    }
    for (size_t i = 0; i < 3; ++i) {
        const double sum = xyz[i].X + xyz[i].Y + xyz[i].Z;
        if (!(sum >= 0.00001)) return false;  // also refuses NaN
        out[i] = {xyz[i].Y, xyz[i].X / sum, xyz[i].Y / sum};
    }
    return true;
}

void CColorTempCalculator::calcGainsFromPrimaries(uint16_t kelvin, const Primaries& primaries, float& r, float& g,
                                                  float& b) {
    if (kelvin == 6500 || kelvin == 0) {
        r = g = b = 1;
        return;
    }
    const uint32_t t = std::clamp<uint32_t>(kelvin, 2000, 11000);
    // The division rounds down to the 100 K step: 6550 gives 65 - 20 = row 45, the same row as
    // 6500. The clamp keeps the index within 0 to 90.
    const WhitePoint& w = kWhitePoints[t / 100 - 20];
    solveGains(w.x, w.y, primaries, r, g, b);
}

void CColorTempCalculator::calcDefaultColorTempGains(uint16_t kelvin, float& r, float& g, float& b) const {
    if (kelvin == 6500 || kelvin == 0) {
        r = g = b = 1;
        return;
    }
    const uint32_t t = std::clamp<uint32_t>(kelvin, 2000, 10000);
    // Ends at the first row at or above t: 7000 K stops at 7500 K with 6500 K below it, so f
    // becomes 0.5.
    size_t k = 0;
    while (k + 1 < kDefaultWhitePoints.size() && kDefaultWhitePoints[k].kelvin < t) ++k;
    const WhitePoint& hi = kDefaultWhitePoints[k];
    solveGains(hi.x, hi.y, kDefaultPrimaries, r, g, b);
    // An exact hit needs no blending, and row 0 has no lower neighbour.
    if (t == hi.kelvin || k == 0) return;
    const WhitePoint& lo = kDefaultWhitePoints[k - 1];
    float r0, g0, b0;
    solveGains(lo.x, lo.y, kDefaultPrimaries, r0, g0, b0);
    const float f = static_cast<float>(t - lo.kelvin) / static_cast<float>(hi.kelvin - lo.kelvin);
    r = r0 + (r - r0) * f;
    g = g0 + (g - g0) * f;
    b = b0 + (b - b0) * f;
}
