/*
 * Carries out the host's requests on a screen's presets: load, rename, recolour, capture, delete,
 * empty, reorder and cyclic playback. The handlers decode the payload, log it, and mostly pass on
 * to a shared step (startLoad, editPreset, changePresets, reorder, setCyclic). Edits check that
 * the preset exists, weigh storage where content may grow, change the model, repeat the change on
 * the partner screen if there is one, then save and upload. A model call tells whether it changed
 * anything, and that result decides the saving. Loading changes nothing here: it posts an event
 * guarded by a busy kind.
 */
#include "commands/group10/PresetCommands.h"

#include <spdlog/spdlog.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "commands/group10/Group10Support.h"
#include "core/CUart.h"
#include "core/LogRateLimit.h"
#include "platform/Charset.h"
#include "device/DataBlockCodes.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CLoadPresetSceneCyclicallyThread.h"
#include "device/CLoadPresetSceneEvent.h"
#include "device/COGPresetScene.h"
#include "device/COutputGroup.h"
#include "device/StorageBudget.h"
#include "params/store/CStorePresetSceneParam.h"

namespace group10 {
namespace {

constexpr uint16_t kBlockCyclicRecord = 0x4C;  // DB_OGLoadPresetSceneCyclically
// Serves both as the width of the name in the payload and as the size of the array handed to the
// model. setPresetSceneName reads this many bytes from offset 7, so its record must reach byte 70.
constexpr size_t kNameField = 64;



// Decides which character set a preset name arrives in (see setPresetSceneName). Being on a UART
// channel is not enough, the descriptor must also be the front key one. The test for >= 0 keeps a
// negative descriptor on both sides from counting as a match.
bool fromFrontPanelLine(const SOutputGroupRequest& request) {
    const FrameWrapperPtr& frame = request.command.frame();
    CUart* uart = CUart::getUart();
    return frame && uart && frame->channelType == FrameChannelType_FMTA_UART && uart->getFrontKeyUartFd() >= 0 &&
           frame->descriptor == uart->getFrontKeyUartFd();
}

// Takes ids and no screen index, so one call covers a group and its partner. Callers run it after
// both hold their new content, and only when something changed.
void recountPresets(const std::vector<uint16_t>& ids) {
    tagSResourceUsageItems items;
    items.items = tagSResourceUsageItems::kPresets;
    items.presetSceneIds = ids;
    helper().updatePresetSceneResourceUsage(items, true);
}

// False (logged) when the group has no preset of that id.
bool hasPreset(const SOutputGroupRequest& request, const COutputGroup& group, uint16_t presetId) {
    if (group.hasPresetScene(presetId)) return true;
    // Only logs: the caller still has to send the invalid-parameter answer and leave the model
    // alone.
    CHostToArmBaseFrame::logRefusal(fmt::format("{}: screen {} has no preset {}: refused", request.className(), +group.getGroupIdx(), presetId));
    return false;
}

// ---- loading ----

std::list<FrameWrapperPtr> startLoad(SOutputGroupRequest& request, bool byPosition) {
    const std::vector<uint8_t>& p = request.payload;
    const uint8_t groupIdx = p[0];
    // Holds a preset id or a position in the screen's order, depending on byPosition. It must not
    // be used as an id before the translation further down.
    const uint16_t value = u16(p, 1);
    request.logLine(request.className(), groupIdx, value);
    // Comes before the checks of screen and preset, so while a load is running even a request for
    // a missing screen is answered busy. The post below repeats the test, because another load can
    // start after this one.
    if (helper().isWorkBusy(CLoadPresetSceneEvent::kBusyKind)) return answer(request, HostAnswer_Busy);
    COutputGroup* group = outputGroup(groupIdx);
    // A screen or a position that does not exist is refused, so a host
    // waiting for the answer learns that nothing will load.
    if (!group) {
        CHostToArmBaseFrame::logRefusal(fmt::format("{}: no screen {}: refused", request.className(), groupIdx));
        return answer(request, HostAnswer_InvalidParam);
    }
    // The position has to be proved here, before getPresetSceneIdByIdx turns it into an id.
    if (byPosition && !group->hasPresetSceneIdx(value)) {
        CHostToArmBaseFrame::logRefusal(fmt::format("{}: screen {} has no preset at position {}: refused", request.className(), groupIdx, value));
        return answer(request, HostAnswer_InvalidParam);
    }
    if (!byPosition && !hasPreset(request, *group, value)) return answer(request, HostAnswer_InvalidParam);
    if (group->isDoubleCanvasLocked()) return {};
    if (helper().getProcessorParam().getDeviceMode() == 1) {
        ZELVO_LOG_LIMITED(spdlog::level::info, "CLoadPresetSceneEvent: WorkMode is Bypass, can't load preset");
        return answer(request, HostAnswer_WorkModeRefused);
    }
    // From here on only the id counts. If position 0 holds preset 7, then 7 is posted, and a later
    // reorder cannot change which preset gets loaded.
    const uint16_t presetId = byPosition ? group->getPresetSceneIdByIdx(value) : value;
    // The load claims busy kind 19 in the same step that tests it; it loses
    // only to a load that started in between.
    if (!CLoadPresetSceneEvent::post(groupIdx, presetId, request.command.hostSerial(), request.command.frame()) &&
        helper().isWorkBusy(CLoadPresetSceneEvent::kBusyKind))
        return answer(request, HostAnswer_Busy);
    return {};
}

// ---- the storage budget ----

// The presets' document of `group` (and of its partner, which takes the same
// change) once preset `presetId` is changed by `change`: admitted, or refused
// and logged (the caller answers 12 and changes nothing).
template <typename Change>
bool presetFits(SOutputGroupRequest& request, COutputGroup& group, uint16_t presetId, Change change) {
    // Works out the change for one screen on a trial copy of its preset, so a refusal leaves the
    // model untouched. It runs for the group and for the partner; a null partner, or one without
    // that preset, counts as an empty change.
    auto changeOf = [&](const COutputGroup* g) {
        COGPresetScene trial;
        // A slot the screen does not have changes nothing.
        if (!g || !g->hasPresetScene(presetId) || g->getDesignatedPresetScene(presetId, trial) != 1)
            return storagebudget::SChange{};
        change(trial);
        return storagebudget::presetChange(*g, presetId, trial);
    };
    // Both screens are weighed in one call, before either is edited. Admitting them one after the
    // other could leave the group changed and the partner refused.
    return storagebudget::admit(request.className(), changeOf(&group), changeOf(partnerOf(group)));
}

// ---- one preset's name, load flag or colour ----

// A slot nothing was captured into is left out of the package: a name or a
// colour puts it in, so the change is weighed first.
template <typename Value>
std::list<FrameWrapperPtr> editPreset(SOutputGroupRequest& request, COutputGroup& group, uint16_t presetId,
                                      const Value& value, int (*set)(COutputGroup&, uint16_t, const Value&),
                                      int (*trial)(COGPresetScene&, const Value&)) {
    // Must come before presetFits, which treats a missing preset as no change and so would not
    // refuse it.
    if (!hasPreset(request, group, presetId)) return answer(request, HostAnswer_InvalidParam);
    // What is admitted is the result of `trial`, what is stored is the result of `set`. The two
    // must make the same change, or the budget is checked against the wrong size.
    if (!presetFits(request, group, presetId, [&](COGPresetScene& p) { trial(p, value); }))
        return answer(request, HostAnswer_ResourceExceed);
    // Any result but 1 means there is nothing to save, and the partner is then not touched either.
    if (set(group, presetId, value) != 1) return {};
    if (COutputGroup* partner = partnerOf(group)) {
        set(*partner, presetId, value);
        request.command.saveOutputGroupAndUploadItemBlocks(partner->getGroupIdx(), presetId, {DB_PresetSceneName});
    }
    // Name, load flag and colour all come through here, so all three are uploaded with this one
    // item block and not with the block of the whole preset.
    request.command.saveOutputGroupAndUploadItemBlocks(group.getGroupIdx(), presetId, {DB_PresetSceneName});
    return {};
}

// ---- deleting and emptying ----

using PresetsOperation = int (*)(COutputGroup& group, const std::vector<uint16_t>& ids);

// The single form reads ids.front(), so it needs at least one id; its callers pass exactly one. An
// empty vector may only come with `list` set.
int removeFromSceneGroups(COutputGroup& group, const std::vector<uint16_t>& ids, bool list) {
    return list ? group.removePresetScenesFromSceneGroups(ids) : group.removePresetSceneFromSceneGroups(ids.front());
}

// A preset the request names (0xFFFF: all), or for a list any of them, is
// there; false (logged) when none is.
bool namesAPreset(const SOutputGroupRequest& request, const COutputGroup& group, const std::vector<uint16_t>& ids,
                  bool list) {
    // 0xFFFF means all only in a single request; inside a list it is looked up like any other id.
    // The operation, the scene-group removal and the recount receive 0xFFFF itself, not the ids it
    // stands for.
    if (!list && ids.front() == 0xFFFF) return true;
    // One held id is enough. With 3 and 9 named and only 9 held, the request passes and the
    // operation gets both ids.
    for (uint16_t id : ids)
        if (group.hasPresetScene(id)) return true;
    // The preset is already known to be absent; this call is made for its log line and its false
    // result.
    if (!list) return hasPreset(request, group, ids.front());
    // An empty list ends here as well, so a count of 0 is refused.
    CHostToArmBaseFrame::logRefusal(fmt::format("{}: screen {} has none of the {} presets named: refused", request.className(),
                  +group.getGroupIdx(), ids.size()));
    return false;
}

// The cyclic preset thread stays paused while the list changes. A preset
// emptied already counts as a change only when scene groups still named it.
std::list<FrameWrapperPtr> changePresets(SOutputGroupRequest& request, uint8_t groupIdx,
                                         const std::vector<uint16_t>& ids, bool list, PresetsOperation operation) {
    COutputGroup* group = outputGroup(groupIdx);
    if (!group || !namesAPreset(request, *group, ids, list)) return answer(request, HostAnswer_InvalidParam);
    CLoadPresetSceneCyclicallyThread* cyclic = cyclicThread();
    // Paused only once the request has passed its checks, so a refusal does not disturb the cycle.
    // A return added between here and refreshCycleState would skip that refresh.
    if (cyclic) cyclic->pending();
    // The single `|` makes both calls run. With `||` a successful operation would skip the scene
    // groups, which would go on naming a preset that was deleted or emptied.
    const bool changed = (operation(*group, ids) | removeFromSceneGroups(*group, ids, list)) != 0;
    if (changed) {
        if (COutputGroup* partner = partnerOf(*group)) {
            operation(*partner, ids);
            removeFromSceneGroups(*partner, ids, list);
            request.command.saveOutputGroupParamAndUploadBlocks(partner->getGroupIdx());
        }
        request.command.saveOutputGroupParamAndUploadBlocks(groupIdx);
        recountPresets(ids);
    }
    // Runs even when nothing changed, because the thread was paused in that case too.
    if (cyclic) cyclic->refreshCycleState();
    return {};
}

// ---- order ----

void reorder(SOutputGroupRequest& request, COutputGroup& group, int (*operation)(COutputGroup&, const uint16_t*),
             const uint16_t* args) {
    // The partner repeats the move only if the group's own order changed. `args` is passed through
    // unread, so it may be null for an operation that ignores it.
    if (operation(group, args) != 1) return;
    if (COutputGroup* partner = partnerOf(group)) {
        operation(*partner, args);
        request.command.saveOutputGroupParamAndUploadBlocks(partner->getGroupIdx());
    }
    request.command.saveOutputGroupParamAndUploadBlocks(group.getGroupIdx());
}

// ---- the cyclic record ----

template <typename Value>
std::list<FrameWrapperPtr> setCyclic(SOutputGroupRequest& request, Value value, int (COutputGroup::*set)(Value)) {
    const uint8_t groupIdx = request.payload[0];
    request.logLine(request.className(), groupIdx, +value);
    COutputGroup* group = outputGroup(groupIdx);
    // A result other than 1 saves nothing. The cyclic record goes up as its own protocol block,
    // without the rest of the group's parameters.
    if (group && (group->*set)(value) == 1)
        request.command.saveOutputGroupAndUploadProtocolBlocks(groupIdx, {kBlockCyclicRecord});
    return {};
}

}  // namespace

std::list<FrameWrapperPtr> loadPresetScene(SOutputGroupRequest& request) { return startLoad(request, false); }
std::list<FrameWrapperPtr> loadPresetSceneByIdx(SOutputGroupRequest& request) { return startLoad(request, true); }

std::list<FrameWrapperPtr> setPresetSceneName(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    const uint8_t groupIdx = p[0];
    const uint16_t presetId = u16(p, 1);
    std::string name = fieldText(&p[7], kNameField);
    request.logLine(request.className(), groupIdx, logSafe(name));
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) return {};
    std::array<uint8_t, kNameField> field{};
    if (fromFrontPanelLine(request)) {
        // Converted first and fitted second, so the 64-byte limit applies to the GB2312 form. Two
        // common Chinese characters take 6 bytes in UTF-8 and 4 in GB2312; the zeroed field then
        // keeps 60 zero bytes behind them. Names from other channels are stored byte for byte.
        const std::string gb = fitGb2312Field(zelvo::utf8ToGb2312(name), kNameField);
        std::memcpy(field.data(), gb.data(), gb.size());
    } else {
        std::memcpy(field.data(), &p[7], kNameField);
    }
    // The value type has to be spelled out: it cannot be deduced through lambdas that still must
    // convert to function pointers. For the same reason the lambdas can capture nothing, and the
    // value reaches them as an argument.
    return editPreset<std::array<uint8_t, kNameField>>(
        request, *group, presetId, field,
        [](COutputGroup& g, uint16_t id, const std::array<uint8_t, kNameField>& v) {
            return g.setPresetSceneName(id, v.data());
        },
        [](COGPresetScene& p, const std::array<uint8_t, kNameField>& v) { return p.storePresetSceneName(v.data()); });
}

