// Two hosts' jobs that share state take turns: pairs of the device's job
// kinds (device/JobTurn.h kJobKinds, as tests/support/JobPairs.h starts
// them) raced on the running service at drawn offsets into each other's
// held parts end in one of the two serial orders, each host reading its own
// job's truth, and the turn's marks show no job taking a state another
// holds. CI runs kCiSeeds seeds, each a round in which every kind the rig
// starts meets one other; ZELVO_PAIRS_SEEDS / ZELVO_PAIRS_FIRST_SEED run
// more, ZELVO_PAIRS_PAIR="<first>,<second>,<offset ms>[,behind]" runs one
// pair (the failure prints it); bench_job_pairs runs many and shrinks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include "tests/support/JobPairs.h"

namespace {

constexpr int kCiSeeds = 1;

int envInt(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::atoi(text) : fallback;
}

}  // namespace

// Every kind of the registry is started by the rig or left out for a reason
// it gives, and a pair naming a kind left out is not parsed (it has no
// starter): a kind the registry gains fails here until the rig knows it.
TEST(JobPairsRig, EveryKindOfTheRegistryIsStartedOrLeftOutWithItsReason) {
    std::multiset<EJobKind> known;
    for (const jobpairs::SRigKind& k : jobpairs::kRigKinds) {
        known.insert(k.kind);
        if (k.leftOut) {
            SCOPED_TRACE(jobKind(k.kind).name);
            EXPECT_NE(std::string(k.leftOut), "");
            const std::string named = std::string(jobKind(k.kind).name) + ",manual backup,0";
            EXPECT_FALSE(jobpairs::SPair::parse(named)) << named;
        }
    }
    for (const SJobKind& k : kJobKinds) EXPECT_EQ(known.count(k.kind), 1u) << k.name;
    EXPECT_GE(jobpairs::pairKinds().size(), 2u);
    const auto pair = jobpairs::SPair::parse("backup import,export,120,behind");
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->text(), "backup import,export,120,behind");
}

TEST(JobPairs, TwoHostsJobsRacedAtDrawnOffsetsEndInOneOfTheSerialOrders) {
    jobpairs::Rig rig;
    ASSERT_TRUE(rig.start()) << rig.failure();
    if (const char* pinned = std::getenv("ZELVO_PAIRS_PAIR"); pinned && *pinned) {
        auto pair = jobpairs::SPair::parse(pinned);
        ASSERT_TRUE(pair) << "not a pair of kinds the rig starts: " << pinned;
        EXPECT_EQ(rig.check(*pair), "") << pair->text();
        return;
    }
    const int first = envInt("ZELVO_PAIRS_FIRST_SEED", 1), seeds = envInt("ZELVO_PAIRS_SEEDS", kCiSeeds);
    for (int seed = first; seed < first + seeds; ++seed) {
        for (jobpairs::SPair& pair : rig.draw(static_cast<uint64_t>(seed), false)) {
            const std::string fault = rig.check(pair);
            EXPECT_EQ(fault, "") << "seed " << seed << ", pair (ZELVO_PAIRS_PAIR=\"" << pair.text() << "\")";
        }
    }
}
