/*
 * Keeps the settings of the output ports in memory and packs parts of them into single words for
 * callers. Setters compare the new value with the stored one first, so the result tells a real
 * change from a repeat. A net port holds a table of receiving cards, filled from raw bytes or
 * computed from a grid, and both ways end in the same compare and store. A fiber port builds its
 * net ports in its constructor and owns them, handing out plain pointers. Resets and
 * takeSettingsOf change settings but leave a port's numbering alone.
 */
#include "device/COutputPortSimulator.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "platform/ByteWriter.h"
#include "device/CSubBoardSimulator.h"

namespace {

// Starts at the last byte so that b[0] ends up in bits 0-7: bytes 1, 2, 0, 0, 0 give 0x0201.
uint64_t statusWord(const tagSPortStatus& s) {
    uint64_t v = 0;
    for (int i = 4; i >= 0; --i) v = v << 8 | s.b[i];
    return v;
}

}  // namespace

COutputPortSimulator::COutputPortSimulator(uint8_t videoType, uint8_t videoIdx, uint16_t portSeq,
                                           CSubBoardSimulator* board)
    : m_board(board) {
    m_rec.videoType = videoType;
    m_rec.videoIdx = videoIdx;
    m_rec.portSeq = portSeq;
    m_rec.bright = 10000;
}

int COutputPortSimulator::setNetportArea(const tagSNetportArea& area) {
    // The struct is packed, so there is no padding to upset memcmp, and a change in extra alone
    // counts as a change of area.
    if (std::memcmp(&m_rec.area, &area, sizeof(area)) == 0) return 0;
    m_rec.area = area;
    return 1;
}

int COutputPortSimulator::setBright(uint16_t bright) {
    if (m_rec.bright == bright) return 0;
    m_rec.bright = bright;
    return 1;
}

int COutputPortSimulator::setDisable(uint8_t disabled) {
    if (m_rec.disabled == disabled) return 0;
    m_rec.disabled = disabled;
    return 1;
}

// Without a board the low 32 bits stay zero. Slot 0x10, board type 0x20, video type 0x82 and video
// index 3 give 0x038200200010.
uint64_t COutputPortSimulator::getPortLocation() const {
    uint64_t v = 0;
    if (m_board) v = m_board->getSlot() | uint64_t(m_board->getBoardType()) << 16;
    return v | uint64_t(m_rec.videoType) << 32 | uint64_t(m_rec.videoIdx) << 40;
}

void COutputPortSimulator::clearAreaUnlessFiber() {
    if (m_rec.videoType == 0x81) return;
    // extra is not cleared, so it still takes part in the next comparison in setNetportArea.
    m_rec.area.x = m_rec.area.y = m_rec.area.width = m_rec.area.height = 0;
}

void COutputPortSimulator::resetParam(bool keepArea) {
    m_rec.bright = 10000;
    m_rec.disabled = 0;
    if (!keepArea) clearAreaUnlessFiber();
}

// The group pointer is copied on this side only; the group is not told here that it has a new
// port.
void COutputPortSimulator::takeSettingsOf(const COutputPortSimulator& former) {
    m_rec.area = former.m_rec.area;
    m_rec.bright = former.m_rec.bright;
    m_rec.disabled = former.m_rec.disabled;
    m_outputGroup = former.m_outputGroup;
}

int CVideoOutputPortSimulator::setConnectInfo(uint64_t word) {
    if (m_connection == word) return 0;
    m_connection = word;
    return 1;
}

int CVideoOutputPortSimulator::setPreviewDisplayInfo(const tagSPreviewDisplayInfo& info) {
    if (std::memcmp(&m_display, &info, sizeof(info)) == 0) return 0;
    m_display = info;
    return 1;
}

uint64_t CVideoOutputPortSimulator::getPreviewDisplayInfo() const {
    // Fields are widened to 64 bits before the shift, because shifting a 32-bit int by 32 or more
    // is undefined. Mode 1, type 2 and slot 0xC0 give 0xC00201.
    return m_display.displayMode | uint64_t(m_display.displayType) << 8 | uint64_t(m_display.singleVideoSlot) << 16 |
           uint64_t(m_display.singleVideoBoardType) << 32 | uint64_t(m_display.singleVideoVideoType) << 40 |
           uint64_t(m_display.singleVideoVideoIdx) << 48;
}

int CVideoOutputPortSimulator::setPreviewLoadPresetInfo(const tagSPreviewLoadPresetInfo& info) {
    if (std::memcmp(&m_loadPreset, &info, sizeof(info)) == 0) return 0;
    m_loadPreset = info;
    return 1;
}