std::list<FrameWrapperPtr> setLoadColorAndBright(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    const uint8_t groupIdx = p[0], enable = p[3];
    const uint16_t presetId = u16(p, 1);
    request.logLine(request.className(), groupIdx, presetId, enable);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) return {};
    return editPreset<uint8_t>(
        request, *group, presetId, enable,
        [](COutputGroup& g, uint16_t id, const uint8_t& v) { return g.setLoadColorAndBrightParam(id, v); },
        [](COGPresetScene& p, const uint8_t& v) { return p.setPresetLoadColorAndBright(v); });
}

std::list<FrameWrapperPtr> setPresetSceneColor(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    const uint8_t groupIdx = p[0];
    const uint16_t presetId = u16(p, 1);
    const uint32_t color = u32(p, 3);
    request.logLine(request.className(), groupIdx, presetId, color);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) return {};
    return editPreset<uint32_t>(
        request, *group, presetId, color,
        [](COutputGroup& g, uint16_t id, const uint32_t& v) { return g.setPresetSceneAttributeColor(id, v); },
        [](COGPresetScene& p, const uint32_t& v) { return p.setPresetAttributeColor(v); });
}

std::list<FrameWrapperPtr> replacePresetScene(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    const uint8_t groupIdx = p[0], loadColor = p[3];
    const uint16_t presetId = u16(p, 1);
    request.logLine(request.className(), groupIdx, presetId, loadColor);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) return {};
    if (!hasPreset(request, *group, presetId)) return answer(request, HostAnswer_InvalidParam);
    // The partner takes the group's capture, so both grow by the same preset.
    if (!presetFits(request, *group, presetId,
                    [&](COGPresetScene& p) { p.capturePresetScene(presetId, *group); }))
        return answer(request, HostAnswer_ResourceExceed);
    // A capture of the screen as the slot already holds it saves nothing:
    // what a package keeps is compared, not that a capture was asked.
    const auto kept = [presetId](const COutputGroup& g) {
        COGPresetScene held;
        return g.getDesignatedPresetScene(presetId, held) == 1 ? CStorePresetSceneParam::keptForm(held) : std::string();
    };
    // Must be read before the capture overwrites the slot; `after` is compared with it to decide
    // whether the group is saved.
    const std::string before = kept(*group);
    group->replacePresetScene(presetId);
    const std::string after = kept(*group);
    bool changed = after != before;
    // The partner takes the same content, not a capture of its own screen.
    COGPresetScene copy;
    COutputGroup* partner = partnerOf(*group);
    if (partner && group->getDesignatedPresetScene(presetId, copy) == 1 && partner->hasPresetScene(presetId)) {
        // Compares the partner's old content with the group's new one, so it must precede the
        // assignment. If the group's capture changed nothing but the partner held something else,
        // only the partner is saved, and the recount still runs.
        const bool partnerChanged = kept(*partner) != after;
        partner->setDesignatedPresetScene(presetId, copy);
        if (partnerChanged)
            request.command.saveOutputGroupAndUploadItemBlocks(partner->getGroupIdx(), presetId, {DB_PresetScene});
        changed |= partnerChanged;
    }
    if (after != before) request.command.saveOutputGroupAndUploadItemBlocks(groupIdx, presetId, {DB_PresetScene});
    if (changed) recountPresets({presetId});
    return {};
}

