#pragma once
// Waiting for a burst of host commands to be done: no job of the device busy
// (block 0x60, bytes 248-251), then the caller's sign of quiet (the FPGA link
// or the log), then still no job busy. An OSD or preset job draws or loads
// before it writes, so silence alone does not say it is done.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "bench/support/HostLink.h"

namespace bench {

// A read of data block `code` (its answer: an 8-byte header, then the block).
inline std::vector<uint8_t> blockReadRequest(uint8_t code) {
    std::vector<uint8_t> read = {0x01, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00};
    read.resize(36, 0);
    read[22] = code;
    return read;
}

// Whether no job of the device is busy: block 0x60 (300 bytes), bytes 248-251.
inline bool deviceIdle(Host& host) {
    const std::optional<std::vector<uint8_t>> answer = host.ask(blockReadRequest(0x60), {0xF1}, 8 + 300);
    if (!answer) return false;
    const std::vector<uint8_t>& a = *answer;
    return (a[256] | a[257] << 8 | a[258] << 16 | uint32_t(a[259]) << 24) == 0;
}

// False (and a line on stderr) when the device stayed busy.
inline bool settleDevice(Host& host, const std::function<void()>& waitForQuiet) {
    using namespace std::chrono_literals;
    for (int round = 0; round < 60; ++round) {
        for (int i = 0; i < 1200 && !deviceIdle(host); ++i) std::this_thread::sleep_for(100ms);
        waitForQuiet();
        if (deviceIdle(host)) return true;
    }
    std::fprintf(stderr, "the device stayed busy\n");
    return false;
}

// The same over a connection of its own to the service's TCP port.
inline bool settleDevice(int tcpPort, const std::function<void()>& waitForQuiet) {
    Host host(false, tcpPort, 0);
    if (!host.ok()) return false;
    return settleDevice(host, waitForQuiet);
}

}  // namespace bench
