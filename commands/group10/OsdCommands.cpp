// The OSD commands of an output group (103001-103021). Subtitle slots are
// ids 0-5, logo slots 6-17; a change is saved with the group and uploaded as
// the subtitle block (0x3b) or the logo block (0x42) of that slot.
#include "commands/group10/OsdCommands.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "commands/group10/Group10Support.h"
#include "core/ApplicationParts.h"
#include "core/Backlog.h"
#include "core/CFrameDispatcher.h"
#include "core/CWorkerManager.h"
#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/DataBlockCodes.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "fpga/SetParamToFpga.h"
#include "media/COsdHandle.h"
#include "media/OsdCanvasMeasurer.h"
#include "platform/Charset.h"

namespace group10 {
namespace {

constexpr uint16_t kBlockSubtitle = 0x3B;  // DB_OGOsd
constexpr uint16_t kBlockLogo = 0x42;      // DB_OGLOGOInfo
constexpr int32_t kBusyText = 5;           // an OSD text job runs
constexpr int32_t kBusyLogo = 18;          // an OSD logo load or delete job runs
constexpr uint16_t kMinSide = 64;          // pixels across the text
constexpr uint64_t kMaxSide = 65500;
constexpr uint64_t kMaxPixels = 10000000;

#pragma pack(push, 1)
struct SOsdColorField {
    uint8_t bitWidth;
    uint8_t flag;
    uint16_t r, g, b;
};

// The subtitle settings of 103002, 10300c and 10300d (103001 sends the
// first 1124 bytes).
struct SSetOGSubtitle {
    uint8_t groupIdx;
    uint8_t id;
    uint8_t spare1[2];
    uint8_t enable;
    uint8_t fontEffect;  // bit 0 bold, bit 1 italic, bit 2 underline
    uint8_t faceName[64];
    uint16_t fontSize;
    SOsdColorField fontColor;
    SOsdColorField backColor;  // flag bit 1: transparent
    uint8_t textFlags;         // bit 0 vertical, bit 1 custom display size, bits 2-4 align
    uint8_t reserved;
    uint16_t customWidth, customHeight;
    uint8_t spare2[4];
    uint16_t spacing;
    uint8_t content[1024];  // GBK
    uint8_t spare3[6];
    uint8_t enableScroll;
    uint8_t scrollDirection;
    uint32_t scrollSpeed;
    uint8_t spare4[3];
    uint8_t posLock;
    int16_t x, y;
    uint16_t width, height;
    uint8_t opacity;
    uint8_t spare5[7];
    uint8_t name[32];
};
static_assert(sizeof(SSetOGSubtitle) == 1188);
#pragma pack(pop)



SSetOGSubtitle readSubtitle(const std::vector<uint8_t>& payload) {
    SSetOGSubtitle s{};
    std::memcpy(&s, payload.data(), std::min(payload.size(), sizeof s));
    return s;
}

SOsdColor colorOf(const SOsdColorField& c) { return {c.bitWidth, c.flag, c.r, c.g, c.b}; }

// The text settings of a request as the drawing reads them.
void applyText(SOsdTextParam& t, const SSetOGSubtitle& s) {
    t.textEffectFlag = s.fontEffect;
    t.faceName = fieldText(s.faceName, sizeof s.faceName);
    t.fontSize = s.fontSize;
    t.fontColor = colorOf(s.fontColor);
    t.backColor = colorOf(s.backColor);
    t.textPictureEffectFlag = static_cast<uint16_t>(s.textFlags | s.reserved << 8);
    t.customPictureWidth = s.customWidth;
    t.customPictureHeight = s.customHeight;
    t.spacing = s.spacing;
    t.content = fieldText(s.content, sizeof s.content);
}

// The whole request as an OSD record, for measuring.
COGOsdInfo osdOf(const SSetOGSubtitle& s) {
    COGOsdInfo o;
    o.id = s.id;
    o.enable = s.enable;
    o.type = 0;
    applyText(o.textParam, s);
    o.scrollEnable = s.enableScroll;
    o.scrollDirection = s.scrollDirection ? 1 : 0;
    o.scrollSpeed = s.scrollSpeed;
    o.posLock = s.posLock;
    o.displayX = static_cast<uint16_t>(s.x);
    o.displayY = static_cast<uint16_t>(s.y);
    o.displayWidth = s.width;
    o.displayHeight = s.height;
    o.opacity = s.opacity;
    o.name = fieldText(s.name, sizeof s.name);
    return o;
}

// The request's canvas size. Measuring may read and parse a font file of up to
// CSkia::kMaxFontBytes, which needs nothing of the model: every other user of
// the model would wait behind it, so it is done without the model lock.
SOsdCanvasSize measureRequest(const SSetOGSubtitle& s) {
    const COGOsdInfo osd = osdOf(s);
    zelvo::ModelLockReleased released;
    return measureOsdCanvas(osd);
}

// Where a subtitle command's answer goes, kept for a job that answers once
// the parser has moved on (the command object then serves other requests).
struct SReplyTo {
    FrameWrapperPtr frame;
    uint16_t hostSerial = 0;
    bool needsAnswer = false;

