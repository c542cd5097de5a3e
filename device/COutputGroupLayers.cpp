// Layers of an output group: the default set, replacing, moving, looking up
// and unbinding layers, and the passes that re-evaluate them after boards or
// resources changed.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "core/LogRateLimit.h"
#include "device/BoardTypes.h"
#include "device/CDeviceSimulator.h"
#include "device/CInputBoardSimulator.h"
#include "device/COutputGroup.h"

namespace {

// Builds one layer with its restore rectangle equal to its current one. It starts out with no
// resource, and any field not set here stays zero, the board, port and state fields included.
tagSOGLayerInfo defaultLayer(uint32_t id, int8_t sourceType, uint8_t flags, int8_t capacity, int32_t x, int32_t y,
                             int32_t w, int32_t h) {
    tagSOGLayerInfo l{};
    l.layerId = id;
    l.sourceType = sourceType;
    l.resourceId = COutputGroup::kNoResource;
    l.flags = flags;
    l.layerCapacity = capacity;
    l.x = l.restoreX = x;
    l.y = l.restoreY = y;
    l.width = l.restoreWidth = w;
    l.height = l.restoreHeight = h;
    return l;
}

// Rectangle values in single precision, truncated toward zero.
int32_t scaled(float k, uint32_t v) { return static_cast<int32_t>(k * float(v)); }

}  // namespace

// One above the highest id in use, whatever the order of the list: ids 3, 7 and 5 give 8. A gap
// left in the middle is not refilled, but the highest id is handed out again once its layer is
// gone.
uint32_t COutputGroup::nextLayerId() const {
    if (m_layers.empty()) return kFirstLayerId;
    uint32_t maxId = 0;
    for (const auto& l : m_layers) maxId = std::max<uint32_t>(maxId, +l.layerId);
    return maxId + 1;
}

// Rebuilds the nine default layers, bottom first: the type 3 layer, a full-canvas type 0 layer,
// five smaller type 0 windows, then the type 4 and type 5 layers on top. Other methods rely on
// this order, since the position in m_layers is the stacking order.
int COutputGroup::initDefaultLayers(bool withVideo) {
    m_layers.clear();
    uint32_t w = m_info.fixed.canvas.width, h = m_info.fixed.canvas.height;
    // The fallback size applies when both dimensions are zero; a canvas with just one zero
    // dimension is used as it is.
    if (w == 0 && h == 0) {
        w = 1920;
        h = 1080;
    }
    const int32_t W = static_cast<int32_t>(w), H = static_cast<int32_t>(h);
    m_layers.push_back(defaultLayer(nextLayerId(), 3, 0xC8, 1, 0, 0, W, H));
    m_layers.push_back(defaultLayer(nextLayerId(), 0, 0x88, withVideo ? 2 : 1, 0, 0, W, H));
    // Five half-size windows, each shifted by another 5 percent of the canvas. On 1920x1080 the
    // last one, at 0.375, starts at 720,405 and measures 960x540, so it still ends inside the
    // canvas at 1680,945.
    for (float k : {0.175f, 0.225f, 0.275f, 0.325f, 0.375f})
        m_layers.push_back(defaultLayer(nextLayerId(), 0, withVideo ? 0xC0 : 0xC8, 1, scaled(k, w), scaled(k, h),
                                        static_cast<int32_t>(w / 2), static_cast<int32_t>(h / 2)));
    // A strip along the bottom edge, a tenth of the canvas high and inset by a tenth on the left
    // and right.
    m_layers.push_back(defaultLayer(nextLayerId(), 4, 0xC0, 1, scaled(0.1f, w), scaled(0.9f, h), scaled(0.8f, w),
                                    scaled(0.1f, h)));
    // A square whose side follows the canvas height: 256 at 1080, 512 at 2160. The product is
    // taken in 64 bits because a large 32-bit height times 256 would overflow.
    const int32_t logo = static_cast<int32_t>(uint64_t(h) * 256 / 1080);
    m_layers.push_back(defaultLayer(nextLayerId(), 5, 0xC0, 1, 0, 0, logo, logo));
    return 1;
}

