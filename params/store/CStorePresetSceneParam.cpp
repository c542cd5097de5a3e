#include "params/store/CStorePresetSceneParam.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "device/StorageBudget.h"
#include "params/store/OutputGroupSections.h"

namespace {

using Json = CBaseStoreParam::Json;
using B = CBaseStoreParam;

// Slots a group always has: a document that lacks some must not shrink the
// table that host commands index by id.
constexpr uint16_t kPresetSlots = COutputGroup::kPresetSlots;

std::string presetText(const void* bytes, uint32_t count) {
    std::string t;
    B::bytesToText(bytes, count, t);
    return t;
}

// What a slot holds when nothing was captured into it: also what the loader
// puts in a slot its document leaves out.
COGPresetScene emptyScene(uint16_t id) {
    COGPresetScene empty;
    empty.initPresetScene();
    empty.setPresetSceneId(id);
    return empty;
}

// --- writers ---

Json headerToJson(const COGPresetScene& s) {
    return Json{{"presetSceneHeader_id", uint64_t(s.getPresetSceneId())},
                {"presetScene_version", uint64_t(s.getPresetSceneVersion())},
                {"presetSceneHeader_resourceNullFlag", uint64_t(s.getPresetResourceNullFlag())},
                {"presetScene_AttributeColor", uint64_t(s.getPresetAttributeColor())},
                {"presetScene_loadColorAndBright", uint64_t(s.getPresetLoadColorAndBright())},
                {"presetScene_name", presetText(s.fetchPresetSceneName(), COGPresetScene::kNameSize)}};
}

Json sceneToJson(const COGPresetScene& scene) {
    const CPresetSceneOGInfo& info = scene.fetchPresetSceneOGInfo();
    Json og = Json::object();
    Json& layers = og["OGLayerInfo"];
    for (const tagSOGLayerInfo& l : info.OGLayerInfo) layers.push_back(ogsections::layerToJson(l));
    og["OGBrightColor"] =
        ogsections::brightColorToJson(info.OGBrightColor.bright, info.OGBrightColor.colorTemp, info.OGBrightColor.picture);
    og["OGPrciseColor"] = ogsections::preciseColorToJson(info.OGPrciseColor);
    og["og_sync"] = ogsections::vsyncToJson(info.og_sync);
    og["og_imageInfo"] = ogsections::imageToJson(info.og_imageInfo);
    og["og_logo_info"] = ogsections::logoToJson(info.og_logo_info);
    return Json{{"presetSceneHeader", headerToJson(scene)}, {"outputGroupInfo", std::move(og)}};
}

// --- readers ---

void readHeader(Json& h, COGPresetScene& s) {
    if (Json* v = B::member(h, "presetSceneHeader_id")) s.setPresetSceneId(B::readInt<uint16_t>(*v));
    if (Json* v = B::member(h, "presetScene_version")) s.setPresetSceneVersion(B::readInt<uint8_t>(*v));
    if (Json* v = B::member(h, "presetSceneHeader_resourceNullFlag")) {
        s.setPresetResourceNullFlag(B::readInt<uint8_t>(*v) ? 1 : 0);
    } else {
        spdlog::info("PRESETSCENEHEADER_RESOURCE_NULL_FLAG load error");
    }
    if (Json* v = B::member(h, "presetScene_AttributeColor")) {
        s.setPresetAttributeColor(B::readInt<uint32_t>(*v));
    } else {
        spdlog::info("PRESETSCENEHEADER_ATTRIBUTECOLOR load error");
    }
    if (Json* v = B::member(h, "presetScene_loadColorAndBright")) s.setPresetLoadColorAndBright(B::readInt<uint8_t>(*v));
    uint8_t name[COGPresetScene::kNameSize] = {};
    if (B::readTextMember(h, "presetScene_name", name, sizeof(name))) s.storePresetSceneName(name);
    spdlog::debug("LoadPresetSceneInfoHeader");
}

void readBrightColor(Json& o, tagSPresetBrightColor& c) {
    c.bright = (c.bright & 0xFFFF0000u) | B::getInt<uint16_t>(o, "OGBC_bright", uint16_t(c.bright));
    c.colorTemp.colorFlags = B::getInt<uint8_t>(o, "OGBC_flag", c.colorTemp.colorFlags);
    c.colorTemp.colorTemp = B::getInt<uint16_t>(o, "OGBC_colorTemp", c.colorTemp.colorTemp);
    c.colorTemp.r = B::getInt<uint16_t>(o, "OGBC_r", c.colorTemp.r);
    c.colorTemp.g = B::getInt<uint16_t>(o, "OGBC_g", c.colorTemp.g);
    c.colorTemp.b = B::getInt<uint16_t>(o, "OGBC_b", c.colorTemp.b);
    c.picture.contrast = B::getInt<uint16_t>(o, "OGBC_contrast", c.picture.contrast);
    c.picture.hue = uint16_t(B::getInt<int16_t>(o, "OGBC_hue", int16_t(c.picture.hue)));
    c.picture.saturation = B::getInt<uint16_t>(o, "OGBC_saturation", c.picture.saturation);
    c.picture.brightCompensation =
        uint16_t(B::getInt<int16_t>(o, "OGBC_brightCompensation", int16_t(c.picture.brightCompensation)));
    spdlog::debug("LoadPresetSceneOGBrightColor");
}

void readSync(Json& o, tagSOGVsyncInfo& s) {
    s.source = B::getInt<uint8_t>(o, "og_sync_src", s.source);
    s.frameRate = B::getFloat(o, "og_sync_frame_interval", s.frameRate);
    s.phase = B::getInt<uint32_t>(o, "og_sync_phase", s.phase);
    tagSVideoId video{};
    video.slot = B::getInt<uint16_t>(o, "og_sync_slot");
    video.boardType = B::getEnum<uint8_t>(o, "og_sync_board_type");
    video.boardIdx = B::getInt<uint8_t>(o, "og_sync_board_idx");
    video.videoType = B::getEnum<uint8_t>(o, "og_sync_video_type");
    video.videoIdx = B::getInt<uint8_t>(o, "og_sync_video_idx");
    s.sourceVideo = video;
    spdlog::debug("LoadPresetSceneOGVSync");
}

void readOgInfo(Json& og, COGPresetScene& scene) {
    CPresetSceneOGInfo info;
    Json& layers = og["OGLayerInfo"];
    if (layers.is_array()) {
        for (size_t i = 0; i < layers.size(); ++i) {
            tagSOGLayerInfo l{};
            l.resourceId = COutputGroup::kNoResource;
            l.layerCapacity = 1;
            ogsections::layerFromJson(layers[i], l);
            info.OGLayerInfo.push_back(l);
        }
        spdlog::debug("LoadPresetSceneOGLayerInfo");
    }
    if (Json* v = B::member(og, "OGBrightColor")) readBrightColor(*v, info.OGBrightColor);
    if (Json* v = B::member(og, "OGPrciseColor")) {
        ogsections::preciseColorFromJson(*v, info.OGPrciseColor);
        spdlog::debug("LoadPresetSceneOGPreciseColor");
    }
    if (Json* v = B::member(og, "og_sync")) readSync(*v, info.og_sync);
    if (Json* v = B::member(og, "og_imageInfo")) {
        info.og_imageInfo = ogsections::imageFromJson(*v);
        spdlog::debug("LoadPresetSceneOGImageInfo");
    }
    if (Json* v = B::member(og, "og_logo_info")) {
        info.og_logo_info = ogsections::logoFromJson(*v);
        spdlog::debug("LoadPresetSceneOGLogoInfo");
    }
    scene.setPresetSceneOGInfo(info);
    spdlog::debug("LoadPresetSceneOGInfo");
}

// The slot ids of the order key, each once and within the slots; none when
// the document has no such list (packages of before the order was kept). An
// empty list is a screen whose every slot was deleted.
std::optional<std::vector<uint16_t>> readOrder(Json& document) {
    Json* list = B::member(document, CStorePresetSceneParam::kOrderKey);
    if (!list || !list->is_array()) return std::nullopt;
    std::vector<uint16_t> order;
    std::set<uint16_t> seen;
    for (Json& element : *list) {
        if (!element.is_number_unsigned() || element.get<uint64_t>() >= kPresetSlots) continue;
        const auto id = static_cast<uint16_t>(element.get<uint64_t>());
        if (seen.insert(id).second) order.push_back(id);
    }
    return order;
}

// The slots the order names, in its order: the captured scene of a slot, or
// an empty one. A captured scene the order leaves out goes after them.
std::vector<COGPresetScene> inOrder(std::vector<COGPresetScene> captured, const std::vector<uint16_t>& order) {
    std::vector<COGPresetScene> scenes;
    scenes.reserve(std::max(order.size(), captured.size()));
    std::vector<bool> taken(captured.size(), false);
    for (uint16_t id : order) {
        auto it = std::find_if(captured.begin(), captured.end(),
                               [id](const COGPresetScene& s) { return s.getPresetSceneId() == id; });
        if (it == captured.end()) {
            scenes.push_back(emptyScene(id));
            continue;
        }
        taken[static_cast<size_t>(it - captured.begin())] = true;
        scenes.push_back(std::move(*it));
    }
    for (size_t i = 0; i < captured.size(); ++i)
        if (!taken[i]) scenes.push_back(std::move(captured[i]));
    return scenes;
}

}  // namespace

