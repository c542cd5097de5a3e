#pragma once
// Writes one chip image of a firmware package into the flash of one or more
// chips (input, output and preview boards, the main board's flash chips, the
// front panel, the power board): erase, write page by page, CRC check, then
// one report per chip. Commands go to the microcontrollers over their serial
// lines or, for every other chip, as low-level upgrade frames through the
// FPGA. No command is answered: the chips report erase and check state in
// their board reports and the upgrader polls what the model keeps, pacing
// its pages by sleeps on the upgrade clock.
//
// Chips of several slots get one command per slot (never one to all slots,
// which would reach boards nobody chose). A class-1 image must be whole
// 64 KiB sectors: a shorter tail is refused, not cut off.
//
// Runs on one pool thread; the flags are atomic because the output threads
// read them through the upgrade manager for every frame.
#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <mutex>
#include <vector>

#include "upgrade/CFlashOperation.h"
#include "upgrade/CFwUpgradeBase.h"

class CFlashBoardFwUpgrade : public CFwUpgradeBase {
public:
    // Per-slot states, what the hosts see once percent reaches 100.
    enum ESlotState : uint8_t {
        Slot_Written = 0,
        Slot_EraseNotConfirmed = 1,
        Slot_CheckFailed = 2,
        Slot_NotStarted = 3,
    };

    CFlashBoardFwUpgrade(std::vector<tagSUpgradeChip> chips, std::shared_ptr<const tagSFwChipBlock> block,
                         uint16_t hostSerial, const tagSRequesterLink& requester, CEventCreator* creator);
    ~CFlashBoardFwUpgrade() override = default;

    void upgrade() override;
    bool isFrontPanelFlashing() override { return m_frontPanelFlashing.load(); }
    bool isPowerBoardFlashing() override { return m_powerBoardFlashing.load(); }
    // One report per chip, with its slot's state as the result.
    void sendCurrentStatus() override;
    // Locks the front panel when the first chip is one of its chips.
    void lockIO(bool lock) override;
    bool setChipProgress(int8_t slot, uint8_t state);
    uint8_t getSlotState(int8_t slot) const;

    // The flash start address of a chip: the version address of its record on
    // the usable board at that slot, when the board lists the chip.
    static bool FindEachBoardVersionAddress(uint16_t slot, uint8_t boardType, uint8_t chipClass, uint8_t chipIdx,
                                            uint32_t& address);

    // Builds the command for the chip list and sends it (see the class note).
    void sendFlashCommand(uint8_t subCommand, uint32_t address, uint32_t length, const uint8_t* data,
                          size_t dataLength, int intervalMs);

private:
    void flashBoardClean(uint32_t address);
    void flashBoardWriteWithCrc(std::istream& package, uint32_t address, uint32_t length, uint32_t crc);
    void flashBoardWrite(std::istream& package, uint32_t address, uint32_t length);
    void flashBoardCrcCheck(uint32_t address, uint32_t length, uint32_t crc);
    void writePages(const char* line, uint32_t address, uint32_t pages, double sleepExtraMs,
                    const std::function<void(uint32_t page, uint8_t* bytes)>& fill);
    void sendLowUpgrade(const tagSFlashCommand& command, size_t dataLength, int intervalMs);
    bool allSlotsIn(uint8_t state) const;
    bool chipStepDone(const tagSUpgradeChip& chip, uint8_t step) const;
    void clearChipStates() const;
    void endFlashing(bool frontPanel, bool powerBoard);

    mutable std::recursive_mutex m_flashMutex;
    std::map<int8_t, uint8_t> m_slotStates;
    std::atomic<bool> m_frontPanelFlashing{false};
    std::atomic<bool> m_powerBoardFlashing{false};
};
