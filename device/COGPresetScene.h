#pragma once
// One preset-scene slot of an output group: its id, state flags, colour tag
// and name. What a preset captures of its group and how it is applied belong
// to the preset handling; the group only holds, finds and orders its slots.
#include <cstdint>
#include <cstring>

class COGPresetScene {
public:
    static constexpr uint8_t kResourceNullFlag = 0x01;  // the slot is empty
    static constexpr uint8_t kResourceExceedFlag = 0x02;

    COGPresetScene() = default;
    explicit COGPresetScene(uint16_t id) : m_id(id) {}

    uint16_t getPresetSceneId() const { return m_id; }
    void setPresetSceneId(uint16_t id) { m_id = id; }
    uint8_t getPresetSceneValidFlag() const { return m_valid; }
    uint8_t getPresetSceneVersion() const { return m_version; }
    uint8_t getFlags() const { return m_flags; }
    bool isResourceNull() const { return m_flags & kResourceNullFlag; }
    uint32_t getAttributeColor() const { return m_attributeColor; }
    uint8_t getLoadColorAndBright() const { return m_loadColorAndBright; }
    const uint8_t* getName() const { return m_name; }

private:
    uint16_t m_id = 0;
    uint8_t m_valid = 0;
    uint8_t m_version = 1;
    uint8_t m_flags = kResourceNullFlag;
    uint32_t m_attributeColor = 0xFF000000;
    uint8_t m_loadColorAndBright = 0;
    uint8_t m_name[64] = {};
};
