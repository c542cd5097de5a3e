/*
 * Checks how network settings become the persisted mode and address texts, how an interface's
 * state is read from the system, and how settings are applied to an interface. Stored properties
 * and the commands run are looked up through the platform layer, under a temporary root, so the
 * tests can compare both. Applying takes the interface down, stores the two properties and brings
 * it up again, and getpropIsExist() then tells whether the stored properties already match the
 * wanted settings. One set of static settings and its expected text are shared by most of the
 * tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/NetUtils.h"
#include "platform/PropertyStore.h"
#include "platform/ShellRunner.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace zelvotest;
using namespace zelvo;

namespace {

// A dhcp of 0 means a static address. The mode text is the other way round: "1" for static and "0"
// for automatic.
tagSNetworkAddressSettings staticSettings() {
    tagSNetworkAddressSettings s{};
    s.dhcp = 0;
    const uint8_t ip[4] = {192, 168, 1, 10}, mask[4] = {255, 255, 255, 0}, gw[4] = {192, 168, 1, 1};
    std::memcpy(s.ip, ip, 4);
    std::memcpy(s.netmask, mask, 4);
    std::memcpy(s.gateway, gw, 4);
    return s;
}

const char* kStaticText = "192.168.1.10,24,192.168.1.1,8.8.8.8,8.8.4.4";

}  // namespace

TEST(NetworkTexts, PrefixLengthModeAndStaticInformation) {
    struct Case {
        uint8_t mask[4];
        int prefix;
    } cases[] = {
        {{255, 255, 255, 255}, 32}, {{255, 255, 255, 0}, 24}, {{255, 255, 255, 128}, 25},
        {{255, 255, 0, 0}, 16},     {{128, 0, 0, 0}, 1},      {{0, 0, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(netmaskPrefixLength(c.mask), c.prefix) << int(c.mask[0]) << "." << int(c.mask[3]);
    }
    auto s = staticSettings();
    EXPECT_EQ(networkModeText(s), "1");
    EXPECT_EQ(networkStaticInfoText(s), kStaticText);
    // A value other than 1 shows that it is not just 1 that selects the automatic mode.
    s.dhcp = 7;
    EXPECT_EQ(networkModeText(s), "0");

    // The settings are the first 13 bytes of the 32-byte network record.
    uint8_t record[32] = {};
    std::memcpy(record, &s, sizeof s);
    // Marks the first byte after the settings, which must not find its way into them.
    record[13] = 0x55;
    auto fromRecord = networkAddressSettingsFrom(record, sizeof record);
    EXPECT_EQ(std::memcmp(&fromRecord, &s, sizeof s), 0);
    auto shortRecord = networkAddressSettingsFrom(record, 3);
    // The record holds 255 for this byte, but only 3 bytes were declared. A field beyond the given
    // length comes out as zero.
    EXPECT_EQ(shortRecord.netmask[0], 0);
}

TEST(NetworkState, ReadsTheLoopbackInterface) {
    tagSNetworkState state{};
    ASSERT_TRUE(getNetworkState(state, "lo"));
    const uint8_t loopback[4] = {127, 0, 0, 1}, mask[4] = {255, 0, 0, 0};
    EXPECT_EQ(std::memcmp(state.ip, loopback, 4), 0);
    EXPECT_EQ(std::memcmp(state.netmask, mask, 4), 0);
    EXPECT_EQ(state.running, 1);

    auto cache = getNetStateCache();
    // A successful read also leaves the state in the cache, under the interface's name.
    ASSERT_EQ(cache.count("lo"), 1u);
    EXPECT_EQ(std::memcmp(&cache["lo"], &state, sizeof state), 0);

    uint8_t mac[6];
    // Filled with another value first, so that the zeros below must have been written by the call.
    std::memset(mac, 0xEE, sizeof mac);
    EXPECT_TRUE(getNetworkMacAddress(mac, "lo"));
    EXPECT_EQ(std::memcmp(mac, "\0\0\0\0\0\0", 6), 0) << "loopback has an all-zero hardware address";
}

TEST(NetworkState, MissingInterfaceFailsAndLeavesTheRecord) {
    LogCapture log;
    // One name is well formed but absent, the other too long for the system's interface name
    // field.
    for (const std::string name : {"zvmissing0", "a-name-longer-than-ifnamsiz"}) {
        // The pattern makes a partial write visible: after a failure all bytes must still be 0xAB.
        tagSNetworkState state;
        std::memset(&state, 0xAB, sizeof state);
        EXPECT_FALSE(getNetworkState(state, name)) << name;
        tagSNetworkState untouched;
        std::memset(&untouched, 0xAB, sizeof untouched);
        EXPECT_EQ(std::memcmp(&state, &untouched, sizeof state), 0) << name;
        // A failed read adds no cache entry.
        EXPECT_EQ(getNetStateCache().count(name), 0u);
        uint8_t mac[6] = {};
        EXPECT_FALSE(getNetworkMacAddress(mac, name));
    }
    EXPECT_TRUE(log.contains("getNetworkState SIOCGIFFLAGS fail： zvmissing0"));
    EXPECT_TRUE(log.contains("getNetworkMacAddress SIOCGIFFLAGS fail： zvmissing0, 19"));
}

TEST(RunCommand, RetriesAFailingCommandTenMillisecondsApart) {
    TempRoot root;
    // A read command really runs on the PC root, and fails for a missing file.
    const std::string failing = "cat " + root.at("/missing");
    LogCapture log;
    EXPECT_FALSE(runCommand(failing, 5));
    // The count is of retries, not attempts: the first run plus 5 retries makes 6 commands.
    EXPECT_EQ(platform::recordedCommands().size(), 6u);
    std::vector<std::string> retries;
    for (const auto& line : log.lines())
        if (line.text.rfind("cmdStr = ", 0) == 0) retries.push_back(line.text);
    ASSERT_EQ(retries.size(), 5u);
    // The number logged is what remains after this retry, so it counts down from 4 to 0.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(retries[i], "cmdStr = " + failing + ", retry = " + std::to_string(4 - i));

    EXPECT_FALSE(runCommand(failing, -1));
    EXPECT_EQ(platform::recordedCommands().size(), 7u) << "-1 means one attempt";
    writeFile(root.at("/present"), "x");
    EXPECT_TRUE(runCommand("cat " + root.at("/present"), 5));
    // A command that succeeds is run once, whatever number of retries is allowed: 7 + 1 = 8.
    EXPECT_EQ(platform::recordedCommands().size(), 8u);
}

TEST(PersistedNetwork, GetpropIsExistComparesTheValueWithoutItsLineEnd) {
    const auto settings = staticSettings();
    auto dhcp = settings;
    dhcp.dhcp = 1;
    // Line ends, LF or CR LF, are dropped before comparing, but a trailing blank counts as a
    // difference. With automatic addressing the static information is not looked at.
    struct Case {
        const char* mode;
        const char* staticInfo;
        tagSNetworkAddressSettings settings;
        bool exists;
        const char* why;
    } cases[] = {
        {"1\n", "192.168.1.10,24,192.168.1.1,8.8.8.8,8.8.4.4\n", settings, true, "getprop output with line end"},
        {"1", kStaticText, settings, true, "plain values"},
        {"1\r\n", "192.168.1.10,24,192.168.1.1,8.8.8.8,8.8.4.4\r\n", settings, true, "CR LF"},
        {"1", "192.168.1.11,24,192.168.1.1,8.8.8.8,8.8.4.4", settings, false, "address differs"},
        {"1", "192.168.1.10,16,192.168.1.1,8.8.8.8,8.8.4.4", settings, false, "prefix differs"},
        {"1 ", kStaticText, settings, false, "trailing blank"},
        {"0", kStaticText, settings, false, "stored automatic, wanted static"},
        {"0\n", "anything", dhcp, true, "automatic needs only the mode"},
        {"1", kStaticText, dhcp, false, "stored static, wanted automatic"},
        {"", kStaticText, settings, false, "mode unset"},
        {"1", "", settings, false, "static information unset"},
    };
    for (const auto& c : cases) {
        // A new root for each case keeps the properties of one case from reaching the next.
        TempRoot root;
        // An empty text in the table leaves the property unset.
        if (*c.mode) platform::setProperty("persist.net.br0.mode", c.mode);
        if (*c.staticInfo) platform::setProperty("persist.net.br0.staticinfo", c.staticInfo);
        EXPECT_EQ(getpropIsExist("br0", c.settings), c.exists) << c.why;
    }
}

TEST(PersistedNetwork, ConfigureTakesTheInterfaceDownPersistsAndBringsItUp) {
    TempRoot root;
    const auto settings = staticSettings();
    EXPECT_FALSE(getpropIsExist("br0", settings));
    LogCapture log;
    configNetworkInterface(settings, "br0");
    // The bridge is switched with ip link, while eth1 further down uses ifconfig.
    EXPECT_EQ(platform::recordedCommands(), (std::vector<std::string>{"ip link set br0 down", "ip link set br0 up"}));
    EXPECT_EQ(platform::getProperty("persist.net.br0.mode"), "1");
    EXPECT_EQ(platform::getProperty("persist.net.br0.staticinfo"), kStaticText);
    EXPECT_TRUE(log.contains("intent = setprop persist.net.br0.mode 1"));
    EXPECT_TRUE(log.contains(std::string("intent = setprop persist.net.br0.staticinfo ") + kStaticText));
    // The next power-on finds the settings and leaves the bridge alone.
    EXPECT_TRUE(getpropIsExist("br0", settings));

    configNetworkInterface(settings, "eth1");
    auto lines = platform::recordedCommands();
    // The record of commands keeps growing within one root: two for br0, then two for eth1.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "ifconfig eth1 down");
    EXPECT_EQ(lines[3], "ifconfig eth1 up");
    EXPECT_EQ(platform::getProperty("persist.net.eth1.mode"), "1");
}

TEST(PersistedNetwork, UnknownInterfaceNamesChangeNothing) {
    TempRoot root;
    LogCapture log;
    // The name has to match as a whole. This one begins with br0 but is refused, so no command is
    // run and no property is stored.
    configNetworkInterface(staticSettings(), "br0; reboot");
    configNetworkInterface(staticSettings(), "wlan0");
    EXPECT_TRUE(platform::recordedCommands().empty());
    EXPECT_EQ(platform::getProperty("persist.net.br0; reboot.mode"), "");
    EXPECT_EQ(platform::getProperty("persist.net.wlan0.mode"), "");
    EXPECT_EQ(log.count("configNetworkInterface: unknown interface"), 2u);
}
