// Front-panel and virtual-flash throughput.
//
// Font: a 256 KiB font written by the font upgrader through the front-panel
// output thread into the emulated panel's flash chip, in real time (the
// upgrader sleeps 10.5 ms a page; the chip's state reaches the model every
// 100 ms, as the panel's reports do) and in virtual time (every wait passes
// at once): KB/s of the write phase beside the bound 256 B / 10.5 ms.
//
// Virtual flash: a 4 MiB executable through host command 000600 (erase,
// 4096 pages of 1024 bytes, CRC check) into the running `zelvo` over
// loopback TCP, until the service answered a request sent behind the check;
// beside it the same frames into a plain loopback TCP reader of this program.
//
//   bench_front_panel [path/to/zelvo]
//
// Figures from a sanitizer build are not those of a release build.
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/support/InProcessModel.h"
#include "bench/support/Loopback.h"
#include "bench/support/ServiceProcess.h"
#include "bench/support/Timing.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CMainBoardSimulator.h"
#include "platform/DeviceRoot.h"
#include "platform/EmulatedFlashChip.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/FlashCommandBytes.h"
#include "upgrade/CFlashOperation.h"
#include "upgrade/CFrontPanelFlashUpgrade.h"
#include "upgrade/UpgradeClock.h"

namespace {

constexpr size_t kFontBytes = 256 * 1024;
constexpr size_t kMcuCommandAt = 8;  // a flash frame's command
constexpr uint32_t kExecutableBytes = 4u << 20;
constexpr uint32_t kPage = 1024;

// The panel usable in the model with its microcontroller's record, as its
// version report leaves it; `flags` its erase and check bits.
void setPanel(uint8_t flags) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    CFrontPanelSimulator* panel = CDeviceSimulator::getInstance()->getFrontPanel(false);
    panel->updateBoardInfo(0xF8, 0xF8, 3, 1);
    tagSChipVersionInfo record{};
    record.chipType = 2;
    record.upgradeState = flags;
    panel->updateChipVersion(record);
}

// The front-panel line: flash frames go to the chip; the write frames are stamped.
class PanelSink : public COutputLinkSink {
public:
    platform::EmulatedFlashChip* chip = nullptr;
    std::atomic<int64_t> eraseNs{0}, firstWriteNs{0}, lastWriteNs{0}, checkNs{0};
    std::atomic<uint64_t> writes{0};
    void sendData(const FrameWrapperPtr& sfw) override {
        const auto bytes = sfw->bytes();
        if (bytes.size() < kMcuCommandAt + kFlashCommandHead || bytes[0] != 6) return;
        bool answered = false;
        if (chip) chip->takeMcuFlashCommand(bytes.data() + kMcuCommandAt, bytes.size() - kMcuCommandAt, answered);
        const int64_t now = bench::Clock::now().time_since_epoch().count();
        switch (bytes[kMcuCommandAt + 14]) {
            case FlashSub_Write256:
                if (writes.fetch_add(1) == 0) firstWriteNs = now;
                lastWriteNs = now;
                break;
            case FlashSub_Erase: eraseNs = now; break;
            case FlashSub_CrcCheck: checkNs = now; break;
            default: break;
        }
    }
};

// Virtual time: every wait passes at once, the panel always done.
class DoneClock : public IUpgradeClock {
public:
    void sleepFor(std::chrono::microseconds) override { setPanel(0x08 | 0x04 | 0x01); }
};

void fontFigures() {
    const std::string staged = platform::devicePath("/data/local/videoProcessor/update/utf8_fangzheng.bin");
    std::filesystem::create_directories(std::filesystem::path(staged).parent_path());
    {
        std::ofstream out(staged, std::ios::binary);
        for (size_t i = 0; i < kFontBytes; ++i) out.put(static_cast<char>(i * 7 + 1));
    }
    platform::EmulatedFlashChip chip({.slot = 0xF8, .boardType = 0xF8, .chipClass = 2, .size = 16u << 20});
    auto sink = std::make_shared<PanelSink>();
    sink->chip = &chip;
    OutputLinks::registerSink(EOutputLink::FrontPanel, sink);
    setPanel(0);

    // Real time.
    std::atomic<bool> stop{false};
    std::thread reporter([&] {
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            setPanel(chip.mcuStateFlags());
        }
    });
    CFrontPanelFontUpgrade real("/data/local/videoProcessor/update/utf8_fangzheng.bin", 0, {}, nullptr);
    const auto start = bench::Clock::now();
    real.upgrade();
    const double wholeS = bench::msSince(start) / 1000.0;
    const int64_t endNs = bench::Clock::now().time_since_epoch().count();
    stop = true;
    reporter.join();
    const uint64_t pages = sink->writes.load();
    const double writeS = double(sink->lastWriteNs - sink->firstWriteNs) / 1e9;
    const double eraseS = double(sink->firstWriteNs - sink->eraseNs) / 1e9;
    const double checkS = double(endNs - sink->checkNs) / 1e9;
    const double realKBs = writeS > 0 ? (pages - 1) * 256.0 / 1e3 / writeS : 0;

    // Virtual time.
    DoneClock done;
    setUpgradeClock(&done);
    CFrontPanelFontUpgrade fast("/data/local/videoProcessor/update/utf8_fangzheng.bin", 0, {}, nullptr);
    const auto vstart = bench::Clock::now();
    fast.upgrade();
    const double virtualS = bench::msSince(vstart) / 1000.0;
    setUpgradeClock(nullptr);
    OutputLinks::registerSink(EOutputLink::FrontPanel, nullptr);

    std::printf("front_panel: font of %zu KiB, %llu pages of 256 B\n", kFontBytes / 1024,
                static_cast<unsigned long long>(pages));
    std::printf("  %-34s %10.2f KB/s   (whole upgrade %.1f s: erase %.1f s, write %.1f s, check %.1f s; result %d)\n",
                "real clock, write phase", realKBs, wholeS, eraseS, writeS, checkS, real.getResult());
    std::printf("  %-34s %10.2f KB/s\n", "bound 256 B / 10.5 ms", 256.0 / 10.5);
    std::printf("  %-34s %10.0f KB/s   (result %d)\n", "virtual clock, whole upgrade", kFontBytes / 1e3 / virtualS,
                fast.getResult());
}

