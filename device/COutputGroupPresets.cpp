// Preset slots, scene groups and the cyclic record of an output group.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "device/FixedText.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "core/LogRateLimit.h"
#include "device/StorageBudget.h"

namespace {

// A preset a host names that is not there: a host may name it a thousand
// times a second, so the same line goes out once a second.
void logPresetMiss(const char* function) {
    static auto* limits = new zelvo::KeyedLogRateLimit();  // never destroyed: commands may run during exit
    // The function name is the key, so a flood of misses from one command does not use up the log
    // allowance of another.
    zelvo::logLimited(limits->of(function), spdlog::level::err, std::string(function) + " fail!");
}

}  // namespace

// The sum is worked out on first use and then kept. Code that changes presets has to see to it
// that m_presetBytesKnown is false afterwards, or this goes on returning the old total.
uint64_t COutputGroup::getPresetStorageBytes() const {
    if (!m_presetBytesKnown) {
        m_presetBytes = 0;
        for (const COGPresetScene& p : m_info.presetScenes) m_presetBytes += storagebudget::presetBytes(p);
        m_presetBytesKnown = true;
    }
    return m_presetBytes;
}

COGPresetScene* COutputGroup::findPresetScene(uint16_t id) {
    for (COGPresetScene& p : mutablePresets()) {
        if (p.getPresetSceneId() == id) return &p;
    }
    return nullptr;
}

const COGPresetScene* COutputGroup::findPresetScene(uint16_t id) const {
    for (const COGPresetScene& p : m_info.presetScenes) {
        if (p.getPresetSceneId() == id) return &p;
    }
    return nullptr;
}

// Points into m_sceneGroups, so it must not be held while groups are added or deleted.
tagSOGPresetSceneGroup* COutputGroup::findSceneGroup(uint16_t id) {
    for (tagSOGPresetSceneGroup& g : m_sceneGroups) {
        if (g.id == id) return &g;
    }
    return nullptr;
}

void COutputGroup::setPresetScenes(const std::vector<COGPresetScene>& list) {
    // A caller may pass the group's own list back; that is recognised by address and leaves it as
    // it is.
    if (&list == &mutablePresets()) return;
    mutablePresets() = list;
}

uint16_t COutputGroup::getPresetSceneIdByIdx(uint16_t position) const {
    // A position past the end gives 0 instead of reading outside the list. Positions follow the
    // current list order, which movePresetScene and resetPresetSceneSort change.
    if (position >= m_info.presetScenes.size()) return 0;
    return m_info.presetScenes[position].getPresetSceneId();
}

int COutputGroup::deletePresetScene(uint16_t id) {
    auto& list = mutablePresets();
    // 0xFFFF stands for all presets. It reports a change only if there was something to delete.
    if (id == 0xFFFF) {
        if (list.empty()) return 0;
        list.clear();
        return 1;
    }
    auto it = std::find_if(list.begin(), list.end(), [id](const COGPresetScene& p) { return p.getPresetSceneId() == id; });
    if (it == list.end()) return 0;
    list.erase(it);
    return 1;
}

// Moves one preset next to another and returns 1 only if the order of ids differs afterwards. With
// ids 1, 2, 3, 4, moving 1 to target 3 with `after` 1 gives 2, 3, 1, 4; with `after` 0 it gives 2,
// 1, 3, 4.
int COutputGroup::movePresetScene(uint16_t id, uint16_t targetId, uint8_t after) {
    auto& list = mutablePresets();
    auto byId = [](uint16_t want) { return [want](const COGPresetScene& p) { return p.getPresetSceneId() == want; }; };
    auto it = std::find_if(list.begin(), list.end(), byId(id));
    if (it == list.end()) return 0;
    std::vector<uint16_t> before;
    for (const COGPresetScene& p : list) before.push_back(p.getPresetSceneId());
    // The copy is taken before the erase, which destroys the element and invalidates `it`.
    COGPresetScene moved = *it;
    list.erase(it);
    if (list.empty()) {
        list.push_back(moved);
    } else {
        // The target is looked up only after the erase, because the erase shifts the elements. A
        // preset moved relative to itself is therefore not found and goes to the end, just as for
        // an unknown target.
        auto target = std::find_if(list.begin(), list.end(), byId(targetId));
        if (target == list.end()) {
            list.push_back(moved);
        } else {
            list.insert(after == 1 ? target + 1 : target, moved);
        }
    }
    bool changed = false;
    // One preset was taken out and one put back, so the list is as long as `before` and the
    // indexes line up. Moving 2 in front of 3 in 1, 2, 3 changes nothing and gives 0.
    for (size_t i = 0; i < list.size(); ++i) {
        spdlog::debug("id={}", list[i].getPresetSceneId());
        changed |= list[i].getPresetSceneId() != before[i];
    }
    return changed ? 1 : 0;
}

