// The scene groups of an output group (100801-100806). A change is saved
// with the group and uploaded as the scene-group count (0x45), the scene
// groups (0x4f) or the polling state (0x5a).
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "commands/group10/Group10Support.h"
#include "commands/group10/PresetCommands.h"
#include "core/LogRateLimit.h"
#include "device/DataBlockCodes.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CLoadPresetSceneCyclicallyThread.h"
#include "device/COutputGroup.h"
#include "device/StorageBudget.h"
#include "fpga/SetParamToFpga.h"

namespace group10 {
namespace {

constexpr uint16_t kBlockSceneGroupCnt = 0x45;   // DB_OGSceneGroupCnt
constexpr uint16_t kBlockSceneGroupInfo = 0x4F;  // DB_OGSceneGroupInfo
constexpr uint16_t kBlockPollingInfo = 0x5A;     // AHT_OGPollingInfo
constexpr size_t kNameWidth = 32;


// The `count` entries of `stride` bytes from payload offset `offset`: preset
// id at 0, dwell time at 2 (100804: position at 0, preset id at 2, dwell
// time at 4). The frame carries them all (its row's list).
std::vector<uint8_t> entryBytes(SOutputGroupRequest& request, size_t offset, uint16_t count, size_t stride) {
    return request.command.copyPayload(size_t{count} * stride, offset);
}

std::vector<tagSOGPresetSceneEntry> readEntries(SOutputGroupRequest& request, size_t offset, uint16_t count) {
    const std::vector<uint8_t> bytes = entryBytes(request, offset, count, 8);
    std::vector<tagSOGPresetSceneEntry> entries(bytes.size() / 8);
    for (size_t i = 0; i < entries.size(); ++i) entries[i] = {u16(bytes, 8 * i), u16(bytes, 8 * i + 2)};
    return entries;
}

// Whether the package may hold scene group `id` of `group` (and of its
// partner, which takes the same list, where it has that scene group) with
// `count` entries: a list that grows is weighed by the storage budget (logged
// when refused).
bool packageHolds(SOutputGroupRequest& request, const COutputGroup& group, uint16_t id, size_t count) {
    count = std::min(count, COutputGroup::kMaxSceneGroupEntries);
    auto changeOf = [&](const COutputGroup* g) {
        tagSOGPresetSceneGroup current;
        if (!g || g->getOGSceneGroup(id, current) != 1) return storagebudget::SChange{};
        return storagebudget::sceneGroupChange(*g, id, count);
    };
    return storagebudget::admit(request.className(), changeOf(&group), changeOf(partnerOf(group)));
}

// False (logged) when the group has no scene group of that id.
bool hasSceneGroup(const SOutputGroupRequest& request, const COutputGroup& group, uint16_t id) {
    tagSOGPresetSceneGroup found;
    if (group.getOGSceneGroup(id, found) == 1) return true;
    CHostToArmBaseFrame::logRefusal(fmt::format("{}: screen {} has no scene group {}: refused", request.className(), +group.getGroupIdx(), id));
    return false;
}

void saveAndUpload(SOutputGroupRequest& request, uint8_t groupIdx, std::vector<uint16_t> blocks) {
    request.command.saveOutputGroupAndUploadProtocolBlocks(groupIdx, blocks);
}

// The group's change, repeated on its partner first when the group changed.
template <typename Change>
void changeWithPartner(SOutputGroupRequest& request, COutputGroup& group, Change change) {
    if (change(group) != 1) return;
    if (COutputGroup* partner = partnerOf(group)) {
        change(*partner);
        saveAndUpload(request, partner->getGroupIdx(), {kBlockSceneGroupInfo});
    }
    saveAndUpload(request, group.getGroupIdx(), {kBlockSceneGroupInfo});
}

}  // namespace

std::list<FrameWrapperPtr> newSceneGroup(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    const uint8_t groupIdx = p[0];
    const uint16_t count = u16(p, 44);
    request.logLine(request.className(), groupIdx, count);
    COutputGroup* group = outputGroup(groupIdx);
    uint16_t id = 0;
    if (!group) return {};
    const std::vector<tagSOGPresetSceneEntry> entries = readEntries(request, 50, count);
    // A new scene group: no id of the screen's is weighed.
    const size_t kept = std::min(entries.size(), COutputGroup::kMaxSceneGroupEntries);
    if (!storagebudget::admit(request.className(),
                              storagebudget::documentChange(
                                  storagebudget::groupDocumentBytes(*group),
                                  int64_t(storagebudget::kSceneGroupBytes + storagebudget::kSceneEntryBytes * kept))))
        return answer(request, HostAnswer_ResourceExceed);
    if (group->newOGSceneGroup(id) != 1) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: groupIdx={}: scene group ids 1 to {} are all in use, none made",
                          request.className(),
                          groupIdx, COutputGroup::kMaxSceneGroupId);
        return answer(request, HostAnswer_ResourceExceed);
    }
    group->setOGSceneGroupName(id, &p[4]);
    group->setOGSceneGroupPresetScenes(id, entries);
    // Made is changed, named or not: an empty scene group is kept and reported too.
    saveAndUpload(request, groupIdx, {kBlockSceneGroupCnt, kBlockSceneGroupInfo});
    return {};
}

