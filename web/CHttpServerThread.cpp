#include "web/CHttpServerThread.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>

#include "core/ThreadUtils.h"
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
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

bool isOwnAddress(const std::string& host) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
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
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

SHttpAccessRules SHttpAccessRules::fromSettings() {
    SHttpAccessRules rules;
    std::string origins = platform::getProperty(kOriginsSetting);
    size_t start = 0;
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
    for (const auto& listed : extraOrigins) {
        if (listed == origin) return true;
    }
    std::string host = originHost(origin);
    if (host.empty()) return false;
    return isLoopbackHost(host) || isOwnAddress(host);
}

namespace {

// Before routing: cross-origin headers for an allowed origin only, and the
// refusal of a POST from a foreign origin or without the token.
httplib::Server::HandlerResponse guardRequest(const SHttpAccessRules& rules, const httplib::Request& req,
                                              httplib::Response& res) {
    res.set_header("Vary", "Origin");
    bool foreign = false;
    if (req.has_header("Origin")) {
        std::string origin = req.get_header_value("Origin");
        if (rules.originAllowed(origin)) {
            res.set_header("Access-Control-Allow-Origin", origin);
            res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
            res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
        } else {
            foreign = true;
        }
    }
    // The library takes a chunked body whole, whatever the size cap says:
    // only a body that states its length is read.
    if (req.has_header("Transfer-Encoding")) {
        res.status = 411;
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "POST") return httplib::Server::HandlerResponse::Unhandled;
    if (foreign) {
        res.status = 403;
        return httplib::Server::HandlerResponse::Handled;
    }
    if (!rules.token.empty() &&
        !sameSecret(req.get_header_value("Authorization"), "Bearer " + rules.token)) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Bearer");
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

}  // namespace
}  // namespace web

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
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mounts.push_back({mountPoint, dir, headers});
    if (m_server) m_server->set_mount_point(mountPoint, dir, std::move(headers));
}

bool CHttpServerThread::start(int port) {
    stop();
    auto server = std::make_unique<httplib::Server>();
    // Address reuse only: a port held by another listener must fail here
    // rather than be shared with it.
    // The listening socket is the last one made here when the bind succeeds.
    auto listening = std::make_shared<socket_t>(INVALID_SOCKET);
    server->set_socket_options([listening](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        *listening = sock;
    });
    server->set_payload_max_length(kMaxBodyBytes);
    // A reply leaves in more than one write: without this, keep-alive
    // clients wait out the peer's delayed acknowledgement on every request.
    server->set_tcp_nodelay(true);
    server->set_pre_routing_handler(
        [rules = web::SHttpAccessRules::fromSettings()](const httplib::Request& req, httplib::Response& res) {
            return web::guardRequest(rules, req, res);
        });
    for (const auto& [method, routes] : m_handlers) {
        for (const auto& [path, handler] : routes) {
            if (method == 1) {
                server->Post(path, handler);
            } else if (method == 0) {
                server->Get(path, handler);
            }
        }
    }
    for (const auto& [path, handler] : m_contentReaderHandlers) server->Post(path, handler);
    server->Options(".*", [](const httplib::Request&, httplib::Response& res) {
        res.status = 204;
        res.set_header("Access-Control-Max-Age", "86400");
    });
    if (!server->bind_to_port("0.0.0.0", port)) {
        spdlog::error("{}: can't listen on port {}", "CHttpServerThread", port);
        return false;
    }
    // The library listens with a queue of five; listening again only resizes it.
    if (*listening == INVALID_SOCKET || ::listen(*listening, kListenBacklog) != 0)
        spdlog::warn("{}: port {} keeps the library's short listen queue", "CHttpServerThread", port);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& mount : m_mounts) server->set_mount_point(mount.mountPoint, mount.dir, mount.headers);
    m_server = std::move(server);
    m_port = port;
    httplib::Server* raw = m_server.get();
    m_thread = std::thread([raw] {
        zelvo::setThreadName("CHttpServerThre");
        raw->listen_after_bind();
    });
    // A stop before the listener runs would be lost, so start returns only
    // once it runs.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!raw->is_running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    spdlog::info("{}: listening on port {}", "CHttpServerThread", port);
    return true;
}

void CHttpServerThread::stop() {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        server = std::move(m_server);
        thread = std::move(m_thread);
    }
    if (server) server->stop();
    if (thread.joinable()) thread.join();
}

bool CHttpServerThread::isRunning() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_server != nullptr;
}
