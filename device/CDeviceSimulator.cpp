/*
 * Owns the simulated device's boards and finds them by slot, type, FPGA position or port. The
 * simulator and its helper form one lazily created pair, built and destroyed together under the
 * model lock. m_boards owns the board objects, while the LED and video output lists and the three
 * fixed-board members only borrow pointers, so creation and removal must keep them in step. A
 * board answer enters through updateSubBoardSimulator, goes to the helper for plug handling and
 * then to the matching board, which applies it.
 */
#include "device/CDeviceSimulator.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>

#include "core/ModelLock.h"
#include "device/BoardTypes.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/CMainBoardSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "device/CPreviewBoardSimulator.h"

namespace {

// Guards the two pointers below. It is taken after the model mutex everywhere both are used;
// reversing that order in one place could deadlock.
std::mutex g_instanceMutex;
CDeviceSimulator* g_instance = nullptr;
// Deleted by the CDeviceSimulator destructor, so it must not be freed separately.
CDeviceSimulatorHelper* g_helper = nullptr;

void deleteInstanceAtExit() {
    zelvo::ModelLock model(zelvo::modelMutex());  // never while a thread is inside the model
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    delete g_instance;
    g_instance = nullptr;
}

// The filter shared by the lookups and lists: a null board fails, and validOnly additionally
// demands isUsable(). With validOnly false, an unusable board is still returned.
template <typename T>
bool passes(const T* board, bool validOnly) {
    return board && (!validOnly || board->isUsable());
}

}  // namespace

// Creates the pair on first use; the caller must already hold the model lock. Both constructors
// run with g_instanceMutex held, so they must not call either getInstance, which would lock the
// same non-recursive mutex again.
CDeviceSimulator* CDeviceSimulator::getInstance() {
    ZELVO_ASSERT_MODEL_LOCKED();
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (!g_instance) {
        static bool exitHandlerSet = false;
        // The flag outlives the instance, so building a new one after resetInstanceForTesting does
        // not register the exit handler twice.
        if (!exitHandlerSet) {
            std::atexit(deleteInstanceAtExit);
            exitHandlerSet = true;
        }
        // The simulator comes first: its constructor sets g_helper to null, which would lose a
        // helper created earlier, and the helper needs the finished simulator's address.
        g_instance = new CDeviceSimulator();
        g_helper = new CDeviceSimulatorHelper();
        g_helper->setDeviceSimulator(g_instance);
    }
    return g_instance;
}

CDeviceSimulatorHelper* CDeviceSimulatorHelper::getInstance() {
    ZELVO_ASSERT_MODEL_LOCKED();
    // Makes sure the pair exists. It has to run before the lock below, because it takes and
    // releases g_instanceMutex itself.
    CDeviceSimulator::getInstance();
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    return g_helper;
}

// Deletes the simulator and, through its destructor, the helper. Pointers to either, or to boards,
// are invalid afterwards; the next getInstance builds a fresh pair.
void CDeviceSimulator::resetInstanceForTesting() {
    zelvo::ModelLock model(zelvo::modelMutex());  // never while a thread is inside the model
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    delete g_instance;
    g_instance = nullptr;
}

CDeviceSimulator::CDeviceSimulator() {
    g_helper = nullptr;
    auto front = std::make_unique<CFrontPanelSimulator>(0xF8, 0xF8, EBoardSet_FrontBoard, 0);
    auto main = std::make_unique<CMainBoardSimulator>(0xF0, 0xF0, EBoardSet_MainBoard);
    auto preview = std::make_unique<CPreviewBoardSimulator>(0xC0, 0xC0, EBoardSet_PreviewOutBoard, 1);
    // The raw pointers are taken before the moves, which leave the unique_ptrs empty. They stay
    // correct as m_boards grows, because only the owning pointers move, not the boards.
    m_frontPanel = front.get();
    m_mainBoard = main.get();
    m_previewBoard = preview.get();
    m_boards.push_back(std::move(front));
    m_boards.push_back(std::move(main));
    m_boards.push_back(std::move(preview));
}

CDeviceSimulator::~CDeviceSimulator() {
    // The helper goes first, while the simulator and boards it can reach still exist.
    delete g_helper;
    g_helper = nullptr;
    // The borrowed lists are emptied before m_boards frees the boards they point to.
    m_ledOutputBoards.clear();
    m_videoOutputBoards.clear();
    m_boards.clear();
}

CMainBoardSimulator* CDeviceSimulator::getMainBoard(bool validOnly) const {
    ZELVO_ASSERT_MODEL_LOCKED();
    return passes(m_mainBoard, validOnly) ? m_mainBoard : nullptr;
}

