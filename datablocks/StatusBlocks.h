#pragma once
// Writers of the device operation status blocks: firmware upgrade progress
// and file (0x6d, 0x6e), U-disk upgrade files (0x6f), start-up progress
// (0x80), health readings (0x89) and the other long operations (0x8a). Each
// reads copies of the model under the model mutex and returns its length.
#include <cstdint>

class CArmToHostAnswer;

uint32_t writeUpgradeStatus(CArmToHostAnswer& answer);            // 0x6d
uint32_t writeUpgradeFwInfo(CArmToHostAnswer& answer);            // 0x6e
uint32_t writeUDiskFileName(CArmToHostAnswer& answer);            // 0x6f
uint32_t writeDeviceStartupProgress(CArmToHostAnswer& answer);    // 0x80
uint32_t writeDeviceMonitoringInfo(CArmToHostAnswer& answer);     // 0x89
uint32_t writeDeviceOtherProcessInfo(CArmToHostAnswer& answer);   // 0x8a

// The FTP text of block 0x6d.
const char* upgradeFtpText();
