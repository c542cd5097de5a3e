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

// Whether no job of the device is busy: block 0x60 (300 bytes), bytes 248-251;
// none when no answer came (the connection is gone, or the read timed out).
inline std::optional<bool> deviceIdle(Host& host) {
    const std::optional<std::vector<uint8_t>> answer = host.ask(blockReadRequest(0x60), {0xF1}, 8 + 300);
    if (!answer) return std::nullopt;
    const std::vector<uint8_t>& a = *answer;
    return (a[256] | a[257] << 8 | a[258] << 16 | uint32_t(a[259]) << 24) == 0;
}

// Asks `idle` until the device is idle, waits for the caller's sign of quiet,
// and asks again; `idle` gives none when no answer came. False (and a line on
// stderr) when the device stayed busy, or could not be asked five times in a
// row: a lost connection ends the wait at once, not after every round.
inline bool settleDeviceWith(const std::function<std::optional<bool>()>& idle,
                             const std::function<void()>& waitForQuiet) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 30min;
    int unanswered = 0;
    auto ask = [&]() -> std::optional<bool> {
        const std::optional<bool> answer = idle();
        unanswered = answer ? 0 : unanswered + 1;
        return answer;
    };
    while (std::chrono::steady_clock::now() < deadline && unanswered < 5) {
        if (ask().value_or(false)) {
            waitForQuiet();
            if (ask().value_or(false)) return true;
        } else {
            std::this_thread::sleep_for(100ms);
        }
    }
    std::fprintf(stderr, unanswered ? "the device did not answer whether it is busy\n" : "the device stayed busy\n");
    return false;
}

inline bool settleDevice(Host& host, const std::function<void()>& waitForQuiet) {
    return settleDeviceWith([&host] { return deviceIdle(host); }, waitForQuiet);
}

// The same over a connection of its own to the service's TCP port, made anew
// when it was lost: the service closes a connection left silent while the
// caller waits for quiet.
inline bool settleDevice(int tcpPort, const std::function<void()>& waitForQuiet) {
    std::optional<Host> host;
    return settleDeviceWith([&]() -> std::optional<bool> {
        if (!host) host.emplace(false, tcpPort, 0);
        const std::optional<bool> idle = host->ok() ? deviceIdle(*host) : std::nullopt;
        if (!idle) host.reset();
        return idle;
    }, waitForQuiet);
}

}  // namespace bench