int COutputGroup::resetPresetSceneSort() {
    const auto byId = [](const COGPresetScene& a, const COGPresetScene& b) {
        return a.getPresetSceneId() < b.getPresetSceneId();
    };
    // The order is tested on the list as it is read, so an already sorted group returns without
    // asking for write access through mutablePresets().
    if (std::is_sorted(m_info.presetScenes.begin(), m_info.presetScenes.end(), byId)) return 0;
    std::vector<COGPresetScene>& list = mutablePresets();
    std::stable_sort(list.begin(), list.end(), byId);
    return 1;
}

bool COutputGroup::hasPresetScene(uint16_t id) const { return findPresetScene(id) != nullptr; }

int COutputGroup::checkPresetScenesValid() {
    int changed = 0;
    // Every preset is checked, without stopping at the first one that reports a change, since the
    // check is run on each of them in turn.
    for (COGPresetScene& p : mutablePresets()) {
        if (p.checkPresetSceneValid()) changed = 1;
    }
    return changed;
}

// `ids` is emptied first, so it holds only the presets found by this call. The result is true when
// at least one preset exceeds its resources.
bool COutputGroup::getResourceExceededPresetScenes(std::vector<uint16_t>& ids) {
    ids.clear();
    for (COGPresetScene& p : mutablePresets()) {
        if (p.judgePresetResourceCapacity()) ids.push_back(p.getPresetSceneId());
    }
    return !ids.empty();
}

// The pattern of the preset setters here: an unknown id is logged and gives 0, otherwise the
// preset's own setter decides whether anything changed.
int COutputGroup::setLoadColorAndBrightParam(uint16_t id, uint8_t v) {
    COGPresetScene* p = findPresetScene(id);
    if (!p) {
        logPresetMiss(__func__);
        return 0;
    }
    return p->setPresetLoadColorAndBright(v);
}

uint8_t COutputGroup::getPresetLoadColorAndBrightParam(uint16_t id) const {
    const COGPresetScene* p = findPresetScene(id);
    if (!p) {
        logPresetMiss(__func__);
        // The same 0 can also be a stored value; a caller that has to tell the two apart can ask
        // hasPresetScene first.
        return 0;
    }
    return p->getPresetLoadColorAndBright();
}

int COutputGroup::setPresetSceneName(uint16_t id, const uint8_t* name) {
    COGPresetScene* p = findPresetScene(id);
    if (!p) {
        logPresetMiss(__func__);
        return 0;
    }
    return p->storePresetSceneName(name);
}

void COutputGroup::getPresetSceneName(uint16_t id, uint8_t name[64]) const {
    // Zeroed before the lookup, so the caller gets an all-zero name for an unknown id rather than
    // leftover bytes. The buffer must have room for kNameSize bytes.
    std::memset(name, 0, COGPresetScene::kNameSize);
    const COGPresetScene* p = findPresetScene(id);
    if (!p) {
        logPresetMiss(__func__);
        return;
    }
    std::memcpy(name, p->fetchPresetSceneName(), COGPresetScene::kNameSize);
}

CPresetSceneOGInfo COutputGroup::getPresetSceneOGInfo(uint16_t id) const {
    const COGPresetScene* p = findPresetScene(id);
    if (!p) {
        logPresetMiss(__func__);
        // An unknown id yields a default-constructed record, so the return value alone does not
        // say whether the preset exists.
        return CPresetSceneOGInfo();
    }
    return p->fetchPresetSceneOGInfo();
}

