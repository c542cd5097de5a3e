/*
 * Keeps the ports of LED output boards in step with the answers the boards send, and finds those
 * ports by index for the rest of the model. parseBoardAnswer takes port counts and link bits out
 * of an answer, adds the ports it cannot find and then sets the status of the ports named. When a
 * plug answer describes other ports than those held, the port vector is swapped out and rebuilt,
 * and settings move from the former ports by port index. The former ports are destroyed when that
 * method returns, so a raw pointer got from a lookup must not be kept across an answer.
 */
#include "device/COutputBoardSimulator.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <vector>

#include "device/BoardTypes.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CMainBoardSimulator.h"
#include "device/COutputGroup.h"

namespace {

// A port made while running takes the device's switch of every output port,
// as a start gives it to every port it finds.
void takeDevicePortSwitch(COutputPortSimulator& port) {
    port.setDisable(CDeviceSimulatorHelper::getInstance()->getProcessorParam().getOutputPortsDisabled());
}

// Ports made while running that took no former port's settings join the
// group a start binds the output ports to, as its load binds them (at
// power-on the load binds every port anew).
void takeStartBinding(const std::vector<COutputPortSimulator*>& made) {
    if (made.empty()) return;
    if (COutputGroup* group = CDeviceSimulatorHelper::getInstance()->getPortBindingGroup())
        group->bindOutputPorts(made);
}

}  // namespace

COutputBoardSimulator::COutputBoardSimulator(uint16_t slot, uint16_t fpgaSlot, uint8_t boardType, uint8_t fpgaIdx,
                                             uint8_t boardSet, uint32_t valid, uint8_t embedded,
                                             uint16_t hostBoard) {
    initBoardInfo(slot, fpgaSlot, boardType, fpgaIdx, boardSet, valid, embedded, hostBoard);
    // A board starts enabled, and stays so while there is no main board to give a slot range. With
    // one, a slot outside the output range disables it; both end slots count as inside.
    m_disabled = 0;
    if (CMainBoardSimulator* main = CDeviceSimulator::getInstance()->getMainBoard(true)) {
        const tagSBoardSlotInfo info = main->getBoardSlotInfo();
        const bool inRange = slot >= info.outputBoardSlotStartFpga && slot <= info.outputBoardSlotEndFpga;
        // Sections of the main board are addressed through it.
        if (!inRange && !(embedded && hostBoard == 0xF0)) m_disabled = 1;
    }
}

// Null when no port belongs to a group. On a fiber board getOutputPorts lists net ports, so a
// group held by a fiber port itself is not seen.
COutputGroup* COutputBoardSimulator::getOutputGroup() const {
    for (COutputPortSimulator* p : getOutputPorts())
        if (p->getOutputGroup()) return p->getOutputGroup();
    return nullptr;
}

nlohmann::json COutputBoardSimulator::dumpPorts(const char* name) const {
    nlohmann::json ports = nlohmann::json::array();
    for (COutputPortSimulator* p : getOutputPorts()) ports.push_back(p->dumpToJson());
    return {{"name", name}, {"output_ports", ports}};
}

// Net-port board.

CNetportSimulator* CNetportBoardSimulator::getNetportByVideoIdx(uint8_t videoIdx) const {
    for (const auto& p : m_ports)
        if (p->isVideoIdx(videoIdx)) return p.get();
    return nullptr;
}

CNetportSimulator* CNetportBoardSimulator::getNetportByPortIdx(uint16_t portIdx) const {
    for (const auto& p : m_ports)
        if (p->isPortIdx(portIdx)) return p.get();
    return nullptr;
}

std::vector<COutputPortSimulator*> CNetportBoardSimulator::getOutputPorts() const {
    std::vector<COutputPortSimulator*> out;
    for (const auto& p : m_ports) out.push_back(p.get());
    return out;
}