uint32_t CVideoOutputPortSimulator::getPreviewLoadPresetInfo() const {
    return m_loadPreset.isLoadPreset | m_loadPreset.groupIdx << 8 | m_loadPreset.presetId << 16;
}

CNetportSimulator::CNetportSimulator(uint8_t videoType, uint8_t videoIdx, uint16_t portSeq,
                                     CSubBoardSimulator* board, uint16_t fobIdx, uint16_t portIdx)
    : COutputPortSimulator(videoType, videoIdx, portSeq, board) {
    m_rec.fobIdx = fobIdx;
    m_rec.portIdx = portIdx;
    resetNetportParam(false);
}

int CNetportSimulator::setNetportStatus(const tagSPortStatus& status) {
    if (std::memcmp(&m_status, &status, sizeof(status)) == 0) return 0;
    m_status = status;
    return 1;
}

uint64_t CNetportSimulator::getNetportStatus() const { return statusWord(m_status); }

int CNetportSimulator::setBackup(uint8_t backup) {
    if (m_backup == backup) return 0;
    m_backup = backup;
    return 1;
}

// A result of 0 means either rejected input or an unchanged table. A count of 0 with valid data is
// accepted and empties the table.
int CNetportSimulator::setComplexLayout(uint16_t count, const uint8_t* data, uint16_t length) {
    if (count > kMaxRcvCards || !data || length > sizeof(m_layout.entries)) return 0;
    // Only the counted cards are kept, the rest of the table zero: the saved
    // form loads no more, so a start holds the same table as the running one.
    tagSRcvCardLayout layout{};
    layout.rcvCardCnt = count;
    // The smaller of the two sizes is copied. Count 2 with 600 bytes takes 20; count 3 with 25
    // bytes takes 25, and the last 5 bytes of the third card stay zero while the count remains 3.
    std::memcpy(layout.entries, data, std::min<size_t>(length, size_t{count} * 10));
    if (layout.rcvCardCnt == m_layout.rcvCardCnt &&
        std::memcmp(layout.entries, m_layout.entries, sizeof(layout.entries)) == 0)
        return 0;
    m_layout.rcvCardCnt = count;
    std::memcpy(m_layout.entries, layout.entries, sizeof(layout.entries));
    return 1;
}

void CNetportSimulator::calSimpleLayout(const tagSSimpleLayoutParam& param, tagSRcvCardLayout& block) {
    const uint16_t rows = param.rows, columns = param.columns;
    uint32_t r = rows, c = columns;
    // Keeps r * c at 60 or less, so the walk below cannot write past the table. Rows are kept and
    // columns give way: 8 rows by 10 columns would be 80 cards, so c becomes 60 / 8 = 7 and 56
    // cards are laid out. More than 60 rows leaves no columns, and the walk then writes nothing.
    if (rows > kMaxRcvCards) {
        r = kMaxRcvCards;
        c = 0;
    } else if (columns > kMaxRcvCards || uint32_t(rows) * columns > kMaxRcvCards) {
        c = rows ? kMaxRcvCards / rows : 0;
    }
    const uint16_t w = param.cardWidth, h = param.cardHeight;
    // The second corner is the first plus the card size, so neighbouring cards share an edge
    // value. A 128 x 64 card at column 2, row 1 gives 256, 64, 384, 128. Values are cut to 16
    // bits.
    auto writeEntry = [&](size_t n, uint32_t col, uint32_t row) {
        uint8_t* e = block.entries + n * 10;
        const uint16_t x0 = static_cast<uint16_t>(col * w), y0 = static_cast<uint16_t>(row * h);
        zelvo::putBe16(e, x0);
        zelvo::putBe16(e + 2, y0);
        zelvo::putBe16(e + 4, static_cast<uint16_t>(x0 + w));
        zelvo::putBe16(e + 6, static_cast<uint16_t>(y0 + h));
        e[8] = 0;
        e[9] = 0;
    };
    const uint8_t conn = param.connection;
    if (conn <= 7) {
        // Even connections walk along rows, odd ones along columns. The start corner is top left
        // for 0 and 1, top right for 2 and 3, bottom left for 4 and 5, bottom right for 6 and 7.
        const bool byRows = (conn % 2) == 0;
        // First line and direction along it, per connection.
        const bool fromBottom = conn == 4 || conn == 6;        // rows
        const bool rightToLeft = conn == 2 || conn == 6;       // rows
        const bool fromRight = conn == 3 || conn == 7;         // columns
        const bool bottomToTop = conn == 5 || conn == 7;       // columns
        size_t n = 0;
        const uint32_t lines = byRows ? r : c;
        const uint32_t along = byRows ? c : r;
        for (uint32_t line = 0; line < lines; ++line) {
            // The direction flips on each new line, so the chain runs back and forth. Connection 0
            // with 2 rows and 3 columns visits (column, row) 0,0 1,0 2,0 2,1 1,1 0,1.
            const bool forward = (line % 2) == 0;
            for (uint32_t k = 0; k < along; ++k) {
                uint32_t col, row;
                if (byRows) {
                    row = fromBottom ? r - 1 - line : line;
                    const bool l2r = rightToLeft ? !forward : forward;
                    col = l2r ? k : c - 1 - k;
                } else {
                    col = fromRight ? c - 1 - line : line;
                    const bool t2b = bottomToTop ? !forward : forward;
                    row = t2b ? k : r - 1 - k;
                }
                writeEntry(n++, col, row);
            }
        }
    }
    // Places after the grid repeat the first card, and the count is 60 whatever the grid size: a 2
    // x 3 grid fills entries 6 to 59 with copies of entry 0. For a connection above 7 the entries
    // before r * c keep what the caller's block held.
    for (size_t n = r * c; n < kMaxRcvCards; ++n) std::memcpy(block.entries + n * 10, block.entries, 10);
    block.rcvCardCnt = kMaxRcvCards;
    spdlog::debug("simpleLayout maxRow={},maxColumn={},type={},rcvCardCnt={}", r, c, +conn, +block.rcvCardCnt);
}

