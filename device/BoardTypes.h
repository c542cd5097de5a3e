#pragma once
// Board types as the FPGA reports them, their board sets, and the small
// predicates on board and port types that the whole service uses.
// Pure functions; thread-safe.
#include <cstdint>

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

// The board types the model treats by name.
enum EBoardType : uint8_t {
    Board_HDMIx4In = 0x11,
    Board_MixVideoBoardIn = 0x18,
    Board_IpVideoIn = 0x24,
    EBoard_DP1_2_AIn = 0x26,
    Board_RJ45x20Netport = 0x84,
    Board_FIBERx6_2x1GOUT = 0x9A,
    Board_PreViewOut = 0xC0,
    Board_MainBoard = 0xF0,
    Board_BackBoard = 0xF1,
    Board_FrontPanel = 0xF8,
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