std::vector<CNetportSimulator*> CNetportBoardSimulator::getNetports() const {
    std::vector<CNetportSimulator*> out;
    for (const auto& p : m_ports) out.push_back(p.get());
    return out;
}

// The sequence number is the vector's size before the push, so the first port gets 0. The board
// owns the port; the returned pointer stays good while the vector grows, because only the
// unique_ptr moves.
CNetportSimulator* CNetportBoardSimulator::addNetport(uint8_t videoType, uint8_t videoIdx, uint16_t fobIdx,
                                                      uint16_t portIdx) {
    auto port = std::make_unique<CNetportSimulator>(videoType, videoIdx, static_cast<uint16_t>(m_ports.size()), this,
                                                    fobIdx, portIdx);
    port->resetNetportParam(false);
    takeDevicePortSwitch(*port);
    m_ports.push_back(std::move(port));
    return m_ports.back().get();
}

// Nonzero when a port's status changed or the ports were rebuilt, else 0. An answer of another
// board type or chip is left alone.
int CNetportBoardSimulator::parseBoardAnswer(const tagSBoardAnswer& a) {
    if (a.boardType != Board_RJ45x20Netport || a.chipIdx != 0) return 0;
    if (!CDeviceSimulator::getInstance()->getMainBoard(true)) return 0;
    struct Group {
        size_t countOff, selectorOff, linkOff;
        uint16_t firstIdx;
    };
    static constexpr Group kGroups[] = {{32, 36, 38, 0}, {64, 68, 70, 2}};
    // The port indexes the answer names, in the order a new board makes them.
    std::vector<uint16_t> named;
    // With counts 2 and 3 this gives 0, 1, 2, 3, 4. With counts 3 and 2 both groups name index 2,
    // which is kept once: 0, 1, 2, 3.
    for (const Group& g : kGroups)
        for (uint16_t i = 0; i < a.u8(g.countOff); ++i) {
            const uint16_t portIdx = static_cast<uint16_t>(i + g.firstIdx);
            if (std::find(named.begin(), named.end(), portIdx) == named.end()) named.push_back(portIdx);
        }
    std::vector<uint16_t> held;
    for (const auto& p : m_ports) held.push_back(p->getPortIdx());
    // Another board plugged in while running gets the ports a new one gets,
    // with the settings of those whose index it still has.
    std::vector<std::unique_ptr<CNetportSimulator>> former;
    // An answer that names no port does not drop the ports held. The comparison includes the
    // order. After the swap m_ports is empty, so the loop below makes the ports anew, while former
    // keeps the old ones alive until their settings are taken.
    if (isPlugAnswer() && !named.empty() && held != named) former.swap(m_ports);
    int changed = former.empty() ? 0 : 1;
    std::vector<COutputPortSimulator*> made;
    for (const Group& g : kGroups) {
        const uint8_t count = a.u8(g.countOff);
        const uint8_t kind = getPortInterfaceKind(0x84, 0x82, a.u16(g.selectorOff) != 1);
        const uint16_t links = a.u16(g.linkOff);
        for (uint16_t i = 0; i < count; ++i) {
            const uint16_t portIdx = static_cast<uint16_t>(i + g.firstIdx);
            CNetportSimulator* port = getNetportByPortIdx(portIdx);
            if (!port) made.push_back(port = addNetport(0x82, static_cast<uint8_t>(portIdx), 0, portIdx));
            // The link word has bits for 16 ports; later ones read as no link. Links 0x0005 gives
            // link 1 to ports 0 and 2 of the group.
            const uint8_t link = i < 16 ? (links >> i) & 1 : 0;
            changed |= port->setNetportStatus({{0, 0, kind, link, 0}});
        }
    }
    // Runs after the new ports exist, since it looks them up by index. A port that takes former
    // settings leaves made, so takeStartBinding does not put it in the start group.
    for (const auto& old : former)
        if (CNetportSimulator* port = getNetportByPortIdx(old->getPortIdx())) {
            port->takeSettingsOf(*old);
            std::erase(made, port);
        }
    takeStartBinding(made);
    return changed;
}

