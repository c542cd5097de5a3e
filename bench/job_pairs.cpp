// Pairs of two hosts' jobs raced on the built `zelvo` for as many seeds as
// asked (the JobPairs test runs one round in CI): each seed draws one pair of
// the kinds tests/support/JobPairs.h starts, at a drawn offset into the
// first job's held part, and checks that the end state is one of the two
// serial orders, each host reading its own job's truth, and that the turn's
// marks show no job taking a state another holds. A difference is shrunk to
// the shortest pair that still shows it (the offset halved down to the
// second job right behind the first), printed for ZELVO_PAIRS_PAIR.
//
// Usage: bench_job_pairs [first seed, 1] [seeds, 20] [pairs to run alone,
// "<first>,<second>,<offset ms>[,behind]", several joined by ';' run one
// after the other on one service, or "start-up": each seed draws
// the start-up load against another kind, as JobPairsStartup does]. Prints each pair's outcome and
// the seconds a pair took; exit status 1 at a difference, 2 when the service
// failed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/JobPairs.h"

int main(int argc, char** argv) {
    using namespace jobpairs;
    const long first = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1;
    const long seeds = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20;
    Rig rig;
    if (!rig.start()) {
        std::printf("the service did not start: %s\n", rig.failure().c_str());
        return 2;
    }
    std::vector<SPair> pairs;
    const bool startup = argc > 3 && std::string(argv[3]) == "start-up";
    if (argc > 3 && !startup) {
        const auto pinned = SPair::parseList(argv[3]);
        if (!pinned) {
            std::printf("not pairs of kinds the rig starts: %s\n", argv[3]);
            return 2;
        }
        pairs = *pinned;
    }
    int differences = 0;
    long ran = 0;
    double seconds = 0;
    for (long seed = first; seed < first + seeds; ++seed) {
        std::vector<SPair> drawn = !pairs.empty() ? pairs
                                   : startup      ? rig.drawWith(static_cast<uint64_t>(seed), EJobKind::StartupLoad, 1)
                                                  : rig.draw(static_cast<uint64_t>(seed), true);
        for (SPair& pair : drawn) {
            const auto started = std::chrono::steady_clock::now();
            std::string fault = rig.check(pair);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            ++ran;
            std::printf("seed %ld: %s: %s\n", seed, pair.text().c_str(), fault.empty() ? "one of the serial orders" : "DIFFERENT");
            std::fflush(stdout);
            if (fault.empty()) continue;
            ++differences;
            std::printf("%s\n", fault.c_str());
            // Shorter: the offset halved while the difference shows, then
            // the second job right behind the first.
            SPair shortest = pair;
            shortest.permille = -1;
            for (SPair tried = shortest; !tried.behind;) {
                if (tried.offsetMs > 0) tried.offsetMs /= 2;
                else tried.behind = true;
                if (rig.check(tried).empty()) break;
                shortest = tried;
            }
            std::printf("shortest: ZELVO_PAIRS_PAIR=\"%s\"\n", shortest.text().c_str());
            std::fflush(stdout);
        }
    }
    std::printf("%ld pairs, %d different, %.1f s a pair\n", ran, differences, ran ? seconds / ran : 0.0);
    return differences ? 1 : 0;
}
