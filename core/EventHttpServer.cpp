#include "core/EventHttpServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "core/ThreadUtils.h"

namespace zelvo {

const std::string* SHttpRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (::strcasecmp(key.c_str(), name.c_str()) == 0) return &value;
    }
    return nullptr;
}

namespace {

using Clock = std::chrono::steady_clock;

// Sockets beside the HTTP connections that the process keeps for itself.
constexpr rlim_t kReservedDescriptors = 256;

// One connection, as long as the library keeps its socket.
struct SConnection {
    int fd = -1;
    std::multimap<Clock::time_point, SConnection*>::iterator deadline;
    bool hasDeadline = false;
};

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
};

}  // namespace

struct EventHttpServer::SLoop : std::enable_shared_from_this<EventHttpServer::SLoop> {
    SLimits limits;
    Handler handler;
    HeadCheck headCheck;
    MHD_Daemon* daemon = nullptr;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> connections{0};
    // Loop thread only.
    std::multimap<Clock::time_point, SConnection*> deadlines;
    std::mutex mutex;
    std::set<std::shared_ptr<SPendingReply>> suspended;

    ~SLoop() {
        if (wakeFd >= 0) ::close(wakeFd);
    }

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
    // closed and frees it.
    void expireDeadlines() {
        const auto now = Clock::now();
        while (!deadlines.empty() && deadlines.begin()->first <= now) {
            SConnection* connection = deadlines.begin()->second;
            deadlines.erase(deadlines.begin());
            connection->hasDeadline = false;
            ::shutdown(connection->fd, SHUT_RDWR);
        }
    }

    int pollTimeoutMs() {
        long long timeout = -1;
        MHD_UNSIGNED_LONG_LONG library = 0;
        if (MHD_get_timeout(daemon, &library) == MHD_YES) timeout = static_cast<long long>(library);
        if (!deadlines.empty()) {
            const long long untilDeadline = std::max<long long>(
                std::chrono::ceil<std::chrono::milliseconds>(deadlines.begin()->first - Clock::now()).count(), 0);
            timeout = timeout < 0 ? untilDeadline : std::min(timeout, untilDeadline);
        }
        return static_cast<int>(std::min<long long>(timeout, INT_MAX));
    }

