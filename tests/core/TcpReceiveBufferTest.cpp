// The receive buffer of a host connection: what a read adds is cut behind
// the frames waiting, frames that ran leave the front, and a stalled piece
// goes with the rest the host still owes of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/HeartbeatAnswers.h"
#include "core/TcpReceiveBuffer.h"
#include "tests/support/HostStreamBytes.h"

// A namespace of its own: the unity build joins every file of the folder.
namespace tcp_receive_buffer_test {

using zelvo::SStaleDrop;

namespace {

using Bytes = zelvotest::hoststream::Bytes;
using zelvotest::hoststream::frame;
using zelvotest::hoststream::heartbeat;
using zelvotest::hoststream::joined;
using zelvotest::hoststream::skipBlock;

// A connection's buffer as the loop leaves it: `waiting` whole frames, then
// the start of a piece.
STcpClientContext connection(const Bytes& waiting = {}, const Bytes& partial = {},
                             std::size_t size = STcpClientContext::kReceiveBufferSize) {
    STcpClientContext c;
    c.buffer.resize(size);
    const Bytes both = joined({waiting, partial});
    std::copy(both.begin(), both.end(), c.buffer.begin());
    c.cutEnd = waiting.size();
    c.writePos = both.size();
    return c;
}

// As a read does: `bytes` land behind what the buffer holds.
void receive(STcpClientContext& c, const Bytes& bytes) {
    ASSERT_LE(c.writePos + bytes.size(), c.buffer.size());
    std::copy(bytes.begin(), bytes.end(), c.buffer.begin() + static_cast<std::ptrdiff_t>(c.writePos));
    c.writePos += bytes.size();
}

Bytes waitingFrames(const STcpClientContext& c) { return Bytes(c.buffer.begin(), c.buffer.begin() + c.cutEnd); }
Bytes uncut(const STcpClientContext& c) {
    return Bytes(c.buffer.begin() + c.cutEnd, c.buffer.begin() + c.writePos);
}

}  // namespace

TEST(TcpReceiveBuffer, AReadIsCutBehindTheFramesWaiting) {
    const Bytes a = frame(20, 0xA1), b = frame(30, 0xB2), waiting = frame(16, 0xC3);
    struct Case {
        const char* name;
        Bytes waiting, partial, read;
        std::size_t skipOwed, heartbeatsAhead;
        Bytes frames, rest;  // the frames waiting after the cut, and the uncut rest
        std::size_t heartbeats, skipLeft, aheadLeft;
    };
    const Case cases[] = {
        {"frames, heartbeats and a start", {}, {}, joined({a, heartbeat(), b, heartbeat(), heartbeat(), frame(40, 1, 10)}),
         0, 0, joined({a, b}), frame(40, 1, 10), 3, 0, 0},
        {"behind frames waiting", waiting, {}, joined({heartbeat(), a}), 0, 0, joined({waiting, a}), {}, 1, 0, 0},
        {"a start finished by the read", waiting, frame(30, 0xB2, 7), Bytes(b.begin() + 7, b.end()), 0, 0,
         joined({waiting, b}), {}, 0, 0, 0},
        {"a skipped block between frames", {}, {}, joined({a, skipBlock(), b}), 0, 0, joined({a, b}), {}, 0, 0, 0},
        {"the rest of a stale piece owed, longer than the read", waiting, {}, Bytes(50, 0x77), 80, 0, waiting, {}, 0,
         30, 0},
        {"the rest of a stale piece owed, then frames", {}, {}, joined({Bytes(50, 0x77), a, heartbeat()}), 50, 0, a,
         {}, 1, 0, 0},
        {"heartbeats answered ahead are not answered again", {}, {}, joined({heartbeat(), a, heartbeat(), heartbeat()}),
         0, 2, a, {}, 1, 0, 0},
        {"fewer heartbeats than were answered ahead", {}, {}, joined({heartbeat(), a}), 0, 3, a, {}, 0, 0, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        STcpClientContext c = connection(k.waiting, k.partial);
        c.skipOwed = k.skipOwed;
        c.heartbeatsAhead = k.heartbeatsAhead;
        receive(c, k.read);
        const zelvo::STcpInputCut cut = zelvo::cutReceivedInput(c);
        EXPECT_EQ(cut.heartbeats, k.heartbeats);
        EXPECT_FALSE(cut.framingLost);
        EXPECT_EQ(waitingFrames(c), k.frames);
        EXPECT_EQ(uncut(c), k.rest);
        EXPECT_EQ(c.skipOwed, k.skipLeft);
        EXPECT_EQ(c.heartbeatsAhead, k.aheadLeft);
    }
}

TEST(TcpReceiveBuffer, AStreamThatLostItsFramingKeepsTheFramesBeforeAndSaysWhere) {
    const Bytes a = frame(20, 0xA1);
    struct Case {
        const char* name;
        Bytes read;
        std::size_t bufferSize;
        std::size_t lost;
    };
    const Case cases[] = {
        {"a length below a frame's", joined({a, frame(10, 0x33, 16)}), STcpClientContext::kReceiveBufferSize, 10},
        {"a length above a frame's", joined({a, frame(16385, 0x33, 16)}), STcpClientContext::kReceiveBufferSize, 16385},
        // A buffer (of a closing connection, cut to its frames) full without a whole frame.
        {"a full buffer without a whole frame", frame(200, 0x33, 100), 100, 100},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        STcpClientContext c = connection({}, {}, k.bufferSize);
        receive(c, k.read);
        const zelvo::STcpInputCut cut = zelvo::cutReceivedInput(c);
        ASSERT_TRUE(cut.framingLost);
        EXPECT_EQ(*cut.framingLost, k.lost);
        EXPECT_EQ(waitingFrames(c), k.lost == 100 ? Bytes{} : a);
    }
}

TEST(TcpReceiveBuffer, FramesThatRanLeaveTheFrontAndTheRestStaysInOrder) {
    const Bytes a = frame(20, 0xA1), b = frame(30, 0xB2), start = frame(40, 0xC3, 9);
    STcpClientContext c = connection(joined({a, b}), start);
    zelvo::dropRunFrames(c, a.size());
    EXPECT_EQ(waitingFrames(c), b);
    EXPECT_EQ(uncut(c), start);
    zelvo::dropRunFrames(c, b.size());
    EXPECT_EQ(c.cutEnd, 0u);
    EXPECT_EQ(uncut(c), start);
}

TEST(TcpReceiveBuffer, AStalledPieceGoesAndTheRestItOwesIsSkippedNeverCut) {
    const Bytes waiting = frame(20, 0xA1), block = skipBlock();
    struct Case {
        const char* name;
        Bytes start;
        SStaleDrop::EKind kind;
        std::size_t skipOwed;
        std::size_t length;
    };
    const Case cases[] = {
        {"a frame's start", frame(100, 0x11, 30), SStaleDrop::EKind::RestSkipped, 70, 100},
        {"a skipped block's start", Bytes(block.begin(), block.begin() + 62), SStaleDrop::EKind::RestSkipped,
         200, 262},
        {"a heartbeat's start", Bytes{0x99, 0x99, 0x00}, SStaleDrop::EKind::LengthUnknown, 0, 0},
        {"too few bytes to tell a length", Bytes{0x02, 0x00, 0x01, 0x40}, SStaleDrop::EKind::LengthUnknown, 0, 0},
        {"a length outside the limits", frame(20000, 0x11, 30), SStaleDrop::EKind::BadLength, 0, 20000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        STcpClientContext c = connection(waiting, k.start);
        const SStaleDrop drop = zelvo::dropStalePiece(c);
        EXPECT_EQ(drop.kind, k.kind);
        EXPECT_EQ(drop.stalled, k.start.size());
        if (k.kind != SStaleDrop::EKind::LengthUnknown) EXPECT_EQ(drop.length, k.length);
        EXPECT_EQ(c.skipOwed, k.skipOwed);
        EXPECT_EQ(waitingFrames(c), waiting) << "the frames waiting went with it";
        EXPECT_TRUE(uncut(c).empty());
        if (k.kind != SStaleDrop::EKind::RestSkipped) continue;
        // The host goes on with the rest of the piece, then a frame: only the frame is cut.
        const Bytes next = frame(16, 0xD4);
        receive(c, joined({Bytes(k.skipOwed, 0x99), next}));
        const zelvo::STcpInputCut cut = zelvo::cutReceivedInput(c);
        EXPECT_EQ(cut.heartbeats, 0u);
        EXPECT_FALSE(cut.framingLost);
        EXPECT_EQ(waitingFrames(c), joined({waiting, next}));
    }
}

TEST(TcpReceiveBuffer, EverythingAGonePeerLeftUnreadFollowsThroughTheBufferAndRunsInOrder) {
    // More than the buffer holds: its frames wait behind those already in
    // it, and the start of a frame never finished goes at the end.
    std::vector<Bytes> frames;
    Bytes unread;
    for (std::uint8_t i = 0; i < 6; ++i) {
        frames.push_back(frame(i % 2 ? 16384 : 700, i));
        unread = joined({unread, frames.back(), heartbeat()});
    }
    unread = joined({unread, frame(500, 0xEE, 30)});
    const Bytes first = frame(16000, 0xF0);
    STcpClientContext c = connection(first);
    c.unread = unread;
    Bytes ran;
    // As the loop runs a closing connection: refill and cut, run its frames, again.
    for (int turn = 0; turn < 20; ++turn) {
        while (zelvo::refillFromUnread(c) > 0) ASSERT_FALSE(zelvo::cutReceivedInput(c).framingLost);
        if (c.unreadPos == c.unread.size()) break;
        ran = joined({ran, waitingFrames(c)});
        zelvo::dropRunFrames(c, c.cutEnd);
    }
    ASSERT_EQ(c.unreadPos, c.unread.size());
    zelvo::keepOnlyWaitingFrames(c);
    EXPECT_EQ(c.buffer.size(), c.cutEnd) << "the buffer keeps only the frames left to run";
    EXPECT_EQ(c.writePos, c.cutEnd) << "the unfinished frame went";
    ran = joined({ran, waitingFrames(c)});
    Bytes expected = first;
    for (const Bytes& f : frames) expected = joined({expected, f});
    EXPECT_TRUE(ran == expected) << ran.size() << " bytes ran, " << expected.size() << " sent";
    EXPECT_EQ(zelvo::refillFromUnread(c), 0u);
}

TEST(TcpReceiveBuffer, HeartbeatsAnsweredByALookAheadAreNotAnsweredAgainWhenTheCutReachesThem) {
    const Bytes a = frame(20, 0xA1);
    // Reads paused on a frame's start; past it the host sent the frame's
    // rest and two heartbeats, then one more.
    const Bytes whole = frame(100, 0x11);
    const Bytes start(whole.begin(), whole.begin() + 40);
    const Bytes stream = joined({Bytes(whole.begin() + 40, whole.end()), heartbeat(), heartbeat()});
    STcpClientContext c = connection(a, start);
    Bytes ahead = joined({start, stream});
    EXPECT_EQ(zelvo::freshHeartbeatsAhead(zelvo::countHeartbeatsAhead(ahead, c.skipOwed), c.heartbeatsAhead), 2u);
    ahead = joined({ahead, heartbeat()});
    EXPECT_EQ(zelvo::freshHeartbeatsAhead(zelvo::countHeartbeatsAhead(ahead, c.skipOwed), c.heartbeatsAhead), 1u)
        << "a later look answers only what came since";
    // Reads go on: the cut meets the three heartbeats, all answered already.
    receive(c, joined({stream, heartbeat()}));
    EXPECT_EQ(zelvo::cutReceivedInput(c).heartbeats, 0u);
    EXPECT_EQ(c.heartbeatsAhead, 0u);
    EXPECT_EQ(waitingFrames(c), joined({a, whole}));
}

}  // namespace tcp_receive_buffer_test