    static SReplyTo of(const SOutputGroupRequest& request) {
        return {request.command.frame(), request.command.hostSerial(), request.command.needAnswer()};
    }
    std::list<FrameWrapperPtr> answer(uint32_t result, const void* extra = nullptr, size_t length = 0) const {
        if (!needsAnswer || !frame) return {};
        return {CHostToArmBaseFrame::immediateAnswer(*frame, frame->bytes(), result, 0, extra, length)};
    }
};

// A subtitle command from its checks on; `mayDefer` false where it already runs as a job.
using SubtitleStep = std::list<FrameWrapperPtr> (*)(const SReplyTo& reply, const SSetOGSubtitle& s, bool mayDefer);

// A measure whose font must first be read and parsed (up to kMaxFontBytes;
// a host naming fonts in turn makes every measure one) would hold every other
// host behind it on the parser. Such a step runs again as a pool job, under
// the model lock, and sends its own answers; it is charged to its sender by
// the font's bytes and the text's length (core/Backlog.h), so a sender's next
// measure waits for its last one and all of them for a bounded sum. A step
// that `onlyAnswers` is dropped, its font unread, once its sender is a
// connection whose peer is gone: nobody would hear the answer. True when the
// job took the step over.
bool stepRunsAsJob(const SReplyTo& reply, const SSetOGSubtitle& s, SubtitleStep step, bool onlyAnswers) {
    uint64_t fontBytes = 0;
    {
        const COGOsdInfo osd = osdOf(s);
        zelvo::ModelLockReleased released;
        fontBytes = osdFontBytesToLoad(osd);
    }
    CWorkerManager* pool = workerPool();
    if (fontBytes == 0 || !pool) return false;
    const size_t text = fieldText(s.content, sizeof s.content).size();
    auto charge = std::make_shared<zelvo::BacklogCharge>(
        zelvo::chargeBacklog(zelvo::EBacklog::Fonts, static_cast<size_t>(fontBytes) + text));
    auto job = std::make_shared<CTaskEvent>(EWorkerEventType_HostCommand, [reply, s, step, charge, onlyAnswers] {
        // Its peer may have gone while the job waited for its turn.
        if (const zelvo::BacklogSender* sender = charge->sender(); onlyAnswers && sender && sender->closed()) {
            ZELVO_LOG_LIMITED(spdlog::level::info, "{}: {} closed: its subtitle measure dropped", "stepRunsAsJob",
                              sender->name());
            charge->release();
            return;
        }
        std::list<FrameWrapperPtr> results;
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            results = step(reply, s, false);
        }
        CFrameDispatcher* dispatcher = isApplicationCreated() ? getFrameDispatcher() : nullptr;
        for (const FrameWrapperPtr& result : results)
            if (dispatcher && result) dispatcher->sendRawFrame(result);
        // After the answers: the sender's next measure comes after this one's.
        charge->release();
    });
    return pool->run(job);
}

// A stored slot taking the request's settings; its enable word and display
// x and y stay.
void applySubtitle(COGOsdInfo& o, const SSetOGSubtitle& s) {
    o.flag &= static_cast<uint8_t>(~1);
    o.type = 0;
    applyText(o.textParam, s);
    o.textParam.backColor.flag = s.backColor.flag & 0x03;
    o.scrollEnable = s.enableScroll;
    o.scrollDirection = s.scrollDirection ? 1 : 0;
    o.scrollSpeed = s.scrollSpeed;
    o.posLock = s.posLock;
    o.displayWidth = s.width;
    o.displayHeight = s.height;
    o.opacity = s.opacity;
    o.name = fieldText(s.name, sizeof s.name);
}

// The font's face name is GBK, as the typeface list gives it; the document
// keeps it as UTF-8, so a name with no GBK reading could not come back.
bool faceNameKept(const SSetOGSubtitle& s) {
    const std::string face = fieldText(s.faceName, sizeof s.faceName);
    return face.empty() || !zelvo::gbkToUtf8(face).empty();
}

// Vertical text needs the width, horizontal text the height.
bool meetsMinimum(const SSetOGSubtitle& s) { return ((s.textFlags & 1) ? s.width : s.height) >= kMinSide; }

bool sizeAcceptable(const SOsdCanvasSize& c) {
    return c.width <= kMaxSide && c.height <= kMaxSide && c.width * c.height <= kMaxPixels;
}

// The bytes of a subtitle's text a log line shows: enough to tell it; the
// whole text (1000 bytes, four times that escaped) would make each line of
// a host's resend several kilobytes.
constexpr size_t kLoggedText = 96;

void logSubtitleDetail(spdlog::level::level_enum level, const char* name, const SSetOGSubtitle& s) {
    // A host may send these at its own rate, each with a long text of its own.
    ZELVO_LOG_LIMITED(level, "{} fontSize={}, fontColor=({}, {}, {}, {}, {}), backColor=({}, {}, {}, {}, {}), textFlags=0x{:x}",
                name, +s.fontSize, +s.fontColor.bitWidth, +s.fontColor.flag, +s.fontColor.r, +s.fontColor.g,
                +s.fontColor.b, +s.backColor.bitWidth, +s.backColor.flag, +s.backColor.r, +s.backColor.g,
                +s.backColor.b, +s.textFlags);
    ZELVO_LOG_LIMITED(level, "{} customPictureSize=({}, {}), spacing={}, content={}", name, +s.customWidth,
                +s.customHeight, +s.spacing, logSafe(fieldText(s.content, std::min<size_t>(sizeof s.content, kLoggedText))));
}

void logScrollAndPosition(spdlog::level::level_enum level, const char* name, const SSetOGSubtitle& s) {
    ZELVO_LOG_LIMITED(level, "{} enableScroll={}, scrollDirection={}, scrollSpeed={}, posLock={}, displayPos=({}, {}, {}, {}), name={}",
                name, +s.enableScroll, +s.scrollDirection, +s.scrollSpeed, +s.posLock, +s.x, +s.y, +s.width,
                +s.height, logSafe(fieldText(s.name, sizeof s.name)));
}

std::string faceNameOf(const SSetOGSubtitle& s) { return logSafe(fieldText(s.faceName, sizeof s.faceName)); }

// Posts an OSD job holding `claim`; false (the claim kept) when no job could be queued.
// `slotsBefore`: the slots as they were before the command, for a job whose
// thumbnail the package has no room for.
bool postOsdJob(const SReplyTo& reply, uint8_t operation, uint8_t groupIdx, uint8_t osdId, CBusyClaim& claim,
                int32_t kind, std::vector<std::pair<uint8_t, COGOsdInfo>> slotsBefore = {}) {
    CWorkerManager* pool = workerPool();
    if (!pool) return false;
    auto job = std::make_shared<COsdHandle>(operation, groupIdx, osdId, std::set<uint8_t>{}, reply.hostSerial,
                                            reply.frame);
    job->m_claimedBusyKind = kind;
    job->m_slotsBefore = std::move(slotsBefore);
    if (!pool->run(job)) {
        job->m_claimedBusyKind = -1;
        return false;
    }
    claim.handOver();
    return true;
}

std::set<EFpgaParamType> codeSet(std::initializer_list<int> codes) {
    std::set<EFpgaParamType> out;
    for (int c : codes) out.insert(static_cast<EFpgaParamType>(c));
    return out;
}

// 0x3b for a subtitle, 0x42 for a logo, nothing for another kind.
// False (logged) when the screen has no OSD slot `id`, or none of `osdType`
// (0 subtitle, 1 logo) when one is given.
bool holdsOsdSlot(const SOutputGroupRequest& request, const COutputGroup& group, uint8_t id, int osdType = -1) {
    COGOsdInfo slot;
    if (group.getOsd(id, slot) == 1 && (osdType < 0 || slot.type == osdType)) return true;
    CHostToArmBaseFrame::logRefusal(fmt::format("{}: screen {} has no OSD slot {}{}: refused", request.className(),
                                                +group.getGroupIdx(), +id,
                                                osdType < 0 ? "" : fmt::format(" of type {}", osdType)));
    return false;
}

std::vector<uint16_t> blocksOfKind(uint8_t osdType) {
    if (osdType == 0) return {kBlockSubtitle};
    if (osdType == 1) return {kBlockLogo};
    return {};
}

// The checks 103001 and 103002 share; a refusal as its answer.
bool refuseSubtitle(SOutputGroupRequest& request, const SSetOGSubtitle& s, const char* prefix, bool checkMinimum,
                    std::list<FrameWrapperPtr>& result) {
    if (!outputGroup(s.groupIdx)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: invalid param!", prefix);
        result = answer(request, HostAnswer_InvalidParam);
    } else if (!faceNameKept(s)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: the face name is no GBK: refused", prefix);
        result = answer(request, HostAnswer_InvalidParam);
    } else if (helper().isWorkBusy(kBusyText)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: busy!", prefix);
        result = answer(request, HostAnswer_Busy);
    } else if (checkMinimum && !meetsMinimum(s)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: resource exceed min limit!", prefix);
        result = answer(request, HostAnswer_ResourceBelowMin);
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::list<FrameWrapperPtr> checkSubtitleText(SOutputGroupRequest& request) {
    const SSetOGSubtitle s = readSubtitle(request.payload);
    const char* name = "CHostToArmFrame103001";
    request.logLine(+s.groupIdx, +s.id, +s.fontEffect, faceNameOf(s));
    logSubtitleDetail(spdlog::level::info, name, s);
    std::list<FrameWrapperPtr> result;
    refuseSubtitle(request, s, "CHostToArmFrame103001 SSetOGOsdTextParam", false, result);
    return result;
}

std::list<FrameWrapperPtr> checkNewSubtitle(SOutputGroupRequest& request) {
    const SSetOGSubtitle s = readSubtitle(request.payload);
    const char* name = "CHostToArmFrame103002";
    request.logLine(+s.groupIdx, s.fontEffect & 1, (s.fontEffect >> 1) & 1,
                 (s.fontEffect >> 2) & 1, faceNameOf(s));
    logSubtitleDetail(spdlog::level::info, name, s);
    logScrollAndPosition(spdlog::level::info, name, s);
    std::list<FrameWrapperPtr> result;
    if (refuseSubtitle(request, s, "CHostToArmFrame103002 SNewOOsd", true, result)) return result;
    return answer(request, HostAnswer_Success);
}

namespace {

// 10300c from its checks on.
std::list<FrameWrapperPtr> storeSubtitle(const SReplyTo& reply, const SSetOGSubtitle& s, bool mayDefer) {
    const char* className = "CHostToArmFrame10300c";
    auto noGroup = [&reply] {
        ZELVO_LOG_LIMITED(spdlog::level::err, "CHostToArmFrame10300c SSetOGSubtitle: invalid param!");
        return reply.answer(HostAnswer_InvalidParam);
    };
    COutputGroup* group = outputGroup(s.groupIdx);
    if (!group) return noGroup();
    if (!faceNameKept(s)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} SSetOGSubtitle: the face name is no GBK: refused", className);
        return reply.answer(HostAnswer_InvalidParam);
    }
    // Claimed now, so a second request cannot pass this point before the job runs.
    CBusyClaim claim(kBusyText);
    if (!claim.held()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "CHostToArmFrame10300c SSetOGSubtitle: busy!");
        return reply.answer(HostAnswer_Busy);
    }
    if (!meetsMinimum(s)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "CHostToArmFrame10300c SSetOGSubtitle: resouce exceed min limit!");
        return reply.answer(HostAnswer_ResourceBelowMin);
    }
    // The job claims again when it runs.
    if (mayDefer && stepRunsAsJob(reply, s, &storeSubtitle, false)) return {};
    const SOsdCanvasSize canvas = measureRequest(s);
    ZELVO_LOG_LIMITED(spdlog::level::info, "CHostToArmFrame10300c SSetOGSubtitle-getCanvasSize: width={}, height={}",
                      canvas.width,
                      canvas.height);
    if (!sizeAcceptable(canvas)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "CHostToArmFrame10300c SSetOGSubtitle: resouce exceed max limit!");
        return reply.answer(HostAnswer_ResourceExceed);
    }
    group = outputGroup(s.groupIdx);  // it may have gone while the model was let go
    if (!group) return noGroup();
    COGOsdInfo stored;
    if (group->getOsd(s.id, stored) != 1) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: invalid param!", className);
        return reply.answer(HostAnswer_InvalidParam);
    }
    if (s.width > kMaxSide || s.height > kMaxSide) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: resource exceed!", className);
        return reply.answer(HostAnswer_ResourceExceed);
    }
    COutputGroup* partner = partnerOf(*group);
    COGOsdInfo partnerSlot;
    if (partner && partner->getOsd(s.id, partnerSlot) != 1) partner = nullptr;
    std::vector<std::pair<uint8_t, COGOsdInfo>> before{{s.groupIdx, stored}};
    applySubtitle(stored, s);
    if (group->setOsd(s.id, stored) == 1) {
        std::vector<COutputGroup*> groups{group};
        if (partner) {
            before.emplace_back(partner->getGroupIdx(), partnerSlot);
            applySubtitle(partnerSlot, s);
            partner->setOsd(s.id, partnerSlot);
            groups.push_back(partner);
        }
        postOsdJob(reply, 2, s.groupIdx, s.id, claim, kBusyText, std::move(before));
        SetParamToFpga(codeSet({24}), groups, 0, false);
    }
    return reply.answer(HostAnswer_Success);
}

