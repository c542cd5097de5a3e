/*
 * Captures an output group's picture settings, sync, layers and input colours into a preset,
 * writes the layers back, and checks the preset against the input boards present now. Capturing
 * marks the preset valid; checkPresetSceneValid and judgePresetResourceCapacity later update that
 * mark and the exceed flag as boards and sources change. The resource query and the image clean-up
 * skip presets that are invalid, flagged null or without layers. Functions returning int report
 * whether stored state changed, not whether the preset is good.
 */
#include "device/COGPresetScene.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/LogRateLimit.h"
#include "device/BoardTypes.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/COutputGroup.h"
#include "device/CVideoSource.h"

namespace {

constexpr int8_t kVideoTypeNeverPresent = 37;

// Bit 3 must be set and bit 7 clear: 0x08 and 0x48 pass, 0x88 does not. isShownActive also needs
// bit 6 clear, so 0x48 fails there.
bool isActive(const tagSOGLayerInfo& l) { return (l.flags & 0x88) == 0x08; }
bool isShownActive(const tagSOGLayerInfo& l) { return (l.flags & 0xC8) == 0x08; }

// The input boards presets are checked against: usable, of the input family.
std::vector<CInputBoardSimulator*> countedInputBoards() {
    std::vector<CInputBoardSimulator*> out;
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    // Without a device simulator the list is empty, and every board search based on it finds
    // nothing.
    if (!sim) return out;
    for (CInputBoardSimulator* b : sim->getInputBoardList(true)) {
        if (b && b->getBoardSet() == 4 && b->isValid()) out.push_back(b);
    }
    return out;
}

bool hasVideoSource(const CInputBoardSimulator* board, uint8_t portIdx) {
    const CInputPortSimulator* port = board->getInputPort(portIdx);
    return port && port->getVideoSource();
}

}  // namespace

// A default-built info has precise colour enabled, so cleared presets and the blank reference in
// isBlank both start from that value.
CPresetSceneOGInfo::CPresetSceneOGInfo() { OGPrciseColor.enable = 1; }

// Resets every member, id and name included, whereas destroyPresetScene drops only the group info
// and the input colours.
void COGPresetScene::initPresetScene() { *this = COGPresetScene(); }

// Compares with a default-built preset. The id, the validity mark, the exceed flag and the saved
// input colours do not count, so a preset differing only in those is still blank.
bool COGPresetScene::isBlank() const {
    static const COGPresetScene kBlank;
    const CPresetSceneOGInfo& b = kBlank.m_ogInfo;
    return m_version == kBlank.m_version && (m_flags & kResourceNullFlag) == (kBlank.m_flags & kResourceNullFlag) &&
           m_attributeColor == kBlank.m_attributeColor && m_loadColorAndBright == kBlank.m_loadColorAndBright &&
           std::memcmp(m_name, kBlank.m_name, kNameSize) == 0 && m_ogInfo.OGLayerInfo.empty() &&
           std::memcmp(&m_ogInfo.OGBrightColor, &b.OGBrightColor, sizeof b.OGBrightColor) == 0 &&
           std::memcmp(&m_ogInfo.OGPrciseColor, &b.OGPrciseColor, sizeof b.OGPrciseColor) == 0 &&
           std::memcmp(&m_ogInfo.og_sync, &b.og_sync, sizeof b.og_sync) == 0 &&
           m_ogInfo.og_logo_info == b.og_logo_info && m_ogInfo.og_imageInfo == b.og_imageInfo;
}

void COGPresetScene::destroyPresetScene() {
    m_mapPresetInputColor.clear();
    m_ogInfo = CPresetSceneOGInfo();
}

int COGPresetScene::setPresetSceneVersion(uint8_t version) {
    if (m_version == version) return 0;
    m_version = version;
    return 1;
}

