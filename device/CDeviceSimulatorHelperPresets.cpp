// Applying a stored preset to an output group, with the logo, background and
// subtitles its layers show.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/LogRateLimit.h"
#include "core/ModelLock.h"

#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "device/ModelServices.h"

namespace {

// The reserved logo and background slots a load may take.
constexpr uint32_t kLogoSlotBase = 16;
// Each group's slot is its index plus the base, so only groups 0 and 1 have one of their own: 16
// and 17. Group 2 would need 18 and is turned down.
constexpr uint32_t kLastLogoSlot = 17;
// Same scheme as for logos: group 0 gets slot 6, group 1 gets slot 7, and group 2 would get 8,
// which is past the last.
constexpr uint32_t kBackgroundSlotBase = 6;
constexpr uint32_t kLastBackgroundSlot = 7;

// The "created" codes are returned when a load fills a reserved slot. The "param" codes are added
// only when that same slot was on screen before the load.
constexpr EFpgaParamType kCodeLogoParam = EFpgaParamType(37);
constexpr EFpgaParamType kCodeLogoCreated = EFpgaParamType(38);
constexpr EFpgaParamType kCodeBackgroundParam = EFpgaParamType(70);
constexpr EFpgaParamType kCodeBackgroundCreated = EFpgaParamType(71);

// Keeps the layer in the group but marks it as having no source. The id 0xFFFF lies outside the
// 8-bit range of OSD and background ids, so it cannot match a real slot. The caller's layer is
// changed too, as it comes in by reference.
void unbind(COutputGroup& group, tagSOGLayerInfo& layer) {
    layer.flags |= kLayerUnbound;
    layer.resourceId = 0xFFFF;
    group.setOGLayer(layer.layerId, layer, false);
}

}  // namespace

