#pragma once
// The answer of one board, cut by the 0a report handling from the main-board
// block of an FPGA status report and handed to the board objects. Every board
// class reads its own board-specific part (answer bytes 32-3487) through the
// bounds-checked accessors below, never by pointer arithmetic. Multi-byte
// values are little-endian, as the FPGA sends them.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "board answers are read as little-endian records");

#pragma pack(push, 1)
struct tagSBoardAnswer {
    uint16_t blockLength;      // 0: copied from the block
    uint16_t slot;             // 2
    uint8_t validFlag;         // 4: bit 0 = a board sits in the slot
    uint8_t copied5[3];        // 5-7
    uint8_t boardType;         // 8: EBoardType
    uint8_t chipIdx;           // 9
    uint8_t versionA;          // 10: chip record byte 8
    uint8_t versionB;          // 11: chip record byte 7
    uint16_t versionC;         // 12: chip record bytes 13-14 and 20-21
    uint8_t versionD;          // 14: chip record byte 15
    uint16_t versionE;         // 15: chip record bytes 18-19
    uint8_t upgradeState;      // 17: bit 0 check success, 1, 2 check done, 3, 4 erase done
    uint16_t temperatureWord;  // 18: bits 14-13 conversion, bit 15 converted
    uint8_t versionF;          // 20: chip record bytes 4-6 (0 reads as 1)
    uint8_t copied21[11];      // 21-31: 21-24 the chip's flash (version) address
    uint8_t specific[3456];    // 32-3487: board-specific answer
    uint32_t embedded;         // 3488: 1 = section of another board
    uint32_t builtFlag;        // 3492: always 1, not read
    uint32_t versionValid;     // 3496
    uint32_t temperatureValid; // 3500
    uint16_t hostBoard;        // 3504: 0xF0 for a main-board section
    uint16_t fpgaSlot;         // 3506: low byte used
    uint8_t fpgaIdx;           // 3508

    static constexpr size_t kSpecificOffset = 32;
    static constexpr size_t kVersionAddressOffset = 21;

    bool isValid() const { return validFlag & 1; }

    // Byte `off` of the answer; 0 beyond the record.
    uint8_t u8(size_t off) const { return off < sizeof(*this) ? bytes()[off] : 0; }
    // Little-endian 16/32-bit values at answer offset `off`; 0 when they would
    // reach beyond the record.
    uint16_t u16(size_t off) const {
        if (off + 2 > sizeof(*this)) return 0;
        return static_cast<uint16_t>(bytes()[off] | bytes()[off + 1] << 8);
    }
    uint32_t u32(size_t off) const {
        if (off + 4 > sizeof(*this)) return 0;
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | bytes()[off + i];
        return v;
    }
    // Copies `n` bytes from answer offset `off`; false (nothing copied) when
    // the range leaves the record.
    bool copyOut(size_t off, void* dst, size_t n) const {
        if (off > sizeof(*this) || n > sizeof(*this) - off) return false;
        std::memcpy(dst, bytes() + off, n);
        return true;
    }

    // Writers with the same bounds (used by the report handling and tests).
    void set8(size_t off, uint8_t v) {
        if (off < sizeof(*this)) mutableBytes()[off] = v;
    }
    void set16(size_t off, uint16_t v) {
        set8(off, static_cast<uint8_t>(v));
        set8(off + 1, static_cast<uint8_t>(v >> 8));
    }
    void set32(size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) set8(off + i, static_cast<uint8_t>(v >> (8 * i)));
    }

private:
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this); }
    uint8_t* mutableBytes() { return reinterpret_cast<uint8_t*>(this); }
};
#pragma pack(pop)
static_assert(sizeof(tagSBoardAnswer) == 3509);
static_assert(offsetof(tagSBoardAnswer, specific) == 32);
static_assert(offsetof(tagSBoardAnswer, embedded) == 3488);
static_assert(offsetof(tagSBoardAnswer, hostBoard) == 3504);
static_assert(offsetof(tagSBoardAnswer, fpgaIdx) == 3508);
