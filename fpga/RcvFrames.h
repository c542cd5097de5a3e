#pragma once
// Transparent frames to the LED receiving cards behind the output ports: a
// request addressed to the main board (command 0xCC) that the FPGA passes on,
// sent on raw Ethernet with control type 3 so the LAN output thread lets it
// through the receiving-card detection. Any thread.
#include <vector>

#include "core/FrameWrapper.h"

struct tagSFrame;

// The wrapper of a receiving-card request (channel type 11, control type 3).
FrameWrapperPtr makeRcvLanFrameWrapper(const tagSFrame& frame);
// The fixed receiving-card frame to every port, in a list of one; not sent.
std::vector<FrameWrapperPtr> makeRcvFixedFrame();
