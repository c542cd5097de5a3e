/*
 * Carries out host requests that change an output group's layout: signal backup, port joint, port
 * areas, layout enable, fade, delays and canvas switch mode. Except for logOGFadeStatus, which
 * only logs, the handlers read the payload, log it, look up the group and call its setter. A
 * setter result other than 1 ends the command with an empty list, so nothing is pushed, saved or
 * uploaded for it. After a change, any push to the FPGA comes before the save and upload. Add,
 * delete, update and replace of areas share runAreaList, which gathers the outcome of many
 * sub-blocks into one push and save.
 */
#include "commands/group10/LayoutCommands.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "commands/group10/GroupSettingSteps.h"
#include "commands/group10/Group10Support.h"
#include "core/LogRateLimit.h"
#include "device/StorageBudget.h"
#include "fpga/ScreenFrames.h"

namespace group10 {
namespace {

// 18 the backup way, 19 and 20 the area frames, 40 low delay, 7 added delay.
constexpr int kCodeBackupWay = 18, kCodeAreas = 19, kCodeJoint = 20, kCodeLowDelay = 40,
              kCodeAddedDelay = 7;
// The one-byte index of the group's area ids in block 0x33, and the item
// that names them in the area reports.
constexpr uint8_t kAreaIdsIndex = 8;
// The first sub-block starts here; the header fields read below end at byte 16.
constexpr size_t kAreaHeaderSize = 24;
// The part of a sub-block that readSubblock understands: its last field starts at byte 28 and
// takes 4 bytes. The sender's own sub-block length may differ.
constexpr size_t kAreaSubblockSize = 32;
// A two-byte slot and four single bytes, as videoAt reads them.
constexpr size_t kVideoIdSize = 6;


// Decodes one record of kVideoIdSize bytes starting at offset; the caller steps offset by that
// size from record to record.
tagSVideoId videoAt(const std::vector<uint8_t>& bytes, size_t offset) {
    tagSVideoId v{};
    v.slot = fieldAt<uint16_t>(bytes, offset);
    v.boardType = fieldAt<uint8_t>(bytes, offset + 2);
    v.boardIdx = fieldAt<uint8_t>(bytes, offset + 3);
    v.videoType = fieldAt<uint8_t>(bytes, offset + 4);
    v.videoIdx = fieldAt<uint8_t>(bytes, offset + 5);
    return v;
}

// ---- output-port areas ----

enum class EAreaOp { Add, Delete, Update, Replace };

struct SAreaSubblock {
    // Matters to delete and update only; an add or a replace passes 0 to areaOf instead.
    uint32_t id;
    uint16_t slot;
    uint8_t boardType;
    uint8_t videoType;
    uint8_t videoIdx;
    // Unsigned here, but areaOf turns x and y into signed values, so 0xFFFFFFFF becomes -1.
    uint32_t x, y, w, h;
};

// Needs at least kAreaSubblockSize bytes, because b[6], b[8] and b[9] are indexed without a check;
// callers pad the copy with zeros first. Byte 7 and bytes 10 to 15 are not read.
SAreaSubblock readSubblock(const std::vector<uint8_t>& b) {
    return {fieldAt<uint32_t>(b, 0),  fieldAt<uint16_t>(b, 4),  b[6], b[8], b[9],
            fieldAt<uint32_t>(b, 16), fieldAt<uint32_t>(b, 20), fieldAt<uint32_t>(b, 24), fieldAt<uint32_t>(b, 28)};
}

// The board index of an area made here is always 0.
tagSOGOutputPortArea areaOf(const SAreaSubblock& s, uint32_t id) {
    // Value-initialised, so a field not set below stays zero.
    tagSOGOutputPortArea a{};
    a.id = id;
    a.boardSlot = s.slot;
    a.boardType = static_cast<int8_t>(s.boardType);
    a.boardIdx = 0;
    a.videoType = static_cast<int8_t>(s.videoType);
    a.videoIdx = s.videoIdx;
    a.x = static_cast<int32_t>(s.x);
    a.y = static_cast<int32_t>(s.y);
    a.width = s.w;
    a.height = s.h;
    return a;
}

// A new area unless the group is full; true when it was added.
bool addArea(const std::string& name, COutputGroup& group, const SAreaSubblock& s, bool& capLogged) {
    // Checked for each area and not once for the request, since every successful add raises the
    // count. capLogged belongs to the caller's loop, which stops as soon as it is set.
    if (group.getOutputPortAreaCount() >= kMaxOutputPortAreas) {
        if (!capLogged)
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: group {} holds {} output-port areas, no more are added", name,
                              +group.getGroupIdx(),
                              kMaxOutputPortAreas);
        capLogged = true;
        return false;
    }
    // The id is 0 and the flag false for a new area; runAreaList passes true when it puts back
    // stored areas with the ids they had.
    return group.addOutputPortArea(areaOf(s, 0), false) == 1;
}

// Runs one area request in fixed stages: read the header, check the storage budget or the named
// ids, apply the sub-blocks one by one, then push and save once if anything changed. Both refusals
// come before the first change to the group, so a refused request leaves its areas as they were.
std::list<FrameWrapperPtr> runAreaList(SOutputGroupRequest& request, EAreaOp op) {
    const std::vector<uint8_t>& header = request.payload;
    const uint8_t groupIdx = header[0];
    const uint8_t isIdx = header[4];
    const uint32_t portCnt = fieldAt<uint32_t>(header, 8);
    // This is the stride between sub-blocks, while take below is how much of each is copied. With
    // a length of 40, 32 bytes are copied and the third sub-block starts at 24 + 2 * 40 = 104.
    const uint32_t subblockLen = fieldAt<uint32_t>(header, 12);
    const std::string name = request.className();
    request.logLine(name, groupIdx, isIdx, portCnt, subblockLen);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) return {};