std::list<FrameWrapperPtr> deletePresetScene(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    const uint16_t presetId = u16(request.payload, 1);
    request.logLine(request.className(), groupIdx, presetId);
    return changePresets(request, groupIdx, {presetId}, false, [](COutputGroup& g, const std::vector<uint16_t>& ids) {
        return g.deletePresetScene(ids.front());
    });
}

std::list<FrameWrapperPtr> emptyPresetScene(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    const uint16_t presetId = u16(request.payload, 1);
    request.logLine(request.className(), groupIdx, presetId);
    return changePresets(request, groupIdx, {presetId}, false, [](COutputGroup& g, const std::vector<uint16_t>& ids) {
        return g.setPresetSceneResourceNull(ids.front(), 1);
    });
}

std::list<FrameWrapperPtr> emptyPresetScenes(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    const uint16_t count = u16(request.payload, 1);
    request.logLine(request.className(), groupIdx, count);
    // The frame carries every id it counts (its row's list): at most 65535, 128 KiB.
    const std::vector<uint8_t> bytes = request.command.copyPayload(size_t(count) * 2, 3);
    std::vector<uint16_t> ids(count);
    // A count of 3 gives 6 copied bytes, taken from payload offset 3, with the ids at bytes 0, 2
    // and 4 of the copy.
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = u16(bytes, 2 * i);
    return changePresets(request, groupIdx, ids, true, [](COutputGroup& g, const std::vector<uint16_t>& list) {
        return g.setPresetScenesResourceNull(list);
    });
}

