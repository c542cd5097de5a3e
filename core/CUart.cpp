/*
 * Carries frames over three serial lines in both directions. The main loop calls readSerialLine
 * when a line is readable; the bytes gather in that line's buffer, cutFrames splits them by their
 * length field, and handOn passes each frame to the dispatcher or, for a cascade answer, back
 * towards the requester. Outgoing frames arrive through the CUartLinkSink of a link and end in
 * SendDataToUart. Both directions share the slot table m_fd under m_fdMutex, where -1 marks a line
 * that is absent, failed or closed. Lines must be open before their sinks and read events are
 * registered, and addToMainLoop keeps that order.
 */
#include "core/CUart.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "core/ApplicationParts.h"
#include "core/CFrameDispatcher.h"
#include "core/CLibevent.h"
#include "core/FrameWrapper.h"
#include "core/LogRateLimit.h"
#include "core/OutputLinks.h"
#include "platform/SerialLine.h"

namespace {

constexpr const char* kDeviceNames[CUart::kLineCount] = {"/dev/ttyS0", "/dev/ttyS5", "/dev/ttyS6"};

constexpr int32_t kReceivedChannel[CUart::kLineCount] = {FrameChannelType_MMCTA_UART, FrameChannelType_MMVTA_UART,
                                                         FrameChannelType_FMTA_UART};

// Where a line's length field lies and what it may say.
struct SLineFraming {
    size_t minimum;
    size_t lengthOffset;
};
// Each minimum is the length offset plus 2, so a head of that size is sure to hold the whole
// length field; cutFrames relies on this when it reads both bytes.
constexpr SLineFraming kFraming[CUart::kLineCount] = {{5, 3}, {16, 14}, {5, 3}};

std::atomic<CUart::CascadeRequesterLookup> g_cascadeRequesterLookup{nullptr};

// The output link of one serial line: channel types 17, 18 or 19.
class CUartLinkSink : public COutputLinkSink {
public:
    CUartLinkSink(CUart& uart, int line, const char* logName) : m_uart(uart), m_line(line), m_logName(logName) {}

    // The slot is looked up for each frame, so a frame that still carries the number of a line
    // since closed or reopened under another number is dropped here without a log entry.
    void sendData(const FrameWrapperPtr& sfw) override {
        if (spdlog::should_log(spdlog::level::debug))
            spdlog::debug("CLibevent/{} {}", m_logName, frameWrapperToString(sfw));
        // A wrapper meant for another descriptor is not this line's.
        if (sfw->descriptor != m_uart.slotFd(m_line)) return;
        m_uart.SendDataToUart(sfw->descriptor, sfw->data.get(), static_cast<size_t>(sfw->bufferSize));
    }
    int64_t getUartFd() const override { return m_uart.slotFd(m_line); }

private:
    CUart& m_uart;
    int m_line;
    const char* m_logName;
};

}  // namespace

void CUart::setCascadeRequesterLookup(CascadeRequesterLookup lookup) { g_cascadeRequesterLookup = lookup; }

CUart* CUart::getUart() {
    static CUart* instance = new CUart;  // never destroyed: output threads may write until exit
    return instance;
}

CUart::CUart() {
    // The names have to be in place before the init calls below, because openUartPort takes its
    // path from m_deviceName.
    for (int i = 0; i < kLineCount; ++i) std::strncpy(m_deviceName[i], kDeviceNames[i], sizeof m_deviceName[i] - 1);
    McuCascadeUartInit();
    McuVideoUartInit();
    FrontKeyUartInit();
}

CUart::~CUart() { closeLines(); }

void CUart::McuCascadeUartInit() {
    spdlog::info("McuCascadeUartInit start\n");
    openUartPort(LineMcuCascade, kSpeed);
}

void CUart::McuVideoUartInit() {
    spdlog::info("McuVideoUartInit start\n");
    openUartPort(LineMcuVideo, kSpeed);
}

void CUart::FrontKeyUartInit() {
    spdlog::info("FrontKeyUartInit start\n");
    openUartPort(LineFrontPanel, kSpeed);
}

// Opens or reopens one slot. The device is opened outside the lock and only the swap is exclusive,
// so senders are not held up by a slow open. A failed open still replaces the old descriptor, and
// the negative value marks the line as absent.
void CUart::openUartPort(int slot, uint32_t speed) {
    if (slot < 0 || slot >= kSlotCount) return;
    const int fd = platform::openSerialLine(m_deviceName[slot]);
    {
        std::unique_lock<std::shared_mutex> lock(m_fdMutex);
        if (m_fd[slot] >= 0) ::close(m_fd[slot]);
        m_fd[slot] = fd;
    }
    if (fd < 0) {
        spdlog::info("open usart port {} fail\n", slot);
        return;
    }
    if (!platform::configureSerialLine(fd, speed)) {
        // A stand-in that is no terminal still carries bytes.
        spdlog::warn("{}: line settings of {} not applied: {}", "openUartPort", m_deviceName[slot],
                     std::strerror(errno));
    }
    spdlog::info("open serial port done,fd={} com={}", fd, m_deviceName[slot]);
}

