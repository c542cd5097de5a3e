/*
 * Polls temperature, CPU, memory, disks, fans and the HDMI connector through the device's files
 * and uploads a data block when a reading has moved far enough or a period has run out. For
 * temperature, system and fans, a detect method reads the source and a setter stores the result
 * and compares it with the figures last marked as reported. These three share one report timer,
 * and no report goes out before each has run once. markStateReported has to follow a report, or
 * the same difference stays due. No method here takes the model lock while holding m_mutex.
 */
#include "device/CHardwareMonitor.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/CConfigure.h"
#include "core/FileUtils.h"
#include "core/ModelLock.h"
#include "device/DataBlockCodes.h"
#include "device/BoardTypes.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputPortSimulator.h"
#include "device/CPreviewBoardSimulator.h"
#include "device/ModelServices.h"
#include "platform/DeviceRoot.h"

namespace {

// Bytes to 1/10 MiB, rounded; held at the field's top rather than wrapped
// (a wrapped figure would show room where there is none).
uint16_t tenthsOfMiB(uint64_t bytes) {
    // Adding 524288, half a MiB, before the shift does the rounding: 1,572,864 bytes, which is 1.5
    // MiB, give 15. The early return for more than 2^40 bytes keeps the multiplication by 10 from
    // overflowing, and such a size is far beyond the field's 6553.5 MiB anyway.
    if (bytes == 0) return 0;
    if (bytes > (uint64_t{1} << 40)) return 0xFFFF;
    return static_cast<uint16_t>(std::min<uint64_t>((bytes * 10 + 524288) >> 20, 0xFFFF));
}

// A reading kept in a 16-bit field: held at the top, never wrapped (a
// wrapped 70 degrees would read as 4).
uint16_t saturate16(unsigned __int128 value) {
    return static_cast<uint16_t>(std::min<unsigned __int128>(value, 0xFFFF));
}

// kB to 1/100 GiB.
uint16_t hundredthsOfGiB(uint64_t kb) { return saturate16((static_cast<unsigned __int128>(kb) * 100) >> 20); }

// The start figures of a system state before anything was read: 0, the
// block's "none" (the type's own defaults are the report rules' base).
tagSSystemState unreadSystemState() {
    tagSSystemState state;
    state.cpuLoad = state.cpuFreq = state.memUsed = state.memTotal = 0;
    // Clears whatever disk entries the type starts with; detectSystemState later sets their number
    // to two.
    for (tagSDiskUsage& disk : state.disks) disk.used = disk.total = 0;
    return state;
}

constexpr const char* kThermalPath = "/sys/devices/virtual/thermal/thermal_zone0/temp";
constexpr const char* kStatPath = "/proc/stat";
constexpr const char* kCpuFreqPath = "/sys/devices/system/cpu/cpufreq/policy0/cpuinfo_cur_freq";
constexpr const char* kMemInfoPath = "/proc/meminfo";
constexpr const char* kHdmiStatusPath = "/sys/class/drm/card0-HDMI-A-1/status";
constexpr uint8_t kHdmiInterfaceType = 0xB0;
constexpr uint8_t kPreviewBoardType = 0xC0;

// More than 15,000 whole milliseconds; more than 30,000 for the fans.
constexpr auto kSystemReportPeriod = std::chrono::nanoseconds(15'000'999'999);
// The fan check compares with greater-or-equal, the system period with greater-than. Both thus
// begin on a whole millisecond, at 30,001,000,000 and 15,001,000,000 ns.
constexpr auto kFanReportPeriod = std::chrono::nanoseconds(30'001'000'000);

// Takes int so that 16-bit readings are subtracted without wrapping below zero.
int distance(int a, int b) { return a > b ? a - b : b - a; }

// Needs entry.total to be set beforehand, since the free figure is derived from it. Usage at or
// above the total gives 0 free, not a wrapped number.
void fill(tagSStorageUsage& entry, uint16_t used) {
    entry.valid = 1;
    entry.used = used;
    entry.free = entry.total > used ? static_cast<uint16_t>(entry.total - used) : 0;
}

}  // namespace

// The report timer starts at construction, so a report caused by time alone comes one period
// later. The descriptors are set to -1 before registerFanDevices runs, because it closes whatever
// is not -1.
CHardwareMonitor::CHardwareMonitor() : m_lastReport(Clock::now()), m_system(unreadSystemState()) {
    m_fanFds.assign(m_fans.fans.size(), -1);
    registerFanDevices();
}

CHardwareMonitor::~CHardwareMonitor() {
    for (int& fd : m_fanFds) {
        if (fd != -1) ::close(fd);
        fd = -1;
    }
}

// Opens one device for each fan and can be run again, since an open descriptor is closed before
// its replacement is opened. A device that fails to open stays at -1, which detectDeviceFanState
// skips.
void CHardwareMonitor::registerFanDevices() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fanFds.resize(m_fans.fans.size(), -1);
    for (size_t i = 0; i < m_fans.fans.size(); ++i) {
        if (m_fanFds[i] != -1) ::close(m_fanFds[i]);
        // Device names count from 1 while fan indexes count from 0: index 0 opens
        // /dev/pg_fan1_device.
        const std::string path = "/dev/pg_fan" + std::to_string(m_fans.fans[i].index + 1) + "_device";
        m_fanFds[i] = ::open(platform::devicePath(path).c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fanFds[i] == -1) spdlog::error("{}: Failed to open device: {}", "registerFanDevices", path);
    }
}

// Answers true only for the first failure in a row, so a source that stays away is logged once and
// not at each check. noteSourceOk arms the message again.
bool CHardwareMonitor::noteSourceFailed(ESource source) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool first = !m_sourceFailing[source];
    m_sourceFailing[source] = true;
    return first;
}

