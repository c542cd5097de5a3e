#pragma once
// Board types as the FPGA reports them, their board sets, and the small
// predicates on board and port types that the whole service uses.
// Pure functions; thread-safe.
#include <cstdint>

#include "core/BoardType.h"

// The family of a board type.
enum EBoardSet : uint8_t {
    EBoardSet_None = 0,
    EBoardSet_MainBoard = 1,
    EBoardSet_BackBoard = 2,
    EBoardSet_FrontBoard = 3,
    EBoardSet_VideoInputBoard = 4,
    EBoardSet_VideoOutputBoard = 5,
    EBoardSet_PreviewOutBoard = 6,
    EBoardSet_Board90 = 8,
    EBoardSet_BoardF9 = 9,
};

// Matches any board type in lookups.
constexpr uint8_t kAnyBoardType = 0xFF;
// Matches any slot in CDeviceSimulator::getSubBoard only.
constexpr uint16_t kAnySlot = 0xFFFF;

uint8_t boardTypeToBoardSet(uint8_t boardType);
bool isInputBoardType20To22(uint8_t boardType);
bool isNetportBoardType(uint8_t boardType);
bool isFiberBoardType(uint8_t boardType);
bool isLedOutputBoardType(uint8_t boardType);
bool isIpInputBoardType(uint8_t boardType);
bool isMainOrBackBoardType(uint8_t boardType);
bool isVideoOutputBoardType(uint8_t boardType);
// EDID kind of an input port type (0 when it has none).
uint8_t portTypeToEdidType(uint8_t portType);
// Interface kind of a port (0, 1, 2, or 255 when the pair is unknown);
// `flag` is the interface flag the FPGA reports for the port.
uint8_t getPortInterfaceKind(uint8_t boardType, uint8_t portType, bool flag);
