#include "commands/group10/LayerCommands.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>

#include "commands/group10/Group10Support.h"
#include "core/LogRateLimit.h"
#include "platform/ByteReader.h"
#include "core/ApplicationParts.h"
#include "core/CWorkerManager.h"
#include "device/DataBlockCodes.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "media/COsdHandle.h"

namespace group10 {
namespace {

constexpr uint16_t kBlockOGParamCnt = 0x33;  // DB_OGParamCnt, uploaded with the one-byte index 9
constexpr uint8_t kParamCntIndex = 9;
constexpr uint8_t kLayerLocked = 0x02;
constexpr uint8_t kLayerKeepRatio = 0x04;

// Fields of these records are passed to the log by value (unary +): they may
// lie unaligned.
#pragma pack(push, 1)
// The header of every layer list command; records follow at 24 + i * subblockLen.
struct SLayerListHeader {
    uint8_t groupIdx;
    uint8_t spare1[3];
    uint8_t isLayerIdx;  // not 0: records name layers by position
    uint8_t spare2[3];
    uint32_t subblockLen;
    uint8_t spare3[8];
    uint32_t layerCnt;
};
static_assert(sizeof(SLayerListHeader) == 24);

struct SMoveOGLayerHeader {
    uint8_t groupIdx;
    uint8_t spare1[3];
    uint8_t isLayerIdx;
    uint8_t spare2[3];
    uint8_t moveOp;      // 1: just above the destination, else just below
    uint8_t keepHidden;  // not 0: hidden layers keep their positions
    uint8_t spare3[2];
    uint32_t subblockLen;
    uint8_t spare4[8];
};
static_assert(sizeof(SMoveOGLayerHeader) == 24);

struct SLayerWindow {
    int32_t x, y, width, height;
};
static_assert(sizeof(SLayerWindow) == 16);

// The source of a layer (102715; the first 60 bytes of a 102705 record).
struct SSetOGLayerVideo {
    uint32_t layerId;
    uint8_t spare1[12];
    uint8_t sourceType;
    uint8_t layerCapacity;  // read by 102705 only
    uint8_t spare2[2];
    uint32_t ipcId;
    uint32_t ipcConfigId;
    uint32_t resourceId;
    uint8_t spare3[4];
    uint32_t inputId;
    uint32_t bindId;
    uint16_t slot;
    uint8_t boardType;
    uint8_t boardIdx;
    uint8_t videoType;
    uint8_t videoIdx;
    uint8_t spare4[2];
    uint32_t clipId;
    uint8_t spare5[4];
};
static_assert(sizeof(SSetOGLayerVideo) == 60);

struct SSetOGMultLayersData {
    SSetOGLayerVideo video;  // input id and bind id are not read
    uint8_t flag;
    uint8_t spare1[7];
    uint8_t status;
    uint8_t spare2[3];
    SLayerWindow window;
    uint8_t spare3[8];
    SLayerWindow restore;
    uint8_t spare4[4];
    uint16_t transparency;
    uint8_t spare5[2];
    uint32_t aspectRatioWidth;
    uint32_t aspectRatioHeight;
    uint8_t spare6[4];
};
static_assert(sizeof(SSetOGMultLayersData) == 132);

struct SSetOGLayerSiszeData {
    uint32_t layerId;
    uint8_t spare1[4];
    uint8_t status;
    uint8_t spare2[3];
    SLayerWindow window;
    uint8_t spare3[8];
    SLayerWindow restore;
};
static_assert(sizeof(SSetOGLayerSiszeData) == 52);

// One value per layer at offset 8 (102712, 102714, 102716, 102717).
struct SOGLayerInfoData {
    uint32_t layerId;
    uint8_t spare[4];
    uint16_t value;  // an 8-bit value is the low byte
    uint8_t spare2[2];
};
static_assert(sizeof(SOGLayerInfoData) == 12);

struct SSetOGLayerAspectRatioData {
    uint32_t layerId;
    uint8_t spare1[4];
    uint8_t ratio;
    uint8_t spare2[3];
    uint32_t w;
    uint32_t h;
};
static_assert(sizeof(SSetOGLayerAspectRatioData) == 20);
#pragma pack(pop)

template <typename T>
T readRecord(const std::vector<uint8_t>& bytes) {
    T out{};
    zelvo::ByteReader(bytes).read(out);
    return out;
}

// ---- change kinds and completion ----

enum EKind : uint8_t { kVideo = 1, kBackground = 2, kSubtitle = 4, kLogo = 8 };

struct SCompletion {
    std::set<EFpgaParamType> codes;
    bool judgeCapacity = false;
    bool updateCache = false;
    bool uploadAllGroups = false;  // 0x55 per group, then 0x10CB and 0x71
    bool moveBlocks = false;       // 0x33 with index 9 instead of 0x36
};

std::set<EFpgaParamType> codesOf(std::initializer_list<int> codes) {
    std::set<EFpgaParamType> out;
    for (int c : codes) out.insert(static_cast<EFpgaParamType>(c));
    return out;
}

// 23, 28 for video; 70 background; 39 subtitle; 37 logo.
std::set<EFpgaParamType> kindCodes(uint8_t kinds) {
    std::set<EFpgaParamType> out;
    if (kinds & kVideo) out.merge(codesOf({23, 28}));
    if (kinds & kBackground) out.merge(codesOf({70}));
    if (kinds & kSubtitle) out.merge(codesOf({39}));
    if (kinds & kLogo) out.merge(codesOf({37}));
    return out;
}


void saveAndUploadLayers(CHostToArmFrame10& command, uint8_t groupIdx, const SCompletion& c) {
    if (c.moveBlocks)
        command.saveOutputGroupAndUploadLayerBlocks(groupIdx, kParamCntIndex, {kBlockOGParamCnt});
    else
        command.saveOutputGroupAndUploadProtocolBlocks(groupIdx, {DB_OGLayerInfo});
}

void complete(SOutputGroupRequest& request, COutputGroup& group, const SCompletion& c) {
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    const uint8_t groupIdx = group.getGroupIdx();
    // This screen only: its frames wait for its open batch, which the
    // device-wide check's own push would not.
    if (c.judgeCapacity) group.judgeResourceCapacity();
    helper->syncPairedGroupLayout(groupIdx);
    if (c.updateCache) helper->updateLayerSourceCache();
    CHostToArmFrame10::setParamToFpgaOrDefer(group, c.codes);
    if (COutputGroup* partner = partnerOf(group)) {
        CHostToArmFrame10::setParamToFpgaOrDefer(*partner, c.codes);
        saveAndUploadLayers(request.command, partner->getGroupIdx(), c);
    }
    saveAndUploadLayers(request.command, groupIdx, c);
    if (c.uploadAllGroups) {
        for (COutputGroup* g : helper->getOutputGroups())
            if (g) request.command.saveOutputGroupAndUploadProtocolBlocks(g->getGroupIdx(), {DB_OGVsyncInfo});
        request.command.uploadBlocks({DB_PreviewBoardSourceInfo, DB_Audio});
    }
}

// ---- the layer list loop ----

struct SLayerListRun {
    SOutputGroupRequest& request;
    COutputGroup& group;
    uint8_t kinds = 0;
    bool anyChanged = false;
    bool subtitleChanged = false;  // a subtitle entry changed so far
    std::set<EFpgaParamType> leftCodes;  // frames of what changed sources showed before
};

// One record: `raw` as sent, `layerId` after converting a position.
using EntryFn = void (*)(SLayerListRun& run, const std::vector<uint8_t>& record, size_t index, uint32_t raw,
                         uint32_t layerId);

struct SLayerListCommand {
    size_t recordSize;
    EntryFn entry;
    // The completion for the kinds added; `ran` false when it does not run.
    SCompletion (*completion)(const SLayerListRun& run, bool& ran);
    bool countOnlyHeaderLine = false;  // the header line names only the group and the count
    // Whether a record may be taken (the stored layer as loaded); one that may
    // not refuses the whole list with 10 before anything changes.
    bool (*check)(const COutputGroup& group, const std::vector<uint8_t>& record, const tagSOGLayerInfo& stored) =
        nullptr;
};

// The working record: defaults, then the stored layer; false when the layer does not exist.
bool loadLayer(const COutputGroup& group, uint32_t layerId, tagSOGLayerInfo& layer) {
    layer = tagSOGLayerInfo{};
    layer.resourceId = COutputGroup::kNoResource;
    layer.layerCapacity = 1;
    return group.getOGLayer(layerId, layer) == 1;
}

bool shownAndBound(uint8_t flag) { return !(flag & (kLayerHidden | kLayerUnbound)); }

uint8_t osdTypeOf(int8_t sourceType) { return sourceType == 5 ? 1 : 0; }

void setCurrentOsd(COutputGroup& group, int8_t sourceType, uint8_t id) {
    if (sourceType == 4)
        group.setCurrentSubtitleOsdId(id);
    else
        group.setCurrentLogoOsdId(id);
}

// The OSD display size followed a layer window: the partner takes the same
// size, and once a subtitle entry changed the OSD is redrawn at that size.
void osdResized(SLayerListRun& run, uint8_t osdId, uint16_t width, uint16_t height) {
    if (COutputGroup* partner = partnerOf(run.group)) partner->setOsdDisplaySize(osdId, width, height);
    if (!run.subtitleChanged) return;
    CWorkerManager* workers = isApplicationCreated() ? getWorkerManager() : nullptr;
    if (!workers) return;
    const CHostToArmFrame10& command = run.request.command;
    workers->run(std::make_shared<COsdHandle>(2, run.group.getGroupIdx(), osdId, std::set<uint8_t>{},
                                              command.hostSerial(), command.frame()));
}

// Disables every enabled OSD of the layer's kind, the current id following
// each in ascending order; true when there was one.
bool disableOsdsFollowing(COutputGroup& group, int8_t sourceType) {
    const std::set<uint8_t> ids = group.getEnabledOsdIds(osdTypeOf(sourceType));
    for (uint8_t id : ids) {
        group.setOsdEnable(id, 0);
        setCurrentOsd(group, sourceType, id);
    }
    return !ids.empty();
}

// Effect B: the layer's OSDs or its shown background put away.
bool putAwayLayerResource(COutputGroup& group, int8_t sourceType) {
    if (sourceType != 3) return disableOsdsFollowing(group, sourceType);
    uint8_t shown = 0;
    const bool wasShown = group.takeShownBackground(shown) == 1;
    group.setCurrentBackgroundId(wasShown ? shown : 0);
    return wasShown;
}

void showBackground(COutputGroup& group, uint8_t id, bool shown) {
    uint8_t previous = 0;
    group.takeShownBackground(previous);
    group.setBackgroundShow(id, shown ? 1 : 0);
    group.setCurrentBackgroundId(id);
}

uint8_t kindOf(int8_t sourceType) {
    switch (sourceType) {
        case 0: return kVideo;
        case 3: return kBackground;
        case 4: return kSubtitle;
        case 5: return kLogo;
        default: return 0;
    }
}

bool isOsdType(int8_t sourceType) { return sourceType == 4 || sourceType == 5; }

// The frames a layer's change of source leaves stale besides those of its
// new kind: the old kind's, which the layer no longer shows, and the layer
// windows unless it stays an OSD (every other layer has a window among them,
// decided by its source).
std::set<EFpgaParamType> codesLeftBySourceChange(int8_t before, int8_t after) {
    std::set<EFpgaParamType> codes = kindCodes(kindOf(before));
    if (!isOsdType(before) || !isOsdType(after)) codes.insert(static_cast<EFpgaParamType>(23));
    return codes;
}

std::list<FrameWrapperPtr> runLayerList(SOutputGroupRequest& request, const SLayerListCommand& spec) {
    const auto header = readRecord<SLayerListHeader>(request.payload);
    const std::string name = request.className();
    if (spec.countOnlyHeaderLine)
        request.logLine(name, +header.groupIdx, +header.layerCnt);
    else if (request.row.logLine)
        request.logLine(name, +header.groupIdx, +header.isLayerIdx,
                     +header.subblockLen, +header.layerCnt);
    COutputGroup* group = CDeviceSimulatorHelper::getInstance()->getOutputGroup(header.groupIdx);
    if (!group || group->isDoubleCanvasLocked() || header.layerCnt == 0) return {};

    SLayerListRun run{request, *group};
    // The frame carries every record it counts, each at least its layer id
    // (its row's list); a record shorter than ours reads as 0 after its end.
    const uint64_t step = header.subblockLen;
    const size_t take = std::min<uint64_t>(spec.recordSize, step);
    auto forEachRecord = [&](auto&& each) {
        for (uint64_t i = 0; i < header.layerCnt; ++i) {
            const uint64_t offset = sizeof(SLayerListHeader) + i * step;
            std::vector<uint8_t> record = request.command.copyPayload(take, offset);
            record.resize(spec.recordSize, 0);
            const uint32_t raw = readRecord<uint32_t>(record);
            const uint32_t layerId = header.isLayerIdx ? group->getOGLayerIdByIdx(raw) : raw;
            if (!each(record, static_cast<size_t>(i), raw, layerId)) return false;
        }
        return true;
    };
    // A list naming no layer the screen holds is refused; one naming some
    // acts on those.
    bool namesHeld = false;
    forEachRecord([&](const std::vector<uint8_t>&, size_t, uint32_t, uint32_t layerId) {
        tagSOGLayerInfo stored;
        namesHeld = loadLayer(*group, layerId, stored);
        return !namesHeld;
    });
    if (!namesHeld) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: screen {} holds none of its {} layers: refused", name,
                          +header.groupIdx, header.layerCnt);
        return answer(request, HostAnswer_InvalidParam);
    }
    if (spec.check) {
        const bool taken = forEachRecord([&](const std::vector<uint8_t>& record, size_t i, uint32_t, uint32_t layerId) {
            tagSOGLayerInfo stored;
            if (!loadLayer(*group, layerId, stored) || spec.check(*group, record, stored)) return true;
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: record {} (layer {}) names a source the device does not hold",
                              name, i, layerId);
            return false;
        });
        if (!taken) return answer(request, HostAnswer_InvalidParam);
    }
    // A layer the list names twice takes its last record only: the same list
    // sent again then changes nothing, as it would naming each layer once.
    std::unordered_map<uint32_t, size_t> lastRecordOf;
    forEachRecord([&](const std::vector<uint8_t>&, size_t i, uint32_t, uint32_t layerId) {
        lastRecordOf[layerId] = i;
        return true;
    });
    forEachRecord([&](const std::vector<uint8_t>& record, size_t i, uint32_t raw, uint32_t layerId) {
        if (lastRecordOf[layerId] == i) spec.entry(run, record, i, raw, layerId);
        return true;
    });
    bool ran = false;
    const SCompletion completion = spec.completion(run, ran);
    if (ran) complete(request, *group, completion);
    return {};
}