CFrontPanelSimulator* CDeviceSimulator::getFrontPanel(bool validOnly) const {
    ZELVO_ASSERT_MODEL_LOCKED();
    return passes(m_frontPanel, validOnly) ? m_frontPanel : nullptr;
}

CPreviewBoardSimulator* CDeviceSimulator::getPreviewBoard(bool validOnly) const {
    ZELVO_ASSERT_MODEL_LOCKED();
    return passes(m_previewBoard, validOnly) ? m_previewBoard : nullptr;
}

// Returns the first match in m_boards order, with the three fixed boards ahead of any added later.
// kAnySlot with a type finds the first board of that type; kAnyBoardType with a slot finds the
// first board in that slot.
CSubBoardSimulator* CDeviceSimulator::getSubBoard(uint16_t slot, uint8_t boardType, bool validOnly) const {
    ZELVO_ASSERT_MODEL_LOCKED();
    for (const auto& b : m_boards) {
        if (!passes(b.get(), validOnly)) continue;
        const bool slotEq = b->getSlot() == slot, typeEq = b->getBoardType() == boardType;
        if ((slotEq && typeEq) || (slot == kAnySlot && typeEq) || (boardType == kAnyBoardType && slotEq))
            return b.get();
    }
    return nullptr;
}

// Only the type can be a wildcard here; the slot must match exactly. The board set is checked as
// well, so another kind of board in the same slot is passed over.
CInputBoardSimulator* CDeviceSimulator::getInputBoard(uint16_t slot, uint8_t boardType, bool validOnly) const {
    ZELVO_ASSERT_MODEL_LOCKED();
    for (const auto& b : m_boards) {
        if (b->getBoardSet() != EBoardSet_VideoInputBoard || !passes(b.get(), validOnly)) continue;
        if (b->getSlot() == slot && (boardType == kAnyBoardType || b->getBoardType() == boardType))
            return dynamic_cast<CInputBoardSimulator*>(b.get());
    }
    return nullptr;
}

// Searches by FPGA position instead of slot. An fpgaIdx of 0xFF accepts any index, giving the
// first input board on that FPGA slot.
CInputBoardSimulator* CDeviceSimulator::getInputBoardByFpgaSlot(uint16_t fpgaSlot, uint8_t fpgaIdx,
                                                                bool validOnly) const {
    for (const auto& b : m_boards) {
        if (b->getBoardSet() != EBoardSet_VideoInputBoard || !passes(b.get(), validOnly)) continue;
        if (b->getFpgaSlot() == fpgaSlot && (fpgaIdx == 0xFF || b->getFpgaIndex() == fpgaIdx))
            return dynamic_cast<CInputBoardSimulator*>(b.get());
    }
    return nullptr;
}

COutputBoardSimulator* CDeviceSimulator::getOutputBoard(uint16_t slot, uint8_t boardType, bool validOnly) const {
    ZELVO_ASSERT_MODEL_LOCKED();
    for (const auto& b : m_boards) {
        if (b->getBoardSet() != EBoardSet_VideoOutputBoard || !passes(b.get(), validOnly)) continue;
        // When the cast fails the search goes on, unlike getInputBoard, which returns the result
        // of its cast at the first match.
        if (b->getSlot() == slot && (boardType == kAnyBoardType || b->getBoardType() == boardType))
            if (auto* out = dynamic_cast<COutputBoardSimulator*>(b.get())) return out;
    }
    return nullptr;
}

// Walks only m_ledOutputBoards, which createSubBoard fills, so no check of the board set is
// needed.
COutputBoardSimulator* CDeviceSimulator::getLedOutputBoard(uint16_t slot, uint8_t boardType, bool validOnly) const {
    ZELVO_ASSERT_MODEL_LOCKED();
    for (COutputBoardSimulator* b : m_ledOutputBoards) {
        if (!passes(b, validOnly)) continue;
        if (b->getSlot() == slot && (boardType == kAnyBoardType || b->getBoardType() == boardType)) return b;
    }
    return nullptr;
}

// Needs an exact fiber board type; for any other type it returns null before searching.
CFiberBoardSimulator* CDeviceSimulator::getFiberBoard(uint16_t slot, uint8_t boardType, bool validOnly) const {
    if (!isFiberBoardType(boardType)) return nullptr;
    for (COutputBoardSimulator* b : m_ledOutputBoards) {
        if (!passes(b, validOnly)) continue;
        if (b->getSlot() == slot && b->getBoardType() == boardType) return dynamic_cast<CFiberBoardSimulator*>(b);
    }
    return nullptr;
}

