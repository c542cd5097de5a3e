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

}  // namespace devicecmd
