// Image-library uploads and thumbnail reads through the running service and
// its image-library stand-in, over loopback TCP as a host does them:
// - a ~5 MB JPEG uploaded in chunks: the time from the final frame (the CRC)
//   to the import record showing processing done (store, CRC check, the
//   stand-in decoding it and writing thumbnails, the library refresh);
// - block reads of 0x0CB1 for a 60 KB thumbnail (a record carries at most
//   65,447 bytes): answers per second and MB/s;
// - a flood of such reads from one host that reads its answers as they come:
//   how long another host's read, one every 20 ms, waits meanwhile, the
//   service's CPU seconds and its peak RSS above rest;
// - the service's memory around uploads a host may send: picture bombs (a few
//   hundred bytes of progressive JPEG whose header says 12000 x 12000 or
//   16000 x 16000), a 6324 x 6324 PNG (under the 40 Mpx cap) and a CMYK JPEG:
//   the service's resting RSS, its peak RSS during each upload (VmHWM, reset
//   before each), its RSS 3 s after, and the slowest answer to a heartbeat
//   sent every 20 ms on another connection meanwhile.
//
//   bench_image_library [path/to/zelvo] [reads] [flood reads]
//
// Figures from a sanitizer build are not those of a release build.
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/Loopback.h"
#include "bench/support/ServiceProcess.h"
#include "bench/support/Timing.h"
#include "platform/ByteWriter.h"
#include "tests/support/SampleInputs.h"

namespace {

using Bytes = std::vector<uint8_t>;
using bench::Clock;
using namespace std::chrono_literals;

uint32_t get(const Bytes& b, size_t at, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width && at + i < b.size(); ++i) v |= uint32_t(b[at + i]) << (8 * i);
    return v;
}

// A host command: 16-byte header, checksum (low 7 bits of the sum, bit 7 set) at byte 11.
Bytes hostFrame(uint32_t code, const Bytes& payload, uint16_t serial, bool answer) {
    Bytes f(16, 0);
    zelvo::putLe16(f, 0, static_cast<uint16_t>(code >> 8));
    f[2] = static_cast<uint8_t>(code);
    f[9] = answer ? 0x04 : 0x00;
    zelvo::putLe16(f, 12, serial);
    f.insert(f.end(), payload.begin(), payload.end());
    zelvo::putLe16(f, 3, static_cast<uint16_t>(f.size()));
    uint8_t sum = 0;
    for (uint8_t v : f) sum = static_cast<uint8_t>(sum + v);
    f[11] = static_cast<uint8_t>((sum & 0x7f) | 0x80);
    return f;
}

// The next frame (any kind) by its length at bytes 3-4.
bool readFrame(int fd, Bytes& frame) {
    frame.assign(5, 0);
    if (!bench::readExactly(fd, frame.data(), 5)) return false;
    const size_t length = get(frame, 3, 2);
    if (length < 5) return false;
    frame.resize(length);
    return bench::readExactly(fd, frame.data() + 5, length - 5);
}

// The processing half of the import record (block 0x78): result, progress.
std::pair<uint32_t, uint32_t> processing(int fd) {
    Bytes payload(26, 0);
    payload[6] = 0x78;
    if (!bench::sendAll(fd, hostFrame(0x000100, payload, 0x0707, true))) return {0, 0};
    Bytes f;
    while (readFrame(fd, f)) {
        if (f[0] != 0xF1 || f.size() < 8 + 33) continue;
        const Bytes block(f.begin() + 8, f.end());
        return {get(block, 29, 2), get(block, 31, 2)};
    }
    return {0, 0};
}


