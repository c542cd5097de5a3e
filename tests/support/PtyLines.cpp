/*
 * Plays the far end of a serial line over a pseudo-terminal's master end. The reading methods
 * share m_unread, which holds bytes that settle() had to read past; they hand these out before
 * touching the terminal, so bytes keep their order of arrival. Each reader works against a
 * deadline and returns what it has when time runs out or the line ends. A failed set-up or a
 * hang-up leaves m_master at -1, which ok() reports.
 */
#include "tests/support/PtyLines.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "tests/support/HostClient.h"

namespace zelvotest {

PtyLine::PtyLine(const std::string& root, const std::string& fixedPath) : m_link(root + fixedPath) {
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0) return;
    // Both calls must succeed before the slave end can be opened.
    if (::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
        ::close(m_master);
        m_master = -1;
        return;
    }
    // The master end carries bytes unchanged.
    termios tio{};
    // Without raw mode the terminal would echo written bytes back to the master, as if the service
    // had sent them, and could translate line ends within binary frames.
    if (::tcgetattr(m_master, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(m_master, TCSANOW, &tio);
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(m_link).parent_path(), ec);
    // create_symlink fails on an existing name, so a link left behind is removed first. Only the
    // last call's error is tested: a missing folder makes that call fail as well.
    std::filesystem::remove(m_link, ec);
    std::filesystem::create_symlink(::ptsname(m_master), m_link, ec);
    if (ec) {
        ::close(m_master);
        m_master = -1;
    }
}

PtyLine::~PtyLine() {
    std::error_code ec;
    std::filesystem::remove(m_link, ec);
    if (m_master >= 0) ::close(m_master);
}

// Later writes fail at once, while reads wait out their time-out, since poll ignores a negative
// descriptor.
void PtyLine::hangUp() {
    if (m_master >= 0) ::close(m_master);
    m_master = -1;
}

bool PtyLine::write(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // A terminal may accept only part of the bytes, so the rest is offered again from where it
        // stopped.
        const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> PtyLine::takeUnread(size_t most) {
    const auto end = m_unread.begin() + static_cast<std::ptrdiff_t>(std::min(most, m_unread.size()));
    std::vector<uint8_t> taken(m_unread.begin(), end);
    m_unread.erase(m_unread.begin(), end);
    return taken;
}

std::vector<uint8_t> PtyLine::read(size_t count, std::chrono::milliseconds timeout) {
    std::vector<uint8_t> out = takeUnread(count);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitReadable(m_master, left)) break;
        uint8_t buffer[4096];
        // Asks for no more than is missing, so bytes of the next frame stay in the terminal: with
        // count 9 and 3 bytes taken from m_unread, at most 6 are read.
        const ssize_t n = ::read(m_master, buffer, std::min(sizeof buffer, count - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

// Each read gets the full time-out, so skipping acknowledgements can take longer than one time-out
// in total. Callers must check the size, as a frame cut short is returned as it is.
std::vector<uint8_t> PtyLine::readAnswer(std::chrono::milliseconds timeout) {
    constexpr size_t kAcknowledgement = 9;
    std::vector<uint8_t> frame;
    do {
        frame = read(8, timeout);
        if (frame.size() < 8) return frame;
        // Low byte first: 2C 01 gives 44 + 256 = 300, so 292 bytes follow the 8 already read.
        const size_t length = frame[3] | frame[4] << 8;
        if (length > 8) {
            const std::vector<uint8_t> rest = read(length - 8, timeout);
            frame.insert(frame.end(), rest.begin(), rest.end());
        }
    } while (frame.size() == kAcknowledgement && frame[0] == 0xF4);
    return frame;
}

// Bytes arriving do not end the wait; it runs for the whole window unless the line fails, which
// suits checks that nothing more comes.
std::vector<uint8_t> PtyLine::readFor(std::chrono::milliseconds window) {
    std::vector<uint8_t> out = takeUnread(m_unread.size());
    const auto deadline = std::chrono::steady_clock::now() + window;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitReadable(m_master, left)) break;
        uint8_t buffer[4096];
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

bool PtyLine::settle(std::chrono::milliseconds timeout) {
    if (!write(kHeartbeat)) return false;
    std::vector<uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The whole of got is searched after each read because the answer may be split between two
        // reads. Bytes already in m_unread are left out, so an older heartbeat there is not taken
        // for this answer.
        const auto answer = std::search(got.begin(), got.end(), kHeartbeat.begin(), kHeartbeat.end());
        if (answer != got.end()) {
            got.erase(answer, answer + static_cast<std::ptrdiff_t>(kHeartbeat.size()));
            m_unread.insert(m_unread.end(), got.begin(), got.end());
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        uint8_t buffer[4096];
        ssize_t n = 0;
        if (left.count() > 0 && waitReadable(m_master, left)) {
            n = ::read(m_master, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
        }
        // Time-out, end of line and read error all arrive here with n at 0 or below; what came is
        // still kept for the next read.
        if (n <= 0) {
            m_unread.insert(m_unread.end(), got.begin(), got.end());
            return false;
        }
        got.insert(got.end(), buffer, buffer + n);
    }
}

bool waitReadable(int fd, std::chrono::milliseconds timeout) {
    pollfd pfd{fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A hang-up without bytes to read wakes poll but gives false, so readers stop at once
        // instead of waiting for their deadline.
        return ready > 0 && (pfd.revents & POLLIN);
    }
}

}  // namespace zelvotest
