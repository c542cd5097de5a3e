#pragma once
// The contexts of the host port's connections: the live ones by handle, the
// closing ones (their peer is gone; the frames it sent before still run) and
// the retired ones, which wait to be freed with their buffered events on the
// loop thread. A context leaves the live map once, closing or retired, and a
// closing one is retired once its frames ran. What other threads look up
// goes out as snapshots.
// Thread-safety: none of its own: the loop's map mutex guards every call.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/STcpClientContext.h"
#include "core/TcpAdmission.h"
#include "core/TcpAnswerStreams.h"

namespace zelvo {

class TcpClientMap {
public:
    using Context = std::unique_ptr<STcpClientContext>;

    // Adds a context; one already under its handle is retired (true then).
    bool add(Context context);
    STcpClientContext* find(TcpClientHandle handle) const;
    // Whether `context` is the one the map holds for its handle.
    bool isLive(const STcpClientContext& context) const;
    std::size_t size() const { return m_live.size(); }
    std::optional<STcpClientContext> snapshotOf(TcpClientHandle handle) const;
    // The first usable connection whose peer is `peerId`, or kNoTcpClient.
    TcpClientHandle firstUsableOf(int peerId) const;
    // The first connection whose peer is `peerId`, usable or not.
    std::optional<STcpClientContext> firstOf(int peerId) const;
    std::vector<STcpClientContext> activeUploads() const;
    bool anyUnusable() const;
    // The live connections of `address` (dotted text) as the admission
    // counts them: those that ended, are unusable or whose peer closed
    // before the loop read the close are on their way out (core/TcpPeerClose.h).
    STcpAddressPlaces placesOf(const std::string& address) const;
    // Every live connection counted so.
    STcpAddressPlaces placesInAll() const;
    // Why a long answer could not start on `handle` now, or null: the
    // connection is gone or unusable. (How many wait is bounded where its
    // frames run: tcpStreamsHoldFrames.)
    const char* answerStreamRefusal(TcpClientHandle handle) const;
    // The long answers waiting over the usable connections, those that work
    // queued for them will start included; at `bound` or
    // past it, those of connections whose peers have just closed count no
    // more (the loop not there yet: their answers will never go).
    STcpStreamsInAll streamsInAll(std::size_t bound) const;
    // Calls `visit` with each live context, in the order of their handles.
    template <typename F>
    void forEach(F&& visit) const {
        for (const auto& entry : m_live) visit(*entry.second);
    }

    // The live context of `handle` (if any) leaves, to be freed.
    void retire(TcpClientHandle handle);
    // Every unusable live context leaves, to be freed; how many did.
    std::size_t retireUnusable();
    // The peer of `handle` is gone: its context leaves the live map, kept
    // closing while its frames run when it has some and fewer than
    // `maxClosing` are, else to be freed. True when kept; false too when it
    // had left already.
    bool close(TcpClientHandle handle, bool hasFrames, std::size_t maxClosing);
    // A closing context ran its last frame: to be freed. False when it was
    // not closing.
    bool retireClosing(const STcpClientContext& context);
    const std::vector<Context>& closing() const { return m_closing; }
    // Contexts wait to be freed, or to finish closing.
    bool hasLeftovers() const { return !m_retired.empty() || !m_closing.empty(); }
    std::vector<Context> takeRetired();
    // Every context, live, closing or retired: the loop ends.
    std::vector<Context> takeAll();

private:
    std::map<TcpClientHandle, Context> m_live;
    std::vector<Context> m_closing;
    std::vector<Context> m_retired;
};

}  // namespace zelvo