CSubBoardSimulator* CDeviceSimulator::getVideoOutputBoard(uint16_t slot, uint8_t boardType, bool validOnly) const {
    for (CSubBoardSimulator* b : m_videoOutputBoards) {
        if (!passes(b, validOnly)) continue;
        if (b->getSlot() == slot && (boardType == kAnyBoardType || b->getBoardType() == boardType)) return b;
    }
    return nullptr;
}

// Finds the board first and then asks it for the port. validOnly filters the board alone, and a
// missing board gives null.
CInputPortSimulator* CDeviceSimulator::getInputPort(uint16_t slot, uint8_t boardType, uint8_t portIdx,
                                                    bool validOnly) const {
    CInputBoardSimulator* board = getInputBoard(slot, boardType, validOnly);
    return board ? board->getInputPort(portIdx) : nullptr;
}

CInputPortSimulator* CDeviceSimulator::getInputPortByFpgaSlot(uint16_t fpgaSlot, uint8_t fpgaIdx, uint8_t portIdx,
                                                              bool validOnly) const {
    CInputBoardSimulator* board = getInputBoardByFpgaSlot(fpgaSlot, fpgaIdx, validOnly);
    return board ? board->getInputPort(portIdx) : nullptr;
}

CNetportSimulator* CDeviceSimulator::getNetport(uint16_t slot, uint8_t boardType, uint8_t videoIdx,
                                                bool validOnly) const {
    COutputBoardSimulator* board = getLedOutputBoard(slot, boardType, validOnly);
    // dynamic_cast turns a null pointer into null, so a video index without a port needs no check
    // of its own.
    return board ? dynamic_cast<CNetportSimulator*>(board->findPortByVideoIdx(videoIdx)) : nullptr;
}

CVideoOutputPortSimulator* CDeviceSimulator::getVideoOutputPort(uint16_t, uint8_t, uint8_t, bool) const {
    // No board object is ever made for the video output board types, so
    // their list stays empty and no port can be found.
    return nullptr;
}

// Maps the helper's active output kind to a board type. For kind 0 the RJ45 board is active and
// the fiber board inactive; kind 1 swaps them. Any other kind gives 0, which findLedBoardWithPort
// treats as no board.
uint8_t CDeviceSimulator::ledBoardTypeOfKind(bool active) const {
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    const uint8_t kind = helper ? helper->getProcessorParam().getActiveOutputBoardKind() : 1;
    if (kind == 0) return active ? Board_RJ45x20Netport : Board_FIBERx6_2x1GOUT;
    if (kind == 1) return active ? Board_FIBERx6_2x1GOUT : Board_RJ45x20Netport;
    return 0;
}

// Finds the first LED board of exactly this type that has the port. The type filter lets the same
// port index exist on both RJ45 and fiber boards without confusion. port may be null and is
// written only on success, so callers that pass it start with a null pointer.
COutputBoardSimulator* CDeviceSimulator::findLedBoardWithPort(uint16_t portIdx, bool validOnly, uint8_t boardType,
                                                              CNetportSimulator** port) const {
    if (boardType == 0) return nullptr;
    for (COutputBoardSimulator* b : m_ledOutputBoards) {
        if (!passes(b, validOnly) || b->getBoardType() != boardType) continue;
        if (CNetportSimulator* p = b->getNetportByPortIdx(portIdx)) {
            if (port) *port = p;
            return b;
        }
    }
    return nullptr;
}

// The returned port depends on the active kind at the time of the call, so a pointer kept across a
// change of kind may no longer be the active port.
CNetportSimulator* CDeviceSimulator::getActiveNetport(uint16_t portIdx, bool validOnly) const {
    CNetportSimulator* port = nullptr;
    findLedBoardWithPort(portIdx, validOnly, ledBoardTypeOfKind(true), &port);
    return port;
}

COutputBoardSimulator* CDeviceSimulator::getActiveLedOutputBoard(uint16_t portIdx, bool validOnly) const {
    return findLedBoardWithPort(portIdx, validOnly, ledBoardTypeOfKind(true), nullptr);
}

CNetportSimulator* CDeviceSimulator::getInactiveNetport(uint16_t portIdx, bool validOnly) const {
    CNetportSimulator* port = nullptr;
    findLedBoardWithPort(portIdx, validOnly, ledBoardTypeOfKind(false), &port);
    return port;
}

// Ignores the active kind and passes validOnly as false, so it can return a port on an inactive or
// unusable fiber board.
CNetportSimulator* CDeviceSimulator::getFiberBoardNetport(uint16_t portIdx) const {
    CNetportSimulator* port = nullptr;
    findLedBoardWithPort(portIdx, false, Board_FIBERx6_2x1GOUT, &port);
    return port;
}