// Loads the preset's layers into the group, switches off the logo, background and subtitles on
// screen, then walks the preset's layers and binds each such layer again. A logo or background
// already held by the group is reused; otherwise its library image goes into a reserved slot. A
// layer for which neither works is unbound. The returned codes cover newly filled slots only, so a
// load that finds everything in place returns an empty set.
std::set<EFpgaParamType> CDeviceSimulatorHelper::loadPresetScene(uint8_t groupIdx, uint16_t presetId, bool& changed) {
    std::set<EFpgaParamType> codes;
    COutputGroup* group = getOutputGroup(groupIdx);
    if (!group) return codes;
    // Written only once the group is known to exist; with an unknown group index the caller's
    // value stays as it was.
    changed = group->loadPresetScene(presetId) != 0;

    COutputGroup* partner = nullptr;
    uint8_t partnerIdx = 0;
    if (group->getDoubleCanvasMapCanvas(partnerIdx)) partner = getOutputGroup(partnerIdx);

    COGPresetScene preset;
    // The preset is fetched as a copy, and `info` below refers into it, so it has to outlive the
    // layer loop.
    if (!group->getDesignatedPresetScene(presetId, preset)) return codes;

    // Take down what is on screen, remembering the previous logo and background.
    uint8_t previousBackground = 0;
    // Must come before the layer loop, which shows backgrounds again. The id stays 0 if the call
    // reports none, and 0 equals neither reserved slot, 6 or 7.
    group->takeShownBackground(previousBackground);
    group->setCurrentBackgroundId(previousBackground);
    // Kind 0 is the subtitles, kind 1 below the logos. All of them go off first, so an OSD that
    // the new preset does not name stays dark.
    for (uint8_t id : group->getEnabledOsdIds(0)) {
        group->setOsdEnable(id, 0);
        group->setCurrentSubtitleOsdId(id);
    }
    // Only a logo that was on screen counts as the previous one (logo ids
    // start at 6, so 0 matches no reserved slot).
    uint8_t previousLogo = 0;
    for (uint8_t id : group->getEnabledOsdIds(1)) {
        group->setOsdEnable(id, 0);
        group->setCurrentLogoOsdId(id);
        // With several logos enabled, the last one in the list is the one remembered.
        previousLogo = id;
    }

    const CPresetSceneOGInfo& info = preset.fetchPresetSceneOGInfo();
    const CImageLibInfo& imageLib = getProcessorParam().getImageLibInfo();
    // The layer is a copy, so a change to it reaches the group only through setOGLayer; each
    // branch that edits it has to store it.
    for (tagSOGLayerInfo layer : info.OGLayerInfo) {
        // Bit 3 must be set and bit 7 clear: flags 0x08 and 0x0B go on, 0x88 and 0x03 are skipped.
        if ((layer.flags & 0x88) != 0x08) continue;
        const bool shown = isLayerShown(layer);
        if (layer.sourceType == kSourceLogo) {
            uint8_t matching = 0;
            // Reuse comes first: an OSD that matches the preset's logo is only switched on or off,
            // no slot is overwritten and no code is returned.
            if (group->findMatchingOsd(info.og_logo_info, matching, false)) {
                layer.resourceId = matching;
                group->setOGLayer(layer.layerId, layer, false);
                group->setOsdEnable(matching, shown ? 1 : 0);
                group->setCurrentLogoOsdId(matching);
            } else if (imageLib.isImageLibImageExist(info.og_logo_info.citedImageId)) {
                uint32_t id = groupIdx + kLogoSlotBase;
                // The partner gets a copy of the logo under the same id below, which would
                // overwrite a logo that its own layers use. So if group 0 finds 16 used by a layer
                // of its partner, group 1, it moves to 17.
                if (partner && partner->hasLayerWithResource(kSourceLogo, id)) id = partnerIdx + kLogoSlotBase;
                COGOsdInfo slot;
                // The range is tested on the 32-bit value before the cast. Group 250 gives 266,
                // which is refused here, while the cast alone would turn it into the valid-looking
                // id 10.
                if (id > kLastLogoSlot || !group->getOsd(static_cast<uint8_t>(id), slot)) {
                    // No reserved slot for this group (or its list lacks it):
                    // nothing to point the layer at.
                    spdlog::warn("{}: group = {} has no reserved logo slot {}", __func__, groupIdx, id);
                    unbind(*group, layer);
                    continue;
                }
                COGOsdInfo logo = info.og_logo_info;
                logo.id = static_cast<uint8_t>(id);
                logo.listHidden = 1;
                if (partner) {
                    // Both groups of the pair hold the same logo in this slot, but the partner's
                    // copy is disabled, so this load does not light it there.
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
                // Example: group 0 showed logo 16 and the new logo lands in 16 again, so codes 38
                // and 37 are both returned. Had another logo been on screen, only 38 would be.
                if (id == previousLogo) codes.insert(kCodeLogoParam);
            } else {
                unbind(*group, layer);
            }
        } else if (layer.sourceType == kSourceSubtitle) {
            COGOsdInfo osd;
            const uint8_t id = static_cast<uint8_t>(layer.resourceId);
            // The range test must stay in front: a resource id of 0x105 would be cut to 5 by the
            // cast above and bind the layer to an unrelated OSD. Subtitles have no reserved slot,
            // so one that is gone or not usable leaves the layer unbound.
            if (layer.resourceId <= 0xFF && group->isOsdUsable(id) && group->getOsd(id, osd)) {
                group->setOsdEnable(id, shown ? 1 : 0);
                group->setCurrentSubtitleOsdId(id);
                // The size comes from the OSD as it is now, replacing the one stored with the
                // preset.
                layer.width = osd.displayWidth;
                layer.height = osd.displayHeight;
                group->setOGLayer(layer.layerId, layer, false);
            } else {
                unbind(*group, layer);
            }
        } else if (layer.sourceType == kSourceBackground) {
            uint8_t matching = 0;
            // Backgrounds follow the same three ways as logos: reuse a match, else fill a reserved
            // slot from the image library, else unbind.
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
                SOGImageInfo slot;
                // The fetched slot content is not used; the call only proves that the group has
                // this slot before updateBackground writes to it.
                if (id > kLastBackgroundSlot || !group->getBackground(static_cast<uint8_t>(id), slot)) {
                    spdlog::warn("{}: group = {} has no reserved background slot {}", __func__, groupIdx, id);
                    unbind(*group, layer);
                    continue;
                }
                SOGImageInfo bg = info.og_imageInfo;
                bg.id = static_cast<uint8_t>(id);
                bg.listHidden = 1;
                if (partner) {
                    // As with logos, the partner receives the same background under the same id,
                    // but not shown.
                    SOGImageInfo hidden = bg;
                    hidden.shown = 0;
                    partner->updateBackground(bg.id, hidden);
                    partner->setCurrentBackgroundId(bg.id);
                }
                bg.shown = shown ? 1 : 0;
                group->updateBackground(bg.id, bg);
                group->setCurrentBackgroundId(bg.id);
                layer.resourceId = id;
                group->setOGLayer(layer.layerId, layer, false);
                codes.insert(kCodeBackgroundCreated);
                // Compared with the id taken off screen at the start: if slot 6 was showing and is
                // refilled, 70 goes out along with 71.
                if (id == previousBackground) codes.insert(kCodeBackgroundParam);
            } else {
                unbind(*group, layer);
            }
        }
    }
    // This screen only: the preset load pushes and uploads what it changed.
    group->judgeResourceCapacity();
    // Runs after the loop because the binding above may have changed the layers that the cache is
    // built from.
    updateLayerSourceCache();
    return codes;
}

