#include "device/CVideoSource.h"
#include "device/FixedText.h"
#include "core/LogRateLimit.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

bool isUhdPortType(uint8_t portType) { return portType == 0x20 || portType == 0x21 || portType == 0x25; }

// The pixels `fraction` of `size` stands for, truncated to 16 bits; values
// outside what a 16-bit field can hold (negative, NaN, huge host fractions)
// are clamped instead of being converted with undefined behaviour. A
// fraction made from whole pixels (x / size) is a float a little off, by at
// most size / 2^24 pixels: the product is taken past that error so it gives
// back the pixels it was made from (63 of 1920 is 62.99999 in floats).
uint16_t pixelsOf(float fraction, uint16_t size) {
    constexpr double kFloatError = 1.0 / 128;
    const double v = double(fraction) * size + kFloatError;
    if (!(v > 0.0)) return 0;
    if (v >= 65535.0) return 65535;
    return static_cast<uint16_t>(v);
}

template <typename T>
int storeSourceField(T& field, T value) {
    if (field == value) return 0;
    field = value;
    return 1;
}

bool sameRect(const tagSVideoClip& c, const tagSVideoClipInfo& r) {
    return c.x == r.x && c.y == r.y && c.width == r.width && c.height == r.height;
}

bool sameItem(const tagSVideoMosaicItem& a, const tagSVideoMosaicItem& b) {
    return a.video == b.video && a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

}  // namespace

CVideoSource::CVideoSource(uint8_t portType) {
    m_multiClipEnable = 1;
    initDefaultParam(portType);
}

int CVideoSource::deleteMultiClip(uint8_t id) {
    return std::erase_if(m_multiClips, [id](const tagSVideoClipInfo& clip) { return clip.id == id; }) ? 1 : 0;
}

void CVideoSource::initDefaultParam(uint8_t portType) {
    const uint16_t w = isUhdPortType(portType) ? 3840 : 1920;
    const uint16_t h = isUhdPortType(portType) ? 2160 : 1080;
    std::memset(m_name, 0, sizeof(m_name));
    m_edid.freq = 6000;
    m_edid.width = w;
    m_edid.height = h;
    m_edid.flags = static_cast<uint16_t>((m_edid.flags & 0xC0FC) | 0x0200);
    m_bright = 10000;
    m_picture = {0, 10000, 0, 10000, 10000};
    m_colorTemp = {0, 6500, 10000, 10000, 10000};
    m_lowDelay = 0;
    m_balance[0] = 8;
    m_balance[1] = 3;
    m_balance[2] = 3;
    m_grayExtend = 0;
    m_spare = 0;
    m_singleClip = {0, 0, 0, w, h, 0.0f, 0.0f, 1.0f, 1.0f};
    m_appliedClip = m_singleClip;
    m_network = {1, {192, 168, 1, 10}, {255, 255, 255, 0}, {192, 168, 1, 1}, 0};
    m_freeze = 0;
    if (portType == 0x25) {
        m_mosaic.width = 3840;
        m_mosaic.height = 2160;
        m_mosaic.rows = 2;
        m_mosaic.cols = 2;
        m_mosaic.items.clear();
        for (uint8_t i = 0; i < 4; ++i) {
            tagSVideoMosaicItem item{};
            item.video = {0x11, 0x11, 1, 0x11, i};
            item.x = (i % 2) * 1920;
            item.y = (i / 2) * 1080;
            item.width = 1920;
            item.height = 1080;
            m_mosaic.items.push_back(item);
        }
    }
}

int CVideoSource::setVideoName(const uint8_t name[kNameSize]) {
    return fixedtext::store(m_name, name, kNameSize);
}

int CVideoSource::setVideoEdid(const tagSOGEDIDInfo& edid) {
    if (std::memcmp(&m_edid, &edid, sizeof(edid)) == 0) return 0;
    m_edid = edid;
    if (!m_signal.hasSignal() && m_appliedClip.clipSwitch == 0 && m_edid.width != 0 && m_edid.height != 0) {
        m_appliedClip.x = 0;
        m_appliedClip.y = 0;
        m_appliedClip.width = m_edid.width;
        m_appliedClip.height = m_edid.height;
        m_edidClipReset = 1;
    }
    return 1;
}

int CVideoSource::setVideoBright(uint16_t v) { return storeSourceField(m_bright, v); }

