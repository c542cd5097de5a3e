/*
 * Answers web API requests by bridging an event-driven server and handlers written for httplib's
 * request and response types. start() copies the collected routes and the access rules into shared
 * snapshots and gives the server two callbacks: one judges a request by the guard's rules, the
 * other queues a job on the worker pool. A worker turns the request into httplib form, looks for a
 * mounted file, then for a route, and converts the response back. A handler may take over its own
 * reply through a thread-local slot. The mutex covers the server, the pool and the mounts, while
 * the route tables are unlocked and only copied at start. The server must be destroyed before the
 * pool, because its callback holds a plain pointer to it.
 */
#include "web/CHttpServerThread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "core/FileUtils.h"
#include "core/ThreadPool.h"
#include "platform/PropertyStore.h"

namespace web {
namespace {

constexpr const char* kOriginsSetting = "persist.zelvo.http_origins";
constexpr const char* kTokenSetting = "persist.zelvo.http_token";

std::string trimmed(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// The host of "scheme://host[:port]", without IPv6 brackets; "" when the
// text is no origin.
std::string originHost(const std::string& origin) {
    size_t scheme = origin.find("://");
    if (scheme == std::string::npos) return {};
    std::string rest = origin.substr(scheme + 3);
    if (rest.empty()) return {};
    // Brackets are handled before the search for a colon, since an IPv6 address contains colons
    // itself and would be cut at its first one.
    if (rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) return {};
        return rest.substr(1, close - 1);
    }
    size_t end = rest.find_first_of(":/");
    return rest.substr(0, end);
}

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    in_addr v4{};
    // The whole 127.x.x.x block counts, not just one address: in host order the first byte is the
    // top one, so 0x7F000001 >> 24 is 127. A host name fails inet_pton and is never resolved.
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

// Compares as text, so the host must be spelled the way inet_ntop prints it. The interfaces are
// listed anew on each call, which follows address changes while the server runs. If the list can't
// be had, the answer is no.
bool isOwnAddress(const std::string& host) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
        // getifaddrs may return interfaces without an address, whose pointer is null.
        if (!it->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (it->ifa_addr->sa_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, text, sizeof text);
        } else {
            continue;
        }
        found = host == text;
    }
    ::freeifaddrs(list);
    return found;
}

// Equal texts, compared in a time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered with OR, so a mismatch in the first byte doesn't end the loop
    // early. The length check above also keeps the index inside both strings.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The token of "Bearer <token>" (the scheme in any case, spaces between);
// "" for any other scheme.
std::string bearerToken(const std::string* authorization) {
    if (!authorization) return {};
    static constexpr char kScheme[] = "bearer";
    const std::string& text = *authorization;
    if (text.size() <= sizeof kScheme - 1 || ::strncasecmp(text.c_str(), kScheme, sizeof kScheme - 1) != 0)
        return {};
    // The search starts right after the six letters of the scheme. A hit at that very position
    // means no space followed, as in "BearerX", and npos means only spaces did; both count as no
    // token.
    const size_t token = text.find_first_not_of(' ', sizeof kScheme - 1);
    if (token == sizeof kScheme - 1 || token == std::string::npos) return {};
    return text.substr(token);
}

}  // namespace

SHttpAccessRules SHttpAccessRules::fromSettings() {
    SHttpAccessRules rules;
    std::string origins = platform::getProperty(kOriginsSetting);
    size_t start = 0;
    // The end of the text acts as a last comma. "a, b" gives "a" and then "b", after which start
    // is one past the size and the loop ends; an empty setting takes one round and adds nothing.
    while (start <= origins.size()) {
        size_t comma = origins.find(',', start);
        if (comma == std::string::npos) comma = origins.size();
        std::string one = trimmed(origins.substr(start, comma - start));
        if (!one.empty()) rules.extraOrigins.push_back(one);
        start = comma + 1;
    }
    rules.token = platform::getProperty(kTokenSetting);
    return rules;
}

bool SHttpAccessRules::originAllowed(const std::string& origin) const {
    // Listed origins must match in full, scheme and port included. The host test further down
    // ignores both, so a page on any port of this device is allowed.
    for (const auto& listed : extraOrigins) {
        if (listed == origin) return true;
    }
    std::string host = originHost(origin);
    if (host.empty()) return false;
    return isLoopbackHost(host) || isOwnAddress(host);
}

