#pragma once
// Writers of the device blocks 0x60-0x67: basic information, network, board
// inventory, input and output boards with their ports, the quick-detect
// summary, frame rates and miscellaneous modes. They describe the whole
// device and ask the answer nothing; each reads the model under the model
// mutex and returns the bytes it wrote.
#include <cstdint>

class CArmToHostAnswer;

uint32_t writeProcessorBasicInfo(CArmToHostAnswer& answer);       // 0x60
uint32_t writeNetwork(CArmToHostAnswer& answer);                  // 0x61
uint32_t writeBoardCnt(CArmToHostAnswer& answer);                 // 0x62
uint32_t writeInputBoardVideoInfo(CArmToHostAnswer& answer);      // 0x63
uint32_t writeOutputBoardAndVideoInfo(CArmToHostAnswer& answer);  // 0x64
uint32_t writeDetectSimple(CArmToHostAnswer& answer);             // 0x65
uint32_t writeVsyncInfo(CArmToHostAnswer& answer);                // 0x66
uint32_t writeVPMiscellaneous(CArmToHostAnswer& answer);          // 0x67
