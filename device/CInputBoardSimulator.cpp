/*
 * Turns the answers of an input board into ports and their signal information. parseBoardAnswer
 * picks a parser by board type and chip index; the parser checks the port count and, for each
 * entry it accepts, gets a port from findOrCreatePort and writes the decoded signal to its video
 * source. For boards that name all their ports, a plug answer first empties m_ports through
 * setPortsAside, and ports named again are taken back with their state. parseBoardAnswer must then
 * clear both holding lists, since what is still set aside at that point is dropped.
 */
#include "device/CInputBoardSimulator.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "device/BoardTypes.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CMainBoardSimulator.h"

namespace {

// Sections of the main board are addressed through it, whatever the slot
// ranges say.
bool isMainBoardSection(uint8_t embedded, uint16_t hostBoard) { return embedded && hostBoard == 0xF0; }

// The input kinds of the input section's first and second port entries.
bool isFirstKind(uint8_t portType) { return portType == 0x22 || portType == 0x12; }
// Shares no value with isFirstKind, so an entry of the mixed board can pass only one of the two
// loops that parse it.
bool isSecondKind(uint8_t portType) { return portType == 0x11 || portType == 0x20 || portType == 0x23; }

// Whether the answers of a board of `boardType` carry inputs of `portType`:
// the fixed PGM and PVW inputs that start-up adds to the input section are
// in none of them.
bool answerCarries(uint8_t boardType, uint8_t portType) {
    if (boardType == Board_MixVideoBoardIn) return isFirstKind(portType) || isSecondKind(portType);
    return true;
}

}  // namespace

// The board is enabled when no usable main board exists to give a slot range; otherwise a slot
// outside the range, whose both ends are included, disables it unless it is a section of the main
// board.
CInputBoardSimulator::CInputBoardSimulator(uint16_t slot, uint16_t fpgaSlot, uint8_t boardType, uint8_t fpgaIdx,
                                           uint8_t boardSet, uint32_t valid, uint8_t embedded, uint16_t hostBoard) {
    initBoardInfo(slot, fpgaSlot, boardType, fpgaIdx, boardSet, valid, embedded, hostBoard);
    m_disabled = 0;
    if (CMainBoardSimulator* main = CDeviceSimulator::getInstance()->getMainBoard(true)) {
        const tagSBoardSlotInfo info = main->getBoardSlotInfo();
        const bool inRange = slot >= info.inputBoardSlotStartFpga && slot <= info.inputBoardSlotEndFpga;
        if (!inRange && !isMainBoardSection(embedded, hostBoard)) m_disabled = 1;
    }
}

nlohmann::json CInputBoardSimulator::dumpToJson() const {
    // Made an array explicitly so that a board without ports dumps an empty list, not null.
    nlohmann::json ports = nlohmann::json::array();
    for (const auto& p : m_ports) ports.push_back(p->dumpToJson());
    return {{"name", "Input Boards"}, {"input_ports", ports}};
}

// The board keeps ownership; the returned pointer is good only until a plug answer replaces or
// drops the port.
CInputPortSimulator* CInputBoardSimulator::addInputPort(uint8_t portType, uint8_t portIdx, uint8_t fpgaPortIdx) {
    m_ports.push_back(std::make_unique<CInputPortSimulator>(portType, portIdx, fpgaPortIdx, this));
    return m_ports.back().get();
}

CInputPortSimulator* CInputBoardSimulator::getInputPort(uint8_t portIdx) const {
    for (const auto& p : m_ports)
        if (p->getPortIdx() == portIdx) return p.get();
    return nullptr;
}

std::vector<CInputPortSimulator*> CInputBoardSimulator::getInputPorts() const {
    std::vector<CInputPortSimulator*> out;
    for (const auto& p : m_ports) out.push_back(p.get());
    return out;
}

// The cast keeps the low eight bits: with a first slot of 0x0102, slot 5 gives 3, while slot 1
// wraps to 255.
uint8_t CInputBoardSimulator::getBoardIdx() const {
    CMainBoardSimulator* main = CDeviceSimulator::getInstance()->getMainBoard(true);
    if (!main) return 0;
    return static_cast<uint8_t>(m_slot - (main->getBoardSlotInfo().inputBoardSlotStartFpga & 0xFF));
}

