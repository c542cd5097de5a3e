#pragma once
// The handlers of the processor-wide settings in the device command table:
// input hot backup, working modes and the preview display, net-port groups,
// input groups and bindings, the device EDID.
#include "commands/device/DeviceCommands.h"

namespace devicecmd {

// Input hot backup.
std::list<FrameWrapperPtr> addInputHotBackup(CHostToArmBaseFrame& command);             // 006a01
std::list<FrameWrapperPtr> setInputSingleHotBackupEnable(CHostToArmBaseFrame& command);  // 006a02
std::list<FrameWrapperPtr> setInputGlobalHotBackupEnable(CHostToArmBaseFrame& command);  // 006a03
std::list<FrameWrapperPtr> modifyInputHotBackup(CHostToArmBaseFrame& command);           // 006a04
std::list<FrameWrapperPtr> deleteInputHotBackup(CHostToArmBaseFrame& command);           // 006a05

// Working modes and the preview display.
std::list<FrameWrapperPtr> setDeviceWorkingMode(CHostToArmBaseFrame& command);  // 006801
std::list<FrameWrapperPtr> setFiberWorkingMode(CHostToArmBaseFrame& command);   // 006802
std::list<FrameWrapperPtr> setPreviewDisplay(CHostToArmBaseFrame& command);     // 006311

// Net-port groups.
std::list<FrameWrapperPtr> enableNetportGroup(CHostToArmBaseFrame& command);         // 005700
std::list<FrameWrapperPtr> setNetportGroupNames(CHostToArmBaseFrame& command);       // 005800
std::list<FrameWrapperPtr> setNetportGroupContents(CHostToArmBaseFrame& command);    // 005900
std::list<FrameWrapperPtr> setNetportGroupBrightness(CHostToArmBaseFrame& command);  // 005a00

// Input groups and input bindings.
std::list<FrameWrapperPtr> addInputGroup(CHostToArmBaseFrame& command);         // 005f01
std::list<FrameWrapperPtr> deleteInputGroup(CHostToArmBaseFrame& command);      // 005f02
std::list<FrameWrapperPtr> setInputGroupMembers(CHostToArmBaseFrame& command);  // 005f03
std::list<FrameWrapperPtr> setInputGroupName(CHostToArmBaseFrame& command);     // 005f04
std::list<FrameWrapperPtr> addInputBind(CHostToArmBaseFrame& command);          // 006601
std::list<FrameWrapperPtr> deleteInputBind(CHostToArmBaseFrame& command);       // 006602
std::list<FrameWrapperPtr> setInputBindInfo(CHostToArmBaseFrame& command);      // 006603
std::list<FrameWrapperPtr> setInputBindName(CHostToArmBaseFrame& command);      // 006604

// Device EDID; the keyed record whose payload is only logged.
std::list<FrameWrapperPtr> setDeviceEdid(CHostToArmBaseFrame& command);      // 006500
std::list<FrameWrapperPtr> dumpKeyedDeviceRecord(CHostToArmBaseFrame& command);  // 006200

}  // namespace devicecmd
