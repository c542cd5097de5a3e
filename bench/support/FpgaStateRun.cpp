/*
 * Drives the service for a seeded run and finds out when it has caught up. Commands count as
 * handled once a network state request sent after them is answered; chassis changes count as seen
 * once their log line appears more often than before. FpgaService joins these with the frame log:
 * start must succeed before its other methods are used, since they need the port and log it sets.
 * runSeeds spreads the seeds over threads, and the report functions share one lock so that their
 * lines do not mix.
 */
#include "bench/support/FpgaStateRun.h"

#include <algorithm>

#include "bench/support/DeviceSettle.h"

namespace bench {

using namespace std::chrono_literals;

// The lowest byte goes first: 0x0102 in 2 bytes at 6 puts 02 at 6 and 01 at 7. `n` may be 8 at
// most, as a wider shift of a 64-bit value is undefined.
void putLe(std::vector<uint8_t>& b, size_t at, uint64_t v, size_t n) {
    if (b.size() < at + n) b.resize(at + n, 0);
    for (size_t i = 0; i < n; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

void putBytes(std::vector<uint8_t>& b, size_t at, const std::vector<uint8_t>& v) {
    if (b.size() < at + v.size()) b.resize(at + v.size(), 0);
    std::copy(v.begin(), v.end(), b.begin() + std::ptrdiff_t(at));
}

std::string describeHostCommand(const HostStep& s) {
    char text[96];
    std::snprintf(text, sizeof text, "host %d %06x (%zu bytes) [", s.host, s.code, s.payload.size());
    std::string out = text;
    for (size_t i = 0; i < s.payload.size(); ++i) {
        if (s.payload[i] == 0) continue;
        // A run starts at a byte that is not zero and follows a zero or the payload's start: 00 01
        // 02 00 05 prints as [@1: 01 02 @4: 05].
        if (i == 0 || s.payload[i - 1] == 0) {
            std::snprintf(text, sizeof text, "%s@%zu:", out.back() == '[' ? "" : " ", i);
            out += text;
        }
        std::snprintf(text, sizeof text, " %02x", s.payload[i]);
        out += text;
    }
    return out + "]";
}

namespace {
const std::vector<uint8_t> kNetworkState = {0xEB, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,
                                            0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
const std::vector<uint8_t> kNetworkStateAnswer = {0xEA, 0x00, 0x2F, 0x00, 0x01, 0x01};
constexpr size_t kNetworkStateAnswerSize = 47;
}  // namespace

// With no requests this is just the round trip, which changeAndWait uses as the host's beat.
bool sendAndAsk(Host& host, const std::vector<std::vector<uint8_t>>& requests) {
    for (const std::vector<uint8_t>& r : requests)
        if (!host.send(r)) return false;
    return host.ask(kNetworkState, kNetworkStateAnswer, kNetworkStateAnswerSize).has_value();
}

const char* const kMainPulled = "board pullout,slot = 0x10";
const char* const kMainPlugged = "board insert,slot = 16,boardType = 24!";

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

const char* const kSignalChanged = "signalInfo: change";

bool changeAndWait(ServiceProcess& service, const std::function<bool()>& apply, const char* line, int waitSeconds,
                   Host& host) {
    // Counted before the change is applied, so a line logged at once still counts as new, and the
    // same line from an earlier change does not.
    const size_t before = line ? countOf(service.output(), line) : 0;
    // A change of nothing brings no line, so the loop below runs once: a second's sleep and one
    // beat.
    if (!apply()) line = nullptr;
    for (int second = 0; second < (line ? waitSeconds : 1); ++second) {
        if (line && service.waitForOutput([&](const std::string& out) { return countOf(out, line) > before; }, 1s))
            break;
        if (!line) std::this_thread::sleep_for(1s);
        if (!sendAndAsk(host, {})) return false;
    }
    // Running out of time is no failure here; false means only that the host's round trip failed.
    return true;
}

bool mainBoardIn(const std::string& out) {
    const size_t pulled = out.rfind(kMainPulled), plugged = out.rfind(kMainPlugged);
    // A board never pulled counts as in. The npos test on the plug is needed because npos is the
    // largest size_t and would pass as later than the pull.
    return pulled == std::string::npos || (plugged != std::string::npos && plugged > pulled);
}

bool pullAndPlugMain(ServiceProcess& service) {
    const size_t pulls = countOf(service.output(), kMainPulled), plugs = countOf(service.output(), kMainPlugged);
    group10test::setMainBoardPresent(service.root(), false);
    // The pull must be seen before the board goes back, or the two edits could pass as no change
    // at all. Each half has its own 60 seconds.
    if (!service.waitForOutput([&](const std::string& out) { return countOf(out, kMainPulled) > pulls; }, 60s))
        return false;
    group10test::setMainBoardPresent(service.root(), true);
    return service.waitForOutput([&](const std::string& out) { return countOf(out, kMainPlugged) > plugs; }, 60s);
}

bool FpgaService::start(const std::string& binary) {
    tcpPort = startReadyService(process, binary, &udpPort);
    if (tcpPort < 0) return false;
    // The follower exists only after a good start; settle uses `log` without a check.
    log.emplace(process.root());
    return true;
}

bool FpgaService::settle() {
    return settleDevice(tcpPort, [this] { log->waitForQuiet(); });
}

bool FpgaService::pullAndPlugSettled() { return pullAndPlugMain(process) && settle(); }

bool FpgaService::restartSettled(const std::string& binary) {
    return process.restart(binary, {std::to_string(udpPort)}) &&
           (tcpPort = process.waitForTcpPort("setDeviceParamReady ready", 180s)) >= 0 && settle();
}

std::unique_ptr<Host> connectRacingHost(int host, int tcpPort, int udpPort) {
    // `host` is an unchecked index into this table, so it must be 0 to 3, the range readSteps
    // clamps to.
    static const char* const kFrom[kRacingHosts] = {"127.0.0.1", "127.0.0.2", "", "127.0.0.3"};
    return std::make_unique<Host>(host == 2, tcpPort, udpPort, kFrom[host]);
}

std::mutex& printLock() {
    // A local static is set up once, on first use, even when several threads come first together.
    static std::mutex lock;
    return lock;
}

int runSeeds(int first, int seeds, size_t commands, int jobs,
             const std::function<SeedResult(int, std::chrono::steady_clock::time_point)>& run) {
    std::atomic<int> next{first}, differing{0}, broken{0};
    auto worker = [&] {
        // Each worker takes the next seed when it is free, so a slow seed holds up only its own
        // thread. From 5 with 3 seeds they take 5, 6 and 7, and a worker that draws 8 or more
        // stops. `run` is called from several threads at once and must guard what it shares.
        for (int seed; (seed = next++) < first + seeds;) {
            const SeedResult result = run(seed, std::chrono::steady_clock::now());
            if (result == SeedResult::kDiffers) ++differing;
            if (result == SeedResult::kNotCompared) ++broken;
        }
    };
    std::vector<std::thread> workers;
    for (int j = 0; j < jobs; ++j) workers.emplace_back(worker);
    // The workers use this function's locals by reference, so all must end before the counts are
    // read and it returns.
    for (std::thread& t : workers) t.join();
    std::printf("%d seeds of %zu commands: %d differ, %d not compared\n", seeds, commands, differing.load(),
                broken.load());
    return differing || broken ? 1 : 0;
}

double secondsSince(std::chrono::steady_clock::time_point started) {
    // The steady clock does not jump when the system time is set.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void printNotCompared(int seed, const std::string& why, double seconds) {
    std::lock_guard<std::mutex> lock(printLock());
    std::printf("seed %d: not compared: %s (%.1f s)\n", seed, why.c_str(), seconds);
}

void printShortest(int seed, uint8_t command, const char* by, const std::vector<std::string>& steps,
                   const std::optional<std::string>& place) {
    std::lock_guard<std::mutex> lock(printLock());
    // The steps are left out here, because the last run of them did not show the place.
    if (!place) {
        std::printf("seed %d: cmd %02x by %s: not shown by one host in order\n", seed, command, by);
        return;
    }
    std::printf("seed %d: shortest sequence (%zu steps) for cmd %02x by %s:\n", seed, steps.size(), command, by);
    for (const std::string& s : steps) std::printf("    %s\n", s.c_str());
    std::printf("  its first place:\n    %s\n", place->c_str());
}

}  // namespace bench
