// The background commands of an output group (104003-104010). Backgrounds
// are ids 0-7; a change is saved with the group and uploaded as the
// background block (0x3c) of that id.
#include <spdlog/spdlog.h>

#include <memory>
#include <set>
#include <vector>

#include "commands/group10/Group10Support.h"
#include "commands/group10/OsdCommands.h"
#include "core/CWorkerManager.h"
#include "core/LogRateLimit.h"
#include "device/DataBlockCodes.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COGPresetScene.h"
#include "device/COutputGroup.h"
#include "fpga/SetParamToFpga.h"
#include "media/CBackgroundImageHandle.h"

namespace group10 {
namespace {

constexpr uint16_t kBlockParamCnt = 0x33;    // DB_OGParamCnt
constexpr uint16_t kBlockBackground = 0x3C;  // DB_OGImage
constexpr uint8_t kBackgroundKind = 1;       // the kind byte of a background upload
constexpr uint8_t kSolidColor = 1;
constexpr int kBackgroundIds = 8;



// Built on the first call and kept for the life of the program, so callers may hold the reference.
const std::set<EFpgaParamType>& backgroundCodes() {
    static const std::set<EFpgaParamType> codes{static_cast<EFpgaParamType>(70)};
    return codes;
}

// Limits the recount to one background by setting both the item kind and the id. Call it after the
// group holds the new record, because the count is taken from the model.
void recountBackground(uint8_t id) {
    tagSResourceUsageItems items;
    items.items = tagSResourceUsageItems::kBackgrounds;
    items.backgroundId = id;
    helper().updatePresetSceneResourceUsage(items, false);
}

// Saves the whole group but uploads the given blocks for this one id. The callers add
// kBlockParamCnt when a background is created and leave it out for an edit.
void saveBackground(SOutputGroupRequest& request, uint8_t groupIdx, uint8_t id, std::vector<uint16_t> blocks) {
    request.command.saveOutputGroupAndUploadBlockList(groupIdx, kBackgroundKind, blocks, {id});
}

// The smallest id no group of the list uses, so the same record can go to
// both groups of a pair; -1 when there is none.
// An id no group of the list uses: its slot is empty and not one the preset
// loads keep for themselves (hidden from the host), or there is no slot.
int freeBackgroundId(const std::vector<COutputGroup*>& groups) {
    // With ids 0 and 1 used in one group and 0 and 2 in its partner, 1 and 2 are each refused by
    // one of them and the result is 3.
    for (int id = 0; id < kBackgroundIds; ++id) {
        bool free = true;
        for (const COutputGroup* g : groups) {
            SOGImageInfo slot;
            // A result other than 1 means the group has no such slot, which leaves the id free. An
            // empty slot marked listHidden still counts as taken.
            if (g->getBackground(static_cast<uint8_t>(id), slot) == 1)
                free = free && slot.isEmpty() && !slot.listHidden;
        }
        if (free) return id;
    }
    return -1;
}

}  // namespace

// Writes a log line and nothing else. The row's code decides which payload bytes are shown, as the
// commands place their fields differently.
std::list<FrameWrapperPtr> logBackgroundCommand(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    switch (request.row.code) {
        case 0x104003: request.logLine(p[0], p[1], p[5]); break;
        case 0x104006: request.logLine(p[0], p[1]); break;
        case 0x104007: request.logLine(p[0]); break;
        default: request.logLine(p[0], p[4]); break;  // 10400d
    }
    return {};
}

// Empties the slot in the group and in its partner. The id must exist in the addressed group, but
// each group is then handled on its own, so one that has nothing to reset does not stop the other.
std::list<FrameWrapperPtr> deleteBackground(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0], id = request.payload[1];
    const std::string name = request.className();
    request.logLine(name, groupIdx, id);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} SDeleteBGImageResource: invalid param!", name);
        return answer(request, HostAnswer_InvalidParam);
    }
    if (SOGImageInfo slot; group->getBackground(id, slot) != 1) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} SDeleteBGImageResource: screen {} has no background slot {}: refused",
                          name, +groupIdx, +id);
        return answer(request, HostAnswer_InvalidParam);
    }
    std::vector<COutputGroup*> groups{group};
    if (COutputGroup* partner = partnerOf(*group)) groups.push_back(partner);
    for (COutputGroup* g : groups) {
        // Has to be read before resetBackground(), which may change the answer; the result decides
        // whether the layers and the FPGA are touched at all.
        const bool wasShown = g->isBackgroundShown(id) != 0;
        if (g->resetBackground(id) != 1) continue;
        // A background that was on screen also affects the layers and the output, so the layer
        // block is saved and code 70 pushed. For one that was not shown, the background block is
        // enough.
        if (wasShown) {
            g->invalidateLayersWithMissingResource();
            g->setCurrentBackgroundId(id);
            SetParamToFpga(backgroundCodes(), {g}, 0, false);
            request.command.saveOutputGroupAndUploadProtocolBlocks(g->getGroupIdx(), {DB_OGLayerInfo});
        }
        saveBackground(request, g->getGroupIdx(), id, {kBlockBackground});
    }
    return {};
}

