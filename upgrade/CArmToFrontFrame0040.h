#pragma once
// The front panel's lock frame: while locked the panel keeps its keys and
// screen quiet, so that a flash upgrade of the panel is not disturbed.
// No state; any thread.
#include <array>
#include <cstdint>

class CArmToFrontFrame0040 {
public:
    // The 9 bytes: 0x40, length 9 (bytes 3-4), checksum at 7 (low byte of the
    // sum of the other bytes, bit 7 set), 1 lock or 0 unlock at 8.
    static std::array<uint8_t, 9> lockFrame(bool lock);
    // Sends the frame on the front-panel line.
    static void lockFrontPanel(bool lock);
};