int CUart::slotFd(int slot) const {
    if (slot < 0 || slot >= kSlotCount) return -1;
    std::shared_lock<std::shared_mutex> lock(m_fdMutex);
    return m_fd[slot];
}

// Returns the number of bytes written, which may be fewer than asked for, or -1 when the frame was
// refused before any write: no data, too long, or a descriptor that is not one of the slots.
int CUart::SendDataToUart(int64_t fd, const uint8_t* data, size_t length) {
    if (!data || length == 0) return -1;
    if (length > kMaxWriteLength) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: frame of {} bytes is longer than {}, not written", "SendDataToUart",
                          length,
                          kMaxWriteLength);
        return -1;
    }
    // The write goes to a duplicate taken under the lock: a stalled line then
    // holds no lock for the up to 2 s of its stall, and a line closed or
    // reopened meanwhile cannot make the write land on a reused number.
    int line = -1;
    bool known = false;
    {
        std::shared_lock<std::shared_mutex> lock(m_fdMutex);
        // The test fd > 0 keeps a -1 in a wrapper from matching a closed slot. The comparison is
        // done in 64 bits, before the cast below, so 4294967301 is not mistaken for descriptor 5.
        for (int slot = 0; slot < kSlotCount && fd > 0; ++slot) known = known || m_fd[slot] == fd;
        if (known) line = ::fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
    }
    if (!known) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "SendDataToUart failed with invalid fd: {}", fd);
        return -1;
    }
    if (line < 0) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: fd {} not duplicated: {}", "SendDataToUart", fd,
                          std::strerror(errno));
        return -1;
    }
    const size_t written = platform::writeSerialLine(line, data, length);
    // Saved because close may overwrite errno, which the message below and the caller may still
    // want.
    const int writeError = errno;
    ::close(line);
    errno = writeError;
    if (written < length) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: fd {} took {} of {} bytes: {}", "SendDataToUart", fd, written,
                          length,
                          std::strerror(errno));
    }
    return static_cast<int>(written);
}

CUart::Clock::time_point CUart::now() const { return m_clock ? m_clock() : Clock::now(); }

void CUart::setClockForTesting(std::function<Clock::time_point()> clock) { m_clock = std::move(clock); }

// Makes the buffer on the first read of a line, so an absent line costs none. The caller checks
// the range of `line`.
CUart::SReceiveState& CUart::receiveState(int line) {
    auto& state = m_receive[static_cast<size_t>(line)];
    if (!state) {
        state = std::make_unique<SReceiveState>();
        state->buffer.resize(kReceiveBufferSize);
    }
    return *state;
}

size_t CUart::bufferedBytes(int line) const {
    if (line < 0 || line >= kLineCount || !m_receive[static_cast<size_t>(line)]) return 0;
    const auto& state = *m_receive[static_cast<size_t>(line)];
    return state.writePos - state.readPos;
}

void CUart::readSerialLine(int line) {
    if (line < 0 || line >= kLineCount) return;
    SReceiveState& state = receiveState(line);
    const Clock::time_point readAt = now();
    // After a long enough silence a half-received frame and any rest still to be skipped are given
    // up, so new bytes are not joined to old ones. m_lastRead is one stamp for all lines: a read
    // on any of them renews it.
    if (readAt - m_lastRead > kStaleAfter) state.readPos = state.writePos = state.skip = 0;

    const int fd = slotFd(line);
    ssize_t got = -1;
    if (fd >= 0) {
        do {
            // cutFrames leaves less than one frame behind, so there is room to read as long as the
            // buffer holds at least kMaxFrameLength bytes.
            got = ::read(fd, state.buffer.data() + state.writePos, kReceiveBufferSize - state.writePos);
        } while (got < 0 && errno == EINTR);
    }
    m_lastRead = readAt;
    // Nothing that may change errno can go between the read and this test. A read of 0 bytes alone
    // is no failure, since a terminal may be set to return 0 when idle; only a hang-up seen by
    // poll makes it one, reported as EPIPE because such a read sets no errno.
    if (fd >= 0 && (got < 0 ? errno != EAGAIN && errno != EWOULDBLOCK : got == 0 && isHungUp(fd))) {
        // A line that fails reads (a hung-up terminal) would wake the loop
        // without end: it goes silent instead.
        parkLine(line, got < 0 ? errno : EPIPE);
        return;
    }
    if (got > 0) state.writePos += static_cast<size_t>(got);
    cutFrames(line, state);
}

