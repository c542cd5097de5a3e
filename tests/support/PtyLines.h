#pragma once
// Pseudo-terminals in place of the device's serial lines: each one's slave end
// is linked at the line's fixed device path under the current data root, so
// the service opens it as its "/dev/ttyS*" node; the test keeps the master
// end to write what the microcontroller would send and read what the service
// wrote.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvotest {

class PtyLine {
public:
    // Creates the pseudo-terminal and links its slave at root + fixedPath.
    PtyLine(const std::string& root, const std::string& fixedPath);
    ~PtyLine();
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    bool ok() const { return m_master >= 0; }
    int master() const { return m_master; }
    // Writes all bytes to the master end (what the line "receives").
    bool write(const std::vector<uint8_t>& bytes);
    // Reads from the master end until `count` bytes came or the time-out
    // (long, for a loaded machine: the read ends as soon as they came).
    std::vector<uint8_t> read(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Whatever arrives within `window`.
    std::vector<uint8_t> readFor(std::chrono::milliseconds window);
    // The next frame the service wrote, as long as its length field (bytes
    // 3-4) says, past the acknowledgement (F4, 9 bytes) it writes for each
    // frame the line took; what came when the time-out ended it short.
    std::vector<uint8_t> readAnswer(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Writes a heartbeat and reads until its answer came: the frames written
    // before it were taken, as a line's frames run in order. What else came
    // meanwhile is read next. False when no answer came within `timeout`.
    bool settle(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Closes the master end, as a microcontroller link that goes away.
    void hangUp();

private:
    // Bytes settle() read past, before and after the heartbeat's answer.
    std::vector<uint8_t> takeUnread(size_t most);

    int m_master = -1;
    std::string m_link;
    std::vector<uint8_t> m_unread;
};

// Waits until `fd` is readable; false on time-out (long by default, for a
// loaded machine).
bool waitReadable(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace zelvotest