int COutputGroup::replacePresetScene(uint16_t id) {
    COGPresetScene* p = findPresetScene(id);
    if (!p) {
        logPresetMiss(__func__);
        return 0;
    }
    // The preset keeps its place in the list and its content is taken anew from this group's
    // present state, passed in as *this.
    p->capturePresetScene(id, *this);
    return 1;
}

int COutputGroup::loadPresetScene(uint16_t id) {
    const COGPresetScene* p = findPresetScene(id);
    if (!p) {
        logPresetMiss(__func__);
        return 0;
    }
    // Applied from a copy: the layers written may not alias the slot list.
    const COGPresetScene copy = *p;
    copy.applyPresetSceneLayers(*this);
    return 0;
}

int COutputGroup::getDesignatedPresetScene(uint16_t id, COGPresetScene& out) const {
    const COGPresetScene* p = findPresetScene(id);
    if (!p) {
        logPresetMiss(__func__);
        return 0;
    }
    out = *p;
    return 1;
}

int COutputGroup::setDesignatedPresetScene(uint16_t id, const COGPresetScene& preset) {
    COGPresetScene* p = findPresetScene(id);
    if (!p) {
        logPresetMiss(__func__);
        return 0;
    }
    *p = preset;
    return 1;
}

// An unknown id is answered with 0 without a log line and `out` is not written. The same holds for
// isPresetSceneResourceNull and getPresetSceneFlags.
int COutputGroup::getPresetSceneValid(uint16_t id, uint16_t& out) const {
    const COGPresetScene* p = findPresetScene(id);
    if (!p) return 0;
    out = p->getPresetSceneValidFlag();
    return 1;
}

int COutputGroup::setPresetSceneResourceNull(uint16_t id, uint8_t flag) {
    int changed = 0;
    if (id == 0xFFFF) {
        // The results are joined with |=, which does not stop early, so the flag reaches every
        // preset even after one has reported a change.
        for (COGPresetScene& p : mutablePresets()) changed |= p.setPresetResourceNullFlag(flag);
        return changed;
    }
    COGPresetScene* p = findPresetScene(id);
    if (!p) {
        logPresetMiss(__func__);
        return 0;
    }
    return p->setPresetResourceNullFlag(flag);
}

// Only raises the flag, to 1, for the listed presets; clearing it goes through
// setPresetSceneResourceNull. Ids without a preset are passed over silently.
int COutputGroup::setPresetScenesResourceNull(const std::vector<uint16_t>& ids) {
    int any = 0;
    for (COGPresetScene& p : mutablePresets()) {
        if (std::find(ids.begin(), ids.end(), p.getPresetSceneId()) != ids.end()) any |= p.setPresetResourceNullFlag(1);
    }
    return any;
}

int COutputGroup::isPresetSceneResourceNull(uint16_t id, uint8_t& out) const {
    const COGPresetScene* p = findPresetScene(id);
    if (!p) return 0;
    out = p->getPresetResourceNullFlag();
    return 1;
}

int COutputGroup::getPresetSceneFlags(uint16_t id, uint8_t& out) const {
    const COGPresetScene* p = findPresetScene(id);
    if (!p) return 0;
    out = p->getPresetSceneFlags();
    return 1;
}

int COutputGroup::setPresetSceneAttributeColor(uint16_t id, uint32_t color) {
    COGPresetScene* p = findPresetScene(id);
    if (!p) {
        logPresetMiss(__func__);
        return 0;
    }
    return p->setPresetAttributeColor(color);
}

int COutputGroup::getPresetSceneAttributeColor(uint16_t id, uint32_t& out) const {
    const COGPresetScene* p = findPresetScene(id);
    if (!p) {
        logPresetMiss(__func__);
    } else {
        out = p->getPresetAttributeColor();
    }
    return 1;
}

// More than a query: clearDeletedImageRefs is called on each preset through the mutable list, and
// the ids returned are those of the presets that reported a hit.
std::vector<uint16_t> COutputGroup::getPresetScenesUsingDeletedImages(const std::vector<uint32_t>& deletedIds) {
    std::vector<uint16_t> out;
    for (COGPresetScene& p : mutablePresets()) {
        if (p.clearDeletedImageRefs(deletedIds)) out.push_back(p.getPresetSceneId());
    }
    return out;
}

