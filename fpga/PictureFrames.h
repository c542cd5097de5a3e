#pragma once
// Picture settings to the FPGA: colour balance (0x2E), grey-range extension
// (0x6B), picture adjustment of input videos and output groups (0x8C), and
// brightness with colour-temperature gains of input videos, video output
// ports and the net ports of the LED output boards (0x80).
//
// A slot argument of 0xFFFF names every usable board of the kind; another
// slot names the one usable board at that slot and board type (nothing is
// sent when it is missing). Builders ending in _ex return wrappers; the others
// send at once. Any thread; each takes the model lock.
#include <cstdint>
#include <vector>

#include "core/FrameWrapper.h"

class COutputGroup;

void setBalance(uint16_t slot, uint8_t boardType);
void setGrayRangeExtend(uint16_t slot, uint8_t boardType);
std::vector<FrameWrapperPtr> setPictureAdjust_ex(const std::vector<COutputGroup*>& groups);
// `unused` is not read; the frames cover every port of each board named.
void setVideoPictureAdjust(uint16_t slot, uint8_t boardType, uint8_t unused, uint8_t portIdx);
void setVideoBright(uint16_t slot, uint8_t boardType);
void setOutputVideoBright(uint16_t slot, uint8_t boardType);

// Writes the net-port groups' brightness into the ports of the LED output
// boards (every net port 10000 while the groups are off).
void applyNetportGroupBright();
// Applies the net-port groups, then one frame per usable LED output board.
std::vector<FrameWrapperPtr> setNetportBright_ex();
void sendNetportBright();
