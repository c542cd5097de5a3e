/*
 * Pushes device state to the FPGA according to a set of parameter codes. SetParamToFpga tests the
 * codes in a fixed order under the model lock: fan and EDIDs first, then the display frames, then
 * the senders for ports, layouts, audio, pictures and preview. The display frames come from a
 * table of rows whose builders fill batches, each bracketed by a batch start and end. Steps that
 * let go of the lock can outlive a group, so groupsStillInModel filters the pointers again before
 * they are used. The remaining functions supply the code sets for occasions such as power-on, a
 * new screen or a preset.
 */
#include "fpga/SetParamToFpga.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CLoadPresetSceneEvent.h"
#include "device/COutputGroup.h"
#include "device/ModelServices.h"
#include "fpga/FpgaParamFrame.h"
#include "fpga/HotBackupFrames.h"
#include "fpga/CanvasPreviewFrames.h"
#include "fpga/FanPwm.h"
#include "fpga/InputEdidFrames.h"
#include "fpga/SubtitleFrames.h"
#include "fpga/ModeFrames.h"
#include "fpga/BackgroundLogoFrames.h"
#include "fpga/PictureFrames.h"
#include "fpga/PreviewBoardFrames.h"
#include "fpga/ScalerFilter.h"
#include "fpga/ScalerFrames.h"
#include "fpga/ScreenFrames.h"
#include "fpga/TestFrames.h"
#include "fpga/TimingFrames.h"