// The source fields of a 102705 or 102715 record; input and bind id only from 102715.
void applySource(tagSOGLayerInfo& layer, const SSetOGLayerVideo& v, bool withInputAndBind) {
    layer.sourceType = static_cast<int8_t>(v.sourceType);
    layer.boardSlot = v.slot;
    layer.boardType = static_cast<int8_t>(v.boardType);
    layer.boardIdx = v.boardIdx;
    layer.videoType = static_cast<int8_t>(v.videoType);
    layer.videoIdx = v.videoIdx;
    layer.clipId = static_cast<uint8_t>(v.clipId);
    if (withInputAndBind) {
        layer.inputId = static_cast<uint8_t>(v.inputId);
        layer.bindId = static_cast<uint8_t>(v.bindId);
    }
    layer.ipcId = static_cast<uint16_t>(v.ipcId);
    layer.ipcConfigId = static_cast<uint16_t>(v.ipcConfigId);
    layer.resourceId = v.resourceId;
}

// Whether the device holds the source a bound layer is to show, by the rules
// a start decides a layer's source by: a video port of the device (type 0),
// an input board of the device (the camera and other sources, 1 and 2), a
// background or an OSD of the group (3; 4, 5). No other type is a source.
bool isSourceHeld(const COutputGroup& group, const SSetOGLayerVideo& v) {
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    switch (v.sourceType) {
        case 0: return sim->getInputPort(v.slot, v.boardType, v.videoIdx, true) != nullptr;
        case 1:
        case 2: return sim->getInputBoard(v.slot, v.boardType, true) != nullptr;
        case 3:
        case 4:
        case 5: return v.resourceId <= 0xFF && group.holdsLayerResource(static_cast<int8_t>(v.sourceType), v.resourceId);
        default: return false;
    }
}