uint8_t CInputBoardSimulator::getFpgaBoardIdx() const {
    CMainBoardSimulator* main = CDeviceSimulator::getInstance()->getMainBoard(true);
    if (!main) return 0;
    return static_cast<uint8_t>(m_fpgaSlot - (main->getBoardSlotInfo().inputBoardSlotStartFpga & 0xFF));
}

int CInputBoardSimulator::setNetPortDecodeMethod(uint8_t method) {
    if (m_netPortDecodeMethod == method) return 0;
    m_netPortDecodeMethod = method;
    return 1;
}

void CInputBoardSimulator::resetIpcJointParam() {
    m_netPortDecodeMethod = 0;
    m_ipcJoint.clearConfig();
}

// Codes a table has no entry for, and port types other than 0x20 and 0x21, give 0. For type 0x21
// only the low four bits count. For type 0x20 the low two bits choose, and the value 3 sends bits
// 2 to 4 to the table: 0x13 has low bits 3 and index 4, so the result is 5.
uint8_t CInputBoardSimulator::getColorSpaceCode(uint8_t a, uint8_t portType, uint8_t selector) {
    if (portType == 0x21) {
        if (selector != 0) {
            static const uint8_t kTable[8] = {2, 3, 2, 3, 2, 2, 4, 4};
            return (a & 0x0F) < 8 ? kTable[a & 7] : 0;
        }
        static const uint8_t kTable[7] = {3, 0, 0, 5, 7, 0, 4};
        return (a & 0x0F) < 7 ? kTable[a & 7] : 0;
    }
    if (portType == 0x20) {
        switch (a & 3) {
            case 0: return 0;
            case 1: return 6;
            case 2: return 3;
            default: {
                static const uint8_t kTable[8] = {2, 3, 2, 2, 5, 4, 4, 1};
                return kTable[(a >> 2) & 7];
            }
        }
    }
    return 0;
}

float CInputBoardSimulator::frameRateFromPeriod(uint32_t period) {
    if (period == 0) return 0.0f;
    // The 0.005 is half a hundredth, so cutting the result to a whole number rounds it: a period
    // of 2083333 gives about 6000.5, hence 6000.
    return (125000000.0f / float(period) + 0.005f) * 100.0f;
}

CInputPortSimulator* CInputBoardSimulator::findOrCreatePort(uint8_t portType, uint8_t portIdx) {
    for (auto& held : m_ports) {
        if (held->getPortIdx() != portIdx) continue;
        // Outside a plug answer the index alone decides: the held port is returned even if the
        // answer names another type, and it keeps its own type.
        if (held->getPortType() == portType || !isPlugAnswer()) return held.get();
        // Another board plugged in while running: a port of another type
        // starts as a start makes it.
        held = std::make_unique<CInputPortSimulator>(portType, portIdx, portIdx, this);
        spdlog::info("portType: {} portIdx: {} ", portType, portIdx);
        return held.get();
    }
    for (auto it = m_portsAside.begin(); it != m_portsAside.end(); ++it) {
        if ((*it)->getPortIdx() == portIdx && (*it)->getPortType() == portType) {
            // The port is moved out before its emptied slot is erased; the erase invalidates the
            // iterator, so the loop must be left at once.
            m_ports.push_back(std::move(*it));
            m_portsAside.erase(it);
            return m_ports.back().get();
        }
    }
    CInputPortSimulator* port = addInputPort(portType, portIdx, portIdx);
    spdlog::info("portType: {} portIdx: {} ", portType, portIdx);
    return port;
}

// Moving the owners leaves the port objects at their addresses, which parseBoardAnswer relies on
// to recognise them afterwards. An ordinary answer moves nothing, so ports it doesn't name stay.
void CInputBoardSimulator::setPortsAside() {
    if (!isPlugAnswer()) return;
    for (auto& port : m_ports)
        (answerCarries(m_boardType, port->getPortType()) ? m_portsAside : m_portsUncarried).push_back(std::move(port));
    m_ports.clear();
}

