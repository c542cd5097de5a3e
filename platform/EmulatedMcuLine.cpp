/*
 * Plays a microcontroller behind a pseudo-terminal, so that code opening the real serial path
 * talks to it instead. The reader thread cuts the incoming bytes into frames in run; take records
 * each one, passes flash commands to the chip model and sends version reports through answer. The
 * record and the counters are shared with callers under m_mutex. The descriptors have no lock:
 * start sets them before the thread exists, and stop closes them once it has ended.
 */
#include "platform/EmulatedMcuLine.h"

#include <fcntl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ByteWriter.h"
#include "platform/HostFrameBytes.h"
#include "platform/SerialLine.h"

namespace platform {
namespace {

// Bytes 0 to 4 must be there before the length in bytes 3 and 4 can be read.
constexpr size_t kMinFrame = 5;
constexpr size_t kMaxMcuFrame = 16384;
constexpr uint8_t kFlashFrame = 6;
constexpr size_t kFlashCommandAt = 8;
constexpr uint8_t kAckFrame = 0xF4;
constexpr size_t kAckCodeAt = 8;
constexpr uint8_t kAskForVersion = 0;
// An erase or a check keeps the chip busy a moment before it reports, as a
// real one does (the upgraders clear the chip's bits right after sending).
constexpr auto kBusyBeforeReport = std::chrono::milliseconds(20);

constexpr size_t kReportPayload = 32;

}  // namespace

EmulatedMcuLine::EmulatedMcuLine(std::string fixedPath, uint8_t reportKind, StateSource state)
    : m_fixedPath(std::move(fixedPath)), m_reportKind(reportKind), m_state(std::move(state)) {}

EmulatedMcuLine::~EmulatedMcuLine() { stop(); }

bool EmulatedMcuLine::start() {
    if (m_thread.joinable()) return true;
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char name[128] = {};
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0 ||
        ::ptsname_r(m_master, name, sizeof name) != 0 || ::pipe2(m_wake, O_CLOEXEC) != 0) {
        spdlog::warn("{}: no pseudo-terminal for {}: {}", "EmulatedMcuLine", m_fixedPath, std::strerror(errno));
        stop();
        return false;
    }
    m_serviceEnd = name;
    // Raw both ways until the service sets its own line settings.
    m_keepOpen = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (m_keepOpen >= 0 && ::tcgetattr(m_keepOpen, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(m_keepOpen, TCSANOW, &tio);
    }
    m_thread = std::thread([this] { run(); });
    setSerialLineStandIn(m_fixedPath, [this] { return openServiceEnd(); });
    spdlog::info("{}: {} is emulated on {}", "EmulatedMcuLine", m_fixedPath, m_serviceEnd);
    return true;
}

void EmulatedMcuLine::stop() {
    if (!m_serviceEnd.empty()) setSerialLineStandIn(m_fixedPath, nullptr);
    if (m_thread.joinable()) {
        const char stopByte = 1;
        if (::write(m_wake[1], &stopByte, 1) < 0) spdlog::warn("{}: cannot wake the reader", "EmulatedMcuLine");
        m_thread.join();
    }
    for (int* fd : {&m_master, &m_keepOpen, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    m_serviceEnd.clear();
}

int EmulatedMcuLine::openServiceEnd() const {
    if (m_serviceEnd.empty()) {
        errno = ENOENT;
        return -1;
    }
    return ::open(m_serviceEnd.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

void EmulatedMcuLine::run() {
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> chunk(1 << 16);
    for (;;) {
        pollfd fds[2] = {{m_master, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake pipe is looked at before the data, so stop wins over frames still waiting.
        if (fds[1].revents) return;
        const ssize_t got = ::read(m_master, chunk.data(), chunk.size());
        if (got <= 0) {
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return;  // the pseudo-terminal is gone
        }
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + got);
        // Takes the whole frames and leaves a partial one for the next read. With 12 bytes held
        // and 09 00 in bytes 3 and 4, one frame of 9 is taken and 3 bytes stay.
        size_t at = 0;
        while (buffer.size() - at >= kMinFrame) {
            const size_t length = buffer[at + 3] | size_t(buffer[at + 4]) << 8;
            // A length of 0 would never advance the loop.
            if (length < kMinFrame || length > kMaxMcuFrame) {
                at = buffer.size();  // out of step: start again with the next write
                break;
            }
            if (buffer.size() - at < length) break;
            take(buffer.data() + at, length);
            at += length;
        }
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

// Records the frame even when the microcontroller is absent. The mutex is not held during the
// state callback, the pause and the write, so callers can read the record meanwhile.
void EmulatedMcuLine::take(const uint8_t* frame, size_t length) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_record.emplace_back(frame, frame + length);
        if (m_record.size() > kRecordLimit) m_record.pop_front();
    }
    const SState state = m_state ? m_state() : SState{};
    bool report = false;
    bool flash = false;
    if (state.present && frame[0] == kFlashFrame && length > kFlashCommandAt && state.chip) {
        // An equal configuration keeps the chip model from frame to frame; a changed one replaces
        // it and drops its state.
        if (!m_chip || !(m_chip->config() == *state.chip)) m_chip = std::make_unique<EmulatedFlashChip>(*state.chip);
        flash = m_chip->takeMcuFlashCommand(frame + kFlashCommandAt, length - kFlashCommandAt, report);
    } else if (state.present && frame[0] == kAckFrame && length > kAckCodeAt && frame[kAckCodeAt] == kAskForVersion) {
        report = true;
    }
    // Read before the pause, so the report carries the flags as the command left them.
    const uint8_t flags = m_chip && state.chip ? m_chip->mcuStateFlags() : 0;
    if (report && flash) std::this_thread::sleep_for(kBusyBeforeReport);
    if (report) answer(versionReport(m_reportKind, state, flags));
    {
        // Counted after answer has returned, so a waiter woken by the count finds the write
        // already tried.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (flash) ++m_flashCommands;
        if (report) {
            ++m_reports;
            m_lastFlags = flags;
        }
    }
    m_changed.notify_all();
}

// The master end is non-blocking, so one write may take only part of the bytes; done marks where
// the next continues.
void EmulatedMcuLine::answer(const std::vector<uint8_t>& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A line nobody reads fills up: wait a little, then the answer is lost.
        pollfd out{m_master, POLLOUT, 0};
        if (n < 0 && errno == EAGAIN && ::poll(&out, 1, 1000) > 0) continue;
        if (n <= 0) {
            spdlog::warn("{}: answer on {} not written: {}", "EmulatedMcuLine", m_fixedPath, std::strerror(errno));
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Without a chip, the index and size are 0 and the compatibility byte is 1.
std::vector<uint8_t> EmulatedMcuLine::versionReport(uint8_t kind, const SState& state, uint8_t flags) {
    uint8_t p[kReportPayload] = {};
    p[0] = kind;
    p[1] = state.chip ? state.chip->index : 0;
    p[2] = flags;
    p[6] = state.chip ? state.chip->compat : 1;
    p[7] = 1;
    zelvo::putLe32(p + 11, state.chip ? state.chip->size : 0);
    return hostFrame(0x0041, 0x00, p, sizeof p);  // command 0x004100
}

std::vector<std::vector<uint8_t>> EmulatedMcuLine::frames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_record.begin(), m_record.end()};
}

void EmulatedMcuLine::clearRecord() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_record.clear();
}

uint64_t EmulatedMcuLine::flashCommands() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flashCommands;
}

uint64_t EmulatedMcuLine::reportsSent() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
}

uint8_t EmulatedMcuLine::lastReportedFlags() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastFlags;
}

// The count is a running total that neither stop nor clearRecord resets: with 3 already taken,
// wait for 4 to see one more. False means the timeout passed first.
bool EmulatedMcuLine::waitForFlashCommands(uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_flashCommands >= count; });
}

bool EmulatedMcuLine::waitForReports(uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_reports >= count; });
}

}  // namespace platform
