#pragma once
// The SPI link to the FPGA: parameter frames are written with
// `SendDataToFpga`, and the FPGA's reports, announced by its interrupt (SIGIO
// through "/dev/spi_device"), are read on the main loop and handed to the frame
// dispatcher as channel type 0.
//
// One instance for the service (`getInstance`, created when the main loop
// registers its SIGIO event, see core/FpgaLinkSetup.h, and kept to the end of
// the process); tests may build their own. Writes come from the SPI output thread and report reads from
// the main thread: every chip-select, transfer, chip-select sequence runs whole
// under one bus lock, so the two never interleave on the device.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CFpgaInfoFile.h"
#include "core/FrameWrapper.h"
#include "platform/SpiPort.h"

class CSpi {
public:
    // A single transfer carries at most this many bytes.
    static constexpr uint32_t kMaxTransfer = 3456;
    // Limits of the length field L (bytes 14-15) of a report.
    static constexpr uint16_t kMinReportLength = 16;
    static constexpr uint16_t kMaxReportLength = 3440;
    static constexpr uint32_t kHeaderRead = 64;

    static CSpi* getInstance();

    // Runs the initialisation (device, mode, bits, speed, interrupt line);
    // every failure is logged and the next step still runs.
    explicit CSpi(const std::string& spiDevice = "/dev/spidev1.0",
                  const std::string& interruptDevice = "/dev/spi_device",
                  const std::string& fpgaInfoFile = "/data/local/fpgainfo");
    ~CSpi();
    CSpi(const CSpi&) = delete;
    CSpi& operator=(const CSpi&) = delete;

    // Chip select, level 0 or 1. Not locked: a building block of the sequences below.
    bool chipSelect(uint8_t level);
    // One full-duplex transfer, no chip-select change. Not locked.
    bool Transfer(const uint8_t* pTx, uint8_t* pRx, uint32_t len);

    // Chip select 1, transfer of the bytes (what comes back is discarded),
    // chip select 0. Refuses no bytes and more than kMaxTransfer bytes.
    bool SendDataToFpga(const uint8_t* pData, uint32_t len);

    // Reads the report the FPGA announced into the wrapper: channel type 0 and
    // the L + 16 bytes handed on (64 header bytes and L - 48 more; the first
    // L + 16 when L < 48). False, wrapper untouched, when there is none (first
    // byte not 2, L outside 16..3440) or a transfer failed.
    bool readReport(_stFrameWrapper& wrapper);

    // Reports read at most for one interrupt.
    static constexpr int kMaxReportsPerInterrupt = 64;

    // The interrupt's callback (main thread): reads reports until none is
    // pending, records each for the FPGA information file and hands it to the
    // frame dispatcher (channel type 0). Returns the reports read.
    int onInterrupt();

    bool isEmulated() const { return m_port && m_port->isEmulated(); }
    int interruptDescriptor() const { return m_irqFd; }
    // The emulated FPGA's line: readable while raised (see platform/SpiPort.h).
    bool interruptIsEmulated() const { return m_irqEmulated; }
    uint32_t mode() const { return m_mode; }
    uint32_t maxSpeedHz() const { return m_speed; }
    uint8_t bitsPerWord() const { return m_bits; }
    const CFpgaInfoFile& fpgaInfoFile() const { return m_fpgaInfo; }

    // As at the start of a run: the interrupt line opened afresh (a test's
    // own CSpi may have taken the emulated one since) and the FPGA
    // information not written yet. Only while no loop watches the line.
    void resetForTesting();

private:
    int portIoctl(unsigned long request, void* arg);
    // readReport's transfers: the report's L + 16 bytes into `report`.
    bool readReportBytes(std::vector<uint8_t>& report);
    void openInterruptLine(const std::string& interruptDevice);

    int m_fd = -1;
    uint32_t m_mode = 1;
    uint32_t m_speed = 10000000;
    uint8_t m_bits = 8;

    std::string m_interruptDevice;
    std::string m_fpgaInfoPath;
    std::unique_ptr<platform::ISpiPort> m_port;
    int m_irqFd = -1;
    bool m_irqEmulated = false;
    std::mutex m_busMutex;
    CFpgaInfoFile m_fpgaInfo;
};

// Hands a frame received from the FPGA (SPI report or raw Ethernet frame) to
// the frame dispatcher.
void dispatchFpgaFrame(const FrameWrapperPtr& wrapper);
