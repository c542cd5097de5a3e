// Two hosts' jobs that share state take turns: pairs of the device's job
// kinds (device/JobTurn.h kJobKinds, as tests/support/JobPairs.h starts
// them) raced on the running service at drawn offsets into each other's
// held parts end in one of the two serial orders, each host reading its own
// job's truth, and the turn's marks show no job taking a state another
// holds. CI runs kCiSeeds seeds in four suites (the kinds on the model and
// the stored backups; those on the staged firmware package and logo with one
// that shares the one import or export; the jobs with turns of their own:
// the receiving-card jobs, picture uploads and thumbnail reads): each a round
// in which every kind meets one other; and a fifth, the start-up load against
// kStartupCiPairs kinds drawn from all the others (ZELVO_PAIRS_STARTUP_PAIRS
// more). ZELVO_PAIRS_SEEDS / ZELVO_PAIRS_FIRST_SEED run
// more, ZELVO_PAIRS_PAIR="<first>,<second>,<offset ms>[,behind]" runs one
// pair (the failure prints it), several joined by ';' one after the other; bench_job_pairs runs many and shrinks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/JobPairs.h"

namespace {

constexpr int kCiSeeds = 1;
constexpr int kStartupCiPairs = 1;

int envInt(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::atoi(text) : fallback;
}

}  // namespace

// Every kind of the registry has a starter in the rig and is drawn into a
// suite's pairs: a kind the registry gains fails here until the rig starts
// it. A kind that only comes first is not parsed second.
TEST(JobPairsRig, EveryKindOfTheRegistryIsStartedAndDrawn) {
    std::multiset<EJobKind> known;
    for (const jobpairs::SRigKind& k : jobpairs::kRigKinds) known.insert(k.kind);
    for (const SJobKind& k : kJobKinds) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(known.count(k.kind), 1u);
        const std::string first = std::string(k.name) + ",manual backup,0";
        EXPECT_TRUE(jobpairs::SPair::parse(first)) << first;
        const std::string second = std::string("manual backup,") + k.name + ",0";
        EXPECT_EQ(bool(jobpairs::SPair::parse(second)), !jobpairs::firstOnly(k.kind)) << second;
    }
    EXPECT_EQ(known.size(), std::size(kJobKinds));
    const auto pair = jobpairs::SPair::parse("backup import,export,120,behind");
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->text(), "backup import,export,120,behind");
}

namespace {

// The kinds a suite's pairs are drawn from: those on the staged files (the
// front-panel upgrade reads the staged logo), those with turns of their own
// (the receiving-card jobs, the image library's uploads and thumbnail
// reads), the start-up load, or the others.
enum class EFamily { Model, Staged, OwnTurns, Startup };

EFamily familyOf(EJobKind kind) {
    if (jobpairs::firstOnly(kind)) return EFamily::Startup;
    if ((jobKind(kind).states & JobState_StagedFiles) || kind == EJobKind::FrontPanelUpgrade) return EFamily::Staged;
    if (jobKind(kind).command >> 8 == 0x0086 || kind == EJobKind::PictureUpload || kind == EJobKind::ThumbnailRead)
        return EFamily::OwnTurns;
    return EFamily::Model;
}

std::vector<EJobKind> kindsOf(EFamily family) {
    std::vector<EJobKind> kinds;
    for (EJobKind kind : jobpairs::pairKinds())
        if (familyOf(kind) == family) kinds.push_back(kind);
    return kinds;
}

// Runs the pinned pair, or the seeds' rounds of pairs `drawn`: the pairs of
// each round whose place is `part` modulo `parts` (a round split over
// suites that run side by side).
using Draw = std::function<std::vector<jobpairs::SPair>(jobpairs::Rig& rig, int seed)>;
void racePairs(const Draw& drawn, size_t part = 0, size_t parts = 1) {
    jobpairs::Rig rig;
    ASSERT_TRUE(rig.start()) << rig.failure();
    if (const char* pinned = std::getenv("ZELVO_PAIRS_PAIR"); pinned && *pinned) {
        auto pairs = jobpairs::SPair::parseList(pinned);
        ASSERT_TRUE(pairs) << "not pairs of kinds the rig starts: " << pinned;
        for (jobpairs::SPair& pair : *pairs) EXPECT_EQ(rig.check(pair), "") << pair.text();
        return;
    }
    const int first = envInt("ZELVO_PAIRS_FIRST_SEED", 1), seeds = envInt("ZELVO_PAIRS_SEEDS", kCiSeeds);
    for (int seed = first; seed < first + seeds; ++seed) {
        std::vector<jobpairs::SPair> pairs = drawn(rig, seed);
        for (size_t i = part; i < pairs.size(); i += parts) {
            jobpairs::SPair& pair = pairs[i];
            const std::string fault = rig.check(pair);
            EXPECT_EQ(fault, "") << "seed " << seed << ", pair (ZELVO_PAIRS_PAIR=\"" << pair.text() << "\")";
        }
    }
}

// A round in which every kind of `among` meets one other.
Draw roundOf(const std::function<std::vector<EJobKind>(int seed)>& among) {
    return [among](jobpairs::Rig& rig, int seed) { return rig.draw(static_cast<uint64_t>(seed), false, among(seed)); };
}

}  // namespace

// The jobs on the model, the stored backups and the one import or export.
TEST(JobPairs, TwoHostsJobsRacedAtDrawnOffsetsEndInOneOfTheSerialOrders) {
    racePairs(roundOf([](int) { return kindsOf(EFamily::Model); }));
}

// The jobs on the staged firmware package (its imports from the web folder
// and the U disk, the chip upgrade), with one of the others drawn in: the
// imports share the one import or export with it (a seed draws which).
// Each round's pairs are split over two suites.
std::vector<EJobKind> stagedRound(int seed) {
    std::vector<EJobKind> kinds = kindsOf(EFamily::Staged), others;
    for (EJobKind kind : kindsOf(EFamily::Model))
        if (jobKind(kind).states & JobState_ImportExport) others.push_back(kind);
    kinds.push_back(others[static_cast<size_t>(seed) % others.size()]);
    return kinds;
}

TEST(JobPairsStaged, StagedFilesJobsRacedAtDrawnOffsetsEndInOneOfTheSerialOrders) {
    racePairs(roundOf(stagedRound), 0, 2);
}

TEST(JobPairsStagedMore, StagedFilesJobsRacedAtDrawnOffsetsEndInOneOfTheSerialOrders) {
    racePairs(roundOf(stagedRound), 1, 2);
}

// The jobs that take turns of their own: the receiving-card jobs (an import
// from the U disk, a send, a save and a delete of the device's files), a
// picture upload and a thumbnail read of the image library.
TEST(JobPairsRcv, ReceivingCardJobsRacedAtDrawnOffsetsEndInOneOfTheSerialOrders) {
    racePairs(roundOf([](int) { return kindsOf(EFamily::OwnTurns); }));
}

// The start-up load (the service started again, held before its load)
// against kinds a seed draws from all the others, each sent in its window:
// while the start is held, or at a drawn offset into the load it goes on
// to. A seed runs kStartupCiPairs pairs.
TEST(JobPairsStartup, AJobInTheStartupLoadsWindowEndsInOneOfTheSerialOrders) {
    racePairs([](jobpairs::Rig& rig, int seed) {
        return rig.drawWith(static_cast<uint64_t>(seed), EJobKind::StartupLoad,
                            static_cast<size_t>(envInt("ZELVO_PAIRS_STARTUP_PAIRS", kStartupCiPairs)));
    });
}