int COutputGroup::resetOGLayers(bool withVideo) {
    m_layers.clear();
    initDefaultLayers(withVideo);
    return 1;
}

// Tops the list up to nine layers and leaves the existing ones as they are. There is no fallback
// size here, so an empty canvas yields layers of zero size. Returns 1 if at least one layer was
// added.
int COutputGroup::fillDefaultLayers() {
    int added = 0;
    const uint32_t w = m_info.fixed.canvas.width, h = m_info.fixed.canvas.height;
    while (m_layers.size() < 9) {
        const tagSOGLayerInfo l = defaultLayer(nextLayerId(), 0, 0xC8, 1, 0, 0, static_cast<int32_t>(w / 2),
                                               static_cast<int32_t>(h / 2));
        // New layers go below the first type 4 or 5 layer so that those stay on top; without one,
        // they go to the end. The position is searched again on each pass because the insert
        // invalidates iterators.
        auto pos = std::find_if(m_layers.begin(), m_layers.end(),
                                [](const tagSOGLayerInfo& x) { return x.sourceType == 4 || x.sourceType == 5; });
        m_layers.insert(pos, l);
        added = 1;
    }
    return added;
}

// Takes the list as given, without checking ids, and reports a change even if the new list equals
// the old one.
int COutputGroup::setOGLayers(const std::vector<tagSOGLayerInfo>& layers) {
    if (&layers != &m_layers) m_layers = layers;
    return 1;
}

int COutputGroup::clearOGLayers() {
    if (m_layers.empty()) return 0;
    m_layers.clear();
    return 1;
}

// Replaces the layer with this id and returns 1 if its bytes differed. An unknown id is dropped,
// except while loading, when the layer is appended under the id it carries itself; that still
// returns 0.
int COutputGroup::setOGLayer(uint32_t layerId, const tagSOGLayerInfo& layer, bool isLoad) {
    auto first = std::find_if(m_layers.begin(), m_layers.end(),
                              [layerId](const tagSOGLayerInfo& l) { return l.layerId == layerId; });
    if (first == m_layers.end()) {
        if (isLoad) {
            spdlog::info("{} isLoadParam layerId:{}", "setOGLayer", layerId);
            m_layers.push_back(layer);
        }
        return 0;
    }
    if (std::memcmp(&*first, &layer, sizeof(layer)) == 0) return 0;
    for (auto& l : m_layers)
        if (l.layerId == layerId) l = layer;
    return 1;
}

// On a miss, `out` keeps what the caller had in it.
int COutputGroup::getOGLayer(uint32_t layerId, tagSOGLayerInfo& out) const {
    for (const auto& l : m_layers) {
        if (l.layerId == layerId) {
            out = l;
            return 1;
        }
    }
    return 0;
}

// Overwrites the whole layer, its id included, and returns 1 even when nothing differs.
int COutputGroup::setOGLayerByIdx(size_t position, const tagSOGLayerInfo& layer) {
    // A preset or a host command may name more layers than the group holds.
    if (position >= m_layers.size()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: position {} outside {} layers", "setOGLayerByIdx", position,
                          m_layers.size());
        return 0;
    }
    m_layers[position] = layer;
    return 1;
}

// Returns 0 for a position outside the list, so 0 stands for no layer.
uint32_t COutputGroup::getOGLayerIdByIdx(size_t position) const {
    return position < m_layers.size() ? m_layers[position].layerId : 0;
}