void CStorePresetSceneParam::saveParam(Json& document) {
    const COutputGroup* group = CDeviceSimulatorHelper::getInstance()->getOutputGroup(m_groupIdx);
    if (!group) return;
    // The slots in the group's order, empty ones too: the list below names
    // only the captured ones.
    Json& order = document[kOrderKey] = Json::array();
    for (const COGPresetScene& scene : group->getPresetScenes()) order.push_back(uint64_t(scene.getPresetSceneId()));
    Json& list = document["presetSceneInfo"] = Json::array();
    // Empty slots are left out (about 2 KiB each): the loader fills every
    // slot the document does not name with just this. Slots differ by id only.
    static const Json kEmpty = sceneToJson(emptyScene(0));
    for (const COGPresetScene& scene : group->getPresetScenes()) {
        // Most of the 128 slots of every screen are blank, and each save
        // writes every screen: known blank from the scene itself, such a
        // slot costs no text. Any other is compared as written.
        if (scene.isBlank()) continue;
        Json element = sceneToJson(scene);
        Json& id = element["presetSceneHeader"]["presetSceneHeader_id"];
        const Json written = id;
        id = 0u;
        const bool empty = element == kEmpty;
        id = written;
        if (!empty) list.push_back(std::move(element));
    }
}

std::string CStorePresetSceneParam::keptForm(const COGPresetScene& scene) {
    return sceneToJson(scene).dump(-1, ' ', false, Json::error_handler_t::replace);
}

