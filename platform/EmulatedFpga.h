#pragma once
// The FPGA stand-in used where the SPI device node is absent (every PC).
//
// It plays the far end of the SPI link: it takes the spidev configuration
// requests, the chip select and full-duplex transfers of `CSpi`, keeps every
// frame the service writes in a bounded record (also the raw Ethernet frames
// that would go to "eth2" when that interface is missing), and can hold reports
// to deliver. Delivering a report raises the emulated interrupt line, which the
// kernel turns into SIGIO for the owner of the line's descriptor, so the
// service's report read runs exactly as on the device. Reports are offered one
// at a time, oldest first; when one has been read and more are held, the line
// is raised again.
//
// Every frame written is also appended to the frame log readable from outside
// the process (platform/FpgaFrameLog.h), on the writing thread, outside the
// emulator's lock.
//
// A frame hook, called once for each frame written, lets a test or a chassis
// description answer frames with reports (e.g. board detection). The hook runs
// on the writing thread, after the frame's chip select was released and
// without the emulator's lock: it may call any method here, but must not call
// back into the SPI link.
//
// Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/FpgaLayerRecords.h"
#include "platform/FpgaParamAddress.h"

namespace platform {

class EmulatedFpga {
public:
    enum class Link { Spi, Lan };

    struct Frame {
        Link link;
        std::vector<uint8_t> bytes;
    };

    using FrameHook = std::function<void(const Frame& frame)>;

    // Frames kept in the record (the oldest go first).
    static constexpr size_t kRecordLimit = 2048;
    // Bytes the FPGA clocks out at most for one report (64-byte header read plus
    // the longest second transfer).
    static constexpr size_t kMaxReportBytes = 3456;

    static EmulatedFpga& instance();

    EmulatedFpga();
    ~EmulatedFpga();
    EmulatedFpga(const EmulatedFpga&) = delete;
    EmulatedFpga& operator=(const EmulatedFpga&) = delete;

    // ---- the FPGA side, for tests and chassis descriptions ----

    // Holds a report (the bytes the FPGA clocks out, from byte 0; longer ones
    // are cut to kMaxReportBytes, shorter ones read as zeros past their end) and
    // raises the interrupt.
    void deliverReport(std::vector<uint8_t> raw);
    // Reports held and not yet read (the one offered included).
    size_t heldReports() const;
    // Reports read by the service so far.
    uint64_t reportsRead() const;

    void setFrameHook(FrameHook hook);

    // Copies of the recorded frames, oldest first.
    std::vector<Frame> frames() const;
    uint64_t framesWritten() const;
    uint64_t bytesWritten() const;
    void clearRecord();
    // Clears the record, the held reports, the hook, the counters, the layer
    // windows and the parameter state, whose recording stops.
    void reset();

    // The FPGA's parameter memory as the raw Ethernet frames written since
    // recording started left it (platform/FpgaParamAddress.h). Recording is
    // off until a test starts it; starting it again starts from empty.
    void startParamState();
    FpgaParamState lanParamState() const;
    // The layer records the FPGA reports, from the layer windows and the hot
    // backup written to it since the start (or the last reset), with the
    // layers it switched itself (platform/FpgaLayerRecords.h).
    FpgaLayerRecords layerRecords(const FpgaLayerSwitches& switched) const;

    // Waits until at least `count` frames were written since the start (or the
    // last reset) / until `count` reports were read. False on time-out.
    bool waitForFrames(uint64_t count, std::chrono::milliseconds timeout) const;
    bool waitForReportsRead(uint64_t count, std::chrono::milliseconds timeout) const;

    // Settings the service wrote (mode, bits per word, maximum speed).
    uint32_t mode() const;
    uint8_t bitsPerWord() const;
    uint32_t maxSpeedHz() const;
    bool chipSelected() const;
    // SPI transfers seen so far, and chip selects asserted while the chip was
    // already selected (two sequences interleaving on the bus).
    uint64_t transfers() const;
    uint64_t overlappingSelections() const;

    // ---- the service side ----

    // spidev requests, the chip-select request and SPI_IOC_MESSAGE(1).
    int ioctl(unsigned long request, void* arg);
    // A new descriptor of the interrupt line (the caller owns and closes it).
    int openInterruptLine();
    // A raw Ethernet frame that had no interface to go to.
    void writeLanFrame(const uint8_t* data, size_t len);

private:
    int transfer(const void* arg);
    void recordLocked(Link link, const uint8_t* data, size_t len, std::vector<Frame>& forHook);
    void raiseInterruptLocked();
    void drainInterruptLocked();
    void callHook(const std::vector<Frame>& frames);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;

    uint32_t m_mode = 0;
    uint8_t m_bitsPerWord = 0;
    uint32_t m_maxSpeedHz = 0;

    bool m_chipSelected = false;
    uint64_t m_transfers = 0;
    uint64_t m_overlappingSelections = 0;
    int m_transfersInSelection = 0;
    bool m_readingReport = false;
    std::vector<Frame> m_hookQueue;  // frames written in the current selection

    std::deque<std::vector<uint8_t>> m_reports;  // front = offered at the interrupt
    bool m_reportOffered = false;
    uint64_t m_reportsRead = 0;

    std::deque<Frame> m_record;
    bool m_recordingState = false;
    FpgaParamState m_lanState;
    FpgaLayerWindows m_layerWindows;
    uint64_t m_framesWritten = 0;
    uint64_t m_bytesWritten = 0;

    FrameHook m_hook;
    int m_irqRead = -1;
    int m_irqWrite = -1;
    bool m_edgeUnread = false;  // the line's pipe holds an edge
};

}  // namespace platform
