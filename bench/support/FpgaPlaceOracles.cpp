/*
 * Finds the places the service writes differently when it has to bring the FPGA up again.
 * quietAfterSteps brings the link to rest and gathers the frames so far into a state;
 * compareWritten then sets those places against what the service wrote after a pull and plug or a
 * start, and compareKilledStart does both parts for a killed service. Results collect in a
 * PlacesOutcome by oracle number, which printOutcome and placeOfKind read. The log hands out
 * frames since the last look, so it must be read out before the next writes are provoked.
 */
#include "bench/support/FpgaPlaceOracles.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "bench/support/FpgaChassisSteps.h"
#include "tests/commands/group10/FpgaStateDraw.h"

namespace bench {

using namespace std::chrono_literals;

// The map runs in rising key order, so this is the lowest oracle number with a difference; oracles
// recorded with an empty list are passed over.
std::optional<int> PlacesOutcome::first() const {
    for (const auto& [k, d] : anew)
        if (!d.empty()) return k;
    return std::nullopt;
}

// Parsing starts 4 characters on, past "cmd ", and stops at the first character that is not hex:
// "cmd 1a" gives 26.
uint8_t commandOfText(const std::string& text) {
    const size_t at = text.find("cmd ");
    return at == std::string::npos ? 0 : uint8_t(std::strtoul(text.c_str() + at + 4, nullptr, 16));
}

FpgaPlaces compareWritten(FpgaService& service, PlacesOutcome& o, int k, const FpgaPlaces& held, bool acrossRestart,
                          const std::set<uint8_t>& unsent) {
    const FpgaPlaces written = service.log->placesOfMore().settings();
    o.anew[k] = group10test::placesWrittenAnew(held, written, acrossRestart, unsent);
    // Gives the report and placeOfKind's first match a fixed order.
    std::sort(o.anew[k].begin(), o.anew[k].end());
    o.written[k] = written.size();
    return written;
}

bool compareKilledStart(FpgaService& service, platform::FpgaParamState& state, PlacesOutcome& o, int k,
                        const std::string& binary, bool preview) {
    boardsBackIn(service.process.root(), preview);
    if (!service.restartSettled(binary)) return o.why = "the service did not start after the kill", false;
    // Takes in the start's frames before the pull and plug, so compareWritten sees only what
    // follows. The state is not cleared here: places the caller left in it count as held.
    for (const std::vector<uint8_t>& frame : service.log->more()) state.apply(frame);
    const FpgaPlaces held = state.settings();
    o.held = held.size();
    if (!service.pullAndPlugSettled()) return o.why = "the pull and plug was not seen", false;
    compareWritten(service, o, k, held, false);
    // With frames lost, a place's last write may be missing, so the comparison just recorded is
    // not to be used.
    if (service.log->lostFrames()) return o.why = "the frame log rotated away unread", false;
    return true;
}

std::unique_ptr<Host> quietAfterSteps(FpgaService& service, int screens, platform::FpgaParamState& state,
                                      PlacesOutcome& o, bool preview) {
    boardsBackIn(service.process.root(), preview);
    if (!service.process.waitForOutput(mainBoardIn, 60s)) return o.why = "the main board was not seen back", nullptr;
    auto closer = std::make_unique<Host>(false, service.tcpPort, service.udpPort);
    std::vector<std::vector<uint8_t>> closes;
    for (int g = 0; g < screens; ++g) closes.push_back(command(0x101700, {uint8_t(g), 0}));
    // The order matters: the closes are answered, then the link settles, and only then is the log
    // read, so that writes the closes cause are in the state.
    if (!closer->ok() || !sendAndAsk(*closer, closes) || !service.settle())
        return o.why = "the link never went quiet", nullptr;
    for (const std::vector<uint8_t>& frame : service.log->more()) state.apply(frame);
    return closer;
}

std::vector<uint8_t> readBlock(Host& host, uint16_t code) {
    std::vector<uint8_t> read(18, 0);
    putLe(read, 6, code, 2);
    if (!host.send(command(0x000100, read, 0x0707))) return {};
    // Passes over at most 64 other blocks, so steady uploads cannot keep the read going forever.
    for (int answers = 0; answers < 64; ++answers) {
        const std::optional<std::vector<uint8_t>> head = host.ask({}, {0xF1}, 8);
        if (!head) return {};
        const size_t size = (*head)[3] | (*head)[4] << 8;
        // The length counts the 8-byte header: bytes 34 01 make 308 and leave a body of 300. A
        // smaller value would wrap round in the unsigned subtraction below.
        if (size < 8) return {};
        const std::optional<std::vector<uint8_t>> body = host.ask({}, {}, size - 8);
        if (!body) return {};
        if (body->size() >= 6 && ((*body)[4] | (*body)[5] << 8) == code) return *body;
    }
    return {};
}

void printOutcome(int seed, const std::string& what, size_t steps, const PlacesOutcome& o,
                  const char* const* oracleNames, size_t show, double seconds, bool decimal) {
    std::lock_guard<std::mutex> lock(printLock());
    std::printf("seed %d%s: %zu steps, %zu places held (%.1f s)\n", seed, what.c_str(), steps, o.held, seconds);
    if (o.first() && !o.root.empty()) std::printf("  its root: %s\n", o.root.c_str());
    for (const auto& [k, d] : o.anew) {
        if (d.empty()) continue;
        std::map<int, int> byCommand;
        for (const std::string& t : d) ++byCommand[commandOfText(t)];
        std::string kinds;
        for (const auto& [cmd, n] : byCommand) {
            char text[32];
            // Three places of command 0x1a print as "3x26" in decimal and as "1a:3" otherwise.
            if (decimal) std::snprintf(text, sizeof text, " %dx%d", n, cmd);
            else std::snprintf(text, sizeof text, " %02x:%d", cmd, n);
            kinds += text;
        }
        // at() throws for an oracle without a count, so `written` must be filled along with
        // `anew`, as compareWritten does.
        std::printf("  %s writes anew %zu of %zu places (by command%s):%s\n", oracleNames[k], d.size(),
                    o.written.at(k), decimal ? ", decimal" : "", kinds.c_str());
        for (size_t i = 0; i < d.size() && i < show; ++i) std::printf("    %s\n", d[i].c_str());
    }
}

std::optional<std::string> placeOfKind(const PlacesOutcome& o, int oracle, uint8_t command) {
    // A run that was not compared shows no place, so a shrink does not take such a candidate as
    // still differing.
    if (!o.ran || !o.anew.count(oracle)) return std::nullopt;
    for (const std::string& t : o.anew.at(oracle))
        if (commandOfText(t) == command) return t;
    return std::nullopt;
}

}  // namespace bench
