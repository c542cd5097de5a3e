#include "core/EventHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

#include "core/HttpHeadScanner.h"
#include "core/LogRateLimit.h"
#include "core/MemoryRelease.h"
#include "core/ThreadUtils.h"

namespace zelvo {

const std::string* SHttpRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (::strcasecmp(key.c_str(), name.c_str()) == 0) return &value;
    }
    return nullptr;
}

bool HttpMemoryBudget::tryCharge(size_t bytes, uint32_t address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t now = m_used.load();
    if (bytes > m_limit || now > m_limit - bytes) return false;
    if (address != kNoAddress) {
        auto it = m_byAddress.find(address);
        const size_t mine = it == m_byAddress.end() ? 0 : it->second;
        if (bytes > m_addressShare || mine > m_addressShare - bytes) return false;
        if (bytes > 0) m_byAddress[address] = mine + bytes;
    }
    m_used.store(now + bytes);
    return true;
}

void HttpMemoryBudget::charge(size_t bytes, uint32_t address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_used.fetch_add(bytes);
    if (address != kNoAddress && bytes > 0) m_byAddress[address] += bytes;
}

void HttpMemoryBudget::release(size_t bytes, uint32_t address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_used.fetch_sub(bytes);
    if (address == kNoAddress) return;
    auto it = m_byAddress.find(address);
    if (it == m_byAddress.end()) return;
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) m_byAddress.erase(it);
}

size_t HttpMemoryBudget::used() const { return m_used.load(); }

size_t HttpMemoryBudget::usedBy(uint32_t address) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_byAddress.find(address);
    return it == m_byAddress.end() ? 0 : it->second;
}

const std::shared_ptr<HttpMemoryBudget>& HttpMemoryBudget::webApi() {
    static const auto budget = std::make_shared<HttpMemoryBudget>(kWebApiBytes, kWebApiBytes / 8);
    return budget;
}

namespace {

using Clock = std::chrono::steady_clock;

// Sockets beside the HTTP connections that the process keeps for itself.
constexpr rlim_t kReservedDescriptors = 256;
// The library's memory of one connection (its "pool"): twice the header
// bound, so that it is taken from the heap (beyond 32 KiB each connection
// would map and unmap pages of its own, which costs the loop more than the
// request). Beside the head's bytes it holds a record per field and a copy
// of each cookie header (HttpHeadScanner counts them), and the reply's header.
constexpr size_t kPoolReplyBytes = 2048;
// A produced body is held a block at a time.
constexpr size_t kProducedBlock = 16 * 1024;
constexpr size_t kProducedCharge = 4 * kProducedBlock;
// After a 431 the server reads what the client still sends, so that the
// close does not reset the answer away, but only so much and so long.
constexpr size_t kLingerBytes = 1024 * 1024;
constexpr std::chrono::milliseconds kLingerTime{2000};
// What the kernel holds of a connection's unsent reply: a client that does
// not read stops the reply there, still held against the budget, instead of
// the loop pushing all of it into the kernel's memory.
constexpr int kSendBufferBytes = 64 * 1024;
// What the kernel queues of a connection's bytes not yet read: small enough
// that a head trickled a byte per packet is merged into a few large buffers
// (each peek walks the queue), large enough for a whole head.
constexpr int kReceiveBufferBytes = 32 * 1024;
// Freed memory goes back once a flood has ebbed: the budget or the
// connections down to an eighth of a peak at least this high.
constexpr size_t kReleaseAfterBytes = 4 * 1024 * 1024;
constexpr size_t kReleaseAfterConnections = 256;
// A pass of the loop takes at most so many new connections and hands at most
// so many heads of each kind (with a body, without) to the library: the rest
// wait for the next pass, in the kernel's queue or in their queue to the
// library, oldest first. A flood's memory is then taken a slice per pass,
// requests already in get their turn between the slices instead of after the
// whole burst, and a request without a body never waits behind bodies.
constexpr size_t kAcceptsPerPass = 128;
// A head is looked at as each of its first packets comes; one that needs
// more rests between looks. Each peek costs the kernel a walk over the
// packets queued before the bytes not yet seen, so a head trickled a byte
// per packet would otherwise cost its length again on every packet.
constexpr unsigned kEagerLooks = 8;
constexpr std::chrono::milliseconds kLookInterval{50};
constexpr size_t kHandoversPerPass = 8;
// With every place taken, so many newcomers more are let in to show their
// heads: each whose head comes in whole takes the place of the oldest
// connection that has sent nothing yet, or with none such of the oldest whose
// head is not whole yet (a newcomer without a whole head takes no one's
// place), and one that finds no such connection gets 503. A newcomer gets
// only so long for its head, and when newcomers hold all these seats the next
// one takes the seat of the oldest of them without a whole head, so that
// connections opened only to wait, or to trickle a head, cannot keep the
// seats either.
constexpr size_t kNewcomersAtCap = 32;
constexpr std::chrono::milliseconds kNewcomerHeadTime{2000};

// Bytes held against the budget, given back when the holder goes.
class SCharge {
public:
    SCharge() = default;
    SCharge(std::shared_ptr<HttpMemoryBudget> budget, size_t bytes, uint32_t address)
        : m_budget(std::move(budget)), m_bytes(bytes), m_address(address) {}
    SCharge(SCharge&& other) noexcept
        : m_budget(std::move(other.m_budget)), m_bytes(std::exchange(other.m_bytes, 0)), m_address(other.m_address) {}
    SCharge& operator=(SCharge&& other) noexcept {
        if (this != &other) {
            reset();
            m_budget = std::move(other.m_budget);
            m_bytes = std::exchange(other.m_bytes, 0);
            m_address = other.m_address;
        }
        return *this;
    }
    ~SCharge() { reset(); }
    void reset() {
        if (m_budget && m_bytes) m_budget->release(m_bytes, m_address);
        m_bytes = 0;
    }
    size_t bytes() const { return m_bytes; }

private:
    std::shared_ptr<HttpMemoryBudget> m_budget;
    size_t m_bytes = 0;
    uint32_t m_address = HttpMemoryBudget::kNoAddress;
};

// A connection counted against its client address's cap, given back when
// the holder goes. Loop thread only.
class SAddressSlot {
public:
    SAddressSlot() = default;
    SAddressSlot(ConnectionsPerAddress* counts, uint32_t address) : m_counts(counts), m_address(address) {}
    SAddressSlot(SAddressSlot&& other) noexcept
        : m_counts(std::exchange(other.m_counts, nullptr)), m_address(other.m_address) {}
    SAddressSlot& operator=(SAddressSlot&& other) noexcept {
        if (this != &other) {
            reset();
            m_counts = std::exchange(other.m_counts, nullptr);
            m_address = other.m_address;
        }
        return *this;
    }
    ~SAddressSlot() { reset(); }
    void reset() {
        if (m_counts) m_counts->release(m_address);
        m_counts = nullptr;
    }
    uint32_t address() const { return m_address; }

private:
    ConnectionsPerAddress* m_counts = nullptr;
    uint32_t m_address = 0;
};

SHttpReply plainReply(int status, HttpFields headers = {}) {
    SHttpReply reply;
    reply.status = status;
    reply.headers = std::move(headers);
    return reply;
}

// One connection, as long as the library keeps its socket.
struct SConnection {
    int fd = -1;
    SAddressSlot slot;   // its client address's count
    SCharge poolCharge;  // the library's memory of it
    // Its stated body, held from before the library saw its head until the
    // request takes it over (or drops it).
    SCharge bodyCharge;
    std::multimap<Clock::time_point, SConnection*>::iterator deadline;
    bool hasDeadline = false;
    // While its body comes: its place among the bodies (by the time it
    // falls behind its pace, the earliest first), when it started, the
    // bytes it states and those that came.
    bool receivingBody = false;
    std::multimap<Clock::time_point, SConnection*>::iterator inBodies;
    Clock::time_point bodyStart;
    size_t bodyStated = 0;
    size_t bodyReceived = 0;
    size_t bodyHeld = 0;  // its memory and its body's, against the budget
    // Closed to make room for this pending connection (its descriptor and
    // its number in the order taken), which is told once the library lets
    // it go; fd -1 for none.
    int roomForFd = -1;
    uint64_t roomForId = 0;
};

// A connection the server accepted and the library has not seen yet: its
// headers are still coming, it waits its turn to go to the library, or it
// was refused and is being closed.
struct SPending {
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    SAddressSlot slot;
    Clock::time_point deadline;
    bool closing = false;
    bool ready = false;  // its head taken, in the queue to the library
    size_t lingered = 0;
    std::optional<HttpHeadScanner> head;
    // Bytes of the head looked at. With the socket's peek offset each peek
    // takes only the bytes after them; without it (older kernels) the queue
    // is peeked from its start and only the new bytes are scanned.
    size_t peeked = 0;
    bool peekOffset = false;
    unsigned looks = 0;
    bool resting = false;  // not watched until `nextLook`
    Clock::time_point nextLook;
    SCharge poolCharge;  // once ready, or while it waits for a place
    SCharge bodyCharge;  // its stated body, likewise
    size_t bodyLength = 0;  // stated, once its head is in
    bool statesBody = false;
    // Its number in the order taken.
    uint64_t id = 0;
    // Its head is in, and it waits for a body to give way to it; the body
    // closed for it is still going; the place that body held is its own.
    bool awaitingRoom = false;
    bool roomComing = false;
    bool placeMade = false;
    // Taken with every place held: its head must find it one.
    bool overCap = false;
    // Its place in the order taken while its head is not whole (0: it is, or
    // it was refused); it is in `silent` until its first byte, in `partial`
    // after it.
    uint64_t silentSince = 0;
    bool sentSome = false;
};

std::string addressText(uint32_t address) {
    char text[INET_ADDRSTRLEN] = "";
    const in_addr in{htonl(address)};
    ::inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

// The IPv4 address (host order) a client connected from; 0 for another family.
uint32_t ipv4Of(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET) return 0;
    return ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
}

}  // namespace

