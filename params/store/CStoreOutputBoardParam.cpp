/*
 * Turns the settings of one output board of the device simulator into a JSON document and back. A
 * save looks the board up by slot and type, video first, and writes either a video list or a
 * net-port list under outputBoardInfo. A load has two steps: stageParam reads both lists into one
 * staged record without touching the device, and the function it returns later looks the board up
 * and writes the list that fits it. Video entries are tied to ports by their place in the list,
 * net-port entries by the port index they carry.
 */
#include "params/store/CStoreOutputBoardParam.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "device/CDeviceSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputPortSimulator.h"
#include "device/CSubBoardSimulator.h"

namespace {

using Json = CBaseStoreParam::Json;
using B = CBaseStoreParam;

// Bytes of one receiving-card entry in a layout. stagePortInfo multiplies the stored card count by
// it to know how much of the connection text to decode.
constexpr size_t kRcvCardEntryBytes = 10;
// Size of the whole entries array: the length handed to the text conversion on a save and the
// upper bound when the text is decoded.
constexpr size_t kLayoutBytes = sizeof(tagSRcvCardLayout::entries);

// The keys must stay the same as those stagedArea reads. The values are widened to uint64_t so
// that each becomes an unsigned JSON number.
Json areaToJson(const tagSNetportArea& a) {
    return Json{{"netportArea_x", uint64_t(a.x)},
                {"netportArea_y", uint64_t(a.y)},
                {"netportArea_width", uint64_t(a.width)},
                {"netportArea_height", uint64_t(a.height)}};
}

// The four values of the area (0 when absent).
CStoreOutputBoardParam::SStaged::Area stagedArea(Json& element) {
    // Zeroed first, so an entry without netportArea stages four zeros, which mergedArea then
    // copies over the port's own values.
    CStoreOutputBoardParam::SStaged::Area a{};
    if (Json* o = B::member(element, "netportArea")) {
        a.x = B::getInt<uint32_t>(*o, "netportArea_x");
        a.y = B::getInt<uint32_t>(*o, "netportArea_y");
        a.width = B::getInt<uint32_t>(*o, "netportArea_width");
        a.height = B::getInt<uint32_t>(*o, "netportArea_height");
        spdlog::debug("LoadOutputBoardPortArea");
    }
    return a;
}

// The port's area with the four values read; the bytes the document does not
// carry keep the port's values.
tagSNetportArea mergedArea(const CStoreOutputBoardParam::SStaged::Area& read, const tagSNetportArea& current) {
    tagSNetportArea a = current;
    a.x = read.x;
    a.y = read.y;
    a.width = read.width;
    a.height = read.height;
    return a;
}

}  // namespace

// Clears the document before it knows whether the board exists, so with neither kind of board
// present it ends up without outputBoardInfo, and stageParam answers such a document with
// notApplied.
void CStoreOutputBoardParam::saveParam(Json& document) {
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    CSubBoardSimulator* video = sim->getVideoOutputBoard(m_slot, m_boardType, false);
    COutputBoardSimulator* led = sim->getLedOutputBoard(m_slot, m_boardType, false);
    document.clear();
    if (video) {
        saveVideoLayout(document["outputBoardInfo"]);
    } else if (led) {
        saveLedLayout(document["outputBoardInfo"]);
    }
}

void CStoreOutputBoardParam::saveVideoLayout(Json& info) {
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    if (!sim->getVideoOutputBoard(m_slot, m_boardType, false)) {
        spdlog::error("can't find video output board slot={}, boardType={}", m_slot, m_boardType);
        return;
    }
    info.clear();
    info["boardHeader"] = boardHeaderToJson(m_slot, m_boardType);
    // The board's ports in video-index order.
    for (unsigned idx = 0; idx <= 0xFF; ++idx) {
        // Every one-byte index is probed. The counter is an unsigned int because a uint8_t would
        // wrap from 255 to 0 and the loop would not end.
        CVideoOutputPortSimulator* port = sim->getVideoOutputPort(m_slot, m_boardType, uint8_t(idx), false);
        if (!port) continue;
        // push_back turns the null value made by the indexing into an array. A board without ports
        // therefore gets no videoInfo key, and a load leaves hasVideos false.
        info["videoInfo"].push_back(Json{{"videoType", int64_t(port->getVideoType())},
                                         {"videoBrightColor", Json{{"videoBC_bright", uint64_t(port->getBright())}}},
                                         {"netportArea", areaToJson(port->getNetportArea())}});
    }
}