bool CUart::isHungUp(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    // A timeout of 0 makes this a mere query that does not block the main loop. poll reports these
    // three conditions even though only POLLIN was asked for.
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL));
}

void CUart::parkLine(int line, int error) {
    std::unique_lock<std::shared_mutex> lock(m_fdMutex);
    const int fd = m_fd[line];
    if (fd < 0) return;
    // The descriptor number stays taken (the loop still holds its read event)
    // but now names an object that never becomes readable; the loop's
    // interest in the failed line ends with that line's last reference.
    const int quiet = ::eventfd(0, EFD_CLOEXEC);
    if (quiet < 0 || ::dup3(quiet, fd, O_CLOEXEC) < 0) {
        if (quiet >= 0) ::close(quiet);
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} failed ({}) and cannot be silenced", "readSerialLine",
                          m_deviceName[line],
                          std::strerror(error));
        return;
    }
    ::close(quiet);
    // Remembered so that closeLines can close the number later; with the slot at -1, sends to this
    // line are refused from now on.
    m_parked.push_back(fd);
    m_fd[line] = -1;
    lock.unlock();
    // Destroys the state that readSerialLine still holds by reference, which is why that method
    // returns right after parkLine.
    m_receive[static_cast<size_t>(line)].reset();
    ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} failed ({}), line closed", "readSerialLine", m_deviceName[line],
                      std::strerror(error));
}

// Hands on every complete frame and keeps the rest for the next read. With 12 bytes buffered and a
// first frame of 7, the frame goes out, the other 5 move to the front and writePos becomes 5; if
// they announce a frame of 9, the loop ends until 4 more arrive.
void CUart::cutFrames(int line, SReceiveState& state) {
    const SLineFraming& framing = kFraming[line];
    const int fd = slotFd(line);
    while (state.writePos > state.readPos) {
        const uint8_t* head = state.buffer.data() + state.readPos;
        const size_t buffered = state.writePos - state.readPos;
        if (state.skip > 0) {
            // The skip may span several reads: with 100 bytes to skip and 64 buffered, all 64 go
            // now and 36 are taken off what comes next.
            const size_t dropped = std::min(state.skip, buffered);
            state.skip -= dropped;
            std::memmove(state.buffer.data(), head + dropped, buffered - dropped);
            state.readPos = 0;
            state.writePos = buffered - dropped;
            continue;
        }
        if (buffered < framing.minimum) break;
        // Low byte first: 0x2C 0x01 gives 300. The length counts the whole frame from its first
        // byte, header included.
        const size_t length = head[framing.lengthOffset] | (size_t(head[framing.lengthOffset + 1]) << 8);
        // The lower limit also keeps the loop moving: a length of 0 would take nothing off the
        // buffer and repeat without end.
        if (length < framing.minimum || length > kMaxFrameLength) {
            zelvo::logLimited(m_framingLog, spdlog::level::err, "{}: {} frame length {} outside {}..{}: dropped",
                              "readSerialLine", m_deviceName[line], length, framing.minimum, kMaxFrameLength);
            // A frame stated too long goes whole, so nothing inside it runs as
            // frames; a length too short names no end: what is buffered goes.
            if (length > kMaxFrameLength) {
                state.skip = length;
                continue;
            }
            state.readPos = state.writePos = 0;
            break;
        }
        if (buffered < length) break;
        handOn(line, fd, head, length);
        // The rest moves to the start of the buffer.
        std::memmove(state.buffer.data(), head + length, buffered - length);
        state.readPos = 0;
        state.writePos = buffered - length;
    }
}

bool CUart::isCascadeAnswer(const uint8_t* data, size_t length) {
    // 07 00 and F4 00 count as answers, E0 00 does not, because the first byte must lie above 0xE0
    // or be 7.
    return length >= 2 && (data[0] == 7 || data[0] > 0xE0) && data[1] == 0;
}

void CUart::handOn(int line, int fd, const uint8_t* data, size_t length) {
    FrameWrapperPtr frame = makeFrameWrapper(true);
    frame->descriptor = fd;
    frame->channelType = kReceivedChannel[line];
    frame->assignData(data, length);

    CFrameDispatcher* dispatcher = getFrameDispatcher();
    if (!dispatcher) return;
    if (line == LineMcuCascade && isCascadeAnswer(data, length)) {
        // An answer of a cascaded device goes back unparsed to the link of
        // the command that was forwarded to it.
        const CascadeRequesterLookup lookup = g_cascadeRequesterLookup.load();
        // An answer without a known requester is dropped here; it does not fall through to
        // dispatchReceivedFrame as a command.
        if (!lookup || !lookup(*frame)) return;
        dispatcher->sendRawFrame(frame);
        return;
    }
    dispatcher->dispatchReceivedFrame(frame);
}

