// OSD slots, background slots and split lines of an output group.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "device/StorageBudget.h"

namespace {

// Ids of saved custom split lines come from one counter for the whole process.
std::mutex g_splitLineIdMutex;
// Guarded by g_splitLineIdMutex. It holds the last id handed out, so the first save of a fresh
// process tries id 1. The counter is shared by all groups, while the check for ids already held
// looks at one group only.
uint8_t g_lastSplitLineId = 0;

bool contains(const std::vector<uint32_t>& ids, uint32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// The (old id, new id) pairs of an image-library import, when the import
// state allows remapping.
bool importIdPairs(std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
    CImageLibInfo& lib = CDeviceSimulatorHelper::getInstance()->getProcessorParam().getImageLibInfo();
    const SImageLibImportIdMap& map = lib.getImageLibImportIdMap();
    // Any other backupType returns false and leaves `pairs` as the caller passed it, which the
    // remap methods treat as nothing to do.
    if (map.backupType != 0 && map.backupType != 2) return false;
    pairs = map.pairs;
    return true;
}

uint32_t remapId(uint32_t id, const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
    // The pairs are applied one after another to the running value, so their order matters: with
    // (4, 9) and (9, 12), id 4 becomes 9 and then 12. An id that no pair names comes back
    // unchanged.
    for (const auto& [from, to] : pairs)
        if (id == from) id = to;
    return id;
}

// OSD and background slots share the picture binding: flag bit 0 empty, bit 1
// in use by a preset, and the image-library picture they cite. The helpers
// below serve both families.

template <typename Slot>
int bindSlotToImage(Slot* slot, uint32_t imageId) {
    if (!slot) return 0;
    // All three conditions are needed for "no change". A slot that is empty but still carries the
    // same cited id must go on, because its empty bit has to be cleared below.
    if (!slot->isEmpty() && slot->fromImageLib && slot->citedImageId == imageId) return 0;
    slot->citedImageId = imageId;
    slot->fromImageLib = 1;
    // Only bit 0 is cleared, so a slot that a preset uses keeps its in-use bit when it gets
    // another picture.
    slot->flag &= static_cast<uint8_t>(~1);
    return 1;
}

// Sets or clears flag bit 1 and reports 1 only when the flag byte really changed. A null slot, as
// the find methods give for an unknown id, is answered with 0.
template <typename Slot>
int markSlotInUse(Slot* slot, uint8_t inUse) {
    if (!slot) return 0;
    // An empty slot cannot be in use, and any `inUse` other than 1 means off. A live slot with
    // flag 0 goes to 2; an empty slot with flag 3 asked to be in use falls back to 1 and that
    // counts as a change.
    const bool on = inUse == 1 && !slot->isEmpty();
    const uint8_t next = static_cast<uint8_t>(on ? (slot->flag | 2) : (slot->flag & ~2));
    if (next == slot->flag) return 0;
    slot->flag = next;
    return 1;
}

// The first live slot of the wanted one's type that `match` accepts; after the
// first match only the wanted slot's own id may replace it.
template <typename Slot, typename Match>
int findMatchingSlot(const std::vector<Slot>& slots, const Slot& wanted, bool skipHidden, uint8_t& outId,
                     Match match) {
    // An empty wanted slot matches nothing. On every path that returns 0, `outId` keeps the
    // caller's value, so callers have to test the result before using it.
    if (wanted.isEmpty() || slots.empty()) return 0;
    bool matched = false;
    for (const Slot& s : slots) {
        if (s.isEmpty() || (skipHidden && s.listHidden) || s.type != wanted.type || !match(s)) continue;
        // With matches at ids 2, 4 and 5 and wanted id 4, `outId` becomes 2, then 4, and 5 does
        // not replace it. If the wanted id is not among the matches, the first match stands.
        if (!matched || s.id == wanted.id) outId = s.id;
        matched = true;
    }
    return matched ? 1 : 0;
}

// Empties every live library-picture slot of `type` whose cited id `drop`
// names; `onScreen` is the slot's enable or shown field. Gives their ids.
template <typename Slot, typename Field, typename Drop>
std::vector<uint8_t> unbindLibraryPictures(std::vector<Slot>& slots, uint8_t type, Field Slot::*onScreen, Drop drop) {
    std::vector<uint8_t> out;
    for (Slot& s : slots) {
        // Slots of the other type, empty ones and pictures that do not come from the library are
        // passed over, so their cited id is not even given to `drop`.
        if (s.type != type || s.isEmpty() || !s.fromImageLib || !drop(s.citedImageId)) continue;
        s.*onScreen = 0;
        s.fromImageLib = 0;
        s.citedImageId = 0;
        // The slot becomes empty and loses its in-use bit in one step, for example flag 2 becomes
        // 1. Fields not written here, such as sizes and names, keep their values.
        s.flag = static_cast<uint8_t>((s.flag | 1) & ~2);
        out.push_back(s.id);
    }
    return out;
}

// Returns 1 whenever the import state allows remapping, even if no cited id changed, and 0 when it
// does not. Empty slots are remapped as well.
template <typename Slot>
int remapCitedImageIds(std::vector<Slot>& slots) {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    if (!importIdPairs(pairs)) return 0;
    // The pairs are not used up, so this runs once per import: with (4, 7) and (9, 4), a cited 9
    // becomes 4, and a second run would turn that 4 into 7.
    for (Slot& s : slots) s.citedImageId = remapId(s.citedImageId, pairs);
    return 1;
}

}  // namespace

// The pointer leads into m_osdList, so it is good only until the list grows, is sorted or is
// cleared. Null means that no slot has this id.
COGOsdInfo* COutputGroup::findOsd(uint8_t id) {
    for (auto& o : m_osdList)
        if (o.id == id) return &o;
    return nullptr;
}

const COGOsdInfo* COutputGroup::findOsd(uint8_t id) const {
    for (const auto& o : m_osdList)
        if (o.id == id) return &o;
    return nullptr;
}

// As with findOsd, the pointer leads into the list itself and must not be kept across a change of
// m_info.backgrounds.
SOGImageInfo* COutputGroup::findBackground(uint8_t id) {
    for (auto& b : m_info.backgrounds)
        if (b.id == id) return &b;
    return nullptr;
}

const SOGImageInfo* COutputGroup::findBackground(uint8_t id) const {
    for (const auto& b : m_info.backgrounds)
        if (b.id == id) return &b;
    return nullptr;
}

// OSD slots.

int COutputGroup::resetOsdList() {
    // Clearing first makes every id free, so the refill gives default slots for the whole range
    // and nothing of the old ones survives.
    m_osdList.clear();
    fillOsdList();
    return 1;
}

// Adds whatever slots are missing and leaves existing ones alone. Starting from an empty list it
// gives 18 slots: ids 0 to 5 of type 0 and 6 to 17 of type 1. Returns 1 only if something was
// added.
int COutputGroup::fillOsdList() {
    const size_t before = m_osdList.size();
    for (uint8_t type : {uint8_t(0), uint8_t(1)}) {
        COGOsdInfo osd;
        osd.type = type;
        uint8_t id = 0;
        // Each pushed slot takes the id just found, so the next call moves on and the loop ends
        // when the range of this type is full.
        while (getFreeOsdId(id, osd)) {
            COGOsdInfo slot = osd;
            slot.id = id;
            // Ids 16 and 17 are marked hidden, which keeps them out of the lists that callers ask
            // for with skipHidden.
            slot.listHidden = (id == 16 || id == 17) ? 1 : 0;
            m_osdList.push_back(slot);
        }
    }
    if (m_osdList.size() == before) return 0;
    // New slots were appended behind the old ones, so the list is brought back to id order. If
    // only id 3 was missing, it moves from the end to its place between 2 and 4.
    std::stable_sort(m_osdList.begin(), m_osdList.end(),
                     [](const COGOsdInfo& a, const COGOsdInfo& b) { return a.id < b.id; });
    return 1;
}

// Gives the lowest free id in the range that belongs to the type of `osd`; its other fields are
// not looked at. Types above 1 have no range and get 0, with `id` left untouched.
int COutputGroup::getFreeOsdId(uint8_t& id, const COGOsdInfo& osd) const {
    if (osd.type > 1) return 0;
    const uint8_t first = osd.type == 0 ? 0 : 6, last = osd.type == 0 ? 5 : 17;
    for (uint8_t candidate = first; candidate <= last; ++candidate) {
        // The id counts as taken whichever type of slot holds it, since ids are unique over both
        // types.
        if (!findOsd(candidate)) {
            id = candidate;
            return 1;
        }
    }
    return 0;
}

// The `id` argument replaces the one inside `osd`. The slot goes to the end of the list without
// sorting, so list order is no longer id order if a lower id is added.
int COutputGroup::addOsd(const COGOsdInfo& osd, uint8_t id) {
    if (findOsd(id)) return 0;
    COGOsdInfo copy = osd;
    copy.id = id;
    m_osdList.push_back(copy);
    return 1;
}

int COutputGroup::resetOsd(uint8_t id) {
    COGOsdInfo* osd = findOsd(id);
    if (!osd) return 0;
    // Only the id and type are carried over to the default slot; every other field returns to its
    // initial value.
    COGOsdInfo fresh;
    fresh.id = osd->id;
    fresh.type = osd->type;
    // Its thumbnail or logo picture goes with it: the room comes back now.
    storagebudget::setFileBytes(storagebudget::EFileKind::Picture, m_groupIdx, id, 0);
    // Both bookings are set to zero ahead of the no-change test, so the room is given back even
    // when the slot itself is already at its defaults and the method returns 0.
    storagebudget::setFileBytes(storagebudget::EFileKind::Picture, m_groupIdx, uint16_t(storagebudget::kLogoSlot + id), 0);
    // A slot that is empty already is no change.
    if (*osd == fresh) return 0;
    *osd = fresh;
    return 1;
}

// Replaces the whole record. The copy brings its own id, type and hidden mark along, and nothing
// here sets them back to those of the slot. As with the other setters, 1 means changed and 0 means
// unknown id or no difference.
int COutputGroup::setOsd(uint8_t id, const COGOsdInfo& osd) {
    COGOsdInfo* cur = findOsd(id);
    if (!cur || *cur == osd) return 0;
    *cur = osd;
    return 1;
}

int COutputGroup::getOsd(uint8_t id, COGOsdInfo& out) const {
    const COGOsdInfo* osd = findOsd(id);
    if (!osd) return 0;
    out = *osd;
    return 1;
}

// Returns copies, so changing the result does not touch the group. With skipHidden the slots
// marked listHidden are left out.
std::vector<COGOsdInfo> COutputGroup::getOsdList(bool skipHidden) const {
    std::vector<COGOsdInfo> out;
    for (const auto& o : m_osdList)
        if (!skipHidden || !o.listHidden) out.push_back(o);
    return out;
}

std::vector<uint8_t> COutputGroup::getOsdIdsByType(uint8_t type, bool skipHidden) const {
    std::vector<uint8_t> out;
    for (const auto& o : m_osdList)
        if (o.type == type && (!skipHidden || !o.listHidden)) out.push_back(o.id);
    return out;
}

// Goes by the enable field alone, so an enabled slot without content is included.
// getEnabledLiveOsdIds is the stricter variant that leaves empty slots out.
std::set<uint8_t> COutputGroup::getEnabledOsdIds(uint8_t type) const {
    std::set<uint8_t> out;
    for (const auto& o : m_osdList)
        if (o.type == type && o.enable != 0) out.insert(o.id);
    return out;
}

std::set<uint8_t> COutputGroup::getEnabledLiveOsdIds(uint8_t type) const {
    std::set<uint8_t> out;
    for (const auto& o : m_osdList)
        if (o.type == type && o.enable != 0 && !o.isEmpty()) out.insert(o.id);
    return out;
}

bool COutputGroup::isOsdEnabled(uint8_t id) const {
    const COGOsdInfo* osd = findOsd(id);
    return osd && osd->enable != 0;
}

// This expands to the whole body of a setter: it returns from the enclosing method on every path,
// so nothing placed after it would run. The value is evaluated once into `v_`, and the result is 1
// only when the field really changed.
#define SET_OSD_FIELD(id, field, value)      \
    do {                                     \
        COGOsdInfo* o_ = findOsd(id);        \
        if (!o_) return 0;                   \
        const auto v_ = (value);             \
        if (o_->field == v_) return 0;       \
        o_->field = v_;                      \
        return 1;                            \
    } while (0)

int COutputGroup::setOsdEnable(uint8_t id, uint32_t enable) { SET_OSD_FIELD(id, enable, enable); }
int COutputGroup::setOsdName(uint8_t id, const std::string& name) { SET_OSD_FIELD(id, name, name); }
int COutputGroup::setOsdPosLock(uint8_t id, uint8_t lock) { SET_OSD_FIELD(id, posLock, lock); }
int COutputGroup::setOsdThumbnailPath(uint8_t id, const std::string& path) { SET_OSD_FIELD(id, thumbnailPath, path); }

// Width and height are treated as one value: a difference in either one writes both and reports a
// single change.
int COutputGroup::setOsdDisplaySize(uint8_t id, uint16_t width, uint16_t height) {
    COGOsdInfo* o = findOsd(id);
    if (!o || (o->displayWidth == width && o->displayHeight == height)) return 0;
    o->displayWidth = width;
    o->displayHeight = height;
    return 1;
}

int COutputGroup::setOsdScroll(uint8_t id, uint8_t enable, uint8_t direction, uint32_t speed) {
    COGOsdInfo* o = findOsd(id);
    if (!o || (o->scrollEnable == enable && o->scrollDirection == direction && o->scrollSpeed == speed)) return 0;
    o->scrollEnable = enable;
    o->scrollDirection = direction;
    o->scrollSpeed = speed;
    return 1;
}

int COutputGroup::setOsdPictureSize(uint8_t id, uint16_t width, uint16_t height) {
    COGOsdInfo* o = findOsd(id);
    if (!o || (o->pictureWidth == width && o->pictureHeight == height)) return 0;
    o->pictureWidth = width;
    o->pictureHeight = height;
    return 1;
}

int COutputGroup::setOsdOpacity(uint8_t id, uint8_t type, uint8_t opacity) {
    for (auto& o : m_osdList) {
        // Id and type must both fit. A call that names an existing id with the wrong type changes
        // nothing and returns 0.
        if (o.id != id || o.type != type) continue;
        if (o.opacity == opacity) return 0;
        o.opacity = opacity;
        return 1;
    }
    return 0;
}

int COutputGroup::setOsdImageId(uint8_t id, uint32_t imageId) { return bindSlotToImage(findOsd(id), imageId); }

int COutputGroup::setOsdInUse(uint8_t id, uint8_t inUse) { return markSlotInUse(findOsd(id), inUse); }

// For type 0 any live slot of that type matches, whatever its content; for type 1 the picture
// source and the cited image id must agree too. If slots 1 and 3 of type 0 are live and the wanted
// id is 3, `outId` is 3.
int COutputGroup::findMatchingOsd(const COGOsdInfo& osd, uint8_t& outId, bool skipHidden) const {
    return findMatchingSlot(m_osdList, osd, skipHidden, outId, [&osd](const COGOsdInfo& o) {
        return osd.type == 0 || (o.fromImageLib == osd.fromImageLib && o.citedImageId == osd.citedImageId);
    });
}

// Logos are the type 1 slots. Those citing a deleted image are switched off and emptied, and their
// ids are returned so that the caller knows which slots changed.
std::vector<uint8_t> COutputGroup::removeLogosOfDeletedImages(const std::vector<uint32_t>& deletedIds) {
    return unbindLibraryPictures(m_osdList, 1, &COGOsdInfo::enable,
                                 [&](uint32_t cited) { return contains(deletedIds, cited); });
}

// The reverse test of removeLogosOfDeletedImages: the list names the images that still exist. An
// empty list therefore empties every live library logo.
std::vector<uint8_t> COutputGroup::removeLogosMissingFromImageLib(const std::vector<uint32_t>& existingIds) {
    return unbindLibraryPictures(m_osdList, 1, &COGOsdInfo::enable,
                                 [&](uint32_t cited) { return !contains(existingIds, cited); });
}

int COutputGroup::remapOsdImageIds() { return remapCitedImageIds(m_osdList); }

// Backgrounds.

int COutputGroup::resetBackgroundList() {
    m_info.currentBackgroundId = 0;
    m_info.imageMasterSwitch = 0;
    m_info.backgrounds.clear();
    // The list is empty at this point, so fillBackgroundList takes its new-group path: the group
    // ends up with eight default slots and the master switch at 1.
    fillBackgroundList();
    return 1;
}

int COutputGroup::fillBackgroundList() {
    // A group without any slot is a group that never had them: it starts as a
    // new one, master switch on.
    if (m_info.backgrounds.empty()) {
        m_info.imageMasterSwitch = 1;
        m_info.currentBackgroundId = 0;
    }
    const size_t before = m_info.backgrounds.size();
    // Each round fills the lowest free id, so gaps are closed and existing slots stay as they are.
    // The loop ends at -1, after eight rounds at most.
    for (int id = getFreeBackgroundId(); id >= 0; id = getFreeBackgroundId()) {
        SOGImageInfo slot;
        slot.id = static_cast<uint8_t>(id);
        // Ids 6 and 7 are the background slots hidden from lists that are read with skipHidden.
        slot.listHidden = (id == 6 || id == 7) ? 1 : 0;
        m_info.backgrounds.push_back(slot);
    }
    if (m_info.backgrounds.size() == before) return 0;
    std::stable_sort(m_info.backgrounds.begin(), m_info.backgrounds.end(),
                     [](const SOGImageInfo& a, const SOGImageInfo& b) { return a.id < b.id; });
    return 1;
}

// Returns int rather than a byte so that -1, meaning all ids from 0 to 7 are taken, cannot be
// mistaken for an id.
int COutputGroup::getFreeBackgroundId() const {
    for (uint8_t id = 0; id < 8; ++id)
        if (!findBackground(id)) return id;
    return -1;
}

int COutputGroup::addBackground(const SOGImageInfo& slot) {
    m_info.backgrounds.push_back(slot);
    return 1;
}

int COutputGroup::resetBackground(uint8_t id) {
    SOGImageInfo* b = findBackground(id);
    if (!b) return 0;
    // Unlike resetOsd, only the id is carried over; the type goes back to its default with the
    // rest, so a solid-colour slot does not stay one by virtue of its old type.
    SOGImageInfo fresh;
    fresh.id = b->id;
    // The picture's booked bytes are released before the comparison, so this happens even when the
    // slot turns out to be unchanged.
    storagebudget::setFileBytes(storagebudget::EFileKind::Picture, m_groupIdx,
                                uint16_t(storagebudget::kBackgroundSlot + id), 0);
    // A slot that is empty already is no change.
    if (*b == fresh) return 0;
    *b = fresh;
    return 1;
}

int COutputGroup::getBackground(uint8_t id, SOGImageInfo& out) const {
    const SOGImageInfo* b = findBackground(id);
    if (!b) return 0;
    out = *b;
    return 1;
}

int COutputGroup::updateBackground(uint8_t id, const SOGImageInfo& slot) {
    SOGImageInfo* b = findBackground(id);
    if (!b || *b == slot) return 0;
    *b = slot;
    return 1;
}

std::vector<SOGImageInfo> COutputGroup::getBackgroundList(bool skipHidden) const {
    std::vector<SOGImageInfo> out;
    for (const auto& b : m_info.backgrounds)
        if (!skipHidden || !b.listHidden) out.push_back(b);
    return out;
}

std::vector<uint32_t> COutputGroup::getBackgroundIds(bool skipHidden) const {
    std::vector<uint32_t> out;
    for (const auto& b : m_info.backgrounds)
        if (!skipHidden || !b.listHidden) out.push_back(b.id);
    return out;
}

int COutputGroup::setBackgroundShow(uint8_t id, uint8_t shown) {
    SOGImageInfo* b = findBackground(id);
    if (!b || b->shown == shown) return 0;
    b->shown = shown;
    return 1;
}

uint8_t COutputGroup::isBackgroundShown(uint8_t id) const {
    const SOGImageInfo* b = findBackground(id);
    return b ? b->shown : 0;
}

// Shown alone is not enough: the slot must exist and hold content as well. isBackgroundShown
// reports the bare field without that check.
bool COutputGroup::isBackgroundUsable(uint8_t id) const {
    const SOGImageInfo* b = findBackground(id);
    return b && !b->isEmpty() && b->shown;
}

// The first shown slot in list order wins. With none shown, `outId` is not written and the result
// is 0.
int COutputGroup::getShownBackgroundId(uint8_t& outId) const {
    for (const auto& b : m_info.backgrounds) {
        if (b.shown) {
            outId = b.id;
            return 1;
        }
    }
    return 0;
}

// Hides the slot it reports, and only that one. If slots 2 and 5 are both shown, the first call
// gives 2 and a second call gives 5.
int COutputGroup::takeShownBackground(uint8_t& outId) {
    for (auto& b : m_info.backgrounds) {
        if (b.shown) {
            b.shown = 0;
            outId = b.id;
            return 1;
        }
    }
    return 0;
}

int COutputGroup::setBackgroundImageId(uint8_t id, uint32_t imageId) {
    SOGImageInfo* b = findBackground(id);
    // An unknown id gives a null `b`, and bindSlotToImage answers that with 0, so `b` is known to
    // be valid after this line.
    if (!bindSlotToImage(b, imageId)) return 0;
    b->type = 0;  // a library picture, no longer a solid colour
    return 1;
}

int COutputGroup::setBackgroundInUse(uint8_t id, uint8_t inUse) { return markSlotInUse(findBackground(id), inUse); }

// Copies the colour fields whatever the slot's type is, so the caller has to know whether a solid
// colour applies. `rgb` stays untouched for an unknown id.
int COutputGroup::getBackgroundSolidColor(uint8_t id, uint8_t rgb[3]) const {
    const SOGImageInfo* b = findBackground(id);
    if (!b) return 0;
    rgb[0] = b->solidR;
    rgb[1] = b->solidG;
    rgb[2] = b->solidB;
    return 1;
}

int COutputGroup::getCurrentBackground(SOGImageInfo& out) const {
    const SOGImageInfo* b = findBackground(m_info.currentBackgroundId);
    if (!b) return 0;
    out = *b;
    return 1;
}

int COutputGroup::findMatchingBackground(const SOGImageInfo& slot, uint8_t& outId, bool skipHidden) const {
    // Type 0 is compared by picture source and cited image id, other types by their three colour
    // values. A solid slot of 255, 0, 0 thus matches another one of the same colour and type under
    // a different id.
    return findMatchingSlot(m_info.backgrounds, slot, skipHidden, outId, [&slot](const SOGImageInfo& b) {
        return slot.type == 0 ? (b.fromImageLib == slot.fromImageLib && b.citedImageId == slot.citedImageId)
                              : (b.solidR == slot.solidR && b.solidG == slot.solidG && b.solidB == slot.solidB);
    });
}

// Works on type 0 slots, the picture ones, so solid-colour slots stay as they are. An emptied slot
// is also taken off the screen through its shown field.
std::vector<uint8_t> COutputGroup::removeBackgroundsOfDeletedImages(const std::vector<uint32_t>& deletedIds) {
    return unbindLibraryPictures(m_info.backgrounds, 0, &SOGImageInfo::shown,
                                 [&](uint32_t cited) { return contains(deletedIds, cited); });
}

// Here the list holds the surviving images, so a slot is emptied when its image is absent from it;
// with an empty list that is every live library background.
std::vector<uint8_t> COutputGroup::removeBackgroundsMissingFromImageLib(const std::vector<uint32_t>& existingIds) {
    return unbindLibraryPictures(m_info.backgrounds, 0, &SOGImageInfo::shown,
                                 [&](uint32_t cited) { return !contains(existingIds, cited); });
}

int COutputGroup::remapBackgroundImageIds() { return remapCitedImageIds(m_info.backgrounds); }

// Split lines.

int COutputGroup::setSplitLinePosOf(tagSOGSplitLine& line, uint8_t lineCnt, uint8_t direction,
                                    const uint8_t* positions, size_t length) {
    // Direction 0 picks the horizontal positions and 1 the vertical ones. Anything else, or a null
    // array, is refused before a field is chosen.
    if (direction > 1 || !positions) return 0;
    // The position fields are handled as 64 bytes, so a longer input is cut to that size and
    // cannot run past the field.
    length = std::min<size_t>(length, 64);
    uint8_t* field = direction == 0 ? line.hPosition : line.vPosition;
    uint8_t& count = direction == 0 ? line.hLineCnt : line.vLineCnt;
    if (count == lineCnt && std::memcmp(field, positions, length) == 0) return 0;
    // Clearing first keeps old positions from showing behind a shorter input: 8 bytes written over
    // 20 leave bytes 8 to 63 at zero. `positions` must not point into this same field, or it would
    // be wiped before the copy.
    std::memset(field, 0, 64);
    count = lineCnt;
    std::memcpy(field, positions, length);
    return 1;
}

int COutputGroup::enableSplitLine(uint8_t show) {
    if (m_info.splitLine.show == show) return 0;
    m_info.splitLine.show = show;
    return 1;
}

int COutputGroup::setSplitLinePos(uint8_t lineCnt, uint8_t direction, const uint8_t* positions, size_t length) {
    return setSplitLinePosOf(m_info.splitLine, lineCnt, direction, positions, length);
}

int COutputGroup::clearSplitLine() {
    const tagSOGSplitLine zero{};
    // The comparison goes byte by byte, so tagSOGSplitLine has to stay plain data; a string or
    // container member would break it here and in loadCustomLayerSplitLine.
    if (std::memcmp(&m_info.splitLine, &zero, sizeof(zero)) == 0) return 0;
    m_info.splitLine = zero;
    return 1;
}

int COutputGroup::enableOutputPortSplitLine(uint8_t show) {
    if (m_info.outputPortSplitLine.show == show) return 0;
    m_info.outputPortSplitLine.show = show;
    return 1;
}

int COutputGroup::setOutputPortSplitLinePos(uint8_t lineCnt, uint8_t direction, const uint8_t* positions,
                                            size_t length) {
    return setSplitLinePosOf(m_info.outputPortSplitLine, lineCnt, direction, positions, length);
}

int COutputGroup::enableCustomLayerSplitLine(uint8_t id, uint8_t show) {
    for (auto& c : m_customSplitLines) {
        if (c.id != id) continue;
        if (c.line.show == show) return 0;
        c.line.show = show;
        return 1;
    }
    return 0;
}

int COutputGroup::setCustomLayerSplitLinePos(uint8_t id, uint8_t lineCnt, uint8_t direction,
                                             const uint8_t* positions, size_t length) {
    for (auto& c : m_customSplitLines)
        if (c.id == id) return setSplitLinePosOf(c.line, lineCnt, direction, positions, length);
    return 0;
}

// Adds an all-zero line under an id chosen by the caller. The process-wide counter is not moved; a
// later save avoids this id because it checks the ids held by the group.
int COutputGroup::addCustomLayerSplitLine(uint8_t id) {
    for (const auto& c : m_customSplitLines)
        if (c.id == id) return 0;
    tagSOGCustomLayerSplitLine line{};
    line.id = id;
    m_customSplitLines.push_back(line);
    return 1;
}

uint8_t COutputGroup::lastCustomSplitLineId() {
    std::lock_guard<std::mutex> lock(g_splitLineIdMutex);
    return g_lastSplitLineId;
}

// The next save starts its search one above this value, so setting 9 makes 10 the first candidate.
void COutputGroup::setLastCustomSplitLineId(uint8_t id) {
    std::lock_guard<std::mutex> lock(g_splitLineIdMutex);
    g_lastSplitLineId = id;
}

int COutputGroup::saveSplitLineAsCustomLayerSplitLine() {
    std::set<uint8_t> held;
    for (const auto& c : m_customSplitLines) held.insert(c.id);
    uint8_t id = 0;
    {
        // The lock covers both the search and the write of the counter, so two groups saving at
        // the same time do not start from the same last id.
        std::lock_guard<std::mutex> lock(g_splitLineIdMutex);
        uint8_t candidate = g_lastSplitLineId;
        for (int tries = 0; tries < 255; ++tries) {
            // Candidates run from 1 to 255 and wrap past 0, which is kept to mean "none found".
            // With last id 254 and ids 255 and 1 held, the search tries 255, then 1, and settles
            // on 2. The 255 tries cover each candidate once.
            candidate = candidate == 255 ? 1 : static_cast<uint8_t>(candidate + 1);
            if (!held.count(candidate)) {
                id = candidate;
                break;
            }
        }
        if (id == 0) {
            // Every id is held: the oldest saved split line makes room.
            id = m_customSplitLines.front().id;
            m_customSplitLines.erase(m_customSplitLines.begin());
        }
        g_lastSplitLineId = id;
    }
    tagSOGCustomLayerSplitLine line{};
    line.id = id;
    // Copies the group's current split line as a whole, its show state included, so loading it
    // later restores that state too.
    line.line = m_info.splitLine;
    m_customSplitLines.push_back(line);
    return 1;
}

int COutputGroup::deleteCustomLayerSplitLine(uint8_t id) {
    for (auto it = m_customSplitLines.begin(); it != m_customSplitLines.end(); ++it) {
        if (it->id == id) {
            // The erase invalidates the iterator, so the method returns at once. The counter is
            // not stepped back, and the next save goes on from the last id handed out.
            m_customSplitLines.erase(it);
            return 1;
        }
    }
    return 0;
}

int COutputGroup::loadCustomLayerSplitLine(uint8_t id) {
    for (const auto& c : m_customSplitLines) {
        if (c.id == id) {
            // When the saved line equals the current one byte for byte, loading it is no change
            // and gives 0, the same answer as for an unknown id.
            if (std::memcmp(&m_info.splitLine, &c.line, sizeof c.line) == 0) return 0;
            m_info.splitLine = c.line;
            return 1;
        }
    }
    return 0;
}