// Lists the net ports in the board's own order. applyPortInfo finds each port again by
// port_portIdx, so that order has no bearing on a load.
void CStoreOutputBoardParam::saveLedLayout(Json& info) {
    COutputBoardSimulator* board = CDeviceSimulator::getInstance()->getOutputBoard(m_slot, m_boardType, false);
    if (!board) {
        spdlog::error("can't find video output board slot={}, boardType={}", m_slot, m_boardType);
        return;
    }
    info.clear();
    info["boardHeader"] = boardHeaderToJson(m_slot, m_boardType);
    for (const CNetportSimulator* port : board->getNetports()) {
        if (!port) continue;
        const tagSRcvCardLayout& layout = port->getComplexLayout();
        std::string connection;
        // The full array goes into the text, not only the part rcvCardCnt covers.
        B::bytesToText(layout.entries, kLayoutBytes, connection);
        info["portInfo"].push_back(
            Json{{"port", Json{{"port_fobIdx", uint64_t(port->getFobIdx())}, {"port_portIdx", uint64_t(port->getPortIdx())}}},
                 {"netportArea", areaToJson(port->getNetportArea())},
                 {"netportBackup", uint64_t(port->isBackup() ? 1 : 0)},
                 // A port a net-port group left keeps the group's brightness:
                 // the groups alone do not tell it.
                 {"videoBrightColor", Json{{"videoBC_bright", uint64_t(port->getBright())}}},
                 {"netportComplexLayout", Json{{"netportComplexLayout_rcvCardCnt", uint64_t(layout.rcvCardCnt)},
                                               {"netportComplexLayout_connection", connection}}}});
    }
}

CBaseStoreParam::Apply CStoreOutputBoardParam::stageParam(Json& document) {
    if (document.is_null()) return notApplied();
    Json* info = member(document, "outputBoardInfo");
    if (!info) return notApplied();
    // The header reader fills m_slot and m_boardType from the document, so the copies into the
    // staged record must come after this call. Taken earlier, they would name the board the mapper
    // was made for.
    if (!readBoardHeader(*info, m_slot, m_boardType)) return notApplied();
    spdlog::debug("LoadOutputBoardHeader");
    // Shared with the returned function, which runs later. That function uses neither this mapper
    // nor the JSON, so both may be gone by then.
    auto staged = std::make_shared<SStaged>();
    staged->slot = m_slot;
    staged->boardType = m_boardType;
    // Both lists are read whatever the board is, since the device is looked at only in the apply.
    // The list that does not fit the board is then ignored.
    stageVideoInfo(*info, *staged);
    stagePortInfo(*info, *staged);
    return [staged] {
        CDeviceSimulator* sim = CDeviceSimulator::getInstance();
        // The board found in the device at this moment, not the content of the document, decides
        // which list is applied.
        if (sim->getVideoOutputBoard(staged->slot, staged->boardType, false)) {
            applyVideoInfo(*staged);
        } else if (sim->getLedOutputBoard(staged->slot, staged->boardType, false)) {
            applyPortInfo(*staged);
        } else {
            spdlog::error("load output board set unknow slot={}, boardType={}!", staged->slot, staged->boardType);
        }
        // Also reached after the error above: an absent board shows in the log only and the
        // document still counts as applied.
        return true;
    };
}

// A missing or non-array list returns before hasVideos is set, and the apply then leaves the video
// ports alone.
void CStoreOutputBoardParam::stageVideoInfo(Json& info, SStaged& staged) {
    Json* list = member(info, "videoInfo");
    if (!list || !list->is_array()) return;
    // Port indexes are one byte: a longer list has no port for the rest.
    for (size_t i = 0; i < list->size() && i <= 0xFF; ++i) {
        Json& e = (*list)[i];
        SStaged::Video video;
        // The type serves as a check: applyVideoInfo skips the entry when the port in the device
        // has another one.
        video.videoType = getEnum<uint8_t>(e, "videoType");
        if (member(e, "videoType")) spdlog::debug("LoadVobVideoType");
        if (Json* bc = member(e, "videoBrightColor")) {
            video.bright = getInt<uint16_t>(*bc, "videoBC_bright");
            spdlog::debug("LoadVobVideoColorBright");
        }
        video.area = stagedArea(e);
        staged.videos.push_back(video);
    }
    staged.hasVideos = true;
}

