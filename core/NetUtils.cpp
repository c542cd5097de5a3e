/*
 * Reads interface state through socket ioctls, and changes it by storing persistent properties and
 * running shell commands. Each query opens a datagram socket just to carry its ioctls. States are
 * remembered in a map behind g_cacheMutex, filled by a fully successful getNetworkState() and by
 * updateNetStateCache(). configNetworkInterface() and getpropIsExist() build the property texts
 * with the same two formatters, so a stored setting can be compared with a wanted one as plain
 * text.
 */
#include "core/NetUtils.h"

#include <net/if.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/ApplicationParts.h"
#include "core/LogRateLimit.h"
#include "platform/PropertyStore.h"
#include "platform/ShellRunner.h"

namespace zelvo {

namespace {

// Two well-known public resolvers, in this order.
constexpr const char* kDnsServers = "8.8.8.8,8.8.4.4";
constexpr size_t kMaxPropertyOutput = 128;

std::mutex g_cacheMutex;
std::map<std::string, tagSNetworkState> g_stateCache;

// Closes the socket on every path out.
class Socket {
public:
    Socket() : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() { close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }
    void close() {
        if (m_fd >= 0) ::close(m_fd);
        // Makes a second close harmless: the destructor runs after an early close() too, and by
        // then the number may belong to another open file.
        m_fd = -1;
    }

private:
    int m_fd;
};

// An interface request for the name; false when the name does not fit
// (a cut name could address another interface).
bool prepareRequest(struct ifreq& req, const std::string& name) {
    std::memset(&req, 0, sizeof req);
    // IFNAMSIZ includes the ending zero, which the memset above supplies, so the longest name has
    // IFNAMSIZ - 1 characters.
    if (name.empty() || name.size() >= IFNAMSIZ) return false;
    std::memcpy(req.ifr_name, name.data(), name.size());
    return true;
}

bool request(int fd, unsigned long code, struct ifreq& req, const std::string& name) {
    struct ifreq copy {};
    if (!prepareRequest(copy, name)) {
        // No ioctl ran, so errno is set here for callers that log it.
        errno = ENODEV;
        return false;
    }
    // The whole request is replaced each time. An ifreq keeps its answers in a union, so the
    // caller must copy one answer out before asking for the next.
    req = copy;
    return ::ioctl(fd, code, &req) == 0;
}

void copyAddress(uint8_t out[4], const struct sockaddr& addr) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(&addr);
    // The address is already in network order, so out[0] is the first number of the dotted form.
    std::memcpy(out, &in->sin_addr.s_addr, 4);
}

void fillMac(tagSNetworkState& state, const std::string& name) {
    // A local buffer, so state.mac keeps what it held when the lookup fails.
    uint8_t mac[6];
    if (getNetworkMacAddress(mac, name)) std::memcpy(state.mac, mac, sizeof mac);
}

// The mask covers the low sixteen bits except bit 7. In a wait status, exit code 1 is 0x0100 and
// fails, as does an ending by signal; 0 succeeds.
bool commandSucceeded(int status) { return status != -1 && (status & 0xFF7F) == 0; }

// Repeats `attempt` up to `retries` more times, 10 ms apart.
template <typename Attempt>
bool retry(const std::string& text, int retries, Attempt attempt) {
    for (;;) {
        if (attempt()) return true;
        // Tested after the attempt, so `retries` of 5 means up to six attempts, and 0 or -1 means
        // exactly one.
        if (retries <= 0) return false;
        --retries;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        spdlog::info("cmdStr = {}, retry = {}", text, retries);
    }
}

std::string readPersisted(const std::string& key, std::string& commandText) {
    // The text only serves the log; the value comes from the property store without running a
    // command.
    commandText = "getprop " + key;
    std::string output = platform::getProperty(key);
    if (output.size() > kMaxPropertyOutput) output.resize(kMaxPropertyOutput);
    return output;
}

// getprop ends its output with a line end; the persisted value is without it.
std::string withoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string dotted(const uint8_t a[4]) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

bool setPersisted(const std::string& key, const std::string& value) {
    // Built for the log lines alone; the property is set by a direct call, so no shell reads the
    // value.
    const std::string command = "setprop " + key + " " + value;
    // A host may set the network as often as it likes: a line a second per setting.
    static auto* limits = new zelvo::KeyedLogRateLimit();  // never destroyed: settings may come during exit
    zelvo::logLimited(limits->of(key), spdlog::level::info, "intent = {}", command);
    return retry(command, 5, [&] { return platform::setProperty(key, value); });
}

}  // namespace

