#include "platform/SerialLine.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

#include "platform/DeviceRoot.h"

namespace platform {

namespace {

// How long a write may wait for a line whose output queue stays full.
constexpr auto kWriteStallLimit = std::chrono::seconds(2);

// B0 marks a rate that is not in the list. It can't pass for a real speed, since setting it on a
// terminal means hanging up the line.
speed_t speedConstant(uint32_t baud) {
    switch (baud) {
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 921600: return B921600;
        case 1000000: return B1000000;
        case 1500000: return B1500000;
        case 2000000: return B2000000;
        case 2500000: return B2500000;
        case 3000000: return B3000000;
        case 4000000: return B4000000;
        default: return B0;
    }
}

struct StandIns {
    std::mutex mutex;
    std::map<std::string, std::function<int()>> open;
};

StandIns& standIns() {
    static StandIns* instance = new StandIns();  // lines may open until exit
    return *instance;
}

}  // namespace

int openSerialLine(const std::string& fixedPath) {
    // Non-blocking so that a stalled line can never hold an output thread for good.
    const int fd = ::open(devicePath(fixedPath).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    std::function<int()> open;
    {
        StandIns& s = standIns();
        std::lock_guard<std::mutex> lock(s.mutex);
        const auto found = s.open.find(fixedPath);
        if (found != s.open.end()) open = found->second;
    }
    if (!open || !isPcRoot()) {
        // Set again because the calls since the failed open may have changed errno.
        errno = ENOENT;
        return -1;
    }
    return open();
}

void setSerialLineStandIn(const std::string& fixedPath, std::function<int()> open) {
    StandIns& s = standIns();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (open)
        s.open[fixedPath] = std::move(open);
    else
        s.open.erase(fixedPath);
}

bool configureSerialLine(int fd, uint32_t baud) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return false;
    const speed_t speed = speedConstant(baud);
    if (speed == B0) {
        errno = EINVAL;
        return false;
    }
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) return false;

    // CSIZE is a mask of several bits, so it is cleared before CS8 is set; otherwise old size bits
    // could mix with the new.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
    tio.c_iflag &= ~static_cast<tcflag_t>(BRKINT | INPCK | ISTRIP | ICRNL | INLCR | IGNCR | IXON | IXOFF | IXANY);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;

    ::tcflush(fd, TCIFLUSH);
    if (::tcsetattr(fd, TCSADRAIN, &tio) != 0) return false;
    ::tcflush(fd, TCOFLUSH);
    return true;
}

size_t writeSerialLine(int fd, const uint8_t* data, size_t length) {
    size_t written = 0;
    // The limit is on time without progress, not on the whole write: each accepted chunk restarts
    // it, so a long message on a slow line may take far more than two seconds.
    auto stallDeadline = std::chrono::steady_clock::now() + kWriteStallLimit;
    while (written < length) {
        const ssize_t n = ::write(fd, data + written, length - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            stallDeadline = std::chrono::steady_clock::now() + kWriteStallLimit;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        // The output queue is full: wait until the line takes more.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stallDeadline -
                                                                                std::chrono::steady_clock::now());
        // The time left is cut to whole milliseconds, so 0.6 ms counts as 0 and ends the write
        // rather than polling with a zero timeout.
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            break;
        }
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        // A poll that timed out or was interrupted falls through to one more write attempt; the
        // deadline check then decides whether to give up.
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && (pfd.revents & (POLLERR | POLLNVAL))) {
            errno = EIO;
            break;
        }
    }
    return written;
}

}  // namespace platform