std::list<FrameWrapperPtr> movePresetScene(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    const uint8_t groupIdx = p[0];
    // The flag is a single byte, widened so that all three values fit the one array reorder passes
    // on; the cast back to uint8_t loses nothing.
    const uint16_t args[3] = {u16(p, 1), u16(p, 3), p[5]};  // src, dest, flag
    // The log line takes the destination before the source, the reverse of the payload order.
    request.logLine(request.className(), groupIdx, args[1], args[0], args[2]);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) return {};
    // Only the source is looked up here. The destination and the flag are left to movePresetScene,
    // whose result decides whether anything is saved.
    if (!hasPreset(request, *group, args[0])) return answer(request, HostAnswer_InvalidParam);
    reorder(request, *group,
            [](COutputGroup& g, const uint16_t* a) { return g.movePresetScene(a[0], a[1], static_cast<uint8_t>(a[2])); },
            args);
    return {};
}

std::list<FrameWrapperPtr> resetPresetSceneSort(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    request.logLine(request.className(), groupIdx);
    if (COutputGroup* group = outputGroup(groupIdx))
        reorder(request, *group, [](COutputGroup& g, const uint16_t*) { return g.resetPresetSceneSort(); }, nullptr);
    return {};
}

std::list<FrameWrapperPtr> setCyclicMode(SOutputGroupRequest& request) {
    return setCyclic<uint8_t>(request, request.payload[1], &COutputGroup::setPresetSceneCyclicallyMode);
}