// The wildcard type means the front panel, main and preview boards are listed too. The pointers
// are borrowed and last only until their board is removed.
std::vector<CSubBoardSimulator*> CDeviceSimulator::getSubBoardList(bool validOnly) const {
    return getSubBoardListByType(kAnyBoardType, validOnly);
}

std::vector<CSubBoardSimulator*> CDeviceSimulator::getSubBoardListByType(uint8_t boardType, bool validOnly) const {
    std::vector<CSubBoardSimulator*> out;
    for (const auto& b : m_boards)
        if (passes(b.get(), validOnly) && (boardType == kAnyBoardType || b->getBoardType() == boardType))
            out.push_back(b.get());
    return out;
}

std::vector<CInputBoardSimulator*> CDeviceSimulator::getInputBoardList(bool validOnly) const {
    std::vector<CInputBoardSimulator*> out;
    for (const auto& b : m_boards)
        if (b->getBoardSet() == EBoardSet_VideoInputBoard && passes(b.get(), validOnly))
            if (auto* in = dynamic_cast<CInputBoardSimulator*>(b.get())) out.push_back(in);
    return out;
}

std::vector<COutputBoardSimulator*> CDeviceSimulator::getOutputBoardList(bool validOnly) const {
    std::vector<COutputBoardSimulator*> out;
    for (const auto& b : m_boards)
        if (b->getBoardSet() == EBoardSet_VideoOutputBoard && passes(b.get(), validOnly))
            if (auto* o = dynamic_cast<COutputBoardSimulator*>(b.get())) out.push_back(o);
    return out;
}

// Copies the pointers that pass the filter, so the caller can remove boards while walking the
// result without upsetting the iteration, but must not use a pointer whose board is gone.
std::vector<COutputBoardSimulator*> CDeviceSimulator::getLedOutputBoardList(bool validOnly) const {
    std::vector<COutputBoardSimulator*> out;
    for (COutputBoardSimulator* b : m_ledOutputBoards)
        if (passes(b, validOnly)) out.push_back(b);
    return out;
}

std::vector<CFiberBoardSimulator*> CDeviceSimulator::getFiberBoardList(bool validOnly) const {
    std::vector<CFiberBoardSimulator*> out;
    for (COutputBoardSimulator* b : m_ledOutputBoards)
        if (passes(b, validOnly) && isFiberBoardType(b->getBoardType()))
            if (auto* f = dynamic_cast<CFiberBoardSimulator*>(b)) out.push_back(f);
    return out;
}

std::vector<CSubBoardSimulator*> CDeviceSimulator::getVideoOutputBoardList(bool validOnly) const {
    std::vector<CSubBoardSimulator*> out;
    for (CSubBoardSimulator* b : m_videoOutputBoards)
        if (passes(b, validOnly)) out.push_back(b);
    return out;
}

// Adds a board without looking for one already at that slot and type; the lookups would return the
// earlier of two. Input boards, fiber boards and netport boards can be made here. Any other
// combination returns null and leaves the lists unchanged.
CSubBoardSimulator* CDeviceSimulator::createSubBoard(uint16_t slot, uint16_t fpgaSlot, uint8_t boardType,
                                                     uint8_t fpgaIdx, uint8_t boardSet, uint32_t valid,
                                                     uint8_t embedded, uint16_t hostBoard) {
    // Only the low byte of the slot is kept, so 0x0102 is stored as slot 2. removeSubBoard masks
    // the same way, so the value used to create a board also removes it.
    const uint16_t slot8 = slot & 0xFF;
    std::unique_ptr<CSubBoardSimulator> board;
    if (boardSet == EBoardSet_VideoInputBoard) {
        board = std::make_unique<CInputBoardSimulator>(slot8, fpgaSlot, boardType, fpgaIdx, EBoardSet_VideoInputBoard,
                                                       valid, embedded, hostBoard);
    } else if (boardSet == EBoardSet_VideoOutputBoard && isFiberBoardType(boardType)) {
        board = std::make_unique<CFiberBoardSimulator>(slot8, fpgaSlot, boardType, fpgaIdx,
                                                       EBoardSet_VideoOutputBoard, valid, embedded, hostBoard);
    } else if (boardSet == EBoardSet_VideoOutputBoard && isNetportBoardType(boardType)) {
        board = std::make_unique<CNetportBoardSimulator>(slot8, fpgaSlot, boardType, fpgaIdx,
                                                         EBoardSet_VideoOutputBoard, valid, embedded, hostBoard);
    } else {
        return nullptr;
    }
    // Taken before the move, after which board is empty. m_boards is the owner from then on, and
    // the LED list and the caller merely borrow.
    CSubBoardSimulator* raw = board.get();
    m_boards.push_back(std::move(board));
    if (isLedOutputBoardType(boardType)) m_ledOutputBoards.push_back(static_cast<COutputBoardSimulator*>(raw));
    return raw;
}