void CHardwareMonitor::noteSourceOk(ESource source) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sourceFailing[source] = false;
}

void CHardwareMonitor::upload(uint16_t code) {
    modelServices().uploadDeviceBlocks({code}, 0);
}

// Holds reports back until the temperature, system and fan checks have each run, as the shared
// block would otherwise go out with figures nobody has read yet. If temperature is due on the
// first round, that is remembered, and the last of the three checks returns true even when its own
// reading was not due.
bool CHardwareMonitor::reportAfterCheck(ECheck check, bool due) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_checksRun |= check;
    if (m_checksRun != Check_All) {
        m_reportWaiting = m_reportWaiting || due;
        return false;
    }
    due = due || m_reportWaiting;
    m_reportWaiting = false;
    return due;
}

void CHardwareMonitor::detectDeviceTempState() {
    // A zone that cannot be opened or read, or holds no number, gives no
    // reading: the hosts and the metrics say so rather than keep an old one.
    std::optional<int64_t> reading;
    if (FILE* file = std::fopen(platform::devicePath(kThermalPath).c_str(), "re")) {
        noteSourceOk(Src_Thermal);
        // One byte longer than what is read, so the zeroed last byte ends the text for strtoll.
        char buffer[11] = {};
        // An empty file also returns 0 but sets no error; it goes on to strtoll, which finds no
        // digits and leaves the reading empty.
        if (std::fread(buffer, 1, 10, file) == 0 && std::ferror(file)) {
            spdlog::warn("detectDeviceTempState read file fail");
        } else {
            char* end = nullptr;
            const long long value = std::strtoll(buffer, &end, 10);
            if (end != buffer) reading = value;
        }
        std::fclose(file);
    } else if (noteSourceFailed(Src_Thermal)) {
        spdlog::warn("detectDeviceTempState open file fail");
    }
    // The setter is evaluated as an argument, so the reading is stored even while reportAfterCheck
    // still holds the report back.
    if (reportAfterCheck(Check_Temp, setTempState(reading))) upload(DB_DeviceMonitoringInfo);
}

// Zero, negative and missing readings all count as not good and store 0 with a flag. The raw
// reading is kept beside it unchanged, so getTemperatureReading can still give 70000 where the
// 16-bit field stops at 65535.
bool CHardwareMonitor::setTempState(std::optional<int64_t> reading, Clock::time_point now) {
    const bool good = reading && *reading > 0;
    const uint16_t temperature = good ? saturate16(static_cast<uint64_t>(*reading)) : 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the two low bits are rewritten: a good reading gives 0x01 there, a bad one 0x03.
    m_tempFlags = static_cast<uint8_t>((m_tempFlags & ~0x03) | (good ? 0 : 0x02) | 0x01);
    m_temperature = temperature;
    m_tempReading = reading;
    // Measured against the reported value and not the previous reading, so slow drift adds up.
    // After a report of 45000, 45300 is not due but 45500 is.
    const bool due = now - m_lastReport > kSystemReportPeriod || m_tempFlags != m_reported.tempFlags ||
                     distance(temperature, m_reported.temperature) >= 500;
    if (due) m_lastReport = now;
    return due;
}

