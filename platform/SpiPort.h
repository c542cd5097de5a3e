#pragma once
// The SPI device and the interrupt line of the FPGA as the service drives them.
// On the device these are the spidev node and the interrupt device; where the
// spidev node is absent (every PC) both lead to the emulated FPGA in this
// process (platform/EmulatedFpga.h), so the link code above them is the same.
#include <memory>
#include <string>

namespace platform {

// One open SPI device. `ioctl` takes the spidev requests (mode, bits per word,
// speed, full-duplex messages) and the board's chip-select request, and answers
// like ioctl(2): -1 with errno set on failure.
class ISpiPort {
public:
    virtual ~ISpiPort() = default;
    virtual int ioctl(unsigned long request, void* arg) = 0;
    // The descriptor of the device node; -1 for the emulated FPGA.
    virtual int descriptor() const = 0;
    virtual bool isEmulated() const = 0;
};

// Opens the SPI device at a fixed device path (mapped under the data root)
// read-write. Where the node is absent, the emulated FPGA's port. nullptr
// (errno set) when an existing node cannot be opened.
std::unique_ptr<ISpiPort> openSpiPort(const std::string& fixedPath);

// An open FPGA interrupt line. `emulated`: the emulated FPGA's line, which is
// also readable while raised, so a loop may wait on it instead of on SIGIO.
struct InterruptLine {
    int fd = -1;
    bool emulated = false;
};

// Opens the FPGA interrupt device read-write. Where the node is absent and the
// SPI device is emulated, the emulated FPGA's interrupt line (a descriptor on
// which F_SETOWN/O_ASYNC raise SIGIO the same way). fd -1 (errno set) otherwise.
InterruptLine openInterruptDevice(const std::string& fixedPath);

// True once the SPI device was found absent and the emulated FPGA stands in.
bool fpgaIsEmulated();

}  // namespace platform
