#pragma once
// An HTTP/1.1 server on one event-loop thread (libmicrohttpd in external-loop
// mode), made to stay up under slow and hostile clients. It accepts the
// connections itself and hands one to the library only once its request
// line and headers are in whole and within their bound (bytes and fields):
// a request past it gets 431 from the server, never a silent close (the
// library's own pool would run out just past a full header and close without
// an answer). A connection carries one request (every reply closes it), so
// every request passes that check. A burst of connections is taken a slice
// per pass of the loop, a request without a body ahead of those with one, so
// that requests already in are served between the slices. Per connection it
// bounds the time from connecting to the end of the headers and the time to
// send the body; it bounds the number of connections, those of one client
// address (past it a connection is closed at once) and the bytes of a body.
// With every place held, a newcomer whose head comes in whole takes the
// place of the oldest connection that has sent nothing yet, or, with none
// such, of the oldest whose head is still not whole (one whose head is in
// keeps its place; a newcomer is taken only while there is a connection to
// give way, and one whose head then finds none gets 503): connections opened
// only to wait, or to trickle a head, cannot keep requests out. Bodies
// coming in hold a place and their memory; when every place or the budget
// is held, a body behind its pace (the rest of it cannot come within the
// body time at the pace it kept, or its pace is below the floor rate) is
// closed to make room for a newcomer with a whole head, which waits for it
// and is never refused while room is being made; a body that keeps its
// pace keeps its place, pauses included.
// The head is read as it comes, each byte once. A body must state
// its length once: a chunked upload gets 411, two lengths that differ 400
// (at once: the body's end is unknown), a stated length beyond the cap 413.
// Bodies being received and replies not yet sent share one memory budget
// (`HttpMemoryBudget`, the server's own unless given), each client address
// within its share of it: a body it cannot take gets
// 503 with Retry-After at once, its body unread, and the connection closes;
// a large reply it cannot take is replaced by that 503. Other refusals
// decided at the headers are sent at once when the client waits for
// "100 Continue" (which it then never gets), else once the body went by
// unkept (within the body time): a client still sending would not see the
// answer otherwise.
//
// Requests reach the handler on the loop thread once the body is in; the
// handler must not block. It answers through the responder, at once or later
// from any thread (e.g. after a worker ran the route), exactly once. A
// responder called after the server stopped does nothing; requests still
// unanswered at the stop get 503.
//
// start and stop are called from one thread at a time; a start while running
// is a restart.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ConnectionsPerAddress.h"

namespace zelvo {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct SHttpRequest {
    std::string method;
    std::string path;  // without the query
    HttpFields headers;
    std::string body;

    // The first header of that name (case-insensitive); null when absent.
    const std::string* header(const std::string& name) const;
};

// Produces a reply body as the connection drains: writes up to `max` bytes
// at `offset` into `out` and returns how many (at least 1), or -1 to end the
// connection. Called on the loop thread; the reply keeps it until sent.
using HttpBodyProducer = std::function<ssize_t(uint64_t offset, char* out, size_t max)>;

struct SHttpReply {
    int status = 200;
    HttpFields headers;
    std::string body;
    // When >= 0: a file sent instead of the body, `fileSize` bytes from its
    // start; the server closes it.
    int fileFd = -1;
    uint64_t fileSize = 0;
    // When set (and no file): the body, `producedSize` bytes, made as it is sent.
    HttpBodyProducer producer;
    uint64_t producedSize = 0;
};

// The bytes an HTTP server holds for requests and replies: bodies being
// received (their stated length, from the headers on), replies not yet sent
// (a body held whole; a produced body costs one block) and the library's
// memory of each connection past its head. Each server has a budget of its
// own, and each client address may hold at most its share of it, so one
// client cannot take what all the others need. Thread-safe.
class HttpMemoryBudget {
public:
    // What no one client holds (a text made once and served to many): it
    // counts only against the limit.
    static constexpr uint32_t kNoAddress = 0;