// Computes the load from the growth of the counters since the previous call and replaces the
// stored counters with the new ones, so each call shortens or restarts the measured interval. A
// line without numbers returns false and leaves both the load and the stored counters alone.
bool CHardwareMonitor::cpuLoadFromStatLine(const std::string& line, uint16_t& load) {
    std::istringstream in(line);
    std::string label;
    uint64_t counters[10] = {};
    in >> label;
    int read = 0;
    while (read < 10 && in >> counters[read]) ++read;
    if (read == 0) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t busy = 0, total = 0;
    for (int i = 0; i < 10; ++i) {
        const uint64_t prev = m_prevCpu[i], cur = counters[i];
        const uint64_t diff = cur >= prev ? cur - prev : (UINT64_MAX - prev) + cur;
        // The first three counters are user, nice and system time; all ten make up the total.
        if (i < 3) busy += diff;
        total += diff;
        m_prevCpu[i] = cur;
    }
    // In hundredths of a percent: 30 busy ticks out of 120 give 2500. The product is formed in 128
    // bits so that large counters cannot overflow it, and a total of 0, when no counter moved,
    // gives 0 and avoids a division by zero.
    load = total == 0 ? 0 : saturate16(static_cast<uint64_t>(static_cast<unsigned __int128>(busy) * 10000 / total));
    return true;
}

// Starts from the last stored state, so a source that cannot be opened keeps its earlier figures.
// The temperature check differs here, as it drops the old reading.
void CHardwareMonitor::detectSystemState() {
    tagSSystemState state = getSystemState();

    if (std::ifstream stat(platform::devicePath(kStatPath)); stat) {
        noteSourceOk(Src_Stat);
        std::string line;
        while (std::getline(stat, line)) {
            // The blank after the name picks the line that sums up all processors and passes over
            // cpu0, cpu1 and so on.
            if (line.rfind("cpu ", 0) == 0) {
                cpuLoadFromStatLine(line, state.cpuLoad);
                break;
            }
        }
    } else if (noteSourceFailed(Src_Stat)) {
        spdlog::info("fail to open /proc/stat");
    }

    if (std::ifstream freq(platform::devicePath(kCpuFreqPath)); freq) {
        noteSourceOk(Src_CpuFreq);
        // Cleared only once the file is open: a file without a usable number reports 0, while one
        // that cannot be opened keeps the last frequency.
        state.cpuFreq = 0;
        std::string line;
        while (std::getline(freq, line)) {
            const char* text = line.c_str();
            while (*text == ' ' || *text == '\t') ++text;
            if (*text == '-') continue;  // no frequency; strtoull would wrap it
            char* end = nullptr;
            // strtoull leaves errno alone on success, so an old ERANGE would be taken for an
            // overflow of this number.
            errno = 0;
            unsigned long long khz = std::strtoull(text, &end, 10);
            if (end != text) {
                // For example, 1,800,000 kHz becomes 180, that is 1.80 GHz.
                if (errno == ERANGE) khz = ULLONG_MAX;
                // kHz to 1/100 GHz, held at the field's top past 655 GHz.
                state.cpuFreq = saturate16(khz / 10000);
                break;
            }
        }
    } else if (noteSourceFailed(Src_CpuFreq)) {
        spdlog::info("fail to open {}", kCpuFreqPath);
    }

    if (std::ifstream mem(platform::devicePath(kMemInfoPath)); mem) {
        noteSourceOk(Src_MemInfo);
        uint64_t memTotal = 0, memFree = 0;
        std::string word;
        uint64_t kb = 0;
        // Reads a label and a number, then drops the rest of the line. The loop stops at MemFree,
        // so MemTotal must stand before it, as it does in /proc/meminfo.
        while (mem >> word >> kb) {
            if (word == "MemTotal:") memTotal = kb;
            if (word == "MemFree:") {
                memFree = kb;
                break;
            }
            std::string rest;
            std::getline(mem, rest);  // the unit
        }
        // Wide enough for any kB count; more free than total is none used, not a wrapped figure.
        state.memUsed = hundredthsOfGiB(memFree < memTotal ? memTotal - memFree : 0);
        // 8,388,608 kB is 8 GiB and gives 800. The field tops out at 655.35 GiB.
        state.memTotal = hundredthsOfGiB(memTotal);
    } else if (noteSourceFailed(Src_MemInfo)) {
        spdlog::info("fail to open /proc/meminfo");
    }

    state.diskCount = 2;
    // Makes sure both entries exist before they are indexed: entry 0 is /data/ and entry 1 is the
    // root.
    state.disks.resize(2);
    const std::pair<const char*, ESource> disks[2] = {{"/data/", Src_DiskData}, {"/", Src_DiskRoot}};
    for (int i = 0; i < 2; ++i) {
        struct statfs fs {};
        if (::statfs(platform::devicePath(disks[i].first).c_str(), &fs) != 0) {
            if (noteSourceFailed(disks[i].second)) spdlog::info("fail to call statvfs {}", disks[i].first);
            // The entry of a disk that cannot be queried keeps its last figures.
            continue;
        }
        noteSourceOk(disks[i].second);
        const unsigned __int128 blockSize = static_cast<uint64_t>(fs.f_bsize);
        // f_bavail leaves out the blocks reserved for privileged users, so these count as used
        // here.
        const uint64_t usedBlocks = fs.f_blocks > fs.f_bavail ? fs.f_blocks - fs.f_bavail : 0;
        // Hundredths of a GiB, rounded down: 2,621,440 used blocks of 4096 bytes are 10 GiB and
        // give 1000. The 128-bit block size keeps the product from overflowing.
        state.disks[i].used = saturate16((blockSize * 100 * usedBlocks) >> 30);
        state.disks[i].total = saturate16((blockSize * 100 * fs.f_blocks) >> 30);
    }

    if (reportAfterCheck(Check_System, setSystemState(state))) upload(DB_DeviceMonitoringInfo);
}

