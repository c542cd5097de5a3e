// Long answers on a host connection: framed one after the other as the
// output drains, never past the high mark, no more than it a turn.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/TcpAnswerStreams.h"

// A namespace of its own: the unity build joins every file of the folder.
namespace tcp_answer_streams_test {

using zelvo::ETcpWrite;
using zelvo::kTcpStreamHighMark;
using zelvo::kTcpStreamLowMark;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Streams = std::deque<std::unique_ptr<ITcpAnswerStream>>;

// An answer of `total` bytes of `fill`, in frames of `frameSize` (at least one a call).
class Answer : public ITcpAnswerStream {
public:
    Answer(std::uint8_t fill, std::size_t total, std::size_t frameSize = 1000)
        : m_fill(fill), m_left(total), m_frameSize(frameSize) {}
    bool produce(Bytes& out, std::size_t budget) override {
        std::size_t made = 0;
        do {
            const std::size_t n = std::min(m_frameSize, m_left);
            out.insert(out.end(), n, m_fill);
            made += n;
            m_left -= n;
        } while (m_left > 0 && made + m_frameSize <= budget);
        return m_left > 0;
    }

private:
    std::uint8_t m_fill;
    std::size_t m_left;
    std::size_t m_frameSize;
};

// A socket that sends `takes` bytes of each write at once; the rest waits.
struct Output : zelvo::ITcpAnswerOutput {
    std::size_t takes = 0;
    std::size_t pending = 0;
    Bytes sent;  // what was written, in order
    std::size_t writesBeforeFailing = SIZE_MAX;
    ETcpWrite failure = ETcpWrite::Failed;
    int laterPumps = 0;

    std::size_t unsent() override { return pending; }
    ETcpWrite write(std::span<const std::uint8_t> bytes, std::size_t& left) override {
        if (writesBeforeFailing-- == 0) return failure;
        sent.insert(sent.end(), bytes.begin(), bytes.end());
        pending += bytes.size() - std::min(takes, bytes.size());
        left = pending;
        return ETcpWrite::Written;
    }
    void pumpLater() override { ++laterPumps; }
};

ETcpWrite pump(Streams& streams, Output& output) {
    Bytes scratch;
    std::size_t pending = 0;
    return zelvo::pumpAnswerStreams(streams, output, scratch, pending);
}

}  // namespace

TEST(TcpAnswerStreams, AFastReaderGetsTheHighMarkATurnAndTheAnswersInTheirOrder) {
    Streams streams;
    streams.push_back(std::make_unique<Answer>(0xA1, 600 * 1000));
    streams.push_back(std::make_unique<Answer>(0xB2, 50 * 1000));
    Output output;
    output.takes = SIZE_MAX;
    std::size_t turns = 0;
    while (!streams.empty()) {
        const std::size_t before = output.sent.size();
        const int laterBefore = output.laterPumps;
        ASSERT_EQ(pump(streams, output), ETcpWrite::Written);
        ++turns;
        // Past the high mark by less than one piece, never more.
        EXPECT_LT(output.sent.size() - before, 2 * kTcpStreamHighMark) << turns;
        // Whatever is left comes on a later turn: no drain will call back.
        EXPECT_EQ(output.laterPumps - laterBefore, streams.empty() ? 0 : 1) << turns;
        ASSERT_LT(turns, 10u);
    }
    EXPECT_GE(turns, 3u) << "one turn framed the whole answer";
    ASSERT_EQ(output.sent.size(), 650u * 1000);
    EXPECT_TRUE(std::all_of(output.sent.begin(), output.sent.begin() + 600 * 1000, [](auto b) { return b == 0xA1; }));
    EXPECT_TRUE(std::all_of(output.sent.begin() + 600 * 1000, output.sent.end(), [](auto b) { return b == 0xB2; }));
}

TEST(TcpAnswerStreams, ASlowReaderHoldsNoMoreThanTheHighMarkAndTheDrainBringsTheRest) {
    Streams streams;
    streams.push_back(std::make_unique<Answer>(0xA1, 1000 * 1000));
    Output output;  // sends nothing at once
    ASSERT_EQ(pump(streams, output), ETcpWrite::Written);
    // A piece is at least one frame (1000 bytes here), however little room is left.
    EXPECT_LE(output.pending, kTcpStreamHighMark + 1000);
    EXPECT_GT(output.pending, kTcpStreamHighMark - 1000);
    EXPECT_EQ(output.laterPumps, 0) << "the drained output calls back";
    // Nothing more while it is full.
    const std::size_t full = output.sent.size();
    ASSERT_EQ(pump(streams, output), ETcpWrite::Written);
    EXPECT_EQ(output.sent.size(), full);
    // Drained to the low mark: topped up to the high mark again.
    output.pending = kTcpStreamLowMark;
    ASSERT_EQ(pump(streams, output), ETcpWrite::Written);
    EXPECT_LE(output.pending, kTcpStreamHighMark + 1000);
    EXPECT_GT(output.sent.size(), full + kTcpStreamHighMark - kTcpStreamLowMark - 1000);
    EXPECT_EQ(streams.size(), 1u);
}

TEST(TcpAnswerStreams, AWriteThatFailsEndsEveryAnswerOfTheConnection) {
    for (const ETcpWrite failure : {ETcpWrite::Failed, ETcpWrite::OverLimit}) {
        Streams streams;
        streams.push_back(std::make_unique<Answer>(0xA1, 300 * 1000));
        streams.push_back(std::make_unique<Answer>(0xB2, 300 * 1000));
        Output output;
        output.takes = SIZE_MAX;
        output.writesBeforeFailing = 1;
        output.failure = failure;
        EXPECT_EQ(pump(streams, output), failure);
        EXPECT_TRUE(streams.empty());
        EXPECT_EQ(output.laterPumps, 0);
    }
}

}  // namespace tcp_answer_streams_test
