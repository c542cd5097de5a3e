/*
 * Handles the live screen controls of an output group: on and off, freeze, test patterns,
 * trimming, camera correction, parameter batches and canvas lock. Each handler finds its group
 * from payload byte 0 and reads the rest at fixed offsets, so the payload must be long enough for
 * them. The settings go through a setter on the group, and only a result of 1 leads to parameter
 * codes for the FPGA, an upload, or both. Every handler returns an empty list, for an unknown
 * group too, so a host sees an effect only through the uploaded blocks.
 */
#include "commands/group10/ScreenControlCommands.h"

#include <spdlog/spdlog.h>

#include <cstring>

#include "commands/device/RequestSource.h"
#include "commands/group10/Group10Support.h"
#include "commands/group10/GroupSettingSteps.h"
#include "core/CLibevent.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "fpga/SetParamToFpga.h"
#include "protocol/FrameHexRows.h"

namespace group10 {
namespace {

constexpr uint16_t kBlock3DMisc = 0x57;        // DB_OG3DMisc

// A changed value: its codes for the group, then the screen status block.
void pushAndReportStatus(SOutputGroupRequest& request, COutputGroup& group, std::set<EFpgaParamType> codes) {
    // Callers come here only after a setter returned 1, so repeating a value that is already set
    // causes neither a push nor an upload.
    CHostToArmFrame10::setParamToFpgaOrDefer(group, codes);
    request.command.uploadOutputGroupBlocks(group.getGroupIdx(), {kBlockScreenStatus});
}

// The connection a request came in on, when it came over TCP.
TcpClientHandle requestConnection(const CHostToArmFrame10& command) {
    // A command may have no frame at all; it then counts as having no TCP connection.
    const FrameWrapperPtr& frame = command.frame();
    return frame ? tcpConnectionOf(*frame) : kNoTcpClient;
}

}  // namespace

std::list<FrameWrapperPtr> enableScreen(SOutputGroupRequest& request) {
    const auto& p = request.payload;
    const uint16_t time = u16At(p, 2);
    request.logLine(request.className(), +p[0], +p[1], time);
    COutputGroup* group = outputGroup(p[0]);
    if (!group) return {};
    // The fade time is stored first, so that the enable frame of this very
    // request fades with the time it brings.
    const bool fadeChanged = group->setBlackFadeTime(time) == 1;
    // Both setters run before either result is tested, because one request can change the fade
    // time, the enable state or both.
    const bool enableChanged = group->enableScreen(p[1]) == 1;
    if (enableChanged) pushAndReportStatus(request, *group, paramCodes({29}));
    // Either change is enough to save. If the screen is already on and only the time goes from 0
    // to 500, code 29 is not pushed, but the group is still saved and the block uploaded.
    if (fadeChanged || enableChanged) request.command.saveOutputGroupAndUploadProtocolBlocks(p[0], {kBlock3DMisc});
    return {};
}

std::list<FrameWrapperPtr> freezeScreen(SOutputGroupRequest& request) {
    const auto& p = request.payload;
    request.logLine(request.className(), +p[0], +p[1]);
    COutputGroup* group = outputGroup(p[0]);
    // The freeze state is pushed and reported but not saved here, unlike the enable state.
    if (group && group->freezeScreen(p[1]) == 1) pushAndReportStatus(request, *group, paramCodes({30}));
    return {};
}

std::list<FrameWrapperPtr> setSenderTestMode(SOutputGroupRequest& request) {
    const auto& p = request.payload;
    const SSetSenderTestMode mode{p[1], p[2]};
    request.logLine(request.className(), +p[0], +mode.measuringColorSpace,
                 +mode.mode);
    COutputGroup* group = outputGroup(p[0]);
    if (!group) return {};
    // Each screen's colour frames follow its own measuring colour space:
    // they go again whenever this screen's changes.
    const bool measuring = group->isMeasuringColorSpace();
    // The old measuring state has to be read before this call, which may overwrite it; read
    // afterwards, the comparison below would never see a difference.
    if (group->setSenderTestMode(mode) != 1) return {};
    std::set<EFpgaParamType> codes = paramCodes({31});
    // A request that changes only the mode pushes 31 alone; one that also switches measuring
    // pushes 27, 28, 31, 45 and 57.
    if (group->isMeasuringColorSpace() != measuring) codes.merge(paramCodes({27, 28, 45, 57}));
    pushAndReportStatus(request, *group, codes);
    return {};
}

std::list<FrameWrapperPtr> setTestModeRGB(SOutputGroupRequest& request) {
    const auto& p = request.payload;
    const uint16_t r = u16At(p, 1), g = u16At(p, 3), b = u16At(p, 5);
    request.logLine(request.className(), +p[0], r, g, b);
    COutputGroup* group = outputGroup(p[0]);
    if (group && group->setTestModeRGB(r, g, b) == 1) pushAndReportStatus(request, *group, paramCodes({32}));
    return {};
}

std::list<FrameWrapperPtr> enableTrimming(SOutputGroupRequest& request) {
    const auto& p = request.payload;
    SEnableTrimming t{};
    t.enable = p[1];
    t.width = u16At(p, 2);
    t.height = u16At(p, 4);
    t.backR = p[6];
    t.backG = p[7];
    t.backB = p[8];
    t.frontR = p[9];
    t.frontG = p[10];
    t.frontB = p[11];
    request.logLine(request.className(), +p[0], +t.enable, +t.width, +t.height,
                 +t.backR, +t.backG, +t.backB, +t.frontR, +t.frontG, +t.frontB);
    COutputGroup* group = outputGroup(p[0]);
    // Trimming is a setting of the moment: pushed, never saved or reported.
    if (group && group->setTrimming(t) == 1) CHostToArmFrame10::setParamToFpgaOrDefer(*group, paramCodes({41}));
    return {};
}

std::list<FrameWrapperPtr> setTrimmingCrosshair(SOutputGroupRequest& request) {
    const auto& p = request.payload;
    // Bytes 1-14 are the crosshair record as the frame builder reads it:
    // the y line, then the x line, then the y and x spans.
    STrimmingCrosshairCommand command{};
    // The raw bytes are copied over the record, so its member order and size must keep matching
    // the payload. The values decoded below serve the log line only.
    std::memcpy(&command.crosshair, p.data() + 1, sizeof command.crosshair);
    const uint8_t yValid = p[1], xValid = p[4];
    const uint16_t y = u16At(p, 2), x = u16At(p, 5);
    const uint16_t yStart = u16At(p, 7), yEnd = u16At(p, 9), xStart = u16At(p, 11), xEnd = u16At(p, 13);
    request.logLine(request.className(), +p[0], +xValid, +yValid, x, y, xStart,
                 yStart, xEnd, yEnd);
    COutputGroup* group = outputGroup(p[0]);
    // This shares code 41 with enableTrimming, and is likewise neither saved nor reported.
    if (group && group->setTrimmingCrosshair(command) == 1)
        CHostToArmFrame10::setParamToFpgaOrDefer(*group, paramCodes({41}));
    return {};
}

std::list<FrameWrapperPtr> setCameraCorrect(SOutputGroupRequest& request) {
    const auto& p = request.payload;
    // Byte 1, six 16-bit values (the fourth to sixth the window), fifteen bytes.
    SCameraCorrect record{};
    record.enable = p[1];
    // The last turn, i = 5, reads bytes 12 and 13, which is why the copy below starts at 14; its
    // fifteen bytes end at 28.
    for (size_t i = 0; i < 6; ++i) record.words[i] = u16At(p, 2 + 2 * i);
    std::memcpy(record.bytes, p.data() + 14, sizeof record.bytes);
    COutputGroup* group = outputGroup(p[0]);
    if (group && group->setCameraCorrect(record) == 1)
        CHostToArmFrame10::setParamToFpgaOrDefer(*group, paramCodes({42}));
    return {};
}

std::list<FrameWrapperPtr> setOGBatch(SOutputGroupRequest& request) {
    const auto& p = request.payload;
    const uint8_t batchStart = p[1];
    request.logLine(request.className(), +p[0], +batchStart);
    if (const FrameWrapperPtr& frame = request.command.frame()) zelvo::logFrameHexRows(frame->bytes());
    COutputGroup* group = outputGroup(p[0]);
    if (!group) return {};
    const TcpClientHandle owner = requestConnection(request.command);
    auto apply = [&](COutputGroup& g) {
        // Any nonzero byte begins a batch, and zero ends it. Only the beginning takes the owner
        // connection.
        if (batchStart)
            CHostToArmFrame10::beginParamBatch(g, owner);
        else
            CHostToArmFrame10::endParamBatch(g);
    };
    apply(*group);
    // The partner gets the same begin or end, so that the two groups of a pair do not differ in
    // their batch state.
    if (COutputGroup* partner = partnerOf(*group)) apply(*partner);
    return {};
}

std::list<FrameWrapperPtr> lockOGCanvas(SOutputGroupRequest& request) {
    const auto& p = request.payload;
    request.logLine(request.className(), +p[0], +p[1]);
    COutputGroup* group = outputGroup(p[0]);
    // A changed lock only uploads the status block: no parameter code is pushed and nothing is
    // saved here.
    if (group && group->lockCanvas(p[1]) == 1) request.command.uploadOutputGroupBlocks(p[0], {kBlockScreenStatus});
    return {};
}

}  // namespace group10
