#pragma once
// An HTTP/1.1 server on one event-loop thread (libmicrohttpd in external-loop
// mode), made to stay up under slow and hostile clients. Per connection it
// bounds the header bytes, the time from connecting (or from the previous
// reply) to the end of the headers, and the time to send the body; it bounds
// the number of connections and the bytes of a body. A body must state its
// length: a chunked upload gets 411 (and the connection closed), a stated
// length beyond the cap 413, each once the body went by unkept (within the
// body time): a client still sending would not see the answer otherwise.
//
// Requests reach the handler on the loop thread once the body is in; the
// handler must not block. It answers through the responder, at once or later
// from any thread (e.g. after a worker ran the route), exactly once. A
// responder called after the server stopped does nothing; requests still
// unanswered at the stop get 503.
//
// start and stop are called from one thread at a time; a start while running
// is a restart.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

struct SHttpReply {
    int status = 200;
    HttpFields headers;
    std::string body;
    // When >= 0: a file sent instead of the body, `fileSize` bytes from its
    // start; the server closes it.
    int fileFd = -1;
    uint64_t fileSize = 0;
};

class EventHttpServer {
public:
    struct SLimits {
        size_t maxConnections = 2048;
        // Request line and header fields together.
        size_t maxHeaderBytes = 16 * 1024;
        size_t maxBodyBytes = 64 * 1024;
        // From the connection (or the previous reply) to the end of the headers.
        std::chrono::milliseconds headerTime{10000};
        // From the end of the headers to the end of the body.
        std::chrono::milliseconds bodyTime{10000};
        int listenBacklog = 128;
    };
    using Responder = std::function<void(SHttpReply)>;
    // On the loop thread, once the headers are in: a reply refuses the
    // request, sent once its body went by unkept.
    using HeadCheck = std::function<std::optional<SHttpReply>(const SHttpRequest&)>;
    // On the loop thread, once the body is in.
    using Handler = std::function<void(SHttpRequest&&, Responder)>;

    EventHttpServer();
    ~EventHttpServer();
    EventHttpServer(const EventHttpServer&) = delete;
    EventHttpServer& operator=(const EventHttpServer&) = delete;

    // Listens on the IPv4 `address` ("0.0.0.0" for all) at `port`; false
    // (nothing running) when it cannot. `threadName` names the loop thread.
    bool start(const std::string& address, int port, const SLimits& limits, Handler handler,
               HeadCheck headCheck = {}, const std::string& threadName = "HttpLoop");
    void stop();
    bool isRunning() const { return m_loop != nullptr; }
    // Connections open now (for tests and benches).
    size_t connectionCount() const;

private:
    struct SLoop;
    std::shared_ptr<SLoop> m_loop;
    std::thread m_thread;
};

}  // namespace zelvo