// 102705: a record that leaves its layer unbound may name anything (a host
// echoes back the cleared source of an unbound layer).
bool recordSourceHeld(const COutputGroup& group, const std::vector<uint8_t>& bytes, const tagSOGLayerInfo&) {
    const auto r = readRecord<SSetOGMultLayersData>(bytes);
    return (r.flag & kLayerUnbound) || isSourceHeld(group, r.video);
}

// 102715 keeps the layer's flags: the stored layer says whether it is bound.
bool sourceHeld(const COutputGroup& group, const std::vector<uint8_t>& bytes, const tagSOGLayerInfo& stored) {
    return (stored.flags & kLayerUnbound) || isSourceHeld(group, readRecord<SSetOGLayerVideo>(bytes));
}

void applyWindows(tagSOGLayerInfo& layer, uint8_t status, const SLayerWindow& window, const SLayerWindow& restore) {
    layer.status = status;
    layer.x = window.x;
    layer.y = window.y;
    layer.width = window.width;
    layer.height = window.height;
    layer.restoreX = restore.x;
    layer.restoreY = restore.y;
    layer.restoreWidth = restore.width;
    layer.restoreHeight = restore.height;
}

// ---- 102705: whole layer records ----

void setLayerRecordEntry(SLayerListRun& run, const std::vector<uint8_t>& bytes, size_t, uint32_t raw,
                         uint32_t layerId) {
    const auto r = readRecord<SSetOGMultLayersData>(bytes);
    const SSetOGLayerVideo& v = r.video;
    ZELVO_LOG_LIMITED(spdlog::level::info,
                      "{} SSetOGMultLayersData: layerId={}, sourceType={}, slot=0x{:x}, boardType=0x{:x}, "
                      "videType=0x{:x}, videoIdx={}, x={}, y={}, width={}, height={}, flag={}, transparency={}",
                      run.request.className(), raw, +v.sourceType, +v.slot, +v.boardType, +v.videoType, +v.videoIdx,
                      +r.window.x, +r.window.y, +r.window.width, +r.window.height, +r.flag, +r.transparency);
    tagSOGLayerInfo layer;
    if (!loadLayer(run.group, layerId, layer)) return;
    const int8_t before = layer.sourceType;
    applySource(layer, v, false);
    applyWindows(layer, r.status, r.window, r.restore);
    layer.transparency = r.transparency;
    layer.aspectRatioWidth = r.aspectRatioWidth;
    layer.aspectRatioHeight = r.aspectRatioHeight;
    layer.flags = static_cast<uint8_t>((r.flag & ~kLayerSourcePresent) | (layer.flags & kLayerSourcePresent));
    layer.stateBits &= static_cast<uint8_t>(~0x06);
    layer.layerCapacity = static_cast<int8_t>((r.flag & kLayerHidden) ? 1 : v.layerCapacity);
    // The source of a bound layer was checked to be held: present, as a start
    // finds it (hidden too).
    if (!(r.flag & kLayerUnbound)) layer.flags |= kLayerSourcePresent;
    if (run.group.setOGLayer(layerId, layer, false) != 1) return;

    const int8_t type = layer.sourceType;
    run.kinds |= kindOf(type);
    run.leftCodes.merge(codesLeftBySourceChange(before, type));
    if (type == 4) run.subtitleChanged = true;
    const uint8_t k = static_cast<uint8_t>(v.resourceId);
    if (type == 3) {
        showBackground(run.group, k, shownAndBound(r.flag));
    } else if (isOsdType(type)) {
        const std::set<uint8_t> enabled = run.group.getEnabledOsdIds(osdTypeOf(type));
        for (uint8_t id : enabled) run.group.setOsdEnable(id, 0);
        if (!enabled.empty()) setCurrentOsd(run.group, type, k);
        if (shownAndBound(r.flag)) {
            run.group.setOsdEnable(k, 1);
            setCurrentOsd(run.group, type, k);
            const auto w = static_cast<uint16_t>(r.window.width), h = static_cast<uint16_t>(r.window.height);
            if (run.group.setOsdDisplaySize(k, w, h) == 1) osdResized(run, k, w, h);
        }
    }
}

