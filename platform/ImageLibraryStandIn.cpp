#include "platform/ImageLibraryStandIn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/DeviceRoot.h"

namespace platform {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t kHostHeader = 16;
constexpr size_t kLinkHeader = 8;
constexpr size_t kMaxFrame = 16384;
constexpr size_t kMaxPending = 64 * 1024;
constexpr uint8_t kPeerId = 15;

void putLe16(std::vector<uint8_t>& f, size_t at, size_t v) {
    f[at] = static_cast<uint8_t>(v & 0xff);
    f[at + 1] = static_cast<uint8_t>((v >> 8) & 0xff);
}

// A host frame: main type, sub-command, length, checksum (low 7 bits of the
// byte sum, bit 7 set) at byte 11, addressed to the device itself.
std::vector<uint8_t> hostFrame(uint16_t mainType, uint8_t subCmd, const uint8_t* payload, size_t length) {
    std::vector<uint8_t> f(kHostHeader, 0);
    putLe16(f, 0, mainType);
    f[2] = subCmd;
    f.insert(f.end(), payload, payload + length);
    putLe16(f, 3, f.size());
    uint8_t sum = 0;
    for (uint8_t b : f) sum = static_cast<uint8_t>(sum + b);
    f[11] = static_cast<uint8_t>((sum & 0x7f) | 0x80);
    return f;
}

bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

Json message(const char* subCommand, Json data) {
    return Json{{"commandType", "ImageLib"}, {"subCommand", subCommand}, {"data", std::move(data)}};
}

}  // namespace

ImageLibraryStandIn& ImageLibraryStandIn::instance() {
    static ImageLibraryStandIn standIn;
    return standIn;
}

ImageLibraryStandIn::~ImageLibraryStandIn() { stop(); }

std::vector<uint8_t> ImageLibraryStandIn::registrationFrame() {
    const uint8_t payload[5] = {kPeerId, 0, 0, 0, 0};  // no active uploads
    return hostFrame(0x0082, 0x00, payload, sizeof payload);
}

std::vector<uint8_t> ImageLibraryStandIn::replyFrame(const std::string& text) {
    return hostFrame(0x0101, 0x00, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string ImageLibraryStandIn::replyTo(const std::string& requestText) {
    const Json request = Json::parse(requestText, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return {};
    const auto sub = request.find("subCommand");
    if (sub == request.end() || !sub->is_string()) return {};
    const std::string name = sub->get<std::string>();
    if (name == "query_imageLib")
        return message("res_imageLib", {{"originImageDirPath", kOriginImageDir},
                                        {"thumbnailImageDirPath", kThumbnailDir},
                                        {"usedStorageCapacity", 0},
                                        {"originImageCount", 0},
                                        {"imageIdList", Json::array()}})
            .dump();
    if (name == "query_imageInfo")
        return message("res_imageInfo", {{"imageCount", 0}, {"imageInfoList", Json::array()}}).dump();
    if (name == "query_imageThumbnail")
        return message("res_imageThumbnail", {{"thumbnailCount", 0}, {"thumbnailInfoList", Json::array()}}).dump();
    return {};
}

void ImageLibraryStandIn::start(std::function<int()> port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread.joinable()) return;
    m_stopping = false;
    m_port = std::move(port);
    std::error_code ec;
    std::filesystem::create_directories(devicePath(kOriginImageDir), ec);
    std::filesystem::create_directories(devicePath(kThumbnailDir), ec);
    m_thread = std::thread([this] { body(); });
}

void ImageLibraryStandIn::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);  // wakes the read
    }
    m_cond.notify_all();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

bool ImageLibraryStandIn::pause(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_cond.wait_for(lock, time, [this] { return m_stopping; });
}

void ImageLibraryStandIn::body() {
    pthread_setname_np(pthread_self(), "ImageLibStandIn");
    auto retry = 20ms;
    while (true) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) return;
        }
        const int port = m_port ? m_port() : 0;
        int fd = port > 0 ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
        if (fd >= 0) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                fd = -1;
            }
        }
        if (fd < 0) {
            // The service is not listening yet (or any more).
            if (!pause(retry)) return;
            retry = std::min<std::chrono::milliseconds>(retry * 2, 1000ms);
            continue;
        }
        retry = 20ms;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_fd = fd;
        }
        spdlog::info("ImageLibStandIn: connected to port {}", port);
        const bool go = serve(fd);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_fd = -1;
        }
        ::close(fd);
        if (!go || !pause(1000ms)) return;
        spdlog::info("ImageLibStandIn: connection lost, connecting again");
    }
}

bool ImageLibraryStandIn::serve(int fd) {
    if (!sendAll(fd, registrationFrame())) return true;
    static const std::vector<uint8_t> kHeartbeat = {0x99, 0x99, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};
    std::vector<uint8_t> pending;
    uint8_t chunk[4096];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kHeartbeatSeconds * 1000);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) return false;
        }
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return true;
        if (ready == 0) {
            // Silent connections are dropped by the service after 10 s.
            if (!sendAll(fd, kHeartbeat)) return true;
            continue;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        pending.insert(pending.end(), chunk, chunk + n);
        // Every frame of the service carries its length at bytes 3-4.
        while (pending.size() >= kLinkHeader) {
            const size_t length = pending[3] | (pending[4] << 8);
            if (length < kLinkHeader) {
                pending.clear();  // lost the frame boundary; wait for the next request
                break;
            }
            if (pending.size() < length) break;
            handleFrame(fd, pending.data(), length);
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
        }
        if (pending.size() > kMaxPending) pending.clear();
    }
}

void ImageLibraryStandIn::handleFrame(int fd, const uint8_t* data, size_t size) {
    // Requests: 02 01 00, length, two zero bytes, checksum, then the JSON text.
    if (data[0] != 0x02 || data[1] != 0x01 || data[2] != 0x00) return;
    const std::string text(reinterpret_cast<const char*>(data) + kLinkHeader, size - kLinkHeader);
    ++m_requests;
    const std::string reply = replyTo(text);
    if (reply.empty()) {
        spdlog::info("ImageLibStandIn: request not handled: {}", text);
        return;
    }
    if (reply.size() + kHostHeader > kMaxFrame) return;
    spdlog::info("ImageLibStandIn: request {} answered", text);
    sendAll(fd, replyFrame(reply));
}

}  // namespace platform