int CInputBoardSimulator::parseHdmi4Answer(const tagSBoardAnswer& a, bool& signalChanged) {
    const uint8_t count = a.u8(32);
    // Checked before setPortsAside, so a refused answer leaves the ports as they were. A count of
    // 0 passes, and in a plug answer it drops the ports set aside.
    if (count > kMaxPorts) {
        spdlog::error("输入端口数量{}大于最大数量{}", count, kMaxPorts);
        return 0;
    }
    setPortsAside();
    int changed = 0;
    for (uint8_t i = 0; i < count; ++i) {
        // Entries are 16 bytes long from byte 40, so entry 2 starts at 72; its signal state is
        // apart from it, at byte 106.
        const size_t e = 40 + 16 * size_t(i);
        const uint8_t portType = a.u8(e), portIdx = a.u8(e + 1), flags = a.u8(e + 2);
        if (portType == 0 || portIdx >= kMaxPorts) continue;
        CVideoSource* vs = findOrCreatePort(portType, portIdx)->getVideoSource();
        if (!vs) continue;
        tagSSignalInfo s{};
        // Bit 0 stays and bit 2 moves to bit 4, so 0x05 becomes 0x11. Bit 1 goes only into the
        // interface kind.
        s.flags = static_cast<uint8_t>((flags & 1) | (((flags >> 2) & 1) << 4));
        s.interfaceKind = getPortInterfaceKind(a.boardType, portType, flags & 2);
        s.width = a.u16(e + 13);
        s.height = a.u16(e + 11);
        s.frameRate = frameRateFromPeriod(a.u32(e + 3));
        s.signalFlags = a.u8(e + 15) & 0x1F;
        if (vs->setSignalInfo(s)) {
            signalChanged = true;
            changed = 1;
        }
        // A new state alone counts as a change of the board but doesn't raise signalChanged.
        changed |= vs->setSignalState(a.u8(104 + i));
    }
    return changed;
}

int CInputBoardSimulator::parseMixVideoAnswer(const tagSBoardAnswer& a, bool& signalChanged) {
    // The count serves only as a bound here; the four entries are read at fixed places and
    // filtered by their port type.
    if (a.u8(32) > kMaxPorts) {
        spdlog::error("输入端口数量大于最大数量{}", kMaxPorts);
        return 0;
    }
    setPortsAside();
    int changed = 0;
    for (size_t k = 0; k < 2; ++k) {
        // The two entries start at 32 and 128, with the port type nine bytes in, at 41 and 137.
        const size_t e = 32 + 96 * k;
        const uint8_t portType = a.u8(e + 9), portIdx = a.u8(e + 10), flags = a.u8(e + 11);
        if (!isFirstKind(portType) || portIdx >= kMaxPorts) continue;
        CVideoSource* vs = findOrCreatePort(portType, portIdx)->getVideoSource();
        if (!vs) continue;
        tagSSignalInfo s{};
        s.flags = flags & 1;
        s.interfaceKind = getPortInterfaceKind(a.boardType, portType, flags & 2);
        s.width = a.u16(e + 22);
        s.height = a.u16(e + 20);
        s.frameRate = frameRateFromPeriod(a.u32(e + 12));
        s.signalFlags = a.u8(e + 24) & 0x1F;
        if (vs->setSignalInfo(s)) {
            signalChanged = true;
            changed = 1;
        }
    }
    for (size_t k = 0; k < 2; ++k) {
        const size_t e = 425 + 96 * k;
        const uint8_t portType = a.u8(e), portIdx = a.u8(e + 1), flags = a.u8(e + 2);
        if (!isSecondKind(portType) || portIdx >= kMaxPorts) continue;
        CVideoSource* vs = findOrCreatePort(portType, portIdx)->getVideoSource();
        if (!vs) continue;
        // Starts from the stored signal, unlike the first loop, because this entry supplies only
        // some of the flag bits and the rest must survive.
        tagSSignalInfo s = vs->getSignalInfo();
        const bool present = flags & 1;
        s.flags = static_cast<uint8_t>((s.flags & ~1) | (present ? 1 : 0));
        s.interfaceKind = getPortInterfaceKind(a.boardType, portType, flags & 2);
        // Without a signal the size is forced to 0, whatever the entry holds; the frame rate is
        // still taken from it.
        s.width = present ? a.u16(e + 13) : 0;
        s.height = present ? a.u16(e + 11) : 0;
        s.frameRate = frameRateFromPeriod(a.u32(e + 3));
        // Takes bits 0, 1 and 4 from the answer and keeps the others: a stored 0x0E with an answer
        // byte of 0x11 gives 0x1D.
        s.signalFlags = static_cast<uint8_t>((s.signalFlags & 0xEC) | (a.u8(e + 15) & 0x13));
        if (vs->setSignalInfo(s)) {
            signalChanged = true;
            changed = 1;
        }
    }
    return changed;
}