namespace {

using Codes = std::set<EFpgaParamType>;
using Groups = std::vector<COutputGroup*>;
using Frames = std::vector<FrameWrapperPtr>;

constexpr int64_t kEdidSettleMs = 50;
constexpr int64_t kGrayRangeSettleMs = 20;
constexpr int64_t kFlushSettleMs = 1000;
// Goes in the board argument of the EDID and grey range calls, in place of a single board.
constexpr uint16_t kAllBoards = 0xFFFF;

// True as soon as one of `codes` is in `types`, so a step listed under several codes runs once,
// however many of them are present.
bool hasAny(const Codes& types, std::initializer_list<uint8_t> codes) {
    return std::any_of(codes.begin(), codes.end(),
                       [&](uint8_t c) { return types.count(static_cast<EFpgaParamType>(c)) != 0; });
}

Codes codeSet(std::initializer_list<uint8_t> codes) {
    Codes out;
    for (uint8_t c : codes) out.insert(static_cast<EFpgaParamType>(c));
    return out;
}

void append(Frames& to, const Frames& from) { to.insert(to.end(), from.begin(), from.end()); }

// One row of the display frames: the codes that select it and its builders.
// A row of the whole device builds the same frames whichever screens it is
// given (the fades of every screen, trimming, camera correction, the inputs'
// freezes); any other builds each screen's frames from its own state alone.
struct SDisplayRow {
    // One match is enough to select the row. A code may stand in several rows: 23 selects both
    // scaler rows, the alpha row and others.
    std::initializer_list<uint8_t> codes;
    // Gets the full code set, so a builder can also react to codes that do not select its row.
    // Being a plain function pointer, it takes only lambdas without captures.
    void (*build)(const Codes& types, const Groups& groups, Frames& out);
    // Decides how often the row is built when several screens are pushed: once if true, once per
    // screen if false. A device-wide row left at false would send the same frames again for each
    // screen.
    bool wholeDevice = false;
};

// The order of the rows is the order of their frames within a batch. The freeze codes 30 and 65
// have two rows because one part is built per screen and the other for the whole device.
const SDisplayRow kDisplayRows[] = {
    {{10}, [](const Codes&, const Groups& g, Frames& out) { append(out, disableScreen_ex(g, 1)); }},
    {{44, 46}, [](const Codes& t, const Groups& g, Frames& out) { append(out, setFadeInOut_ex(g, hasAny(t, {46}))); },
     true},
    {{64, 23, 70, 72},
     [](const Codes& t, const Groups& g, Frames& out) {
         // Code 14 selects no row by itself; it just changes the form of the scaler frames that
         // another code brings.
         const bool f = hasAny(t, {14});
         append(out, setInputVideoHotBackup_ex(g));
         append(out, setHotBackupDynamicScalerParam_ex(g, f));
         append(out, setHotBackupScalerParam_ex(g, f));
     }},
    {{50, 23, 36, 33, 19, 63, 70, 72},
     [](const Codes& t, const Groups& g, Frames& out) {
         append(out, setInputVideoSplice_ex(g));
         // Code 14 asks for the hot-backup scaler form, which device mode 1
         // does without: it gets the plain form. The windows go in every
         // mode, as the clip or signal change that brings 14 moved them.
         const bool f = hasAny(t, {14}) &&
                        CDeviceSimulatorHelper::getInstance()->getProcessorParam().getDeviceMode() != 1;
         append(out, setScalerParam_ex(g, f));
         append(out, setDynamicScalerParam_ex(g, f));
     }},
    {{72}, [](const Codes&, const Groups& g, Frames& out) { append(out, setShownOsdAndBackground_ex(g)); }},
    {{22}, [](const Codes&, const Groups& g, Frames& out) { append(out, setBackground_ex(g)); }},
    {{4}, [](const Codes&, const Groups& g, Frames& out) { append(out, setOGOutputBitWidth_ex(g)); }},
    {{31}, [](const Codes&, const Groups& g, Frames& out) { append(out, setTestMode_ex(g)); }},
    {{32},
     [](const Codes&, const Groups& g, Frames& out) {
         append(out, setTestMode_ex(g));
         append(out, setTestModeRgb_ex(g));
     }},
    {{41}, [](const Codes&, const Groups& g, Frames& out) { append(out, setTrimming_ex(g)); }, true},
    {{42}, [](const Codes&, const Groups& g, Frames& out) { append(out, setCameraCorrect_ex(g)); }, true},
    {{29}, [](const Codes&, const Groups& g, Frames& out) { append(out, enableScreen_ex(g)); }},
    {{23, 24}, [](const Codes&, const Groups& g, Frames& out) { append(out, setAlpha_ex(g)); }},
    {{30, 65}, [](const Codes&, const Groups& g, Frames& out) { append(out, setFreezeScreen_ex(g, 0)); }},
    {{30, 65}, [](const Codes&, const Groups& g, Frames& out) { append(out, setVideoFreeze_ex(g)); }, true},
    {{18}, [](const Codes&, const Groups& g, Frames& out) { append(out, sendDualDeviceBackupInfo_ex(g)); }},
    {{33, 36, 25, 22, 19}, [](const Codes&, const Groups& g, Frames& out) { append(out, setFreqMultArea_ex(g, 0xFF)); }},
    // The frame goes only for a screen with output-port areas, so a change of
    // its areas (19) pushes it too: the first areas of a screen bring it.
    {{3, 5, 33, 19}, [](const Codes&, const Groups& g, Frames& out) { append(out, setFreqMultParam_ex(g)); }},
    {{39}, [](const Codes&, const Groups& g, Frames& out) { append(out, setSubtitleParam_ex(g, 0, 0)); }},
    {{37}, [](const Codes&, const Groups& g, Frames& out) { append(out, osdLogoParam_ex(g, 0, 0)); }},
    {{70}, [](const Codes&, const Groups& g, Frames& out) { append(out, backgroundImageParam_ex(g, 0, 0)); }},
    {{45}, [](const Codes&, const Groups& g, Frames& out) { append(out, setPictureAdjust_ex(g)); }},
    {{40}, [](const Codes&, const Groups& g, Frames& out) { append(out, setZeroOrLowDelay_ex(g)); }},
};

}  // namespace

namespace {
// Guards the observer alone and is separate from the model lock, so a test can swap the observer
// without holding the model.
std::mutex g_observerMutex;
SetParamToFpgaObserver g_observer;
}  // namespace

void setParamToFpgaObserverForTesting(SetParamToFpgaObserver observer) {
    std::lock_guard<std::mutex> lock(g_observerMutex);
    g_observer = std::move(observer);
}

