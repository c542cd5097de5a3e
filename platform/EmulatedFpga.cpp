/*
 * Answers spidev requests in memory and sorts transfers into report reads and written frames. The
 * first transfer after chip select decides: a header read starts a report, the next transfer
 * continues it, and others are recorded as frames. Frames sent within a selection wait in a queue
 * until the release, while raw Ethernet frames go on at once. One mutex guards the state, and
 * methods ending in "Locked" need it held; the log and the hook run after it is let go. A pipe
 * with at most one unread byte serves as the interrupt line.
 */
#include "platform/EmulatedFpga.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/FpgaFrameLog.h"

namespace platform {
namespace {

// The board's chip-select request: write, one byte, request 6 of the spidev family.
constexpr unsigned long kChipSelectRequest = 0x40016B06UL;
constexpr size_t kHeaderRead = 64;

// The length is tested first, so the scan stays within the 64 bytes. A 64-byte transfer with any
// other content counts as a written frame.
bool isReportHeaderRead(const uint8_t* tx, size_t len) {
    if (len != kHeaderRead || tx[0] != 2) return false;
    return std::all_of(tx + 1, tx + kHeaderRead, [](uint8_t b) { return b == 0; });
}

// Zeroes the whole buffer before copying what the report has: 100 bytes read from offset 64 into a
// 200-byte buffer give 36 bytes and 164 zeros. A null report reads as all zeros.
void copyReportBytes(const std::vector<uint8_t>* report, size_t from, uint8_t* rx, size_t len) {
    std::memset(rx, 0, len);
    if (!report || from >= report->size()) return;
    std::memcpy(rx, report->data() + from, std::min(len, report->size() - from));
}

}  // namespace

EmulatedFpga& EmulatedFpga::instance() {
    // Never destroyed: output threads may still write while the process ends.
    static EmulatedFpga* fpga = new EmulatedFpga();
    return *fpga;
}

EmulatedFpga::EmulatedFpga() = default;

EmulatedFpga::~EmulatedFpga() {
    if (m_irqRead >= 0) ::close(m_irqRead);
    if (m_irqWrite >= 0) ::close(m_irqWrite);
}

void EmulatedFpga::deliverReport(std::vector<uint8_t> raw) {
    if (raw.size() > kMaxReportBytes) raw.resize(kMaxReportBytes);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reports.push_back(std::move(raw));
    m_reportOffered = true;
    // Raised for every delivery: an interrupt with nothing new to read only
    // costs the reader one empty header read.
    raiseInterruptLocked();
}

size_t EmulatedFpga::heldReports() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports.size();
}

uint64_t EmulatedFpga::reportsRead() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reportsRead;
}

// callHook works on a copy, so a hook replaced here may still be called for frames whose delivery
// has already begun. An empty function turns the hook off.
void EmulatedFpga::setFrameHook(FrameHook hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
}

std::vector<EmulatedFpga::Frame> EmulatedFpga::frames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_record.begin(), m_record.end()};
}

uint64_t EmulatedFpga::framesWritten() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_framesWritten;
}

uint64_t EmulatedFpga::bytesWritten() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytesWritten;
}

// The counters keep their values, so waits on framesWritten are not disturbed.
void EmulatedFpga::clearRecord() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_record.clear();
}

// The spidev settings and the interrupt pipe itself stay as they are; only the unread edge is
// taken out of the pipe.
void EmulatedFpga::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_record.clear();
    m_framesWritten = 0;
    m_bytesWritten = 0;
    m_reports.clear();
    m_reportOffered = false;
    m_reportsRead = 0;
    m_transfers = 0;
    m_overlappingSelections = 0;
    m_chipSelected = false;
    m_readingReport = false;
    m_hook = nullptr;
    // Frames still waiting for the release of the chip select are dropped here and reach neither
    // the log nor the hook.
    m_hookQueue.clear();
    m_recordingState = false;
    m_layerWindows = FpgaLayerWindows();
    m_lanState = FpgaParamState();
    drainInterruptLocked();
    m_changed.notify_all();
}

void EmulatedFpga::startParamState() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_recordingState = true;
    m_lanState = FpgaParamState();
}

FpgaParamState EmulatedFpga::lanParamState() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lanState;
}

FpgaLayerRecords EmulatedFpga::layerRecords(const FpgaLayerSwitches& switched) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_layerWindows.records(switched);
}

