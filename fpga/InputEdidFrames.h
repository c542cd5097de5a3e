#pragma once
// The input EDID senders: each input presents the EDID built from its video
// source's record (BuildInputEdid), carried by a 0x69 frame either to the
// microcontroller of the input board's video line (boards 0x26, and the ports
// 2 and 3 of a 0x18 board) or to the FPGA (boards 0x10 and 0x11, raw Ethernet).
//
// Each sends its frames at once and returns nothing. Slot 0xFFFF means every
// usable input board and its ports 0-5; otherwise the one port of the board
// with that slot and type. Call with the model lock held. The FPGA form sleeps
// 5 ms after every frame and after every board (modelServices().sleepMillis).
#include <cstdint>

void setInputVideoEDID(uint16_t slot, uint8_t boardType, uint8_t unused, uint8_t portIdx);
void setInputVideoEDID2Mcu(uint16_t slot, uint8_t boardType, uint8_t unused, uint8_t portIdx);
void setInputVideoEDID2Fpga(uint16_t slot, uint8_t boardType, uint8_t unused, uint8_t portIdx);