// While this sleeps, other threads may change the model. Group pointers held across the call must
// go through groupsStillInModel before they are used again.
void sleepWithoutModelLock(int64_t ms) {
    zelvo::ModelLockReleased released;
    modelServices().sleepMillis(ms);
}

// The unnamed integer is ignored. `skip` holds back two steps, the vsync and the preview board's
// source info; the others run regardless.
void SetParamToFpga(const std::set<EFpgaParamType>& types, const std::vector<COutputGroup*>& requested, int32_t,
                    bool skip) {
    // Several of the functions called below take this lock again, and pushAllParamToFpga already
    // holds it on entry, so it has to allow nested locking by one thread.
    zelvo::ModelLock lock(zelvo::modelMutex());
    {
        std::lock_guard<std::mutex> observerLock(g_observerMutex);
        // Runs with both locks held and sees the groups as requested, before any filtering. It
        // must not call setParamToFpgaObserverForTesting, which would wait for the mutex held
        // here.
        if (g_observer) g_observer(types, requested);
    }
    // The steps that sleep or decode pictures let go of the model lock: the
    // groups are looked up again after them (a group deleted meanwhile is left out).
    std::vector<COutputGroup*> groups = requested;
    if (hasAny(types, {17})) setFanPwm();
    if (hasAny(types, {51})) {
        setInputVideoEDID2Mcu(kAllBoards, 0, 0, 0);
        setInputVideoEDID2Fpga(kAllBoards, 0, 0, 0);
        // The wait serves the steps that follow, so a push of 51 alone skips it.
        if (types.size() >= 2) sleepWithoutModelLock(kEdidSettleMs);
        groups = groupsStillInModel(groups);
    }
    sendDisplayRelateFrames(types, groups);
    // Comes after the display frames, so the windows and scaler settings of this push are sent
    // ahead of it.
    if (!skip && hasAny(types, {54, 0, 23, 36, 33})) sendVsync(groups);
    if (hasAny(types, {19, 20, 25})) setOutputPortArea();
    if (hasAny(types, {28})) sendGamutConversionCoefficient(groups);
    if (hasAny(types, {27, 28})) sendNetportBright();
    // Null data is allowed because the last argument selects each port's stored table. These
    // sequences already end with the layout switch, so code 1 is for pushing the switch without
    // the tables.
    if (hasAny(types, {2})) sendLayout(groups, kAllPorts, 0, nullptr, 0, true);
    if (hasAny(types, {1})) sendLayoutEnable(groups);
    if (hasAny(types, {26})) setNetportBackup();
    if (hasAny(types, {9})) sendDisableOutputPort();
    if (hasAny(types, {12})) setDeviceWorkingMode();
    if (hasAny(types, {13})) setFiberWorkingMode();
    if (hasAny(types, {15, 23})) sendAudioChoice();
    if (hasAny(types, {16})) sendAudioVolume();
    if (hasAny(types, {38})) {
        sendOsdLogo(groups, 1);
        // The filtered list also serves the later steps, such as the background image and the
        // added delay.
        groups = groupsStillInModel(groups);
    }
    if (hasAny(types, {71})) {
        sendBackgroundImage(groups);
        groups = groupsStillInModel(groups);
    }
    if (hasAny(types, {7})) sendAddedDelayCnt(groups);
    if (hasAny(types, {56})) {
        setGrayRangeExtend(kAllBoards, 0);
        // The lock is released here, yet the groups are not looked up again because no step below
        // uses them. A step added further down that needs them must filter them first.
        sleepWithoutModelLock(kGrayRangeSettleMs);
    }
    if (hasAny(types, {68})) sendPreviewBoardFrame01();
    if (hasAny(types, {66})) sendPreviewBoardFrame20();
    if (hasAny(types, {67})) {
        sendPreviewInfo();
        sendPreviewBoardFrame0d();
    }
    if (!skip && hasAny(types, {69, 23, 4, 0})) sendPreviewBoardSourceInfo();
    ZELVO_LOG_LIMITED(spdlog::level::info, "SetParamToFpga end");
}