// 10300d from its checks on.
std::list<FrameWrapperPtr> answerMeasure(const SReplyTo& reply, const SSetOGSubtitle& s, bool mayDefer) {
    if (!meetsMinimum(s)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "CHostToArmFrame10300d SSetOGSubtitle: resouce exceed min limit!");
        return reply.answer(HostAnswer_ResourceBelowMin);
    }
    if (mayDefer && stepRunsAsJob(reply, s, &answerMeasure, true)) return {};
    const SOsdCanvasSize c = measureRequest(s);
    uint32_t result = HostAnswer_Success;
    if (!sizeAcceptable(c)) {
        ZELVO_LOG_LIMITED(spdlog::level::warn,
                          "CHostToArmFrame10300d SRealTimeCalOGSubtitle: resouce exceed max limit!");
        result = HostAnswer_ResourceExceed;
    }
    // Hundredths of a percent of the larger of the two limits used.
    const uint64_t rate = std::max(c.width * c.height * 10000 / kMaxPixels, std::max(c.width, c.height) * 10000 / kMaxSide);
    const uint32_t loadingRate = static_cast<uint32_t>(std::min<uint64_t>(rate, UINT32_MAX));
    ZELVO_LOG_LIMITED(spdlog::level::info, "SRealTimeCalOGSubtitle: width={}, height={}, loadingRate={}", c.width,
                      c.height, loadingRate);
    const uint16_t w = c.width > kMaxSide ? 0xFFFF : static_cast<uint16_t>(c.width);
    const uint16_t h = c.height > kMaxSide ? 0xFFFF : static_cast<uint16_t>(c.height);
    const uint8_t extra[12] = {uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8),
                               uint8_t(loadingRate), uint8_t(loadingRate >> 8), uint8_t(loadingRate >> 16),
                               uint8_t(loadingRate >> 24)};
    return reply.answer(result, extra, sizeof extra);
}

}  // namespace