// A request whose body is in: answered by its responder, which may run on
// another thread. Guarded by SLoop::mutex.
struct SPendingReply {
    MHD_Connection* connection = nullptr;
    std::optional<SHttpReply> reply;
    bool suspended = false;
    bool orphaned = false;  // the server stopped or the request ended
};

namespace {

enum class EStage { Reading, Handling, Done };

// One request on a connection, from its headers to its end.
struct SRequestState {
    SHttpRequest request;
    EStage stage = EStage::Reading;
    std::shared_ptr<SPendingReply> pending;
    // A refusal decided from the headers, sent once the body is read and
    // dropped: closing with the body unread could reset the connection
    // before the client reads the answer.
    std::optional<SHttpReply> refusal;
    // The stated body, held against the budget until the request ends.
    SCharge bodyCharge;
};

// What a reply's body reads from, owned by the library's response.
struct SReplyBody {
    std::string body;
    HttpBodyProducer producer;
    SCharge charge;
};

ssize_t readReplyBody(void* cls, uint64_t position, char* out, size_t max) {
    auto* own = static_cast<SReplyBody*>(cls);
    if (own->producer) {
        const ssize_t made = own->producer(position, out, max);
        return made > 0 ? made : MHD_CONTENT_READER_END_WITH_ERROR;
    }
    if (position >= own->body.size()) return MHD_CONTENT_READER_END_OF_STREAM;
    const size_t count = std::min(max, own->body.size() - static_cast<size_t>(position));
    std::memcpy(out, own->body.data() + position, count);
    return static_cast<ssize_t>(count);
}

void freeReplyBody(void* cls) { delete static_cast<SReplyBody*>(cls); }

}  // namespace