    // The frame carries every sub-block it counts, each at least its id (its
    // row's list); a shorter sub-block than ours reads as 0 after its end.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(subblockLen, kAreaSubblockSize));
    // The budget is asked for the size after the cap: with 250 areas held, adding 10 counts as
    // 255, while replacing by 10 counts as 10. The sum is made in 64 bits so a large portCnt
    // cannot wrap. Delete and update skip this, as they add no areas.
    if (op == EAreaOp::Add || op == EAreaOp::Replace) {
        const size_t held = group->getOutputPortAreaCount();
        const size_t after =
            std::min<uint64_t>((op == EAreaOp::Add ? held : 0) + uint64_t{portCnt}, kMaxOutputPortAreas);
        if (!storagebudget::admit(name, storagebudget::listChange(storagebudget::groupDocumentBytes(*group), held,
                                                                  after, storagebudget::kAreaBytes)))
            return answer(request, HostAnswer_ResourceExceed);
    }
    // A delete or update naming no area the screen holds is refused; one
    // naming some acts on those.
    if (op == EAreaOp::Delete || op == EAreaOp::Update) {
        const std::vector<tagSOGOutputPortArea> held = group->getOutputPortAreas();
        bool namesHeld = false;
        // Stops at the first id the group holds. The 64-bit index keeps i * subblockLen from
        // wrapping at 32 bits. A count of 0 names nothing, so it is refused below.
        for (uint64_t i = 0; i < portCnt && !namesHeld; ++i) {
            const uint64_t offset = kAreaHeaderSize + i * subblockLen;
            std::vector<uint8_t> bytes = request.command.copyPayload(take, static_cast<size_t>(offset));
            bytes.resize(kAreaSubblockSize, 0);
            const uint32_t id = readSubblock(bytes).id;
            namesHeld = std::any_of(held.begin(), held.end(), [&](const tagSOGOutputPortArea& a) { return a.id == id; });
        }
        if (!namesHeld) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: screen {} holds none of its {} areas: refused", name, +groupIdx,
                              portCnt);
            return answer(request, HostAnswer_InvalidParam);
        }
    }
    bool changed = false;
    // A replace by the list the group holds changes nothing: the areas keep
    // their ids, as if it had not been sent.
    const std::vector<tagSOGOutputPortArea> before =
        op == EAreaOp::Replace ? group->getOutputPortAreas() : std::vector<tagSOGOutputPortArea>{};
    // Cleared before the loop so the new areas are counted against an empty group and not on top
    // of the old ones.
    if (op == EAreaOp::Replace) group->clearOutputPortAreas();
    bool capLogged = false;
    // Each sub-block is copied out of the frame by itself, so only one is held in memory at a
    // time.
    for (uint64_t i = 0; i < portCnt; ++i) {
        const uint64_t offset = kAreaHeaderSize + i * subblockLen;
        std::vector<uint8_t> bytes = request.command.copyPayload(take, static_cast<size_t>(offset));
        bytes.resize(kAreaSubblockSize, 0);
        const SAreaSubblock s = readSubblock(bytes);
        switch (op) {
            case EAreaOp::Add:
                spdlog::debug("{}: x={}, y={}, w={}, h={}", name, s.x, s.y, s.w, s.h);
                // The |= still makes the call when changed is already true; a short-circuiting ||
                // would skip every area after the first success.
                changed |= addArea(name, *group, s, capLogged);
                break;
            case EAreaOp::Replace:
                spdlog::debug("{}: idx={}, x={}, y={}, w={}, h={}", name, s.videoIdx, s.x, s.y, s.w, s.h);
                changed |= addArea(name, *group, s, capLogged);
                break;
            case EAreaOp::Delete:
                spdlog::debug("{}: id={}", name, s.id);
                changed |= group->deleteOutputPortArea(s.id) == 1;
                break;
            case EAreaOp::Update:
                spdlog::debug("{}: x={}, y={}, w={}, h={}", name, s.x, s.y, s.w, s.h);
                // The id goes in twice: once to find the area, and once through areaOf so the new
                // value carries the same id and not 0.
                changed |= group->updateOutputPortArea(s.id, areaOf(s, s.id)) == 1;
                break;
        }
        // A full group takes none of the remaining sub-blocks, but what was added before stays and
        // is saved. With 254 held and 5 sent, the first is added and the second ends the loop.
        if (capLogged) break;
    }
    if (op == EAreaOp::Replace) {
        // The new areas have new ids, so each copy takes the old id at its position before the
        // bytes are compared; otherwise an identical list would look different. Order counts: the
        // same areas in another order are a change.
        std::vector<tagSOGOutputPortArea> after = group->getOutputPortAreas();
        for (size_t i = 0; i < after.size() && i < before.size(); ++i) after[i].id = before[i].id;
        // Overwrites what the loop gathered, which says nothing about the areas cleared before it.
        // Replacing 3 areas by none adds nothing, yet the sizes differ and it counts as a change.
        // Two empty lists are equal, and memcmp is then not called.
        changed = after.size() != before.size() ||
                  (!after.empty() && std::memcmp(after.data(), before.data(), after.size() * sizeof(after[0])) != 0);
        // The group now holds equal areas under new ids, so the old ones are put back with their
        // ids before returning without a push or save.
        if (!changed) {
            group->clearOutputPortAreas();
            for (const tagSOGOutputPortArea& area : before) group->addOutputPortArea(area, true);
        }
    }
    if (!changed) return {};

    CHostToArmFrame10::setParamToFpgaOrDefer(*group, paramTypes({kCodeAreas}));
    CHostToArmBaseFrame& command = request.command;
    // Only an update goes without kAreaIdsIndex, since it gives each area the id it already had;
    // the other operations change which ids the group holds.
    switch (op) {
        case EAreaOp::Add:
        case EAreaOp::Replace:
            command.saveOutputGroupAndUploadLayerBlocks(groupIdx, kAreaIdsIndex, {kBlockParamCnt});
            command.saveOutputGroupAndUploadProtocolBlocks(groupIdx, {kBlockOutputPortPos});
            break;
        case EAreaOp::Delete:
            command.saveOutputGroupAndUploadItemBlocks(groupIdx, kAreaIdsIndex, {kBlockOutputPortPos});
            break;
        case EAreaOp::Update:
            command.saveOutputGroupAndUploadProtocolBlocks(groupIdx, {kBlockOutputPortPos});
            break;
    }
    return {};
}