std::list<FrameWrapperPtr> setSubtitle(SOutputGroupRequest& request) {
    const SSetOGSubtitle s = readSubtitle(request.payload);
    const char* name = "CHostToArmFrame10300c";
    request.logLine(+s.groupIdx, +s.id, +s.enable, s.fontEffect & 1,
                 (s.fontEffect >> 1) & 1, (s.fontEffect >> 2) & 1, +s.opacity);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{} faceName={}", name, faceNameOf(s));
    logSubtitleDetail(spdlog::level::info, name, s);
    logScrollAndPosition(spdlog::level::info, name, s);
    return storeSubtitle(SReplyTo::of(request), s, true);
}

std::list<FrameWrapperPtr> measureSubtitle(SOutputGroupRequest& request) {
    const SSetOGSubtitle s = readSubtitle(request.payload);
    const char* name = "CHostToArmFrame10300d";
    spdlog::debug(fmt::runtime(request.row.logLine), +s.groupIdx, s.fontEffect & 1, (s.fontEffect >> 1) & 1,
                  (s.fontEffect >> 2) & 1, faceNameOf(s));
    spdlog::debug("{} enable={}, id={}, opacity={}", name, +s.enable, +s.id, +s.opacity);
    logSubtitleDetail(spdlog::level::debug, name, s);
    logScrollAndPosition(spdlog::level::debug, name, s);
    return answerMeasure(SReplyTo::of(request), s, true);
}

