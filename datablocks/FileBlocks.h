#pragma once
// Writers of the file blocks: backup schedule and backup files (0x84),
// import and export progress (0x78, 0x79), an output group's quick file
// (0x8d), receiving-card files (0x8f, counts or names), the typeface list
// (0x8e) and the JSON-file block, which has nothing to say (0x73). Each
// returns the length it wrote.
#include <cstdint>

class CArmToHostAnswer;

uint32_t writeDataBackup(CArmToHostAnswer& answer);    // 0x84
uint32_t writeImportFile(CArmToHostAnswer& answer);    // 0x78
uint32_t writeExportFile(CArmToHostAnswer& answer);    // 0x79
uint32_t writeSaveFileInfo(CArmToHostAnswer& answer);  // 0x8d
uint32_t writeRcvFileInfo(CArmToHostAnswer& answer);   // 0x8f
uint32_t writeJsonFile(CArmToHostAnswer& answer);      // 0x73
uint32_t writeTypefaceList(CArmToHostAnswer& answer);  // 0x8e

// The two forms of block 0x8f.
uint32_t DetectRcvFileCntInfoAnswer(CArmToHostAnswer& answer);
uint32_t DetectRcvFileNameInfoAnswer(CArmToHostAnswer& answer);