// The count is a total, so to wait for one more frame, read framesWritten() beforehand and pass
// that plus one. It returns at once if the total is already reached. Frames are counted before the
// hook is called, so the hook may still be running on return.
bool EmulatedFpga::waitForFrames(uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_framesWritten >= count; });
}

// The total goes up when the chip select is released, not when the bytes are transferred.
bool EmulatedFpga::waitForReportsRead(uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_reportsRead >= count; });
}

uint32_t EmulatedFpga::mode() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mode;
}

uint8_t EmulatedFpga::bitsPerWord() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bitsPerWord;
}

uint32_t EmulatedFpga::maxSpeedHz() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_maxSpeedHz;
}

bool EmulatedFpga::chipSelected() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_chipSelected;
}

uint64_t EmulatedFpga::transfers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_transfers;
}

uint64_t EmulatedFpga::overlappingSelections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_overlappingSelections;
}

int EmulatedFpga::ioctl(unsigned long request, void* arg) {
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    // Handled before the lock is taken, because transfer() locks the same non-recursive mutex
    // itself.
    if (request == SPI_IOC_MESSAGE(1)) return transfer(arg);

    std::vector<Frame> forHook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        switch (request) {
        case SPI_IOC_WR_MODE32: m_mode = *static_cast<uint32_t*>(arg); return 0;
        case SPI_IOC_RD_MODE32: *static_cast<uint32_t*>(arg) = m_mode; return 0;
        // The one-byte form replaces the whole stored mode, and its read counterpart returns the
        // low 8 bits.
        case SPI_IOC_WR_MODE: m_mode = *static_cast<uint8_t*>(arg); return 0;
        case SPI_IOC_RD_MODE: *static_cast<uint8_t*>(arg) = static_cast<uint8_t>(m_mode); return 0;
        case SPI_IOC_WR_BITS_PER_WORD: m_bitsPerWord = *static_cast<uint8_t*>(arg); return 0;
        case SPI_IOC_RD_BITS_PER_WORD: *static_cast<uint8_t*>(arg) = m_bitsPerWord; return 0;
        case SPI_IOC_WR_MAX_SPEED_HZ: m_maxSpeedHz = *static_cast<uint32_t*>(arg); return 0;
        case SPI_IOC_RD_MAX_SPEED_HZ: *static_cast<uint32_t*>(arg) = m_maxSpeedHz; return 0;
        case kChipSelectRequest: {
            const bool select = *static_cast<uint8_t*>(arg) != 0;
            if (select) {
                if (m_chipSelected) ++m_overlappingSelections;
                m_chipSelected = true;
                // The next transfer counts as number 0 again, the one position where a header read
                // is recognised.
                m_transfersInSelection = 0;
                m_readingReport = false;
                return 0;
            }
            m_chipSelected = false;
            if (m_readingReport) {
                // The offered report has been clocked out (or refused by the
                // reader): it is gone; offer the next one.
                m_readingReport = false;
                if (m_reportOffered && !m_reports.empty()) {
                    m_reports.pop_front();
                    ++m_reportsRead;
                }
                // If three reports were held and one has gone, two remain and the line is raised
                // again; the header read had emptied the pipe.
                m_reportOffered = !m_reports.empty();
                if (m_reportOffered) raiseInterruptLocked();
                m_changed.notify_all();
            }
            // Takes the selection's frames out under the lock, so that callHook can pass them on
            // after it is released.
            forHook.swap(m_hookQueue);
            break;
        }
        // The error a Linux driver gives for a request it does not know.
        default: errno = ENOTTY; return -1;
        }
    }
    callHook(forHook);
    return 0;
}