std::list<FrameWrapperPtr> setOsdName(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    const uint8_t groupIdx = p[0], id = p[1];
    std::string name = fieldText(&p[5], 32);
    request.logLine(groupIdx, id, logSafe(name));
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "CHostToArmFrame103003 SSetOGOsdName: invalid param!");
        return answer(request, HostAnswer_InvalidParam);
    }
    if (!holdsOsdSlot(request, *group, id)) return answer(request, HostAnswer_InvalidParam);
    // A logo's name is saved as text, a subtitle's as its bytes.
    COGOsdInfo osd;
    if (group->getOsd(id, osd) && osd.type == 1) {
        const std::optional<std::string> kept = keptGb2312Name(name);
        if (!kept) {
            CHostToArmBaseFrame::logRefusal("CHostToArmFrame103003 SSetOGOsdName: a logo's name is no GB2312 text, refused");
            return answer(request, HostAnswer_InvalidParam);
        }
        name = *kept;
    }
    if (group->setOsdName(id, name) != 1) return {};
    if (COutputGroup* partner = partnerOf(*group)) {
        partner->setOsdName(id, name);
        request.command.saveOutputGroupAndUploadItemBlocks(partner->getGroupIdx(), id, {kBlockSubtitle});
    }
    request.command.saveOutputGroupAndUploadItemBlocks(groupIdx, id, {kBlockSubtitle});
    return {};
}

