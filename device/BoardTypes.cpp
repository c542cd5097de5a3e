/*
 * Sorts the raw type bytes of boards and ports into the groups other code branches on. The answers
 * come from fixed ranges and cases, and a type that none of them covers gets the neutral result:
 * EBoardSet_None, false, 0 or 255.
 */
#include "device/BoardTypes.h"

// The values 0x19, 0x1A and 0x88 to 0x8F lie in gaps between the ranges and give EBoardSet_None.
uint8_t boardTypeToBoardSet(uint8_t t) {
    if ((t >= 0x10 && t <= 0x18) || (t >= 0x1B && t <= 0x26)) return EBoardSet_VideoInputBoard;
    if ((t >= 0x80 && t <= 0x87) || t == 0x9A || t == 0xA0 || t == 0xA1 || t == 0xB0)
        return EBoardSet_VideoOutputBoard;
    switch (t) {
        case 0x90: return EBoardSet_Board90;
        case 0xC0: return EBoardSet_PreviewOutBoard;
        case 0xF0: return EBoardSet_MainBoard;
        case 0xF1: return EBoardSet_BackBoard;
        case 0xF8: return EBoardSet_FrontBoard;
        case 0xF9: return EBoardSet_BoardF9;
        default: return EBoardSet_None;
    }
}

bool isInputBoardType20To22(uint8_t t) { return t >= 0x20 && t <= 0x22; }
bool isNetportBoardType(uint8_t t) { return t >= 0x81 && t <= 0x84; }
bool isFiberBoardType(uint8_t t) { return t == 0x80 || (t >= 0x85 && t <= 0x87) || t == 0x9A; }
// Equals the netport types plus the fiber types, so a type added to either predicate has to be
// added here too.
bool isLedOutputBoardType(uint8_t t) { return (t >= 0x80 && t <= 0x87) || t == 0x9A; }
bool isIpInputBoardType(uint8_t t) { return t == 0x24; }
bool isMainOrBackBoardType(uint8_t t) { return t == 0xF0 || t == 0xF1 || t == 0x90; }
bool isVideoOutputBoardType(uint8_t t) { return t == 0xA0 || t == 0xA1 || t == 0xB0; }

uint8_t portTypeToEdidType(uint8_t portType) {
    switch (portType) {
        case 0x10: return 1;
        case 0x11: return 2;
        case 0x20: return 3;
        case 0x21: return 6;
        case 0x23: return 4;
        default: return 0;
    }
}

// The port type picks the rule; the board type matters for ports 0x81 and 0x82 alone. Port 0x82
// gives 1 on board 0x83 but 0 on board 0x81.
uint8_t getPortInterfaceKind(uint8_t b, uint8_t t, bool flag) {
    switch (t) {
        case 0x11:
        case 0x20:
        case 0x25:
        case 0xA0:
        case 0xA1:
        case 0xB0:
            return flag ? 1 : 0;
        case 0x12:
        case 0x22:
            return flag ? 2 : 0;
        case 0x10:
            return 0;
        case 0x81:
            return (b == 0x80 || b == 0x86 || b == 0x87 || b == 0x9A) ? 0 : 255;
        case 0x82:
            if (b == 0x80 || b == 0x81 || b == 0x82 || b == 0x84 || b == 0x87 || b == 0x9A) return 0;
            if (b == 0x83 || b == 0x85 || b == 0x86) return 1;
            return 255;
        default:
            return 255;
    }
}
