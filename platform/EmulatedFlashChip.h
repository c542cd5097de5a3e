#pragma once
// A flash chip of the emulated chassis. It reports its compatibility code,
// size and version (flash start) address in its board's report, and answers
// the low-level upgrade frames that reach it through the emulated FPGA:
// an erase fills the range with 0xFF and sets "erase done"; writes land at
// their address; a check sets "check finished", and "check passed" when the
// CRC-32 of the range matches (for an image written behind its 4-byte
// length, the range after the length). Its flash is the file
// "<data root>/platform/flash/<slot>-<boardType>-<class>-<index>.bin"
// (decimal; byte N is address N), kept across restarts.
// The microcontrollers of the front panel and the main board take the same
// erase, write and check as flash commands on their serial lines
// (platform/EmulatedMcuLine.h).
// "eraseFails", "checkNeverFinishes" and "checkFails" make a bad chip.
// Thread-safe.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

struct SFlashChipConfig {
    uint16_t slot = 0;
    uint8_t boardType = 0;
    uint8_t chipClass = 1;
    uint8_t index = 0;
    uint8_t compat = 1;
    uint32_t size = 0;
    uint32_t address = 0;
    bool eraseFails = false;
    bool checkNeverFinishes = false;
    bool checkFails = false;

    bool operator==(const SFlashChipConfig&) const = default;
};

// The chips of a description's "flashChips" list (entries that are not
// objects are skipped; missing keys take the defaults above).
std::vector<SFlashChipConfig> flashChipsOf(const nlohmann::json& list);
nlohmann::json flashChipJson(const SFlashChipConfig& chip);

class EmulatedFlashChip {
public:
    // Answer byte 17 of the chip's board: bit 0 check passed, bit 2 check
    // finished, bit 4 erase done.
    static constexpr uint8_t kCheckPassed = 0x01;
    static constexpr uint8_t kCheckFinished = 0x04;
    static constexpr uint8_t kEraseDone = 0x10;
    // Flash beyond this address is not emulated (commands reaching past it are ignored).
    static constexpr uint64_t kFlashLimit = 256ull << 20;
    // The same state as a microcontroller reports it in its chip record:
    // bit 3 erase done, bit 2 check finished, bit 0 check passed.
    static constexpr uint8_t kMcuEraseDone = 0x08;

    explicit EmulatedFlashChip(const SFlashChipConfig& config);
    ~EmulatedFlashChip();
    EmulatedFlashChip(const EmulatedFlashChip&) = delete;
    EmulatedFlashChip& operator=(const EmulatedFlashChip&) = delete;

    const SFlashChipConfig& config() const { return m_config; }
    static std::string flashFile(const SFlashChipConfig& config);

    // The payload of a raw Ethernet frame (after its LAN header): true when
    // it was a low-level upgrade frame for this chip (and was carried out).
    bool takeLowUpgradeFrame(const uint8_t* payload, size_t size);
    // A flash command as a microcontroller takes it on its serial line (the
    // command of a frame of type 6, from the frame's byte 8): erase (36, 33),
    // write (133: 256 bytes, 134: 1024) or CRC check (4), for this chip's
    // board type and index (slot its own or 0xFFFF). True when it was one
    // and was carried out; `answered` is set for an erase or a check, after
    // which the microcontroller reports its state.
    bool takeMcuFlashCommand(const uint8_t* command, size_t size, bool& answered);
    uint8_t stateByte() const;
    uint8_t mcuStateFlags() const;

private:
    void erase(uint64_t address, uint64_t length);
    void write(uint64_t address, const uint8_t* data, size_t length);
    void check(uint64_t address, uint64_t length, uint32_t crc);
    bool openFlash();

    const SFlashChipConfig m_config;
    mutable std::mutex m_mutex;
    uint8_t m_state = 0;
    int m_fd = -1;
};

}  // namespace platform