std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A figure of /proc/<pid>/status in MB.
double statusMb(pid_t pid, const char* key) {
    const std::string status = readText("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find(std::string(key) + ":");
    return at == std::string::npos ? -1 : std::atof(status.c_str() + at + std::strlen(key) + 1) / 1024;
}

// Starts the peak (VmHWM) again from the present RSS.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

struct SUpload {
    std::pair<uint32_t, uint32_t> state;  // processing result and progress at the end
    double ms = 0;                        // final frame to processing done
};

// Uploads `file` as `name` in 8000-byte chunks and waits for the end of its processing.
SUpload uploadPicture(int fd, const std::string& name, const Bytes& file) {
    Bytes notice(56, 0);
    notice[8] = 1;
    zelvo::putLe32(notice, 12, static_cast<uint32_t>(file.size()));
    std::memcpy(notice.data() + 24, name.data(), std::min<size_t>(name.size(), 32));
    bench::sendAll(fd, hostFrame(0x001d01, notice, 0x0501, true));
    constexpr size_t kChunk = 8000;
    for (size_t at = 0; at < file.size(); at += kChunk) {
        const size_t n = std::min(kChunk, file.size() - at);
        Bytes chunk(16, 0);
        zelvo::putLe32(chunk, 8, static_cast<uint32_t>(at));
        zelvo::putLe32(chunk, 12, static_cast<uint32_t>(n));
        chunk.insert(chunk.end(), file.begin() + at, file.begin() + at + n);
        bench::sendAll(fd, hostFrame(0x001d02, chunk, 0x0502, false));
    }
    Bytes last(20, 0);
    last[4] = 1;
    zelvo::putLe32(last, 12, 4);
    zelvo::putLe32(last, 16, static_cast<uint32_t>(::crc32(0, file.data(), static_cast<uInt>(file.size()))));
    SUpload result;
    const auto start = Clock::now();
    bench::sendAll(fd, hostFrame(0x001d02, last, 0x0503, false));
    do {
        result.state = processing(fd);
    } while (!(result.state.second == 10000 && result.state.first != 255) && bench::msSince(start) < 120000);
    result.ms = bench::msSince(start);
    return result;
}

Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Heartbeats on a connection of their own every 20 ms: the slowest answer.
class HeartbeatProbe {
public:
    explicit HeartbeatProbe(int port) : m_fd(bench::connectLoopback(port, 5)) {
        m_thread = std::thread([this] {
            const Bytes beat = {0x99, 0x99, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};
            while (!m_stop && m_fd >= 0) {
                const auto sent = Clock::now();
                uint8_t answer[8];
                if (!bench::sendAll(m_fd, beat) || !bench::readExactly(m_fd, answer, sizeof answer)) {
                    m_failed = true;
                    return;
                }
                m_slowest = std::max(m_slowest.load(), bench::msSince(sent));
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~HeartbeatProbe() {
        m_stop = true;
        m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
    }
    double slowestMs() const { return m_slowest; }
    bool failed() const { return m_failed; }

private:
    int m_fd;
    std::atomic<bool> m_stop{false}, m_failed{false};
    std::atomic<double> m_slowest{0};
    std::thread m_thread;
};

void memoryCases(int fd, int port, const bench::ServiceProcess& process) {
    const std::string dir = process.root();
    zelvotest::SJpegSample progressive;
    progressive.progressive = true;
    zelvotest::writeJpegSample(dir + "/seed.jpg", 16, 16, Bytes(16 * 16 * 3, 90), progressive);
    const Bytes seed = fileBytes(dir + "/seed.jpg");
    zelvotest::writePngSample(dir + "/big.png", 6324, 6324, [](uint32_t x, uint32_t y) {
        return std::array<uint8_t, 3>{uint8_t(x), uint8_t(y), uint8_t(x * y >> 4)};
    });
    zelvotest::SJpegSample cmyk;
    cmyk.space = JCS_CMYK;
    zelvotest::writeJpegSample(dir + "/cmyk.jpg", 1200, 800, Bytes(size_t(1200) * 800 * 4, 100), cmyk);
    struct SCase {
        const char* name;
        Bytes file;
    };
    const SCase cases[] = {
        {"bomb12000.jpg", zelvotest::withHeaderSize(seed, 12000, 12000)},
        {"bomb16000.jpg", zelvotest::withHeaderSize(seed, 16000, 16000)},
        {"big6324.png", fileBytes(dir + "/big.png")},
        {"cmyk.jpg", fileBytes(dir + "/cmyk.jpg")},
    };
    std::this_thread::sleep_for(3s);
    std::printf("memory: resting RSS %.1f MB\n", statusMb(process.pid(), "VmRSS"));
    std::printf("  %-14s %9s %7s %10s %13s %15s\n", "upload", "bytes", "result", "peak MB", "3 s after MB",
                "heartbeat max ms");
    for (const SCase& c : cases) {
        resetPeak(process.pid());
        SUpload upload;
        double slowest = 0;
        bool failed = false;
        {
            HeartbeatProbe probe(port);
            upload = uploadPicture(fd, c.name, c.file);
            std::this_thread::sleep_for(200ms);
            slowest = probe.slowestMs();
            failed = probe.failed();
        }
        const double peak = statusMb(process.pid(), "VmHWM");
        std::this_thread::sleep_for(3s);
        std::printf("  %-14s %9zu %7u %10.1f %13.1f %15.1f%s\n", c.name, c.file.size(), upload.state.first, peak,
                    statusMb(process.pid(), "VmRSS"), slowest, failed ? " (heartbeat unanswered)" : "");
    }
}

// CPU seconds (user and system) the process used so far.
double cpuSeconds(pid_t pid) {
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const auto end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream in(stat.substr(end + 1));
    std::vector<std::string> fields;  // from the state (field 3) on
    for (std::string f; in >> f;) fields.push_back(f);
    if (fields.size() < 13) return -1;
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / double(::sysconf(_SC_CLK_TCK));
}

// One thumbnail read's answer on `fd`: the frames carrying `serial`, as many
// as they announce unless the connection breaks off.
struct SAnswer {
    size_t frames = 0;
    size_t expected = 0;
    size_t bytes = 0;
    bool whole() const { return frames > 0 && frames == expected; }
};
SAnswer readAnswer(int fd, uint16_t serial) {
    SAnswer a;
    Bytes f;
    while ((a.expected == 0 || a.frames < a.expected) && readFrame(fd, f)) {
        if (f.size() < 26 || f[0] != 0xF9 || get(f, 16, 2) != serial) continue;
        a.expected = get(f, 12, 2);
        ++a.frames;
        a.bytes += f.size();
    }
    return a;
}

// `flood` reads from one host, sent at once and answered as they come, while
// another host reads one thumbnail every 20 ms.
void floodCase(int port, const bench::ServiceProcess& process, const Bytes& request, int flood) {
    const int flooder = bench::connectLoopback(port, 5);
    const int other = bench::connectLoopback(port, 5);
    if (flooder < 0 || other < 0) {
        std::fprintf(stderr, "flood: no connection\n");
        return;
    }
    std::this_thread::sleep_for(1s);
    const double rest = statusMb(process.pid(), "VmRSS");
    resetPeak(process.pid());
    const double cpuBefore = cpuSeconds(process.pid());
    const auto start = Clock::now();
    std::atomic<int> answered{0};
    std::atomic<bool> broken{false};
    std::thread sender([&] {
        Bytes all;
        for (int i = 0; i < flood; ++i) {
            const Bytes one = hostFrame(0x000100, request, 0x2000, false);
            all.insert(all.end(), one.begin(), one.end());
        }
        if (!bench::sendAll(flooder, all)) broken = true;
    });
    std::thread reader([&] {
        Bytes f;
        while (answered < flood && readFrame(flooder, f))
            if (f.size() >= 26 && f[0] == 0xF9 && get(f, 14, 2) + 1 == get(f, 12, 2)) ++answered;
        if (answered < flood) broken = true;
    });
    std::vector<double> waits;
    for (uint16_t serial = 0x3000; answered < flood && !broken && bench::msSince(start) < 600000; ++serial) {
        const auto one = Clock::now();
        if (!bench::sendAll(other, hostFrame(0x000100, request, serial, false)) || !readAnswer(other, serial).whole()) {
            std::fprintf(stderr, "flood: the other host's read broke off\n");
            break;
        }
        waits.push_back(bench::msSince(one));
        std::this_thread::sleep_for(20ms);
    }
    const double floodMs = bench::msSince(start);
    ::shutdown(flooder, SHUT_RDWR);
    sender.join();
    reader.join();
    const double cpu = cpuSeconds(process.pid()) - cpuBefore;
    const double peak = statusMb(process.pid(), "VmHWM");
    std::printf("flood of %d 0x0cb1 reads of a 60 KB thumbnail from one host: %d answered in %.0f ms%s\n", flood,
                answered.load(), floodMs, broken ? " (broken off)" : "");
    std::printf("  service CPU %.2f s, peak RSS %.1f MB above a rest of %.1f MB\n", cpu, peak - rest, rest);
    bench::printSummary("  another host's read meanwhile", bench::summarize(waits));
    ::close(flooder);
    ::close(other);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string binary = argc > 1 ? argv[1] : bench::defaultServiceBinary(argv[0]);
    const int reads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 500;
    const int flood = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2000;

    bench::ServiceProcess process;
    if (!process.start(binary, {std::to_string(bench::freeLoopbackPort(SOCK_DGRAM))})) return 1;
    const int port = process.waitForTcpPort("setDeviceParamReady ready", 120s);
    const int fd = port > 0 ? bench::connectLoopback(port, 60) : -1;
    if (fd < 0) {
        std::fprintf(stderr, "service did not start:\n%s\n", process.output().c_str());
        return 1;
    }
    memoryCases(fd, port, process);

    // Noise keeps a JPEG large: 1840 x 1380 at quality 100 is about 5 MB.
    const std::string source = process.root() + "/bench.jpg";
    std::vector<uint8_t> rgb(size_t(1840) * 1380 * 3);
    std::mt19937 random(7);
    for (uint8_t& v : rgb) v = static_cast<uint8_t>(random());
    zelvotest::writeJpegFile(source, 1840, 1380, rgb, 100);
    const Bytes file = fileBytes(source);
    const SUpload upload = uploadPicture(fd, "bench.jpg", file);
    const std::pair<uint32_t, uint32_t> state = upload.state;
    const double uploadMs = upload.ms;
    if (!(state.second == 10000 && state.first == 0)) {
        const std::string out = process.output();
        std::fprintf(stderr, "the upload did not end with success (%u, %u); the service's last output:\n%s\n",
                     state.first, state.second, out.substr(out.size() > 400000 ? out.size() - 400000 : 0).c_str());
        return 1;
    }
    std::printf("upload of a %.2f MB JPEG: final frame to processing done %.1f ms (result %u)\n",
                file.size() / 1e6, uploadMs, state.first);

    // The large thumbnail of picture 1, replaced by 60 KB of data.
    const std::string thumb = process.root() + "/data/local/imageLibrary/thumbnail/1_large.jpg";
    {
        std::ofstream out(thumb, std::ios::binary | std::ios::trunc);
        const std::string bytes(60 * 1024, '\x5a');
        out << bytes;
    }
    Bytes request(30, 0);
    request[6] = 0xB1;
    request[7] = 0x0C;
    request[25] = 0;  // large
    zelvo::putLe32(request, 26, 1);
    size_t frames = 0;
    size_t bytes = 0;
    std::vector<double> perRead;
    const auto readsStart = Clock::now();
    for (int i = 0; i < reads; ++i) {
        const auto one = Clock::now();
        const uint16_t serial = static_cast<uint16_t>(0x1000 + i);
        if (!bench::sendAll(fd, hostFrame(0x000100, request, serial, false))) break;
        const SAnswer answer = readAnswer(fd, serial);
        if (!answer.whole()) {
            std::fprintf(stderr, "thumbnail read %d answered %zu of %zu frames\n", i, answer.frames, answer.expected);
            return 1;
        }
        frames += answer.frames;
        bytes += answer.bytes;
        perRead.push_back(bench::msSince(one));
    }
    const double seconds = bench::msSince(readsStart) / 1000;
    std::printf("0x0cb1 reads of a 60 KB thumbnail: %d reads, %.0f frames/s, %.1f MB/s\n", reads, frames / seconds,
                bytes / seconds / 1e6);
    bench::printSummary("one read (all its frames)", bench::summarize(perRead));
    floodCase(port, process, request, flood);
    ::close(fd);
    return 0;
}
