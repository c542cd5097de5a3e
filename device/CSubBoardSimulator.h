#pragma once
// A board that the FPGA answers for: adds the list of its upgradable chips and
// the application of a board answer (sensor, chip version, then the
// board-specific part that each board class parses).
// Guarded by the model mutex; answers are applied on the main thread.
#include <cstdint>
#include <vector>

#include "device/BoardAnswer.h"
#include "device/CBaseBoard.h"

#pragma pack(push, 1)
// One upgradable chip of a board.
struct tagSChipListEntry {
    uint8_t addrIdx;   // addressing index
    uint8_t chipIdx;
    uint8_t chipType;  // 1 FPGA, 2 microcontroller, 3 main-board system
};
static_assert(sizeof(tagSChipListEntry) == 3);
#pragma pack(pop)

// Change bits of one applied answer.
enum EBoardChangeBit : uint16_t {
    BoardChange_Sensor = 1,
    BoardChange_ChipVersion = 2,
    BoardChange_Board = 4,
    BoardChange_Plug = 8,
};

class CSubBoardSimulator : public CBaseBoard {
public:
    virtual bool isFiberBoard() const { return false; }
    // Applies the board-specific part of an answer; 1 when the board changed.
    virtual int parseBoardAnswer(const tagSBoardAnswer& answer);

    // Sensor, chip version and board-specific part; the OR of the change bits.
    // `plugged`: the first answer of a board just plugged in, which lays out
    // its ports as for a new board (another board may have taken the slot).
    int applyBoardAnswer(const tagSBoardAnswer& answer, bool plugged = false);
    void addChipListEntry(const tagSBoardAnswer& answer);
    int updateTemperature(const tagSBoardAnswer& answer);
    int updateBoardVersion(const tagSBoardAnswer& answer);

    void addChipListEntry(uint8_t addrIdx, uint8_t chipIdx, uint8_t chipType);
    std::vector<tagSChipListEntry> getChipList() const { return m_chipList; }

protected:
    // Whether the answer being applied is the first of a board just plugged.
    bool isPlugAnswer() const { return m_plugAnswer; }

    std::vector<tagSChipListEntry> m_chipList;

private:
    bool m_plugAnswer = false;
};

// The temperature of an FPGA temperature word in 1/100 degree (truncated);
// `converted` tells whether the word's mode has a conversion.
int32_t convertFpgaTemperature(uint16_t word, bool& converted);
