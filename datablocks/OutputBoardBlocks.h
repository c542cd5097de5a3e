#pragma once
// Writers of the output-board blocks: the quick state of every LED port
// (0x6a), the video output ports' connection and brightness (0x90, 0x94),
// the fiber ports (0xa0), the net ports (0xa1) and where each LED port's
// area lies on its output group (0xa2). Each takes the model mutex, writes
// the boards the answer names (0x6a: every usable LED board) whole or ends
// the block before a board that does not fit, and returns the bytes written
// (0 when the buffer cannot take the 32-byte header).
#include <cstdint>

class CArmToHostAnswer;

uint32_t writeSimplyDetectNetport(CArmToHostAnswer& answer);     // 0x6a
uint32_t writeOutputBoardVideoSignal(CArmToHostAnswer& answer);  // 0x90
uint32_t writeOutputBoardVideoBright(CArmToHostAnswer& answer);  // 0x94
uint32_t writeFobOr5GobInfo(CArmToHostAnswer& answer);           // 0xa0
uint32_t writeFobNetportOrNobInfo(CArmToHostAnswer& answer);     // 0xa1
uint32_t writeOutputPortArea(CArmToHostAnswer& answer);          // 0xa2