// Takes the images that still exist, the opposite of the list that
// getPresetScenesUsingDeletedImages takes. Handing over the wrong one of the two would turn the
// selection round.
std::vector<uint16_t> COutputGroup::getPresetScenesWithMissingImages(const std::vector<uint32_t>& existingIds) {
    std::vector<uint16_t> out;
    for (COGPresetScene& p : mutablePresets()) {
        if (p.clearMissingImageRefs(existingIds)) out.push_back(p.getPresetSceneId());
    }
    return out;
}

// Scene groups.

int COutputGroup::addOGSceneGroup(uint16_t id) {
    spdlog::debug(" m_vectorOGPresetSceneGroup size{}", m_sceneGroups.size());
    // Only the low byte of the id is kept and compared. Id 0x0103 is stored as 3, and a later
    // 0x0203 is refused because its low byte is 3 as well.
    const uint8_t low = static_cast<uint8_t>(id & 0xFF);
    for (const tagSOGPresetSceneGroup& g : m_sceneGroups) {
        if (static_cast<uint8_t>(g.id & 0xFF) == low) return 0;
    }
    tagSOGPresetSceneGroup g{};
    g.id = low;
    m_sceneGroups.push_back(g);
    return 1;
}

size_t COutputGroup::getSceneGroupEntryCount() const {
    size_t count = 0;
    for (const tagSOGPresetSceneGroup& g : m_sceneGroups) count += g.entries.size();
    return count;
}

int COutputGroup::newOGSceneGroup(uint16_t& outId) {
    std::set<uint16_t> used;
    for (const tagSOGPresetSceneGroup& g : m_sceneGroups) used.insert(g.id);
    // One byte of id: the parameter file keeps no more (addOGSceneGroup).
    for (uint32_t id = 1; id <= kMaxSceneGroupId; ++id) {
        if (used.count(static_cast<uint16_t>(id))) continue;
        tagSOGPresetSceneGroup g{};
        g.id = static_cast<uint16_t>(id);
        m_sceneGroups.push_back(g);
        outId = g.id;
        return 1;
    }
    // Reached only when every id is taken; `outId` is then left unwritten. The plus sign promotes
    // the group index to int, so that it is printed as a number and not as a character.
    ZELVO_LOG_LIMITED(spdlog::level::err, "{}: group {} holds scene groups 1 to {} already, no new one",
                      "newOGSceneGroup", +m_groupIdx,
                      kMaxSceneGroupId);
    return 0;
}

int COutputGroup::deleteOGSceneGroup(uint16_t id) {
    if (id == 0xFFFF) {
        // Deleting all groups leaves one default group with id 0 behind. If the list is already in
        // that state, repeating the command is no change.
        const bool onlyTheEmptyOne = m_sceneGroups.size() == 1 && m_sceneGroups.front().id == 0 &&
                                     m_sceneGroups.front().entries.empty() && m_sceneGroups.front().pollingEnable == 0;
        if (onlyTheEmptyOne) return 0;
        m_sceneGroups.clear();
        m_sceneGroups.push_back(tagSOGPresetSceneGroup{});
        return 1;
    }
    auto it = std::find_if(m_sceneGroups.begin(), m_sceneGroups.end(),
                           [id](const tagSOGPresetSceneGroup& g) { return g.id == id; });
    if (it == m_sceneGroups.end()) return 0;
    m_sceneGroups.erase(it);
    return 1;
}

int COutputGroup::enableOGSceneGroupPolling(uint16_t id, uint8_t enable) {
    tagSOGPresetSceneGroup* g = findSceneGroup(id);
    if (!g || g->pollingEnable == enable) return 0;
    g->pollingEnable = enable;
    return 1;
}

int COutputGroup::setOGSceneGroupName(uint16_t id, const uint8_t name[32]) {
    tagSOGPresetSceneGroup* g = findSceneGroup(id);
    if (!g || !name) return 0;
    // The result of store is passed on as the changed flag, and the size comes from the field
    // itself, so the two cannot drift apart.
    return fixedtext::store(g->name, name, sizeof(g->name));
}

