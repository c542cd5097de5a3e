// The look past a paused connection's buffer: the host's stream from where
// the cut stands (the buffer's unfinished piece, the buffered event, the
// socket) is looked through, never taken, and only heartbeats no earlier
// look answered are answered; looks are spaced and share one budget.
#include <gtest/gtest.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "core/HeartbeatAnswers.h"
#include "core/TcpAheadScan.h"
#include "core/TcpLookAhead.h"
#include "tests/support/HostStreamBytes.h"
#include "tests/support/LoopbackConnection.h"

// A namespace of its own: the unity build joins every file of the folder.
namespace tcp_look_ahead_test {

namespace {

using Bytes = zelvotest::hoststream::Bytes;
using zelvotest::hoststream::frame;
using zelvotest::hoststream::heartbeat;
using zelvotest::hoststream::joined;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kStart = 10'000 * kMs;

// A paused connection: its buffer holds `waiting` frames and the start of
// a piece, its buffered event `taken`, its socket `queued` (sent by the host).
struct PausedConnection : zelvotest::BufferedLoopbackConnection {
    STcpClientContext c;

    PausedConnection(const Bytes& waiting, const Bytes& start, const Bytes& taken, const Bytes& queued) {
        c.bev = bev;
        c.readsPaused = true;
        c.buffer.resize(STcpClientContext::kReceiveBufferSize);
        const Bytes both = joined({waiting, start});
        std::copy(both.begin(), both.end(), c.buffer.begin());
        c.cutEnd = waiting.size();
        c.writePos = both.size();
        if (!bev) return;
        this->taken(taken);
        EXPECT_TRUE(sendFromHost(queued));
    }
    // What the socket still holds, peeked.
    Bytes queuedBytes() const {
        Bytes got(1 << 20);
        const ssize_t n = ::recv(link.served, got.data(), got.size(), MSG_PEEK | MSG_DONTWAIT);
        got.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        return got;
    }
};

}  // namespace

TEST(TcpLookAhead, HeartbeatsPastTheBufferAreFoundWhereverTheStreamHoldsThemAndNothingIsTaken) {
    const Bytes waiting = joined({frame(20, 0xA1), frame(300, 0xB2)});
    const Bytes whole = frame(100, 0x11);
    const Bytes start(whole.begin(), whole.begin() + 40), rest(whole.begin() + 40, whole.end());
    const Bytes beat = heartbeat();
    const Bytes beatHead(beat.begin(), beat.begin() + 3), beatTail(beat.begin() + 3, beat.end());
    struct Case {
        const char* name;
        Bytes start, taken, queued;
        std::size_t skipOwed, answeredBefore;
        std::size_t heartbeats;
    };
    const Case cases[] = {
        {"nothing past the buffer", {}, {}, {}, 0, 0, 0},
        {"a frame's rest and two heartbeats in the socket", start, {}, joined({rest, beat, beat}), 0, 0, 2},
        {"in the buffered event and the socket", start, joined({rest, beat}), joined({beat, frame(16)}), 0, 0, 2},
        {"one split between the buffered event and the socket", {}, joined({beat, beatHead}), joined({beatTail, beat}),
         0, 0, 3},
        {"a start of one in the buffer", beatHead, {}, joined({beatTail, whole}), 0, 0, 1},
        {"behind the rest of a stale piece", {}, {}, joined({beat, beat, beat, beat, beat, beat, beat}), 48, 0, 1},
        {"some answered by an earlier look", start, {}, joined({rest, beat, beat, beat}), 0, 2, 1},
        {"a frame's start only", start, {}, rest, 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PausedConnection paused(waiting, k.start, k.taken, k.queued);
        ASSERT_NE(paused.bev, nullptr);
        paused.c.skipOwed = k.skipOwed;
        paused.c.heartbeatsAhead = k.answeredBefore;

        std::vector<std::uint8_t> scratch;
        const auto ahead = zelvo::copyStreamAhead(paused.c, scratch);
        EXPECT_TRUE(Bytes(ahead.begin(), ahead.end()) == joined({k.start, k.taken, k.queued}));

        zelvo::TcpLookAhead looks;
        const auto look = looks.look(paused.c, kStart);
        EXPECT_EQ(look.waitNs, 0);
        EXPECT_EQ(look.heartbeats, k.heartbeats);
        EXPECT_EQ(paused.c.lastAheadLookNs, kStart);
        EXPECT_EQ(paused.c.heartbeatsAhead, k.answeredBefore + k.heartbeats);
        // Looked at, not taken.
        zelvo::TcpLookAhead::endLooks(paused.c);
        EXPECT_TRUE(paused.queuedBytes() == k.queued);
        EXPECT_EQ(evbuffer_get_length(bufferevent_get_input(paused.bev)), k.taken.size());
        EXPECT_EQ(paused.c.writePos - paused.c.cutEnd, k.start.size());
    }
}

TEST(TcpLookAhead, ALookComesNoSoonerThanItsSpacingAndTheBudgetOfEveryLookAllow) {
    const Bytes beat = heartbeat();
    PausedConnection one({}, {}, {}, beat);
    ASSERT_NE(one.bev, nullptr);
    zelvo::TcpLookAhead looks;
    EXPECT_EQ(looks.look(one.c, kStart).heartbeats, 1u);

    // Too soon: nothing looked at, and the wait says when.
    ASSERT_TRUE(one.sendFromHost(beat));
    auto look = looks.look(one.c, kStart + 5 * kMs);
    EXPECT_EQ(look.waitNs, zelvo::kAheadLookNs - 5 * kMs);
    EXPECT_EQ(look.heartbeats, 0u);
    EXPECT_EQ(one.c.lastAheadLookNs, kStart);
    look = looks.look(one.c, kStart + zelvo::kAheadLookNs);
    EXPECT_EQ(look.waitNs, 0);
    EXPECT_EQ(look.heartbeats, 1u) << "only the one sent since";

    // A connection whose buffered event holds more than the burst spends the
    // budget: the next look, of any connection, waits until it is paid back.
    const Bytes lots(2 * static_cast<std::size_t>(zelvo::kAheadLookBurstBytes), 0x55);
    PausedConnection big({}, {}, joined({beat, lots}), {});
    PausedConnection other({}, {}, {}, beat);
    ASSERT_NE(big.bev, nullptr);
    ASSERT_NE(other.bev, nullptr);
    const std::int64_t later = kStart + 5'000 * kMs;
    EXPECT_EQ(looks.look(big.c, later).heartbeats, 1u);
    look = looks.look(other.c, later);
    EXPECT_GT(look.waitNs, 0);
    EXPECT_EQ(look.heartbeats, 0u);
    look = looks.look(other.c, later + look.waitNs);
    EXPECT_EQ(look.waitNs, 0);
    EXPECT_EQ(look.heartbeats, 1u);
}

TEST(TcpAheadScan, AStreamWalkedInAnyPiecesCountsTheHeartbeatsOfOneWalkOverItAll) {
    // Streams of every kind of piece, a heartbeat split anywhere, the rest of
    // a stale piece first, a bad length that ends the count: fed in pieces
    // cut at drawn places, the count equals the frame cutter's over the whole.
    std::mt19937 draw(1129);
    const Bytes kinds[] = {heartbeat(), frame(16), frame(300, 0x99), zelvotest::hoststream::skipBlock(), frame(16384)};
    for (int round = 0; round < 200; ++round) {
        Bytes stream;
        const std::size_t pieces = draw() % 12;
        for (std::size_t i = 0; i < pieces; ++i) {
            const Bytes& piece = kinds[draw() % std::size(kinds)];
            stream.insert(stream.end(), piece.begin(), piece.end());
        }
        if (draw() % 8 == 0) stream.insert(stream.end(), {0x01, 0x02, 0x03, 0x01, 0x00});  // length 1: framing lost
        if (draw() % 4 == 0) stream.insert(stream.end(), {0x99, 0x99, 0x00});                 // a heartbeat's start
        const std::size_t skip = draw() % 3 == 0 ? draw() % 40 : 0;
        zelvo::TcpAheadScan scan(skip);
        std::size_t counted = 0;
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + draw() % 700);
            counted += scan.feed(std::span<const std::uint8_t>(stream.data() + at, n));
            at += n;
        }
        ASSERT_EQ(counted, zelvo::countHeartbeatsAhead(stream, skip)) << "round " << round;
    }
}

