/*
 * Carries the preview board's settings between the device model and one JSON object, in both
 * directions. Saving reads the board and its video output ports and writes one portInfo element
 * per port. Loading has two stages: stageParam only parses the document into plain values, and the
 * function it returns pushes them through the setters when it is run. The model is touched only in
 * that second stage, so an error thrown while parsing leaves the board as it was.
 */
#include "params/store/CStorePreviewBoardParam.h"

#include <spdlog/spdlog.h>

#include <vector>

#include "device/CDeviceSimulator.h"
#include "device/COutputPortSimulator.h"
#include "device/CPreviewBoardSimulator.h"

// The preview board is never taken out of the model: out (pulled, or out
// since the start) it keeps its settings, which its document gives it and a
// save writes back, as the other boards do.
void CStorePreviewBoardParam::saveParam(Json& document) {
    CPreviewBoardSimulator* board = CDeviceSimulator::getInstance()->getPreviewBoard(false);
    if (!board) return;
    // Emptied only once a board is known to exist: without one the document stays as the caller
    // passed it.
    document.clear();
    Json& info = document["previewBoardInfo"];
    info["echoEnable"] = uint64_t(board->getEchoEnable());
    info["webPlayEnable"] = uint64_t(board->getWebPlayEnable());
    for (const CVideoOutputPortSimulator* port : board->getVideoOutputPorts()) {
        const tagSPreviewDisplayInfo display = port->getPreviewDisplayRecord();
        // The preset record comes packed in one word, a byte per field from the lowest up:
        // 0x00050201 is written as load flag 1, group 2 and preset 5. The top byte is not written.
        const uint32_t preset = port->getPreviewLoadPresetInfo();
        Json p = Json::object();
        p["portIdx"] = uint64_t(port->getVideoIdx());
        p["displayMode"] = uint64_t(display.displayMode);
        p["displayType"] = uint64_t(display.displayType);
        p["single_video_slot"] = uint64_t(display.singleVideoSlot);
        p["single_video_boardType"] = uint64_t(display.singleVideoBoardType);
        p["single_video_videoType"] = uint64_t(display.singleVideoVideoType);
        p["single_video_videoIndex"] = uint64_t(display.singleVideoVideoIdx);
        p["pvw_is_load_preset"] = uint64_t(preset & 0xFF);
        p["pvw_group_index"] = uint64_t((preset >> 8) & 0xFF);
        p["pvw_load_preset_id"] = uint64_t((preset >> 16) & 0xFF);
        // The first push turns the new portInfo into an array. A board without ports gets no
        // portInfo, and the loader then has no port to set.
        info["portInfo"].push_back(std::move(p));
    }
}

CBaseStoreParam::Apply CStorePreviewBoardParam::stageParam(Json& document) {
    if (document.is_null()) return notApplied();
    Json* info = member(document, "previewBoardInfo");
    if (!info) return notApplied();
    struct Port {
        uint8_t videoIdx;
        tagSPreviewDisplayInfo display;
        tagSPreviewLoadPresetInfo preset;
    };
    // Both switches are always set: an absent one is switched off.
    const uint8_t echo = getInt<uint8_t>(*info, "echoEnable");
    const uint8_t webPlay = getInt<uint8_t>(*info, "webPlayEnable");
    std::vector<Port> staged;
    if (Json* ports = member(*info, "portInfo")) {
        forEachByPosition(*ports, [&](size_t, Json& e) {
            // The port is named by portIdx, not by the element's place in the list.
            const uint8_t videoIdx = getInt<uint8_t>(e, "portIdx");
            tagSPreviewDisplayInfo display{};
            display.displayMode = getInt<uint8_t>(e, "displayMode");
            display.displayType = getInt<uint8_t>(e, "displayType");
            display.singleVideoSlot = getInt<uint16_t>(e, "single_video_slot");
            display.singleVideoBoardType = getEnum<uint8_t>(e, "single_video_boardType");
            display.singleVideoVideoType = getInt<uint8_t>(e, "single_video_videoType");
            display.singleVideoVideoIdx = getInt<uint8_t>(e, "single_video_videoIndex");
            tagSPreviewLoadPresetInfo preset{};
            preset.isLoadPreset = getInt<uint8_t>(e, "pvw_is_load_preset");
            preset.groupIdx = getInt<uint8_t>(e, "pvw_group_index");
            preset.presetId = getInt<uint8_t>(e, "pvw_load_preset_id");
            staged.push_back({videoIdx, display, preset});
        });
    }
    // The values are captured by copy because the locals are gone when this runs, and the board is
    // looked up at that moment.
    return [echo, webPlay, staged] {
        CPreviewBoardSimulator* board = CDeviceSimulator::getInstance()->getPreviewBoard(false);
        if (!board) return false;
        board->setEchoEnable(echo);
        board->setWebPlayEnable(webPlay);
        for (const Port& p : staged) {
            CVideoOutputPortSimulator* port = board->getOutputPort(p.videoIdx);
            // An element whose port the board lacks is skipped; the others still apply and the
            // result stays true.
            if (!port) continue;
            port->setPreviewDisplayInfo(p.display);
            port->setPreviewLoadPresetInfo(p.preset);
        }
        spdlog::info("load preview board param");
        return true;
    };
}