int COutputGroup::setOGSceneGroupPresetScenes(uint16_t id, const std::vector<tagSOGPresetSceneEntry>& entries) {
    tagSOGPresetSceneGroup* g = findSceneGroup(id);
    if (!g) return 0;
    // A list that is too long is not refused: its first kMaxSceneGroupEntries entries are used and
    // the rest is dropped with a warning.
    const size_t kept = std::min(entries.size(), kMaxSceneGroupEntries);
    if (kept < entries.size())
        spdlog::warn("{}: scene group {} of group {}: {} entries, the first {} kept", "setOGSceneGroupPresetScenes",
                     id, +m_groupIdx, entries.size(), kept);
    const auto end = entries.begin() + static_cast<std::ptrdiff_t>(kept);
    // Compares against the shortened list, so sending the same overlong list again counts as no
    // change. The size test comes first and keeps std::equal from reading past the stored entries.
    const bool same = g->entries.size() == kept &&
                      std::equal(entries.begin(), end, g->entries.begin(),
                                 [](const tagSOGPresetSceneEntry& a, const tagSOGPresetSceneEntry& b) {
                                     return a.presetId == b.presetId && a.interval == b.interval;
                                 });
    if (same) return 0;
    g->entries.assign(entries.begin(), end);
    return 1;
}

int COutputGroup::setOGSceneGroupPresetIntervals(uint16_t id, const std::map<uint16_t, tagSOGPresetSceneEntry>& items) {
    tagSOGPresetSceneGroup* g = findSceneGroup(id);
    if (!g) return 0;
    int any = 0;
    // The key is the position in the entry list, and the preset id must still agree with what is
    // stored there. With stored (preset 7, interval 10) and (8, 10), items 0: (7, 15) and 1: (9,
    // 20) change only the first interval.
    for (const auto& [pos, entry] : items) {
        if (pos < g->entries.size() && g->entries[pos].presetId == entry.presetId &&
            g->entries[pos].interval != entry.interval) {
            g->entries[pos].interval = entry.interval;
            any = 1;
        }
    }
    return any;
}

int COutputGroup::setOGSceneGroupPollState(uint16_t id, uint16_t pollState, uint16_t secondPollState) {
    tagSOGPresetSceneGroup* g = findSceneGroup(id);
    if (!g) return 0;
    // Both states are written without comparing them first, so the result is 1 for any existing
    // group, even if the values are the same.
    g->pollState = pollState;
    g->secondPollState = secondPollState;
    return 1;
}

int COutputGroup::getOGSceneGroup(uint16_t id, tagSOGPresetSceneGroup& out) const {
    for (const tagSOGPresetSceneGroup& g : m_sceneGroups) {
        if (g.id == id) {
            out = g;
            return 1;
        }
    }
    return 0;
}

void COutputGroup::getOGSceneGroupIds(uint16_t& count, std::vector<uint16_t>& ids) const {
    ids.clear();
    for (const tagSOGPresetSceneGroup& g : m_sceneGroups) ids.push_back(g.id);
    // Set from the list just built, so `count` and `ids` agree. The ids come in list order, not
    // sorted.
    count = static_cast<uint16_t>(ids.size());
}

int COutputGroup::getPollingOGSceneGroup(tagSOGPresetSceneGroup& out) const {
    for (const tagSOGPresetSceneGroup& g : m_sceneGroups) {
        // Only bit 0 counts as polling on, although the whole byte is stored. Several groups may
        // have it set; the first in list order is the one returned.
        if (g.pollingEnable & 1) {
            out = g;
            return 1;
        }
    }
    return 0;
}

// Takes every entry that names one of the presets out of all groups, repeats included. A group
// that loses its last entry stays in the list, empty.
int COutputGroup::removePresetScenesFromSceneGroups(const std::vector<uint16_t>& presetIds) {
    size_t removed = 0;
    for (tagSOGPresetSceneGroup& g : m_sceneGroups) {
        removed += std::erase_if(g.entries, [&](const tagSOGPresetSceneEntry& e) {
            return std::find(presetIds.begin(), presetIds.end(), e.presetId) != presetIds.end();
        });
    }
    return removed ? 1 : 0;
}