TEST(TcpLookAhead, LooksAtManyFullSocketsCostWhatEachHostSentAnewAndKeepAnsweringItsHeartbeats) {
    // Many paused connections whose sockets stay full of frames: after the
    // first look of each, a look costs the heartbeat its host sent since, so
    // one a spacing for every connection fits in the budget of them all.
    constexpr std::size_t kConnections = 24;
    const Bytes full = joined({frame(16384), frame(16384), frame(16384)});
    std::vector<std::unique_ptr<PausedConnection>> paused;
    for (std::size_t i = 0; i < kConnections; ++i) {
        paused.push_back(std::make_unique<PausedConnection>(Bytes{}, Bytes{}, Bytes{}, full));
        ASSERT_NE(paused.back()->bev, nullptr);
    }
    static_assert(kConnections * 3 * 16384 * 1'000'000'000LL / zelvo::kAheadLookNs > zelvo::kAheadLookBytesPerSecond);
    zelvo::TcpLookAhead looks;
    std::int64_t now = kStart;
    for (auto& each : paused) {
        now += 100 * kMs;  // the budget refilled
        EXPECT_EQ(looks.look(each->c, now).heartbeats, 0u);
    }
    now += 2'000 * kMs;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        now += zelvo::kAheadLookNs;
        for (auto& each : paused) {
            ASSERT_TRUE(each->sendFromHost(heartbeat()));
            const auto look = looks.look(each->c, now);
            EXPECT_EQ(look.waitNs, 0) << "the budget spent on bytes looked at before";
            EXPECT_EQ(look.heartbeats, 1u);
            EXPECT_EQ(look.looked, heartbeat().size());
        }
    }
    for (auto& each : paused) {
        zelvo::TcpLookAhead::endLooks(each->c);
        EXPECT_EQ(each->queuedBytes().size(), full.size() + 5 * heartbeat().size()) << "looked at, not taken";
    }
}

}  // namespace tcp_look_ahead_test