int CVideoSource::setHue(int32_t v) {
    if (m_picture.hue == v) return 0;
    m_picture.hue = v;
    return 1;
}

int CVideoSource::setSaturation(uint16_t v) {
    if (m_picture.saturation == v) return 0;
    m_picture.saturation = v;
    return 1;
}

int CVideoSource::setBrightCompensation(uint16_t v) {
    if (m_picture.brightCompensation == v) return 0;
    m_picture.brightCompensation = v;
    return 1;
}

int CVideoSource::setContrast(uint16_t v) {
    if (m_picture.contrast == v) return 0;
    m_picture.contrast = v;
    return 1;
}

int CVideoSource::enableColorTemp(uint8_t v) { return storeSourceField(m_colorTemp.enable, v); }

int CVideoSource::setColorTemp(uint16_t v) {
    if (m_colorTemp.colorTemp == v) return 0;
    m_colorTemp.colorTemp = v;
    return 1;
}

int CVideoSource::setColorR(uint16_t v) {
    if (m_colorTemp.r == v) return 0;
    m_colorTemp.r = v;
    return 1;
}

int CVideoSource::setColorG(uint16_t v) {
    if (m_colorTemp.g == v) return 0;
    m_colorTemp.g = v;
    return 1;
}

int CVideoSource::setColorB(uint16_t v) {
    if (m_colorTemp.b == v) return 0;
    m_colorTemp.b = v;
    return 1;
}

int CVideoSource::setLowDelay(uint8_t v) { return storeSourceField(m_lowDelay, v); }
int CVideoSource::setGrayRangeExtend(uint8_t v) { return storeSourceField(m_grayExtend, v); }
int CVideoSource::setVideoFreeze(uint8_t v) { return storeSourceField(m_freeze, v); }
int CVideoSource::setSignalState(uint8_t v) { return storeSourceField(m_signalState, v); }

int CVideoSource::setBalance(const uint8_t balance[3]) {
    if (std::memcmp(m_balance, balance, 3) == 0) return 0;
    std::memcpy(m_balance, balance, 3);
    return 1;
}

int CVideoSource::setPortNetwork(const tagSVideoNetworkInfo& net) {
    if (std::memcmp(&m_network, &net, sizeof(net)) == 0) return 0;
    m_network = net;
    return 1;
}

int CVideoSource::setMosaic(const tagSVideoMosaicInfo& mosaic) {
    int changed = 0;
    changed |= storeSourceField(m_mosaic.width, mosaic.width);
    changed |= storeSourceField(m_mosaic.height, mosaic.height);
    changed |= storeSourceField(m_mosaic.rows, mosaic.rows);
    changed |= storeSourceField(m_mosaic.cols, mosaic.cols);
    bool same = m_mosaic.items.size() == mosaic.items.size();
    for (size_t i = 0; same && i < mosaic.items.size(); ++i) same = sameItem(m_mosaic.items[i], mosaic.items[i]);
    if (!same) {
        m_mosaic.items = mosaic.items;
        changed = 1;
    }
    return changed;
}

int CVideoSource::setHdrColorInfo(const uint8_t info[kHdrSize]) {
    if (std::memcmp(m_hdr, info, kHdrSize) == 0) return 0;
    std::memcpy(m_hdr, info, kHdrSize);
    return 1;
}

void CVideoSource::sourceSize(uint16_t& w, uint16_t& h) const {
    w = m_edid.width;
    h = m_edid.height;
    if (m_signal.hasSignal() && m_signal.width >= 320 && m_signal.height >= 240) {
        w = m_signal.width;
        h = m_signal.height;
    }
}

void CVideoSource::calculateClip(tagSVideoClip& clip, uint16_t w, uint16_t h) {
    uint16_t x = pixelsOf(clip.xPercent, w);
    uint16_t y = pixelsOf(clip.yPercent, h);
    uint16_t cw = pixelsOf(clip.widthPercent, w);
    uint16_t ch = pixelsOf(clip.heightPercent, h);
    if (cw < 128) cw = 128;
    if (ch < 128) ch = 128;
    // A source narrower than the smallest clip gets the whole source, not an
    // offset that wraps around 16 bits.
    if (cw > w) {
        cw = w;
        x = 0;
    }
    if (ch > h) {
        ch = h;
        y = 0;
    }
    if (x + cw > w) x = static_cast<uint16_t>(w - cw);
    if (y + ch > h) y = static_cast<uint16_t>(h - ch);
    clip.x = x;
    clip.y = y;
    clip.width = cw;
    clip.height = ch;
    // A host dragging a clip refits it with every step: one cause, limited.
    ZELVO_LOG_LIMITED(spdlog::level::info, "{} x {} y:{} w {} h {}", "calculateClip", x, y, cw, ch);
}

