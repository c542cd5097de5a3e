#pragma once
// One preset-scene slot of an output group: a stored picture of the screen
// (layers, colour block, precise colour, vsync, the logo and background its
// layers show, the input colour state at capture time). The group holds 128
// of them; capture fills one from the group, apply gives its layers back.
// Copied by value; no lock of its own (guarded by the model mutex).
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "device/COGOsdInfo.h"
#include "device/OutputGroupRecords.h"

class COutputGroup;

#pragma pack(push, 1)
// The colour state of one input video at capture time.
struct tagSPresetInputColor {
    uint16_t slot;
    uint8_t boardType;
    uint8_t reserved;
    uint8_t portType;
    uint8_t portIdx;
    int16_t videoBright;
    uint8_t pictureAdjust[12];
    uint8_t colorTemp[9];
};
static_assert(sizeof(tagSPresetInputColor) == 29);

// The group's colour block as a preset stores it.
struct tagSPresetBrightColor {
    uint32_t bright;
    tagSOGColorTempInfo colorTemp;
    tagSOGPictureAdjust picture;
};
static_assert(sizeof(tagSPresetBrightColor) == 55);
#pragma pack(pop)

// What one preset uses of the group's backgrounds, OSDs and the image library.
struct tagSPresetResourceUsage {
    static constexpr uint8_t kBackgroundImage = 0x01;
    static constexpr uint8_t kSolidBackground = 0x02;
    static constexpr uint8_t kLogoImage = 0x04;
    static constexpr uint8_t kSubtitle = 0x08;
    uint8_t kinds = 0;
    uint32_t backgroundImageId = 0;
    uint32_t logoImageId = 0;
    uint32_t subtitleOsdId = 0;
    uint8_t solidColor[3] = {};
    friend bool operator==(const tagSPresetResourceUsage&, const tagSPresetResourceUsage&) = default;
};

// What a resource-usage refresh is asked to look at.
struct tagSResourceUsageItems {
    static constexpr uint32_t kBackgrounds = 1u << 0;
    static constexpr uint32_t kLogos = 1u << 1;
    static constexpr uint32_t kSubtitles = 1u << 2;
    static constexpr uint32_t kImages = 1u << 3;
    static constexpr uint32_t kPresets = 1u << 4;  // presetSceneIds changed
    static constexpr uint32_t kAll = 1u << 31;
    uint32_t items = 0;
    uint32_t backgroundId = 0;
    uint32_t logoId = 0;
    uint32_t osdId = 0;
    std::vector<uint32_t> imageIds;
    std::vector<uint16_t> presetSceneIds;
};

// The group state inside a preset.
class CPresetSceneOGInfo {
public:
    CPresetSceneOGInfo();

    std::vector<tagSOGLayerInfo> OGLayerInfo;
    tagSPresetBrightColor OGBrightColor{};
    tagSOGPreciseColor OGPrciseColor{};
    tagSOGVsyncInfo og_sync{};
    COGOsdInfo og_logo_info;
    SOGImageInfo og_imageInfo;
};

class COGPresetScene {
public:
    static constexpr uint8_t kResourceNullFlag = 0x01;  // the slot is empty
    static constexpr uint8_t kResourceExceedFlag = 0x02;
    static constexpr size_t kNameSize = 64;
    // Layers must lie inside this square around the canvas origin.
    static constexpr int64_t kBackgroundAreaLimit = 1048576;

    using InputColorKey = std::pair<uint16_t, uint8_t>;  // slot, board type
    using InputColorMap = std::map<InputColorKey, std::vector<tagSPresetInputColor>>;

    COGPresetScene() = default;
    explicit COGPresetScene(uint16_t id) : m_id(id) {}

    void initPresetScene();
    void destroyPresetScene();
    void copyPresetScene(const COGPresetScene& other) { *this = other; }

    uint16_t getPresetSceneId() const { return m_id; }
    void setPresetSceneId(uint16_t id) { m_id = id; }
    uint8_t getPresetSceneValidFlag() const { return m_valid; }
    uint8_t getPresetSceneVersion() const { return m_version; }
    int setPresetSceneVersion(uint8_t version);
    // Setting the flag empties the preset (name, layers, input colours).
    int setPresetResourceNullFlag(uint8_t flag);
    uint8_t getPresetResourceNullFlag() const { return m_flags & kResourceNullFlag; }
    uint8_t getPresetSceneFlags() const { return m_flags; }
    // Restores the stored flag byte (parameter loading): only the empty bit is kept.
    void setPresetSceneFlags(uint8_t flags) { m_flags = flags & kResourceNullFlag; }
    int setPresetLoadColorAndBright(uint8_t v);
    uint8_t getPresetLoadColorAndBright() const { return m_loadColorAndBright; }
    int setPresetAttributeColor(uint32_t color);
    uint32_t getPresetAttributeColor() const { return m_attributeColor; }
    // Reads at most 64 bytes of `name`, stopping at its first zero.
    int storePresetSceneName(const uint8_t* name);
    const uint8_t* fetchPresetSceneName() const { return m_name; }
    // The name as text (never past the 64 bytes).
    std::string getPresetSceneNameText() const;
    void setPresetSceneOGInfo(const CPresetSceneOGInfo& info) { m_ogInfo = info; }
    const CPresetSceneOGInfo& fetchPresetSceneOGInfo() const { return m_ogInfo; }
    CPresetSceneOGInfo& presetSceneOGInfo() { return m_ogInfo; }
    const InputColorMap& getPresetInputColors() const { return m_mapPresetInputColor; }
    void setPresetInputColors(const InputColorMap& map) { m_mapPresetInputColor = map; }
    // For tests and restores of the derived state.
    void setPresetSceneValidFlag(uint8_t v) { m_valid = v; }

    void capturePresetScene(uint16_t id, const COutputGroup& group);
    void applyPresetSceneLayers(COutputGroup& group) const;
    int checkPresetSceneValid();
    // Holds nothing a package keeps: every field the package writes is that of a
    // slot nothing was captured into or set (such slots are left out).
    bool isBlank() const;
    int judgePresetResourceCapacity();
    tagSPresetResourceUsage getPresetResourceUsage() const;
    bool clearDeletedImageRefs(const std::vector<uint32_t>& ids);
    bool clearMissingImageRefs(const std::vector<uint32_t>& ids);

    // Short names kept for the group's own code.
    uint8_t getFlags() const { return m_flags; }
    bool isResourceNull() const { return m_flags & kResourceNullFlag; }
    uint32_t getAttributeColor() const { return m_attributeColor; }
    uint8_t getLoadColorAndBright() const { return m_loadColorAndBright; }
    const uint8_t* getName() const { return m_name; }

private:
    bool clearImageRefs(const std::vector<uint32_t>& ids, bool clearListed);

    uint16_t m_id = 0;
    uint8_t m_valid = 0;
    uint8_t m_version = 1;
    uint8_t m_flags = kResourceNullFlag;
    uint32_t m_attributeColor = 0xFF000000;
    uint8_t m_loadColorAndBright = 0;
    uint8_t m_name[kNameSize] = {};
    CPresetSceneOGInfo m_ogInfo;
    InputColorMap m_mapPresetInputColor;
};