SCompletion setLayerRecordsCompletion(const SLayerListRun& run, bool& ran) {
    ran = run.kinds != 0 || !run.leftCodes.empty();
    SCompletion c{kindCodes(run.kinds), (run.kinds & kVideo) != 0, (run.kinds & kVideo) != 0, true};
    c.codes.insert(static_cast<EFpgaParamType>(24));
    c.codes.insert(run.leftCodes.begin(), run.leftCodes.end());
    return c;
}

// ---- 102706: unbinding ----

void unbindEntry(SLayerListRun& run, const std::vector<uint8_t>&, size_t, uint32_t, uint32_t layerId) {
    tagSOGLayerInfo layer;
    if (!loadLayer(run.group, layerId, layer)) return;
    // A layer unbound again changes nothing, unless what its source showed
    // (its OSDs, its background) is still up: that is put away all the same.
    const bool cleared = run.group.clearOGLayerSource(layerId) == 1;
    switch (layer.sourceType) {
        case 3:
            if (putAwayLayerResource(run.group, 3)) run.kinds |= kBackground;
            break;
        case 4:
        case 5:
            if (putAwayLayerResource(run.group, layer.sourceType) || cleared) run.kinds |= kindOf(layer.sourceType);
            break;
        default:
            if (cleared) run.kinds |= kVideo;
    }
}