// A non-zero flag recolours the background with the given id; flag 0 creates a new one and ignores
// that id. An unknown group ends the command without an answer, while a bad name or a lack of free
// ids is answered with an error.
std::list<FrameWrapperPtr> setSolidBackground(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    const uint8_t groupIdx = p[0], flag = p[1], id = p[2], r = p[5], g = p[6], b = p[7];
    request.logLine(groupIdx, flag, id, r, g, b);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) return {};
    std::vector<COutputGroup*> groups{group};
    if (COutputGroup* partner = partnerOf(*group)) groups.push_back(partner);

    if (flag != 0) {
        bool recounted = false;
        for (COutputGroup* target : groups) {
            SOGImageInfo slot;
            // The current record is read first and then modified, so its name and the other fields
            // not set here survive the edit. A group without this slot is passed over.
            if (target->getBackground(id, slot) != 1) continue;
            slot.type = kSolidColor;
            slot.citedImageId = 0;
            slot.solidR = r;
            slot.solidG = g;
            slot.solidB = b;
            // Clears bit 0 and keeps the rest: 0x05 becomes 0x04.
            slot.flag &= static_cast<uint8_t>(~1);
            if (target->updateBackground(id, slot) != 1) continue;
            // One recount serves both groups. It follows the first successful update, which need
            // not be the first group of the list.
            if (!recounted) recountBackground(id);
            recounted = true;
            saveBackground(request, target->getGroupIdx(), id, {kBlockBackground});
            uint8_t shown = 0;
            // Pushes the background the group shows now, which may have another id than the edited
            // one. If the group reports none, there is no push.
            if (target->getShownBackgroundId(shown) == 1) {
                target->setCurrentBackgroundId(shown);
                SetParamToFpga(backgroundCodes(), {target}, 0, false);
            }
        }
        return {};
    }

    // The name is taken from the 32 bytes at offset 8. It is checked before an id is looked for,
    // so a refused name changes nothing.
    const std::optional<std::string> name = keptGb2312Name(fieldText(&p[8], 32));
    if (!name) {
        CHostToArmBaseFrame::logRefusal("CHostToArmFrame10400e: the name is no GB2312 text, refused");
        return answer(request, HostAnswer_InvalidParam);
    }
    // A new background takes an id free in the group and in its partner.
    const int newId = freeBackgroundId(groups);
    // All eight ids are taken in at least one of the groups. Neither group has been changed yet.
    if (newId < 0) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "create new background image id failed!");
        return answer(request, HostAnswer_ResourceExceed);
    }
    SOGImageInfo slot;
    // The same record, id included, goes to both groups, which keeps the pair addressable by one
    // id.
    slot.id = static_cast<uint8_t>(newId);
    slot.flag = 0;
    slot.name = *name;
    slot.type = kSolidColor;
    slot.solidR = r;
    slot.solidG = g;
    slot.solidB = b;
    for (size_t i = 0; i < groups.size(); ++i) {
        // The group's empty slot takes it; a group without one gets it added.
        if (groups[i]->updateBackground(slot.id, slot) != 1) groups[i]->addBackground(slot);
        if (i == 0) recountBackground(slot.id);
    }
    // Saving starts after both groups hold the record and the usage has been recounted.
    for (COutputGroup* target : groups) saveBackground(request, target->getGroupIdx(), slot.id, {kBlockParamCnt, kBlockBackground});
    return {};
}

// Binds a library image to an existing background slot and leaves the further work to a job on the
// worker pool. Checks run from the busy claim to the group, the slot and the image, and the first
// that fails decides the answer. The Success answer does not wait for the job's outcome.
std::list<FrameWrapperPtr> loadBackgroundImage(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    const uint8_t groupIdx = p[0], id = p[1];
    const uint32_t citedId = u32(p, 8);
    const std::string name = request.className();
    request.logLine(name, groupIdx, id, citedId);
    // Claimed now, so a second request cannot pass this point before the job runs.
    CBusyClaim claim(CBackgroundImageHandle::kBusyKind);
    if (!claim.held()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: BackgroundImage is busy!", name);
        return answer(request, HostAnswer_Busy);
    }
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "og is non-existent");
        return answer(request, HostAnswer_InvalidParam);
    }
    if (SOGImageInfo slot; group->getBackground(id, slot) != 1) {
        CHostToArmBaseFrame::logRefusal(
            fmt::format("{}: screen {} has no background slot {}: refused", name, +groupIdx, +id));
        return answer(request, HostAnswer_InvalidParam);
    }
    // A background bound to a picture the library does not hold could never be shown.
    if (!helper().getProcessorParam().getImageLibInfo().isImageLibImageExist(citedId)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: image {} is not in the image library", name, citedId);
        return answer(request, HostAnswer_InvalidParam);
    }
    // The partner is bound before the job is made, so the job finds both groups already pointing
    // at the image. The job itself is given the addressed group's index.
    if (group->setBackgroundImageId(id, citedId) == 1) {
        if (COutputGroup* partner = partnerOf(*group)) partner->setBackgroundImageId(id, citedId);
        if (CWorkerManager* pool = workerPool()) {
            auto job = std::make_shared<CBackgroundImageHandle>(1, groupIdx, id, request.command.hostSerial(),
                                                                request.command.frame());
            // Set before run(), because a worker may start the job at once. If the pool refuses
            // it, the field goes back to -1 and the claim stays with this function, so that the
            // claim never has two owners.
            job->m_claimedBusyKind = CBackgroundImageHandle::kBusyKind;
            if (pool->run(job))
                claim.handOver();
            else
                job->m_claimedBusyKind = -1;
        }
    }
    return answer(request, HostAnswer_Success);
}

}  // namespace group10