// Fiber board.

size_t CFiberBoardSimulator::getNetportCount() const {
    // Counts net ports behind backup fiber ports too, so it can be larger than the list
    // getNetports returns.
    size_t n = 0;
    for (const auto& f : m_ports) n += f->getNetportCount();
    return n;
}

CNetportSimulator* CFiberBoardSimulator::getNetportByVideoIdx(uint8_t videoIdx) const {
    for (const auto& f : m_ports)
        if (CNetportSimulator* p = f->findNetportByVideoIdx(videoIdx)) return p;
    return nullptr;
}

CNetportSimulator* CFiberBoardSimulator::getNetportByPortIdx(uint16_t portIdx) const {
    for (const auto& f : m_ports)
        if (CNetportSimulator* p = f->findNetportByPortIdx(portIdx)) return p;
    return nullptr;
}

std::vector<COutputPortSimulator*> CFiberBoardSimulator::getOutputPorts() const {
    std::vector<COutputPortSimulator*> out;
    for (const auto& f : m_ports)
        for (CNetportSimulator* p : f->getNetports()) out.push_back(p);
    return out;
}

std::vector<CNetportSimulator*> CFiberBoardSimulator::getNetports() const {
    std::vector<CNetportSimulator*> out;
    for (const auto& f : m_ports) {
        if (f->isBackup()) continue;
        for (CNetportSimulator* p : f->getNetports()) out.push_back(p);
    }
    return out;
}

size_t CFiberBoardSimulator::getNetportCountPerFiberPort() const {
    return m_ports.empty() ? 0 : m_ports.front()->getNetportCount();
}

COutputPortSimulator* CFiberBoardSimulator::findPortByVideoIdx(uint8_t videoIdx) const {
    for (const auto& f : m_ports)
        if (f->isVideoIdx(videoIdx)) return f.get();
    return nullptr;
}

CFiberPortSimulator* CFiberBoardSimulator::addFiberPort(uint8_t videoType, uint8_t videoIdx, uint16_t portIdx,
                                                        uint8_t firstNetportVideoIdx, uint16_t firstNetportPortIdx,
                                                        uint16_t firstNetportPortSeq, uint8_t netportCount) {
    m_ports.push_back(std::make_unique<CFiberPortSimulator>(videoType, videoIdx,
                                                            static_cast<uint16_t>(m_ports.size()), this, portIdx,
                                                            firstNetportVideoIdx, firstNetportPortIdx,
                                                            firstNetportPortSeq, netportCount));
    takeDevicePortSwitch(*m_ports.back());
    // The net ports come with the fiber port's construction and need the device's switch as well.
    for (CNetportSimulator* net : m_ports.back()->getNetports()) takeDevicePortSwitch(*net);
    return m_ports.back().get();
}

// Must follow the same arithmetic as parseBoardAnswer, or a plug answer of an unchanged board
// would rebuild its ports. For 2 fiber ports of 8 net ports at position 1 it expects fiber indexes
// 2 and 3, whose first net ports are 8 and 16. Of each fiber's net ports, only the count and the
// first index are checked.
bool CFiberBoardSimulator::holdsLayout(uint8_t fibers, uint16_t position, uint8_t netports) const {
    if (m_ports.size() != fibers) return false;
    for (uint8_t i = 0; i < fibers; ++i) {
        const CFiberPortSimulator& fiber = *m_ports[i];
        const std::vector<CNetportSimulator*> nets = fiber.getNetports();
        if (!fiber.isPortIdx(static_cast<uint16_t>(fibers * position + i)) || nets.size() != netports) return false;
        if (netports && !nets.front()->isPortIdx(static_cast<uint16_t>(position * netports + netports * i)))
            return false;
    }
    return true;
}