std::list<FrameWrapperPtr> logOsdCommand(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    switch (request.row.code) {
        case 0x103004:  // the position is not taken from the host
            request.logLine(p[0], p[1], static_cast<int16_t>(u16(p, 5)),
                         static_cast<int16_t>(u16(p, 7)));
            break;
        case 0x103006: request.logLine(p[0], p[1]); break;
        case 0x103007: request.logLine(p[0]); return {};
        default: request.logLine(p[0], p[1], p[5]); break;  // 10300a
    }
    // Nothing changes whatever the slot; one the screen lacks is still told,
    // so a host does not take it for one it holds.
    COutputGroup* group = outputGroup(p[0]);
    if (group && !holdsOsdSlot(request, *group, p[1])) return answer(request, HostAnswer_InvalidParam);
    return {};
}

std::list<FrameWrapperPtr> setOsdDisplaySize(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    const uint8_t groupIdx = p[0], id = p[1];
    const uint16_t width = u16(p, 5), height = u16(p, 7);
    request.logLine(groupIdx, id, width, height);
    const char* invalid = "CHostToArmFrame103005 SSetOGOsdDisplaySize: invalid param!";
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) {
        ZELVO_LOG_LIMITED(spdlog::level::err, invalid);
        return answer(request, HostAnswer_InvalidParam);
    }
    CBusyClaim claim(kBusyText);
    if (!claim.held()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "CHostToArmFrame103005 SSetOGOsdDisplaySize: busy!");
        return answer(request, HostAnswer_Busy);
    }
    COGOsdInfo slot;
    if (group->getOsd(id, slot) != 1) {
        ZELVO_LOG_LIMITED(spdlog::level::err, invalid);
        return answer(request, HostAnswer_InvalidParam);
    }
    // The side along the text here: vertical text needs the height.
    if (((slot.textParam.textPictureEffectFlag & 1) ? height : width) < kMinSide) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "CHostToArmFrame103005 SSetOGOsdDisplaySize: resource exceed min limit!");
        return answer(request, HostAnswer_ResourceBelowMin);
    }
    if (width > kMaxSide || height > kMaxSide) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "CHostToArmFrame103005 SSetOGOsdDisplaySize: resource exceed!");
        return answer(request, HostAnswer_ResourceExceed);
    }
    std::vector<std::pair<uint8_t, COGOsdInfo>> before{{groupIdx, slot}};
    if (group->setOsdDisplaySize(id, width, height) == 1) {
        if (COutputGroup* partner = partnerOf(*group)) {
            COGOsdInfo partnerSlot;
            if (partner->getOsd(id, partnerSlot) == 1) before.emplace_back(partner->getGroupIdx(), partnerSlot);
            partner->setOsdDisplaySize(id, width, height);
        }
        postOsdJob(SReplyTo::of(request), 2, groupIdx, id, claim, kBusyText, std::move(before));
    }
    return {};
}

