#pragma once
// A microcontroller of the emulated chassis at the far end of its serial
// line: the front panel on "/dev/ttyS6", the main board's microcontroller on
// the cascade line "/dev/ttyS0". Where a PC root has no node at the line's
// fixed path, the service opens this pseudo-terminal instead
// (setSerialLineStandIn, platform/SerialLine.h).
//
// It reads the frames the service writes (length in bytes 3-4) and answers as
// the device's microcontroller does: the acknowledgement that asks for its
// version (F4 00 00 09 00 00 00 <check> 00) and every flash erase or check
// are answered with its chip version report, host command 0x004100 (kind 2
// front panel, kind 1 main-board microcontroller) whose flag byte carries the
// chip's erase and check bits. Flash commands (frames of type 6, the command
// from byte 8) go to its flash chip (platform/EmulatedFlashChip.h). Every
// frame taken is kept in a bounded record.
//
// What the microcontroller is comes from a callback asked for every frame:
// absent, it takes the frames and stays silent; present without a chip, it
// reports its version and ignores flash commands.
//
// One thread per line, blocked in poll while the service writes nothing.
// Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/EmulatedFlashChip.h"

namespace platform {

class EmulatedMcuLine {
public:
    struct SState {
        bool present = false;
        std::optional<SFlashChipConfig> chip;
    };
    using StateSource = std::function<SState()>;

    // Report kinds of the chip version report.
    static constexpr uint8_t kFrontPanelReport = 2;
    static constexpr uint8_t kMainBoardMcuReport = 1;
    // Frames kept in the record (the oldest go first).
    static constexpr size_t kRecordLimit = 4096;

    EmulatedMcuLine(std::string fixedPath, uint8_t reportKind, StateSource state);
    ~EmulatedMcuLine();
    EmulatedMcuLine(const EmulatedMcuLine&) = delete;
    EmulatedMcuLine& operator=(const EmulatedMcuLine&) = delete;

    // Makes the pseudo-terminal, stands in for the fixed path and starts
    // answering. False (logged) when no pseudo-terminal could be made.
    bool start();
    // Stops answering and removes the stand-in; the service's open
    // descriptors see the line hang up.
    void stop();

    const std::string& fixedPath() const { return m_fixedPath; }
    // A new descriptor of the service's end (-1 with errno when stopped).
    int openServiceEnd() const;

    // The frames taken so far, oldest first, and counters since start.
    std::vector<std::vector<uint8_t>> frames() const;
    void clearRecord();
    uint64_t flashCommands() const;
    uint64_t reportsSent() const;
    // The flag byte of the last report sent.
    uint8_t lastReportedFlags() const;
    // Waits until `count` flash commands were taken / `count` reports sent.
    bool waitForFlashCommands(uint64_t count, std::chrono::milliseconds timeout) const;
    bool waitForReports(uint64_t count, std::chrono::milliseconds timeout) const;

    // The version report as the microcontroller sends it: a 16-byte host
    // header (command 0x004100, no answer wanted, checksum in byte 11) and 32
    // bytes: kind, chip index, flags, version bytes (byte 6 the chip's
    // compatibility code), main version 1, the chip's size in bytes 11-14.
    static std::vector<uint8_t> versionReport(uint8_t kind, const SState& state, uint8_t flags);

private:
    void run();
    void take(const uint8_t* frame, size_t length);
    void answer(const std::vector<uint8_t>& bytes);

    const std::string m_fixedPath;
    const uint8_t m_reportKind;
    const StateSource m_state;

    int m_master = -1;
    int m_keepOpen = -1;  // a service-side descriptor, so the line never hangs up between opens
    int m_wake[2] = {-1, -1};
    std::string m_serviceEnd;
    std::thread m_thread;

    std::unique_ptr<EmulatedFlashChip> m_chip;  // the reader thread's only

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::deque<std::vector<uint8_t>> m_record;
    uint64_t m_flashCommands = 0;
    uint64_t m_reports = 0;
    uint8_t m_lastFlags = 0;
};

}  // namespace platform