CBaseStoreParam::Apply CStorePresetSceneParam::stageParam(Json& document) {
    if (document.is_null()) return notApplied();
    Json* list = member(document, "presetSceneInfo");
    if (!list || !list->is_array()) return notApplied();
    auto staged = std::make_shared<std::vector<COGPresetScene>>();
    std::vector<COGPresetScene>& scenes = *staged;
    scenes.reserve(kPresetSlots);
    std::set<uint16_t> present;
    const std::optional<std::vector<uint16_t>> order = readOrder(document);
    for (size_t i = 0; i < list->size(); ++i) {
        Json& element = (*list)[i];
        COGPresetScene scene;
        scene.initPresetScene();
        if (Json* header = member(element, "presetSceneHeader")) readHeader(*header, scene);
        // The table holds one scene per slot: a scene outside the slots or
        // repeating an id read before would make a second entry for one id.
        const uint16_t id = scene.getPresetSceneId();
        if (id >= kPresetSlots || !present.insert(id).second) {
            spdlog::warn("CStorePresetSceneParam: group {} scene {} ignored: id {} {}", m_groupIdx, i, id,
                         id >= kPresetSlots ? "outside the slots" : "repeated");
            continue;
        }
        if (Json* og = member(element, "outputGroupInfo")) readOgInfo(*og, scene);
        scenes.push_back(std::move(scene));
    }
    if (!order) {
        // Packages of before the order was kept: the captured slots first,
        // then every other slot empty, by id.
        for (uint16_t id = 0; id < kPresetSlots; ++id) {
            if (!present.count(id)) scenes.push_back(emptyScene(id));
        }
    } else {
        scenes = inOrder(std::move(scenes), *order);
    }
    for (const COGPresetScene& scene : scenes) m_stagedBytes += storagebudget::presetBytes(scene);
    return [staged, groupIdx = m_groupIdx] { return applyScenes(*staged, groupIdx); };
}

bool CStorePresetSceneParam::applyScenes(const std::vector<COGPresetScene>& scenes, uint8_t groupIdx) {
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    COutputGroup* group = helper->getOutputGroup(groupIdx);
    if (!group) return false;
    group->setPresetScenes(scenes);
    group->checkPresetScenesValid();
    std::vector<uint16_t> exceeded;
    group->getResourceExceededPresetScenes(exceeded);
    const CImageLibInfo& imageLib = helper->getProcessorParam().getImageLibInfo();
    if (imageLib.isImageLibReady()) {
        group->remapPresetSceneBackgroundImageIds();
        group->remapPresetSceneLogoImageIds();
        group->getPresetScenesWithMissingImages(imageLib.getImageLibImageIds());
    }
    spdlog::debug("LoadPresetSceneInfo");
    return true;
}
