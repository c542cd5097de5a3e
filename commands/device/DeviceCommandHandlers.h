/*
 * Declares the free functions that carry out the device commands, grouped by family. Their
 * addresses sit in the row table of DeviceCommands.cpp, and the hex code beside a declaration is
 * the code of its row there. When a frame arrives, the command object made for that code calls the
 * function from localProcess, passes itself as the one argument and hands back the returned frame
 * list. Payload size, held ids and readiness are described by the row and not by the signature, so
 * a change in what a handler reads must be matched in its row.
 */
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
// Its record is 64 bytes like that of setUserAccountPassword, but its row marks no kept texts,
// while the setter's row marks two: 32 bytes at offset 0 and 16 bytes at offset 32.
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
// Its row declares a record of 0 bytes, so an empty payload reaches it; reading payload bytes here
// would first need a field size in the row.
std::list<FrameWrapperPtr> pushDisplayParams(CHostToArmBaseFrame& command);     // 005200
std::list<FrameWrapperPtr> answerReadinessProbe(CHostToArmBaseFrame& command);  // 000200
// Not a handler but the ready hook of the same row as answerReadinessProbe. While it returns false
// the parser drops the probe unanswered, so the host sees silence and not a busy answer.
bool isDeviceReady(CHostToArmBaseFrame& command);                               // 000200
std::list<FrameWrapperPtr> answerHeartbeat(CHostToArmBaseFrame& command);       // 999900
// The bytes guaranteed here depend on the operation: 23 for the head alone, and 279, 1047 or 27
// when a 256-byte write, a 1024-byte write or a CRC check follows it.
std::list<FrameWrapperPtr> handFlashPacket(CHostToArmBaseFrame& command);       // 000600

// Data backups and the file import and export notices.
std::list<FrameWrapperPtr> setDataBackupSchedule(CHostToArmBaseFrame& command);   // 002001
// The 32-byte record is the backup's name, and its row demands that it is not empty: a first byte
// of 0 is refused with result 10.
std::list<FrameWrapperPtr> startManualBackup(CHostToArmBaseFrame& command);       // 002002
std::list<FrameWrapperPtr> renameBackup(CHostToArmBaseFrame& command);            // 002003
// Unlike renameBackup and deleteBackup, its row has no rule that the record names a held backup;
// the table promises only that 8 bytes came.
std::list<FrameWrapperPtr> restoreBackup(CHostToArmBaseFrame& command);           // 002004
std::list<FrameWrapperPtr> deleteBackup(CHostToArmBaseFrame& command);            // 002005
std::list<FrameWrapperPtr> setDualDeviceBackup(CHostToArmBaseFrame& command);     // 002101
std::list<FrameWrapperPtr> noticeFileImport(CHostToArmBaseFrame& command);        // 001c01
std::list<FrameWrapperPtr> exportBackupFile(CHostToArmBaseFrame& command);        // 001c03
std::list<FrameWrapperPtr> noticeBackgroundImport(CHostToArmBaseFrame& command);  // 001c04
std::list<FrameWrapperPtr> noticeOsdLogoImport(CHostToArmBaseFrame& command);     // 001c05

// Quick files, receiving-card files and upgrade files.
std::list<FrameWrapperPtr> deleteQuickFile(CHostToArmBaseFrame& command);         // 000801
std::list<FrameWrapperPtr> writeQuickFile(CHostToArmBaseFrame& command);          // 000802
std::list<FrameWrapperPtr> checkQuickFile(CHostToArmBaseFrame& command);          // 000803
std::list<FrameWrapperPtr> readQuickFile(CHostToArmBaseFrame& command);           // 000804
std::list<FrameWrapperPtr> importRcvFiles(CHostToArmBaseFrame& command);          // 008601
std::list<FrameWrapperPtr> sendRcvFile(CHostToArmBaseFrame& command);             // 008602
std::list<FrameWrapperPtr> saveRcvFile(CHostToArmBaseFrame& command);             // 008603
std::list<FrameWrapperPtr> deleteRcvFile(CHostToArmBaseFrame& command);           // 008604
std::list<FrameWrapperPtr> importUDiskUpgradeFile(CHostToArmBaseFrame& command);  // 00a101
std::list<FrameWrapperPtr> upgradeUDiskChips(CHostToArmBaseFrame& command);       // 00a102
std::list<FrameWrapperPtr> upgradeByType(CHostToArmBaseFrame& command);           // 00a104