// Builds without sending. The batches are in sending order, and the result is empty if no row or
// freeze check produced a frame.
std::vector<std::vector<FrameWrapperPtr>> sendDisplayRelateFrames_ex(const std::set<EFpgaParamType>& types,
                                                                     const std::vector<COutputGroup*>& groups) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    std::vector<Frames> batches;
    const auto batched = [&batches](const Groups& batchGroups, const Frames& collected) {
        // A batch start and end with nothing between them would be sent for nothing, so an empty
        // collection adds no batch.
        if (collected.empty()) return;
        Frames& frames = batches.emplace_back();
        append(frames, setBatchStart_ex(batchGroups));
        append(frames, collected);
        append(frames, setBatchEnd_ex(batchGroups));
    };
    // A layer change that makes a screen show a frozen input pushes other
    // codes: the input's freeze goes with them.
    const bool staleFreeze = !hasAny(types, {30, 65});
    // With at most one screen there is nothing to separate, so device-wide and per-screen rows
    // share one batch in plain table order. An empty list also comes here, and device-wide rows
    // still run for it.
    if (groups.size() <= 1) {
        Frames collected;
        for (const SDisplayRow& row : kDisplayRows)
            if (hasAny(types, row.codes)) row.build(types, groups, collected);
        if (staleFreeze) append(collected, setVideoFreezeWhereStale_ex(groups));
        batched(groups, collected);
    } else {
        // A push over many screens goes as a batch per screen, the whole
        // device's frames in one of their own ahead of them: the link lets
        // another host's write pass between two screens' batches (a batch
        // never splits), where one batch over every screen held it for the
        // whole push.
        Frames device;
        // With codes 23 and 41 for three screens, trimming (41) goes into this batch, while the
        // scaler and alpha frames of 23 go into one batch for each screen: up to four batches in
        // all.
        for (const SDisplayRow& row : kDisplayRows)
            if (row.wholeDevice && hasAny(types, row.codes)) row.build(types, groups, device);
        if (staleFreeze) append(device, setVideoFreezeWhereStale_ex(groups));
        batched(groups, device);
        for (COutputGroup* group : groups) {
            // The batch start and end get this one screen too, so each bracket names just the
            // screen whose frames it holds.
            const Groups one{group};
            Frames collected;
            for (const SDisplayRow& row : kDisplayRows)
                if (!row.wholeDevice && hasAny(types, row.codes)) row.build(types, one, collected);
            batched(one, collected);
        }
    }
    spdlog::debug("{}: batches={}", "sendDisplayRelateFrames_ex", batches.size());
    return batches;
}

void sendDisplayRelateFrames(const std::set<EFpgaParamType>& types, const std::vector<COutputGroup*>& groups) {
    // All batches are built before the first is sent, so they show the model as it was at one
    // moment.
    for (const Frames& batch : sendDisplayRelateFrames_ex(types, groups)) sendFrameList(batch);
}

// Flushes, waits, then pushes the power-on set. That set holds neither 29 nor 9, so this call does
// not enable the screens or write the ports' own disabled flags; sendEnableScreen does both.
void pushAllParamToFpga(std::vector<COutputGroup*> groups) {
    Frames flush;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        flush = setInvalidFrame();
        // Sets the bit of each net port, so the ports are switched off before the wait and before
        // any new parameter is written.
        append(flush, disableNetport_ex(1));
    }
    sendFrameList(flush);
    sleepWithoutModelLock(kFlushSettleMs);
    zelvo::ModelLock lock(zelvo::modelMutex());
    // The lock was free during the flush and the wait, so the groups are checked now, under the
    // lock that SetParamToFpga then runs in.
    SetParamToFpga(getPowerOnParamTypes(), groupsStillInModel(groups), 0, false);
}