namespace {

// What each preset of each group uses: group index -> preset id -> usage.
// Entries are replaced, never removed; guarded by the model lock.
using UsageCache = std::map<uint8_t, std::map<uint16_t, tagSPresetResourceUsage>>;
// Allocated on first use and not freed, so the map outlives the destruction of static objects at
// exit.
UsageCache& usageCache() {
    static UsageCache* cache = new UsageCache();
    return *cache;
}

// True when at least one cached preset satisfies the test. A group without presets gives false,
// which marks its items as not in use.
bool anyUsage(const std::map<uint16_t, tagSPresetResourceUsage>& entry,
              const std::function<bool(const tagSPresetResourceUsage&)>& pred) {
    return std::any_of(entry.begin(), entry.end(), [&](const auto& item) { return pred(item.second); });
}

}  // namespace

// Works in two stages under the model lock. For each master group it refreshes the cached preset
// usage as asked, then sets the in-use bits of that group's backgrounds, logos and subtitles from
// the cache. Library images come last, as they are shared by all groups. Without `upload` the bits
// are still set, but nothing is queued.
int CDeviceSimulatorHelper::updatePresetSceneResourceUsage(const tagSResourceUsageItems& request, bool upload) {
    using Items = tagSResourceUsageItems;
    using Usage = tagSPresetResourceUsage;
    zelvo::ModelLock lock(zelvo::modelMutex());
    const uint32_t items = request.items;
    const bool all = items & Items::kAll;
    // A host may ask for a recount a thousand times a second: each line of
    // the recount is held back while it repeats.
    static zelvo::LogRateLimit* startLog = new zelvo::LogRateLimit();  // never destroyed: used during exit
    static zelvo::LogRateLimit* imageLog = new zelvo::LogRateLimit();
    static zelvo::LogRateLimit* endLog = new zelvo::LogRateLimit();
    zelvo::logLimited(*startLog, spdlog::level::info,
                      fmt::format("{}: items=0x{:x}, bUpdate={}", "updatePresetSceneResourceUsage", items, upload));
    UsageCache& cache = usageCache();
    IModelServices& services = modelServices();
    // Once a group's presets changed, every later group refreshes everything.
    bool changed = false;

    for (COutputGroup* group : getMasterOutputGroups()) {
        if (!group) continue;
        spdlog::debug("{}: preset start.", "updatePresetSceneResourceUsage");
        const uint8_t g = group->getGroupIdx();
        COutputGroup* partner = nullptr;
        uint8_t partnerIdx = 0;
        if (group->getDoubleCanvasMapCanvas(partnerIdx)) partner = getOutputGroup(partnerIdx);

        auto found = cache.find(g);
        // Only the named presets are read again, which needs an existing cache entry for the
        // group. An id the group does not have is skipped and does not count as a change.
        if (found != cache.end() && (items & Items::kPresets) && !all) {
            for (uint16_t id : request.presetSceneIds) {
                COGPresetScene preset;
                if (!group->getDesignatedPresetScene(id, preset)) continue;
                found->second[id] = preset.getPresetResourceUsage();
                changed = true;
            }
        } else if (found == cache.end() || ((items & Items::kPresets) && all)) {
            auto& entry = cache[g];
            entry.clear();
            for (const COGPresetScene& preset : group->getPresetScenes()) {
                entry[preset.getPresetSceneId()] = preset.getPresetResourceUsage();
            }
            changed = true;
        }
        const auto& entry = cache[g];
        // Taken after the cache refresh, so a changed preset widens the check from the one
        // requested item to the group's whole lists: the change may free one item and claim
        // another.
        const bool everything = all || changed;

        if (changed || (items & Items::kBackgrounds)) {
            spdlog::debug("{}: bkg start.", "updatePresetSceneResourceUsage");
            std::vector<SOGImageInfo> candidates;
            // The range test guards the cast to 8 bits. A requested id above 0xFF, or one the
            // group lacks, leaves the list empty, and no flag is touched.
            if (everything) {
                candidates = group->getBackgroundList(false);
            } else if (SOGImageInfo one;
                       request.backgroundId <= 0xFF && group->getBackground(uint8_t(request.backgroundId), one)) {
                candidates.push_back(one);
            }
            std::vector<uint32_t> changedIds;
            for (const SOGImageInfo& bg : candidates) {
                if (bg.isEmpty()) continue;
                // An image background matches by its library image, a solid one by its exact
                // colour. A preset with solid colour 10, 20, 30 therefore marks each solid
                // background of that colour, whatever its id.
                const bool inUse = anyUsage(entry, [&](const Usage& u) {
                    return ((u.kinds & Usage::kBackgroundImage) && bg.type == 0 && bg.fromImageLib &&
                            bg.citedImageId == u.backgroundImageId) ||
                           ((u.kinds & Usage::kSolidBackground) && bg.type == 1 && bg.solidR == u.solidColor[0] &&
                            bg.solidG == u.solidColor[1] && bg.solidB == u.solidColor[2]);
                });
                // The partner gets the same flag under the same id. Its result is not looked at:
                // the group's own change decides what is uploaded for both.
                if (partner) partner->setBackgroundInUse(bg.id, inUse ? 1 : 0);
                if (group->setBackgroundInUse(bg.id, inUse ? 1 : 0)) changedIds.push_back(bg.id);
            }
            if (upload && !changedIds.empty()) {
                services.uploadOutputGroupImageBlocks(g, changedIds);
                if (partner) services.uploadOutputGroupImageBlocks(partnerIdx, changedIds);
            }
        }

        // Logo (kind 1) and subtitle (kind 0) OSD slots.
        struct OsdPass {
            uint32_t bit;
            uint32_t single;
            const char* line;
            uint16_t block;
            uint8_t skipType;
        };
        // Each pass carries its request bit, the single id to check, its log line, the block to
        // upload and the OSD type to leave out: the logo pass skips type 0, the subtitle pass type
        // 1.
        const OsdPass passes[] = {{Items::kLogos, request.logoId, "{}: logo start.", 0x42, 0},
                                  {Items::kSubtitles, request.osdId, "{}: osd start.", 0x3b, 1}};
        for (const OsdPass& pass : passes) {
            if (!changed && !(items & pass.bit)) continue;
            // The format string comes from the table at run time, so it needs fmt::runtime to pass
            // the compile-time format check.
            spdlog::debug(fmt::runtime(pass.line), "updatePresetSceneResourceUsage");
            std::vector<COGOsdInfo> candidates;
            if (everything) {
                candidates = group->getOsdList(false);
            } else if (COGOsdInfo one; pass.single <= 0xFF && group->getOsd(static_cast<uint8_t>(pass.single), one)) {
                candidates.push_back(one);
            }
            for (const COGOsdInfo& osd : candidates) {
                if (osd.isEmpty() || osd.type == pass.skipType) continue;
                // Logos match by library image, subtitles by OSD id. If a preset uses logo image
                // 5, every logo OSD citing image 5 is in use; a subtitle is in use only if a
                // preset names that very OSD.
                const bool inUse = anyUsage(entry, [&](const Usage& u) {
                    if (pass.bit == Items::kLogos) {
                        return (u.kinds & Usage::kLogoImage) && osd.fromImageLib && osd.citedImageId == u.logoImageId;
                    }
                    return (u.kinds & Usage::kSubtitle) && u.subtitleOsdId == osd.id;
                });
                if (partner) partner->setOsdInUse(osd.id, inUse ? 1 : 0);
                // The setter stands left of the && so that the flag is stored even when `upload`
                // is false; the other way round it would be skipped.
                if (group->setOsdInUse(osd.id, inUse ? 1 : 0) && upload) {
                    services.uploadOutputGroupItemBlock(g, pass.block, osd.id);
                    if (partner) services.uploadOutputGroupItemBlock(partnerIdx, pass.block, osd.id);
                }
            }
        }
    }

    // Has to follow the group loop, because an image may be used by a preset of any group and the
    // cache must be up to date for all of them. A change in one group is enough to recheck the
    // whole library.
    if (changed || (items & Items::kImages)) {
        zelvo::logLimited(*imageLog, spdlog::level::info, "updatePresetSceneResourceUsage: image start.");
        CImageLibInfo& lib = getProcessorParam().getImageLibInfo();
        const std::vector<uint32_t> candidates = (all || changed) ? lib.getImageLibImageIds() : request.imageIds;
        std::vector<uint32_t> changedIds;
        for (uint32_t id : candidates) {
            bool inUse = false;
            for (const auto& [groupIdx, entry] : cache) {
                inUse = inUse || anyUsage(entry, [id](const Usage& u) {
                            // Only image backgrounds and logos refer to library images; solid
                            // colours and subtitles do not keep an image in use.
                            return ((u.kinds & Usage::kBackgroundImage) && u.backgroundImageId == id) ||
                                   ((u.kinds & Usage::kLogoImage) && u.logoImageId == id);
                        });
            }
            // Only images whose flag really changed are collected, and they go out in a single
            // call after the loop.
            if (lib.setImageLibImageUsedFlag(id, inUse ? 1 : 0)) changedIds.push_back(id);
        }
        if (upload && !changedIds.empty()) services.uploadImageLibBlocks(changedIds);
    }
    // One line for every screen: the steps of each are at debug level.
    zelvo::logLimited(*endLog, spdlog::level::info,
                      fmt::format("{}: end. {} screens", "updatePresetSceneResourceUsage",
                                  getMasterOutputGroups().size()));
    return 1;
}