// Stores the state and weighs it against the last reported one. Load must move by 500 (5
// percentage points), frequency by 50 (0.5 GHz) and used memory by 10 (0.1 GiB); total memory and
// the disk figures count at the slightest difference.
bool CHardwareMonitor::setSystemState(const tagSSystemState& state, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_system = state;
    const tagSSystemState& was = m_reported.system;
    bool due = now - m_lastReport > kSystemReportPeriod || distance(state.cpuLoad, was.cpuLoad) >= 500 ||
               distance(state.cpuFreq, was.cpuFreq) >= 50 || distance(state.memUsed, was.memUsed) >= 10 ||
               state.memTotal != was.memTotal || state.diskCount != was.diskCount ||
               state.disks.size() != was.disks.size();
    // A differing number of disks has already set due, which keeps this loop from running and so
    // from indexing past the shorter list.
    for (size_t i = 0; !due && i < state.disks.size(); ++i) {
        due = state.disks[i].used != was.disks[i].used || state.disks[i].total != was.disks[i].total;
    }
    if (due) m_lastReport = now;
    return due;
}

// Works on a copy of the last fan state, so a fan whose device is not open or fails to read keeps
// its previous speed and state.
void CHardwareMonitor::detectDeviceFanState() {
    tagSFanState state = getFanState();
    std::vector<int> fds;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The descriptors are copied so that the reads below run without the mutex and do not hold
        // up other users of the monitor.
        fds = m_fanFds;
    }
    uint8_t duty = 0;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // The duty is fetched once under the model lock, which is given up before the devices are
        // read, and applies to all fans of this round.
        duty = CDeviceSimulatorHelper::getInstance()->getProcessorParam().getFanSpeed();
    }
    for (size_t i = 0; i < state.fans.size() && i < fds.size(); ++i) {
        if (fds[i] == -1) continue;
        tagSFanRecord& fan = state.fans[i];
        const int number = fan.index + 1;
        char text[64] = {};
        // The device ignores the offset; reading from 0 keeps a plain file the same each second.
        if (::pread(fds[i], text, sizeof(text) - 1, 0) < 0) {
            spdlog::info("fail to read pulse count: {}", number);
            continue;
        }
        const unsigned long pulses = std::strtoul(text, nullptr, 10);
        // A stalled fan gives no pulses: stopped, whatever the duty asks.
        // Packed fields: copied out, never bound to references.
        const uint16_t maxSpeed = fan.maxSpeed;
        // The speed is worked out from the duty; the pulses only tell whether the fan turns. A
        // maximum of 5000 at a duty of 45 gives 2250. Widening to 32 bits comes first because the
        // product exceeds 16 bits.
        const uint16_t speed = pulses == 0 ? 0 : static_cast<uint16_t>(uint32_t{maxSpeed} * duty / 100);
        spdlog::debug("{}: i={}, freq={}, fanSpeed={}, maxSpeed={}.", "detectDeviceFanState", number, pulses, speed,
                      maxSpeed);
        fan.speed = speed;
        fan.state = speed >= 60 ? 1 : 0;
    }
    if (reportAfterCheck(Check_Fans, setDeviceFanState(state))) upload(DB_DeviceMonitoringInfo);
}