struct EventHttpServer::SLoop : std::enable_shared_from_this<EventHttpServer::SLoop> {
    SLimits limits;
    Handler handler;
    HeadCheck headCheck;
    MHD_Daemon* daemon = nullptr;
    int wakeFd = -1;
    int listenFd = -1;
    // The port bound: the one asked for, or the kernel's pick for 0.
    int boundPort = 0;
    int ownEpoll = -1;  // the listener and the pending connections
    size_t maxConnections = 0;
    size_t poolBytes = 0;  // the library's memory of one connection
    bool listening = false;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> connections{0};
    std::atomic<size_t> pendingCount{0};
    std::atomic<uint64_t> headBytesRead{0};
    // Loop thread only; before the connections that count against it.
    ConnectionsPerAddress perAddress;
    // Loop thread only.
    std::multimap<Clock::time_point, SConnection*> deadlines;
    std::unordered_map<int, SPending> pending;
    // Ready pending connections, oldest first: [0] heads without a body, [1] with.
    std::deque<int> handovers[2];
    // The pending connections that have sent nothing yet, and those that
    // have sent a part of a head only, oldest first (by the order they were
    // taken in): they give way, in this order, to newcomers with a head.
    std::map<uint64_t, int> silent;
    std::map<uint64_t, int> partial;
    uint64_t acceptedCount = 0;
    // Newcomers taken with every place held, in the order taken, as
    // (silentSince, fd); an entry whose connection has its head in or left
    // is dropped when it comes to the front.
    std::deque<std::pair<uint64_t, int>> newcomers;
    // The connections whose bodies are coming, by the time each falls
    // behind its pace (if no more of it comes), the earliest first: with
    // every place or the budget held, one that is behind gives way to a
    // newcomer.
    std::multimap<Clock::time_point, SConnection*> bodies;
    // Bodies closed to make room that the library has not let go yet: one
    // at a time, so that what each address holds is settled when the next
    // is chosen.
    size_t givingWay = 0;
    // Heads in that wait for room, oldest first; an entry whose connection
    // no longer waits is skipped.
    std::deque<int> awaitingRoom;
    std::string peekBuffer;
    SCharge startingCharge;  // of the connection being handed to the library
    SCharge startingBodyCharge;
    SAddressSlot startingSlot;
    size_t peakBytes = 0;
    size_t peakConnections = 0;
    LogRateLimit refusalLog;  // a flood of refusals costs a line a second
    LogRateLimit addressLog;  // connections turned away for their address
    LogRateLimit placeLog;    // connections without a head closed to make room
    LogRateLimit stalledLog;  // bodies behind their pace closed to make room
    std::mutex mutex;
    std::set<std::shared_ptr<SPendingReply>> suspended;

    ~SLoop() {
        for (const auto& [fd, one] : pending) ::close(fd);
        if (listenFd >= 0) ::close(listenFd);
        if (ownEpoll >= 0) ::close(ownEpoll);
        if (wakeFd >= 0) ::close(wakeFd);
    }

    HttpMemoryBudget& budget() const { return *limits.budget; }

    void wake() const {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }

    void setDeadline(SConnection* connection, Clock::time_point when) {
        clearDeadline(connection);
        connection->deadline = deadlines.emplace(when, connection);
        connection->hasDeadline = true;
    }
    void clearDeadline(SConnection* connection) {
        if (!connection->hasDeadline) return;
        deadlines.erase(connection->deadline);
        connection->hasDeadline = false;
    }