int EmulatedFpga::transfer(const void* arg) {
    const auto* message = static_cast<const spi_ioc_transfer*>(arg);
    // spidev carries buffer addresses as 64-bit integers, hence the casts back to pointers.
    const auto* tx = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(message->tx_buf));
    auto* rx = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(message->rx_buf));
    const size_t len = message->len;
    if (len == 0) return 0;
    if (!tx || !rx) {
        errno = EFAULT;
        return -1;
    }

    std::vector<Frame> forHook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_transfers;
        // Counted from the last select; a report read uses numbers 0 and 1.
        const int index = m_transfersInSelection++;
        const std::vector<uint8_t>* offered = m_reportOffered && !m_reports.empty() ? &m_reports.front() : nullptr;
        if (m_chipSelected && index == 0 && isReportHeaderRead(tx, len)) {
            m_readingReport = true;
            // Emptied before the report is handed over, so that a report delivered after this
            // point raises a new edge.
            drainInterruptLocked();
            copyReportBytes(offered, 0, rx, len);
        } else if (m_chipSelected && m_readingReport && index == 1) {
            // Goes on where the header read stopped: of a 200-byte report, the first transfer gave
            // bytes 0 to 63 and this one gives 64 to 199.
            copyReportBytes(offered, kHeaderRead, rx, len);
        } else {
            std::memset(rx, 0, len);
            // Within a selection the frame waits in the queue for the release; otherwise it is
            // passed on at the end of this call.
            recordLocked(Link::Spi, tx, len, m_chipSelected ? m_hookQueue : forHook);
        }
    }
    callHook(forHook);
    return static_cast<int>(len);
}

int EmulatedFpga::openInterruptLine() {
    // A fresh line for each opener: the owner and O_ASYNC set on it by an
    // earlier opener do not carry over.
    int fds[2];
    // Non-blocking, because drainInterruptLocked reads until the pipe runs dry and would otherwise
    // hang while holding the lock.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    // The caller gets a duplicate, so closing it leaves the read end kept here open for draining.
    const int handed = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 0);
    if (handed < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_irqRead >= 0) ::close(m_irqRead);
    if (m_irqWrite >= 0) ::close(m_irqWrite);
    m_irqRead = fds[0];
    m_irqWrite = fds[1];
    // The new pipe is empty; a flag left over from the old one would hold back its first edge.
    m_edgeUnread = false;
    return handed;
}

// Chip select plays no part here: the frame reaches the log and hook before this returns, even
// during an SPI selection.
void EmulatedFpga::writeLanFrame(const uint8_t* data, size_t len) {
    if (!data || len == 0) return;
    std::vector<Frame> forHook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        recordLocked(Link::Lan, data, len, forHook);
    }
    callHook(forHook);
}

void EmulatedFpga::recordLocked(Link link, const uint8_t* data, size_t len, std::vector<Frame>& forHook) {
    if (link == Link::Lan) {
        // Layer windows follow every raw Ethernet frame, the parameter state only those written
        // while recording is on.
        m_layerWindows.apply({data, len});
        if (m_recordingState) m_lanState.apply({data, len});
    }
    Frame frame{link, std::vector<uint8_t>(data, data + len)};
    ++m_framesWritten;
    m_bytesWritten += len;
    // Logged (and given to the hook) after the lock is let go.
    forHook.push_back(frame);
    // The caller's list already has its own copy, so this one can be moved. Dropping old frames
    // from the record does not lower the counters.
    m_record.push_back(std::move(frame));
    while (m_record.size() > kRecordLimit) m_record.pop_front();
    m_changed.notify_all();
}

void EmulatedFpga::raiseInterruptLocked() {
    // One unread edge already stands for the line being up: another would only
    // cost the reader more reads.
    if (m_irqWrite < 0 || m_edgeUnread) return;
    const uint8_t edge = 1;
    // A failed write leaves the flag clear, so the next delivery tries again.
    m_edgeUnread = ::write(m_irqWrite, &edge, 1) == 1;
}

void EmulatedFpga::drainInterruptLocked() {
    // Only this side reads the pipe, and edges are written under the lock: a
    // short read has emptied it.
    if (m_irqRead < 0 || !m_edgeUnread) return;
    uint8_t sink[64];
    // A full buffer means there may be more; a short read or the error from an empty pipe ends the
    // loop.
    while (::read(m_irqRead, sink, sizeof sink) == ssize_t(sizeof sink)) {
    }
    m_edgeUnread = false;
}

void EmulatedFpga::callHook(const std::vector<Frame>& frames) {
    if (frames.empty()) return;
    // Logging comes first and does not depend on a hook being set.
    for (const auto& frame : frames) FpgaFrameLog::append(frame.link == Link::Spi ? "spi" : "lan", frame.bytes);
    FrameHook hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copied under the lock but called without it, so the hook can itself call deliverReport,
        // which takes the same mutex.
        hook = m_hook;
    }
    if (!hook) return;
    for (const auto& frame : frames) hook(frame);
}

}  // namespace platform