tagSVideoClipInfo CVideoSource::toClipInfo(const tagSVideoClip& c) {
    tagSVideoClipInfo info{};
    info.clipSwitch = c.clipSwitch;
    info.x = c.x;
    info.y = c.y;
    info.width = c.width;
    info.height = c.height;
    info.xPercent = c.xPercent;
    info.yPercent = c.yPercent;
    info.widthPercent = c.widthPercent;
    info.heightPercent = c.heightPercent;
    return info;
}

int CVideoSource::setVideoClip(const tagSVideoClipInfo& clip, bool useFractions) {
    uint16_t w = 0, h = 0;
    sourceSize(w, h);
    float fx = clip.xPercent, fy = clip.yPercent, fw = clip.widthPercent, fh = clip.heightPercent;
    if (!useFractions) {
        // An EDID may announce a size of 0: that axis gets fraction 0, the pixels are kept.
        if (w == 0 || h == 0)
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: source size {}x{}, fraction 0 on the empty axis",
                              "setVideoClip", w, h);
        fx = w ? float(clip.x) / w : 0.f;
        fy = h ? float(clip.y) / h : 0.f;
        fw = w ? float(clip.width) / w : 0.f;
        fh = h ? float(clip.height) / h : 0.f;
    }
    tagSVideoClip rect{};
    rect.x = clip.x;
    rect.y = clip.y;
    rect.width = clip.width;
    rect.height = clip.height;
    rect.xPercent = fx;
    rect.yPercent = fy;
    rect.widthPercent = fw;
    rect.heightPercent = fh;
    // With a signal the host's rectangle is the one the signal gives from the
    // fractions (fitted into the picture): the same a restart computes again
    // when the signal comes back.
    if (!useFractions && m_signal.hasSignal() && m_signal.width >= 320 && m_signal.height >= 240)
        calculateClip(rect, m_signal.width, m_signal.height);
    if (sameRect(m_singleClip, toClipInfo(rect))) return 0;
    ZELVO_LOG_LIMITED(spdlog::level::info, "{} xPosPrecent:{} yPosPrecent:{} wPrecent:{} hPrecent:{}",
                      "setVideoClip", fx, fy, fw, fh);
    for (tagSVideoClip* c : {&m_singleClip, &m_appliedClip}) {
        c->x = rect.x;
        c->y = rect.y;
        c->width = rect.width;
        c->height = rect.height;
        c->xPercent = fx;
        c->yPercent = fy;
        c->widthPercent = fw;
        c->heightPercent = fh;
    }
    return 1;
}

int CVideoSource::restoreSingleClip(const tagSVideoClipInfo& clip) {
    if (setVideoClip(clip, true)) return 1;
    // The same rectangle: its fractions are still those of the run that saved
    // it (a clip given over an EDID or a signal of another size, a signal
    // that refitted it), which the next signal refits the clip from.
    if (!sameRect(m_singleClip, clip)) return 0;
    const float fractions[4] = {clip.xPercent, clip.yPercent, clip.widthPercent, clip.heightPercent};
    const float stored[4] = {m_singleClip.xPercent, m_singleClip.yPercent, m_singleClip.widthPercent,
                             m_singleClip.heightPercent};
    if (std::memcmp(fractions, stored, sizeof(stored)) == 0) return 0;
    // Switched on, the applied clip is the single clip's copy.
    for (tagSVideoClip* c : {&m_singleClip, &m_appliedClip}) {
        if (c == &m_appliedClip && !m_singleClip.clipSwitch) break;
        c->xPercent = clip.xPercent;
        c->yPercent = clip.yPercent;
        c->widthPercent = clip.widthPercent;
        c->heightPercent = clip.heightPercent;
    }
    return 1;
}

int CVideoSource::setSingleClipSwitch(uint8_t on) {
    if (m_singleClip.clipSwitch == on) return 0;
    m_singleClip.clipSwitch = on;
    if (on) {
        m_appliedClip = m_singleClip;
    } else {
        m_appliedClip.clipSwitch = on;
    }
    return 1;
}