// Any nonzero argument sets the flag. Setting it also wipes the name, layers, input colours and
// load choice; clearing it later brings none of them back. A call that repeats the current state
// returns before the wipe.
int COGPresetScene::setPresetResourceNullFlag(uint8_t flag) {
    const uint8_t bit = flag ? kResourceNullFlag : 0;
    if ((m_flags & kResourceNullFlag) == bit) return 0;
    m_flags = static_cast<uint8_t>((m_flags & ~kResourceNullFlag) | bit);
    if (bit) {
        m_loadColorAndBright = 0;
        std::memset(m_name, 0, sizeof(m_name));
        m_ogInfo.OGLayerInfo.clear();
        m_mapPresetInputColor.clear();
    }
    return 1;
}

int COGPresetScene::setPresetLoadColorAndBright(uint8_t v) {
    if (m_loadColorAndBright == v) return 0;
    m_loadColorAndBright = v;
    return 1;
}

int COGPresetScene::setPresetAttributeColor(uint32_t color) {
    if (m_attributeColor == color) return 0;
    m_attributeColor = color;
    return 1;
}

int COGPresetScene::storePresetSceneName(const uint8_t* name) {
    // A null name is ignored and reported as no change. Otherwise the caller must supply either a
    // terminator or the full 64 readable bytes.
    if (!name) return 0;
    // A host name that fills all 64 bytes has no terminator: never look past them.
    const size_t len = strnlen(reinterpret_cast<const char*>(name), kNameSize);
    // Zero-filled first, so the comparison and the stored copy have a defined tail after the text.
    uint8_t next[kNameSize] = {};
    std::memcpy(next, name, len);
    // Bytes after the text do not count, so a name padded with garbage is the
    // same name.
    if (std::memcmp(next, m_name, kNameSize) == 0) return 0;
    std::memcpy(m_name, next, kNameSize);
    return 1;
}

std::string COGPresetScene::getPresetSceneNameText() const {
    const char* p = reinterpret_cast<const char*>(m_name);
    // The length is bounded because a stored name of 64 bytes has no terminator.
    return std::string(p, strnlen(p, kNameSize));
}

void COGPresetScene::capturePresetScene(uint16_t id, const COutputGroup& group) {
    m_id = id;
    m_valid = 1;
    // Version 2 makes applyPresetSceneLayers hand over the whole layer list instead of copying
    // layer by layer.
    m_version = 2;
    // The exceed flag is rebuilt from the layers below, so the result of an earlier capture must
    // not linger; the other flag bits survive.
    m_flags &= static_cast<uint8_t>(~(kResourceNullFlag | kResourceExceedFlag));

    m_ogInfo.OGBrightColor.bright = group.getBright();
    m_ogInfo.OGBrightColor.picture = group.getPictureAdjust();
    m_ogInfo.OGBrightColor.colorTemp = group.getColorTemperatureInfo();
    m_ogInfo.OGPrciseColor = group.getPreciseColor();
    m_ogInfo.og_sync = group.getVsyncInfo();
    m_ogInfo.OGLayerInfo = group.getOGLayers();
    // Reset before the scan, so a group without a logo or background layer does not keep the
    // pictures of the previous capture.
    m_ogInfo.og_logo_info = COGOsdInfo();
    m_ogInfo.og_imageInfo = SOGImageInfo();

    for (const tagSOGLayerInfo& layer : m_ogInfo.OGLayerInfo) {
        if (isShownActive(layer)) {
            // The low byte of the resource id selects the slot. The preset has one logo and one
            // background entry, so several such layers share the same entry.
            const uint8_t rid = static_cast<uint8_t>(layer.resourceId & 0xFF);
            if (layer.sourceType == kSourceLogo) {
                group.getOsd(rid, m_ogInfo.og_logo_info);
            } else if (layer.sourceType == kSourceBackground) {
                group.getBackground(rid, m_ogInfo.og_imageInfo);
            }
        }
        // Looks at every layer, including inactive ones, unlike the picture lookup above.
        if (layer.stateBits & 1) m_flags |= kResourceExceedFlag;
    }

    m_mapPresetInputColor.clear();
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    // The preset stays valid at this point, only without input colours.
    if (!sim) return;
    for (CInputBoardSimulator* board : sim->getInputBoardList(true)) {
        if (!board) continue;
        for (CInputPortSimulator* port : board->getInputPorts()) {
            if (!port) continue;
            // A port without a video source is still recorded, with zeros for brightness, picture
            // and colour temperature.
            tagSPresetInputColor c{};
            c.slot = board->getSlot();
            c.boardType = board->getBoardType();
            c.portType = port->getPortType();
            c.portIdx = port->getPortIdx();
            if (const CVideoSource* v = port->getVideoSource()) {
                c.videoBright = static_cast<int16_t>(v->getVideoBright());
                const tagSVideoPictureAdjust pa = v->getPictureAdjust();
                // The copy length is that of the destination, so the source struct must be at
                // least as large; the same holds for the colour temperature.
                std::memcpy(c.pictureAdjust, &pa, sizeof(c.pictureAdjust));
                const tagSVideoColorTemp ct = v->getColorTemp();
                std::memcpy(c.colorTemp, &ct, sizeof(c.colorTemp));
            }
            // Keyed by slot and board type, so all ports of one board share an entry and
            // checkPresetSceneValid can look for the board once.
            m_mapPresetInputColor[{c.slot, c.boardType}].push_back(c);
        }
    }
}