// Stores the state, then reports either because the period has run out or because a fan's state
// changed or its speed moved by 500 or more since the last report. Both cases restart the timer
// shared with the temperature and system checks.
bool CHardwareMonitor::setDeviceFanState(const tagSFanState& state, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fans = state;
    if (now - m_lastReport >= kFanReportPeriod) {
        m_lastReport = now;
        return true;
    }
    const tagSFanState& was = m_reported.fans;
    bool changed = state.count != was.count || state.fans.size() != was.fans.size();
    // Reached with differing list lengths only when changed is already true, so the index fits
    // both lists.
    for (size_t i = 0; !changed && i < state.fans.size(); ++i) {
        changed = state.fans[i].state != was.fans[i].state || distance(state.fans[i].speed, was.fans[i].speed) >= 500;
    }
    if (!changed) return false;
    m_lastReport = now;
    for (const tagSFanRecord& fan : state.fans) {
        const uint16_t speed = fan.speed;
        spdlog::debug("{}: index={}, bEnable={}, fanSpeed={}", "setDeviceFanState", fan.index + 1, int{fan.state}, speed);
    }
    return true;
}

// Updates the first interface record from the connector's status file and leaves the list as it
// was if the file cannot be opened. Its report concerns another block, so it does not wait for the
// other checks or touch their timer.
void CHardwareMonitor::detectHdmiState() {
    tagSInterfaceList list = getInterfaceInfo();
    if (std::ifstream status(platform::devicePath(kHdmiStatusPath)); status) {
        noteSourceOk(Src_Hdmi);
        uint8_t connected = 0;
        std::string line;
        while (std::getline(status, line)) {
            std::istringstream words(line);
            std::string word;
            words >> word;
            // The whole first word is compared, since a search for "connected" would also hit
            // "disconnected". If no line starts with either word, the port counts as not
            // connected.
            if (word == "connected" || word == "disconnected") {
                connected = word == "connected" ? 1 : 0;
                break;
            }
        }
        if (list.records.empty()) list.records.resize(1);
        list.records[0].type = kHdmiInterfaceType;
        list.records[0].connected = connected;
    } else if (noteSourceFailed(Src_Hdmi)) {
        spdlog::info("fail to open {}!", kHdmiStatusPath);
    }
    if (setDeviceInterfaceInfo(list)) upload(DB_PreviewBoardSignalInfo);
}

tagSInterfaceList CHardwareMonitor::getInterfaceInfo() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_interfaces;
}

