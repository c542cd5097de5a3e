// The host port's contexts: lookups see only live connections, and each
// context leaves the live map once, closing or retired, and is handed back
// for freeing exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/TcpClientMap.h"

// A namespace of its own: the unity build joins every file of the folder.
namespace tcp_client_map_test {

using zelvo::TcpClientMap;

namespace {

TcpClientMap::Context contextOf(TcpClientHandle handle, int peerId = kTcpPeerHost, bool usable = true,
                                bool uploads = false) {
    auto context = std::make_unique<STcpClientContext>();
    context->handle = handle;
    context->peerId = peerId;
    context->usable = usable;
    context->activeUploadData = uploads;
    context->name = "10.0.0." + std::to_string(handle);
    context->buffer.resize(16);
    return context;
}

std::vector<TcpClientHandle> handlesOf(const std::vector<TcpClientMap::Context>& contexts) {
    std::vector<TcpClientHandle> handles;
    for (const auto& context : contexts) handles.push_back(context->handle);
    std::sort(handles.begin(), handles.end());
    return handles;
}

}  // namespace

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
    EXPECT_EQ(map.firstUsableOf(kTcpPeerPreviewBoard), kNoTcpClient);
    EXPECT_EQ(map.retireUnusable(), 1u);
    EXPECT_FALSE(map.firstOf(kTcpPeerPreviewBoard));
    EXPECT_FALSE(map.anyUnusable());
    EXPECT_EQ(map.size(), 3u);
}

TEST(TcpClientMap, EachContextLeavesOnceAndIsHandedBackForFreeingOnce) {
    TcpClientMap map;
    for (TcpClientHandle h = 1; h <= 6; ++h) EXPECT_FALSE(map.add(contextOf(h)));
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

    map.retire(1);
    map.retire(1);
    map.retire(99);
    // A gone peer's context stays closing while it has frames, within the bound.
    constexpr std::size_t kMaxClosing = 2;
    EXPECT_TRUE(map.close(2, true, kMaxClosing));
    EXPECT_FALSE(map.close(3, false, kMaxClosing)) << "nothing left to run";
    EXPECT_TRUE(map.close(4, true, kMaxClosing));
    EXPECT_FALSE(map.close(5, true, kMaxClosing)) << "past the bound";
    EXPECT_FALSE(map.close(2, true, kMaxClosing)) << "gone already";
    EXPECT_EQ(map.size(), 2u);
    ASSERT_EQ(map.closing().size(), 2u);
    EXPECT_FALSE(map.find(2));

    const STcpClientContext& closing2 = *map.closing()[0];
    EXPECT_TRUE(map.retireClosing(closing2));
    EXPECT_FALSE(map.retireClosing(*map.find(6))) << "a live context is not closing";
    EXPECT_EQ(map.closing().size(), 1u);

    EXPECT_EQ(handlesOf(map.takeRetired()), (std::vector<TcpClientHandle>{1, 2, 3, 5, 7}));
    EXPECT_TRUE(map.takeRetired().empty());
    EXPECT_TRUE(map.hasLeftovers()) << "one still closing";
    EXPECT_EQ(handlesOf(map.takeAll()), (std::vector<TcpClientHandle>{4, 6, 7}));
    EXPECT_FALSE(map.hasLeftovers());
    EXPECT_EQ(map.size(), 0u);
}

}  // namespace tcp_client_map_test