void COGPresetScene::applyPresetSceneLayers(COutputGroup& group) const {
    const auto& layers = m_ogInfo.OGLayerInfo;
    // An empty preset leaves the group's layers untouched instead of clearing them.
    if (layers.empty()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "OGLayerInfoData empty");
        return;
    }
    if (m_version == 1) {
        // Layer by layer over the group's layers; a preset with more layers
        // than the group has stops at the group's last layer.
        const size_t n = std::min(layers.size(), group.getOGLayers().size());
        if (n < layers.size()) {
            spdlog::warn("{}: preset = {} has {} layers, group has {}", __func__, m_id, layers.size(), n);
        }
        // With 10 preset layers and 8 in the group, layers 0 to 7 are written. With 3 preset
        // layers, the group's layers from index 3 on keep their content.
        for (size_t i = 0; i < n; ++i) group.setOGLayerByIdx(i, layers[i]);
        return;
    }
    group.setOGLayers(layers);
}

// Returns 1 when the validity mark flips, so a preset that was and stays invalid returns 0. The
// first failing layer settles the result.
int COGPresetScene::checkPresetSceneValid() {
    uint8_t result = 1;
    const std::vector<CInputBoardSimulator*> boards = countedInputBoards();
    const CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();

    for (tagSOGLayerInfo& layer : m_ogInfo.OGLayerInfo) {
        // Layers that are inactive or of another source type have no source to look up and face
        // only the area check.
        bool ok = true;
        // An active IPC layer needs its id in the current IPC list; without a helper it fails. The
        // position found is not used.
        if (layer.sourceType == kSourceIpc && isActive(layer)) {
            uint16_t pos = 0;
            ok = helper && const_cast<CDeviceSimulatorHelper*>(helper)
                               ->getProcessorParam()
                               .getIpcListData()
                               .getIpcInfoIndex(layer.ipcId, pos);
        } else if ((layer.sourceType == kSourceVideo || layer.sourceType == kSourceVideoOther) && isActive(layer)) {
            if (layer.videoType == kVideoTypeNeverPresent) {
                // Such a layer does not fail the preset: it is marked unbound and skips both the
                // board search and the area check.
                layer.flags |= kLayerUnbound;
                continue;
            }
            bool found = false;
            size_t i = 0;
            // With boards in slots 1, 2 and 3 and a layer naming slot 2, slots 2 and 3 are tried
            // but not 1. If the named board is absent, i ends at the list size, the second loop
            // does not run and the layer fails.
            for (; i < boards.size(); ++i) {
                if (boards[i]->getSlot() == layer.boardSlot &&
                    boards[i]->getBoardType() == static_cast<uint8_t>(layer.boardType)) {
                    break;
                }
            }
            // The named board first, then any later board with that port.
            for (; i < boards.size() && !found; ++i) found = hasVideoSource(boards[i], layer.videoIdx);
            ok = found;
        }
        if (ok) {
            // 64-bit sums: a huge width must not wrap into the area.
            const int64_t x = layer.x, y = layer.y, w = layer.width, h = layer.height;
            // The limits are inclusive: a layer whose right or bottom edge lies exactly on the
            // limit passes.
            ok = x >= -kBackgroundAreaLimit && y >= -kBackgroundAreaLimit && x + w <= kBackgroundAreaLimit &&
                 y + h <= kBackgroundAreaLimit;
        }
        if (!ok) {
            spdlog::debug("invalid Preset = {}, inBackGround = {}", getPresetSceneNameText(), 0);
            result = 0;
            break;
        }
    }

    // Saved input colours matter only if the load applies them. Each recorded board must then be
    // present with the same slot and type; no other board can stand in, and its ports are not
    // examined.
    if (m_loadColorAndBright) {
        for (const auto& entry : m_mapPresetInputColor) {
            const bool match = std::any_of(boards.begin(), boards.end(), [&](const CInputBoardSimulator* b) {
                return b->getSlot() == entry.first.first && b->getBoardType() == entry.first.second;
            });
            if (!match) {
                spdlog::debug("invalid Preset = {}, matchBoard= {}", getPresetSceneNameText(), 0);
                result = 0;
                break;
            }
        }
    }

    if (m_valid == result) return 0;
    m_valid = result;
    return 1;
}

