#pragma once
// Mapper of one output group's "presetParam" document: one element per preset
// slot with its header (id, version, empty flag, attribute colour, name) and
// the group state the scene brings back (layers, colour, precise colour,
// vsync, background picture, logo). A load builds a new scene list and
// replaces the group's list whole, so a type error changes nothing; every id
// 0-127 the document lacks comes back as an empty slot.
#include <vector>

#include "params/store/CBaseStoreParam.h"

class COGPresetScene;

class CStorePresetSceneParam : public CBaseStoreParam {
public:
    explicit CStorePresetSceneParam(uint8_t groupIdx) : m_groupIdx(groupIdx) {}
    void saveParam(Json& document) override;
    // The apply returns false for a null document, a "presetSceneInfo" that
    // is no array, or no group of this index.
    Apply stageParam(Json& document) override;

private:
    static bool applyScenes(const std::vector<COGPresetScene>& scenes, uint8_t groupIdx);

    uint8_t m_groupIdx;
};
