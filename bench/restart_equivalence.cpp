// Seeded random host sessions, each followed by a restart, for as many seeds
// as asked (the restart-equivalence test runs a few in CI): every command of
// the registries with fields from their edges, over TCP and UDP, on the built
// `zelvo` with a fresh data root; every block a host can read compared before
// and after each restart. Prints each seed's outcome and, at the first
// difference, the difference, the steps since the fresh start and the
// fewest of them that still show it (a replay file of the test takes either).
//
// Usage: bench_restart_equivalence [first seed, 1] [seeds, 100] [commands a
// session, 200]. Exit status 1 when a restart changed what a host reads, 2
// when the service or a link failed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/RestartSessions.h"

int main(int argc, char** argv) {
    using namespace restarteq;
    auto arg = [&](int i, long fallback) { return argc > i ? std::strtol(argv[i], nullptr, 10) : fallback; };
    const long first = arg(1, 1), seeds = arg(2, 100), commands = arg(3, 200);
    const auto started = std::chrono::steady_clock::now();
    Harness h;
    if (!h.start()) {
        std::printf("the service did not start: %s\n", h.failure().c_str());
        return 2;
    }
    std::vector<SStep> steps;
    std::string why;
    if (!sendPrelude(h, steps, why)) {
        std::printf("the prelude failed: %s\n", why.c_str());
        return 2;
    }
    for (long seed = first; seed < first + seeds; ++seed) {
        const SRunResult r = runSeed(h, static_cast<uint64_t>(seed), static_cast<int>(commands), steps);
        if (r.message.empty()) {
            std::printf("seed %ld: the same after the restart\n", seed);
            std::fflush(stdout);
            continue;
        }
        std::printf("seed %ld: %s\n%s\n", seed, r.broken ? "failed" : "differs", r.message.c_str());
        if (r.broken) {
            std::printf("service output:\n%s\n", Harness::tail(h.output()).c_str());
            return 2;
        }
        std::printf("steps since the fresh start:\n%s", listing(steps).c_str());
        const std::vector<SStep> shortest = shrink(steps);
        std::printf("shortest (%zu of %zu steps):\n%s", shortest.size(), steps.size(), listing(shortest).c_str());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%ld seeds of %ld commands: every restart gave back what was set (%.1f s)\n", seeds, commands, seconds);
    return 0;
}
