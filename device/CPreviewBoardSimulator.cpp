/*
 * Models the preview board: it owns its video output ports and works out what the preview shows
 * from the device's input boards. Both layouts start from collectShownPorts, whose sorted order
 * decides an entry's position and so its place on the canvas. calPreviewSourceInfo goes over the
 * input ports separately and adds size, rate, format and the output groups that use them. These
 * calculations read the device's current state on each call and store nothing in the board, so
 * their results are snapshots.
 */
#include "device/CPreviewBoardSimulator.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/LogRateLimit.h"
#include "device/BoardTypes.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/COutputGroup.h"

namespace {

bool isPgmPvw(uint8_t portType) { return portType == 0x40 || portType == 0x41; }

// A lower rank is shown earlier; -1 marks a port type that is left out of the layouts.
int shownPriority(uint8_t portType) {
    switch (portType) {
        case 0x40: return 0;
        case 0x41: return 1;
        case 0x22: return 2;
        case 0x20: return 3;
        default: return -1;
    }
}

uint16_t truncRate(float v) {
    // Written as a negated test so that NaN also gives 0. Together with the upper limit it keeps
    // the cast in range, since converting a float that does not fit is undefined. Fractions are
    // dropped: 59.9 becomes 59.
    if (!(v > 0.0f)) return 0;
    if (v >= 65535.0f) return 65535;
    return static_cast<uint16_t>(v);
}

// The port must belong to an input board, as the pointer is used unchecked. Geometry and signal
// flag start at zero for the caller to fill in.
tagSPreviewLayoutEntry layoutEntry(const CInputPortSimulator* port, uint8_t position) {
    tagSPreviewLayoutEntry e{};
    const CInputBoardSimulator* board = port->getInputBoard();
    e.slot = board->getSlot();
    e.boardType = board->getBoardType();
    e.videoType = port->getPortType();
    e.videoIdx = port->getPortIdx();
    e.position = position;
    return e;
}

void setGeometry(tagSPreviewLayoutEntry& e, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    e.x = x;
    e.y = y;
    e.width = w;
    e.height = h;
}

}  // namespace

CPreviewBoardSimulator::CPreviewBoardSimulator(uint16_t slot, uint8_t boardType, uint8_t boardSet, uint32_t valid) {
    updateBoardInfo(slot, boardType, boardSet, valid);
    // Only a board created for slot 0xC0 starts enabled.
    m_disabled = slot != 0xC0;
    addChipListEntry(0, 2, 3);
    addVideoOutputPort(0xB0, 0);
}

// The sequence number is the port count before the insertion, so ports are numbered from 0 in
// order of creation. The returned pointer survives later additions, because the vector moves the
// owning pointers and not the ports.
CVideoOutputPortSimulator* CPreviewBoardSimulator::addVideoOutputPort(uint8_t videoType, uint8_t videoIdx) {
    m_ports.push_back(std::make_unique<CVideoOutputPortSimulator>(videoType, videoIdx,
                                                                  static_cast<uint16_t>(m_ports.size()), this));
    return m_ports.back().get();
}

CVideoOutputPortSimulator* CPreviewBoardSimulator::getOutputPort(uint8_t videoIdx) const {
    for (const auto& p : m_ports)
        if (p->isVideoIdx(videoIdx)) return p.get();
    return nullptr;
}

std::vector<COutputPortSimulator*> CPreviewBoardSimulator::getOutputPorts() const {
    std::vector<COutputPortSimulator*> out;
    for (const auto& p : m_ports) out.push_back(p.get());
    return out;
}

std::vector<CVideoOutputPortSimulator*> CPreviewBoardSimulator::getVideoOutputPorts() const {
    std::vector<CVideoOutputPortSimulator*> out;
    for (const auto& p : m_ports) out.push_back(p.get());
    return out;
}

int CPreviewBoardSimulator::setEchoEnable(uint8_t v) {
    if (m_echoEnable == v) return 0;
    m_echoEnable = v;
    return 1;
}

int CPreviewBoardSimulator::setWebPlayEnable(uint8_t v) {
    if (m_webPlayEnable == v) return 0;
    m_webPlayEnable = v;
    return 1;
}

// Reports 1 even when the ports already held the defaults. The connection word is not reset.
int CPreviewBoardSimulator::resetPreviewPortParam() {
    for (const auto& p : m_ports) {
        p->setPreviewDisplayInfo({});
        p->setPreviewLoadPresetInfo({});
    }
    return 1;
}