std::vector<CFiberPortSimulator*> CFiberBoardSimulator::getFiberPorts() const {
    std::vector<CFiberPortSimulator*> out;
    for (const auto& f : m_ports) out.push_back(f.get());
    return out;
}

int CFiberBoardSimulator::parseBoardAnswer(const tagSBoardAnswer& a) {
    if (a.boardType != Board_FIBERx6_2x1GOUT || a.chipIdx != 0) return 0;
    CMainBoardSimulator* main = CDeviceSimulator::getInstance()->getMainBoard(true);
    if (!main) return 0;
    const uint8_t f = a.u8(32);
    if (f > kMaxFiberPorts) {
        spdlog::error("光纤端口数量大于最大数量 {}", kMaxFiberPorts);
        return 0;
    }
    if (f == 0) return 0;
    const uint16_t d = static_cast<uint16_t>(a.slot - main->getBoardSlotInfo().outputBoardSlotStartFpga);
    const uint8_t n = a.u8(36);
    uint32_t base = uint32_t(d) * n;
    // Another board plugged in while running (another count of fiber ports
    // or of net ports a fiber) gets the ports a power-on gives it, with the
    // settings of those whose index it still has, as its document keeps them.
    std::vector<std::unique_ptr<CFiberPortSimulator>> former;
    if (isPlugAnswer() && !holdsLayout(f, d, n)) former.swap(m_ports);
    int changed = former.empty() ? 0 : 1;
    std::vector<COutputPortSimulator*> made;
    for (uint8_t i = 0; i < f; ++i) {
        const uint16_t key = static_cast<uint16_t>(f * d + i);
        CFiberPortSimulator* fiber = nullptr;
        for (const auto& p : m_ports)
            if (p->isPortIdx(key)) {
                fiber = p.get();
                break;
            }
        if (!fiber) {
            // The video index and sequence number of the first net port count within the board (n
            // * i), while its port index starts at base, which also covers the board's position.
            fiber = addFiberPort(0x81, i, key, static_cast<uint8_t>(n * i), static_cast<uint16_t>(base),
                                 static_cast<uint16_t>(n * i), n);
            // Output groups bind net ports, so the fiber port itself is not listed.
            for (CNetportSimulator* net : fiber->getNetports()) made.push_back(net);
        }
        // Two bytes a fiber port: bit 0 of the first is its own link, the second holds the links
        // of its net ports. Fiber 1 uses bytes 40 and 41.
        const uint8_t fiberLink = a.u8(38 + 2 * size_t(i)) & 1;
        changed |= fiber->setFiberStatus({{0x82, n, getPortInterfaceKind(0x9A, 0x81, false), fiberLink, 0}});
        const uint8_t netLinks = a.u8(39 + 2 * size_t(i));
        for (uint16_t j = 0; j < n; ++j) {
            CNetportSimulator* net = fiber->findNetportByPortIdx(static_cast<uint16_t>(base + j));
            // A fiber port kept from before may hold fewer net ports than the answer counts.
            if (!net) continue;
            const uint8_t link = j < 8 ? (netLinks >> j) & 1 : 0;
            changed |= net->setNetportStatus({{0, 0, getPortInterfaceKind(0x9A, 0x82, false), link, 0}});
        }
        base += n;
    }
    // Net ports are matched over the whole board, not fiber by fiber. At position 0, going from 8
    // net ports a fiber to 4, the former net port 4 sat behind fiber 0 and its settings go to net
    // port 4 behind fiber 1.
    for (const auto& old : former) {
        for (const auto& fiber : m_ports)
            if (fiber->getPortIdx() == old->getPortIdx()) fiber->takeSettingsOf(*old);
        for (const CNetportSimulator* net : old->getNetports())
            if (CNetportSimulator* port = getNetportByPortIdx(net->getPortIdx())) {
                port->takeSettingsOf(*net);
                std::erase(made, port);
            }
    }
    takeStartBinding(made);
    return changed;
}
