#pragma once
// The flash command language of the device's flash memories (erase a range,
// write a page, read a page back, check a CRC) and where it is carried: to
// the microcontrollers of the front panel, the power board and the main
// board over their serial lines (framed here, no answer awaited), and to the
// chips behind the FPGA as low-level upgrade frames (the sub-command map).
// The host's own flash command reaches the main ARM board's virtual flash:
// the service's executable (addresses below 0x500000) and the project file
// (0xA00000 to 0xB00000). Pages go at their offset into a temporary copy that
// only a matching CRC check moves into place, so an aborted or corrupt
// transfer leaves the old file whole.
// Thread-safe: the senders keep no state; host packets one at a time.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "core/FrameWrapper.h"

#pragma pack(push, 1)
// One flash command, little-endian; bytes not named are 0.
struct tagSFlashCommand {
    uint16_t slot;         // 0: 0xFFFF addresses all slots
    uint8_t boardType;     // 2
    uint8_t indexByte;     // 3: the addressed chip's third value; 0xFF with slot 0xFFFF
    uint8_t unused4[2];    // 4
    uint8_t chipTypeField; // 6: 1 or 2 class-2 chips, 3 other chips (4 the host's virtual flash)
    uint8_t chipIdx;       // 7
    uint8_t unused8[6];    // 8
    uint8_t subCommand;    // 14: 4 check, 33/36 erase, 67/68 read, 133/134 write
    uint32_t address;      // 15
    uint32_t length;       // 19
    uint8_t data[1024];    // 23: the page, or the expected CRC-32 of a check
};
static_assert(sizeof(tagSFlashCommand) == 1047);
#pragma pack(pop)

enum EFlashSubCommand : uint8_t {
    FlashSub_CrcCheck = 4,
    FlashSub_EraseA = 33,
    FlashSub_Erase = 36,
    FlashSub_Read256 = 67,
    FlashSub_Read1024 = 68,
    FlashSub_Write256 = 133,
    FlashSub_Write1024 = 134,
};

// Bytes of a command before its data.
inline constexpr size_t kFlashCommandHead = 23;
// The longest command a microcontroller frame carries.
inline constexpr size_t kMaxMcuFlashCommand = 16376;

// The low-level upgrade sub-command of a chip behind the FPGA: 4 -> 135,
// 36 -> 50, 67 -> 86, 133 -> 134, any other 0.
uint8_t lowUpgradeSubCommand(uint8_t subCommand);

// The microcontroller frame around the first `length` command bytes: byte 0
// 6, bytes 3-4 the frame length (length + 8), byte 7 the checksum (low byte
// of the sum of all bytes, bit 7 set), the command from byte 8. Empty for a
// missing or over-long command.
std::vector<uint8_t> buildMcuFlashFrame(size_t length, const uint8_t* command);
// The virtual flash's read-back reply around `length` data bytes: as the
// microcontroller frame with byte 0 = 7.
std::vector<uint8_t> buildFlashReadReply(size_t length, const uint8_t* data);

class CFlashOperation {
public:
    static CFlashOperation* getInstance();

    // Frame the first `length` bytes of `command` for the front panel
    // (channel 19), the power board (channel 15, control type 1) or the
    // main-board microcontroller (cascade line, channel 17) and send them; no
    // answer is awaited. A missing command does nothing.
    static void OpFrontPanelFlash(size_t length, const uint8_t* command);
    static void OpPowerBoardFlash(size_t length, const uint8_t* command);
    static void OpMainArmBoardFlash(size_t length, const uint8_t* command);

    // One packet: `length` is the payload length the frame gave, `payload`
    // the copied packet (1047 bytes); the source is where a read answers.
    // Chip type field 3 goes to a board chip behind the FPGA, 4 to the
    // virtual flash; others do nothing.
    void dealHostFlashCommand(size_t length, std::span<const uint8_t> payload, int32_t channelType,
                              uint16_t hostSerial, const FrameWrapperPtr& source);
    // Carries one command out on the virtual flash; only reads answer, on
    // the request's link.
    void opMainArmBoardVirtualFlash(const tagSFlashCommand& command, int32_t channelType, uint16_t hostSerial,
                                    const FrameWrapperPtr& source);

private:
    // One transfer into a temporary copy, from an erase to its check.
    struct VirtualFlashTransfer {
        bool open = false;    // an erase started it
        bool broken = false;  // a page was refused: the check fails
        uint64_t nextOffset = 0;
    };
    enum class VirtualRange { None, Executable, Project };
    static VirtualRange rangeOf(uint32_t address, uint32_t length);

    void eraseVirtual(VirtualRange range, int32_t channelType, uint16_t hostSerial, const FrameWrapperPtr& source);
    void writeVirtual(VirtualRange range, const tagSFlashCommand& command, size_t pageSize);
    void readVirtual(const tagSFlashCommand& command, size_t pageSize, int32_t channelType,
                     const FrameWrapperPtr& source);
    void checkVirtual(const tagSFlashCommand& command, int32_t channelType, uint16_t hostSerial,
                      const FrameWrapperPtr& source);
    VirtualFlashTransfer& transferOf(VirtualRange range);

    std::mutex m_mutex;
    VirtualFlashTransfer m_executable;
    VirtualFlashTransfer m_project;
};