namespace {

// The guard's answer for one request: the headers every reply carries, and
// a refusal (status and its own headers) when the request goes no further.
struct SGuardVerdict {
    zelvo::HttpFields headers;
    std::optional<zelvo::SHttpReply> refusal;
};

// Before routing: cross-origin headers for an allowed origin only, and the
// refusal of a POST from a foreign origin or without the token.
SGuardVerdict guardRequest(const SHttpAccessRules& rules, const zelvo::SHttpRequest& req) {
    SGuardVerdict verdict;
    // Added whether or not an Origin was sent, because the reply's headers depend on it: a cache
    // must not hand one origin's reply to another.
    verdict.headers.emplace_back("Vary", "Origin");
    // Stays false when there is no Origin header, so clients that send none are not foreign; their
    // POSTs still face the token check.
    bool foreign = false;
    if (const std::string* origin = req.header("Origin")) {
        if (rules.originAllowed(*origin)) {
            verdict.headers.emplace_back("Access-Control-Allow-Origin", *origin);
            verdict.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
            verdict.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, Authorization");
        } else {
            foreign = true;
        }
    }
    // Copies the headers gathered so far into the refusal, so it may only be called once the
    // origin has been judged. An allowed page can then read the status of its 401.
    auto refuse = [&](int status, zelvo::HttpFields extra) {
        zelvo::SHttpReply reply;
        reply.status = status;
        reply.headers = verdict.headers;
        reply.headers.insert(reply.headers.end(), extra.begin(), extra.end());
        verdict.refusal = std::move(reply);
        return verdict;
    };
    // Only a body that states its length is read.
    if (req.header("Transfer-Encoding")) return refuse(411, {{"Connection", "close"}});
    // Other methods pass even from a foreign origin, but without the allow headers, so a browser
    // keeps the reply from the page's script. A foreign preflight likewise gets no permission.
    if (req.method != "POST") return verdict;
    if (foreign) return refuse(403, {});
    if (!rules.token.empty() && !sameSecret(bearerToken(req.header("Authorization")), rules.token))
        return refuse(401, {{"WWW-Authenticate", "Bearer"}});
    return verdict;
}

// A request path that stays inside the mounted directory: no "..", no NUL,
// no backslash.
bool isSafeFilePath(const std::string& path) {
    // A NUL matters because the path later goes to open() as a C string, which would end there and
    // name another file than the one checked.
    return path.find('\0') == std::string::npos && path.find('\\') == std::string::npos &&
           !zelvo::hasParentComponent(path);
}

const char* contentTypeOf(const std::string& path) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html"},        {".htm", "text/html"},        {".css", "text/css"},
        {".js", "text/javascript"},    {".mjs", "text/javascript"},  {".json", "application/json"},
        {".txt", "text/plain"},        {".csv", "text/csv"},         {".xml", "application/xml"},
        {".png", "image/png"},         {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},         {".svg", "image/svg+xml"},    {".ico", "image/x-icon"},
        {".bmp", "image/bmp"},         {".webp", "image/webp"},      {".woff", "font/woff"},
        {".woff2", "font/woff2"},      {".ttf", "font/ttf"},         {".wasm", "application/wasm"},
        {".pdf", "application/pdf"},   {".zip", "application/zip"},
    };
    const size_t dot = path.rfind('.');
    // A dot followed by a slash belongs to a directory name: "/v1.2/readme" has no extension and
    // gets the default type.
    if (dot != std::string::npos && path.find('/', dot) == std::string::npos) {
        for (const auto& [extension, type] : kTypes) {
            if (::strcasecmp(path.c_str() + dot, extension) == 0) return type;
        }
    }
    return "application/octet-stream";
}

// A route's content provider, read by the server in order as the
// connection drains: what the provider writes past the block asked for
// waits here.
class SProvidedBody {
public:
    SProvidedBody(httplib::ContentProvider provider, size_t total,
                  httplib::ContentProviderResourceReleaser releaser)
        : m_provider(std::move(provider)), m_total(total), m_releaser(std::move(releaser)) {}
    ~SProvidedBody() {
        // The releaser learns whether the whole body was handed out, so a transfer dropped half
        // way reports false.
        if (m_releaser) m_releaser(m_delivered == m_total);
    }
    SProvidedBody(const SProvidedBody&) = delete;
    SProvidedBody& operator=(const SProvidedBody&) = delete;

