/*
 * Keeps the host connections' contexts in three places: live by handle, closing while their frames
 * still run, and retired until someone takes them out. Contexts move from live to closing or
 * retired, and from closing to retired; no method here destroys one, so a pointer to it stays good
 * until takeRetired() or takeAll() hands it over. Lookups and counts go through the live ones
 * only, with poll() telling which peers have closed.
 */
#include "core/TcpClientMap.h"

#include <event2/bufferevent.h>

#include <poll.h>

#include <algorithm>

#include "core/TcpPeerClose.h"

namespace zelvo {

bool TcpClientMap::add(Context context) {
    const TcpClientHandle handle = context->handle;
    auto it = m_live.find(handle);
    if (it == m_live.end()) {
        m_live.emplace(handle, std::move(context));
        return false;
    }
    m_retired.push_back(std::move(it->second));
    it->second = std::move(context);
    return true;
}

STcpClientContext* TcpClientMap::find(TcpClientHandle handle) const {
    auto it = m_live.find(handle);
    return it == m_live.end() ? nullptr : it->second.get();
}

// Compares addresses, not just handles: once add() has replaced a context under the same handle,
// the old one is no longer live although find() succeeds. The context passed must still exist, as
// its handle is read.
bool TcpClientMap::isLive(const STcpClientContext& context) const { return find(context.handle) == &context; }

std::optional<STcpClientContext> TcpClientMap::snapshotOf(TcpClientHandle handle) const {
    const STcpClientContext* context = find(handle);
    if (!context) return std::nullopt;
    return context->snapshot();
}

TcpClientHandle TcpClientMap::firstUsableOf(int peerId) const {
    for (const auto& [handle, context] : m_live)
        if (context->peerId == peerId && context->usable) return handle;
    return kNoTcpClient;
}

// Unlike firstUsableOf(), this also matches an unusable connection.
std::optional<STcpClientContext> TcpClientMap::firstOf(int peerId) const {
    for (const auto& entry : m_live)
        if (entry.second->peerId == peerId) return entry.second->snapshot();
    return std::nullopt;
}

std::vector<STcpClientContext> TcpClientMap::activeUploads() const {
    std::vector<STcpClientContext> clients;
    for (const auto& entry : m_live)
        if (entry.second->activeUploadData) clients.push_back(entry.second->snapshot());
    return clients;
}

bool TcpClientMap::anyUnusable() const {
    return std::any_of(m_live.begin(), m_live.end(), [](const auto& entry) { return !entry.second->usable; });
}

namespace {
// poll() passes over a negative descriptor and reports no events for it, so streamsInAll() can put
// the -1 in its list.
int socketOf(const STcpClientContext& c) { return c.bev ? bufferevent_getfd(c.bev) : -1; }
}  // namespace

STcpAddressPlaces TcpClientMap::placesOf(const std::string& address) const {
    STcpAddressPlaces by;
    for (const auto& entry : m_live) {
        const STcpClientContext& c = *entry.second;
        if (c.name != address) continue;
        if (holdsAddressPlace(c.ending, c.usable, socketOf(c)))
            ++by.held;
        else
            ++by.leaving;
    }
    return by;
}

STcpAddressPlaces TcpClientMap::placesInAll() const {
    // One poll looks at every socket: a newcomer at a full table is judged
    // on what each peer did up to now, at the cost of one call.
    STcpAddressPlaces all;
    std::vector<pollfd> open;
    open.reserve(m_live.size());
    for (const auto& entry : m_live) {
        const STcpClientContext& c = *entry.second;
        const int fd = socketOf(c);
        if (c.ending || !c.usable || fd < 0)
            ++all.leaving;
        else
            open.push_back(pollfd{fd, POLLRDHUP, 0});
    }
    // The timeout of 0 never waits. After a failed poll every open socket counts as held, the
    // stricter reading for a newcomer at a full table.
    if (!open.empty() && ::poll(open.data(), open.size(), 0) < 0)
        for (pollfd& each : open) each.revents = 0;
    for (const pollfd& each : open) {
        // POLLHUP and POLLERR are reported without being asked for. Of 5 connections, 1 ending and
        // 1 more whose peer closed, 3 are held and 2 leaving.
        if ((each.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
            ++all.leaving;
        else
            ++all.held;
    }
    return all;
}

const char* TcpClientMap::answerStreamRefusal(TcpClientHandle handle) const {
    const STcpClientContext* context = find(handle);
    return !context || !context->usable ? "the connection is gone" : nullptr;
}

STcpStreamsInAll TcpClientMap::streamsInAll(std::size_t bound) const {
    STcpStreamsInAll all;
    for (const auto& entry : m_live) {
        const STcpClientContext& c = *entry.second;
        if (!c.usable || c.longAnswers() == 0) continue;
        all.streams += c.longAnswers();
        ++all.holders;
    }
    // Leaving out closed peers can only lower the sum, so below the bound no socket needs a look
    // and they stay counted.
    if (all.streams < bound) return all;
    // One poll looks at every socket that holds some.
    std::vector<pollfd> open;
    std::vector<std::size_t> streams;
    for (const auto& entry : m_live) {
        const STcpClientContext& c = *entry.second;
        if (!c.usable || c.longAnswers() == 0) continue;
        open.push_back(pollfd{socketOf(c), POLLRDHUP, 0});
        streams.push_back(c.longAnswers());
    }
    if (::poll(open.data(), open.size(), 0) < 0)
        for (pollfd& each : open) each.revents = 0;
    all = {};
    for (std::size_t i = 0; i < open.size(); ++i) {
        // open and streams run in step. With a bound of 10 and 6, 3 and 2 answers waiting, the sum
        // of 11 brings on the poll; if the first one's peer closed, 5 streams and 2 holders
        // remain.
        if (open[i].fd >= 0 && (open[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) continue;
        all.streams += streams[i];
        ++all.holders;
    }
    return all;
}

void TcpClientMap::retire(TcpClientHandle handle) {
    auto it = m_live.find(handle);
    if (it == m_live.end()) return;
    m_retired.push_back(std::move(it->second));
    m_live.erase(it);
}

std::size_t TcpClientMap::retireUnusable() {
    std::size_t retired = 0;
    for (auto it = m_live.begin(); it != m_live.end();) {
        if (it->second->usable) {
            ++it;
            continue;
        }
        m_retired.push_back(std::move(it->second));
        // erase() gives the entry after the removed one, so this branch must not step the iterator
        // itself.
        it = m_live.erase(it);
        ++retired;
    }
    return retired;
}

// False means either an unknown handle or a context that went straight to m_retired; true means it
// waits in m_closing until retireClosing() or takeAll(). With maxClosing 2 and 2 already closing,
// a third is retired even if it has frames.
bool TcpClientMap::close(TcpClientHandle handle, bool hasFrames, std::size_t maxClosing) {
    auto it = m_live.find(handle);
    if (it == m_live.end()) return false;
    const bool keep = hasFrames && m_closing.size() < maxClosing;
    (keep ? m_closing : m_retired).push_back(std::move(it->second));
    m_live.erase(it);
    return keep;
}

bool TcpClientMap::retireClosing(const STcpClientContext& context) {
    // Matched by address, since a live connection may by now use the same handle.
    auto it = std::find_if(m_closing.begin(), m_closing.end(),
                           [&](const Context& each) { return each.get() == &context; });
    if (it == m_closing.end()) return false;
    m_retired.push_back(std::move(*it));
    m_closing.erase(it);
    return true;
}

std::vector<TcpClientMap::Context> TcpClientMap::takeRetired() {
    std::vector<Context> retired;
    retired.swap(m_retired);
    return retired;
}

std::vector<TcpClientMap::Context> TcpClientMap::takeAll() {
    std::vector<Context> all;
    for (auto& entry : m_live) all.push_back(std::move(entry.second));
    m_live.clear();
    for (auto& context : m_retired) all.push_back(std::move(context));
    m_retired.clear();
    for (auto& context : m_closing) all.push_back(std::move(context));
    m_closing.clear();
    return all;
}

}  // namespace zelvo
