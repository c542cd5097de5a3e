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

// Login, account, time, chip versions, USB, audio, brightness.
std::list<FrameWrapperPtr> setDeviceLoginFlag(CHostToArmBaseFrame& command);         // 001200
std::list<FrameWrapperPtr> setUserAccountPassword(CHostToArmBaseFrame& command);     // 001300
std::list<FrameWrapperPtr> verifyUserAccountPassword(CHostToArmBaseFrame& command);  // 001400
std::list<FrameWrapperPtr> setCurrentTime(CHostToArmBaseFrame& command);             // 001600
std::list<FrameWrapperPtr> reportChipVersion(CHostToArmBaseFrame& command);          // 004100
std::list<FrameWrapperPtr> setUsbStatus(CHostToArmBaseFrame& command);               // 004200
std::list<FrameWrapperPtr> reportRtcTime(CHostToArmBaseFrame& command);              // 004601
std::list<FrameWrapperPtr> setAudioSource(CHostToArmBaseFrame& command);             // 004c01
std::list<FrameWrapperPtr> setAudioVolume(CHostToArmBaseFrame& command);             // 004c02
std::list<FrameWrapperPtr> setAutoBrightness(CHostToArmBaseFrame& command);          // 005600

// Whole-device operations.
std::list<FrameWrapperPtr> resetToFactory(CHostToArmBaseFrame& command);        // 005100
std::list<FrameWrapperPtr> pushDisplayParams(CHostToArmBaseFrame& command);     // 005200
std::list<FrameWrapperPtr> answerReadinessProbe(CHostToArmBaseFrame& command);  // 000200
bool isDeviceReady(CHostToArmBaseFrame& command);                               // 000200
std::list<FrameWrapperPtr> answerHeartbeat(CHostToArmBaseFrame& command);       // 999900
std::list<FrameWrapperPtr> handFlashPacket(CHostToArmBaseFrame& command);       // 000600

// Internal peers.
std::list<FrameWrapperPtr> opInternalCommunicationObject(CHostToArmBaseFrame& command);  // 008200

// Input videos: naming; colour and picture values (one handler for 044000-044a00).
std::list<FrameWrapperPtr> setInputVideoName(CHostToArmBaseFrame& command);     // 040100
std::list<FrameWrapperPtr> setInputVideoPicture(CHostToArmBaseFrame& command);  // 044000-044a00
// Input videos: clip, EDID, grey range, multi-clips, mosaic, freeze.
std::list<FrameWrapperPtr> enableInputVideoClip(CHostToArmBaseFrame& command);        // 040200
std::list<FrameWrapperPtr> setInputVideoClip(CHostToArmBaseFrame& command);           // 040300
std::list<FrameWrapperPtr> setInputVideoEdid(CHostToArmBaseFrame& command);           // 040400
std::list<FrameWrapperPtr> setInputVideoGrayRange(CHostToArmBaseFrame& command);      // 040600
std::list<FrameWrapperPtr> addInputVideoMultiClip(CHostToArmBaseFrame& command);      // 040701
std::list<FrameWrapperPtr> enableInputVideoMultiClip(CHostToArmBaseFrame& command);   // 040702
std::list<FrameWrapperPtr> setInputVideoMultiClipInfo(CHostToArmBaseFrame& command);  // 040703
std::list<FrameWrapperPtr> deleteInputVideoMultiClip(CHostToArmBaseFrame& command);   // 040704
std::list<FrameWrapperPtr> setInputVideoMultiClipName(CHostToArmBaseFrame& command);  // 040705
std::list<FrameWrapperPtr> refuseAddMosaic(CHostToArmBaseFrame& command);             // 046101
std::list<FrameWrapperPtr> refuseDeleteMosaic(CHostToArmBaseFrame& command);          // 046102
std::list<FrameWrapperPtr> setInputVideoMosaic(CHostToArmBaseFrame& command);         // 046103
std::list<FrameWrapperPtr> setInputVideoFreeze(CHostToArmBaseFrame& command);         // 048001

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
