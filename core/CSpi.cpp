/*
 * Exchanges frames with the FPGA over SPI and owns the descriptor of its interrupt line. An
 * interrupt leads to onInterrupt, which drains the waiting reports through readReportBytes,
 * records each in the FPGA info and passes it to the frame dispatcher; SendDataToFpga goes the
 * other way. Both directions take the bus mutex from raising chip select to lowering it, so a send
 * cannot fall between the two transfers of one report.
 */
#include "core/CSpi.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ByteReader.h"
#include "core/ApplicationParts.h"
#include "core/CFrameDispatcher.h"

namespace {

// The board's chip-select request: write, one byte, request 6 of the spidev family.
constexpr unsigned long kChipSelectRequest = 0x40016B06UL;

// The length field L of a report header (bytes 14-15).
uint16_t reportLength(const uint8_t* header, size_t size) {
    // Little-endian: bytes 0x64 0x00 at offsets 14 and 15 give 100.
    zelvo::ByteReader reader(header, size);
    reader.seek(14);
    return reader.u16le();
}

}  // namespace

CSpi* CSpi::getInstance() {
    // Lives to the end of the process, like the interrupt line it owns.
    static CSpi* instance = new CSpi();
    return instance;
}

CSpi::CSpi(const std::string& spiDevice, const std::string& interruptDevice, const std::string& fpgaInfoFile)
    : m_interruptDevice(interruptDevice), m_fpgaInfoPath(fpgaInfoFile), m_fpgaInfo(fpgaInfoFile) {
    m_port = platform::openSpiPort(spiDevice);
    if (!m_port) spdlog::error("open spi device fail\n");
    // A port that did not open does not stop construction: the descriptor is -1 and later requests
    // fail in portIoctl.
    m_fd = m_port ? m_port->descriptor() : -1;

    if (portIoctl(SPI_IOC_WR_MODE32, &m_mode) < 0) spdlog::error("can't set spi mode\n");
    // The read-backs replace m_mode, m_bits and m_speed with the values the driver reports;
    // Transfer then uses the last two for its messages.
    if (portIoctl(SPI_IOC_RD_MODE32, &m_mode) < 0) spdlog::error("can't get spi mode\n");
    if (portIoctl(SPI_IOC_WR_BITS_PER_WORD, &m_bits) < 0) spdlog::error("can't set spi bits per word\n");
    if (portIoctl(SPI_IOC_RD_BITS_PER_WORD, &m_bits) < 0) spdlog::error("can't get spi bits per word\n");
    if (portIoctl(SPI_IOC_WR_MAX_SPEED_HZ, &m_speed) < 0) spdlog::error("can't set max speed hz\n");
    if (portIoctl(SPI_IOC_RD_MAX_SPEED_HZ, &m_speed) < 0) spdlog::error("can't get max speed hz\n");
    spdlog::info("SpiInit Success");

    openInterruptLine(interruptDevice);
}

CSpi::~CSpi() {
    if (m_irqFd >= 0) ::close(m_irqFd);
}

// Reopens the interrupt line and rebuilds the FPGA info from its path; the SPI port stays open as
// it was.
void CSpi::resetForTesting() {
    if (m_irqFd >= 0) ::close(m_irqFd);
    m_irqFd = -1;
    openInterruptLine(m_interruptDevice);
    m_fpgaInfo = CFpgaInfoFile(m_fpgaInfoPath);
}

void CSpi::openInterruptLine(const std::string& interruptDevice) {
    const platform::InterruptLine line = platform::openInterruptDevice(interruptDevice);
    m_irqFd = line.fd;
    m_irqEmulated = line.emulated;
    if (m_irqFd < 0) {
        spdlog::error("open fpga GPIO Interrupt fail\n");
    } else {
        // SIGIO terminates a process by default: until the loop's event takes
        // it, an early interrupt is dropped instead (the FPGA sends another).
        struct sigaction current {};
        // This has to come before O_ASYNC is set below, since signals can arrive from then on. A
        // handler already installed is left in place.
        if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGIO, SIG_IGN);
        ::fcntl(m_irqFd, F_SETOWN, ::getpid());
        ::fcntl(m_irqFd, F_SETFL, ::fcntl(m_irqFd, F_GETFL) | O_ASYNC);
    }
    spdlog::info("FpgaExtiInterrupt Success\n");
}

int CSpi::portIoctl(unsigned long request, void* arg) {
    if (!m_port) {
        errno = EBADF;
        return -1;
    }
    return m_port->ioctl(request, arg);
}

bool CSpi::chipSelect(uint8_t level) {
    if (portIoctl(kChipSelectRequest, &level) < 0) {
        spdlog::info(level ? "can't set cs high\n" : "can't set cs low\n");
        return false;
    }
    return true;
}