// Low delay, canvas switch mode and added delay log their line before the dump.
void logThenDump(SOutputGroupRequest& request, uint8_t groupIdx, uint8_t value) {
    request.logLine(request.className(), groupIdx, value);
    dumpRequest(request);
}

}  // namespace

// Stores the backup way with its list of videos. The count is at bytes 4 and 5 and the records
// follow from byte 6. Records are read for way 3 only; any other way hands the setter an empty
// list, whatever count was sent.
std::list<FrameWrapperPtr> setOGInputSignalBackup(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    const uint8_t backupWay = request.payload[1];
    const uint16_t signalCount = fieldAt<uint16_t>(request.payload, 4);
    request.logLine(request.className(), groupIdx, backupWay, signalCount);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) return {};
    std::vector<tagSVideoId> videos;
    if (backupWay == 3) {
        // The frame carries every record it counts (its row's list).
        const std::vector<uint8_t> records = request.command.copyPayload(size_t{signalCount} * kVideoIdSize, kVideoIdSize);
        // In the copyPayload call above, the first kVideoIdSize is the size of a record and the
        // second the offset of the first one, which happens to be 6 as well. In the copy itself
        // offsets start at 0, so the third record is at 12.
        for (size_t i = 0; i < signalCount; ++i) videos.push_back(videoAt(records, i * kVideoIdSize));
    }
    const size_t held = group->getInputSignalBackup().videos.size();
    // The set drops repeated videos before they are counted: 5 records of which 2 are equal are
    // charged as 4. The setter below still gets the list as it was sent.
    if (!storagebudget::admit(request.className(),
                              storagebudget::listChange(storagebudget::groupDocumentBytes(*group), held,
                                                        std::set<tagSVideoId>(videos.begin(), videos.end()).size(),
                                                        storagebudget::kBackupVideoBytes)))
        return answer(request, HostAnswer_ResourceExceed);
    if (group->setInputSignalBackup(backupWay, videos) != 1) return {};
    CHostToArmFrame10::setParamToFpgaOrDefer(*group, paramTypes({kCodeBackupWay}));
    request.command.saveOutputGroupAndUploadProtocolBlocks(groupIdx, {kBlockInputSignalBackup});
    return {};
}

