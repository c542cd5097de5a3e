#pragma once
// The three serial lines to the microcontrollers of the chassis, at 2,500,000
// baud: the main-board MCU cascade line (frames of cascaded devices and of
// the main-board MCU), the MCU video line (FPGA-style status frames) and the
// front-panel line (keys and display). CUart opens the lines, cuts their
// received byte streams into frames for the frame dispatcher, relays the
// cascaded devices' answers to the host that asked, writes frames to the
// lines for the output threads and sends the short acknowledgement
// answerSTM32.
//
// Thread-safety: reading and cutting (readSerialLine) run on the main thread
// only. SendDataToUart runs on the output threads; closing the lines waits
// for a write in progress, and a closed line refuses every later write.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "core/LogRateLimit.h"

class CLibevent;
struct _stFrameWrapper;

class CUart {
public:
    static constexpr int kSlotCount = 5;
    static constexpr int kLineCount = 3;
    static constexpr uint32_t kSpeed = 2500000;
    static constexpr size_t kReceiveBufferSize = 32768;
    static constexpr size_t kMaxFrameLength = 16384;
    static constexpr size_t kMaxWriteLength = 10240;
    static constexpr size_t kAckLength = 9;
    // Partial frames older than this (since the last read on any line) are dropped.
    static constexpr std::chrono::nanoseconds kStaleAfter{100999999};

    // Line indexes of readSerialLine; also the slots of their devices.
    enum ELine : int { LineMcuCascade = 0, LineMcuVideo = 1, LineFrontPanel = 2 };

    using Clock = std::chrono::steady_clock;

    // The service's serial lines, opened on first use.
    static CUart* getUart();

    // Addresses a cascaded device's answer to the link of the command last
    // forwarded to it (channel type, descriptor, peer); false when there is
    // none known. The device model keeps that requester: the composition
    // root installs the lookup when the program loads. Without one such an
    // answer leaves nowhere.
    using CascadeRequesterLookup = bool (*)(_stFrameWrapper& answer);
    static void setCascadeRequesterLookup(CascadeRequesterLookup lookup);

    // Fills the device names and opens the three lines (cascade, video, front
    // panel). Tests make their own objects over pseudo-terminals.
    CUart();
    ~CUart();
    CUart(const CUart&) = delete;
    CUart& operator=(const CUart&) = delete;

    void McuCascadeUartInit();
    void McuVideoUartInit();
    void FrontKeyUartInit();
    // Opens the slot's device and applies the line settings; slots above 4 are
    // ignored. The slot keeps the descriptor, -1 when the open failed.
    void openUartPort(int slot, uint32_t speed);

    int getMcuCascadeUartFd() const { return slotFd(LineMcuCascade); }
    int getMcuVideoUartFd() const { return slotFd(LineMcuVideo); }
    int getFrontKeyUartFd() const { return slotFd(LineFrontPanel); }
    int slotFd(int slot) const;

    // Writes a frame to the line of `fd` completely. The bytes written, or -1
    // when nothing was written: no bytes, a length above 10,240 or a
    // descriptor that is not one of the open lines. Any thread.
    int SendDataToUart(int64_t fd, const uint8_t* data, size_t length);

    // Read callback of a line (0 cascade, 1 video, 2 front panel): reads what
    // is there and hands on every complete frame. Main thread.
    void readSerialLine(int line);

    // Sends the 9-byte acknowledgement with `code`: line 1 to the front panel,
    // line 0 to the cascade MCU; any other line is refused.
    void answerSTM32(int line, uint8_t code);
    // The acknowledgement frame: F4 00 00 09 00 00 00, check byte, code.
    static std::array<uint8_t, kAckLength> buildAck(uint8_t code);

    // Closes the lines (later writes are refused); reopen opens them again.
    void closeLines();
    void reopenLines();

    // Makes this object's open lines the output links of channel types 17,
    // 18 and 19 (the object must outlive the registration); unregister puts
    // the stand-ins back in place of serial-line links.
    void registerOutputLinks();
    static void unregisterOutputLinks();

    // Main-loop set-up: (re)opens the lines of the service's object, makes
    // the open ones the output links of channel types 17, 18 and 19, adds
    // their read events (front panel, cascade, video), and at loop end puts
    // the stand-ins back and closes the lines.
    static void addToMainLoop(CLibevent& loop);

    // Tests: replaces the clock of the staleness rule (null: steady clock).
    void setClockForTesting(std::function<Clock::time_point()> clock);
    // Bytes held for the next frame of a line.
    size_t bufferedBytes(int line) const;

private:
    struct SReceiveState {
        std::vector<uint8_t> buffer;  // kReceiveBufferSize bytes once created
        size_t readPos = 0;           // the next frame starts here (always 0 after a cut)
        size_t writePos = 0;
        // Bytes still to come of a frame whose length passed the maximum:
        // dropped as they come, never read as frames (until the line goes stale).
        size_t skip = 0;
    };

    Clock::time_point now() const;
    SReceiveState& receiveState(int line);
    // Cuts every complete frame from the line's buffer.
    void cutFrames(int line, SReceiveState& state);
    void handOn(int line, int fd, const uint8_t* data, size_t length);
    // Takes a line whose reads fail out of service: reads and writes stop.
    void parkLine(int line, int error);
    // True when the line's other end is gone (a read found nothing).
    static bool isHungUp(int fd);
    static bool isCascadeAnswer(const uint8_t* data, size_t length);

    // Slot descriptors and device names; the descriptors are replaced only
    // under the exclusive lock, which a write holds shared.
    mutable std::shared_mutex m_fdMutex;
    int m_fd[kSlotCount] = {-1, -1, -1, -1, -1};
    char m_deviceName[kSlotCount][20] = {};
    std::vector<int> m_parked;  // descriptors of failed lines, kept taken until the lines close

    std::array<std::unique_ptr<SReceiveState>, kLineCount> m_receive;  // main thread only
    Clock::time_point m_lastRead{};                                     // shared by the three lines
    zelvo::LogRateLimit m_framingLog;                                   // a length field outside the line's limits
    std::function<Clock::time_point()> m_clock;
};