// Full duplex: len bytes go out of pTx while len bytes come into pRx, so both buffers must hold
// len. Takes no lock and leaves chip select alone; the callers do both.
bool CSpi::Transfer(const uint8_t* pTx, uint8_t* pRx, uint32_t len) {
    if (len > kMaxTransfer) {
        spdlog::error("CSpi Transfer len over, len = {}\n", len);
        return false;
    }
    if (!pTx || !pRx) {
        spdlog::error("Transfer pTx == NULL || pRx == NULL\n");
        return false;
    }
    spi_ioc_transfer message{};
    message.tx_buf = reinterpret_cast<uintptr_t>(pTx);
    message.rx_buf = reinterpret_cast<uintptr_t>(pRx);
    message.len = len;
    message.speed_hz = m_speed;
    message.bits_per_word = m_bits;
    message.delay_usecs = 0;
    if (portIoctl(SPI_IOC_MESSAGE(1), &message) < 1) {
        spdlog::error("can't send spi message\n");
        return false;
    }
    return true;
}

bool CSpi::SendDataToFpga(const uint8_t* pData, uint32_t len) {
    if (!pData) {
        spdlog::error("SendDataToFpga pData = NULL\n");
        return false;
    }
    if (len > kMaxTransfer) {
        spdlog::error("SendDataToFpga len over, len = {}\n", len);
        return false;
    }
    // Transfer insists on a receive buffer, so the bytes clocked in during a send land here and
    // are ignored. The length check above keeps them within it.
    uint8_t discard[kMaxTransfer] = {};
    std::lock_guard<std::mutex> lock(m_busMutex);
    chipSelect(1);
    const bool sent = Transfer(pData, discard, len);
    chipSelect(0);
    return sent;
}

// Reads one report in up to two transfers under a single chip select: a fixed-size first read that
// reveals the length, then the remainder. False means that no valid report came or a transfer
// failed; each of these exits lowers chip select first.
bool CSpi::readReportBytes(std::vector<uint8_t>& report) {
    static const uint8_t kZeros[kMaxTransfer] = {};
    uint8_t tx[kHeaderRead] = {2};
    uint8_t header[kHeaderRead] = {};

    std::lock_guard<std::mutex> lock(m_busMutex);
    chipSelect(1);
    if (!Transfer(tx, header, kHeaderRead)) {
        chipSelect(0);
        return false;
    }
    const uint16_t length = reportLength(header, sizeof header);
    // With nothing to read the header fails this test, which is how onInterrupt's loop normally
    // ends, so it is not logged. The length bounds also limit the allocation below.
    if (header[0] != 2 || length < kMinReportLength || length > kMaxReportLength) {
        chipSelect(0);
        return false;
    }
    // The length field does not count the first 16 bytes: a field of 100 means 116 bytes in all.
    // If the first read already covered them, its surplus is left out.
    const size_t total = size_t(length) + 16;
    report.assign(total, 0);
    if (total <= kHeaderRead) {
        std::memcpy(report.data(), header, total);
    } else {
        std::memcpy(report.data(), header, kHeaderRead);
        if (!Transfer(kZeros, report.data() + kHeaderRead, static_cast<uint32_t>(total - kHeaderRead))) {
            chipSelect(0);
            return false;
        }
    }
    chipSelect(0);
    return true;
}

// On failure the wrapper is left untouched.
bool CSpi::readReport(_stFrameWrapper& wrapper) {
    std::vector<uint8_t> report;
    if (!readReportBytes(report)) return false;
    wrapper.channelType = FrameChannelType_FTA_SPI;
    wrapper.assignData(report.data(), report.size());
    return true;
}

int CSpi::onInterrupt() {
    // Signals coalesce: one SIGIO may stand for several reports, so read until
    // none is pending (bounded, so a line stuck high cannot hold the loop).
    // The last read finds nothing, so a wrapper is made only for a report read.
    std::vector<uint8_t> report;
    int read = 0;
    // Three waiting reports take four reads and return 3. A return of kMaxReportsPerInterrupt
    // means that the bound ended the loop, so more may be waiting.
    for (; read < kMaxReportsPerInterrupt; ++read) {
        if (!readReportBytes(report)) break;
        m_fpgaInfo.addReport(report.data(), report.size());
        auto wrapper = makeFrameWrapper(true);
        wrapper->channelType = FrameChannelType_FTA_SPI;
        wrapper->assignData(report.data(), report.size());
        // readReportBytes has released the bus mutex by now, so handling the frame may send to the
        // FPGA without deadlock.
        dispatchFpgaFrame(wrapper);
    }
    return read;
}

// Without a dispatcher the frame is dropped silently.
void dispatchFpgaFrame(const FrameWrapperPtr& wrapper) {
    if (CFrameDispatcher* dispatcher = getFrameDispatcher()) dispatcher->dispatchReceivedFrame(wrapper);
}
