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

constexpr size_t kRcvCardEntryBytes = 10;
constexpr size_t kLayoutBytes = sizeof(tagSRcvCardLayout::entries);

Json areaToJson(const tagSNetportArea& a) {
    return Json{{"netportArea_x", uint64_t(a.x)},
                {"netportArea_y", uint64_t(a.y)},
                {"netportArea_width", uint64_t(a.width)},
                {"netportArea_height", uint64_t(a.height)}};
}

// The four values of the area (0 when absent); the byte the document does
// not carry keeps the port's value.
tagSNetportArea areaFromJson(Json& element, const tagSNetportArea& current) {
    tagSNetportArea a = current;
    a.x = a.y = a.width = a.height = 0;
    if (Json* o = B::member(element, "netportArea")) {
        a.x = B::getInt<uint32_t>(*o, "netportArea_x");
        a.y = B::getInt<uint32_t>(*o, "netportArea_y");
        a.width = B::getInt<uint32_t>(*o, "netportArea_width");
        a.height = B::getInt<uint32_t>(*o, "netportArea_height");
        spdlog::debug("LoadOutputBoardPortArea");
    }
    return a;
}

}  // namespace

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
    if (!sim->getVideoOutputBoard(m_slot, m_boardType, true)) {
        spdlog::error("can't find video output board slot={}, boardType={}", m_slot, m_boardType);
        return;
    }
    info.clear();
    info["boardHeader"] = boardHeaderToJson(m_slot, m_boardType);
    // The board's ports in video-index order.
    for (unsigned idx = 0; idx <= 0xFF; ++idx) {
        CVideoOutputPortSimulator* port = sim->getVideoOutputPort(m_slot, m_boardType, uint8_t(idx), false);
        if (!port) continue;
        info["videoInfo"].push_back(Json{{"videoType", int64_t(port->getVideoType())},
                                         {"videoBrightColor", Json{{"videoBC_bright", uint64_t(port->getBright())}}},
                                         {"netportArea", areaToJson(port->getNetportArea())}});
    }
}

void CStoreOutputBoardParam::saveLedLayout(Json& info) {
    COutputBoardSimulator* board = CDeviceSimulator::getInstance()->getOutputBoard(m_slot, m_boardType, true);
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
        B::bytesToText(layout.entries, kLayoutBytes, connection);
        info["portInfo"].push_back(
            Json{{"port", Json{{"port_fobIdx", uint64_t(port->getFobIdx())}, {"port_portIdx", uint64_t(port->getPortIdx())}}},
                 {"netportArea", areaToJson(port->getNetportArea())},
                 {"netportBackup", uint64_t(port->isBackup() ? 1 : 0)},
                 {"netportComplexLayout", Json{{"netportComplexLayout_rcvCardCnt", uint64_t(layout.rcvCardCnt)},
                                               {"netportComplexLayout_connection", connection}}}});
    }
}

bool CStoreOutputBoardParam::loadParam(Json& document) {
    if (document.is_null()) return false;
    Json* info = member(document, "outputBoardInfo");
    if (!info) return false;
    if (!readBoardHeader(*info, m_slot, m_boardType)) return false;
    spdlog::debug("LoadOutputBoardHeader");

    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    if (sim->getVideoOutputBoard(m_slot, m_boardType, false)) {
        loadVideoInfo(*info);
    } else if (sim->getLedOutputBoard(m_slot, m_boardType, false)) {
        loadPortInfo(*info);
    } else {
        spdlog::error("load output board set unknow slot={}, boardType={}!", m_slot, m_boardType);
    }
    return true;
}

void CStoreOutputBoardParam::loadVideoInfo(Json& info) {
    Json* list = member(info, "videoInfo");
    if (!list || !list->is_array()) return;
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    if (!sim->getVideoOutputBoard(m_slot, m_boardType, true)) {
        spdlog::warn("can't find video board param  in device! slot={}, boardType={}", m_slot, m_boardType);
        return;
    }
    for (size_t i = 0; i < list->size(); ++i) {
        Json& e = (*list)[i];
        const uint8_t videoType = getEnum<uint8_t>(e, "videoType");
        if (member(e, "videoType")) spdlog::debug("LoadVobVideoType");
        uint16_t bright = 0;
        if (Json* bc = member(e, "videoBrightColor")) {
            bright = getInt<uint16_t>(*bc, "videoBC_bright");
            spdlog::debug("LoadVobVideoColorBright");
        }
        CVideoOutputPortSimulator* port =
            i <= 0xFF ? sim->getVideoOutputPort(m_slot, m_boardType, uint8_t(i), true) : nullptr;
        const tagSNetportArea area = areaFromJson(e, port ? port->getNetportArea() : tagSNetportArea{});
        if (!port || port->getVideoType() != videoType) continue;
        port->setBright(bright);
        port->setNetportArea(area);
    }
    spdlog::debug("LoadVobVideoInfo");
}

void CStoreOutputBoardParam::loadPortInfo(Json& info) {
    Json* list = member(info, "portInfo");
    if (!list || !list->is_array()) return;
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    if (!sim->getLedOutputBoard(m_slot, m_boardType, true)) {
        spdlog::warn("can't find netport or fiber board param  in device! slot={}, boardType={}", m_slot, m_boardType);
        return;
    }
    for (size_t i = 0; i < list->size(); ++i) {
        Json& e = (*list)[i];
        uint16_t portIdx = 0;
        if (Json* port = member(e, "port")) {
            getInt<uint16_t>(*port, "port_fobIdx");  // read, not used
            portIdx = getInt<uint16_t>(*port, "port_portIdx");
            spdlog::debug("LoadOutputBoardPortIdx");
        }
        CNetportSimulator* netport = i <= 0xFF ? sim->getNetport(m_slot, m_boardType, uint8_t(i), true) : nullptr;
        const tagSNetportArea area = areaFromJson(e, netport ? netport->getNetportArea() : tagSNetportArea{});
        uint8_t backup = 0;
        if (Json* v = member(e, "netportBackup")) {
            backup = readInt<uint8_t>(*v);
            spdlog::debug("LoadOutputBoardPortBackup");
        }
        tagSRcvCardLayout layout{};
        if (Json* complex = member(e, "netportComplexLayout")) {
            layout.rcvCardCnt = getInt<uint16_t>(*complex, "netportComplexLayout_rcvCardCnt");
            const uint32_t length =
                static_cast<uint32_t>(std::min<size_t>(size_t(layout.rcvCardCnt) * kRcvCardEntryBytes, kLayoutBytes));
            if (Json* connection = member(*complex, "netportComplexLayout_connection")) {
                textToBytes(layout.entries, length, connection->get<std::string>());
            }
            spdlog::debug("LoadOutputBoardPortComplexLayout");
        }
        if (!netport || !netport->isPortIdx(portIdx)) {
            spdlog::warn("can't find netport  port param ! slot={}, boardType={}, videoIdx={}", m_slot, m_boardType,
                         i);
            continue;
        }
        netport->setNetportArea(area);
        netport->setBackup(backup);
        netport->setComplexLayout(layout.rcvCardCnt, layout.entries, static_cast<uint16_t>(kLayoutBytes));
    }
    spdlog::debug("LoadOutputBoardInfo");
}