tagSNetworkAddressSettings networkAddressSettingsFrom(const void* record, size_t size) {
    tagSNetworkAddressSettings settings{};
    // A record shorter than the struct leaves the remaining fields as initialised, a longer one is
    // cut, and null copies nothing.
    if (record) std::memcpy(&settings, record, std::min(size, sizeof settings));
    return settings;
}

bool getNetworkMacAddress(uint8_t mac[6], const std::string& interfaceName) {
    Socket sock;
    if (sock.fd() < 0) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "getNetworkMacAddress socket fail");
        return false;
    }
    struct ifreq req {};
    if (!request(sock.fd(), SIOCGIFFLAGS, req, interfaceName)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "getNetworkMacAddress SIOCGIFFLAGS fail： {}, {}", interfaceName, errno);
        return false;
    }
    // An interface that is down gives false without a log line. `mac` is written only at the end,
    // on success.
    if (!(req.ifr_flags & IFF_UP)) return false;
    if (!request(sock.fd(), SIOCGIFHWADDR, req, interfaceName)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "getNetworkMacAddress SIOCGIFHWADDR fail： {}, {}", interfaceName, errno);
        return false;
    }
    std::memcpy(mac, req.ifr_hwaddr.sa_data, 6);
    return true;
}

// Fills `state` step by step, so after a false return it may hold the fields read before the
// failing step. Only a complete state reaches the cache.
bool getNetworkState(tagSNetworkState& state, const std::string& interfaceName) {
    Socket sock;
    if (sock.fd() < 0) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "getNetworkState socket fail");
        return false;
    }
    // Closes this socket before fillMac() opens its own, then still tries for the hardware
    // address.
    auto failWithMac = [&] {
        sock.close();
        fillMac(state, interfaceName);
        return false;
    };
    struct ifreq req {};
    if (!request(sock.fd(), SIOCGIFFLAGS, req, interfaceName)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "getNetworkState SIOCGIFFLAGS fail： {}", interfaceName);
        return failWithMac();
    }
    if (!(req.ifr_flags & IFF_UP)) return failWithMac();
    // IFF_UP says the interface is enabled, IFF_RUNNING that it is operational, so an enabled one
    // without a link can give 0 here.
    state.running = (req.ifr_flags & IFF_RUNNING) ? 1 : 0;
    // An interface that is up but has no IPv4 address ends here, with `running` and, if readable,
    // the hardware address filled in.
    if (!request(sock.fd(), SIOCGIFADDR, req, interfaceName)) return failWithMac();
    copyAddress(state.ip, req.ifr_addr);

    if (!request(sock.fd(), SIOCGIFNETMASK, req, interfaceName)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "getNetworkState SIOCGIFNETMASK fail： {}", interfaceName);
        return failWithMac();
    }
    copyAddress(state.netmask, req.ifr_netmask);
    if (!request(sock.fd(), SIOCGIFBRDADDR, req, interfaceName)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "getNetworkState SIOCGIFBRDADDR fail： {}", interfaceName);
        return failWithMac();
    }
    copyAddress(state.broadcast, req.ifr_broadaddr);
    if (!request(sock.fd(), SIOCGIFHWADDR, req, interfaceName)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "getNetworkState SIOCGIFHWADDR fail： {}", interfaceName);
        return failWithMac();
    }
    std::memcpy(state.mac, req.ifr_hwaddr.sa_data, sizeof state.mac);

    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        // Later changes of a known interface enter only through updateNetStateCache().
        g_stateCache.emplace(interfaceName, state);  // the first record stays
    }
    return true;
}

std::map<std::string, tagSNetworkState> getNetStateCache() {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    // Returns a copy, so the caller can go through it without the lock.
    return g_stateCache;
}

