// The storage budget at full scale against the running service (Release
// build), each case on a fresh service:
// - presets: 254 x 100c01 (255 screens), then a capture (100705, answer
//   asked) into each of the 128 preset slots of every screen, in order;
// - quick files: 32 x 100c01 (33 screens), then a 32 MiB quick file written
//   to each screen in 16000-byte pieces (000802) and checked (000803).
// Each case prints what was taken and where the first refusal came, then
// stops the service with SIGINT (a save), starts it again on the same root
// and reads back what was taken: the presets' layer counts (block 0x48) or
// every quick file's check (block 0x8d), with the service's resident memory
// and its peak before the stop and once loaded again. The case fails (exit 1) when
// anything taken is missing after the restart or a save made no package.
//
//   bench_storage_budget [path/to/zelvo] [--presets] [--quick-files]
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/Loopback.h"
#include "bench/support/ServiceProcess.h"
#include "bench/support/ServiceWatch.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Each case asks for one screen fewer than its count, because the first one is there at the start.
// The count also sets the serials: the highest is 254 * 128 + 127 = 32639, which fits the 16-bit
// serial field.
constexpr int kScreens = 255;
constexpr int kPresets = 128;
// 33 files of 32 MiB come to 1056 MiB, one file more than 1 GiB. The case passes only if at least
// one of them fails its check.
constexpr int kQuickScreens = 33;
constexpr uint32_t kQuickFileSize = 32u << 20;
constexpr uint32_t kPiece = 16000;