int COutputGroup::removePresetSceneFromSceneGroups(uint16_t presetId) {
    size_t removed = 0;
    for (tagSOGPresetSceneGroup& g : m_sceneGroups) {
        // 0xFFFF empties the entry lists of all groups but keeps the groups with their names and
        // polling settings. The entries are counted before the clear, as the size is zero
        // afterwards.
        if (presetId == 0xFFFF) {
            removed += g.entries.size();
            g.entries.clear();
        } else {
            removed +=
                std::erase_if(g.entries, [presetId](const tagSOGPresetSceneEntry& e) { return e.presetId == presetId; });
        }
    }
    return removed ? 1 : 0;
}

// The cyclic record.

int COutputGroup::setPresetSceneCyclicallyMode(uint8_t mode) {
    if (m_cyclic.mode == mode) return 0;
    m_cyclic.mode = mode;
    return 1;
}

int COutputGroup::enablePresetSceneCyclically(uint8_t enable) {
    if (m_cyclic.enable == enable) return 0;
    m_cyclic.enable = enable;
    return 1;
}

int COutputGroup::setPresetSceneCyclicallyInterval(uint32_t interval) {
    if (m_cyclic.interval == interval) return 0;
    m_cyclic.interval = interval;
    return 1;
}

int COutputGroup::setPresetSceneCyclicallyList(uint16_t count, const uint16_t* ids, size_t lengthBytes) {
    if (count > 128 || !ids) return 0;
    // `lengthBytes` counts bytes, not ids: three ids are 6 bytes. It is capped at the size of the
    // stored array, and `ids` must have at least that many bytes to read.
    const size_t n = std::min(lengthBytes, sizeof(m_cyclic.ids));
    if (m_cyclic.count == count && std::memcmp(m_cyclic.ids, ids, n) == 0) return 0;
    m_cyclic.count = count;
    std::memcpy(m_cyclic.ids, ids, n);
    return 1;
}

// Image ids cited by presets, after a library import renumbered the images.

namespace {

bool presetImportIdPairs(std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
    const SImageLibImportIdMap& map =
        CDeviceSimulatorHelper::getInstance()->getProcessorParam().getImageLibInfo().getImageLibImportIdMap();
    // The same condition as in importIdPairs, which serves the live slots. The two have to stay in
    // step, or presets and slots would cite different images after an import.
    if (map.backupType != 0 && map.backupType != 2) return false;
    pairs = map.pairs;
    return true;
}

// Pairs are walked in order; a later pair sees the value an earlier one wrote.
uint32_t remapPresetImageId(uint32_t id, const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
    // For example, with (3, 8) followed by (8, 5), id 3 ends as 5; in the opposite order it would
    // end as 8.
    for (const auto& [from, to] : pairs)
        if (id == from) id = to;
    return id;
}

}  // namespace

// Updates the background copies stored inside the presets; the live slots are handled by
// remapBackgroundImageIds. Returns 1 whenever the import allows remapping, even with no presets or
// no changed id.
int COutputGroup::remapPresetSceneBackgroundImageIds() {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    if (!presetImportIdPairs(pairs)) return 0;
    for (COGPresetScene& p : mutablePresets()) {
        // Has to be a reference: the new id must land in the stored preset, not in a copy of its
        // background record.
        SOGImageInfo& bg = p.presetSceneOGInfo().og_imageInfo;
        bg.citedImageId = remapPresetImageId(bg.citedImageId, pairs);
    }
    return 1;
}

int COutputGroup::remapPresetSceneLogoImageIds() {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    // Leaves before mutablePresets() is called, so presets are not opened for writing when no
    // remapping applies.
    if (!presetImportIdPairs(pairs)) return 0;
    for (COGPresetScene& p : mutablePresets()) {
        COGOsdInfo& logo = p.presetSceneOGInfo().og_logo_info;
        logo.citedImageId = remapPresetImageId(logo.citedImageId, pairs);
    }
    return 1;
}