// Stores how the ports are joined. The payload has the port count at byte 4, the flag at 8, the
// lines at 12 and the columns at 16; bytes 9 to 11 are not read.
std::list<FrameWrapperPtr> setOGOutputPortJoint(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    const uint8_t groupIdx = p[0];
    const uint32_t portCnt = fieldAt<uint32_t>(p, 4);
    const uint8_t flag = p[8];
    const uint32_t lineCnt = fieldAt<uint32_t>(p, 12);
    const uint32_t columnCnt = fieldAt<uint32_t>(p, 16);
    request.logLine(request.className(), groupIdx, flag, portCnt, columnCnt, lineCnt);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) return {};
    const tagSOGPortJoint joint{static_cast<uint8_t>(portCnt), flag, static_cast<uint8_t>(lineCnt),
                                static_cast<uint8_t>(columnCnt)};
    // The setter empties the areas; losing them counts as a change too.
    if (group->setOutputPortJoint(joint) != 1) return {};
    CHostToArmFrame10::setParamToFpgaOrDefer(*group, paramTypes({kCodeJoint}));
    request.command.saveOutputGroupAndUploadProtocolBlocks(groupIdx, {kBlockOutputPortJoint});
    return {};
}

std::list<FrameWrapperPtr> addOGOutputPortAreas(SOutputGroupRequest& r) { return runAreaList(r, EAreaOp::Add); }
std::list<FrameWrapperPtr> deleteOGOutputPortAreas(SOutputGroupRequest& r) { return runAreaList(r, EAreaOp::Delete); }
std::list<FrameWrapperPtr> updateOGOutputPortAreas(SOutputGroupRequest& r) { return runAreaList(r, EAreaOp::Update); }
std::list<FrameWrapperPtr> replaceOGOutputPortAreas(SOutputGroupRequest& r) {
    return runAreaList(r, EAreaOp::Replace);
}

// Needs only the group index. A successful clear is pushed and uploaded in the same way as a
// delete in runAreaList.
std::list<FrameWrapperPtr> clearOGOutputPortAreas(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    request.logLine(request.className(), groupIdx);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group || group->clearOutputPortAreas() != 1) return {};
    CHostToArmFrame10::setParamToFpgaOrDefer(*group, paramTypes({kCodeAreas}));
    request.command.saveOutputGroupAndUploadItemBlocks(groupIdx, kAreaIdsIndex, {kBlockOutputPortPos});
    return {};
}

std::list<FrameWrapperPtr> enableOGLayout(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    const uint8_t enable = request.payload[1];
    request.logLine(request.className(), groupIdx, enable);
    COutputGroup* group = outputGroup(groupIdx);
    // Only bit 0 counts: 3 enables and 2 disables, while the log line above shows the whole byte.
    if (!group || group->enableLayout(enable & 1) != 1) return {};
    // Sent at once, even inside an open parameter batch.
    sendLayoutEnable({group});
    request.command.saveOutputGroupAndUploadProtocolBlocks(groupIdx, {kBlockMisc});
    return {};
}

