#pragma once
// Writers of the processor-wide parameter blocks: net-port groups, the device
// EDID, audio, the custom product type, the input hot-backup pairs and the
// ONVIF scan result, and the codes whose writers send nothing. They ask the
// answer nothing; each reads the model under the model mutex and returns the
// bytes it wrote (0 when the buffer cannot hold the block's header).
#include <cstdint>

class CArmToHostAnswer;

uint32_t writeNetportGroup(CArmToHostAnswer& answer);       // 0x69
uint32_t writeOutputEDID(CArmToHostAnswer& answer);         // 0x6b
uint32_t writeAudio(CArmToHostAnswer& answer);              // 0x71
uint32_t writeCustomProductType(CArmToHostAnswer& answer);  // 0x7e
uint32_t writeONVIFScanInfo(CArmToHostAnswer& answer);      // 0x88
uint32_t writeInputHotBackup(CArmToHostAnswer& answer);     // 0x8b
// 0x6c, 0x7f, 0xa3, 0xf2: nothing to send.
uint32_t writeNothing(CArmToHostAnswer& answer);