// A host frame carrying one virtual-flash command.
std::vector<uint8_t> flashFrame(uint8_t sub, uint32_t address, uint32_t length, const uint8_t* data, size_t n) {
    return hostframes::command(0x000600, zelvotest::virtualFlashCommand(sub, address, length, data, n), 0);
}

// Erase, pages, check and the network-state request behind them, as one stream.
std::vector<uint8_t> executableStream() {
    std::vector<uint8_t> image(kExecutableBytes);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 5);
    const auto crc = static_cast<uint32_t>(::crc32(0, image.data(), static_cast<uInt>(image.size())));
    std::vector<uint8_t> stream = flashFrame(FlashSub_Erase, 0, kExecutableBytes, nullptr, 0);
    for (uint32_t at = 0; at < kExecutableBytes; at += kPage) {
        const auto f = flashFrame(FlashSub_Write1024, at, kPage, &image[at], kPage);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    const auto check = flashFrame(FlashSub_CrcCheck, 0, kExecutableBytes, reinterpret_cast<const uint8_t*>(&crc), 4);
    stream.insert(stream.end(), check.begin(), check.end());
    const uint8_t networkState[16] = {0xEB, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0};
    stream.insert(stream.end(), networkState, networkState + sizeof networkState);
    return stream;
}

// Seconds until a plain loopback reader of this program took every byte.
double plainStreamSeconds(const std::vector<uint8_t>& stream) {
    int port = 0;
    const int listener = bench::listenLoopback(port);
    std::atomic<size_t> taken{0};
    std::thread reader([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        std::vector<uint8_t> buffer(1 << 16);
        for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) taken += static_cast<size_t>(n);
        ::close(fd);
    });
    const int fd = bench::connectLoopback(port);
    const auto start = bench::Clock::now();
    bench::sendAll(fd, stream);
    ::shutdown(fd, SHUT_WR);
    reader.join();
    const double seconds = bench::msSince(start) / 1000.0;
    ::close(fd);
    ::close(listener);
    return taken == stream.size() ? seconds : 0;
}

int virtualFlashFigures(const std::string& binary) {
    bench::ServiceProcess process;
    const int udpPort = bench::freeLoopbackPort(SOCK_DGRAM);
    if (!process.start(binary, {std::to_string(udpPort)})) return 1;
    const int tcpPort = process.waitForTcpPort("main thread enter: ", std::chrono::seconds(30));
    if (tcpPort <= 0) {
        std::fprintf(stderr, "service did not start:\n%s\n", process.output().c_str());
        return 1;
    }
    std::filesystem::create_directories(process.root() + "/system/bin");
    const std::vector<uint8_t> stream = executableStream();
    const int fd = bench::connectLoopback(tcpPort, 120);
    const auto start = bench::Clock::now();
    bool ok = fd >= 0;
    std::thread sender([&] { ok = ok && bench::sendAll(fd, stream); });
    // The network-state answer (47 bytes from EA 00 2F 00) ends the run.
    std::vector<uint8_t> got;
    uint8_t buffer[4096];
    bool answered = false;
    while (!answered && fd >= 0) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
        for (size_t i = 0; i + 47 <= got.size() && !answered; ++i)
            answered = got[i] == 0xEA && got[i + 1] == 0 && got[i + 2] == 0x2F && got[i + 3] == 0;
    }
    const double serviceS = bench::msSince(start) / 1000.0;
    sender.join();
    if (fd >= 0) ::close(fd);
    std::ifstream written(process.root() + "/system/bin/mirsent", std::ios::binary | std::ios::ate);
    const auto size = written ? static_cast<int64_t>(written.tellg()) : -1;
    const double plainS = plainStreamSeconds(stream);
    std::printf("virtual flash: 4 MiB executable, %zu bytes of 000600 frames over loopback TCP\n", stream.size());
    std::printf("  %-34s %10.2f MB/s   (%s, executable %lld bytes)\n", "service, to the check's end",
                answered ? kExecutableBytes / 1e6 / serviceS : 0.0, answered && ok ? "answered" : "NO ANSWER",
                static_cast<long long>(size));
    std::printf("  %-34s %10.2f MB/s\n", "plain TCP stream of the same frames",
                plainS > 0 ? kExecutableBytes / 1e6 / plainS : 0.0);
    return answered && ok && size == kExecutableBytes ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string binary = argc > 1 ? argv[1] : bench::defaultServiceBinary(argv[0]);
    const int status = virtualFlashFigures(binary);
    bench::InProcessModel model("bench_front_panel");
    fontFigures();
    model.exit(status);
}
