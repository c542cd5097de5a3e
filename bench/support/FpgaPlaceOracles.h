#pragma once
// The oracles of the seeded FPGA-state benches that pair a run of steps with
// pushes of the service's model: once the link is quiet after the steps, the
// places the FPGA holds (address -> the last frame there, from the frame
// log) against what a pull and plug of the main board, a start on the saved
// package and a start after a SIGKILL write; the report of a seed, and the
// shrink of one that differs to the shortest sequence showing the same
// place kind. Each bench numbers its oracles and says which it runs.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/FpgaStateRun.h"
#include "bench/support/Shrink.h"
#include "platform/FpgaParamAddress.h"

namespace bench {

using FpgaPlaces = platform::FpgaParamState::Settings;

// What a run found, or why it was not compared.
struct PlacesOutcome {
    bool ran = false;
    std::string why;
    std::map<int, std::vector<std::string>> anew;  // by oracle: the places it wrote anew, sorted
    std::map<int, size_t> written;                 // by oracle: the places it wrote
    size_t held = 0;
    std::string root;  // the service's root, when kept for a look
    // The first oracle that wrote anything anew.
    std::optional<int> first() const;
};

// The FPGA command a described place names ("... cmd 1a ..."); 0 when none.
uint8_t commandOfText(const std::string& text);

// Records as oracle `k` what the service wrote since the last look at its
// log against `held` (`acrossRestart` and `unsent` as placesWrittenAnew
// takes them); the places it wrote.
FpgaPlaces compareWritten(FpgaService& service, PlacesOutcome& o, int k, const FpgaPlaces& held, bool acrossRestart,
                          const std::set<uint8_t>& unsent = {});

// After a SIGKILL: the boards back in (the preview board too with
// `preview`), the service started on what the kill left saved, then a pull
// and plug of it recorded as oracle `k` against what that start wrote.
// False with `o.why` set.
bool compareKilledStart(FpgaService& service, platform::FpgaParamState& state, PlacesOutcome& o, int k,
                        const std::string& binary, bool preview);

// The boards back in and seen, every batch of screens 0 to `screens` - 1
// closed through a host of its own, the link quiet; `state` then holds what
// the FPGA holds. That host, connected once the main board was back; none
// with `o.why` set.
std::unique_ptr<Host> quietAfterSteps(FpgaService& service, int screens, platform::FpgaParamState& state,
                                      PlacesOutcome& o, bool preview);

// Block `code` as a host reads it (no arguments), its 8-byte answer header
// off; empty when none came. Blocks the service uploads of its own may come
// first.
std::vector<uint8_t> readBlock(Host& host, uint16_t code);

// "seed 3 kill at 5: 120 steps, 800 places held (30.2 s)", then for each
// oracle that wrote anything anew its count by FPGA command (hex, or with
// `decimal` "NxC" in decimal) and the first `show` places.
void printOutcome(int seed, const std::string& what, size_t steps, const PlacesOutcome& o,
                  const char* const* oracleNames, size_t show, double seconds, bool decimal = false);

// The place of FPGA command `command` oracle `oracle` wrote anew in `o`.
std::optional<std::string> placeOfKind(const PlacesOutcome& o, int oracle, uint8_t command);

// A seed that differs by oracle `oracle` at a place of FPGA command
// `command`: `steps` shrunk (one host in order, `runInOrder` a fresh run of
// a candidate) within `tries` runs to the shortest that still shows such a
// place, printed; the shortest and the place its last run showed.
template <typename Step>
std::pair<std::vector<Step>, std::optional<std::string>> shrinkToShortest(
    int seed, const std::vector<Step>& steps, int oracle, uint8_t command, const char* oracleName, int tries,
    const std::function<PlacesOutcome(const std::vector<Step>&)>& runInOrder,
    const std::function<std::string(const Step&)>& describe) {
    const std::vector<Step> shortest = shrinkSequence<Step>(byOneHost(steps), [&](const std::vector<Step>& fewer) {
        return tries-- > 0 && placeOfKind(runInOrder(fewer), oracle, command);
    });
    std::optional<std::string> place = placeOfKind(runInOrder(shortest), oracle, command);
    std::vector<std::string> described;
    for (const Step& s : shortest) described.push_back(describe(s));
    printShortest(seed, command, oracleName, described, place);
    return {shortest, place};
}

}  // namespace bench
