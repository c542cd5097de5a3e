/*
 * Checks how stored network settings reach the br0 bridge and which TCP tuning commands are
 * issued, by reading back recorded shell commands and system properties. Each bridge step stores
 * parameters in the chassis model, runs the setup, then compares the properties with the command
 * log. That log keeps growing within a test, so the expected sizes 2, 4 and 6 are running totals.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/BridgeNetwork.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "platform/PropertyStore.h"
#include "platform/ShellRunner.h"
#include "tests/support/TestSupport.h"

namespace {

class BridgeNetworkTest : public ::testing::Test {
protected:
    // The model is a singleton, so it is rebuilt around each test; otherwise parameters stored by
    // one test would still be there in the next.
    void SetUp() override { CDeviceSimulator::resetInstanceForTesting(); }
    void TearDown() override { CDeviceSimulator::resetInstanceForTesting(); }

    static void storeNetwork(uint8_t dhcp, uint8_t lastIpByte) {
        tagSNetworkParam p{};
        p.dhcp = dhcp;
        const uint8_t ip[4] = {10, 0, 0, lastIpByte}, mask[4] = {255, 255, 0, 0}, gw[4] = {10, 0, 0, 1};
        std::memcpy(p.ip, ip, 4);
        std::memcpy(p.mask, mask, 4);
        std::memcpy(p.gateway, gw, 4);
        // The lock covers just this store and is released on return, before the caller runs the
        // setup.
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->getProcessorParam().setNetworkParam(p);
    }

    zelvotest::TempRoot root;
};

const std::vector<std::string> kBridgeCommands = {"ip link set br0 down", "ip link set br0 up"};

}  // namespace

TEST_F(BridgeNetworkTest, ConfiguresTheBridgeOnlyWhenItsPersistedSettingsDiffer) {
    storeNetwork(0, 20);
    EXPECT_TRUE(zelvo::setupBridgeNetwork(0));
    EXPECT_EQ(platform::recordedCommands(), kBridgeCommands);
    EXPECT_EQ(platform::getProperty("persist.net.br0.mode"), "1");
    EXPECT_EQ(platform::getProperty("persist.net.br0.staticinfo"), "10.0.0.20,16,10.0.0.1,8.8.8.8,8.8.4.4");

    // The system keeps what it has persisted: nothing runs, not even the delay.
    EXPECT_TRUE(zelvo::setupBridgeNetwork(1));
    EXPECT_EQ(platform::recordedCommands(), kBridgeCommands);

    // New stored settings are applied (after the power-on delay).
    storeNetwork(0, 21);
    EXPECT_TRUE(zelvo::setupBridgeNetwork(1));
    EXPECT_EQ(platform::recordedCommands().size(), 4u);
    EXPECT_EQ(platform::getProperty("persist.net.br0.staticinfo"), "10.0.0.21,16,10.0.0.1,8.8.8.8,8.8.4.4");

    // Automatic addressing needs only the mode.
    storeNetwork(1, 99);
    EXPECT_TRUE(zelvo::setupBridgeNetwork(0));
    EXPECT_EQ(platform::getProperty("persist.net.br0.mode"), "0");
    EXPECT_EQ(platform::recordedCommands().size(), 6u);
    // The stored address differs again, yet the count stays at 6: with dhcp set, a new address
    // alone is no reason to reconfigure.
    storeNetwork(1, 98);
    EXPECT_TRUE(zelvo::setupBridgeNetwork(0));
    EXPECT_EQ(platform::recordedCommands().size(), 6u);
}

TEST_F(BridgeNetworkTest, TuningRunsTheSevenSettingsInOrder) {
    EXPECT_TRUE(zelvo::applyNetworkTuning());
    const std::vector<std::string> expected = {
        "sysctl -w net.ipv4.tcp_rmem=\"4096 87380 6291456\"",
        "sysctl -w net.ipv4.tcp_wmem=\"4096 16384 4194304\"",
        "sysctl -w net.core.rmem_max=2048000",
        "sysctl -w net.core.wmem_max=2048000",
        "sysctl -w net.core.rmem_default=2048000",
        "sysctl -w net.core.wmem_default=2048000",
        "sysctl -w net.ipv4.tcp_congestion_control=bbr",
    };
    EXPECT_EQ(platform::recordedCommands(), expected);
}