// The bytes go out as the payload itself: initParamFrame is not used, so the caller must supply
// the command and all header fields within them.
void sendFpgaDebugCmd(const uint8_t* data, size_t length) {
    if (!data || length == 0) return;
    if (length > kParamFramePayloadMax) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} bytes do not fit one frame (at most {}), not sent",
                          "sendFpgaDebugCmd", length, kParamFramePayloadMax);
        return;
    }
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}: {} bytes to the FPGA", "sendFpgaDebugCmd", length);
    tagSFrame frame;
    // Clears the payload beyond `length` and the fields not set below.
    std::memset(&frame, 0, sizeof frame);
    frame.interval = 2;
    frame.queueHint = 1;
    frame.controlType = FrameControlType_UNKNOWN;
    // The cast loses nothing, as the length was checked against the payload limit above.
    frame.payloadLen = static_cast<uint16_t>(length);
    std::memcpy(frame.payload, data, length);
    sendSFrameWrapper(frame, "sendFpgaDebugCmd");
}

// Built once and shared by reference. A caller that needs a variant copies it first, as
// getNewOutputGroupParamTypes does.
const std::set<EFpgaParamType>& getPowerOnParamTypes() {
    static const Codes types = codeSet({0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 13, 15, 16, 17, 18, 19,
                                        20, 21, 22, 23, 25, 26, 27, 28, 30, 31, 32, 40, 41, 42, 43, 44, 45,
                                        50, 51, 52, 53, 54, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65});
    return types;
}

// Compared with the power-on set this leaves out 10 and 17 and adds 9, 29, 37, 39 and 66-70, so it
// enables the screens instead of blanking them and also covers the preview board. It still holds
// 51 and 56, so a push of it releases the model lock on the way.
std::set<EFpgaParamType> getAllParamTypes() {
    return codeSet({0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  12, 13, 15, 16, 18, 19, 20, 21, 22,
                    23, 25, 26, 27, 28, 29, 30, 31, 32, 37, 39, 40, 41, 42, 43, 44, 45, 50, 51,
                    52, 53, 54, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70});
}

std::set<EFpgaParamType> getPresetSceneParamTypes(bool changed) {
    Codes out;
    for (int code : CLoadPresetSceneEvent::getPresetSceneParamTypes(changed, false))
        out.insert(static_cast<EFpgaParamType>(code));
    return out;
}

// Holds 44 without 46, so the fade builder is called with its flag false. 72 brings in both scaler
// rows and the shown OSD and background.
std::set<EFpgaParamType> getPairedPresetSceneParamTypes(bool flag) {
    Codes out = codeSet({0, 4, 15, 18, 23, 27, 28, 44, 45, 72});
    if (flag) out.insert(static_cast<EFpgaParamType>(47));
    return out;
}

std::set<EFpgaParamType> getDeleteOutputGroupParamTypes() {
    return codeSet({0, 1, 2, 4, 15, 19, 23, 27, 29, 30, 31, 32, 41, 42, 43, 44});
}

// A port's net-port brightness entry follows the screen it belongs to, as its area does.
std::set<EFpgaParamType> getOutputPortAreaParamTypes() { return codeSet({19, 27}); }

std::set<EFpgaParamType> getNewOutputGroupParamTypes() {
    // Fan, EDIDs, grey range, working modes and audio volume belong to the
    // device; 10 blanks the screen until the start's enable (29).
    Codes out = getPowerOnParamTypes();
    for (uint8_t deviceOnly : {10, 12, 13, 16, 17, 51, 56}) out.erase(static_cast<EFpgaParamType>(deviceOnly));
    out.insert(static_cast<EFpgaParamType>(29));
    return out;
}

// None of these codes selects a display row, but the check for stale input freezes still runs, as
// 30 and 65 are absent. With `skip` set, 69 sends nothing.
std::set<EFpgaParamType> getPreviewParamTypes() { return codeSet({66, 67, 68, 69}); }

// Call it with the model lock held, or a kept group may be deleted before it is used. The given
// pointers are compared and never dereferenced, so stale ones may be passed in. Nulls are dropped;
// order and duplicates are kept.
std::vector<COutputGroup*> groupsStillInModel(const std::vector<COutputGroup*>& groups) {
    const std::vector<COutputGroup*> current = CDeviceSimulatorHelper::getInstance()->getOutputGroups();
    std::vector<COutputGroup*> kept;
    for (COutputGroup* group : groups) {
        if (group && std::find(current.begin(), current.end(), group) != current.end()) kept.push_back(group);
    }
    return kept;
}
