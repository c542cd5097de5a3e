/*
 * Chooses between real device nodes and the in-process emulated FPGA by whether the node exists.
 * openSpiPort makes that choice and records it in a process-wide flag, which openInterruptDevice
 * reads. So the SPI port must be opened first, or an absent interrupt node simply fails to open.
 */
#include "platform/SpiPort.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "platform/DeviceRoot.h"
#include "platform/EmulatedFpga.h"

namespace platform {
namespace {

std::atomic<bool> g_emulated{false};

bool nodeExists(const std::string& path) {
    std::error_code ec;
    // The error_code overload does not throw; a failed lookup returns false and so counts as
    // absent.
    return std::filesystem::exists(path, ec);
}

class DeviceSpiPort final : public ISpiPort {
public:
    // Takes ownership of the descriptor, which the destructor closes.
    explicit DeviceSpiPort(int fd) : m_fd(fd) {}
    ~DeviceSpiPort() override { ::close(m_fd); }
    int ioctl(unsigned long request, void* arg) override { return ::ioctl(m_fd, request, arg); }
    int descriptor() const override { return m_fd; }
    bool isEmulated() const override { return false; }

private:
    int m_fd;
};

class EmulatedSpiPort final : public ISpiPort {
public:
    int ioctl(unsigned long request, void* arg) override { return EmulatedFpga::instance().ioctl(request, arg); }
    int descriptor() const override { return -1; }
    bool isEmulated() const override { return true; }
};

}  // namespace

std::unique_ptr<ISpiPort> openSpiPort(const std::string& fixedPath) {
    const std::string path = devicePath(fixedPath);
    if (!nodeExists(path)) {
        // exchange returns the previous value, so only the first fallback logs; nothing here
        // resets the flag.
        if (!g_emulated.exchange(true)) spdlog::info("{}: {} absent, the emulated FPGA stands in", __func__, path);
        return std::make_unique<EmulatedSpiPort>();
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<DeviceSpiPort>(fd);
}

InterruptLine openInterruptDevice(const std::string& fixedPath) {
    const std::string path = devicePath(fixedPath);
    // With the node absent and no emulation, open still runs so that its failure sets errno.
    if (nodeExists(path) || !g_emulated.load()) return {::open(path.c_str(), O_RDWR | O_CLOEXEC), false};
    const int fd = EmulatedFpga::instance().openInterruptLine();
    return {fd, fd >= 0};
}

bool fpgaIsEmulated() { return g_emulated.load(); }

}  // namespace platform