// Applies one entry, whatever the count. It doesn't set ports aside, even for a plug answer: with
// a single port named, the board's other ports would be dropped.
int CInputBoardSimulator::parseDpAnswer(const tagSBoardAnswer& a, bool& signalChanged) {
    const uint8_t count = a.u8(32);
    if (count > kMaxPorts) {
        spdlog::error("输入端口数量大于最大数量{}", kMaxPorts);
        return 0;
    }
    if (count == 0) return 0;
    const size_t e = 40;
    const uint8_t portType = a.u8(e), portIdx = a.u8(e + 1), flags = a.u8(e + 2);
    if (portType == 0 || portIdx >= kMaxPorts) return 0;
    CVideoSource* vs = findOrCreatePort(portType, portIdx)->getVideoSource();
    if (!vs) return 0;
    tagSSignalInfo s = vs->getSignalInfo();
    s.flags = static_cast<uint8_t>((s.flags & ~1) | (flags & 1));
    s.interfaceKind = getPortInterfaceKind(a.boardType, portType, flags & 2);
    s.width = a.u16(e + 13);
    s.height = a.u16(e + 11);
    s.frameRate = frameRateFromPeriod(a.u32(e + 3));
    // Only bit 4 comes from the answer: a stored 0x03 with an answer byte of 0x1F gives 0x13.
    s.signalFlags = static_cast<uint8_t>((s.signalFlags & ~0x10) | (a.u8(e + 15) & 0x10));
    if (!vs->setSignalInfo(s)) return 0;
    signalChanged = true;
    return 1;
}

int CInputBoardSimulator::parseBoardAnswer(const tagSBoardAnswer& a) {
    bool signalChanged = false;
    int changed = 0;
    // These pointers are only compared later, never followed, as the ports behind them may be
    // destroyed by then.
    std::vector<const CInputPortSimulator*> before;
    for (const auto& p : m_ports) before.push_back(p.get());
    // A board type or chip index that matches no branch changes nothing and gives 0.
    if (a.boardType == Board_HDMIx4In && a.chipIdx == 0)
        changed = parseHdmi4Answer(a, signalChanged);
    else if (a.boardType == Board_MixVideoBoardIn && a.chipIdx == 0)
        changed = parseMixVideoAnswer(a, signalChanged);
    else if (a.boardType == EBoard_DP1p2_AIn && (a.chipIdx == 0 || a.chipIdx == 1))
        changed = parseDpAnswer(a, signalChanged);
    // Ports the board no longer has go, as a start would not make them; those
    // no answer carries follow the board's own, as start-up adds them after
    // the board's first answer (one whose index the board now has no more).
    m_portsAside.clear();
    for (auto& port : m_portsUncarried)
        if (!getInputPort(port->getPortIdx())) m_ports.push_back(std::move(port));
    m_portsUncarried.clear();
    // A port replaced, gone or moved is a change of the board (one added is
    // not, as for a new board).
    std::vector<const CInputPortSimulator*> kept;
    for (const auto& p : m_ports)
        if (std::find(before.begin(), before.end(), p.get()) != before.end()) kept.push_back(p.get());
    // Order counts: ports A, B answered as B, A differ from before, while A, B with a new C
    // appended compare equal.
    if (kept != before) changed = 1;
    // Raised once per answer, after the ports have settled, however many signals changed.
    if (signalChanged) CDeviceSimulatorHelper::getInstance()->setInputSignalChanged(true);
    return changed;
}
