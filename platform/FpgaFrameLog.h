#pragma once
// What the emulated FPGA receives, readable from outside the process:
// "<data root>/platform/fpga-frames.log", one line per frame,
//   <milliseconds since the epoch> <spi|lan> <frame bytes in lower-case hex>
// The board-detection requests the service sends every 100 ms are left out.
// When the file passes kRotateBytes it becomes "fpga-frames.log.1" (replacing
// an older one) and a new file starts, so at most twice that is kept.
// Each line is written whole with one write call, so a reader never sees half
// a line. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace platform {

class FpgaFrameLog {
public:
    static constexpr uint64_t kRotateBytes = 4 * 1024 * 1024;

    static std::string path();
    // True for the periodic board-detection request (parameter command 0x09).
    static bool isDetectionRequest(std::span<const uint8_t> frame);

    // Appends the frame's line (detection requests are skipped).
    static void append(const char* link, std::span<const uint8_t> frame);
};

}  // namespace platform