bool updateNetStateCache(const std::string& interfaceName, const tagSNetworkState& state) {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    // An unknown name starts as a blank record, so its first state is reported as a change unless
    // it equals that record.
    tagSNetworkState& cached = g_stateCache.try_emplace(interfaceName, tagSNetworkState{}).first->second;
    // Compares raw bytes, any padding included, so callers should start from a cleared state to
    // avoid false changes.
    if (std::memcmp(&cached, &state, sizeof state) == 0) return false;
    cached = state;
    return true;
}

int netmaskPrefixLength(const uint8_t netmask[4]) {
    uint32_t mask = (uint32_t{netmask[0]} << 24) | (uint32_t{netmask[1]} << 16) | (uint32_t{netmask[2]} << 8) |
                    uint32_t{netmask[3]};
    // Handled apart because __builtin_ctz is undefined for zero.
    if (mask == 0) return 0;
    return 32 - __builtin_ctz(mask);
}

std::string networkModeText(const tagSNetworkAddressSettings& settings) { return settings.dhcp ? "0" : "1"; }

std::string networkStaticInfoText(const tagSNetworkAddressSettings& settings) {
    // The resolver constant contains a comma itself, so the text has five comma-separated parts:
    // address, prefix length, gateway and two resolvers.
    return fmt::format("{},{},{},{}", dotted(settings.ip), netmaskPrefixLength(settings.netmask),
                       dotted(settings.gateway), kDnsServers);
}

bool runCommand(const std::string& command, int retries) {
    return retry(command, retries, [&] { return commandSucceeded(platform::runCommand(command)); });
}

bool getpropIsExist(const std::string& interfaceName, const tagSNetworkAddressSettings& settings) {
    const std::string prefix = "persist.net." + interfaceName;
    std::string command;
    std::string mode = readPersisted(prefix + ".mode", command);
    // Either property being empty means no stored setting, even when the mode alone would decide.
    if (mode.empty()) return false;
    spdlog::info("{}: {} {}", "getpropIsExist", command, mode);
    std::string staticInfo = readPersisted(prefix + ".staticinfo", command);
    if (staticInfo.empty()) return false;
    spdlog::info("{}: {} {}", "getpropIsExist", command, staticInfo);

    // The formatters add no line end, so one left in the stored text would make equal settings
    // differ.
    mode = withoutLineEnd(mode);
    staticInfo = withoutLineEnd(staticInfo);
    if (mode != networkModeText(settings)) return false;
    // The mode equals the wanted one by now. "0" is DHCP, where the stored addresses do not
    // matter; for "1" the static text must match as well.
    if (mode.find('0') == std::string::npos && staticInfo != networkStaticInfoText(settings)) return false;
    spdlog::info("{}: getprop persist.net exist!", "getpropIsExist");
    return true;
}

void configNetworkInterface(const tagSNetworkAddressSettings& settings, const std::string& interfaceName) {
    std::string down, up;
    // One attempt unless the branch below raises it; br0 gets up to six.
    int upRetries = -1;
    if (interfaceName == "br0") {
        down = "ip link set br0 down";
        up = "ip link set br0 up";
        upRetries = 5;
    } else if (interfaceName == "eth0" || interfaceName == "eth1") {
        down = "ifconfig " + interfaceName + " down";
        up = "ifconfig " + interfaceName + " up";
    } else {
        // Left before any command or property, so only the three known names have their settings
        // changed.
        spdlog::error("configNetworkInterface: unknown interface {}", interfaceName);
        return;
    }
    // A failed step does not stop the others: the interface must come up again.
    auto report = [](bool done, const std::string& step) {
        if (!done) spdlog::error("configNetworkInterface: {} failed", step);
    };
    // The order matters: the interface goes down first and comes up last, when both properties
    // have been written.
    report(runCommand(down, -1), down);
    const std::string prefix = "persist.net." + interfaceName;
    report(setPersisted(prefix + ".mode", networkModeText(settings)), "setprop " + prefix + ".mode");
    report(setPersisted(prefix + ".staticinfo", networkStaticInfoText(settings)), "setprop " + prefix + ".staticinfo");
    // Cut short at a stop: the interface must still come up again.
    waitUnlessStopping(std::chrono::milliseconds(500));
    report(runCommand(up, upRetries), up);
}

}  // namespace zelvo