    explicit HttpMemoryBudget(size_t limit) : HttpMemoryBudget(limit, limit) {}
    HttpMemoryBudget(size_t limit, size_t addressShare) : m_limit(limit), m_addressShare(addressShare) {}
    // Takes `bytes` when they fit under the limit and the address's share,
    // else nothing.
    bool tryCharge(size_t bytes, uint32_t address = kNoAddress);
    // Takes `bytes` whatever the limit (small replies always go).
    void charge(size_t bytes, uint32_t address = kNoAddress);
    void release(size_t bytes, uint32_t address = kNoAddress);
    size_t used() const;
    size_t usedBy(uint32_t address) const;
    size_t limit() const { return m_limit; }
    size_t addressShare() const { return m_addressShare; }

    // The web API's budget, which its routes' shared texts count against as
    // well: kWebApiBytes, an eighth of it per address.
    static constexpr size_t kWebApiBytes = 24 * 1024 * 1024;
    static const std::shared_ptr<HttpMemoryBudget>& webApi();
    // A server given no budget has one of its own: kServerBytes, a quarter
    // of it per address (the metrics).
    static constexpr size_t kServerBytes = 8 * 1024 * 1024;

private:
    const size_t m_limit;
    const size_t m_addressShare;
    mutable std::mutex m_mutex;
    std::atomic<size_t> m_used{0};
    std::unordered_map<uint32_t, size_t> m_byAddress;  // guarded by m_mutex
};

class EventHttpServer {
public:
    struct SLimits {
        size_t maxConnections = 2048;
        // Request line and header fields together, as received.
        size_t maxHeaderBytes = 16 * 1024;
        // Header fields, query arguments and cookies together.
        size_t maxHeaderFields = 256;
        size_t maxBodyBytes = 64 * 1024;
        // Replies larger than this are held only while the budget has room;
        // smaller ones always go.
        size_t smallReplyBytes = 16 * 1024;
        // Null: a budget of the server's own (HttpMemoryBudget::kServerBytes).
        std::shared_ptr<HttpMemoryBudget> budget;
        // Connections one client address may hold, those still sending
        // their heads included; one more is closed at once.
        size_t maxConnectionsPerAddress = ConnectionsPerAddress::kDefaultCap;
        // What a 503 of the budget tells the client to wait.
        std::chrono::seconds retryAfter{2};
        // From the connection to the end of the headers.
        std::chrono::milliseconds headerTime{10000};
        // From the end of the headers to the end of the body.
        std::chrono::milliseconds bodyTime{10000};
        // A body is judged by its pace once it has come for so long: then,
        // with every place or the budget held, one behind its pace may give
        // way to a newcomer. Behind: at the pace it kept since its head (the
        // bytes that came over the time gone by) the rest cannot come
        // within the body time, or that pace is below the floor rate.
        std::chrono::milliseconds bodyStallTime{2000};
        // Bytes a second: a body slower than this is behind whatever its
        // body time (2 kbit/s, below any link the web interface is used
        // over); 0: no floor.
        size_t bodyFloorRate = 256;
        // Connections the kernel holds until accepted; past it a client's
        // first packet is dropped and it tries again only a second later.
        int listenBacklog = 1024;
    };
    using Responder = std::function<void(SHttpReply)>;
    // On the loop thread, once the headers are in: a reply refuses the
    // request (sent as the server's own refusals are, see above).
    using HeadCheck = std::function<std::optional<SHttpReply>(const SHttpRequest&)>;
    // On the loop thread, once the body is in.
    using Handler = std::function<void(SHttpRequest&&, Responder)>;

    EventHttpServer();
    ~EventHttpServer();
    EventHttpServer(const EventHttpServer&) = delete;
    EventHttpServer& operator=(const EventHttpServer&) = delete;

    // Listens on the IPv4 `address` ("0.0.0.0" for all) at `port` (0: one the
    // kernel picks, see port()); false (nothing running) when it cannot. `threadName` names the loop thread.
    bool start(const std::string& address, int port, const SLimits& limits, Handler handler,
               HeadCheck headCheck = {}, const std::string& threadName = "HttpLoop");
    void stop();
    bool isRunning() const { return m_loop != nullptr; }
    // The port listened on while running; 0 otherwise.
    int port() const;
    // Connections open now, those still sending their headers included (for
    // tests and benches).
    size_t connectionCount() const;
    // Bytes of request heads taken out of the kernel to be looked at (for
    // tests and benches): each byte once, however it was trickled.
    uint64_t headBytesRead() const;

private:
    struct SLoop;
    std::shared_ptr<SLoop> m_loop;
    std::thread m_thread;
};

}  // namespace zelvo