    void run(const std::string& threadName) {
        setThreadName(threadName);
        const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
        const int epollFd = info ? info->epoll_fd : -1;
        while (!stopping) {
            pollfd fds[2] = {{epollFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            ::poll(fds, 2, pollTimeoutMs());
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                [[maybe_unused]] ssize_t n = ::read(wakeFd, &count, sizeof count);
            }
            MHD_run(daemon);
            expireDeadlines();
        }
        // Requests still with a handler are answered 503 and never by it.
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& pending : suspended) {
                pending->orphaned = true;
                SHttpReply unavailable;
                unavailable.status = 503;
                pending->reply = std::move(unavailable);
                MHD_resume_connection(pending->connection);
            }
            suspended.clear();
        }
        MHD_run(daemon);
        MHD_stop_daemon(daemon);
        daemon = nullptr;
    }

    Responder makeResponder(const std::shared_ptr<SPendingReply>& pending) {
        return [loop = shared_from_this(), pending](SHttpReply reply) {
            std::lock_guard<std::mutex> lock(loop->mutex);
            if (pending->orphaned || pending->reply) return;
            pending->reply = std::move(reply);
            if (pending->suspended) {
                pending->suspended = false;
                loop->suspended.erase(pending);
                MHD_resume_connection(pending->connection);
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

    static MHD_Result queue(MHD_Connection* connection, const SHttpReply& reply) {
        MHD_Response* response =
            reply.fileFd >= 0
                ? MHD_create_response_from_fd64(reply.fileSize, reply.fileFd)
                : MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()),
                                                  MHD_RESPMEM_MUST_COPY);
        if (!response) return MHD_NO;
        for (const auto& [name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
        const MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
        MHD_destroy_response(response);
        return result;
    }

    static MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
        static_cast<HttpFields*>(cls)->emplace_back(key ? key : "", value ? value : "");
        return MHD_YES;
    }

    MHD_Result onHeaders(MHD_Connection* connection, const char* url, const char* method, SRequestState* state) {
        state->request.method = method ? method : "";
        state->request.path = url ? url : "";
        MHD_get_connection_values(connection, MHD_HEADER_KIND, &SLoop::collectHeader, &state->request.headers);
        if (SConnection* own = connectionOf(connection)) setDeadline(own, Clock::now() + limits.bodyTime);
        if (headCheck) state->refusal = headCheck(state->request);
        if (state->refusal) return MHD_YES;
        if (state->request.header("Transfer-Encoding")) {
            state->refusal = SHttpReply();
            state->refusal->status = 411;
            state->refusal->headers.emplace_back("Connection", "close");
            return MHD_YES;
        }
        if (const std::string* length = state->request.header("Content-Length")) {
            const unsigned long long stated = std::strtoull(length->c_str(), nullptr, 10);
            if (stated > limits.maxBodyBytes) {
                state->refusal = SHttpReply();
                state->refusal->status = 413;
                return MHD_YES;
            }
            state->request.body.reserve(static_cast<size_t>(stated));
        }
        return MHD_YES;
    }

    MHD_Result onBodyEnd(MHD_Connection* connection, SRequestState* state) {
        if (SConnection* own = connectionOf(connection)) clearDeadline(own);
        state->stage = EStage::Handling;
        auto pending = std::make_shared<SPendingReply>();
        pending->connection = connection;
        state->pending = pending;
        handler(std::move(state->request), makeResponder(pending));
        std::unique_lock<std::mutex> lock(mutex);
        if (pending->reply) {
            SHttpReply reply = std::move(*pending->reply);
            lock.unlock();
            state->stage = EStage::Done;
            return queue(connection, reply);
        }
        pending->suspended = true;
        suspended.insert(pending);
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
            return loop->onHeaders(connection, url, method, state);
        }
        if (state->stage == EStage::Reading) {
            if (*uploadSize > 0) {
                if (!state->refusal) {
                    if (state->request.body.size() + *uploadSize > loop->limits.maxBodyBytes) return MHD_NO;
                    state->request.body.append(upload, *uploadSize);
                }
                *uploadSize = 0;
                return MHD_YES;
            }
            if (state->refusal) {
                state->stage = EStage::Done;
                return queue(connection, *state->refusal);
            }
            return loop->onBodyEnd(connection, state);
        }
        if (state->stage == EStage::Handling) {
            std::unique_lock<std::mutex> lock(loop->mutex);
            if (!state->pending || !state->pending->reply) return MHD_YES;
            SHttpReply reply = std::move(*state->pending->reply);
            lock.unlock();
            state->stage = EStage::Done;
            return queue(connection, reply);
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
        // Waiting for the next request counts as sending its headers.
        if (SConnection* own = connectionOf(connection))
            loop->setDeadline(own, Clock::now() + loop->limits.headerTime);
    }

    static void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                             MHD_ConnectionNotificationCode code) {
        SLoop* loop = static_cast<SLoop*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* own = new SConnection();
            const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            own->fd = info ? info->connect_fd : -1;
            *socketContext = own;
            loop->setDeadline(own, Clock::now() + loop->limits.headerTime);
            ++loop->connections;
        } else {
            auto* own = static_cast<SConnection*>(*socketContext);
            *socketContext = nullptr;
            if (!own) return;
            loop->clearDeadline(own);
            delete own;
            --loop->connections;
        }
    }
};

EventHttpServer::EventHttpServer() = default;

EventHttpServer::~EventHttpServer() { stop(); }

bool EventHttpServer::start(const std::string& address, int port, const SLimits& limits, Handler handler,
                            HeadCheck headCheck, const std::string& threadName) {
    stop();
    auto loop = std::make_shared<SLoop>();
    loop->limits = limits;
    loop->handler = std::move(handler);
    loop->headCheck = std::move(headCheck);
    loop->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (loop->wakeFd < 0) return false;

    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) return false;
    // Every connection is a descriptor: the cap leaves the process its own.
    size_t maxConnections = limits.maxConnections;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const rlim_t usable = files.rlim_cur > 2 * kReservedDescriptors ? files.rlim_cur - kReservedDescriptors
                                                                          : files.rlim_cur / 2;
        maxConnections = std::min<size_t>(maxConnections, static_cast<size_t>(usable));
    }
    const auto idleSeconds = static_cast<unsigned>(
        std::chrono::ceil<std::chrono::seconds>(std::max(limits.headerTime, limits.bodyTime)).count() + 1);
    loop->daemon = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, static_cast<uint16_t>(port), nullptr, nullptr, &SLoop::onAccess,
        loop.get(), MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&where), MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(maxConnections), MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.maxHeaderBytes,
        MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds, MHD_OPTION_NOTIFY_COMPLETED, &SLoop::onCompleted, loop.get(),
        MHD_OPTION_NOTIFY_CONNECTION, &SLoop::onConnection, loop.get(), MHD_OPTION_LISTEN_BACKLOG_SIZE,
        static_cast<unsigned>(limits.listenBacklog), MHD_OPTION_END);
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

size_t EventHttpServer::connectionCount() const { return m_loop ? m_loop->connections.load() : 0; }

}  // namespace zelvo
