// The host port's contexts: lookups see only live connections, and each
// context leaves the live map once, closing or retired, and is handed back
// for freeing exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/TcpClientMap.h"
#include "tests/support/LoopbackConnection.h"

// A namespace of its own: the unity build joins every file of the folder.
namespace tcp_client_map_test {

using zelvo::TcpClientMap;

namespace {

// Builds a context that no map owns yet. The name comes from the handle, so contexts differ in
// address unless a test overwrites it.
TcpClientMap::Context contextOf(TcpClientHandle handle, int peerId = kTcpPeerHost, bool usable = true,
                                bool uploads = false) {
    auto context = std::make_unique<STcpClientContext>();
    context->handle = handle;
    context->peerId = peerId;
    context->usable = usable;
    context->activeUploadData = uploads;
    context->name = "10.0.0." + std::to_string(handle);
    // Not empty, so that the snapshot test can tell a buffer left out from one that was empty all
    // along.
    context->buffer.resize(16);
    return context;
}

// Sorted, so a comparison checks which contexts came back and how often, not in what order.
std::vector<TcpClientHandle> handlesOf(const std::vector<TcpClientMap::Context>& contexts) {
    std::vector<TcpClientHandle> handles;
    for (const auto& context : contexts) handles.push_back(context->handle);
    std::sort(handles.begin(), handles.end());
    return handles;
}

// A long answer that never frames anything: only its place in the queue counts here.
struct QueuedAnswer final : ITcpAnswerStream {
    bool produce(std::vector<std::uint8_t>&, std::size_t) override { return false; }
};

// Adds answers already in the stream queue; those still to be started are set separately, through
// answersQueued.
void queueAnswers(STcpClientContext& context, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) context.streams.push_back(std::make_unique<QueuedAnswer>());
}

// A context whose buffered event sits on a loopback connection whose host
// closed it, the loop not there yet.
struct PeerClosed : zelvotest::BufferedLoopbackConnection {
    PeerClosed() {
        link.closeHost();
        link.endArrived();
    }
    // Lends the fixture's buffered event to the context. A test must set bev back to null before
    // the context is destroyed, since the event stays with the fixture, which may lend it again.
    TcpClientMap::Context context(TcpClientHandle handle, const std::string& name) {
        auto c = contextOf(handle);
        c->name = name;
        c->bev = bev;
        return c;
    }
};

}  // namespace

// Handles 1 and 2 hold places; 3, 4 and 5 are leaving, each for a different reason: ended,
// unusable, or closed by its host.
TEST(TcpClientMap, AnAddressHoldsAPlaceForEachLiveConnectionAndTheRestAreOnTheirWayOut) {
    PeerClosed closed;
    ASSERT_NE(closed.bev, nullptr);
    TcpClientMap map;
    const std::string address = "10.1.1.1";
    const auto add = [&](TcpClientHandle handle, bool ending, bool usable) {
        auto c = contextOf(handle, kTcpPeerHost, usable);
        c->name = address;
        c->ending = ending;
        map.add(std::move(c));
    };
    add(1, false, true);
    add(2, false, true);
    add(3, true, true);    // ended
    add(4, false, false);  // unusable
    // The test marks this one neither ending nor unusable: only its closed socket tells the map
    // that it is leaving.
    map.add(closed.context(5, address));
    map.add(contextOf(6));  // another address
    const zelvo::STcpAddressPlaces places = map.placesOf(address);
    EXPECT_EQ(places.held, 2u);
    EXPECT_EQ(places.leaving, 3u);
    EXPECT_EQ(map.placesOf("10.0.0.6").held, 1u);
    EXPECT_EQ(map.placesOf("10.9.9.9").held + map.placesOf("10.9.9.9").leaving, 0u);
    for (auto& c : map.takeAll()) c->bev = nullptr;  // the buffered event stays the fixture's
}