// Flash operations, pass-through, FPGA debug and receiving cards.
std::list<FrameWrapperPtr> opFlashAllSpeed(CHostToArmBaseFrame& command);         // 009e01-009e07
// Bound to internal peer 10 by its row, so it is refused with result 10 while no connection is
// registered as that peer. It is served before the device is ready, so it must not rely on the
// loaded model.
std::list<FrameWrapperPtr> passToInternalPeer(CHostToArmBaseFrame& command);      // 00a901
std::list<FrameWrapperPtr> passToFrontPanel(CHostToArmBaseFrame& command);        // 00a903
std::list<FrameWrapperPtr> sendFpgaDebugCommand(CHostToArmBaseFrame& command);    // 00cb00
std::list<FrameWrapperPtr> sendToReceivingCards(CHostToArmBaseFrame& command);    // 00cd00

// Internal peers.
std::list<FrameWrapperPtr> opInternalCommunicationObject(CHostToArmBaseFrame& command);  // 008200

// Input videos: naming; colour and picture values (one handler for 044000-044a00).
std::list<FrameWrapperPtr> setInputVideoName(CHostToArmBaseFrame& command);     // 040100
// The record size differs by code, so the handler must know which code it serves before it reads
// the tail: 044100 guarantees 7 bytes, 044a00 guarantees 9 and the other picture codes 8. Byte 8,
// for example, is certain to exist only for 044a00.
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
// This and refuseDeleteMosaic belong to rows marked as refused in every form, with result 10.
// setInputVideoMosaic is an ordinary row that needs 33 bytes and starts with an input address.
std::list<FrameWrapperPtr> refuseAddMosaic(CHostToArmBaseFrame& command);             // 046101
std::list<FrameWrapperPtr> refuseDeleteMosaic(CHostToArmBaseFrame& command);          // 046102
std::list<FrameWrapperPtr> setInputVideoMosaic(CHostToArmBaseFrame& command);         // 046103
std::list<FrameWrapperPtr> setInputVideoFreeze(CHostToArmBaseFrame& command);         // 048001

// Output ports (group 0b).
std::list<FrameWrapperPtr> setOutputPortBright(CHostToArmBaseFrame& command);          // 0b0200
// Its row still states an 18-byte record although the command is never taken; the refusal mark,
// not the size, decides the outcome.
std::list<FrameWrapperPtr> setNetportArea(CHostToArmBaseFrame& command);               // 0b3000, refused
std::list<FrameWrapperPtr> setOutputPortBackup(CHostToArmBaseFrame& command);          // 0b3100
std::list<FrameWrapperPtr> setSimpleLayout(CHostToArmBaseFrame& command);              // 0b3200
std::list<FrameWrapperPtr> setComplexLayout(CHostToArmBaseFrame& command);             // 0b3300
std::list<FrameWrapperPtr> disableEntireProcOutputPort(CHostToArmBaseFrame& command);  // 0b3401
std::list<FrameWrapperPtr> disableProcSingleOutputPort(CHostToArmBaseFrame& command);  // 0b3402
// Bytes 0 and 1 are checked as a ranged value here, whereas disableProcSingleOutputPort has its
// leading 16 bits checked as the index of a held port.
std::list<FrameWrapperPtr> disableProcOutputPorts(CHostToArmBaseFrame& command);       // 0b3403

}  // namespace devicecmd