std::array<uint8_t, CUart::kAckLength> CUart::buildAck(uint8_t code) {
    std::array<uint8_t, kAckLength> ack = {0xF4, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, code};
    uint8_t sum = 0;
    // Byte 7 is still 0 while the sum runs, so it does not count itself. Code 5 gives F4 + 09 + 05
    // = 0x102, cut to 0x02, and with the top bit set byte 7 becomes 0x82.
    for (size_t i = 0; i < kAckLength; ++i) sum = static_cast<uint8_t>(sum + ack[i]);
    ack[7] = static_cast<uint8_t>(sum | 0x80);
    return ack;
}

// Here 1 selects the front-key line and 0 the cascade line; with any other number an error is
// logged and nothing is sent.
void CUart::answerSTM32(int line, uint8_t code) {
    FrameWrapperPtr frame = makeFrameWrapper(true);
    const auto ack = buildAck(code);
    frame->assignData(ack.data(), ack.size());
    frame->debug = "answerSTM32";
    if (line == 1) {
        frame->channelType = FrameChannelType_ATFM_UART;
        frame->descriptor = getFrontKeyUartFd();
    } else if (line == 0) {
        frame->channelType = FrameChannelType_ATMMC_UART;
        frame->descriptor = getMcuCascadeUartFd();
    } else {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}:answerSTM32 failed", "answerSTM32");
        return;
    }
    if (CFrameDispatcher* dispatcher = getFrameDispatcher()) dispatcher->sendRawFrame(frame);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}:mcu version info change, send ack", "answerSTM32");
}

// Safe to repeat, as each slot is set to -1 and the parked list is emptied. A write already under
// way goes on, because SendDataToUart works on its own duplicate.
void CUart::closeLines() {
    std::unique_lock<std::shared_mutex> lock(m_fdMutex);
    for (int& fd : m_fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    for (int fd : m_parked) ::close(fd);
    m_parked.clear();
}

void CUart::reopenLines() {
    McuCascadeUartInit();
    McuVideoUartInit();
    FrontKeyUartInit();
}

void CUart::registerOutputLinks() {
    // An absent line keeps the stand-in of its link.
    if (getMcuCascadeUartFd() >= 0)
        OutputLinks::registerSink(EOutputLink::McuCascade,
                                  std::make_shared<CUartLinkSink>(*this, LineMcuCascade, "sendDataToMainMcuCascade"));
    if (getMcuVideoUartFd() >= 0)
        OutputLinks::registerSink(EOutputLink::McuVideo,
                                  std::make_shared<CUartLinkSink>(*this, LineMcuVideo, "sendDataToMainMcuVideo"));
    if (getFrontKeyUartFd() >= 0)
        OutputLinks::registerSink(EOutputLink::FrontPanel,
                                  std::make_shared<CUartLinkSink>(*this, LineFrontPanel, "sendDataToFrontPanel"));
}

void CUart::unregisterOutputLinks() {
    for (EOutputLink link : {EOutputLink::McuCascade, EOutputLink::McuVideo, EOutputLink::FrontPanel}) {
        if (dynamic_cast<CUartLinkSink*>(OutputLinks::getSink(link).get())) OutputLinks::registerSink(link, nullptr);
    }
}

void CUart::addToMainLoop(CLibevent& loop) {
    static bool opened = false;  // the first getUart opens the lines; later loops reopen them
    CUart* uart = getUart();
    if (opened) uart->reopenLines();
    opened = true;

    // Follows the opening, because a line without a descriptor gets no sink.
    uart->registerOutputLinks();

    for (int line : {LineFrontPanel, LineMcuCascade, LineMcuVideo}) {
        const int fd = uart->slotFd(line);
        if (fd < 0) continue;  // an absent line stays silent
        // Bound to the line and not to the descriptor passed in, so after a line is parked its
        // handler finds slot -1 and does not read the old number.
        loop.addReadEvent(fd, [uart, line](int) { uart->readSerialLine(line); });
    }
    loop.addLoopEndAction([uart] {
        // The sinks go before the descriptors; a sender that still holds one finds the slot at -1
        // and its frame is not written.
        unregisterOutputLinks();
        uart->closeLines();
    });
}
