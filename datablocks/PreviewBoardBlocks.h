#pragma once
// Writers of the preview-board blocks and of the board records: the preview
// board's output ports (0x8c), what each preview output shows with the HDMI
// output mode (0x9c), the layout of its internal sources (0x3cb), the input
// sources as the preview sees them (0x10cb), and per board its chip version
// records (0xf0) and sensor records (0xf1). Each takes the model mutex and
// returns the bytes written; nothing is written past the buffer: a board or
// list that does not fit ends the block (0x3cb and 0x10cb then return their
// header with length field 0, as they do without a usable preview board).
#include <cstdint>

class CArmToHostAnswer;

uint32_t writeOtherBoardInterfaceInfo(CArmToHostAnswer& answer);  // 0x8c
uint32_t writePreviewBoardSignalInfo(CArmToHostAnswer& answer);   // 0x9c
uint32_t writePreviewBoardLayerInfo(CArmToHostAnswer& answer);    // 0x3cb
uint32_t writePreviewBoardSourceInfo(CArmToHostAnswer& answer);   // 0x10cb
uint32_t writeVersionInfo(CArmToHostAnswer& answer);              // 0xf0
uint32_t writeBoardInfo(CArmToHostAnswer& answer);                // 0xf1