// Net-port counterpart of stageVideoInfo, with the same limit of 256 entries. A missing key leaves
// the default of SStaged::Netport: backup 0, a zeroed layout, no brightness.
void CStoreOutputBoardParam::stagePortInfo(Json& info, SStaged& staged) {
    Json* list = member(info, "portInfo");
    if (!list || !list->is_array()) return;
    for (size_t i = 0; i < list->size() && i <= 0xFF; ++i) {
        Json& e = (*list)[i];
        SStaged::Netport port;
        if (Json* p = member(e, "port")) {
            getInt<uint16_t>(*p, "port_fobIdx");  // read, not used
            port.portIdx = getInt<uint16_t>(*p, "port_portIdx");
            spdlog::debug("LoadOutputBoardPortIdx");
        }
        port.area = stagedArea(e);
        if (Json* v = member(e, "netportBackup")) {
            port.backup = readInt<uint8_t>(*v);
            spdlog::debug("LoadOutputBoardPortBackup");
        }
        // Set only when the key exists, because a plain 0 could not be told from a stored 0.
        // Without it the port keeps its present brightness.
        if (Json* bc = member(e, "videoBrightColor")) port.bright = getInt<uint16_t>(*bc, "videoBC_bright");
        if (Json* complex = member(e, "netportComplexLayout")) {
            port.layout.rcvCardCnt = getInt<uint16_t>(*complex, "netportComplexLayout_rcvCardCnt");
            // The length follows the card count but stops at the end of the array: 3 cards ask for
            // 30 bytes, and a product above kLayoutBytes is cut to it.
            const uint32_t length = static_cast<uint32_t>(
                std::min<size_t>(size_t(port.layout.rcvCardCnt) * kRcvCardEntryBytes, kLayoutBytes));
            if (Json* connection = member(*complex, "netportComplexLayout_connection")) {
                // get throws when the value is not a string. Nothing has been applied at this
                // point, so the device is unchanged.
                textToBytes(port.layout.entries, length, connection->get<std::string>());
            }
            spdlog::debug("LoadOutputBoardPortComplexLayout");
        }
        staged.ports.push_back(port);
    }
    staged.hasPorts = true;
}

// Entry i goes to port i of the staged board. An entry whose port is absent or of another type is
// passed over without a log line, and the rest still apply.
void CStoreOutputBoardParam::applyVideoInfo(const SStaged& staged) {
    if (!staged.hasVideos) return;
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    if (!sim->getVideoOutputBoard(staged.slot, staged.boardType, false)) {
        spdlog::warn("can't find video board param  in device! slot={}, boardType={}", staged.slot, staged.boardType);
        return;
    }
    for (size_t i = 0; i < staged.videos.size(); ++i) {
        const SStaged::Video& video = staged.videos[i];
        // The cast loses nothing, as stageVideoInfo stops after index 255.
        CVideoOutputPortSimulator* port = sim->getVideoOutputPort(staged.slot, staged.boardType, uint8_t(i), false);
        if (!port || port->getVideoType() != video.videoType) continue;
        port->setBright(video.bright);
        port->setNetportArea(mergedArea(video.area, port->getNetportArea()));
    }
    spdlog::debug("LoadVobVideoInfo");
}

// Each entry is applied on its own, so one unknown port index costs only that entry. If two
// entries name the same port, the area, backup flag and layout of the later one stay.
void CStoreOutputBoardParam::applyPortInfo(const SStaged& staged) {
    if (!staged.hasPorts) return;
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    COutputBoardSimulator* board = sim->getLedOutputBoard(staged.slot, staged.boardType, false);
    if (!board) {
        spdlog::warn("can't find netport or fiber board param  in device! slot={}, boardType={}", staged.slot,
                     staged.boardType);
        return;
    }
    for (size_t i = 0; i < staged.ports.size(); ++i) {
        const SStaged::Netport& p = staged.ports[i];
        // By the port index each entry names, as the writer lists the net
        // ports: on a fiber board they sit behind its fiber ports.
        CNetportSimulator* netport = board->getNetportByPortIdx(p.portIdx);
        if (!netport) {
            spdlog::warn("can't find netport  port param ! slot={}, boardType={}, videoIdx={}", staged.slot,
                         staged.boardType, i);
            continue;
        }
        netport->setNetportArea(mergedArea(p.area, netport->getNetportArea()));
        netport->setBackup(p.backup);
        if (p.bright) netport->setBright(*p.bright);
        // The length is that of the whole array, so the zeros behind the decoded entries are
        // handed over too.
        netport->setComplexLayout(p.layout.rcvCardCnt, p.layout.entries, static_cast<uint16_t>(kLayoutBytes));
    }
    spdlog::debug("LoadOutputBoardInfo");
}