int CPreviewBoardSimulator::updateVideoInfo() {
    spdlog::debug("{} bConnection ={}", "updateVideoInfo", 0);
    CVideoOutputPortSimulator* port = getOutputPort(0);
    if (!port) port = addVideoOutputPort(0xB0, 0);
    // The interface kind goes into bits 8-15 and the low byte stays zero, so kind 3 is stored as
    // 0x300. The result is 1 only if the word differs from the stored one.
    return port->setConnectInfo(uint64_t(getPortInterfaceKind(0xC0, 0xB0, false)) << 8);
}

std::vector<CInputPortSimulator*> CPreviewBoardSimulator::collectShownPorts() const {
    std::vector<CInputPortSimulator*> ports;
    for (CInputBoardSimulator* board : CDeviceSimulator::getInstance()->getInputBoardList(true)) {
        if (board->getBoardType() != Board_MixVideoBoardIn) continue;
        for (CInputPortSimulator* p : board->getInputPorts())
            if (shownPriority(p->getPortType()) >= 0) ports.push_back(p);
    }
    // The stable sort keeps board and port order within one rank, so positions do not move between
    // calls while the lists stay the same. Types 0x20, 0x41, 0x22, 0x40 come out as 0x40, 0x41,
    // 0x22, 0x20. Types without a rank must be filtered out before this, or their -1 would put
    // them first.
    std::stable_sort(ports.begin(), ports.end(), [](const CInputPortSimulator* a, const CInputPortSimulator* b) {
        return shownPriority(a->getPortType()) < shownPriority(b->getPortType());
    });
    return ports;
}

std::vector<tagSPreviewLayoutEntry> CPreviewBoardSimulator::calPreviewLayout(bool origin) const {
    return origin ? calPreviewOriginLayout() : calPreviewInternalSourceLayout();
}

std::vector<tagSPreviewLayoutEntry> CPreviewBoardSimulator::calPreviewOriginLayout() const {
    // Fixed places on a 4096 x 2160 canvas; positions from 6 on are not shown.
    static const uint16_t kPlaces[6][4] = {{0, 0, 2048, 1080},    {0, 1080, 2048, 1080},
                                           {2048, 0, 1024, 540},  {3072, 0, 1024, 540},
                                           {2048, 540, 1024, 540}, {3072, 540, 1024, 540}};
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    std::vector<tagSPreviewLayoutEntry> out;
    const auto ports = collectShownPorts();
    for (size_t pos = 0; pos < ports.size(); ++pos) {
        tagSPreviewLayoutEntry e = layoutEntry(ports[pos], static_cast<uint8_t>(pos));
        // Later positions are still returned, with zero geometry, so the caller gets an entry for
        // each collected port.
        if (pos < 6) setGeometry(e, kPlaces[pos][0], kPlaces[pos][1], kPlaces[pos][2], kPlaces[pos][3]);
        // The first two positions count as having a signal without a check; this goes by position,
        // not by port type.
        e.hasSignal = pos < 2 ? 1 : (helper->hasInputPortSignal(ports[pos]) ? 1 : 0);
        ZELVO_LOG_LIMITED(spdlog::level::info, "{} slot {:x} boardType {:x} videoType {:x} videoIdx {:x}",
                          "calPreviewOriginLayout", +e.slot, +e.boardType, +e.videoType, +e.videoIdx);
        ZELVO_LOG_LIMITED(spdlog::level::info, "x {} y {} width {} height {}", +e.x, +e.y, +e.width, +e.height);
        out.push_back(e);
    }
    return out;
}

std::vector<tagSPreviewLayoutEntry> CPreviewBoardSimulator::calPreviewInternalSourceLayout() const {
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    std::vector<tagSPreviewLayoutEntry> out;
    const auto ports = collectShownPorts();
    for (size_t pos = 0; pos < ports.size(); ++pos) {
        // Skipped ports still use up their position. With 0x40 and 0x41 in front, the first source
        // after them has position 2 and lands at the top of the side column.
        if (ports[pos]->getPortType() == 0x41) continue;
        tagSPreviewLayoutEntry e = layoutEntry(ports[pos], static_cast<uint8_t>(pos));
        if (pos < 2) {
            setGeometry(e, 0, 0, 3136, 2088);
            e.hasSignal = 1;
        } else {
            // The side column starts where the main picture ends, and 3136 + 960 fills the 4096
            // width. Places repeat after five: position 2 gives y 0, position 6 gives 2160,
            // position 7 gives 0 again, so entries five apart share a place.
            setGeometry(e, 3136, static_cast<uint16_t>(((pos - 2) % 5) * 540), 960, 540);
            e.hasSignal = helper->hasInputPortSignal(ports[pos]) ? 1 : 0;
        }
        out.push_back(e);
    }
    return out;
}

