#pragma once
// The board kinds by the byte the FPGA reports for them.
#include <cstdint>

// One byte per board kind: 16-38 input boards, 128-176 output boards.
enum EBoardType : uint8_t {
    Board_Invalid = 0,
    Board_DVIx4In = 16,
    Board_HDMIx4In = 17,
    Board_3IN1In = 18,
    Board_12GSDIx4In = 19,
    Board_HDMI2p1 = 20,
    Board_DP1p4x4In = 21,
    Board_3GSDIx4In = 22,
    Board_DP1p4x2In = 23,
    Board_MixVideoBoardIn = 24,
    Board_HDMIx2In = 27,
    Board_12GSDIx2In = 28,
    EBoard_12GSDIx1In = 29,
    Board_12GSDIx2In_B = 30,  // a second board kind that logs the same text as 28
    EBoard_DP1p2In = 31,
    EBoard_VGAx4In = 32,
    EBoard_VGAx2_CVBSx2In = 33,
    EBoard_CVBSx4In = 34,
    EBoard_2IN1_AIn = 35,
    EBoard_IPx2In = 36,
    EBoard_HDMI2p0_AIn = 37,  // text "EBoard_HDMI2.0_AIn"
    EBoard_DP1p2_AIn = 38,    // text "EBoard_DP1.2_AIn"
    Board_10GFiber = 128,
    Board_RJ45x10Netport = 129,
    Board_RJ45x8Netport = 130,
    Board_5GNetport = 131,
    Board_RJ45x20Netport = 132,
    Board_5GFiberx4 = 133,
    Board_10GFiberToNetx8Orx4 = 134,
    Board_10GFiberx4 = 135,
    Board_FIBERx6_2x1GOUT = 154,
    Board_DVIx4Out = 160,
    Board_HDMIx4Out = 161,
    Board_HDMI2p0Out = 176,
    Board_PreViewOut = 192,
    Board_Main = 240,
    Board_Back = 241,
    Board_FrontPanel = 248,
    Board_broadcast = 255,
};