SCompletion unbindCompletion(const SLayerListRun& run, bool& ran) {
    ran = run.kinds != 0;
    return {kindCodes(run.kinds), false, (run.kinds & kVideo) != 0, true};
}

// ---- 102710: windows ----

// A window a canvas can hold: sides of 1 to 65535 (a canvas's own range)
// and a corner at most that far off the canvas on either side.
constexpr int32_t kWindowLimit = 0xFFFF;

bool isWindowInRange(const SLayerWindow& w) {
    auto within = [](int32_t v, int32_t low) { return v >= low && v <= kWindowLimit; };
    return within(w.x, -kWindowLimit) && within(w.y, -kWindowLimit) && within(w.width, 1) && within(w.height, 1);
}

// The restore window may also be absent (all zero).
bool isRestoreWindowInRange(const SLayerWindow& w) {
    return (w.x == 0 && w.y == 0 && w.width == 0 && w.height == 0) || isWindowInRange(w);
}

void setWindowEntry(SLayerListRun& run, const std::vector<uint8_t>& bytes, size_t index, uint32_t,
                    uint32_t layerId) {
    const auto r = readRecord<SSetOGLayerSiszeData>(bytes);
    ZELVO_LOG_LIMITED(spdlog::level::info, "idx={}, layerId={}", index, layerId);
    tagSOGLayerInfo layer;
    if (!loadLayer(run.group, layerId, layer)) return;
    ZELVO_LOG_LIMITED(spdlog::level::info, "layerId={}, x={}, y={}, width={}, height={}", layerId, +r.window.x,
                      +r.window.y, +r.window.width,
                      +r.window.height);
    if (!isWindowInRange(r.window) || !isRestoreWindowInRange(r.restore)) {
        ZELVO_LOG_LIMITED(spdlog::level::err,
                          "{}: layer {} window {},{} {}x{} (restore {},{} {}x{}) outside the canvas ranges, refused",
                          run.request.className(), layerId, r.window.x, r.window.y, r.window.width, r.window.height,
                          r.restore.x, r.restore.y, r.restore.width, r.restore.height);
        return;
    }
    applyWindows(layer, r.status, r.window, r.restore);
    if (run.group.setOGLayer(layerId, layer, false) != 1) return;
    const int8_t type = layer.sourceType;
    if (!isOsdType(type)) {
        run.kinds |= kVideo;  // a background window counts as video here
        return;
    }
    run.kinds |= kindOf(type);
    if (type == 4) run.subtitleChanged = true;
    const uint8_t k = static_cast<uint8_t>(layer.resourceId);
    setCurrentOsd(run.group, type, k);
    const auto w = static_cast<uint16_t>(r.window.width), h = static_cast<uint16_t>(r.window.height);
    if (run.group.setOsdDisplaySize(k, w, h) == 1) osdResized(run, k, w, h);
}