// Passes a changed interface list on to the preview board's ports. True means that at least one
// port accepted new connection data, not merely that the list differs, so the caller uploads only
// when the model changed.
bool CHardwareMonitor::setDeviceInterfaceInfo(const tagSInterfaceList& list) {
    const tagSInterfaceList was = getInterfaceInfo();
    bool changed = list.count != was.count;
    // Limited by both the counts and the actual list lengths, as a count may be larger than the
    // number of records held.
    const size_t common = std::min({size_t{was.count}, size_t{list.count}, was.records.size(), list.records.size()});
    for (size_t i = 0; !changed && i < common; ++i) {
        // Only the first three bytes of a record decide; a difference behind them is not treated
        // as a change.
        changed = std::memcmp(&list.records[i], &was.records[i], 3) != 0;
    }
    if (!changed) return false;

    bool result = false;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CPreviewBoardSimulator* board = CDeviceSimulator::getInstance()->getPreviewBoard(true);
        // Returns before the list is stored, so the next check still sees the difference and tries
        // again.
        if (!board) return false;  // found again at the next check
        const std::vector<CVideoOutputPortSimulator*> ports = board->getVideoOutputPorts();
        for (size_t i = 0; i < ports.size() && i < list.count && i < list.records.size(); ++i) {
            const uint8_t connected = list.records[i].connected & 1;
            const uint8_t kind = getPortInterfaceKind(kPreviewBoardType, list.records[i].type, false);
            // Bit 0 carries the connection and the interface kind starts at bit 8: kind 4 on a
            // connected port gives 0x401.
            if (ports[i] && ports[i]->setConnectInfo(connected | uint64_t{kind} << 8)) result = true;
            spdlog::info("{}: {} bConnection ={}", "setDeviceInterfaceInfo", i, connected);
        }
    }
    // Taken only after the block above has released the model lock, so the two locks are never
    // nested here.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_interfaces = list;
    return result;
}

uint32_t CHardwareMonitor::getTempState() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flags take the low byte and the temperature the 16 bits above it: flags 0x01 with 45000
    // (0xAFC8) give 0x00AFC801.
    return uint32_t{m_tempFlags} | uint32_t{m_temperature} << 8;
}

std::optional<int64_t> CHardwareMonitor::getTemperatureReading() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tempReading;
}

tagSMonitorStatusBlock CHardwareMonitor::getStatusBlock() const { return m_status; }

tagSSystemState CHardwareMonitor::getSystemState() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_system;
}

tagSFanState CHardwareMonitor::getFanState() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fans;
}

std::map<uint8_t, tagSStorageUsage> CHardwareMonitor::getStorageInfo() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_storage;
}

// Makes the current readings the base for later comparisons. It takes them as they are at this
// moment, so a reading stored after the report was built but before this call also counts as
// reported.
void CHardwareMonitor::markStateReported() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reported.tempFlags = m_tempFlags;
    m_reported.temperature = m_temperature;
    m_reported.status = m_status;
    m_reported.system = m_system;
    m_reported.fans = m_fans;
}

void CHardwareMonitor::updateStorageUsage() {
    updateBackupStorageUsage();
    updateImageLibStorageUsage();
}

void CHardwareMonitor::updateBackupStorageUsage() {
    setBackupStorageBytes(zelvo::getDirSize(CConfigure().getManualBackUpDir()));
}

void CHardwareMonitor::updateImageLibStorageUsage() {
    // These figures stand if the library call leaves them untouched, so an unready library shows a
    // small empty store and not a total of 0.
    uint64_t total = 10240, used = 0;  // a library that is not ready
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->getProcessorParam().getImageLibInfo().getImageLibStorageCapacity(total,
                                                                                                                used);
    }
    setImageLibStorageBytes(total, used);
}

void CHardwareMonitor::setBackupStorageBytes(uint64_t usedBytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the used figure is given here. The free one comes from the total already held in the
    // entry.
    fill(m_storage[StorageKind_ManualBackup], tenthsOfMiB(usedBytes));
}

void CHardwareMonitor::setImageLibStorageBytes(uint64_t totalBytes, uint64_t usedBytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    tagSStorageUsage& entry = m_storage[StorageKind_ImageLib];
    // The total is set first because fill derives the free space from it.
    entry.total = tenthsOfMiB(totalBytes);
    fill(entry, tenthsOfMiB(usedBytes));
}

uint64_t CHardwareMonitor::getBackupStorageSize() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Looked up with find, as indexing the map would add an entry from within a const method;
    // without an entry the answer is 0.
    auto it = m_storage.find(StorageKind_ManualBackup);
    return it == m_storage.end() ? 0 : uint64_t{it->second.free} * 262144 / 25;
}

// The model lock covers only the lookup and is released on return. Callers then work with the
// reference without it, while the monitor's methods take the locks they need themselves.
CHardwareMonitor& hardwareMonitor() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return CDeviceSimulatorHelper::getInstance()->getHardwareMonitor();
}

// Asks the file system at each call and keeps no count, so backups added or deleted by hand are
// included. Only regular files count.
size_t getManualBackupCount() { return zelvo::listRegularFiles(CConfigure().getManualBackUpDir()).size(); }
