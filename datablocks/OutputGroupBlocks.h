#pragma once
// Writers of the output-group (screen) blocks: structure, names and EDIDs,
// OSDs, logos and backgrounds, colour, split lines, screen and timing, the
// preset scenes and scene groups. Each covers the groups, keys or items the
// answer names, takes the model mutex, and returns the bytes it wrote (also
// written to bytes 6-7): 32 when it has no record, 0 when the buffer cannot
// take the header. A record that does not fit ends the block.
#include <cstddef>
#include <cstdint>

class CArmToHostAnswer;

// Block 0x44: one 140-byte record per custom split line, up to 255 a screen.
constexpr size_t kCustomSplitLineRecordSize = 140;
constexpr size_t kMaxCustomSplitLines = 255;

uint32_t writeOGParamCnt(CArmToHostAnswer& answer);              // 0x33, 0 when a record does not fit
uint32_t writeOGOutputPortJoint(CArmToHostAnswer& answer);       // 0x34
uint32_t writeOGOutputPortPos(CArmToHostAnswer& answer);         // 0x35
uint32_t writeOGLayerInfo(CArmToHostAnswer& answer);             // 0x36
uint32_t writeOGName(CArmToHostAnswer& answer);                  // 0x38
uint32_t writeOGEDID(CArmToHostAnswer& answer);                  // 0x39
uint32_t writeOGOsd(CArmToHostAnswer& answer);                   // 0x3b
uint32_t writeOGImage(CArmToHostAnswer& answer);                 // 0x3c
uint32_t writeOGColorAndBrightInfo(CArmToHostAnswer& answer);    // 0x3d
uint32_t writeOGPreciseColorManagement(CArmToHostAnswer& answer);  // 0x3e
uint32_t writeOGHDRInfo(CArmToHostAnswer& answer);               // 0x3f
uint32_t writeOGLOGOInfo(CArmToHostAnswer& answer);              // 0x42
uint32_t writeOGCustomLayerSplitLine(CArmToHostAnswer& answer);  // 0x44
uint32_t writeOGSceneGroupCnt(CArmToHostAnswer& answer);         // 0x45
uint32_t writeOGPresetSceneCnt(CArmToHostAnswer& answer);        // 0x46
uint32_t writePresetSceneName(CArmToHostAnswer& answer);         // 0x47
uint32_t writePresetScene(CArmToHostAnswer& answer);             // 0x48
uint32_t writeOGSplitLine(CArmToHostAnswer& answer);             // 0x49
uint32_t writeOGCnt(CArmToHostAnswer& answer);                   // 0x4a, every group of the device
uint32_t writeOGScreenStatus(CArmToHostAnswer& answer);          // 0x4b
uint32_t writeOGLoadPresetSceneCyclically(CArmToHostAnswer& answer);  // 0x4c
uint32_t writeOGOutputPortSplitLine(CArmToHostAnswer& answer);   // 0x4d
uint32_t writeOGMultiPresetScene(CArmToHostAnswer& answer);      // 0x4e
uint32_t writeOGSceneGroupInfo(CArmToHostAnswer& answer);        // 0x4f
uint32_t writeOG3DInfo(CArmToHostAnswer& answer);                // 0x53
uint32_t writeOGInputSignalBackupWay(CArmToHostAnswer& answer);  // 0x54
uint32_t writeOGVsyncInfo(CArmToHostAnswer& answer);             // 0x55
uint32_t writeOGFreqMultInfo(CArmToHostAnswer& answer);          // 0x56
uint32_t writeOG3DMisc(CArmToHostAnswer& answer);                // 0x57
uint32_t writeOGCurProjectInfo(CArmToHostAnswer& answer);        // 0x58, always 0
uint32_t writeOGProjectInfoList(CArmToHostAnswer& answer);       // 0x59, always 0
uint32_t writeOGPollingInfo(CArmToHostAnswer& answer);           // 0x5a
uint32_t writePresetSceneFlags(CArmToHostAnswer& answer);        // 0xdb9