int CNetportSimulator::setSimpleLayout(const tagSSimpleLayoutParam& param) {
    // Works on a copy of the current table, so entries the calculation leaves alone compare equal
    // and do not count as a change.
    tagSRcvCardLayout block = m_layout;
    calSimpleLayout(param, block);
    if (block.rcvCardCnt == m_layout.rcvCardCnt &&
        std::memcmp(block.entries, m_layout.entries, sizeof(block.entries)) == 0)
        return 0;
    m_layout.rcvCardCnt = block.rcvCardCnt;
    std::memcpy(m_layout.entries, block.entries, sizeof(block.entries));
    return 1;
}

// The base method is not virtual, so a call through a base reference would leave out backup,
// layout and sub-type.
void CNetportSimulator::takeSettingsOf(const CNetportSimulator& former) {
    COutputPortSimulator::takeSettingsOf(former);
    m_backup = former.m_backup;
    m_layout = former.m_layout;
    m_subType = former.m_subType;
}

// Status, sub-type and the output group are untouched whichever way keep is set.
void CNetportSimulator::resetNetportParam(bool keep) {
    if (!keep) m_layout = {};
    m_backup = 0;
    m_rec.bright = 10000;
    m_rec.disabled = 0;
    if (!keep) clearAreaUnlessFiber();
}

CFiberPortSimulator::CFiberPortSimulator(uint8_t videoType, uint8_t videoIdx, uint16_t portSeq,
                                         CSubBoardSimulator* board, uint16_t portIdx, uint8_t firstNetportVideoIdx,
                                         uint16_t firstNetportPortIdx, uint16_t firstNetportPortSeq,
                                         uint8_t netportCount)
    : COutputPortSimulator(videoType, videoIdx, portSeq, board) {
    m_rec.portIdx = portIdx;
    // The net ports get consecutive numbers from the given first ones, and this fiber port's
    // portIdx as their fobIdx. A first video index of 10 with 4 net ports gives 10 to 13.
    for (uint8_t i = 0; i < netportCount; ++i)
        m_netports.push_back(std::make_unique<CNetportSimulator>(
            0x82, static_cast<uint8_t>(firstNetportVideoIdx + i), static_cast<uint16_t>(firstNetportPortSeq + i),
            board, portIdx, static_cast<uint16_t>(firstNetportPortIdx + i)));
}

int CFiberPortSimulator::setFiberStatus(const tagSPortStatus& status) {
    if (std::memcmp(&m_status, &status, sizeof(status)) == 0) return 0;
    m_status = status;
    return 1;
}

uint64_t CFiberPortSimulator::getFiberStatus() const { return statusWord(m_status); }

// Returns the first match or null. The pointer stays owned by this fiber port and is valid as long
// as it lives.
CNetportSimulator* CFiberPortSimulator::findNetportByVideoIdx(uint8_t videoIdx) const {
    for (const auto& p : m_netports)
        if (p->isVideoIdx(videoIdx)) return p.get();
    return nullptr;
}

CNetportSimulator* CFiberPortSimulator::findNetportByPortIdx(uint16_t portIdx) const {
    for (const auto& p : m_netports)
        if (p->isPortIdx(portIdx)) return p.get();
    return nullptr;
}

std::vector<CNetportSimulator*> CFiberPortSimulator::getNetports() const {
    std::vector<CNetportSimulator*> out;
    for (const auto& p : m_netports) out.push_back(p.get());
    return out;
}