    ssize_t read(uint64_t offset, char* out, size_t max) {
        // The provider's output is consumed as it goes and can't be rewound, so only the next
        // undelivered byte may be asked for.
        if (offset != m_delivered) return -1;
        // With max 4 and a provider that writes 10 bytes at a time, the first read calls it once,
        // returns 4 and keeps 6. The second takes 4 from the carry without a call, and the third
        // finds 2 left and calls the provider again at offset 10.
        while (m_carry.size() < max && m_produced < m_total) {
            const size_t before = m_produced;
            httplib::DataSink sink;
            sink.write = [this](const char* data, size_t length) {
                m_carry.append(data, length);
                m_produced += length;
                return true;
            };
            sink.is_writable = [] { return true; };
            sink.done = [] {};
            // A provider that reports success but writes nothing is treated as failed; otherwise
            // this loop would spin forever on the worker-independent reading side.
            if (!m_provider(m_produced, m_total - m_produced, sink) || m_produced == before) return -1;
        }
        const size_t count = std::min(max, m_carry.size());
        if (count == 0) return -1;
        std::memcpy(out, m_carry.data(), count);
        m_delivered += count;
        // What was handed on goes: the carry holds at most a block and a piece.
        m_carry.erase(0, count);
        return static_cast<ssize_t>(count);
    }

private:
    httplib::ContentProvider m_provider;
    size_t m_total;
    httplib::ContentProviderResourceReleaser m_releaser;
    // Holds the bytes produced but not yet delivered, so its size is always m_produced minus
    // m_delivered.
    std::string m_carry;
    size_t m_produced = 0;
    size_t m_delivered = 0;
};

zelvo::SHttpReply toReply(httplib::Response&& res) {
    zelvo::SHttpReply reply;
    // httplib marks a status the handler never set with a negative value, which stands for success
    // here.
    reply.status = res.status < 0 ? 200 : res.status;
    for (auto& [name, value] : res.headers) reply.headers.emplace_back(name, value);
    if (res.content_provider_ && !res.is_chunked_content_provider_) {
        // Made as it is sent: the route's reply is never held whole.
        auto body = std::make_shared<SProvidedBody>(std::move(res.content_provider_), res.content_length_,
                                                    std::move(res.content_provider_resource_releaser_));
        // A moved-from std::function has an unspecified state. Clearing both makes sure the
        // response's destructor can't run the releaser a second time, as SProvidedBody now owns
        // it.
        res.content_provider_ = nullptr;
        res.content_provider_resource_releaser_ = nullptr;
        reply.producedSize = res.content_length_;
        // The lambda shares ownership because std::function needs a copyable target and
        // SProvidedBody isn't one. The route's resource is released when the last copy of the
        // producer goes.
        reply.producer = [body](uint64_t offset, char* out, size_t max) { return body->read(offset, out, max); };
        return reply;
    }
    reply.body = std::move(res.body);
    return reply;
}

// Set by a worker while it runs a handler: where replyLater() takes the reply over.
struct SReplySlot {
    // Both pointers refer to parameters of serve() and are valid only while the handler runs,
    // which is why replyLater() copies what they point to.
    const zelvo::EventHttpServer::Responder* respond = nullptr;
    const httplib::Headers* guardHeaders = nullptr;
    bool taken = false;
};
// One pointer per thread, so handlers running at once on different workers each find their own
// request. It is null outside a handler.
thread_local SReplySlot* t_replySlot = nullptr;

}  // namespace
}  // namespace web

struct CHttpServerThread::SRoutes {
    std::map<std::string, HttpHandler> gets;
    std::map<std::string, HttpHandler> posts;
    std::map<std::string, httplib::Server::HandlerWithContentReader> contentReaderPosts;
};

CHttpServerThread::~CHttpServerThread() { stop(); }

void CHttpServerThread::addHandler(int method, const std::string& path, HttpHandler handler) {
    m_handlers[method][path] = std::move(handler);
}

void CHttpServerThread::addContentReaderHandler(const std::string& path,
                                                httplib::Server::HandlerWithContentReader handler) {
    m_contentReaderHandlers[path] = std::move(handler);
}

void CHttpServerThread::setMountPoint(const std::string& mountPoint, const std::string& dir,
                                      httplib::Headers headers) {
    struct stat info {};
    // As before: a directory that does not exist is not mounted.
    if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    // Locked, unlike the route tables, because workers read the mounts while the server runs.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mounts.push_back({mountPoint, dir, std::move(headers)});
}