std::list<FrameWrapperPtr> deleteSceneGroup(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    const uint16_t id = u16(request.payload, 4);
    request.logLine(request.className(), groupIdx, id);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) return {};
    if (id != 0xFFFF && !hasSceneGroup(request, *group, id)) return answer(request, HostAnswer_InvalidParam);
    CLoadPresetSceneCyclicallyThread* cyclic = cyclicThread();
    if (cyclic) cyclic->pending();
    const bool deleted = group->deleteOGSceneGroup(id) == 1;
    if (cyclic) cyclic->refreshCycleState();
    if (deleted) saveAndUpload(request, groupIdx, {kBlockSceneGroupCnt});
    return {};
}

std::list<FrameWrapperPtr> enableSceneGroupPolling(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    const uint8_t groupIdx = p[0], enable = p[6];
    const uint16_t id = u16(p, 4);
    request.logLine(request.className(), groupIdx, id, enable);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) return {};
    if (!hasSceneGroup(request, *group, id)) return answer(request, HostAnswer_InvalidParam);
    const bool changed = group->enableOGSceneGroupPolling(id, enable) == 1;
    if (CLoadPresetSceneCyclicallyThread* cyclic = cyclicThread()) cyclic->refreshCycleState();
    if (!changed) return {};
    if (enable == 0) {
        // Polling off: the pair shows the same layout again.
        CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
        if (COutputGroup* synced = helper->syncPairedGroupLayout(groupIdx)) {
            helper->updateLayerSourceCache();
            std::set<EFpgaParamType> codes;
            for (int c : {23, 28, 37, 39, 70}) codes.insert(static_cast<EFpgaParamType>(c));
            SetParamToFpga(codes, {synced}, 0, false);
            saveAndUpload(request, synced->getGroupIdx(), {DB_OGLayerInfo});
            request.command.uploadBlocks({DB_PreviewBoardSourceInfo});
        }
    }
    saveAndUpload(request, groupIdx, {kBlockPollingInfo});
    return {};
}

std::list<FrameWrapperPtr> setSceneGroupIntervals(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    const uint8_t groupIdx = p[0];
    const uint16_t id = u16(p, 4), count = u16(p, 6);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) return {};
    if (!hasSceneGroup(request, *group, id)) return answer(request, HostAnswer_InvalidParam);
    const std::vector<uint8_t> bytes = entryBytes(request, 8, count, 10);
    // A position named twice takes its last entry.
    std::map<uint16_t, tagSOGPresetSceneEntry> items;
    for (size_t i = 0; i < bytes.size() / 10; ++i)
        items[u16(bytes, 10 * i)] = {u16(bytes, 10 * i + 2), u16(bytes, 10 * i + 4)};
    changeWithPartner(request, *group, [&](COutputGroup& g) { return g.setOGSceneGroupPresetIntervals(id, items); });
    return {};
}

std::list<FrameWrapperPtr> setSceneGroupName(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    const uint8_t groupIdx = p[0];
    const uint16_t id = u16(p, 4);
    request.logLine(request.className(), groupIdx, id);
    uint8_t name[kNameWidth];
    std::copy(p.begin() + 6, p.begin() + 6 + kNameWidth, name);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) return {};
    if (!hasSceneGroup(request, *group, id)) return answer(request, HostAnswer_InvalidParam);
    changeWithPartner(request, *group, [&](COutputGroup& g) { return g.setOGSceneGroupName(id, name); });
    return {};
}

std::list<FrameWrapperPtr> setSceneGroupPresets(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    const uint8_t groupIdx = p[0];
    const uint16_t id = u16(p, 4), count = u16(p, 6);
    request.logLine(request.className(), groupIdx, id, count);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) return {};
    if (!hasSceneGroup(request, *group, id)) return answer(request, HostAnswer_InvalidParam);
    const std::vector<tagSOGPresetSceneEntry> entries = readEntries(request, 12, count);
    if (!packageHolds(request, *group, id, entries.size())) return answer(request, HostAnswer_ResourceExceed);
    CLoadPresetSceneCyclicallyThread* cyclic = cyclicThread();
    if (cyclic) cyclic->pending();
    changeWithPartner(request, *group, [&](COutputGroup& g) { return g.setOGSceneGroupPresetScenes(id, entries); });
    if (cyclic) cyclic->refreshCycleState();
    return {};
}

}  // namespace group10