// A connection's next answer waits when its own answers, started and queued, reach 3, or when
// those of all open connections reach 6 and its own are no fewer than the mean. With 2, 2 and 2
// the total is 6 and the mean 2, so it waits; with 1, 3 and 3 the total is 7 and the mean above 2,
// so it goes on.
TEST(TcpClientMap, ALongAnswerWaitsPastTheBoundOfItsConnectionOrItsShareOfAll) {
    constexpr std::size_t kPerClient = 3, kInAll = 6;
    PeerClosed closed;
    ASSERT_NE(closed.bev, nullptr);
    struct Case {
        const char* name;
        std::size_t mine;
        std::vector<std::size_t> others;
        // Answers put on handle 3, which is unusable, and on handle 4, whose host closed it. Both
        // contexts are added in every case, even with no answers.
        std::size_t othersUnusable, peerClosed;
        bool holds;  // its next command that may start one waits
        // Answers that reads queued as work will start, not started yet:
        // its own, and each other connection's.
        std::size_t mineQueued = 0, othersQueued = 0;
    };
    const Case cases[] = {
        {"none waiting", 0, {}, 0, 0, false},
        {"room on both bounds", 2, {2}, 0, 0, false},
        {"its connection's bound", 3, {}, 0, 0, true},
        {"the bound of all, the mean share", 2, {2, 2}, 0, 0, true},
        {"the bound of all, a smaller share goes on", 1, {3, 3}, 0, 0, false},
        {"the bound of all, none of its own", 0, {3, 3}, 0, 0, false},
        {"unusable connections' answers do not count", 2, {}, 6, 0, false},
        {"at the bound, a closed peer's answers do not count", 2, {2}, 0, 2, false},
        {"at the bound, the open ones still over it", 2, {2, 2}, 0, 1, true},
        // A burst of reads while their worker is busy: each counts once queued.
        {"its connection's bound, reads still queued", 1, {}, 0, 0, true, 2},
        {"its connection's bound, all of them still queued", 0, {}, 0, 0, true, 3},
        {"below its bound with those queued", 0, {}, 0, 0, false, 2},
        {"the bound of all, the mean share still queued", 0, {0, 0}, 0, 0, true, 2, 2},
        {"the bound of all, a smaller share goes on", 1, {0, 0}, 0, 0, false, 0, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TcpClientMap map;
        auto mine = contextOf(1);
        queueAnswers(*mine, k.mine);
        mine->answersQueued = k.mineQueued;
        map.add(std::move(mine));
        // Starts above 3 and 4, which are used further down: adding a second context under a
        // handle would retire the first.
        TcpClientHandle handle = 10;
        for (std::size_t count : k.others) {
            auto other = contextOf(handle++);
            queueAnswers(*other, count);
            // Given to each of the others, so {0, 0} with 3 queued adds 6 to the total, not 3.
            other->answersQueued = k.othersQueued;
            map.add(std::move(other));
        }
        auto unusable = contextOf(3, kTcpPeerHost, false);
        queueAnswers(*unusable, k.othersUnusable);
        map.add(std::move(unusable));
        auto gone = closed.context(4, "10.0.0.4");
        queueAnswers(*gone, k.peerClosed);
        map.add(std::move(gone));
        // The connection's own started and queued answers are summed here, as its bound counts
        // both; the map supplies the figures over all connections.
        EXPECT_EQ(zelvo::tcpStreamsHoldFrames(k.mine + k.mineQueued, map.streamsInAll(kInAll), kPerClient, kInAll),
                  k.holds);
        // However many wait, one more is never refused: only a connection that is gone is.
        EXPECT_EQ(map.answerStreamRefusal(1), nullptr);
        // Handle 3 is in the map but unusable and 9 was never added; both get the same text.
        EXPECT_STREQ(map.answerStreamRefusal(3), "the connection is gone");
        EXPECT_STREQ(map.answerStreamRefusal(9), "the connection is gone");
        // The taken contexts live until the loop ends, so the event pointer is cleared before they
        // are destroyed and the next case can borrow the event again.
        for (auto& c : map.takeAll()) c->bev = nullptr;
    }
}

// Handle 2 is the unusable first of its peer, so the lookup for usable connections must pass over
// it to 3, while the plain one stops at 2.
TEST(TcpClientMap, PeersAreFoundAmongTheLiveConnectionsAndGoOutAsSnapshots) {
    TcpClientMap map;
    map.add(contextOf(1));
    map.add(contextOf(2, kTcpPeerPreviewBoard, false));
    map.add(contextOf(3, kTcpPeerPreviewBoard, true, true));
    map.add(contextOf(4, kTcpPeerImageLibrary, true, true));
    map.add(contextOf(5, kTcpPeerImageLibrary));

    struct Case {
        int peerId;
        TcpClientHandle firstUsable;
        std::optional<TcpClientHandle> first;  // usable or not
    };
    const Case cases[] = {
        {kTcpPeerHost, 1, 1},
        {kTcpPeerPreviewBoard, 3, 2},
        {kTcpPeerImageLibrary, 4, 4},
        {42, kNoTcpClient, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.peerId);
        EXPECT_EQ(map.firstUsableOf(k.peerId), k.firstUsable);
        const auto first = map.firstOf(k.peerId);
        // A missing peer becomes an empty optional, so id 42 goes through the same comparison as
        // the others.
        EXPECT_EQ(first ? std::optional(first->handle) : std::nullopt, k.first);
    }
    const auto uploads = map.activeUploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].handle, 3u);
    EXPECT_EQ(uploads[1].handle, 4u);

    const auto snapshot = map.snapshotOf(2);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->name, "10.0.0.2");
    EXPECT_FALSE(snapshot->usable);
    EXPECT_TRUE(snapshot->buffer.empty()) << "a snapshot carries no connection state";
    EXPECT_FALSE(map.snapshotOf(9));
    EXPECT_TRUE(map.anyUnusable());

    // Gone from the live map, a connection is found no more.
    map.retire(3);
    // Only the unusable handle 2 is left for this peer; retireUnusable then removes it, which
    // leaves 1, 4 and 5.
    EXPECT_EQ(map.firstUsableOf(kTcpPeerPreviewBoard), kNoTcpClient);
    EXPECT_EQ(map.retireUnusable(), 1u);
    EXPECT_FALSE(map.firstOf(kTcpPeerPreviewBoard));
    EXPECT_FALSE(map.anyUnusable());
    EXPECT_EQ(map.size(), 3u);
}

