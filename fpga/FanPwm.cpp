#include "fpga/FanPwm.h"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include "device/CDeviceSimulatorHelper.h"
#include "platform/DeviceRoot.h"

namespace {

constexpr const char* kPwmFiles[] = {
    "/sys/class/hwmon/hwmon11/pwm1",
    "/sys/class/hwmon/hwmon12/pwm1",
    "/sys/class/hwmon/hwmon13/pwm1",
    "/sys/class/hwmon/hwmon14/pwm1",
};

std::mutex g_failedMutex;
std::set<std::string> g_failedFiles;  // logged once each until they work again

// True the first time a file fails (since it last worked).
bool firstFailure(const std::string& path, bool failed) {
    std::lock_guard<std::mutex> lock(g_failedMutex);
    if (!failed) {
        g_failedFiles.erase(path);
        return false;
    }
    return g_failedFiles.insert(path).second;
}

}  // namespace

void setFanPwm() {
    // Above 100 % the PWM would leave its 0-255 range.
    const uint32_t percent = std::min<uint32_t>(CDeviceSimulatorHelper::getInstance()->getProcessorParam().getFanSpeed(), 100);
    const std::string text = std::to_string(percent * 255u / 100u);
    for (const char* fixedPath : kPwmFiles) {
        const std::string path = platform::devicePath(fixedPath);
        // Truncated: a shorter value must not leave digits of a longer one behind.
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        bool failed = fd < 0;
        if (fd >= 0) {
            failed = ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size());
            ::close(fd);
        }
        if (firstFailure(path, failed)) spdlog::warn("{}: cannot write fan speed {} to {}", "setFanPwm", text, path);
    }
}