std::list<FrameWrapperPtr> setOsdScroll(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    const uint8_t groupIdx = p[0], id = p[1], enable = p[5], direction = p[6] ? 1 : 0;
    const uint32_t speed = u32(p, 7);
    request.logLine(groupIdx, id, enable, speed, p[6]);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) return {};
    if (!holdsOsdSlot(request, *group, id)) return answer(request, HostAnswer_InvalidParam);
    if (group->setOsdScroll(id, enable, direction, speed) != 1) return {};
    group->setCurrentSubtitleOsdId(id);
    COutputGroup* synced = helper().syncPairedGroupLayout(groupIdx);
    // The subtitle frame carries the current slot's scroll even while the
    // slot is off, so it goes whether or not the slot shows.
    CHostToArmFrame10::setParamToFpgaOrDefer(*group, codeSet({39}));
    if (synced) CHostToArmFrame10::setParamToFpgaOrDefer(*synced, codeSet({39}));
    if (synced) request.command.saveOutputGroupAndUploadItemBlocks(synced->getGroupIdx(), id, {kBlockSubtitle});
    request.command.saveOutputGroupAndUploadItemBlocks(groupIdx, id, {kBlockSubtitle});
    return {};
}

std::list<FrameWrapperPtr> setOsdPosLock(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    const uint8_t groupIdx = p[0], id = p[1], osdType = p[2], lock = p[5];
    request.logLine(groupIdx, id, lock);
    COutputGroup* group = outputGroup(groupIdx);
    if (group && !holdsOsdSlot(request, *group, id)) return answer(request, HostAnswer_InvalidParam);
    if (group && group->setOsdPosLock(id, lock) == 1)
        request.command.saveOutputGroupAndUploadItemBlocks(groupIdx, id, blocksOfKind(osdType));
    return {};
}

std::list<FrameWrapperPtr> setOsdOpacity(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    const uint8_t groupIdx = p[0], id = p[1], osdType = p[2], opacity = p[5];
    request.logLine(request.className(), groupIdx, id, osdType, opacity);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) return {};
    if (!holdsOsdSlot(request, *group, id, osdType)) return answer(request, HostAnswer_InvalidParam);
    if (group->setOsdOpacity(id, osdType, opacity) != 1) return {};
    request.command.saveOutputGroupAndUploadItemBlocks(groupIdx, id, blocksOfKind(osdType));
    SetParamToFpga(codeSet({24}), {group}, 0, false);
    return {};
}