// A context goes from live to retired, either directly or by way of closing, and the map owns it
// until takeRetired or takeAll hands it over.
TEST(TcpClientMap, EachContextLeavesOnceAndIsHandedBackForFreeingOnce) {
    TcpClientMap map;
    for (TcpClientHandle h = 1; h <= 6; ++h) EXPECT_FALSE(map.add(contextOf(h)));
    // Still valid after the second add, because the map keeps the retired context; once
    // takeRetired has run below, it would dangle.
    STcpClientContext* first7 = nullptr;
    {
        auto context = contextOf(7);
        first7 = context.get();
        map.add(std::move(context));
    }
    EXPECT_TRUE(map.add(contextOf(7))) << "the older context under a handle is retired";
    EXPECT_FALSE(map.isLive(*first7));
    EXPECT_TRUE(map.isLive(*map.find(7)));
    EXPECT_TRUE(map.hasLeftovers());

    // A repeated or unknown handle changes nothing: 1 appears once in the list taken below, 99 not
    // at all.
    map.retire(1);
    map.retire(1);
    map.retire(99);
    // A gone peer's context stays closing while it has frames, within the bound.
    constexpr std::size_t kMaxClosing = 2;
    // True means the context went to closing, and 2 and 4 fill both slots. 3 has no frames and 5
    // finds no slot, so they go straight to the retired ones.
    EXPECT_TRUE(map.close(2, true, kMaxClosing));
    EXPECT_FALSE(map.close(3, false, kMaxClosing)) << "nothing left to run";
    EXPECT_TRUE(map.close(4, true, kMaxClosing));
    EXPECT_FALSE(map.close(5, true, kMaxClosing)) << "past the bound";
    EXPECT_FALSE(map.close(2, true, kMaxClosing)) << "gone already";
    // Of handles 1 to 7, only 6 and the newer 7 are still live.
    EXPECT_EQ(map.size(), 2u);
    ASSERT_EQ(map.closing().size(), 2u);
    EXPECT_FALSE(map.find(2));

    // Index 0 is the one closed first, so 4 is left closing once 2 is retired.
    const STcpClientContext& closing2 = *map.closing()[0];
    EXPECT_TRUE(map.retireClosing(closing2));
    EXPECT_FALSE(map.retireClosing(*map.find(6))) << "a live context is not closing";
    EXPECT_EQ(map.closing().size(), 1u);

    // The 7 here is the replaced context; its live successor comes out of takeAll, with 6 and the
    // still closing 4.
    EXPECT_EQ(handlesOf(map.takeRetired()), (std::vector<TcpClientHandle>{1, 2, 3, 5, 7}));
    EXPECT_TRUE(map.takeRetired().empty());
    EXPECT_TRUE(map.hasLeftovers()) << "one still closing";
    EXPECT_EQ(handlesOf(map.takeAll()), (std::vector<TcpClientHandle>{4, 6, 7}));
    EXPECT_FALSE(map.hasLeftovers());
    EXPECT_EQ(map.size(), 0u);
}

}  // namespace tcp_client_map_test