SCompletion setWindowsCompletion(const SLayerListRun& run, bool& ran) {
    ran = run.kinds != 0;
    std::set<EFpgaParamType> codes;
    if (run.kinds & kVideo) codes.insert(static_cast<EFpgaParamType>(23));
    if (run.kinds & kSubtitle) codes.insert(static_cast<EFpgaParamType>(39));
    if (run.kinds & kLogo) codes.insert(static_cast<EFpgaParamType>(37));
    return {codes, false, (run.kinds & kVideo) != 0, false};
}

// ---- 102712, 102713, 102714, 102717: one value per layer ----

// Stores the changed record; a video layer adds the video kind, any change
// counts the command as changed.
void storeProperty(SLayerListRun& run, uint32_t layerId, const tagSOGLayerInfo& layer) {
    if (run.group.setOGLayer(layerId, layer, false) != 1) return;
    run.anyChanged = true;
    if (layer.sourceType == 0) run.kinds |= kVideo;
}

// One value at offset 8 of a 12-byte record (102712, 102714, 102717).
struct SValueProperty {
    const char* line;  // layer id, value
    bool wide;         // 16 bits, else the low byte
    void (*apply)(tagSOGLayerInfo& layer, uint16_t value);
};

const SValueProperty kLockProperty{"layerId={}, bLock={}", false, [](tagSOGLayerInfo& l, uint16_t v) {
    l.flags = static_cast<uint8_t>((v & 1) ? l.flags | kLayerLocked : l.flags & ~kLayerLocked);
}};
const SValueProperty kTransparencyProperty{"SOGLayerInfoData: layerId={}, transparency={}", true,
                                           [](tagSOGLayerInfo& l, uint16_t v) { l.transparency = v; }};
const SValueProperty kCapacityProperty{"SOGLayerInfoData: layerId={}, layerCapacity={}", false,
                                       [](tagSOGLayerInfo& l, uint16_t v) { l.layerCapacity = static_cast<int8_t>(v); }};

template <const SValueProperty& P>
void setValueEntry(SLayerListRun& run, const std::vector<uint8_t>& bytes, size_t, uint32_t, uint32_t layerId) {
    const auto r = readRecord<SOGLayerInfoData>(bytes);
    tagSOGLayerInfo layer;
    if (!loadLayer(run.group, layerId, layer)) return;
    const uint16_t value = P.wide ? r.value : static_cast<uint8_t>(r.value);
    ZELVO_LOG_LIMITED(spdlog::level::info, fmt::runtime(P.line), layerId, value);
    P.apply(layer, value);
    storeProperty(run, layerId, layer);
}

void setAspectRatioEntry(SLayerListRun& run, const std::vector<uint8_t>& bytes, size_t, uint32_t,
                         uint32_t layerId) {
    const auto r = readRecord<SSetOGLayerAspectRatioData>(bytes);
    tagSOGLayerInfo layer;
    if (!loadLayer(run.group, layerId, layer)) return;
    ZELVO_LOG_LIMITED(spdlog::level::info, "SSetOGLayerAspectRatioData: layerId={}, ratio={}, w={}, h={}", layerId,
                      +r.ratio, +r.w, +r.h);
    layer.flags =
        static_cast<uint8_t>((r.ratio & 1) ? layer.flags | kLayerKeepRatio : layer.flags & ~kLayerKeepRatio);
    layer.aspectRatioWidth = r.w;
    layer.aspectRatioHeight = r.h;
    storeProperty(run, layerId, layer);
}

// 102712, 102713: 23 for video, else an empty set, passed all the same.
SCompletion flagCompletion(const SLayerListRun& run, bool& ran) {
    ran = run.anyChanged;
    const bool video = run.kinds & kVideo;
    return {video ? codesOf({23}) : std::set<EFpgaParamType>{}, false, video, false};
}

SCompletion transparencyCompletion(const SLayerListRun& run, bool& ran) {
    ran = run.anyChanged;
    const bool video = run.kinds & kVideo;
    return {codesOf({video ? 23 : 24}), false, video, false};
}

SCompletion capacityCompletion(const SLayerListRun& run, bool& ran) {
    ran = run.kinds & kVideo;
    return {codesOf({23, 28}), true, true, true};
}

// ---- 102715: sources ----

void setSourceEntry(SLayerListRun& run, const std::vector<uint8_t>& bytes, size_t, uint32_t, uint32_t layerId) {
    const auto v = readRecord<SSetOGLayerVideo>(bytes);
    tagSOGLayerInfo layer;
    if (!loadLayer(run.group, layerId, layer)) return;
    ZELVO_LOG_LIMITED(spdlog::level::info,
                      "SSetOGLayerVideo: layerId={}, slot=0x{:x}, boardType=0x{:x}, videType=0x{:x}, videoIdx={}",
                      layerId,
                      +v.slot, +v.boardType, +v.videoType, +v.videoIdx);
    const int8_t before = layer.sourceType;
    applySource(layer, v, true);
    if (!(layer.flags & kLayerUnbound)) layer.flags |= kLayerSourcePresent;
    if (run.group.setOGLayer(layerId, layer, false) != 1) return;
    const int8_t type = layer.sourceType;
    run.kinds |= kindOf(type);
    run.leftCodes.merge(codesLeftBySourceChange(before, type));
    const uint8_t k = static_cast<uint8_t>(v.resourceId);
    if (type == 3) {
        showBackground(run.group, k, true);
    } else if (isOsdType(type)) {
        setCurrentOsd(run.group, type, k);
        for (uint8_t id : run.group.getEnabledOsdIds(osdTypeOf(type))) run.group.setOsdEnable(id, 0);
        run.group.setOsdEnable(k, 1);
    }
}