int CVideoSource::setVibVideoClipAutoInfo(const tagSVideoClipInfo& clip) {
    if (sameRect(m_appliedClip, clip)) return 0;
    m_appliedClip.x = clip.x;
    m_appliedClip.y = clip.y;
    m_appliedClip.width = clip.width;
    m_appliedClip.height = clip.height;
    uint16_t w = m_edid.width, h = m_edid.height;
    if (m_signal.hasSignal()) {
        w = m_signal.width;
        h = m_signal.height;
    }
    if (w == 0 || h == 0) return 1;
    m_appliedClip.xPercent = float(clip.x) / w;
    m_appliedClip.yPercent = float(clip.y) / h;
    m_appliedClip.widthPercent = float(clip.width) / w;
    m_appliedClip.heightPercent = float(clip.height) / h;
    // The status pass puts the whole picture back after every step of a
    // host dragging a clip without its switch: one cause, limited.
    ZELVO_LOG_LIMITED(spdlog::level::info, "{} xPosPrecent:{} yPosPrecent:{} wPrecent:{} hPrecent:{}",
                      "setVibVideoClipAutoInfo", +m_appliedClip.xPercent, +m_appliedClip.yPercent,
                      +m_appliedClip.widthPercent, +m_appliedClip.heightPercent);
    return 1;
}

int CVideoSource::applyStartClip(uint8_t portType) {
    // A start loads the document into a fresh source: the EDID, unless it is
    // the port type's own, puts the clip on its picture; the single clip then
    // replaces it, unless its rectangle is the port type's own.
    const CVideoSource fresh(portType);
    tagSVideoClip clip = fresh.m_appliedClip;
    if (std::memcmp(&m_edid, &fresh.m_edid, sizeof(m_edid)) != 0 && m_edid.width != 0 && m_edid.height != 0) {
        clip.x = 0;
        clip.y = 0;
        clip.width = m_edid.width;
        clip.height = m_edid.height;
    }
    // Switched on, the fresh single clip is copied first.
    if (m_singleClip.clipSwitch) clip = fresh.m_singleClip;
    if (!sameRect(fresh.m_singleClip, toClipInfo(m_singleClip))) clip = m_singleClip;
    clip.clipSwitch = m_appliedClip.clipSwitch;
    if (std::memcmp(&clip, &m_appliedClip, sizeof(clip)) == 0) return 0;
    m_appliedClip = clip;
    return 1;
}

int CVideoSource::setSignalInfo(const tagSSignalInfo& info) {
    uint8_t bits = 0;
    if (info.flags != m_signal.flags) bits |= 0x01;
    if (info.interfaceKind != m_signal.interfaceKind) bits |= 0x02;
    if (info.width != m_signal.width || info.height != m_signal.height) bits |= 0x04;
    if (std::fabs(info.frameRate - m_signal.frameRate) > 0.1f) bits |= 0x08;
    if (info.signalFlags != m_signal.signalFlags) bits |= 0x10;
    if (bits == 0) return 0;
    spdlog::info("signalInfo: change 0x{:02x} width {} height{}", bits, +info.width, +info.height);
    m_signal = info;
    if (m_signal.hasSignal() && m_signal.width >= 320 && m_signal.height >= 240 && (bits & 0x05)) {
        calculateClip(m_singleClip, m_signal.width, m_signal.height);
        if (m_singleClip.clipSwitch && std::memcmp(&m_singleClip, &m_appliedClip, sizeof(tagSVideoClip)) != 0) {
            calculateClip(m_appliedClip, m_signal.width, m_signal.height);
            m_appliedClipChanged = 1;
        }
    }
    return 1;
}

bool CVideoSource::isOverPixelRate(uint8_t kind) const {
    float freq = m_edid.freq / 100.0f;
    float w = m_edid.width, h = m_edid.height;
    if (m_signal.hasSignal() && m_signal.width >= 320 && m_signal.height >= 240) {
        freq = m_signal.frameRate / 100.0f;
        w = m_signal.width;
        h = m_signal.height;
    }
    const float product = freq * w * h;
    int64_t rate = 0;
    if (std::isfinite(product) && product > 0.0f)
        rate = product >= 9.0e18f ? INT64_MAX : static_cast<int64_t>(product);
    switch (kind) {
        case 0: return rate > 140000000;
        case 1: return rate > 270000000;
        case 2: return rate > 540000000;
        default: return false;
    }
}