std::list<FrameWrapperPtr> deleteOsdResource(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    const uint8_t groupIdx = p[0], id = p[1], osdType = p[2];
    const std::string name = request.className();
    request.logLine(name, groupIdx, id);
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} SDeleteSubtileAndLogoResource: invalid param!", name);
        return answer(request, HostAnswer_InvalidParam);
    }
    if (COGOsdInfo slot; group->getOsd(id, slot) != 1) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} SDeleteSubtileAndLogoResource: screen {} has no OSD slot {}: refused",
                          name, +groupIdx, +id);
        return answer(request, HostAnswer_InvalidParam);
    }
    if (helper().isWorkBusy(kBusyText) || helper().isWorkBusy(kBusyLogo)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} SDeleteSubtileAndLogoResource: busy!", name);
        return answer(request, HostAnswer_Busy);
    }
    std::vector<COutputGroup*> groups{group};
    if (COutputGroup* partner = partnerOf(*group)) groups.push_back(partner);
    const std::vector<uint16_t> blocks = blocksOfKind(osdType);
    for (COutputGroup* g : groups) {
        const bool wasEnabled = g->isOsdEnabled(id);
        if (g->resetOsd(id) != 1) continue;
        std::set<EFpgaParamType> codes;
        if (osdType == 1) {
            codes = codeSet({37});
            g->setCurrentLogoOsdId(id);
        } else if (osdType == 0) {
            codes = codeSet({39});
            g->setCurrentSubtitleOsdId(id);
        }
        if (wasEnabled) {
            g->invalidateLayersWithMissingResource();
            request.command.saveOutputGroupAndUploadProtocolBlocks(g->getGroupIdx(), {DB_OGLayerInfo});
        }
        // The reset slot becomes the current one, whose settings the frame
        // carries while no single OSD of its kind is on.
        if (!codes.empty()) SetParamToFpga(codes, {g}, 0, false);
        request.command.saveOutputGroupAndUploadItemBlocks(g->getGroupIdx(), id, blocks);
    }
    return {};
}

std::list<FrameWrapperPtr> loadOsdLogo(SOutputGroupRequest& request) {
    const std::vector<uint8_t>& p = request.payload;
    const uint8_t groupIdx = p[0], id = p[1], type = p[2];
    const uint32_t citedId = u32(p, 8);
    const std::string name = request.className();
    request.logLine(name, groupIdx, id, type, citedId);
    CBusyClaim claim(kBusyLogo);
    if (!claim.held()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: Osd is busy!", name);
        return answer(request, HostAnswer_Busy);
    }
    COutputGroup* group = outputGroup(groupIdx);
    if (!group) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "og is non-existent");
        return answer(request, HostAnswer_InvalidParam);
    }
    if (!holdsOsdSlot(request, *group, id)) return answer(request, HostAnswer_InvalidParam);
    if (type == 0) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "text has not image resource");
        return answer(request, HostAnswer_InvalidParam);
    }
    const CImageLibInfo& library = helper().getProcessorParam().getImageLibInfo();
    // A slot bound to a picture the library does not hold could never be drawn.
    if (!library.isImageLibImageExist(citedId)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: image {} is not in the image library", name, citedId);
        return answer(request, HostAnswer_InvalidParam);
    }
    if (group->setOsdImageId(id, citedId) == 1) {
        SImageLibImageInfo image;
        const bool found = library.getImageLibImageInfo(citedId, image) == 1;
        const uint16_t w = image.record.width, h = image.record.height;
        if (found) {
            group->setOsdDisplaySize(id, w, h);
            group->setOsdPictureSize(id, w, h);
        }
        if (COutputGroup* partner = partnerOf(*group)) {
            partner->setOsdImageId(id, citedId);
            if (found) {
                partner->setOsdDisplaySize(id, w, h);
                partner->setOsdPictureSize(id, w, h);
            }
        }
        postOsdJob(SReplyTo::of(request), 5, groupIdx, id, claim, kBusyLogo);
    }
    return answer(request, HostAnswer_Success);
}

}  // namespace group10
