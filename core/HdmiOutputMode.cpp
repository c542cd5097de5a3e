/*
 * Picks one of two formats, both at a fixed 60 frames per second, from the connector's mode list
 * and stores it in a shared record.
 */
#include "core/HdmiOutputMode.h"

#include <spdlog/spdlog.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/DeviceRoot.h"

namespace zelvo {

HdmiOutputInfo& getHdmiOutputInfo() {
    static HdmiOutputInfo info;
    return info;
}

bool readHdmiOutputMode(HdmiOutputInfo& info) {
    std::ifstream in(platform::devicePath("/sys/class/drm/card0-HDMI-A-1/modes"));
    if (!in) {
        spdlog::debug("fail to open /sys/class/drm/card0-HDMI-A-1/modes!");
        return true;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string mode;
        if (!(words >> mode)) continue;
        if (mode == "3840x2160") {
            info = {3840, 2160, 60};
            break;
        }
        // Any other mode counts as 1080p for now, and reading goes on: "1280x720" followed by
        // "3840x2160" ends as 2160p. An empty list changes nothing.
        info = {1920, 1080, 60};
        if (mode == "1920x1080") break;
    }
    spdlog::debug("videFormat width {} height {} frameRate {}", info.width, info.height, info.frameRate);
    return true;
}

}  // namespace zelvo
