// What one turn of a host connection runs: a bounded run of frames, only
// asks in an asking turn, and no command that adds to a backlog its sender's
// earlier work holds.
#include <gtest/gtest.h>

#include <vector>

#include "core/TcpFrameCutter.h"
#include "core/TcpTurnRules.h"

// A namespace of its own: the unity build joins every file of the folder.
namespace tcp_turn_rules_test {

using zelvo::BacklogSender;

namespace {

constexpr zelvo::EBacklog kKind = zelvo::EBacklog::QuickFiles;
// Command codes no host command uses, one learnt to queue work.
constexpr std::uint32_t kAsk = 0x7e0101, kWork = 0x7e0102;

std::vector<std::uint8_t> frameOf(std::uint32_t code) {
    std::vector<std::uint8_t> frame(16, 0);
    frame[0] = static_cast<std::uint8_t>(code >> 8);
    frame[1] = static_cast<std::uint8_t>(code >> 16);
    frame[2] = static_cast<std::uint8_t>(code);
    frame[3] = 16;
    return frame;
}

// A run of `code` that queued `bytes` for `sender`, as a host command's run does.
zelvo::BacklogCharge runOf(std::uint32_t code, const zelvo::BacklogSenderPtr& sender, std::size_t bytes) {
    zelvo::ScopedBacklogSender scope(sender);
    zelvo::ScopedBacklogCommand command(code);
    return zelvo::chargeBacklog(kKind, bytes);
}

}  // namespace

TEST(TcpTurnRules, OnlyACommandThatQueuedWorkWaitsForWhatItsSenderLeftPastTheHoldMark) {
    const auto host = BacklogSender::forConnection(0x7F0000F1);
    { zelvo::ScopedBacklogCommand ask(kAsk); }
    runOf(kWork, host, 1).release();
    ASSERT_TRUE(zelvo::frameOnlyAsks(frameOf(kAsk)));
    ASSERT_FALSE(zelvo::frameOnlyAsks(frameOf(kWork)));

    EXPECT_FALSE(zelvo::frameWaitsForBacklog(host.get(), frameOf(kWork))) << "nothing of its own waits";
    zelvo::BacklogCharge left = runOf(kWork, host, zelvo::kBacklogMarks[static_cast<int>(kKind)].hold + 1);
    EXPECT_TRUE(zelvo::frameWaitsForBacklog(host.get(), frameOf(kWork)));
    EXPECT_FALSE(zelvo::frameWaitsForBacklog(host.get(), frameOf(kAsk))) << "an ask is served whatever waits";
    EXPECT_FALSE(zelvo::frameWaitsForBacklog(nullptr, frameOf(kWork))) << "no sender, nothing charged";
    left.release();
    EXPECT_FALSE(zelvo::frameWaitsForBacklog(host.get(), frameOf(kWork)));
}

// A block read (01 00 00) of `block`, its header of 16 bytes or, with the
// long-header flag, 48; `flags` at byte 9.
std::vector<std::uint8_t> blockRead(std::uint16_t block, std::uint8_t flags = 0) {
    std::vector<std::uint8_t> frame = frameOf(zelvo::kBlockReadCommand);
    frame[9] = flags;
    frame.resize(((flags & 0x01) ? 48 : 16) + 26, 0);
    frame[frame.size() - 26 + 6] = static_cast<std::uint8_t>(block);
    frame[frame.size() - 26 + 7] = static_cast<std::uint8_t>(block >> 8);
    frame[3] = static_cast<std::uint8_t>(frame.size());
    return frame;
}

// Blocks no writer of ours queues work for.
constexpr std::uint16_t kWorkBlock = 0x7e77, kAskBlock = 0x7e78;

TEST(TcpTurnRules, ABlockReadCountsAsItsBlockSoOneBlocksWorkLeavesTheOtherReadsAsks) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> frame;
        std::uint32_t key;
    };
    std::vector<std::uint8_t> shortRead = blockRead(kWorkBlock);
    shortRead.resize(23);
    const Case cases[] = {
        {"block read", blockRead(kWorkBlock), zelvo::kBlockReadKeys | kWorkBlock},
        {"with the long header", blockRead(kWorkBlock, 0x01), zelvo::kBlockReadKeys | kWorkBlock},
        {"another block", blockRead(kAskBlock), zelvo::kBlockReadKeys | kAskBlock},
        {"a part of a split frame", blockRead(kWorkBlock, 0x80), zelvo::kBlockReadCommand},
        {"too short for its block", shortRead, zelvo::kBlockReadCommand},
        {"another command", frameOf(kWork), kWork},
    };
    for (const Case& c : cases) EXPECT_EQ(zelvo::backlogCommandKey(c.frame), c.key) << c.name;

    const auto host = BacklogSender::forConnection(0x7F0000F2);
    runOf(zelvo::backlogCommandKey(blockRead(kWorkBlock)), host, 1).release();
    EXPECT_FALSE(zelvo::frameOnlyAsks(blockRead(kWorkBlock)));
    EXPECT_FALSE(zelvo::frameOnlyAsks(blockRead(kWorkBlock, 0x01)));
    EXPECT_TRUE(zelvo::frameOnlyAsks(blockRead(kAskBlock))) << "the reads of other blocks stay asks";
    zelvo::BacklogCharge left =
        runOf(zelvo::backlogCommandKey(blockRead(kWorkBlock)), host, zelvo::kBacklogMarks[static_cast<int>(kKind)].hold + 1);
    EXPECT_TRUE(zelvo::frameWaitsForBacklog(host.get(), blockRead(kWorkBlock)));
    EXPECT_FALSE(zelvo::frameWaitsForBacklog(host.get(), blockRead(kAskBlock)));
}

TEST(TcpTurnRules, ATurnRunsItsFirstFrameAndThenABoundedRunOfFramesOfItsKind) {
    { zelvo::ScopedBacklogCommand ask(kAsk); }
    runOf(kWork, BacklogSender::forConnection(0x7F0000F2), 1).release();
    constexpr std::int64_t kEnds = 1'000'000'000;
    struct Case {
        const char* name;
        std::size_t ran;
        std::int64_t nowNs;
        bool asking;
        std::uint32_t next;
        bool stops;
    };
    const Case cases[] = {
        {"the first frame, past the time", 0, kEnds + 1, false, kWork, false},
        {"the first frame of an asking turn queues work", 0, kEnds, true, kWork, false},
        {"within its bounds", 5, kEnds - 1, false, kWork, false},
        {"its frames run out", zelvo::kTcpFramesPerTurn, kEnds - 1, false, kAsk, true},
        {"one frame short of them", zelvo::kTcpFramesPerTurn - 1, kEnds - 1, false, kAsk, false},
        {"its time ran out", 1, kEnds, false, kAsk, true},
        {"an asking turn meets work", 1, kEnds - 1, true, kWork, true},
        {"an asking turn meets an ask", 1, kEnds - 1, true, kAsk, false},
    };
    for (const Case& k : cases) {
        STcpClientContext c;
        c.turnFrames = k.ran;
        c.turnEndsNs = kEnds;
        c.askingTurn = k.asking;
        EXPECT_EQ(zelvo::turnStopsBefore(c, k.nowNs, frameOf(k.next)), k.stops) << k.name;
    }
}

}  // namespace tcp_turn_rules_test