SCompletion setSourceCompletion(const SLayerListRun& run, bool& ran) {
    ran = run.kinds != 0 || !run.leftCodes.empty();
    const bool video = run.kinds & kVideo;
    SCompletion c{kindCodes(run.kinds), video, video, video};
    c.codes.insert(run.leftCodes.begin(), run.leftCodes.end());
    return c;
}

// ---- 102716: hiding ----

void setHiddenEntry(SLayerListRun& run, const std::vector<uint8_t>& bytes, size_t, uint32_t, uint32_t layerId) {
    const auto r = readRecord<SOGLayerInfoData>(bytes);
    tagSOGLayerInfo layer;
    if (!loadLayer(run.group, layerId, layer)) return;
    const uint8_t frameHiden = static_cast<uint8_t>(r.value);
    ZELVO_LOG_LIMITED(spdlog::level::info, "SOGLayerInfoData: layerId={}, frameHiden={}", layerId, frameHiden);
    if (frameHiden != 0) {
        layer.flags |= kLayerUnbound;
        layer.stateBits &= static_cast<uint8_t>(~0x07);
        layer.layerCapacity = 1;
    }
    layer.flags = static_cast<uint8_t>((frameHiden & 1) ? layer.flags | kLayerHidden : layer.flags & ~kLayerHidden);
    if (run.group.setOGLayer(layerId, layer, false) != 1) return;
    const int8_t type = layer.sourceType;
    if (type == 0)
        run.kinds |= kVideo;
    else if (frameHiden != 0 && (type == 3 || isOsdType(type)) && putAwayLayerResource(run.group, type))
        run.kinds |= kindOf(type);
}

SCompletion setHiddenCompletion(const SLayerListRun& run, bool& ran) {
    ran = run.kinds != 0;
    const bool video = run.kinds & kVideo;
    return {kindCodes(run.kinds), false, video, video};
}

// ---- 102400, 102704: stacking order ----

// The first shown subtitle and logo layers: the subtitle and logo frames
// place their OSD on the first shown layer of its kind, which the order
// decides.
struct SFirstOsdLayers {
    int subtitleFound = 0, logoFound = 0;
    tagSOGLayerInfo subtitle{}, logo{};
};

SFirstOsdLayers firstOsdLayers(const COutputGroup& group) {
    SFirstOsdLayers out;
    out.subtitleFound = group.getShownLayerBySourceType(0, out.subtitle, 4);
    out.logoFound = group.getShownLayerBySourceType(0, out.logo, 5);
    return out;
}

bool sameLayer(int foundA, const tagSOGLayerInfo& a, int foundB, const tagSOGLayerInfo& b) {
    return foundA == foundB && (!foundA || std::memcmp(&a, &b, sizeof a) == 0);
}

void completeMove(SOutputGroupRequest& request, COutputGroup& group, const SFirstOsdLayers& before) {
    SCompletion c{codesOf({23, 28}), false, true, true, true};
    const SFirstOsdLayers after = firstOsdLayers(group);
    if (!sameLayer(before.subtitleFound, before.subtitle, after.subtitleFound, after.subtitle))
        c.codes.insert(static_cast<EFpgaParamType>(39));
    if (!sameLayer(before.logoFound, before.logo, after.logoFound, after.logo))
        c.codes.insert(static_cast<EFpgaParamType>(37));
    complete(request, group, c);
}

}  // namespace

std::list<FrameWrapperPtr> stepLayerOrder(SOutputGroupRequest& request) {
    const uint8_t groupIdx = request.payload[0];
    const uint8_t position = request.payload[1];
    const uint8_t op = request.payload[2];
    request.logLine();
    COutputGroup* group = CDeviceSimulatorHelper::getInstance()->getOutputGroup(groupIdx);
    if (!group) return {};
    if (position >= group->getOGLayers().size()) {
        CHostToArmBaseFrame::logRefusal(fmt::format("{}: screen {} has no layer at position {}: refused", request.className(), +groupIdx, +position));
        return answer(request, HostAnswer_InvalidParam);
    }
    const uint32_t source = group->getOGLayerIdByIdx(position);
    uint32_t destination = 0;
    // 1 top, 2 bottom, 3 one shown layer up, else one shown layer down (never to position 0).
    const uint8_t mode = op == 1 ? 1 : op == 2 ? 2 : op == 3 ? 4 : 3;
    const bool backward = op == 1 || op == 3;
    group->getRelativeLayerId(mode, destination, source);
    ZELVO_LOG_LIMITED(spdlog::level::info, "layerIdx {} srcLayerId {} dstLayerId {} backward {}", position, source,
                      destination,
                      backward ? 1 : 0);
    const SFirstOsdLayers before = firstOsdLayers(*group);
    if (source != destination && group->moveOGLayer(source, destination, true, backward) == 1)
        completeMove(request, *group, before);
    return {};
}