// Lists the ports of the input boards whether or not they have a signal; what cannot be determined
// stays zero.
std::vector<tagSPreviewSourceEntry> CPreviewBoardSimulator::calPreviewSourceInfo() const {
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    std::vector<tagSPreviewSourceEntry> out;
    for (CInputBoardSimulator* board : sim->getInputBoardList(true)) {
        for (CInputPortSimulator* port : board->getInputPorts()) {
            tagSPreviewSourceEntry e{};
            e.slot = board->getSlot();
            e.boardType = board->getBoardType();
            e.portType = port->getPortType();
            e.portIdx = port->getPortIdx();
            if (isPgmPvw(port->getPortType())) {
                e.kind = 9;
                // These ports carry no input signal data of their own here: size, rate and format
                // come from output group 0. Without that group just the identity and kind are
                // reported.
                if (COutputGroup* group0 = helper->getOutputGroup(0)) {
                    const tagSOGCanvasInfo canvas = group0->getCanvasInfo();
                    const tagSOGVsyncInfo vsync = group0->getVsyncInfo();
                    e.width = static_cast<uint16_t>(canvas.width);
                    e.height = static_cast<uint16_t>(canvas.height);
                    const bool deviceRefWithoutSync =
                        vsync.currentSource == 1 && helper->getProcessorParam().getFpgaVsyncInfo().flag == 0;
                    // The rate is multiplied by 100 before truncation, so 50.0 becomes 5000; the
                    // signal rates further down go in unscaled.
                    e.rate = deviceRefWithoutSync ? 0 : truncRate(vsync.currentRate * 100.0f);
                    e.format = group0->getBitWidth();
                    e.vsyncSource = vsync.currentSource;
                    e.vsyncSlot = vsync.currentVideo.slot;
                    e.vsyncBoardType = vsync.currentVideo.boardType;
                    e.vsyncVideoType = vsync.currentVideo.videoType;
                    e.vsyncVideoIdx = vsync.currentVideo.videoIdx;
                }
                out.push_back(e);
                // Leaves before the group lookup below, so outputGroups stays 0 for these ports.
                continue;
            }
            e.kind = 7;
            const CVideoSource* vs = port->getVideoSource();
            // Without a source or signal the size, rate and format stay zero, but the entry still
            // gets its kind and output groups.
            if (vs && helper->hasInputPortSignal(port)) {
                const tagSSignalInfo s = vs->getSignalInfo();
                e.width = s.width;
                e.height = s.height;
                e.rate = truncRate(s.frameRate);
                e.format = s.signalFlags & 3;
                // Set when bit 2 or bit 3 of the state is on: 0x04 gives 1, 0x03 gives 0.
                e.stateFlag = (vs->getSignalState() & 0x0C) ? 1 : 0;
                if (port->getPortType() == 0x25) {
                    // A mosaic takes rate and format from its first live item.
                    const tagSVideoMosaicInfo mosaic = vs->getMosaic();
                    // Mosaics with 4 rows or 4 columns, and 2 x 2 ones, do not fall back to a
                    // hot-backup partner; a 1 x 2 mosaic does.
                    const bool noPartners = mosaic.rows == 4 || mosaic.cols == 4 || (mosaic.rows == 2 && mosaic.cols == 2);
                    for (const tagSVideoMosaicItem& item : mosaic.items) {
                        CInputPortSimulator* itemPort =
                            sim->getInputPort(item.video.slot, item.video.boardType, item.video.videoIdx, true);
                        // An item without a port or video source is passed over before its partner
                        // is considered.
                        if (!itemPort || !itemPort->getVideoSource()) continue;
                        const CInputPortSimulator* source = nullptr;
                        if (helper->hasInputPortSignal(itemPort)) {
                            source = itemPort;
                        } else if (!noPartners && helper->isVideoInHotBackup(item.video)) {
                            tagSVideoId partner{};
                            if (helper->getHotBackupPartner(item.video, partner)) {
                                CInputPortSimulator* pp =
                                    sim->getInputPort(partner.slot, partner.boardType, partner.videoIdx, true);
                                // The partner stands in only if it has a video source and a signal
                                // itself; otherwise the search goes on with the next item.
                                if (pp && pp->getVideoSource() && helper->hasInputPortSignal(pp)) source = pp;
                            }
                        }
                        if (!source) continue;
                        const tagSSignalInfo ss = source->getVideoSource()->getSignalInfo();
                        // Replaces just rate and format; width and height remain those of the
                        // mosaic's own signal. If no item is live, the values set above stand.
                        e.rate = truncRate(ss.frameRate);
                        e.format = ss.signalFlags & 3;
                        break;
                    }
                }
            }
            for (COutputGroup* g : helper->getOutputGroupsUsingInputPort(port))
                if (g->getGroupIdx() < 32) e.outputGroups |= 1u << g->getGroupIdx();
            out.push_back(e);
        }
    }
    return out;
}
