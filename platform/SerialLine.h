#pragma once
// The serial lines to the microcontrollers as the service drives them. On the
// device these are the "/dev/ttyS*" nodes; on a PC the fixed path lies under
// the data root, where a test may place a pseudo-terminal (or a link to one).
// Whatever is there is opened; when nothing is, the open fails and the line
// is absent, as it would be on a device whose node is missing, unless an
// emulated microcontroller of the PC's chassis stands in for that path
// (platform/EmulatedMcuLine.h).
// Thread-safe.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// Opens the serial device at a fixed device path (mapped under the data root)
// read-write, without making it the controlling terminal. The descriptor, or
// -1 with errno set.
int openSerialLine(const std::string& fixedPath);

// On a PC root, where nothing is at `fixedPath`, openSerialLine calls `open`
// for a descriptor instead (a new one on every call, or -1 with errno set).
// A null `open` removes the stand-in.
void setSerialLineStandIn(const std::string& fixedPath, std::function<int()> open);

// Raw 8N1 at `baud` in both directions: receiver on, modem lines ignored, no
// canonical input, echo, signals, break, parity, stripping, CR translation or
// XON/XOFF, no output processing; a read returns at once with what is there.
// Pending input is flushed, the settings are applied after draining, then
// pending output is flushed. False (errno set) when the descriptor is not a
// terminal or refuses the settings.
bool configureSerialLine(int fd, uint32_t baud);

// Writes all `length` bytes, continuing after short writes and waiting while
// the line's output queue is full. The number of bytes written: `length` on
// success, fewer when the line failed (errno set).
size_t writeSerialLine(int fd, const uint8_t* data, size_t length);

}  // namespace platform