// Recomputes the exceed flag from the sources connected now. A missing board, port or source
// counts as not exceeded, so removing a source can clear the flag.
int COGPresetScene::judgePresetResourceCapacity() {
    if (m_flags & kResourceNullFlag) return 0;
    const std::vector<CInputBoardSimulator*> boards = countedInputBoards();
    bool exceeded = false;
    for (const tagSOGLayerInfo& layer : m_ogInfo.OGLayerInfo) {
        if (layer.sourceType != kSourceVideo || !isActive(layer)) continue;
        for (const CInputBoardSimulator* b : boards) {
            if (b->getSlot() != layer.boardSlot || b->getBoardType() != static_cast<uint8_t>(layer.boardType)) {
                continue;
            }
            const CInputPortSimulator* port = b->getInputPort(layer.videoIdx);
            const CVideoSource* v = port ? port->getVideoSource() : nullptr;
            if (v && v->isOverPixelRate(static_cast<uint8_t>(layer.layerCapacity))) exceeded = true;
            // Only the first board matching slot and type is consulted; unlike the validity check,
            // there is no fallback to later boards.
            break;
        }
        if (exceeded) break;
    }
    const bool current = (m_flags & kResourceExceedFlag) != 0;
    // Returning here keeps the log line and the result 1 for real transitions.
    if (current == exceeded) return 0;
    if (exceeded) {
        m_flags |= kResourceExceedFlag;
    } else {
        m_flags &= static_cast<uint8_t>(~kResourceExceedFlag);
    }
    spdlog::info("{}: preset = {}, resourceExceed = {}", "judgeResourceCapacity", m_id, exceeded ? 1 : 0);
    return 1;
}

