/*
 * Writes the ports of output, fiber and preview boards as fixed-size records into the answer
 * buffer. Five of the six writers take the model mutex and give writePortTable a board list, a
 * function that returns a board's ports and a filler for one record; the table keeps only boards
 * of the type it was asked for. The 0x6a writer has two loops of its own, LED boards first and
 * fiber boards after, with a different record size for each. Both ways ask for the room of a whole
 * board before its first record, and write the header last, when the end is known.
 */
#include "datablocks/OutputBoardBlocks.h"

#include <algorithm>
#include <vector>

#include "core/ModelLock.h"
#include "datablocks/AnswerBlockWriter.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/COutputPortSimulator.h"
#include "device/CPreviewBoardSimulator.h"
#include "device/DeviceSummaryRecords.h"
#include "device/OutputGroupRecords.h"
#include "protocol/CArmToHostAnswer.h"

namespace {

// Record sizes of the 0x6a block. An LED port needs 4 bytes of state and brightness plus the 16
// bytes writeArea fills; a fiber port has no area.
constexpr size_t kLedPortRecord = 20;
constexpr size_t kFiberPortRecord = 2;

// Port status bytes: byte 2 the port-type code, bit 0 of byte 3 the link.
uint8_t typeCode(uint64_t status) { return static_cast<uint8_t>(status >> 16); }
// A status of 0x01050000, for example, gives type code 5 and link 1.
uint8_t link(uint64_t status) { return static_cast<uint8_t>((status >> 24) & 1); }

// The area of a port in its board's output group, else in output group 0;
// zero when the group has none for it.
tagSOGOutputPortArea areaOf(const COutputBoardSimulator& board, const COutputPortSimulator& port) {
    tagSOGOutputPortArea area{};
    COutputGroup* group = board.getOutputGroup();
    // A board without an output group of its own is looked up in group 0, which may be missing
    // too, so the pointer is tested again below.
    if (!group) group = CDeviceSimulatorHelper::getInstance()->getOutputGroup(0);
    // A failed lookup returns a fresh zero area, so nothing the call may have left in the local
    // one is sent.
    if (!group || !group->getOutputPortAreaByPort(port.getPortLocation(), area)) return {};
    return area;
}

// Fills 16 bytes. A negative x or y goes out in two's complement, so -1 becomes 0xFFFFFFFF.
void writeArea(CBlockWriter& out, size_t at, const tagSOGOutputPortArea& area) {
    out.u32(at, static_cast<uint32_t>(area.x));
    out.u32(at + 4, static_cast<uint32_t>(area.y));
    out.u32(at + 8, area.width);
    out.u32(at + 12, area.height);
}

// Takes bytes 0-2 of a record; the fillers for the port tables start at byte 4.
void writeBoardHead(CBlockWriter& out, size_t at, const CSubBoardSimulator& board) {
    out.u16(at, board.getSlot());
    out.u8(at + 2, board.getBoardType());
}

// ---- per-port tables: a board whole or not at all, empty entries counted ----

template <typename Port>
using BoardPortFiller = void (*)(CBlockWriter& out, size_t at, const CSubBoardSimulator& board, const Port& port,
                            size_t position);

// Takes no lock itself: the caller must hold the model mutex, since the boards and ports are read
// through pointers into the model.
template <typename Board, typename Port>
uint32_t writePortTable(CArmToHostAnswer& answer, uint16_t code, uint32_t recordSize,
                        const std::vector<CSubBoardSimulator*>& boards, std::vector<Port*> (*portsOf)(const Board&),
                        BoardPortFiller<Port> fill) {
    CBlockWriter out = answerBlockWriter(answer);
    size_t end = CBlockWriter::kRecordStart, count = 0;
    for (CSubBoardSimulator* sub : boards) {
        // The cast gives null for a board of another type and for a null entry alike, so one test
        // skips both.
        const auto* board = dynamic_cast<const Board*>(sub);
        if (!board) continue;
        const std::vector<Port*> ports = portsOf(*board);
        if (ports.empty()) continue;
        // Room is asked for all entries of the board, null ones included: four entries of 16 bytes
        // need 64 free bytes. The first board that does not fit ends the block, even if a smaller
        // one follows.
        if (!out.fits(end, recordSize * ports.size())) break;
        for (size_t i = 0; i < ports.size(); ++i) {
            // A null entry writes nothing and leaves no gap between records, but i still moves on,
            // so the position passed to the filler is the port's place in the board's full list.
            if (!ports[i]) continue;
            writeBoardHead(out, end, *board);
            fill(out, end, *board, *ports[i], i);
            end += recordSize;
        }
        count += ports.size();
    }
    return finishRecordBlock(out, code, end, recordSize, count);
}

// Video output ports exist only on the preview board in this model.
std::vector<CVideoOutputPortSimulator*> videoOutputPortsOf(const CPreviewBoardSimulator& board) {
    return board.getVideoOutputPorts();
}
// writePortTable takes plain function pointers, to which member functions do not convert; these
// wrappers bridge that.
std::vector<CFiberPortSimulator*> fiberPortsOf(const CFiberBoardSimulator& board) { return board.getFiberPorts(); }
std::vector<COutputPortSimulator*> outputPortsOf(const COutputBoardSimulator& board) {
    return board.getOutputPorts();
}

void fillVideoSignal(CBlockWriter& out, size_t at, const CSubBoardSimulator&, const CVideoOutputPortSimulator& port,
                     size_t) {
    out.u8(at + 4, port.getVideoType());
    out.u8(at + 5, port.getVideoIdx());
    out.u64(at + 6, port.getConnectInfo());
}

// Has the same head and 16-byte record as fillVideoSignal, with a 16-bit brightness where that one
// puts the 8-byte connection word.
void fillVideoBright(CBlockWriter& out, size_t at, const CSubBoardSimulator&, const CVideoOutputPortSimulator& port,
                     size_t) {
    out.u8(at + 4, port.getVideoType());
    out.u8(at + 5, port.getVideoIdx());
    out.u16(at + 6, port.getBright());
}

void fillFiberPort(CBlockWriter& out, size_t at, const CSubBoardSimulator&, const CFiberPortSimulator& port, size_t) {
    const uint64_t status = port.getFiberStatus();
    out.u8(at + 4, static_cast<uint8_t>(port.getPortIdx()));
    out.u8(at + 5, port.getVideoType());
    out.u8(at + 6, port.getVideoIdx());
    // Status bytes 0-3 land in record bytes 7-10. This must come before the write to byte 10
    // below, which would otherwise be overwritten.
    out.u32(at + 7, static_cast<uint32_t>(status));
    // Bit 1 of status byte 3 carries the port's backup flag instead.
    const uint8_t byte3 = static_cast<uint8_t>(status >> 24);
    // Bit 1 is cleared first and then set from the port: status byte 3 of 0x03 goes out as 0x01
    // for a port that is no backup, and 0x01 as 0x03 for one that is.
    out.u8(at + 10, static_cast<uint8_t>((byte3 & ~2) | (port.isBackup() ? 2 : 0)));
    out.u8(at + 11, static_cast<uint8_t>(status >> 32));
}

void fillNetport(CBlockWriter& out, size_t at, const CSubBoardSimulator&, const COutputPortSimulator& port,
                 size_t position) {
    // A port of another kind still gets its record, with type code, link and backup flag all 0.
    const auto* net = dynamic_cast<const CNetportSimulator*>(&port);
    const uint64_t status = net ? net->getNetportStatus() : 0;
    out.u8(at + 4, static_cast<uint8_t>(port.getFobIdx()));
    out.u16(at + 5, port.getPortIdx());
    out.u8(at + 7, port.getVideoType());
    out.u8(at + 8, static_cast<uint8_t>(position));
    out.u8(at + 9, typeCode(status));
    // Bit 0 is the link and bit 1 the backup flag, so a linked backup port gives 3 and an unlinked
    // one 2.
    out.u8(at + 10, static_cast<uint8_t>(link(status) | (net && net->isBackup() ? 2 : 0)));
}

void fillPortArea(CBlockWriter& out, size_t at, const CSubBoardSimulator& board, const COutputPortSimulator& port,
                  size_t) {
    out.u8(at + 4, static_cast<uint8_t>(port.getFobIdx()));
    out.u16(at + 5, port.getPortIdx());
    // The static cast holds because writePortTable calls this filler only with boards it has
    // already cast to COutputBoardSimulator. Using the filler with another board type would break
    // that.
    writeArea(out, at + 7, areaOf(static_cast<const COutputBoardSimulator&>(board), port));
}

}  // namespace

