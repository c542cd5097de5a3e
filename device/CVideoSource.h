#pragma once
// Everything the service knows and keeps about the video entering one input
// port: name, EDID, picture settings, the single clip and the clip the FPGA
// applies, mosaic, network settings of an IP input, and the signal as the FPGA
// reports it. Owned by its CInputPortSimulator.
// Guarded by the model mutex. Setters return 1 when they stored a different
// value and 0 otherwise.
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#pragma pack(push, 1)
// The address of one input video.
struct tagSVideoId {
    uint16_t slot;
    uint8_t boardType;
    uint8_t boardIdx;   // index among the input boards
    uint8_t videoType;
    uint8_t videoIdx;   // port index on its board

    friend bool operator==(const tagSVideoId& a, const tagSVideoId& b) {
        return a.slot == b.slot && a.boardType == b.boardType && a.boardIdx == b.boardIdx &&
               a.videoType == b.videoType && a.videoIdx == b.videoIdx;
    }
    // Ordered by slot, board type, board index, video type, video index.
    friend bool operator<(const tagSVideoId& a, const tagSVideoId& b) {
        if (a.slot != b.slot) return a.slot < b.slot;
        if (a.boardType != b.boardType) return a.boardType < b.boardType;
        if (a.boardIdx != b.boardIdx) return a.boardIdx < b.boardIdx;
        if (a.videoType != b.videoType) return a.videoType < b.videoType;
        return a.videoIdx < b.videoIdx;
    }
};
static_assert(sizeof(tagSVideoId) == 6);

// EDID of an input, of the device and of an output group.
struct tagSOGEDIDInfo {
    uint16_t freq;    // 1/100 Hz
    uint16_t width;
    uint16_t height;
    uint16_t flags;
    uint8_t carried[2];
    uint8_t data[256];
};
static_assert(sizeof(tagSOGEDIDInfo) == 266);

// The input signal as the FPGA reports it.
struct tagSSignalInfo {
    uint8_t flags;          // bit 0 signal present
    uint8_t interfaceKind;
    uint8_t reserved2[5];
    uint16_t width;
    uint16_t height;
    uint8_t reserved11[4];
    float frameRate;        // 1/100 Hz
    uint8_t signalFlags;
    uint8_t reserved20[4];

    bool hasSignal() const { return flags & 1; }
};
static_assert(sizeof(tagSSignalInfo) == 24);

// A clip as host commands send it and the clip getters return it.
struct tagSVideoClipInfo {
    char name[32];
    uint8_t id;
    uint8_t clipSwitch;
    uint16_t x, y, width, height;
    float xPercent, yPercent, widthPercent, heightPercent;  // 1.0 = whole source
};
static_assert(sizeof(tagSVideoClipInfo) == 58);

// A stored clip (single clip and applied clip).
struct tagSVideoClip {
    uint8_t clipSwitch;
    uint16_t x, y, width, height;
    float xPercent, yPercent, widthPercent, heightPercent;
};
static_assert(sizeof(tagSVideoClip) == 25);

struct tagSVideoNetworkInfo {
    uint8_t dhcp;
    uint8_t ip[4];
    uint8_t mask[4];
    uint8_t gateway[4];
    uint8_t workMode;
};
static_assert(sizeof(tagSVideoNetworkInfo) == 14);

struct tagSVideoMosaicItem {
    tagSVideoId video;
    uint8_t spare[2];
    int32_t x, y, width, height;
};
static_assert(sizeof(tagSVideoMosaicItem) == 24);

// Colour temperature block of an input.
struct tagSVideoColorTemp {
    uint8_t enable;
    uint16_t colorTemp;  // kelvin
    uint16_t r, g, b;    // 0-10000
};
static_assert(sizeof(tagSVideoColorTemp) == 9);

// Picture adjustment of an input.
struct tagSVideoPictureAdjust {
    int32_t hue;
    uint16_t saturation;
    uint16_t brightCompensation;
    uint16_t contrast;
    uint16_t further;  // not persisted
};
static_assert(sizeof(tagSVideoPictureAdjust) == 12);
#pragma pack(pop)

struct tagSVideoMosaicInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t rows = 0;
    uint16_t cols = 0;
    std::vector<tagSVideoMosaicItem> items;
};

struct tagSMultiClipList {
    uint8_t enable = 0;
    std::vector<tagSVideoClipInfo> clips;
};

class CVideoSource {
public:
    static constexpr size_t kNameSize = 64;
    static constexpr size_t kHdrSize = 35;
    static constexpr size_t kSignalExtSize = 28;

    explicit CVideoSource(uint8_t portType);
    virtual ~CVideoSource() = default;
    virtual nlohmann::json dumpToJson() const { return {{"video source", "information"}}; }

    // Restores the defaults of the port type (also used by the factory reset).
    void initDefaultParam(uint8_t portType);

