// What a host connection's peer sent that the loop had not read when the
// connection ended: a gone peer's bytes are kept, in order, within one bound
// over every closing connection, and follow through its buffer; an ended
// connection that closes drops what is left.
#include <gtest/gtest.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "core/TcpReceiveBuffer.h"
#include "core/TcpUnreadInput.h"
#include "tests/support/HostStreamBytes.h"
#include "tests/support/LoopbackConnection.h"

// A namespace of its own: the unity build joins every file of the folder.
namespace tcp_unread_input_test {

namespace {

using Bytes = zelvotest::hoststream::Bytes;
using zelvotest::hoststream::frame;
using zelvotest::hoststream::heartbeat;
using zelvotest::hoststream::joined;

Bytes counting(std::size_t size, std::uint8_t first) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i * 7);
    return bytes;
}

// A connection whose host sent `taken` (in its buffered event) and `queued`
// (still in its socket), then went.
struct GoneConnection : zelvotest::BufferedLoopbackConnection {
    STcpClientContext c;

    GoneConnection(const Bytes& taken, const Bytes& queued) {
        c.bev = bev;
        c.buffer.resize(STcpClientContext::kReceiveBufferSize);
        if (!bev) return;
        this->taken(taken);
        EXPECT_TRUE(sendFromHost(queued));
        link.closeHost();
        link.endArrived();
    }
};

}  // namespace

TEST(TcpUnreadInput, AGonePeersBytesAreKeptInOrderWithinTheBoundOverEveryClosingConnection) {
    const Bytes taken = counting(3000, 1), queued = counting(40'000, 2);
    const Bytes all = joined({taken, queued});
    struct Case {
        const char* name;
        std::size_t limit, heldByOthers;
        std::size_t kept;
    };
    const Case cases[] = {
        {"room for all", 1 << 20, 0, all.size()},
        {"room for all, exactly", all.size(), 0, all.size()},
        {"room for part of the buffered event", 1000, 0, 1000},
        {"room for part of the socket", 10'000, 0, 10'000},
        {"room taken by the others", 50'000, 45'000, 5'000},
        {"no room", 50'000, 50'000, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        zelvo::TcpClosingUnread closing(k.limit);
        GoneConnection other(counting(k.heldByOthers, 9), {});
        ASSERT_EQ(closing.take(other.c), 0u);
        ASSERT_EQ(closing.held(), k.heldByOthers);

        GoneConnection gone(taken, queued);
        ASSERT_NE(gone.bev, nullptr);
        EXPECT_EQ(closing.take(gone.c), all.size() - k.kept) << "the bytes dropped";
        EXPECT_TRUE(gone.c.unread == Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k.kept)));
        EXPECT_EQ(gone.c.unreadPos, 0u);
        EXPECT_EQ(closing.held(), k.heldByOthers + k.kept);
        // Nothing is left to read: what did not fit was read and dropped.
        EXPECT_FALSE(zelvo::hasUnreadTcpInput(gone.bev));

        closing.drop(gone.c);
        EXPECT_TRUE(gone.c.unread.empty());
        EXPECT_EQ(closing.held(), k.heldByOthers);
        closing.drop(other.c);
        EXPECT_EQ(closing.held(), 0u);
    }
    zelvo::TcpClosingUnread closing(100);
    STcpClientContext noSocket;
    EXPECT_EQ(closing.take(noSocket), 0u);
}

TEST(TcpUnreadInput, AGonePeersBytesFollowThroughItsBufferAndEveryFrameRunsInOrder) {
    std::vector<Bytes> frames = {frame(16000, 0xF0)};
    Bytes stream;
    for (std::uint8_t i = 0; i < 8; ++i) {
        frames.push_back(frame(i % 2 ? 16384 : 700, i));
        stream = joined({stream, frames.back(), heartbeat()});
    }
    // More than the buffer holds, behind a frame already in it, ending in a
    // frame never finished.
    stream = joined({stream, frame(500, 0xEE, 30)});
    GoneConnection gone({}, stream);
    STcpClientContext& c = gone.c;
    std::copy(frames[0].begin(), frames[0].end(), c.buffer.begin());
    c.cutEnd = c.writePos = frames[0].size();
    zelvo::TcpClosingUnread closing(1 << 20);
    ASSERT_EQ(closing.take(c), 0u);

    Bytes ran;
    std::size_t cuts = 0;
    const auto cut = [&] {
        ++cuts;
        return !zelvo::cutReceivedInput(c).framingLost;
    };
    // As the loop runs a closing connection: refill, run its frames, again.
    for (int turn = 0; turn < 40 && closing.held() > 0; ++turn) {
        closing.refill(c, cut);
        ran = joined({ran, Bytes(c.buffer.begin(), c.buffer.begin() + static_cast<std::ptrdiff_t>(c.cutEnd))});
        zelvo::dropRunFrames(c, c.cutEnd);
    }
    EXPECT_EQ(closing.held(), 0u);
    EXPECT_TRUE(c.unread.empty());
    EXPECT_GT(cuts, 1u) << "the stream came through the buffer in more than one piece";
    EXPECT_EQ(c.writePos, c.cutEnd) << "the frame never finished went";
    Bytes expected;
    for (const Bytes& f : frames) expected = joined({expected, f});
    EXPECT_TRUE(ran == expected) << ran.size() << " bytes ran, " << expected.size() << " sent";

    // A cut that lost the framing stops the refill where it stands.
    GoneConnection lost({}, joined({frame(20, 1), frame(3, 2), frame(40, 3)}));
    lost.c.buffer.resize(30);
    ASSERT_EQ(closing.take(lost.c), 0u);
    closing.refill(lost.c, [] { return false; });
    EXPECT_EQ(lost.c.unreadPos, 30u);
    EXPECT_EQ(closing.held(), lost.c.unread.size()) << "kept until the loop drops them";
}

TEST(TcpUnreadInput, AnEndedConnectionDropsWhatItsSocketHoldsUpToABound) {
    struct Case {
        std::size_t sent, most, dropped;
    };
    const Case cases[] = {{0, 4096, 0}, {100, 4096, 100}, {10'000, 4096, 4096}, {10'000, 5000, 5000},
                          {10'000, 1 << 20, 10'000}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.sent) + " sent, " + std::to_string(k.most) + " at most");
        zelvotest::LoopbackConnection link;
        const Bytes bytes = counting(k.sent, 3);
        if (k.sent > 0) {
            ASSERT_EQ(::send(link.host, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
            ASSERT_TRUE(link.bytesArrived(static_cast<int>(k.sent)));
        }
        EXPECT_EQ(zelvo::discardSocketInput(link.served, k.most), k.dropped);
        EXPECT_EQ(link.bytesArrived(static_cast<int>(k.sent - k.dropped)), true);
    }
}

}  // namespace tcp_unread_input_test