// Changes nothing and does not look up the group, so an unknown index is logged like a known one.
// It indexes byte 20, so the payload must hold at least 21 bytes.
std::list<FrameWrapperPtr> logOGFadeStatus(SOutputGroupRequest& request) {
    request.logLine(request.className(), request.payload[0], request.payload[20]);
    return {};
}

std::list<FrameWrapperPtr> setOGFadeInOutStatus(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    const uint8_t status = request.payload[1];
    request.logLine(request.className(), groupIdx, status);
    COutputGroup* group = outputGroup(groupIdx);
    // The fade goes out with the next push of the fade frame.
    if (!group || group->setFadeInOutStatus(status) != 1) return {};
    request.command.saveOutputGroupAndUploadProtocolBlocks(groupIdx, {kBlockMisc});
    return {};
}

std::list<FrameWrapperPtr> setOGFadeInOutTime(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    // The two bytes directly follow the group index, so the value is not aligned and is read
    // through fieldAt.
    const uint16_t time = fieldAt<uint16_t>(request.payload, 1);
    request.logLine(request.className(), groupIdx, time);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group || group->setFadeInOutTime(time) != 1) return {};
    // As with the fade status, the time is saved and uploaded here but not pushed.
    request.command.saveOutputGroupAndUploadProtocolBlocks(groupIdx, {kBlockMisc});
    return {};
}

// Changes low delay on the group, then lets completePartnerFirst carry the same change to a
// partner. The refresh after it reaches beyond these two groups.
std::list<FrameWrapperPtr> setOGLowDelayStatus(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    const uint8_t enable = request.payload[1];
    logThenDump(request, groupIdx, enable);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group || group->setLowDelayEnable(enable) != 1) return {};
    // The group itself is already set, so the lambda holds the change for another group. It
    // captures enable by reference and must not be kept after this function returns.
    completePartnerFirst(
        request, *group, [&](COutputGroup& g) { g.setLowDelayEnable(enable); },
        paramTypes({kCodeVsync, kCodeLowDelay}), {kBlockMisc});
    // Goes through all the device's groups and not just the changed one, skipping null entries.
    // The preview sources follow once after the loop, not once for each group.
    for (COutputGroup* g : CDeviceSimulatorHelper::getInstance()->getOutputGroups())
        if (g) request.command.saveOutputGroupAndUploadProtocolBlocks(g->getGroupIdx(), {kBlockVsync});
    request.command.uploadBlocks({kBlockPreviewSources});
    return {};
}

std::list<FrameWrapperPtr> setOGCanvasSwitchMode(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    const uint8_t mode = request.payload[1];
    logThenDump(request, groupIdx, mode);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) return {};
    // Stored only while the group's double canvas is valid.
    uint8_t mapped = 0;
    // Asked only for its result; the mapped canvas it fills in is not used. The check comes before
    // the setter, so a refused request leaves the stored mode alone.
    if (group->getDoubleCanvasMapCanvas(mapped) != 1) {
        CHostToArmBaseFrame::logRefusal(fmt::format("{}: screen {} has no double canvas to switch: refused",
                                                    request.className(), +groupIdx));
        return answer(request, HostAnswer_InvalidParam);
    }
    if (group->setDoubleCanvasSwitchMode(mode) != 1) return {};
    // The partner takes the same mode and is saved before the requesting group; its setter's
    // result is not looked at. Nothing is pushed to the FPGA from here for either group.
    if (COutputGroup* partner = pairedGroup(*group)) {
        partner->setDoubleCanvasSwitchMode(mode);
        request.command.saveOutputGroupAndUploadProtocolBlocks(partner->getGroupIdx(), {kBlockOutputPortJoint});
    }
    request.command.saveOutputGroupAndUploadProtocolBlocks(groupIdx, {kBlockOutputPortJoint});
    return {};
}

std::list<FrameWrapperPtr> setOGAddedDelayNum(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    const uint8_t delayNum = request.payload[1];
    logThenDump(request, groupIdx, delayNum);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group || group->setAddedDelayCnt(delayNum) != 1) return {};
    // This function makes no push or save of its own: the code to push and the block to upload are
    // handed over here with the change for the partner. Unlike low delay, no other groups are
    // refreshed afterwards.
    completePartnerFirst(
        request, *group, [&](COutputGroup& g) { g.setAddedDelayCnt(delayNum); }, paramTypes({kCodeAddedDelay}),
        {kBlockMisc});
    return {};
}

}  // namespace group10
