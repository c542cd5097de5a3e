#pragma once
// Transparent frames to the LED receiving cards behind the output ports
// (command 0xCC to the main board): raw Ethernet frames with control type 3,
// which the LAN output thread keeps apart from automatic receiving-card
// detection. Any thread; sendToRcv takes the model lock for its port lookup.
#include <cstdint>
#include <vector>

#include "core/FrameWrapper.h"

struct tagSFrame;

// Receiving-card data one frame carries at most (the request payload is the
// data plus 23 bytes).
inline constexpr uint16_t kRcvDataMax = 3433;

// Sends `data` to the cards behind output port `portIdx` (0-11, the usable net
// port of that index on the active LED output board kind, else on the other
// kind) or behind every port (0xFFFF). `flag` is not read. Nothing is sent
// without data, for more than kRcvDataMax bytes (logged), for an unknown port
// (logged) or for any other index.
void sendToRcv(uint16_t portIdx, uint8_t option, int flag, const uint8_t* data, uint16_t length, int interval);

// The raw Ethernet wrapper of a receiving-card request (control type 3).
FrameWrapperPtr makeRcvLanFrameWrapper(const tagSFrame& frame);
void sendRcvLanFrame(const tagSFrame& frame);
// The fixed frame to every port, not sent: the caller puts it in its list.
std::vector<FrameWrapperPtr> makeRcvFixedFrame();