// Writes the value low byte first and grows the buffer with zeros when the field ends past it:
// 1920 in 4 bytes becomes 80 07 00 00.
void put(Bytes& b, size_t at, uint32_t value, size_t width) {
    if (b.size() < at + width) b.resize(at + width, 0);
    for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Reads low byte first. Bytes past the end count as zero, so an empty or short answer gives 0
// instead of an out-of-range read.
uint32_t get(const Bytes& b, size_t at, size_t width) {
    uint32_t v = 0;
    for (size_t i = 0; i < width && at + i < b.size(); ++i) v |= uint32_t(b[at + i]) << (8 * i);
    return v;
}

// A host command; `answer` asks for the immediate answer. The serial tells
// the answers apart.
Bytes command(uint32_t code, const Bytes& payload, uint16_t serial = 0, bool answer = false) {
    Bytes f(16, 0);
    // The code is split over three bytes, the middle one first: 0x100705 gives 07 10 05.
    f[0] = static_cast<uint8_t>(code >> 8);
    f[1] = static_cast<uint8_t>(code >> 16);
    f[2] = static_cast<uint8_t>(code);
    f[9] = answer ? 0x04 : 0;
    put(f, 12, serial, 2);
    f.insert(f.end(), payload.begin(), payload.end());
    // The length counts the 16-byte header too, so it is set once the payload is in. A full
    // quick-file piece makes 16 + 36 + 16000 = 16052 bytes, within the two-byte field.
    put(f, 3, static_cast<uint32_t>(f.size()), 2);
    // The checksum comes last because it covers the length, serial and payload, with its own byte
    // still zero. Seven bits of the sum are kept and the top bit is set: a sum of 0x23 is stored
    // as 0xA3.
    uint8_t sum = 0;
    for (uint8_t b : f) sum = static_cast<uint8_t>(sum + b);
    f[11] = static_cast<uint8_t>((sum & 0x7f) | 0x80);
    return f;
}

const Bytes kNetworkState = {0xEB, 0x00, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// One host connection read frame by frame.
class Host {
public:
    // The object owns the socket and closes it when it goes, so helpers take a Host by reference.
    explicit Host(int port) : m_fd(bench::connectLoopback(port, 600)) {}
    ~Host() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    bool send(const Bytes& bytes) { return bench::sendAll(m_fd, bytes); }
    // The next whole frame; empty on a closed or silent connection.
    Bytes frame() {
        uint8_t head[5];
        if (!bench::readExactly(m_fd, head, 5)) return {};
        // The network-state answer has its length (47) in byte 2.
        const size_t length = head[0] == 0xEA ? head[2] : (head[3] | head[4] << 8);
        Bytes f(head, head + 5);
        // A stated length shorter than the five bytes already read leaves no body to wait for;
        // this also keeps the subtraction below from wrapping round.
        if (length < 5) return f;
        f.resize(length);
        if (!bench::readExactly(m_fd, f.data() + 5, length - 5)) return {};
        return f;
    }
    // Sends the frames and the network-state request; the results of the
    // immediate answers that came before its answer, by serial.
    std::vector<std::pair<uint16_t, int>> exchange(const Bytes& frames) {
        // The network-state request serves as an end mark: it goes out behind the commands, and
        // its 0xEA answer ends the reading. A lost or silent connection ends it too, with the
        // results gathered so far.
        std::vector<std::pair<uint16_t, int>> results;
        if (!send(frames) || !send(kNetworkState)) return results;
        for (;;) {
            const Bytes f = frame();
            if (f.empty() || f[0] == 0xEA) return results;
            // In an immediate answer the serial is at byte 8 and the result at byte 20, so 22
            // bytes are the least that hold both. Other frames are passed over.
            if (f[0] == 0xEF && f.size() >= 22) results.push_back({uint16_t(get(f, 8, 2)), int(get(f, 20, 2))});
        }
    }
    // A block read (request byte 34 `item`, the rest from 35); the block
    // (after the answer frame's 8-byte header).
    Bytes block(uint16_t code, uint8_t item, const Bytes& tail) {
        Bytes r(36, 0);
        r[0] = 0x01;
        r[12] = 0x07;
        put(r, 22, code, 2);
        r[34] = item;
        // Cuts the spare last byte so that the tail starts exactly at byte 35. A one-byte tail
        // makes a 36-byte request, a two-byte tail 37, and the length is filled in afterwards.
        r.resize(35);
        r.insert(r.end(), tail.begin(), tail.end());
        put(r, 3, static_cast<uint32_t>(r.size()), 2);
        if (!send(r)) return {};
        // Frames of other kinds that are still waiting on the connection are skipped until the
        // 0xF1 answer arrives.
        for (;;) {
            const Bytes f = frame();
            if (f.empty()) return {};
            if (f[0] == 0xF1) return Bytes(f.begin() + 8, f.end());
        }
    }

private:
    int m_fd;
};

Bytes newScreens(int count) {
    Bytes burst;
    for (int n = 0; n < count; ++n) {
        Bytes p(84, 0);
        p[0] = 1;
        const std::string name = "screen " + std::to_string(n + 1);
        // The name is copied without its terminator; the zeros already in the payload end it.
        std::memcpy(p.data() + 4, name.data(), name.size());
        put(p, 72, 1920, 4);
        put(p, 76, 1080, 4);
        p[82] = p[83] = 1;
        const Bytes c = command(0x100c01, p);
        burst.insert(burst.end(), c.begin(), c.end());
    }
    return burst;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Picks the .zip file with the latest write time and gives its size. A folder that cannot be
// opened gives 0, since the error code turns it into an empty listing.
uintmax_t newestPackageBytes(const std::string& root) {
    uintmax_t bytes = 0;
    std::error_code ec;
    auto newest = std::filesystem::file_time_type::min();
    for (const auto& e : std::filesystem::directory_iterator(root + "/data/local/videoProcessor/saveParam", ec)) {
        if (!e.is_regular_file(ec) || e.path().extension() != ".zip") continue;
        if (e.last_write_time(ec) >= newest) {
            newest = e.last_write_time(ec);
            bytes = e.file_size(ec);
        }
    }
    return bytes;
}

std::string budgetLine(const std::string& output) {
    const size_t at = output.rfind("storage budget: documents");
    // The last budget line in the output wins. If no newline follows it yet, the count handed to
    // substr is huge and is cut to the end of the text.
    return at == std::string::npos ? std::string("(no budget line)") : output.substr(at, output.find('\n', at) - at);
}

// Stops the service (a save at SIGINT) and starts it on the same root; the
// TCP port, or -1.
int restart(bench::ServiceProcess& service, const std::string& binary, bool& saved) {
    // Resident and peak memory are read while the process still runs, as they go away with it.
    std::printf("  service memory before the stop: %ld KiB resident, %ld KiB peak\n",
                bench::procStatusValue(service.pid(), "VmRSS"), bench::procStatusValue(service.pid(), "VmHWM"));
    const auto stopped = Clock::now();
    service.stop();
    // The output is taken before the new start, so the search for a failed save sees nothing from
    // the next run. The saved flag is therefore set even when the restart then fails.
    const std::string before = service.output();
    saved = before.find("no package made") == std::string::npos;
    std::printf("  stop with its save: %.1f s, newest package %.1f MB%s\n", secondsSince(stopped),
                double(newestPackageBytes(service.root())) / 1e6, saved ? "" : ", A SAVE MADE NO PACKAGE");
    const auto started = Clock::now();
    if (!service.restart(binary, {std::to_string(bench::freeLoopbackPort(SOCK_DGRAM))})) return -1;
    const int port = service.waitForTcpPort("setDeviceParamReady ready", 600s);
    const std::string out = service.output();
    std::printf("  start on the same root: %.1f s, %s\n  %s\n", secondsSince(started),
                out.find("load param file success") != std::string::npos ? "package loaded" : "NO PACKAGE LOADED",
                budgetLine(out).c_str());
    std::printf("  service memory once loaded: %ld KiB resident, %ld KiB peak\n",
                bench::procStatusValue(service.pid(), "VmRSS"), bench::procStatusValue(service.pid(), "VmHWM"));
    return port;
}

int presetsCase(const std::string& binary) {
    bench::ServiceProcess service;
    int port = bench::startReadyService(service, binary);
    if (port < 0) return 1;
    std::printf("presets: %s\n", budgetLine(service.output()).c_str());
    // One flag for each of the 255 * 128 = 32640 captures, at screen * 128 + preset. The same
    // number is the command's serial, so an answer leads straight back to its slot.
    std::vector<uint8_t> layers(kScreens * kPresets, 0);  // taken: 1
    int taken = 0, refused = 0, firstRefused = -1;
    const auto started = Clock::now();
    {
        Host host(port);
        if (!host.ok()) return 1;
        // Waiting for the end mark here puts the screen commands ahead of the first capture; their
        // results are not used.
        host.exchange(newScreens(kScreens - 1));
        for (int screen = 0; screen < kScreens; ++screen) {
            Bytes burst;
            for (int preset = 0; preset < kPresets; ++preset) {
                Bytes p(4, 0);
                p[0] = static_cast<uint8_t>(screen);
                put(p, 1, uint32_t(preset), 2);
                const Bytes c = command(0x100705, p, uint16_t(screen * kPresets + preset), true);
                burst.insert(burst.end(), c.begin(), c.end());
            }
            std::vector<bool> refusedHere(kPresets, false);
            for (const auto& [serial, result] : host.exchange(burst)) {
                // Only result 12 counts as a refusal. A capture without such an answer is entered
                // as taken, and the read after the restart has to confirm it.
                if (result != 12) continue;
                // Serial 645 is screen 5, preset 5: 645 / 128 = 5, remainder 5.
                refusedHere[serial % kPresets] = true;
                if (firstRefused < 0 || serial < firstRefused) firstRefused = serial;
            }
            for (int preset = 0; preset < kPresets; ++preset) {
                if (refusedHere[preset]) {
                    ++refused;
                } else {
                    ++taken;
                    layers[screen * kPresets + preset] = 1;
                }
            }
        }
    }
    const std::string out = service.output();
    // The -1 for no refusal is handled apart, because -1 / 128 is 0 in C++ and would be printed as
    // screen 0.
    std::printf("  %d captures taken, %d refused (12), the first refused: screen %d preset %d; %.1f s\n", taken,
                refused, firstRefused < 0 ? -1 : firstRefused / kPresets, firstRefused < 0 ? -1 : firstRefused % kPresets,
                secondsSince(started));
    std::printf("  %s\n", budgetLine(out).c_str());
    bool saved = true;
    port = restart(service, binary, saved);
    if (port < 0) return 1;
    Host host(port);
    int back = 0, missing = 0, extra = 0;
    for (int screen = 0; screen < kScreens; ++screen) {
        for (int preset = 0; preset < kPresets; ++preset) {
            const Bytes b = host.block(0x48, static_cast<uint8_t>(screen), {uint8_t(preset), 0});
            // The layer count is the four bytes at offset 28 of the block. A read without an
            // answer gives 0, so a taken capture then counts as missing.
            const bool has = get(b, 28, 4) > 0;
            const bool want = layers[screen * kPresets + preset] != 0;
            back += has && want;
            missing += want && !has;
            extra += has && !want;
        }
    }
    std::printf("  after the restart: %d of %d taken captures back, %d missing, %d not taken but there\n", back, taken,
                missing, extra);
    // A run without any refusal fails as well, since it never reached the limit being measured.
    return saved && missing == 0 && extra == 0 && refused > 0 ? 0 : 1;
}

int quickFilesCase(const std::string& binary) {
    bench::ServiceProcess service;
    int port = bench::startReadyService(service, binary);
    if (port < 0) return 1;
    std::printf("quick files: %s\n", budgetLine(service.output()).c_str());
    std::vector<int> states(kQuickScreens, 0);
    std::vector<uint32_t> crcs(kQuickScreens, 0);
    const auto started = Clock::now();
    // State 0 means the check is still running, 3 that the file is whole and 1 that the check
    // failed; -1 stands for no usable answer.
    auto stateOf = [](Host& host, int group) {
        const Bytes b = host.block(0x8d, 0, {uint8_t(group)});
        return b.size() > 34 ? int(b[34]) : -1;
    };
    {
        Host host(port);
        if (!host.ok()) return 1;
        host.exchange(newScreens(kQuickScreens - 1));
        Bytes data(kPiece);
        for (int group = 0; group < kQuickScreens; ++group) {
            // A standard CRC-32 runs on across the pieces of one file, so it starts anew for each
            // screen and is inverted only when the check is sent.
            uint32_t crc = 0xFFFFFFFFu;
            for (uint32_t start = 0; start < kQuickFileSize; start += kPiece) {
                // 32 MiB is not a multiple of 16000: after 2097 full pieces, the last one carries
                // 2432 bytes.
                const uint32_t length = std::min(kPiece, kQuickFileSize - start);
                // The bytes depend on position and screen, so neighbouring screens get different
                // files. Byte 8 on screen 3 is 2 * 31 + 3 = 65.
                for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(((start + i) / 4) * 31 + group);
                for (uint32_t i = 0; i < length; ++i) {
                    crc ^= data[i];
                    // Subtracting the low bit from zero gives a mask of all ones or all zeros,
                    // which applies the polynomial only when that bit was set.
                    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
                }
                Bytes p(36, 0);
                p[1] = static_cast<uint8_t>(group);
                put(p, 24, start, 4);
                put(p, 28, length, 4);
                put(p, 32, kQuickFileSize, 4);
                p.insert(p.end(), data.begin(), data.begin() + length);
                if (!host.send(command(0x000802, p))) return 1;
                // After every 256 pieces, about 4 MB, the sender waits for the network-state
                // answer, so unprocessed data does not pile up without bound.
                if ((start / kPiece) % 256 == 255) host.exchange({});
            }
            Bytes check(36, 0);
            check[1] = static_cast<uint8_t>(group);
            put(check, 28, kQuickFileSize, 4);
            put(check, 32, ~crc, 4);
            // Kept so that the file can be checked again after the restart without generating its
            // data anew.
            crcs[group] = ~crc;
            host.exchange(command(0x000803, check));
            const auto deadline = Clock::now() + 600s;
            // Polling ends on any state but 0, a lost answer included. A file still at 0 after ten
            // minutes counts neither as taken nor as refused.
            while ((states[group] = stateOf(host, group)) == 0 && Clock::now() < deadline)
                std::this_thread::sleep_for(100ms);
        }
    }
    int taken = 0, firstRefused = -1;
    for (int group = 0; group < kQuickScreens; ++group) {
        if (states[group] == 3) ++taken;
        if (states[group] == 1 && firstRefused < 0) firstRefused = group;
    }
    std::printf("  %d quick files checked whole, the first whose check failed: screen %d; %.1f s\n", taken,
                firstRefused, secondsSince(started));
    std::printf("  %s\n", budgetLine(service.output()).c_str());
    bool saved = true;
    port = restart(service, binary, saved);
    if (port < 0) return 1;
    Host host(port);
    int back = 0;
    for (int group = 0; group < kQuickScreens; ++group) {
        // Only files that passed the first check are expected back.
        if (states[group] != 3) continue;
        // The same check on the file the package brought back.
        Bytes check(36, 0);
        check[1] = static_cast<uint8_t>(group);
        put(check, 28, kQuickFileSize, 4);
        put(check, 32, crcs[group], 4);
        host.exchange(command(0x000803, check));
        int state = 0;
        const auto deadline = Clock::now() + 600s;
        while ((state = stateOf(host, group)) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
        back += state == 3;
    }
    std::printf("  after the restart: %d of %d quick files back whole\n", back, taken);
    // As with the presets, at least one failed check is required, besides a good save and the
    // return of each taken file.
    return saved && back == taken && firstRefused >= 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string binary = bench::defaultServiceBinary(argv[0]);
    bool presets = false, quickFiles = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--presets")
            presets = true;
        else if (a == "--quick-files")
            quickFiles = true;
        else
            binary = a;
    }
    // Without a case option both run. Any other argument is taken as the service's path, the last
    // one winning.
    if (!presets && !quickFiles) presets = quickFiles = true;
    int status = 0;
    // The results are combined with |=, so a failure in the first case does not keep the second
    // from running.
    if (presets) status |= presetsCase(binary);
    if (quickFiles) status |= quickFilesCase(binary);
    return status;
}