// Removes the first board matching slot and type and destroys it. Returns false when m_boards has
// no such board, though a family-list entry matching slot and type is unlinked even then.
bool CDeviceSimulator::removeSubBoard(uint16_t slot, uint8_t boardType) {
    const uint16_t slot8 = slot & 0xFF;
    CSubBoardSimulator* victim = nullptr;
    auto it = m_boards.begin();
    for (; it != m_boards.end(); ++it) {
        if ((*it)->getSlot() == slot8 && (*it)->getBoardType() == boardType) {
            victim = it->get();
            break;
        }
    }
    // Unlink from the family list before the board is deleted, so that no
    // list is read through a freed board.
    auto unlinkFrom = [&](auto& list) {
        for (auto l = list.begin(); l != list.end(); ++l) {
            // With a victim the match is by address, so of two boards with equal slot and type the
            // one about to be deleted is unlinked. Without one, slot and type decide.
            if (victim ? static_cast<CSubBoardSimulator*>(*l) == victim
                       : ((*l)->getSlot() == slot8 && (*l)->getBoardType() == boardType)) {
                list.erase(l);
                // Leaves at once, because erasing may invalidate the loop's iterator.
                return;
            }
        }
    };
    if (isVideoOutputBoardType(boardType))
        unlinkFrom(m_videoOutputBoards);
    else if (isLedOutputBoardType(boardType))
        unlinkFrom(m_ledOutputBoards);
    if (!victim) return false;
    // Frees the board. The iterator is still good here, since the unlinking above touched only the
    // other lists.
    m_boards.erase(it);
    return true;
}

// Returns a bit mask in which 8 marks a plug change reported by the helper, combined with the bits
// from applyBoardAnswer. If the board reports 1 and a plug was handled, the result is 9.
int CDeviceSimulator::updateSubBoardSimulator(const tagSBoardAnswer& a, tagSBoardChangeRecord& record) {
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    const uint16_t slot = a.slot;
    const bool valid = a.isValid();
    const uint8_t boardType = a.boardType, chipIdx = a.chipIdx;
    const uint16_t fpgaSlot = a.fpgaSlot & 0xFF;
    const uint8_t fpgaIdx = a.fpgaIdx;
    const uint8_t embedded = static_cast<uint8_t>(a.embedded);
    const uint16_t hostBoard = a.hostBoard;
    uint8_t boardSet = boardTypeToBoardSet(boardType);
    // A type that maps to no board set falls back on the set the helper gives for the slot.
    if (boardSet == EBoardSet_None) boardSet = helper->getBoardSetBySlot(slot);
    spdlog::debug("{}: boardSet={}, slot={}, boardType={}, chipIdx={}, valid={}", "updateSubBoardSimulator", boardSet,
                  slot, boardType, chipIdx, valid);
    const bool plugged = helper->judgeAndDealBoardPlug(slot, fpgaSlot, boardType, fpgaIdx, chipIdx, boardSet, valid,
                                                      embedded, hostBoard, record);
    const int plugBit = plugged ? 8 : 0;
    // An answer that is not valid stops after plug handling, giving 8 or 0, and no board applies
    // its contents.
    if (!valid) return plugBit;
    // Looked up after the plug handling, so a pointer from before it is never used. It must also
    // be usable, as validOnly is true.
    CSubBoardSimulator* board = getSubBoard(slot, boardType, true);
    if (!board) return 0;
    return board->applyBoardAnswer(a, plugged) | plugBit;
}

// The front panel appears twice, under its own key and within sub_boards, because m_boards holds
// it too.
nlohmann::json CDeviceSimulator::dumpToJson() const {
    nlohmann::json front = m_frontPanel ? m_frontPanel->dumpToJson() : nlohmann::json();
    nlohmann::json boards = nlohmann::json::array();
    for (const auto& b : m_boards) {
        nlohmann::json j = b->dumpToJson();
        if (j.is_null()) spdlog::info("SubBoard {} Json Empty", b->getName());
        // A null result is logged but still added, so the array keeps one entry per board in
        // m_boards order.
        boards.push_back(j);
    }
    return {{"front_panel", front}, {"sub_boards", boards}};
}