// Detaches a layer from its input and resource but keeps its id, source type and rectangle, so the
// window stays in the stack and can be bound again.
int COutputGroup::clearOGLayerSource(uint32_t layerId) {
    for (auto& l : m_layers) {
        if (l.layerId != layerId) continue;
        // The fields are cleared in place, so the old bytes are kept to tell afterwards whether
        // anything changed.
        uint8_t before[sizeof l];
        std::memcpy(before, &l, sizeof l);
        l.boardSlot = 0;
        l.boardType = 0;
        l.boardIdx = 0;
        l.videoType = 0;
        l.videoIdx = 0;
        l.clipId = 0;
        l.inputId = 0;
        l.bindId = 0;
        l.ipcId = 0;
        l.ipcConfigId = 0;
        l.resourceId = kNoResource;
        l.sameTypeLayerId = 0;
        l.flags |= kLayerUnbound;
        // Drops the capacity state too: judgeResourceCapacity skips unbound layers and would not
        // clear it later.
        l.stateBits &= static_cast<uint8_t>(~0x07);
        // An unbound layer unbound again: nothing to save, push or report.
        return std::memcmp(before, &l, sizeof l) == 0 ? 0 : 1;
    }
    return 0;
}

// Puts a layer directly above the target (backward) or directly below it. With keepHidden, hidden
// layers hold their list positions and the shown ones are reordered around them. For 1, 2, 3, 4
// with 3 hidden, moving 1 backward to 4 gives 2, 4, 3, 1; without keepHidden it gives 2, 3, 4, 1.
int COutputGroup::moveOGLayer(uint32_t layerId, uint32_t targetId, bool keepHidden, bool backward) {
    if (m_layers.empty()) return 0;
    for (const auto& l : m_layers) spdlog::debug("moveOGLayer:layerId = {}", +l.layerId);
    auto findId = [this](uint32_t id) {
        return std::find_if(m_layers.begin(), m_layers.end(), [id](const tagSOGLayerInfo& l) { return l.layerId == id; });
    };
    if (findId(layerId) == m_layers.end() || findId(targetId) == m_layers.end()) return 0;
    if (layerId == targetId) return 0;
    std::vector<uint32_t> before;
    for (const auto& l : m_layers) before.push_back(+l.layerId);

    if (!keepHidden) {
        auto it = findId(layerId);
        // Copied before the erase, which also invalidates iterators; that is why the target is
        // looked up again afterwards.
        const tagSOGLayerInfo moved = *it;
        m_layers.erase(it);
        auto target = findId(targetId);
        m_layers.insert(backward ? target + 1 : target, moved);
    } else {
        // A hidden target has no place among the shown layers; the host never
        // passes one, and moving there would drop the moved layer.
        tagSOGLayerInfo target{};
        getOGLayer(targetId, target);
        if (!isLayerShown(target)) return 0;
        tagSOGLayerInfo moved{};
        getOGLayer(layerId, moved);  // a hidden moved layer moves like a shown one
        std::vector<std::pair<size_t, tagSOGLayerInfo>> hidden;
        std::vector<tagSOGLayerInfo> rest;
        for (size_t i = 0; i < m_layers.size(); ++i) {
            const tagSOGLayerInfo& l = m_layers[i];
            // Tested before the hidden check, so that a hidden moved layer is not pinned to its
            // old position as well.
            if (l.layerId == layerId) continue;
            if (!isLayerShown(l)) {
                ZELVO_LOG_LIMITED(spdlog::level::info, "{} hideLayerIdx {} ", "moveOGLayer", i);
                hidden.emplace_back(i, l);
                continue;
            }
            if (l.layerId == targetId) {
                ZELVO_LOG_LIMITED(spdlog::level::info, "{} layerId {} backward {}", "moveOGLayer", layerId, backward);
                if (backward) {
                    rest.push_back(l);
                    rest.push_back(moved);
                } else {
                    rest.push_back(moved);
                    rest.push_back(l);
                }
                continue;
            }
            rest.push_back(l);
        }
        // The hidden layers were collected in ascending order, so each insert lands on its final
        // index and later ones do not shift it. The min keeps the insert position within the list.
        for (const auto& [pos, l] : hidden) rest.insert(rest.begin() + std::min(pos, rest.size()), l);
        m_layers.swap(rest);
    }
    // The order of ids decides the result: moving 2 below 3 in 1, 2, 3 leaves the list as it was
    // and returns 0.
    bool changed = m_layers.size() != before.size();
    for (size_t i = 0; i < m_layers.size(); ++i) {
        spdlog::debug("moveOGLayer change:layerId = {}", +m_layers[i].layerId);
        changed |= i >= before.size() || m_layers[i].layerId != before[i];
    }
    return changed ? 1 : 0;
}