std::list<FrameWrapperPtr> moveLayer(SOutputGroupRequest& request) {
    const auto header = readRecord<SMoveOGLayerHeader>(request.payload);
    const std::string name = request.className();
    request.logLine(name, +header.groupIdx, +header.isLayerIdx, +header.moveOp,
                 +header.subblockLen);
    COutputGroup* group = CDeviceSimulatorHelper::getInstance()->getOutputGroup(header.groupIdx);
    if (!group || group->isDoubleCanvasLocked()) return {};
    // Each value is read from at most subblockLen bytes of its sub-block.
    const uint64_t step = header.subblockLen;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(4, step));
    auto readValue = [&](uint64_t offset) {
        std::vector<uint8_t> bytes = request.command.copyPayload(take, offset);
        bytes.resize(4, 0);
        const uint32_t v = readRecord<uint32_t>(bytes);
        return header.isLayerIdx ? group->getOGLayerIdByIdx(v) : v;
    };
    const uint32_t destination = readValue(sizeof(SMoveOGLayerHeader));
    const uint32_t source = readValue(sizeof(SMoveOGLayerHeader) + step);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}: SMoveOGLayerData srcId={}, dstId={}", name, source, destination);
    tagSOGLayerInfo layer{};
    for (uint32_t id : {source, destination}) {
        if (group->getOGLayer(id, layer) == 1) continue;
        CHostToArmBaseFrame::logRefusal(fmt::format("{}: screen {} has no layer {}: refused", name, +header.groupIdx, id));
        return answer(request, HostAnswer_InvalidParam);
    }
    if (source == destination) return {};
    const SFirstOsdLayers before = firstOsdLayers(*group);
    if (group->moveOGLayer(source, destination, header.keepHidden != 0, header.moveOp == 1) == 1)
        completeMove(request, *group, before);
    return {};
}

namespace {

// The list commands: record size, entry, completion.
const SLayerListCommand kRecordsList{sizeof(SSetOGMultLayersData), &setLayerRecordEntry, &setLayerRecordsCompletion,
                                     false, &recordSourceHeld};
const SLayerListCommand kUnbindList{sizeof(uint32_t), &unbindEntry, &unbindCompletion, true};
const SLayerListCommand kWindowsList{sizeof(SSetOGLayerSiszeData), &setWindowEntry, &setWindowsCompletion};
const SLayerListCommand kLockList{sizeof(SOGLayerInfoData), &setValueEntry<kLockProperty>, &flagCompletion};
const SLayerListCommand kAspectRatioList{sizeof(SSetOGLayerAspectRatioData), &setAspectRatioEntry, &flagCompletion};
const SLayerListCommand kTransparencyList{sizeof(SOGLayerInfoData), &setValueEntry<kTransparencyProperty>, &transparencyCompletion};
const SLayerListCommand kSourceList{sizeof(SSetOGLayerVideo), &setSourceEntry, &setSourceCompletion, false,
                                    &sourceHeld};
const SLayerListCommand kHiddenList{sizeof(SOGLayerInfoData), &setHiddenEntry, &setHiddenCompletion};
const SLayerListCommand kCapacityList{sizeof(SOGLayerInfoData), &setValueEntry<kCapacityProperty>, &capacityCompletion};

}  // namespace

std::list<FrameWrapperPtr> setLayerRecords(SOutputGroupRequest& r) { return runLayerList(r, kRecordsList); }
std::list<FrameWrapperPtr> unbindLayers(SOutputGroupRequest& r) { return runLayerList(r, kUnbindList); }
std::list<FrameWrapperPtr> setLayerWindows(SOutputGroupRequest& r) { return runLayerList(r, kWindowsList); }
std::list<FrameWrapperPtr> setLayerLock(SOutputGroupRequest& r) { return runLayerList(r, kLockList); }
std::list<FrameWrapperPtr> setLayerAspectRatio(SOutputGroupRequest& r) { return runLayerList(r, kAspectRatioList); }
std::list<FrameWrapperPtr> setLayerTransparency(SOutputGroupRequest& r) { return runLayerList(r, kTransparencyList); }
std::list<FrameWrapperPtr> setLayerSource(SOutputGroupRequest& r) { return runLayerList(r, kSourceList); }
std::list<FrameWrapperPtr> setLayerHidden(SOutputGroupRequest& r) { return runLayerList(r, kHiddenList); }
std::list<FrameWrapperPtr> setLayerCapacity(SOutputGroupRequest& r) { return runLayerList(r, kCapacityList); }

}  // namespace group10
