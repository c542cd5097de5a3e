#pragma once
// The FPGA frames of an input board's picture settings that the input video
// commands push after a change: brightness with the colour-temperature gains
// of every port of the board, the picture adjustment of its ports, and the
// colour balance of the board. Board type 0xFF names the board at the slot
// whatever its type. `unused` is not read.
//
// Until the frame builders are linked in, each call is only logged at debug
// level ("<builder>: slot=0x.., boardType=0x..").
#include <cstdint>

void setVideoBright(uint16_t slot, uint8_t boardType);
void setVideoPictureAdjust(uint16_t slot, uint8_t boardType, uint8_t unused, uint8_t portIdx);
void setBalance(uint16_t slot, uint8_t boardType);