// Mode 1 finds the topmost shown layer and mode 2 the bottommost, both ignoring layerId. Mode 4
// finds the next shown layer above layerId, and other modes the next one below. If none is found,
// it returns 0 and outId is left alone.
int COutputGroup::getRelativeLayerId(uint8_t mode, uint32_t& outId, uint32_t layerId) const {
    uint32_t found = 0;
    if (mode == 1) {
        for (auto it = m_layers.rbegin(); it != m_layers.rend(); ++it)
            if (isLayerShown(*it)) {
                found = it->layerId;
                break;
            }
    } else if (mode == 2) {
        for (const auto& l : m_layers)
            if (isLayerShown(l)) {
                found = l.layerId;
                break;
            }
    } else {
        // The list size marks an id that was not found. The reference layer itself may be hidden.
        size_t pos = m_layers.size();
        for (size_t i = 0; i < m_layers.size(); ++i)
            if (m_layers[i].layerId == layerId) {
                pos = i;
                break;
            }
        if (pos == m_layers.size()) return 0;
        if (mode == 4) {
            for (size_t i = pos + 1; i < m_layers.size(); ++i)
                if (isLayerShown(m_layers[i])) {
                    found = m_layers[i].layerId;
                    break;
                }
        } else {
            // Never below position 1: the bottom layer is the background.
            for (size_t i = pos; i-- > 1;)
                if (isLayerShown(m_layers[i])) {
                    // The loop test reads i before decrementing it: from position 3 it visits 2
                    // and 1, from position 1 or 0 nothing.
                    found = m_layers[i].layerId;
                    break;
                }
        }
    }
    if (found == 0) return 0;
    outId = found;
    return 1;
}

// Returns copies, bottom layer first. The source must be marked present even when shownOnly is
// off.
std::vector<tagSOGLayerInfo> COutputGroup::getLayersBySourceType(int8_t sourceType, bool shownOnly) const {
    std::vector<tagSOGLayerInfo> out;
    for (const auto& l : m_layers) {
        if (l.sourceType != sourceType || !(l.flags & kLayerSourcePresent)) continue;
        if (shownOnly && !isLayerUsable(l)) continue;
        out.push_back(l);
    }
    return out;
}

// n counts from zero among the usable layers of this type, bottom first, so 0 gives the lowest
// one.
int COutputGroup::getShownLayerBySourceType(size_t n, tagSOGLayerInfo& out, int8_t sourceType) const {
    for (const auto& l : m_layers) {
        if (l.sourceType != sourceType || !isLayerUsable(l)) continue;
        if (n-- == 0) {
            out = l;
            return 1;
        }
    }
    return 0;
}

bool COutputGroup::hasLayerWithResource(int8_t sourceType, uint32_t resourceId) const {
    for (const auto& l : m_layers)
        if (l.sourceType == sourceType && !(l.flags & kLayerUnbound) && l.resourceId == resourceId) return true;
    return false;
}

