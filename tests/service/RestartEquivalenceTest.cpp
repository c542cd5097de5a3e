// What a host sets, a restart gives back. Seeded random host sessions
// (RestartSessions.h: every command of the registries, fields drawn from
// their edges, over TCP and UDP) run on the real service; then SIGINT, a
// start on the same data root, and every block a host can read is compared
// before and after, but the blocks and fields live by nature (listed with
// their reasons in RestartSessions.cpp and docs/params-files.md).
//
// CI runs kCiSeeds seeds of kDefaultCommands commands in kParts suites, each
// a process of its own under ctest (so they run side by side), the seeds of a
// part one after another on one service, a restart after every
// kSeedsPerRestart of them. More: ZELVO_RESTART_SEEDS=<count> (from
// ZELVO_RESTART_FIRST_SEED, default 1; shared out among the parts),
// ZELVO_RESTART_COMMANDS=<commands a seed>, ZELVO_RESTART_SEEDS_PER_RESTART,
// or bench_restart_equivalence (a restart after every seed). A failure prints its seeds and
// every command since the fresh start, one "code:payload" in hex a line
// ("udp " before a datagram), "restart" where the service restarted;
// ZELVO_RESTART_REPLAY=<file of those lines> runs them again, and with
// ZELVO_RESTART_SHRINK=1 a failing run is cut down to the fewest lines that
// still fail, which are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/RestartSessions.h"

namespace restarteq {

constexpr int kCiSeeds = 20;
constexpr int kDefaultCommands = 200;
// Seeds of a session before its restart: a restart and its two snapshots cost
// more than a seed's commands.
constexpr int kSeedsPerRestart = 5;
constexpr int kParts = 2;

int envInt(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::atoi(text) : fallback;
}

// Seeds `first` to `first + count - 1`, each a session then a restart and a
// comparison, on one service.
void runSeeds(int first, int count, int commands, int perRestart) {
    Harness h;
    ASSERT_TRUE(h.start()) << h.failure();
    std::vector<SStep> steps;
    auto report = [&](const std::string& what, int seed) {
        std::string text = what + "\nseeds " + std::to_string(first) + " to " + std::to_string(seed) +
                           "; the steps since the fresh start (replay with ZELVO_RESTART_REPLAY=<file of them>):\n" +
                           listing(steps);
        if (envInt("ZELVO_RESTART_SHRINK", 0)) text += "shortest:\n" + listing(shrink(steps));
        return text;
    };
    std::string why;
    ASSERT_TRUE(sendPrelude(h, steps, why)) << report(why, first);
    for (int seed = first; seed < first + count; ++seed) {
        const bool restart = (seed - first + 1) % perRestart == 0 || seed + 1 == first + count;
        const SRunResult r = runSeed(h, static_cast<uint64_t>(seed), commands, steps, restart);
        ASSERT_TRUE(r.message.empty()) << report(r.message, seed);
    }
}

// A host may still hold the id of a split line it saved before a restart:
// the next one saved after it takes another.
TEST(RestartEquivalence, SplitLineIdsAreNotHandedOutAgainAfterARestart) {
    Harness h;
    ASSERT_TRUE(h.start()) << h.failure();
    SView view;
    ASSERT_TRUE(h.view(view) && !view.groups.empty());
    const uint8_t group = view.groups.front();
    auto ids = [&] {
        Bytes block;
        std::vector<uint8_t> out;
        EXPECT_TRUE(h.read(0x44, {1, group}, block));
        for (size_t at = 32; at + 140 <= block.size(); at += 140) out.push_back(block[at + 1]);
        return out;
    };
    auto command = [&](uint32_t code, Bytes payload) {
        SStep step;
        step.code = code;
        step.payload = std::move(payload);
        EXPECT_TRUE(h.send(step)) << h.failure();
    };
    command(0x100b01, {group});
    command(0x100b01, {group});
    const std::vector<uint8_t> saved = ids();
    ASSERT_EQ(saved.size(), 2u);
    command(0x100b02, {group, saved.back()});
    ASSERT_TRUE(h.settle()) << h.failure();
    ASSERT_TRUE(h.restart()) << h.failure();
    ASSERT_TRUE(h.settle()) << h.failure();
    command(0x100b01, {group});
    const std::vector<uint8_t> after = ids();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after.front(), saved.front());
    EXPECT_NE(after.back(), saved.back()) << "the id of the deleted line is handed out again";
    EXPECT_NE(after.back(), saved.front());
}

// The failing steps a run printed, run again (ZELVO_RESTART_REPLAY).
void replay(const char* file) {
    std::ifstream in(file);
    ASSERT_TRUE(in) << file;
    std::vector<SStep> steps;
    for (std::string line; std::getline(in, line);)
        if (auto step = SStep::parse(line)) steps.push_back(*step);
    ASSERT_FALSE(steps.empty()) << "no steps in " << file;
    const SRunResult r = runSteps(steps);
    std::string text = r.message;
    if (!r.message.empty() && !r.broken && envInt("ZELVO_RESTART_SHRINK", 0))
        text += "\nshortest:\n" + listing(shrink(steps));
    EXPECT_TRUE(r.message.empty()) << text;
}

// Part `part` of kParts of the seeds (or the replay, in the first part).
void runPart(int part) {
    if (const char* file = std::getenv("ZELVO_RESTART_REPLAY"); file && *file) {
        if (part == 0) replay(file);
        return;
    }
    const int first = envInt("ZELVO_RESTART_FIRST_SEED", 1), count = envInt("ZELVO_RESTART_SEEDS", kCiSeeds);
    const int from = first + count * part / kParts, to = first + count * (part + 1) / kParts;
    if (from < to)
        runSeeds(from, to - from, envInt("ZELVO_RESTART_COMMANDS", kDefaultCommands),
                 std::max(1, envInt("ZELVO_RESTART_SEEDS_PER_RESTART", kSeedsPerRestart)));
}

TEST(RestartEquivalenceFirstSeeds, RandomHostSessionsComeBackTheSameAfterARestart) { runPart(0); }

TEST(RestartEquivalenceLastSeeds, RandomHostSessionsComeBackTheSameAfterARestart) { runPart(1); }
static_assert(kParts == 2, "a suite for each part");

}  // namespace restarteq