    // A connection past its deadline is shut down; the library sees it
    // closed and frees it. A pending one is closed.
    void expireDeadlines() {
        const auto now = Clock::now();
        while (!deadlines.empty() && deadlines.begin()->first <= now) {
            SConnection* connection = deadlines.begin()->second;
            deadlines.erase(deadlines.begin());
            connection->hasDeadline = false;
            ::shutdown(connection->fd, SHUT_RDWR);
        }
        // A head that waited for room past its time is told to come back.
        std::vector<int> unanswered;
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->second.ready || it->second.deadline > now) {
                ++it;
                continue;
            }
            if (it->second.awaitingRoom) {
                unanswered.push_back(it->first);
                ++it;
                continue;
            }
            forgetSilent(it->second);
            ::close(it->first);
            it = pending.erase(it);
        }
        pendingCount = pending.size();
        for (const int fd : unanswered) {
            auto it = pending.find(fd);
            if (it == pending.end()) continue;
            it->second.awaitingRoom = false;
            refuseUnavailable(fd, it->second);
        }
    }

    int pollTimeoutMs() {
        if (!handovers[0].empty() || !handovers[1].empty()) return 0;
        long long timeout = -1;
        MHD_UNSIGNED_LONG_LONG library = 0;
        if (MHD_get_timeout(daemon, &library) == MHD_YES) timeout = static_cast<long long>(library);
        Clock::time_point next = Clock::time_point::max();
        if (!deadlines.empty()) next = deadlines.begin()->first;
        for (const auto& [fd, one] : pending) {
            if (!one.ready) next = std::min(next, one.deadline);
            if (one.resting) next = std::min(next, one.nextLook);
        }
        // With the listener set aside for want of a place, it is looked at
        // again once the first body falls behind its pace.
        if (!listening && !bodies.empty()) {
            const Clock::time_point behind = bodies.begin()->first;
            if (behind > Clock::now()) next = std::min(next, behind);
        }
        if (next != Clock::time_point::max()) {
            const long long untilDeadline =
                std::max<long long>(std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count(), 0);
            timeout = timeout < 0 ? untilDeadline : std::min(timeout, untilDeadline);
        }
        return static_cast<int>(std::min<long long>(timeout, INT_MAX));
    }

    size_t openConnections() const { return connections.load() + pending.size(); }

    // A connection may be taken while there are places, and with every place
    // held while a newcomer could take the place of a connection without a
    // head or of a body behind its pace (a few at a time); else clients wait
    // in the kernel's queue.
    bool mayTake() {
        const size_t open = openConnections();
        if (open < maxConnections) return true;
        if (silent.empty() && partial.empty() && !anyBodyBehind(Clock::now())) return false;
        return open < maxConnections + kNewcomersAtCap || oldestSilentNewcomer() >= 0;
    }

    bool anyBodyBehind(Clock::time_point now) const { return !bodies.empty() && bodies.begin()->first <= now; }

    // When a body falls behind its pace if no more of it comes: once the
    // share of its body time gone by is larger than the share of its bytes
    // that came (the rest cannot come in time at the pace it kept), or its
    // pace drops below the floor rate; never before it has come for the
    // stall time.
    Clock::time_point behindAt(const SConnection& own) const {
        using Seconds = std::chrono::duration<double>;
        const double received = static_cast<double>(own.bodyReceived);
        double after = own.bodyStated > 0 ? Seconds(limits.bodyTime).count() * received / own.bodyStated : 0;
        if (limits.bodyFloorRate > 0) after = std::min(after, received / static_cast<double>(limits.bodyFloorRate));
        const auto judged = std::max(std::chrono::duration_cast<Clock::duration>(Seconds(after)),
                                     std::chrono::duration_cast<Clock::duration>(limits.bodyStallTime));
        return own.bodyStart + judged;
    }

    void startBody(MHD_Connection* connection, unsigned long long stated) {
        SConnection* own = connectionOf(connection);
        if (!own || own->receivingBody) return;
        own->bodyHeld = own->poolCharge.bytes() + (stated <= limits.maxBodyBytes ? static_cast<size_t>(stated) : 0);
        own->bodyStart = Clock::now();
        own->bodyStated = static_cast<size_t>(std::min<unsigned long long>(stated, SIZE_MAX));
        own->bodyReceived = 0;
        own->inBodies = bodies.emplace(behindAt(*own), own);
        own->receivingBody = true;
    }
    void bodyMoved(MHD_Connection* connection, size_t bytes) {
        SConnection* own = connectionOf(connection);
        if (!own || !own->receivingBody) return;
        own->bodyReceived += std::min(bytes, own->bodyStated - std::min(own->bodyStated, own->bodyReceived));
        const Clock::time_point at = behindAt(*own);
        if (at == own->inBodies->first) return;
        auto node = bodies.extract(own->inBodies);
        node.key() = at;
        own->inBodies = bodies.insert(std::move(node));
    }
    void endBody(SConnection* own) {
        if (!own || !own->receivingBody) return;
        bodies.erase(own->inBodies);
        own->receivingBody = false;
    }

    // A body behind its pace is closed to make room for the request of
    // `one` (the library then lets its place and its memory go, and the
    // place is that request's); false when none may be. Only a body whose
    // address holds more than the request's will hold with it gives way, or
    // as much when the request's address holds nothing yet: many addresses'
    // slow bodies, each reopened when closed, would otherwise take the room
    // of each other's as soon as they fall behind, and a request of another
    // client would find none; so they even out, and fall behind, and other
    // clients take their room. Of those, the body whose address holds the
    // most goes, and of equals the one that fell behind first.
    bool closeStalledBody(int fd, SPending& one, bool forPlace) {
        const auto now = Clock::now();
        const uint32_t address = one.slot.address();
        const size_t charged = one.poolCharge.bytes() + one.bodyCharge.bytes();
        const size_t mine = budget().usedBy(address);
        const bool holdsNothing = mine <= charged;
        const size_t after = (holdsNothing ? 0 : mine - charged) + poolBytes + one.bodyLength;
        SConnection* body = nullptr;
        size_t bodyAddressHolds = 0;
        for (auto it = bodies.begin(); it != bodies.end() && it->first <= now; ++it) {
            SConnection* candidate = it->second;
            const uint32_t from = candidate->slot.address();
            if (from == address) continue;
            const size_t holds = budget().usedBy(from);
            if (holds < after || (holds == after && !holdsNothing)) continue;
            if (!body || holds > bodyAddressHolds) {
                body = candidate;
                bodyAddressHolds = holds;
            }
        }
        if (!body) return false;
        const size_t received = body->bodyReceived;
        const size_t stated = body->bodyStated;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - body->bodyStart).count();
        endBody(body);
        body->roomForFd = fd;
        body->roomForId = one.id;
        one.roomComing = true;
        ++givingWay;
        ::shutdown(body->fd, SHUT_RDWR);
        logLimited(stalledLog, spdlog::level::warn,
                   fmt::format("{}: {} held: a body from {} behind its pace ({} of {} bytes in {} ms) closed for a "
                               "request",
                               "EventHttpServer", forPlace ? "every place" : "the HTTP memory budget",
                               addressText(body->slot.address()), received, stated, took));
        return true;
    }

    int oldestSilentNewcomer() {
        while (!newcomers.empty()) {
            const auto [since, fd] = newcomers.front();
            auto it = pending.find(fd);
            if (it != pending.end() && it->second.overCap && it->second.silentSince == since) return fd;
            newcomers.pop_front();
        }
        return -1;
    }

    // The listener is watched only while a connection may be taken.
    void watchListener() {
        const bool wanted = mayTake();
        if (wanted == listening) return;
        epoll_event event{};
        event.events = wanted ? EPOLLIN : 0;
        event.data.fd = listenFd;
        ::epoll_ctl(ownEpoll, EPOLL_CTL_MOD, listenFd, &event);
        listening = wanted;
    }

    void acceptClients() {
        for (size_t taken = 0; taken < kAcceptsPerPass && mayTake(); ++taken) {
            SPending one;
            one.addressLength = sizeof one.address;
            const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&one.address), &one.addressLength,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) break;
            const uint32_t address = ipv4Of(one.address);
            if (!perAddress.tryTake(address)) {
                ::close(fd);
                logAddressRefused(address);
                continue;
            }
            one.slot = SAddressSlot(&perAddress, address);
            one.head.emplace(limits.maxHeaderBytes, limits.maxHeaderFields, poolBytes - kPoolReplyBytes);
            const int start = 0;
            one.peekOffset = ::setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &start, sizeof start) == 0;
            one.overCap = openConnections() >= maxConnections;
            if (openConnections() >= maxConnections + kNewcomersAtCap) {
                const int seat = oldestSilentNewcomer();
                if (seat >= 0) dropPending(seat);
            }
            one.deadline = Clock::now() + (one.overCap ? std::min(limits.headerTime, kNewcomerHeadTime) : limits.headerTime);
            one.silentSince = ++acceptedCount;
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
            epoll_event event{};
            event.events = EPOLLIN | EPOLLET | EPOLLRDHUP;
            event.data.fd = fd;
            if (::epoll_ctl(ownEpoll, EPOLL_CTL_ADD, fd, &event) != 0) {
                ::close(fd);
                continue;
            }
            silent.emplace(one.silentSince, fd);
            one.id = one.silentSince;
            if (one.overCap) newcomers.emplace_back(one.silentSince, fd);
            pending.emplace(fd, std::move(one));
            // Headers that came with the connection are looked at at once.
            readPending(fd);
        }
        pendingCount = pending.size();
        watchListener();
    }

    void logAddressRefused(uint32_t address) {
        logLimited(addressLog, spdlog::level::warn,
                   fmt::format("{}: a connection from {} turned away, it holds {} already", "EventHttpServer",
                               addressText(address), perAddress.cap()));
    }

    void dropPending(int fd) {
        ::close(fd);
        if (auto it = pending.find(fd); it != pending.end()) {
            forgetSilent(it->second);
            pending.erase(it);
        }
        pendingCount = pending.size();
    }

    // A body closed to make room is gone: its place is the request's it was
    // closed for, which takes the room now.
    void bodyGaveWay(const SConnection& body) {
        auto it = pending.find(body.roomForFd);
        if (it == pending.end() || it->second.id != body.roomForId || !it->second.awaitingRoom) return;
        it->second.roomComing = false;
        it->second.placeMade = true;
    }

    // Its head is in, or it was refused: it no longer gives way.
    void forgetSilent(SPending& one) {
        if (one.silentSince == 0) return;
        silent.erase(one.silentSince);
        partial.erase(one.silentSince);
        one.silentSince = 0;
    }

    // Its first bytes came: it gives way after every connection that sent
    // nothing.
    void markSentSome(SPending& one, int fd) {
        if (one.sentSome || one.silentSince == 0) return;
        one.sentSome = true;
        silent.erase(one.silentSince);
        partial.emplace(one.silentSince, fd);
    }

    enum class EAdmit { Taken, Refused, NoPlace, NoMemory };

    // A head is in: it goes to the library once it has a place (a newcomer
    // taken with every place held takes that of the oldest connection that
    // has sent nothing, else of the oldest whose head is not whole) and, with
    // a body, the memory of its connection and its body. It is refused when
    // its address's share cannot take it; NoPlace and NoMemory: it waits
    // for a body behind its pace to give way.
    EAdmit tryAdmit(int fd, SPending& one) {
        const uint32_t address = one.slot.address();
        if (one.statesBody && !one.poolCharge.bytes()) {
            const size_t need = poolBytes + one.bodyLength;
            if (budget().tryCharge(need, address)) {
                one.poolCharge = SCharge(limits.budget, poolBytes, address);
                one.bodyCharge = SCharge(limits.budget, one.bodyLength, address);
            } else if (need > budget().addressShare() || budget().usedBy(address) > budget().addressShare() - need) {
                // Its own address holds its share: no other body's room is its.
                logBudgetFull("a body", address);
                one.awaitingRoom = false;
                refuseUnavailable(fd, one);
                return EAdmit::Refused;
            }
        }
        // While it waited, places held by connections that ended may have
        // come free.
        if (one.overCap && (one.placeMade || openConnections() <= maxConnections)) one.overCap = false;
        if (one.overCap && (!silent.empty() || !partial.empty())) {
            const bool sentNothing = !silent.empty();
            const int oldest = sentNothing ? silent.begin()->second : partial.begin()->second;
            logLimited(placeLog, spdlog::level::warn,
                       fmt::format("{}: every place held: a connection from {} that {} closed for a request",
                                   "EventHttpServer", addressText(pending.at(oldest).slot.address()),
                                   sentNothing ? "sent nothing" : "sent no whole head"));
            dropPending(oldest);
            one.overCap = false;
        }
        if (one.overCap) return EAdmit::NoPlace;
        if (one.statesBody && !one.poolCharge.bytes()) return EAdmit::NoMemory;
        handToLibrary(fd, one);
        return EAdmit::Taken;
    }

    // Heads waiting for room, oldest first, each take what came free; one
    // still without waits while a body closed to make room is going, else
    // another is closed for it, and when none may be it gets 503.
    void serveAwaiting() {
        std::deque<int> still;
        while (!awaitingRoom.empty()) {
            const int fd = awaitingRoom.front();
            awaitingRoom.pop_front();
            auto it = pending.find(fd);
            if (it == pending.end() || !it->second.awaitingRoom) continue;
            SPending& one = it->second;
            const EAdmit verdict = tryAdmit(fd, one);
            if (verdict == EAdmit::Taken || verdict == EAdmit::Refused) continue;
            if (one.roomComing || givingWay > 0 || closeStalledBody(fd, one, verdict == EAdmit::NoPlace)) {
                still.push_back(fd);
                continue;
            }
            one.awaitingRoom = false;
            if (verdict == EAdmit::NoPlace) {
                logLimited(placeLog, spdlog::level::warn,
                           fmt::format("{}: every place held by a connection that sent something: a request refused",
                                       "EventHttpServer"));
            } else {
                logBudgetFull("a body", one.slot.address());
            }
            refuseUnavailable(fd, one);
        }
        awaitingRoom = std::move(still);
    }

    void admit(int fd, SPending& one) {
        const EAdmit verdict = tryAdmit(fd, one);
        if (verdict == EAdmit::Taken || verdict == EAdmit::Refused) return;
        one.awaitingRoom = true;
        awaitingRoom.push_back(fd);
        serveAwaiting();
    }

    void refuseUnavailable(int fd, SPending& one) {
        refuseHead(fd, one,
                   fmt::format("HTTP/1.1 503 Service Unavailable\r\nRetry-After: {}\r\nConnection: "
                               "close\r\nContent-Length: 0\r\n\r\n",
                               limits.retryAfter.count()));
    }

    // Its place and memory held: it goes to the library in its turn. The
    // library's memory of the connection is held against the budget for as
    // long as the library keeps it: a body, taken or refused and read by,
    // passes through it. One without a body goes whatever the budget holds,
    // as a small reply does.
    void handToLibrary(int fd, SPending& one) {
        one.awaitingRoom = false;
        if (one.peekOffset) {
            // The library reads the socket from the head's start, as a plain socket.
            const int off = -1;
            ::setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &off, sizeof off);
        }
        if (!one.statesBody) {
            budget().charge(poolBytes, one.slot.address());
            one.poolCharge = SCharge(limits.budget, poolBytes, one.slot.address());
        }
        one.head.reset();
        ::epoll_ctl(ownEpoll, EPOLL_CTL_DEL, fd, nullptr);
        one.ready = true;
        handovers[one.statesBody ? 1 : 0].push_back(fd);
    }

    // A head refused before the library sees it: the answer goes, and what
    // the client still sends is read and dropped for a while before the
    // close, so the close does not reset the answer away.
    void refuseHead(int fd, SPending& one, std::string_view answer) {
        [[maybe_unused]] ssize_t sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        one.closing = true;
        one.deadline = Clock::now() + kLingerTime;
        linger(fd, one);
    }

    void linger(int fd, SPending& one) {
        char sink[16 * 1024];
        for (;;) {
            const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
            if (n > 0) {
                one.lingered += static_cast<size_t>(n);
                if (one.lingered < kLingerBytes) continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            }
            dropPending(fd);
            return;
        }
    }

    void readPending(int fd) {
        auto it = pending.find(fd);
        if (it == pending.end()) return;
        SPending& one = it->second;
        if (one.closing) return linger(fd, one);
        if (one.ready || one.awaitingRoom) return;
        // Each byte of the head is taken out of the kernel and scanned once,
        // however it was trickled.
        if (one.looks >= kEagerLooks) {
            const auto now = Clock::now();
            if (now < one.nextLook) return rest(fd, one);
            one.nextLook = now + kLookInterval;
        }
        ++one.looks;
        const size_t bound = limits.maxHeaderBytes + 1;
        HttpHeadScanner::EHead verdict = HttpHeadScanner::EHead::Incomplete;
        peekBuffer.resize(bound);
        while (verdict == HttpHeadScanner::EHead::Incomplete && one.peeked < bound) {
            const size_t want = one.peekOffset ? bound - one.peeked : bound;
            const ssize_t n = ::recv(fd, peekBuffer.data(), want, MSG_PEEK);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return dropPending(fd);
            if (n < 0) return;
            headBytesRead += static_cast<uint64_t>(n);
            const size_t got = static_cast<size_t>(n);
            if (got > 0) markSentSome(one, fd);
            if (one.peekOffset) {
                verdict = one.head->feed(std::string_view(peekBuffer.data(), got));
                one.peeked += got;
                if (got < want) break;
            } else {
                if (got > one.peeked)
                    verdict = one.head->feed(std::string_view(peekBuffer.data() + one.peeked, got - one.peeked));
                one.peeked = std::max(one.peeked, got);
                break;
            }
        }
        if (verdict == HttpHeadScanner::EHead::Incomplete) return;
        forgetSilent(one);
        switch (verdict) {
            case HttpHeadScanner::EHead::Incomplete:
                return;
            case HttpHeadScanner::EHead::TooLarge:
            case HttpHeadScanner::EHead::TooManyFields:
                return refuseHead(fd, one,
                                  "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
                                  "Content-Length: 0\r\n\r\n");
            case HttpHeadScanner::EHead::BadField:
                return refuseHead(fd, one, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            case HttpHeadScanner::EHead::Coded:
                return refuseHead(fd, one,
                                  "HTTP/1.1 411 Length Required\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            case HttpHeadScanner::EHead::Complete:
                break;
        }
        one.statesBody = one.head->statesBody();
        // A length beyond the cap is refused at its headers: only its
        // connection's memory is held while it goes by.
        const unsigned long long stated = one.head->statedLength();
        one.bodyLength = stated <= limits.maxBodyBytes ? static_cast<size_t>(stated) : 0;
        admit(fd, one);
    }

    // The oldest ready heads of each kind go to the library, a pass's share.
    void handOver() {
        for (std::deque<int>& queue : handovers) handOver(queue);
    }
    void handOver(std::deque<int>& queue) {
        for (size_t handed = 0; handed < kHandoversPerPass && !queue.empty(); ++handed) {
            const int fd = queue.front();
            queue.pop_front();
            auto it = pending.find(fd);
            if (it == pending.end()) continue;
            SPending taken = std::move(it->second);
            pending.erase(it);
            pendingCount = pending.size();
            startingCharge = std::move(taken.poolCharge);
            startingBodyCharge = std::move(taken.bodyCharge);
            startingSlot = std::move(taken.slot);
            // The library closes the socket itself when it cannot take it; it
            // tells of one it takes at once (the charge and the slot move to
            // it then).
            MHD_add_connection(daemon, fd, reinterpret_cast<const sockaddr*>(&taken.address), taken.addressLength);
            startingCharge.reset();
            startingBodyCharge.reset();
            startingSlot.reset();
        }
    }

    // A head in many packets: its connection is not watched until its next
    // look, when it is looked at whatever came meanwhile.
    void rest(int fd, SPending& one) {
        if (one.resting) return;
        one.resting = true;
        epoll_event event{};
        event.events = 0;
        event.data.fd = fd;
        ::epoll_ctl(ownEpoll, EPOLL_CTL_MOD, fd, &event);
    }

    void lookAtRested() {
        const auto now = Clock::now();
        std::vector<int> due;
        for (const auto& [fd, one] : pending)
            if (one.resting && one.nextLook <= now) due.push_back(fd);
        for (const int fd : due) {
            auto it = pending.find(fd);
            if (it == pending.end()) continue;
            it->second.resting = false;
            epoll_event event{};
            event.events = EPOLLIN | EPOLLET | EPOLLRDHUP;
            event.data.fd = fd;
            ::epoll_ctl(ownEpoll, EPOLL_CTL_MOD, fd, &event);
            readPending(fd);
        }
    }

    void serveOwnEvents() {
        epoll_event events[64];
        const int count = ::epoll_wait(ownEpoll, events, 64, 0);
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listenFd) {
                acceptClients();
            } else {
                readPending(fd);
            }
        }
        watchListener();
    }

    // Once a flood ebbed, the memory its requests took goes back.
    void releaseAfterFloods() {
        const size_t held = budget().used();
        const size_t open = openConnections();
        peakBytes = std::max(peakBytes, held);
        peakConnections = std::max(peakConnections, open);
        const bool bytesEbbed = peakBytes >= kReleaseAfterBytes && held <= peakBytes / 8;
        const bool connectionsEbbed = peakConnections >= kReleaseAfterConnections && open <= peakConnections / 8;
        if (!bytesEbbed && !connectionsEbbed) return;
        spdlog::info("{}: {} connections and {} bytes at the peak, {} and {} now: freed memory goes back",
                     "EventHttpServer", peakConnections, peakBytes, open, held);
        releaseFreedMemory();
        peakBytes = held;
        peakConnections = open;
    }

    void run(const std::string& threadName) {
        setThreadName(threadName);
        const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
        const int epollFd = info ? info->epoll_fd : -1;
        while (!stopping) {
            pollfd fds[3] = {{epollFd, POLLIN, 0}, {wakeFd, POLLIN, 0}, {ownEpoll, POLLIN, 0}};
            ::poll(fds, 3, pollTimeoutMs());
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                [[maybe_unused]] ssize_t n = ::read(wakeFd, &count, sizeof count);
            }
            if (fds[2].revents & POLLIN) serveOwnEvents();
            lookAtRested();
            handOver();
            MHD_run(daemon);
            // Bodies that gave way were let go in the run.
            if (!awaitingRoom.empty()) serveAwaiting();
            expireDeadlines();
            watchListener();
            releaseAfterFloods();
        }
        // Requests still with a handler are answered 503 and never by it.
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& waiting : suspended) {
                waiting->orphaned = true;
                waiting->reply = plainReply(503);
                MHD_resume_connection(waiting->connection);
            }
            suspended.clear();
        }
        MHD_run(daemon);
        MHD_stop_daemon(daemon);
        daemon = nullptr;
    }

    Responder makeResponder(const std::shared_ptr<SPendingReply>& waiting) {
        return [loop = shared_from_this(), waiting](SHttpReply reply) {
            std::lock_guard<std::mutex> lock(loop->mutex);
            if (waiting->orphaned || waiting->reply) return;
            waiting->reply = std::move(reply);
            if (waiting->suspended) {
                waiting->suspended = false;
                loop->suspended.erase(waiting);
                MHD_resume_connection(waiting->connection);
                // With the loop outside the library, the library does not
                // wake it for a resumed connection.
                loop->wake();
            }
        };
    }

    static SConnection* connectionOf(MHD_Connection* connection) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<SConnection*>(info->socket_context) : nullptr;
    }

    static uint32_t addressOf(MHD_Connection* connection) {
        const SConnection* own = connectionOf(connection);
        return own ? own->slot.address() : HttpMemoryBudget::kNoAddress;
    }

    void logBudgetFull(const char* what, uint32_t address) {
        logLimited(refusalLog, spdlog::level::warn,
                   fmt::format("{}: {} refused: the HTTP memory budget of {} or the share of {} is full ({} of it held, "
                               "{} by {})",
                               "EventHttpServer", what, budget().limit(), budget().addressShare(), budget().used(),
                               budget().usedBy(address), addressText(address)));
    }

    SHttpReply unavailable() const {
        return plainReply(503, {{"Retry-After", std::to_string(limits.retryAfter.count())}});
    }

    // Every reply closes its connection: the next request comes on a new one,
    // whose headers are checked before the library reads them.
    MHD_Result queue(MHD_Connection* connection, SHttpReply reply) {
        MHD_Response* response = nullptr;
        if (reply.fileFd >= 0) {
            response = MHD_create_response_from_fd64(reply.fileSize, reply.fileFd);
        } else {
            const bool produced = static_cast<bool>(reply.producer);
            const uint64_t size = produced ? reply.producedSize : reply.body.size();
            const size_t cost = produced ? static_cast<size_t>(std::min<uint64_t>(size, kProducedCharge))
                                         : static_cast<size_t>(size);
            const uint32_t address = addressOf(connection);
            SCharge charge;
            if (cost <= limits.smallReplyBytes) {
                budget().charge(cost, address);
                charge = SCharge(limits.budget, cost, address);
            } else if (budget().tryCharge(cost, address)) {
                charge = SCharge(limits.budget, cost, address);
            } else {
                logBudgetFull("a reply", address);
                return queue(connection, unavailable());
            }
            auto* body = new SReplyBody{std::move(reply.body), std::move(reply.producer), std::move(charge)};
            response = MHD_create_response_from_callback(size, kProducedBlock, &readReplyBody, body, &freeReplyBody);
            if (!response) delete body;
        }
        if (!response) return MHD_NO;
        for (const auto& [name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
        const MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
        MHD_destroy_response(response);
        return result;
    }

    static MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
        static_cast<HttpFields*>(cls)->emplace_back(key ? key : "", value ? value : "");
        return MHD_YES;
    }

    // A refusal goes at once when the client waits for "100 Continue" before
    // its body (it then never sends it), otherwise once the body went by
    // unkept.
    MHD_Result refuse(MHD_Connection* connection, SRequestState* state, SHttpReply reply) {
        const std::string* expect = state->request.header("Expect");
        if (expect && ::strcasecmp(expect->c_str(), "100-continue") == 0) {
            state->stage = EStage::Done;
            return queue(connection, std::move(reply));
        }
        state->refusal = std::move(reply);
        return MHD_YES;
    }

    MHD_Result onHeaders(MHD_Connection* connection, const char* url, const char* method, SRequestState* state) {
        state->request.method = method ? method : "";
        state->request.path = url ? url : "";
        MHD_get_connection_values(connection, MHD_HEADER_KIND, &SLoop::collectHeader, &state->request.headers);
        SConnection* own = connectionOf(connection);
        if (own) setDeadline(own, Clock::now() + limits.bodyTime);
        // The stated body's memory, held since its head was taken; let go
        // when the request is refused.
        SCharge held = own ? std::move(own->bodyCharge) : SCharge();
        if (headCheck) {
            if (auto refusal = headCheck(state->request)) return refuse(connection, state, std::move(*refusal));
        }
        // One length, checked before the library read the headers.
        if (const std::string* length = state->request.header("Content-Length")) {
            const unsigned long long stated = std::strtoull(length->c_str(), nullptr, 10);
            if (stated > limits.maxBodyBytes) return refuse(connection, state, plainReply(413));
            const size_t bytes = static_cast<size_t>(stated);
            const size_t cost = bytes;
            const uint32_t address = addressOf(connection);
            if (held.bytes() != cost) {
                held.reset();
                if (cost > 0 && !budget().tryCharge(cost, address)) {
                    logBudgetFull("a body", address);
                    // At once, the body unread: a flood of them ends as fast as it comes.
                    state->stage = EStage::Done;
                    return queue(connection, unavailable());
                }
                held = SCharge(limits.budget, cost, address);
            }
            state->bodyCharge = std::move(held);
            state->request.body.reserve(bytes);
        }
        return MHD_YES;
    }

    MHD_Result onBodyEnd(MHD_Connection* connection, SRequestState* state) {
        if (SConnection* own = connectionOf(connection)) clearDeadline(own);
        state->stage = EStage::Handling;
        auto waiting = std::make_shared<SPendingReply>();
        waiting->connection = connection;
        state->pending = waiting;
        handler(std::move(state->request), makeResponder(waiting));
        std::unique_lock<std::mutex> lock(mutex);
        if (waiting->reply) {
            SHttpReply reply = std::move(*waiting->reply);
            lock.unlock();
            state->stage = EStage::Done;
            return queue(connection, std::move(reply));
        }
        waiting->suspended = true;
        suspended.insert(waiting);
        MHD_suspend_connection(connection);
        return MHD_YES;
    }

    static MHD_Result onAccess(void* cls, MHD_Connection* connection, const char* url, const char* method,
                               const char*, const char* upload, size_t* uploadSize, void** requestContext) {
        SLoop* loop = static_cast<SLoop*>(cls);
        auto* state = static_cast<SRequestState*>(*requestContext);
        if (!state) {
            state = new SRequestState();
            *requestContext = state;
            const MHD_Result result = loop->onHeaders(connection, url, method, state);
            if (result == MHD_YES && state->stage == EStage::Reading) {
                const std::string* length = state->request.header("Content-Length");
                const unsigned long long stated = length ? std::strtoull(length->c_str(), nullptr, 10) : 0;
                if (stated > 0) loop->startBody(connection, stated);
            }
            return result;
        }
        if (state->stage == EStage::Reading) {
            if (*uploadSize > 0) {
                loop->bodyMoved(connection, *uploadSize);
                if (!state->refusal) {
                    if (state->request.body.size() + *uploadSize > loop->limits.maxBodyBytes) return MHD_NO;
                    state->request.body.append(upload, *uploadSize);
                }
                *uploadSize = 0;
                return MHD_YES;
            }
            loop->endBody(connectionOf(connection));
            if (state->refusal) {
                state->stage = EStage::Done;
                return loop->queue(connection, std::move(*state->refusal));
            }
            return loop->onBodyEnd(connection, state);
        }
        if (state->stage == EStage::Handling) {
            std::unique_lock<std::mutex> lock(loop->mutex);
            if (!state->pending || !state->pending->reply) return MHD_YES;
            SHttpReply reply = std::move(*state->pending->reply);
            lock.unlock();
            state->stage = EStage::Done;
            return loop->queue(connection, std::move(reply));
        }
        return MHD_NO;
    }

    static void onCompleted(void* cls, MHD_Connection* connection, void** requestContext,
                            MHD_RequestTerminationCode) {
        SLoop* loop = static_cast<SLoop*>(cls);
        auto* state = static_cast<SRequestState*>(*requestContext);
        *requestContext = nullptr;
        if (state && state->pending) {
            std::lock_guard<std::mutex> lock(loop->mutex);
            state->pending->orphaned = true;
        }
        delete state;
        // The connection closes after its reply; it gets no longer than a
        // request's headers to go.
        if (SConnection* own = connectionOf(connection)) {
            loop->endBody(own);
            loop->setDeadline(own, Clock::now() + loop->limits.headerTime);
        }
    }

    static void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                             MHD_ConnectionNotificationCode code) {
        SLoop* loop = static_cast<SLoop*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* own = new SConnection();
            const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            own->fd = info ? info->connect_fd : -1;
            own->poolCharge = std::move(loop->startingCharge);
            own->bodyCharge = std::move(loop->startingBodyCharge);
            own->slot = std::move(loop->startingSlot);
            *socketContext = own;
            loop->setDeadline(own, Clock::now() + loop->limits.headerTime);
            ++loop->connections;
        } else {
            auto* own = static_cast<SConnection*>(*socketContext);
            *socketContext = nullptr;
            if (!own) return;
            loop->clearDeadline(own);
            loop->endBody(own);
            if (own->roomForFd >= 0) {
                --loop->givingWay;
                loop->bodyGaveWay(*own);
            }
            delete own;
            --loop->connections;
        }
    }

    bool listen(const std::string& address, int port) {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) return false;
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listenFd < 0) return false;
        const int on = 1;
        ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
            ::listen(listenFd, limits.listenBacklog) != 0)
            return false;
        socklen_t length = sizeof where;
        if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&where), &length) != 0) return false;
        boundPort = ntohs(where.sin_port);
        ownEpoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (ownEpoll < 0) return false;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = listenFd;
        if (::epoll_ctl(ownEpoll, EPOLL_CTL_ADD, listenFd, &event) != 0) return false;
        listening = true;
        return true;
    }
};