// Refreshes the source-present flag of the bound layers. A layer whose board is gone loses just
// this flag and keeps its slot and port, so it recovers on a later pass once a matching board is
// back.
int COutputGroup::updateLayerSourceValid() {
    const auto boards = CDeviceSimulator::getInstance()->getInputBoardList(true);
    int changed = 0;
    for (auto& l : m_layers) {
        if (l.flags & kLayerUnbound) continue;
        const uint8_t before = l.flags;
        // These types do not take their picture from an input board, so no board is looked up for
        // them.
        if (l.sourceType == 3 || l.sourceType == 4 || l.sourceType == 5) {
            l.flags |= kLayerSourcePresent;
        } else if (l.videoType == 37) {
            // Later passes skip the layer from here on, because it now counts as unbound.
            l.flags |= kLayerUnbound;
        } else {
            const bool present = std::any_of(boards.begin(), boards.end(), [&l](const CInputBoardSimulator* b) {
                // Slot and type must both match, so a different kind of board in the same slot
                // does not count as the source. The cast makes the stored type compare as
                // unsigned.
                return b->isValid() && b->getSlot() == l.boardSlot && b->getBoardType() == uint8_t(l.boardType);
            });
            if (present)
                l.flags |= kLayerSourcePresent;
            else
                l.flags &= static_cast<uint8_t>(~kLayerSourcePresent);
        }
        if (l.flags != before) changed = 1;
    }
    return changed;
}

// Only the low byte of the id is looked up; 0x0102 finds entry 2.
bool COutputGroup::isOsdUsable(uint32_t osdId) const {
    const COGOsdInfo* osd = findOsd(static_cast<uint8_t>(osdId));
    return osd && !osd->isEmpty();
}

// Types 4 and 5 need a non-empty OSD and type 3 a non-empty background in this group. Other types
// have no resource here that could go missing, so they pass.
bool COutputGroup::holdsLayerResource(int8_t sourceType, uint32_t resourceId) const {
    if (sourceType == 4 || sourceType == 5) return isOsdUsable(resourceId & 0xFF);
    if (sourceType != 3) return true;
    const SOGImageInfo* bg = findBackground(static_cast<uint8_t>(resourceId));
    return bg && !bg->isEmpty();
}

// Unbinds layers whose OSD or background is gone, while the layers stay in the list. A second run
// returns 0, since unbound layers are skipped.
int COutputGroup::invalidateLayersWithMissingResource() {
    int changed = 0;
    for (auto& l : m_layers) {
        if (l.flags & kLayerUnbound) continue;
        if (holdsLayerResource(l.sourceType, l.resourceId)) continue;
        l.flags |= kLayerUnbound;
        l.resourceId = kNoResource;
        changed = 1;
    }
    return changed;
}

// Marks type 0 layers whose video source exceeds the pixel rate for their layer capacity. It
// relies on the source-present flag set by updateLayerSourceValid; layers without it keep their
// last state.
int COutputGroup::judgeResourceCapacity() {
    const auto boards = CDeviceSimulator::getInstance()->getInputBoardList(false);
    int changed = 0;
    for (auto& l : m_layers) {
        if (l.sourceType != 0 || (l.flags & kLayerUnbound) || !(l.flags & kLayerSourcePresent)) continue;
        // Stays false if no matching board has a video source on this port, which clears an
        // earlier mark.
        bool exceeded = false;
        for (CInputBoardSimulator* b : boards) {
            if (!b->isValid() || b->getSlot() != l.boardSlot || b->getBoardType() != uint8_t(l.boardType)) continue;
            CInputPortSimulator* port = b->getInputPort(l.videoIdx);
            if (!port || !port->getVideoSource()) continue;
            exceeded = port->getVideoSource()->isOverPixelRate(static_cast<uint8_t>(l.layerCapacity));
            break;
        }
        if (exceeded == bool(l.stateBits & 1)) continue;
        // Bit 0 holds the result, and bits 1 and 2 are reset whenever it flips: 0x0D becomes 0x08
        // when the excess ends.
        l.stateBits = static_cast<uint8_t>((l.stateBits & ~0x07) | (exceeded ? 1 : 0));
        spdlog::debug("{}: layerIdx = {}, resourceExceed = {}", "judgeResourceCapacity", +l.layerId, exceeded);
        changed = 1;
    }
    return changed;
}