CHttpServerThread::ReplyLater CHttpServerThread::replyLater() {
    web::SReplySlot* slot = web::t_replySlot;
    // A second call from the same handler gets an empty function, so a request is never promised
    // two answers.
    if (!slot || slot->taken) return {};
    slot->taken = true;
    return [respond = *slot->respond, guardHeaders = *slot->guardHeaders](httplib::Response res) {
        for (const auto& header : guardHeaders) {
            // The late response starts without the guard's headers, so they are added here; a
            // header the handler set itself is kept.
            if (!res.has_header(header.first.c_str())) res.headers.insert(header);
        }
        respond(web::toReply(std::move(res)));
    };
}

bool CHttpServerThread::serveFile(const httplib::Request& req, httplib::Response& res,
                                  zelvo::SHttpReply& reply) const {
    std::vector<SMount> mounts;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Works on a copy so that no file access happens under the lock, which would hold up the
        // other workers.
        mounts = m_mounts;
    }
    // Mounts are tried in the order they were added, and the first with a regular file wins. A
    // miss moves on to the next mount and finally back to the routes.
    for (const auto& mount : mounts) {
        if (req.path.compare(0, mount.mountPoint.size(), mount.mountPoint) != 0) continue;
        std::string sub = req.path.substr(mount.mountPoint.size());
        // The prefix must end at a path boundary: with the mount "/ui", the path "/uikit" leaves
        // "kit" and is skipped, while "/ui/kit" leaves "/kit" and goes on.
        if (!sub.empty() && sub[0] != '/' && !mount.mountPoint.empty() && mount.mountPoint.back() != '/') continue;
        if (!web::isSafeFilePath(sub)) continue;
        std::string file = mount.dir;
        if (!file.empty() && file.back() != '/' && (sub.empty() || sub[0] != '/')) file += '/';
        file += sub;
        if (file.back() == '/') file += "index.html";
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info {};
        // Checks the descriptor rather than the name, so type and size belong to the very file
        // that will be sent, even if the name is replaced meanwhile.
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            continue;
        }
        for (const auto& header : mount.headers) res.headers.insert(header);
        res.set_header("Content-Type", web::contentTypeOf(file));
        res.status = 200;
        reply = web::toReply(std::move(res));
        // The open descriptor leaves with the reply and is not closed here.
        reply.fileFd = fd;
        reply.fileSize = static_cast<uint64_t>(info.st_size);
        return true;
    }
    return false;
}

void CHttpServerThread::serve(const SRoutes& routes, zelvo::SHttpRequest&& request, httplib::Headers guardHeaders,
                              const zelvo::EventHttpServer::Responder& respond) const {
    httplib::Request req;
    req.method = std::move(request.method);
    req.path = std::move(request.path);
    req.target = req.path;
    for (auto& [name, value] : request.headers) req.headers.emplace(std::move(name), std::move(value));
    req.body = std::move(request.body);
    httplib::Response res;
    // A copy, since a handler that answers later still needs guardHeaders after this response is
    // dropped.
    res.headers = guardHeaders;

    // Runs a handler with its reply slot in place. Once the handler has taken the reply over, the
    // response filled here must not be sent, or the request would be answered twice.
    auto run = [&](const auto& call) {
        web::SReplySlot slot{&respond, &guardHeaders, false};
        web::t_replySlot = &slot;
        call();
        web::t_replySlot = nullptr;
        if (!slot.taken) respond(web::toReply(std::move(res)));
    };
    const bool get = req.method == "GET" || req.method == "HEAD";
    // Answered before routing, so a preflight succeeds for any path, known or not. Browsers may
    // remember the answer for up to 86400 seconds, which is 24 hours.
    if (req.method == "OPTIONS") {
        res.status = 204;
        res.set_header("Access-Control-Max-Age", "86400");
        respond(web::toReply(std::move(res)));
        return;
    }
    if (get) {
        zelvo::SHttpReply file;
        // Files come before routes, so a mounted file hides a GET route of the same path.
        if (serveFile(req, res, file)) {
            respond(std::move(file));
            return;
        }
        auto route = routes.gets.find(req.path);
        if (route != routes.gets.end()) return run([&] { route->second(req, res); });
    } else if (req.method == "POST") {
        auto reading = routes.contentReaderPosts.find(req.path);
        if (reading != routes.contentReaderPosts.end()) {
            // The body is already in memory, so the reader passes it on in a single call. The
            // multipart form of reading always reports failure.
            httplib::ContentReader reader(
                [&](httplib::ContentReceiver receive) { return receive(req.body.data(), req.body.size()); },
                [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return false; });
            return run([&] { reading->second(req, res, reader); });
        }
        auto route = routes.posts.find(req.path);
        if (route != routes.posts.end()) return run([&] { route->second(req, res); });
    }
    res.status = 404;
    respond(web::toReply(std::move(res)));
}