tagSPresetResourceUsage COGPresetScene::getPresetResourceUsage() const {
    tagSPresetResourceUsage u;
    if (m_valid != 1 || (m_flags & kResourceNullFlag) || m_ogInfo.OGLayerInfo.empty()) return u;
    const COGOsdInfo& logo = m_ogInfo.og_logo_info;
    const SOGImageInfo& bg = m_ogInfo.og_imageInfo;
    for (const tagSOGLayerInfo& layer : m_ogInfo.OGLayerInfo) {
        // Tests bit 7 and bit 3 only, so a layer with bit 6 set still counts as a user of its
        // resource.
        if (!isActive(layer)) continue;
        if (layer.sourceType == kSourceLogo) {
            if (logo.fromImageLib) {
                u.kinds |= tagSPresetResourceUsage::kLogoImage;
                u.logoImageId = logo.citedImageId;
            }
        } else if (layer.sourceType == kSourceSubtitle) {
            u.kinds |= tagSPresetResourceUsage::kSubtitle;
            // Kinds accumulate over the layers, but there is one subtitle id, so the last active
            // subtitle layer determines it.
            u.subtitleOsdId = layer.resourceId;
        } else if (layer.sourceType == kSourceBackground) {
            // A solid colour wins over any library reference, whose id is then not reported.
            if (bg.type != 0) {
                u.kinds |= tagSPresetResourceUsage::kSolidBackground;
                u.solidColor[0] = bg.solidR;
                u.solidColor[1] = bg.solidG;
                u.solidColor[2] = bg.solidB;
            } else if (bg.fromImageLib) {
                u.kinds |= tagSPresetResourceUsage::kBackgroundImage;
                u.backgroundImageId = bg.citedImageId;
            }
        }
    }
    return u;
}

bool COGPresetScene::clearImageRefs(const std::vector<uint32_t>& ids, bool clearListed) {
    if (m_valid != 1 || (m_flags & kResourceNullFlag) || m_ogInfo.OGLayerInfo.empty()) return false;
    // The list holds either deleted pictures or existing ones. With ids 3 and 5, a logo citing 5
    // is cleared when clearListed is true and kept when false; a logo citing 7 is treated the
    // other way round.
    auto qualifies = [&](uint32_t id) {
        const bool listed = std::find(ids.begin(), ids.end(), id) != ids.end();
        return clearListed ? listed : !listed;
    };
    COGOsdInfo& logo = m_ogInfo.og_logo_info;
    SOGImageInfo& bg = m_ogInfo.og_imageInfo;
    bool changed = false;
    for (tagSOGLayerInfo& layer : m_ogInfo.OGLayerInfo) {
        if (!isActive(layer)) continue;
        bool cleared = false;
        if (layer.sourceType == kSourceLogo && logo.fromImageLib && qualifies(logo.citedImageId)) {
            logo.enable = 0;
            logo.fromImageLib = 0;
            logo.citedImageId = 0;
            // Drops the in-use bit and sets the empty bit while keeping the rest: 2 becomes 1, and
            // 6 becomes 5.
            logo.flag = static_cast<uint8_t>((logo.flag & ~3) | 1);
            cleared = true;
        } else if (layer.sourceType == kSourceBackground && bg.type == 0 && bg.fromImageLib &&
                   qualifies(bg.citedImageId)) {
            bg.shown = 0;
            bg.fromImageLib = 0;
            bg.citedImageId = 0;
            bg.flag = static_cast<uint8_t>((bg.flag & ~3) | 1);
            cleared = true;
        }
        if (cleared) {
            // The layer stays in the list, unbound and without a resource, so the layer count and
            // the indices used when applying the preset do not shift.
            layer.resourceId = 0xFFFF;
            layer.flags |= kLayerUnbound;
            changed = true;
        }
    }
    return changed;
}

bool COGPresetScene::clearDeletedImageRefs(const std::vector<uint32_t>& ids) {
    if (ids.empty()) return false;
    return clearImageRefs(ids, true);
}

// No early return for an empty list here: it means that no pictures exist, so any cited library
// picture qualifies as missing. Callers must therefore pass the complete list of existing ids.
bool COGPresetScene::clearMissingImageRefs(const std::vector<uint32_t>& ids) { return clearImageRefs(ids, false); }