std::list<FrameWrapperPtr> enableCyclic(SOutputGroupRequest& request) {
    return setCyclic<uint8_t>(request, request.payload[1], &COutputGroup::enablePresetSceneCyclically);
}

std::list<FrameWrapperPtr> setCyclicInterval(SOutputGroupRequest& request) {
    return setCyclic<uint32_t>(request, u32(request.payload, 1), &COutputGroup::setPresetSceneCyclicallyInterval);
}

std::list<FrameWrapperPtr> setCyclicList(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    const uint8_t groupIdx = p[0];
    const uint16_t count = u16(p, 1);
    request.logLine(request.className(), groupIdx, count);
    uint16_t ids[128];
    // Copies all 128 slots, 256 bytes from offset 3, whatever the count says, so the record must
    // reach byte 258.
    std::memcpy(ids, &p[3], sizeof ids);
    COutputGroup* group = outputGroup(groupIdx);
    // The count is the host's own number and must not exceed the array: 128 passes, 129 is refused
    // before the model sees the list.
    if (group && count > std::size(ids)) {
        CHostToArmBaseFrame::logRefusal(fmt::format("{}: {} presets in a cyclic list of at most {}: refused",
                                                    request.className(), count, std::size(ids)));
        return answer(request, HostAnswer_InvalidParam);
    }
    if (group && group->setPresetSceneCyclicallyList(count, ids, sizeof ids) == 1)
        request.command.saveOutputGroupAndUploadProtocolBlocks(groupIdx, {kBlockCyclicRecord});
    return {};
}

std::list<FrameWrapperPtr> lookUpGroupOnly(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    // 100701 logs its load-colour byte, 100704 its 16-bit count.
    const uint32_t value = request.row.code == 0x100701 ? p[1] : u16(p, 1);
    request.logLine(request.className(), p[0], value);
    outputGroup(p[0]);
    return {};
}

}  // namespace group10
