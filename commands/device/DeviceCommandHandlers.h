#pragma once
// The handlers of the device command table, by family.
#include "commands/device/DeviceCommands.h"

namespace devicecmd {

// Network and identity.
std::list<FrameWrapperPtr> setDeviceNetwork(CHostToArmBaseFrame& command);        // 001000
std::list<FrameWrapperPtr> setDeviceName(CHostToArmBaseFrame& command);           // 001100
std::list<FrameWrapperPtr> setSerialNumber(CHostToArmBaseFrame& command);         // 001900
std::list<FrameWrapperPtr> setCustomProductTypeEnable(CHostToArmBaseFrame& command);  // 001e01
std::list<FrameWrapperPtr> setCustomProductTypeName(CHostToArmBaseFrame& command);    // 001e02
std::list<FrameWrapperPtr> answerNetworkState(CHostToArmBaseFrame& command);      // 00eb00

// Internal peers.
std::list<FrameWrapperPtr> opInternalCommunicationObject(CHostToArmBaseFrame& command);  // 008200

// Input videos: naming; colour and picture values (one handler for 044000-044a00).
std::list<FrameWrapperPtr> setInputVideoName(CHostToArmBaseFrame& command);     // 040100
std::list<FrameWrapperPtr> setInputVideoPicture(CHostToArmBaseFrame& command);  // 044000-044a00

// Output ports (group 0b).
std::list<FrameWrapperPtr> setOutputPortBright(CHostToArmBaseFrame& command);          // 0b0200
std::list<FrameWrapperPtr> setNetportArea(CHostToArmBaseFrame& command);               // 0b3000, refused
std::list<FrameWrapperPtr> setOutputPortBackup(CHostToArmBaseFrame& command);          // 0b3100
std::list<FrameWrapperPtr> setSimpleLayout(CHostToArmBaseFrame& command);              // 0b3200
std::list<FrameWrapperPtr> setComplexLayout(CHostToArmBaseFrame& command);             // 0b3300
std::list<FrameWrapperPtr> disableEntireProcOutputPort(CHostToArmBaseFrame& command);  // 0b3401
std::list<FrameWrapperPtr> disableProcSingleOutputPort(CHostToArmBaseFrame& command);  // 0b3402
std::list<FrameWrapperPtr> disableProcOutputPorts(CHostToArmBaseFrame& command);       // 0b3403

}  // namespace devicecmd
