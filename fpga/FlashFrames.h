#pragma once
// Flash operations and low-level upgrade steps for the chips of the boards,
// carried through the FPGA: one frame each, sent at once over raw Ethernet.
// The board's reply comes back as an FPGA report. Any thread; each takes the
// model lock for its board lookup.
#include <cstddef>
#include <cstdint>

// Data bytes one flash-operation frame carries at most.
inline constexpr uint16_t kFlashDataMax = 3396;

// One flash operation (command 0x9E) on chip kind 1-7 of the board at `slot`
// (0xFFFF: every board of the type). False, and nothing sent, for more than
// kFlashDataMax bytes, data missing for a non-zero length, or a missing board.
bool A2FOpFlashAllSpeed(uint16_t slot, uint8_t boardType, uint8_t chipKind, uint32_t operation, uint32_t second,
                        uint32_t third, uint32_t fourth, uint16_t length, const uint8_t* data);

// One low-level upgrade step (command 0x06): 50 erase, 134 write a 256-byte
// page, 135 check, others (such as 86) header only. `dataLen` is what the
// caller's buffer holds; a shorter page is zero-filled. False, and nothing
// sent, when the board at a slot other than 0xFFFF is missing.
bool sLowUpgrade(uint16_t slot, uint8_t boardType, uint8_t chipType, uint8_t chipNumber, uint8_t subCommand,
                 uint32_t first, uint32_t second, const uint8_t* data, size_t dataLen, int interval);
