#include "device/BridgeNetwork.h"

#include <chrono>
#include <thread>

#include "core/ApplicationParts.h"
#include "core/ModelLock.h"
#include "core/NetUtils.h"
#include "device/CDeviceSimulatorHelper.h"

namespace zelvo {

namespace {

constexpr const char* kBridge = "br0";

// Fixed texts: nothing from outside ever becomes part of these lines. The
// double quotes make the shell pass the three numbers as one value.
constexpr const char* kTuningCommands[] = {
    "sysctl -w net.ipv4.tcp_rmem=\"4096 87380 6291456\"",
    "sysctl -w net.ipv4.tcp_wmem=\"4096 16384 4194304\"",
    "sysctl -w net.core.rmem_max=2048000",
    "sysctl -w net.core.wmem_max=2048000",
    "sysctl -w net.core.rmem_default=2048000",
    "sysctl -w net.core.wmem_default=2048000",
    "sysctl -w net.ipv4.tcp_congestion_control=bbr",
};

tagSNetworkAddressSettings storedBridgeSettings() {
    tagSNetworkParam network{};
    {
        ModelLock lock(modelMutex());
        if (CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance())
            network = helper->getProcessorParam().getNetworkParam();
    }
    return networkAddressSettingsFrom(&network, sizeof network);
}

}  // namespace

bool setupBridgeNetwork(int delay) {
    const tagSNetworkAddressSettings settings = storedBridgeSettings();
    if (getpropIsExist(kBridge, settings)) return true;
    // A service that stops meanwhile leaves the bridge to its next start.
    if (delay == 1 && !waitUnlessStopping(std::chrono::seconds(1))) return false;
    // The addresses go into system properties, never into a shell line.
    configNetworkInterface(settings, kBridge);
    return true;
}

bool applyNetworkTuning() {
    for (const char* command : kTuningCommands) runCommand(command, -1);
    return true;
}

}  // namespace zelvo