    int setVideoName(const uint8_t name[kNameSize]);
    int setVideoEdid(const tagSOGEDIDInfo& edid);
    int setVideoBright(uint16_t bright);
    void loadVideoBright(uint16_t bright) { m_bright = bright; }
    int setHue(int32_t hue);
    int setSaturation(uint16_t v);
    int setBrightCompensation(uint16_t v);
    int setContrast(uint16_t v);
    int enableColorTemp(uint8_t enable);
    int setColorTemp(uint16_t kelvin);
    int setColorR(uint16_t v);
    int setColorG(uint16_t v);
    int setColorB(uint16_t v);
    void loadColorTemp(const tagSVideoColorTemp& ct) { m_colorTemp = ct; }
    int setLowDelay(uint8_t v);
    int setGrayRangeExtend(uint8_t v);
    int setVideoFreeze(uint8_t v);
    int setSignalState(uint8_t v);
    int setBalance(const uint8_t balance[3]);
    int setPortNetwork(const tagSVideoNetworkInfo& net);
    int setMosaic(const tagSVideoMosaicInfo& mosaic);
    int setHdrColorInfo(const uint8_t info[kHdrSize]);
    int setSingleClipSwitch(uint8_t on);
    int setVideoClip(const tagSVideoClipInfo& clip, bool useFractions);
    // The single clip a document keeps: as setVideoClip with its fractions,
    // and over the same rectangle the fractions alone.
    int restoreSingleClip(const tagSVideoClipInfo& clip);
    int setVibVideoClipAutoInfo(const tagSVideoClipInfo& clip);
    // The applied clip takes what a start on this input's document applies
    // before any signal (its switch stays); 1 when that changed it.
    int applyStartClip(uint8_t portType);
    int setSignalInfo(const tagSSignalInfo& info);
    void setAppliedClipChanged(uint32_t v) { m_appliedClipChanged = v; }
    void setEdidClipReset(uint32_t v) { m_edidClipReset = v; }
    // The freeze bit this input's freeze frame last took to the FPGA: a
    // freeze the command did not send (no screen showed the input) goes once
    // a screen shows it.
    void setFreezeOnFpga(uint8_t v) { m_freezeOnFpga = v; }

    // Multi-clips are not supported by the device: nothing is ever stored.
    int addMultiClip(const tagSVideoClipInfo&) { return 0; }
    int enableMultiClip(uint8_t) { return 0; }
    int setMultiClipInfo(const tagSVideoClipInfo&) { return 0; }
    int setMultiClipName(uint8_t, const char*) { return 0; }
    // 1 only when a clip with the id was there to remove.
    int deleteMultiClip(uint8_t id);

    const uint8_t* getVideoName() const { return m_name; }
    tagSOGEDIDInfo getVideoEdid() const { return m_edid; }
    uint16_t getVideoBright() const { return m_bright; }
    tagSVideoPictureAdjust getPictureAdjust() const { return m_picture; }
    tagSVideoColorTemp getColorTemp() const { return m_colorTemp; }
    uint8_t getLowDelay() const { return m_lowDelay; }
    // bits 0-7 boost, 8-15 de, 16-23 cov
    uint32_t getBalance() const { return m_balance[0] | m_balance[1] << 8 | m_balance[2] << 16; }
    uint8_t getGrayRangeExtend() const { return m_grayExtend; }
    tagSVideoClipInfo getVideoClip() const { return toClipInfo(m_singleClip); }
    tagSVideoClipInfo getAppliedVideoClip() const { return toClipInfo(m_appliedClip); }
    tagSMultiClipList getMultiClipList() const { return {m_multiClipEnable, m_multiClips}; }
    tagSVideoNetworkInfo getPortNetwork() const { return m_network; }
    const uint8_t* getHdrColorInfo() const { return m_hdr; }
    tagSSignalInfo getSignalInfo() const { return m_signal; }
    const uint8_t* getSignalExtInfo() const { return m_signalExt; }
    uint8_t getSignalState() const { return m_signalState; }
    uint8_t getVideoFreeze() const { return m_freeze; }
    tagSVideoMosaicInfo getMosaic() const { return m_mosaic; }
    size_t getMosaicEntryCount() const { return m_mosaic.items.size(); }
    bool isAppliedClipChanged() const { return m_appliedClipChanged != 0; }
    bool isEdidClipReset() const { return m_edidClipReset != 0; }
    uint8_t getFreezeOnFpga() const { return m_freezeOnFpga; }

    // True when the input needs more than a layer of resource kind 0, 1 or 2
    // can take.
    bool isOverPixelRate(uint8_t kind) const;

    // The pixel rectangle of `clip` from its fractions of a W x H source.
    static void calculateClip(tagSVideoClip& clip, uint16_t w, uint16_t h);

private:
    // EDID size, or the signal size when a signal of at least 320 x 240 is there.
    void sourceSize(uint16_t& w, uint16_t& h) const;
    static tagSVideoClipInfo toClipInfo(const tagSVideoClip& c);

    uint8_t m_name[kNameSize] = {};
    tagSOGEDIDInfo m_edid{};
    uint16_t m_bright = 0;
    tagSVideoPictureAdjust m_picture{};
    tagSVideoColorTemp m_colorTemp{};
    uint8_t m_lowDelay = 0;
    uint8_t m_balance[3] = {};
    uint8_t m_grayExtend = 0;
    uint8_t m_spare = 0;
    tagSVideoClip m_singleClip{};
    tagSVideoClip m_appliedClip{};
    uint8_t m_multiClipEnable = 0;
    std::vector<tagSVideoClipInfo> m_multiClips;
    tagSVideoNetworkInfo m_network{};
    uint8_t m_hdr[kHdrSize] = {};
    tagSSignalInfo m_signal{};
    uint8_t m_signalExt[kSignalExtSize] = {};
    uint8_t m_signalState = 0;
    uint8_t m_freeze = 0;
    tagSVideoMosaicInfo m_mosaic;
    uint32_t m_appliedClipChanged = 0;
    uint32_t m_edidClipReset = 0;
    uint8_t m_freezeOnFpga = 0;
};
