// Applying a stored preset to an output group, with the logo, background and
// subtitles its layers show.
#include <spdlog/spdlog.h>

#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"

namespace {

constexpr int8_t kSourceBackground = 3;
constexpr int8_t kSourceSubtitle = 4;
constexpr int8_t kSourceLogo = 5;
// The reserved logo and background slots a load may take.
constexpr uint32_t kLogoSlotBase = 16;
constexpr uint32_t kLastLogoSlot = 17;
constexpr uint32_t kBackgroundSlotBase = 6;
constexpr uint32_t kLastBackgroundSlot = 7;

constexpr EFpgaParamType kCodeLogoParam = EFpgaParamType(37);
constexpr EFpgaParamType kCodeLogoCreated = EFpgaParamType(38);
constexpr EFpgaParamType kCodeBackgroundParam = EFpgaParamType(70);
constexpr EFpgaParamType kCodeBackgroundCreated = EFpgaParamType(71);

void unbind(COutputGroup& group, tagSOGLayerInfo& layer) {
    layer.flags |= kLayerUnbound;
    layer.resourceId = 0xFFFF;
    group.setOGLayer(layer.layerId, layer, false);
}

}  // namespace

std::set<EFpgaParamType> CDeviceSimulatorHelper::loadPresetScene(uint8_t groupIdx, uint16_t presetId, bool& changed) {
    std::set<EFpgaParamType> codes;
    COutputGroup* group = getOutputGroup(groupIdx);
    if (!group) return codes;
    changed = group->loadPresetScene(presetId) != 0;

    COutputGroup* partner = nullptr;
    uint8_t partnerIdx = 0;
    if (group->getDoubleCanvasMapCanvas(partnerIdx)) partner = getOutputGroup(partnerIdx);

    COGPresetScene preset;
    if (!group->getDesignatedPresetScene(presetId, preset)) return codes;

    // Take down what is on screen, remembering the previous logo and background.
    uint8_t previousBackground = 0;
    group->takeShownBackground(previousBackground);
    group->setCurrentBackgroundId(previousBackground);
    for (uint8_t id : group->getEnabledOsdIds(0)) {
        group->setOsdEnable(id, 0);
        group->setCurrentSubtitleOsdId(id);
    }
    uint8_t previousLogo = group->getCurrentLogoOsdId();
    for (uint8_t id : group->getEnabledOsdIds(1)) {
        group->setOsdEnable(id, 0);
        group->setCurrentLogoOsdId(id);
        previousLogo = id;
    }

    const CPresetSceneOGInfo& info = preset.fetchPresetSceneOGInfo();
    const CImageLibInfo& imageLib = getProcessorParam().getImageLibInfo();
    for (tagSOGLayerInfo layer : info.OGLayerInfo) {
        if ((layer.flags & 0x88) != 0x08) continue;
        const bool shown = isLayerShown(layer);
        if (layer.sourceType == kSourceLogo) {
            uint8_t matching = 0;
            if (group->findMatchingOsd(info.og_logo_info, matching, false)) {
                layer.resourceId = matching;
                group->setOGLayer(layer.layerId, layer, false);
                group->setOsdEnable(matching, shown ? 1 : 0);
                group->setCurrentLogoOsdId(matching);
            } else if (imageLib.isImageLibImageExist(info.og_logo_info.citedImageId)) {
                uint32_t id = groupIdx + kLogoSlotBase;
                if (partner && partner->hasLayerWithResource(kSourceLogo, id)) id = partnerIdx + kLogoSlotBase;
                if (id > kLastLogoSlot) {
                    // No reserved slot for this group: nothing to point the layer at.
                    spdlog::warn("{}: group = {} has no reserved logo slot", __func__, groupIdx);
                    unbind(*group, layer);
                    continue;
                }
                COGOsdInfo logo = info.og_logo_info;
                logo.id = static_cast<uint8_t>(id);
                logo.listHidden = 1;
                if (partner) {
                    COGOsdInfo hidden = logo;
                    hidden.enable = 0;
                    partner->setOsd(logo.id, hidden);
                    partner->setCurrentLogoOsdId(logo.id);
                }
                logo.enable = shown ? 1 : 0;
                group->setOsd(logo.id, logo);
                group->setCurrentLogoOsdId(logo.id);
                layer.resourceId = id;
                group->setOGLayer(layer.layerId, layer, false);
                codes.insert(kCodeLogoCreated);
                if (id == previousLogo) codes.insert(kCodeLogoParam);
            } else {
                unbind(*group, layer);
            }
        } else if (layer.sourceType == kSourceSubtitle) {
            COGOsdInfo osd;
            const uint8_t id = static_cast<uint8_t>(layer.resourceId);
            if (layer.resourceId <= 0xFF && group->isOsdUsable(id) && group->getOsd(id, osd)) {
                group->setOsdEnable(id, shown ? 1 : 0);
                group->setCurrentSubtitleOsdId(id);
                layer.width = osd.displayWidth;
                layer.height = osd.displayHeight;
                group->setOGLayer(layer.layerId, layer, false);
            } else {
                unbind(*group, layer);
            }
        } else if (layer.sourceType == kSourceBackground) {
            uint8_t matching = 0;
            if (group->findMatchingBackground(info.og_imageInfo, matching, false)) {
                layer.resourceId = matching;
                group->setOGLayer(layer.layerId, layer, false);
                group->setBackgroundShow(matching, shown ? 1 : 0);
                group->setCurrentBackgroundId(matching);
            } else if (imageLib.isImageLibImageExist(info.og_imageInfo.citedImageId)) {
                uint32_t id = groupIdx + kBackgroundSlotBase;
                if (partner && partner->hasLayerWithResource(kSourceBackground, id)) {
                    id = partnerIdx + kBackgroundSlotBase;
                }
                if (id > kLastBackgroundSlot) {
                    spdlog::warn("{}: group = {} has no reserved background slot", __func__, groupIdx);
                    unbind(*group, layer);
                    continue;
                }
                SOGImageInfo bg = info.og_imageInfo;
                bg.id = static_cast<uint8_t>(id);
                bg.listHidden = 1;
                if (partner) {
                    SOGImageInfo hidden = bg;
                    hidden.shown = 0;
                    partner->updateBackground(bg.id, hidden);
                }
                bg.shown = shown ? 1 : 0;
                group->updateBackground(bg.id, bg);
                group->setCurrentBackgroundId(bg.id);
                layer.resourceId = id;
                group->setOGLayer(layer.layerId, layer, false);
                codes.insert(kCodeBackgroundCreated);
                if (id == previousBackground) codes.insert(kCodeBackgroundParam);
            } else {
                unbind(*group, layer);
            }
        }
    }
    group->judgeResourceCapacity();
    return codes;
}
