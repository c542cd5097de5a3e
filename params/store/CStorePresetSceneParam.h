#pragma once
// Mapper of one output group's "presetParam" document: one element per preset
// slot with its header (id, version, empty flag, attribute colour, name) and
// the group state the scene brings back (layers, colour, precise colour,
// vsync, background picture, logo). Empty slots are not written; the order
// key lists every slot the group holds, in its order, so a load gives back
// the slots, empty or not, in the order the group had them. A load builds a
// new scene list and replaces the group's list whole, so a type error changes
// nothing. A document without the order key (packages written before it)
// loads as it always did: its scenes first, then every id 0-127 it lacks as
// an empty slot.
#include <string>
#include <vector>

#include "params/store/CBaseStoreParam.h"

class COGPresetScene;

class CStorePresetSceneParam : public CBaseStoreParam {
public:
    // The slot ids in the group's order.
    static constexpr const char* kOrderKey = "presetSceneOrder";

    explicit CStorePresetSceneParam(uint8_t groupIdx) : m_groupIdx(groupIdx) {}
    void saveParam(Json& document) override;
    // A captured slot as the package writes it: two slots of one kept form
    // come back alike from any package.
    static std::string keptForm(const COGPresetScene& scene);
    // The apply returns false for a null document, a "presetSceneInfo" that
    // is no array, or no group of this index.
    Apply stageParam(Json& document) override;

private:
    static bool applyScenes(const std::vector<COGPresetScene>& scenes, uint8_t groupIdx);

    uint8_t m_groupIdx;
};