EventHttpServer::EventHttpServer() = default;

EventHttpServer::~EventHttpServer() { stop(); }

bool EventHttpServer::start(const std::string& address, int port, const SLimits& limits, Handler handler,
                            HeadCheck headCheck, const std::string& threadName) {
    stop();
    auto loop = std::make_shared<SLoop>();
    loop->limits = limits;
    if (!loop->limits.budget)
        loop->limits.budget =
            std::make_shared<HttpMemoryBudget>(HttpMemoryBudget::kServerBytes, HttpMemoryBudget::kServerBytes / 4);
    loop->perAddress = ConnectionsPerAddress(limits.maxConnectionsPerAddress);
    loop->handler = std::move(handler);
    loop->headCheck = std::move(headCheck);
    loop->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (loop->wakeFd < 0) return false;
    if (!loop->listen(address, port)) return false;

    // Every connection is a descriptor: the cap leaves the process its own.
    size_t maxConnections = limits.maxConnections;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const rlim_t usable = files.rlim_cur > 2 * kReservedDescriptors ? files.rlim_cur - kReservedDescriptors
                                                                          : files.rlim_cur / 2;
        maxConnections = std::min<size_t>(maxConnections, static_cast<size_t>(usable));
    }
    loop->maxConnections = maxConnections;
    // The library parses the headers in place and keeps a record per field;
    // the reply's header comes from the same pool. Heads reach it only when
    // they fit with room for the reply.
    const size_t poolBytes = 2 * limits.maxHeaderBytes;
    loop->poolBytes = poolBytes;
    const auto idleSeconds = static_cast<unsigned>(
        std::chrono::ceil<std::chrono::seconds>(std::max(limits.headerTime, limits.bodyTime)).count() + 1);
    loop->daemon = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_NO_LISTEN_SOCKET, 0, nullptr, nullptr, &SLoop::onAccess,
        loop.get(), MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(maxConnections),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, poolBytes, MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds,
        MHD_OPTION_NOTIFY_COMPLETED, &SLoop::onCompleted, loop.get(), MHD_OPTION_NOTIFY_CONNECTION,
        &SLoop::onConnection, loop.get(), MHD_OPTION_END);
    if (!loop->daemon) return false;
    m_loop = loop;
    m_thread = std::thread([loop, threadName] { loop->run(threadName); });
    return true;
}

void EventHttpServer::stop() {
    if (!m_loop) return;
    m_loop->stopping = true;
    m_loop->wake();
    if (m_thread.joinable()) m_thread.join();
    m_loop.reset();
}

int EventHttpServer::port() const { return m_loop ? m_loop->boundPort : 0; }

uint64_t EventHttpServer::headBytesRead() const { return m_loop ? m_loop->headBytesRead.load() : 0; }

size_t EventHttpServer::connectionCount() const {
    return m_loop ? m_loop->connections.load() + m_loop->pendingCount.load() : 0;
}

}  // namespace zelvo