bool CHttpServerThread::start(int port) {
    stop();
    // The jobs share this snapshot, so a route added later takes effect only at the next start,
    // whereas a new mount is seen at once.
    auto routes = std::make_shared<SRoutes>();
    for (const auto& [method, table] : m_handlers) {
        if (method == 0) routes->gets = table;
        if (method == 1) routes->posts = table;
    }
    routes->contentReaderPosts = m_contentReaderHandlers;
    auto workers = std::make_unique<ThreadPool>(kWorkerThreads);
    auto server = std::make_unique<zelvo::EventHttpServer>();
    auto rules = std::make_shared<const web::SHttpAccessRules>(web::SHttpAccessRules::fromSettings());
    zelvo::EventHttpServer::SLimits limits;
    limits.maxBodyBytes = kMaxBodyBytes;
    limits.listenBacklog = kListenBacklog;
    limits.budget = zelvo::HttpMemoryBudget::webApi();
    // The callback's plain pointer stays valid because stop() ends the server first. On a failed
    // start the locals are destroyed in reverse order, which also takes the server before the
    // pool.
    ThreadPool* pool = workers.get();
    auto headCheck = [rules](const zelvo::SHttpRequest& request) {
        return web::guardRequest(*rules, request).refusal;
    };
    // The counter is captured as a shared pointer, so every job can lower it without reaching
    // through this object.
    auto handler = [this, rules, routes, pool, queued = m_queued](zelvo::SHttpRequest&& request,
                                                                 zelvo::EventHttpServer::Responder respond) {
        auto unavailable = [&respond] {
            zelvo::SHttpReply reply;
            reply.status = 503;
            reply.headers.emplace_back("Retry-After", "1");
            respond(std::move(reply));
        };
        // Counts queued and running jobs together: with 64 of them, the next request is turned
        // away. A handler that answers later frees its place when it returns, not when its answer
        // is sent.
        if (queued->load() >= kMaxQueuedRequests) return unavailable();
        httplib::Headers guardHeaders;
        // Only the headers of the verdict are used here; its refusal is what headCheck hands to
        // the server.
        for (auto& [name, value] : web::guardRequest(*rules, request).headers) guardHeaders.emplace(name, value);
        ++*queued;
        // The job holds a copy of the responder: a job the pool refuses is answered here.
        auto job = [this, routes, queued, request = std::move(request), guardHeaders = std::move(guardHeaders),
                    respond]() mutable {
            serve(*routes, std::move(request), std::move(guardHeaders), respond);
            --*queued;
        };
        try {
            pool->enqueue(std::move(job));
        } catch (const std::exception&) {
            --*queued;
            unavailable();
        }
    };
    if (!server->start("0.0.0.0", port, limits, std::move(handler), std::move(headCheck), "CHttpServerThre")) {
        spdlog::error("{}: can't listen on port {}", "CHttpServerThread", port);
        // The previous server was already stopped at the top, so after a failure nothing is
        // running and the old port isn't restored.
        return false;
    }
    // The port bound, which differs from the one asked for when that was 0.
    const int bound = server->port();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_server = std::move(server);
    m_workers = std::move(workers);
    m_port = bound;
    spdlog::info("{}: listening on port {}", "CHttpServerThread", bound);
    return true;
}

void CHttpServerThread::stop() {
    std::unique_ptr<zelvo::EventHttpServer> server;
    std::unique_ptr<ThreadPool> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Ownership is taken under the lock but destroyed outside it. A worker may be waiting for
        // this mutex in serveFile(), and waiting for that worker with the lock held would never
        // end. A second stop() finds null pointers and does nothing.
        server = std::move(m_server);
        workers = std::move(m_workers);
    }
    // The loop first: no request reaches the workers any more.
    server.reset();
    workers.reset();
}

bool CHttpServerThread::isRunning() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_server != nullptr;
}