uint32_t writeSimplyDetectNetport(CArmToHostAnswer& answer) {
    CBlockWriter out = answerBlockWriter(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    size_t end = CBlockWriter::kRecordStart;
    for (COutputBoardSimulator* board : sim->getLedOutputBoardList(true)) {
        const std::vector<CNetportSimulator*> ports = board->getNetports();
        if (ports.empty()) continue;
        if (!out.fits(end, kLedPortRecord * ports.size())) break;  // the fiber boards may still fit
        for (const CNetportSimulator* port : ports) {
            if (!port) continue;
            // Bit 0 is set in each record written and bit 1 is the link: 3 for a linked port, 1
            // for an unlinked one.
            out.u8(end, static_cast<uint8_t>(1 | link(port->getNetportStatus()) << 1));
            out.u16(end + 2, port->getBright());
            writeArea(out, end + 4, areaOf(*board, *port));
            end += kLedPortRecord;
        }
    }
    for (CFiberBoardSimulator* board : sim->getFiberBoardList(true)) {
        const std::vector<CFiberPortSimulator*> ports = board->getFiberPorts();
        if (ports.empty()) continue;
        if (!out.fits(end, kFiberPortRecord * ports.size())) break;
        for (const CFiberPortSimulator* port : ports) {
            if (!port) continue;
            out.u8(end, static_cast<uint8_t>(1 | link(port->getFiberStatus()) << 1));
            end += kFiberPortRecord;
        }
    }
    // Records start behind the header, so a buffer too short for the header has taken no record
    // either.
    if (!out.fits(0, CBlockWriter::kRecordStart)) return 0;
    const tagSDeviceCapacityInfo capacity = CDeviceSimulatorHelper::getDeviceCapacityInfo();
    // LED and fiber records differ in size, so this header has no common record size to give;
    // bytes 8-10 carry two capacity values instead.
    out.prefix(0x6a, static_cast<uint16_t>(end));
    out.u16(8, static_cast<uint16_t>(capacity.values[2]));
    out.u8(10, static_cast<uint8_t>(capacity.values[4]));
    return static_cast<uint32_t>(end);
}

uint32_t writeOutputBoardVideoSignal(CArmToHostAnswer& answer) {
    // The lock comes before the call that collects the boards, so the pointers are fetched and
    // used under one hold of the mutex. The writers below keep the same order.
    zelvo::ModelLock lock(zelvo::modelMutex());
    return writePortTable<CPreviewBoardSimulator, CVideoOutputPortSimulator>(
        answer, 0x90, 16, answer.getOutputBoards(), videoOutputPortsOf, fillVideoSignal);
}

uint32_t writeOutputBoardVideoBright(CArmToHostAnswer& answer) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return writePortTable<CPreviewBoardSimulator, CVideoOutputPortSimulator>(
        answer, 0x94, 16, answer.getOutputBoards(), videoOutputPortsOf, fillVideoBright);
}

uint32_t writeFobOr5GobInfo(CArmToHostAnswer& answer) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return writePortTable<CFiberBoardSimulator, CFiberPortSimulator>(answer, 0xa0, 12, answer.getFobOr5GobBoards(),
                                                                     fiberPortsOf, fillFiberPort);
}

uint32_t writeFobNetportOrNobInfo(CArmToHostAnswer& answer) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return writePortTable<COutputBoardSimulator, COutputPortSimulator>(answer, 0xa1, 12, answer.getNetportBoards(),
                                                                       outputPortsOf, fillNetport);
}

uint32_t writeOutputPortArea(CArmToHostAnswer& answer) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return writePortTable<COutputBoardSimulator, COutputPortSimulator>(answer, 0xa2, 24, answer.getNetportBoards(),
                                                                       outputPortsOf, fillPortArea);
}
