/*
 * Plays the image library as a TCP client of the service, on one background thread that start
 * launches and stop ends. That thread connects, hands the socket to serve, and connects again when
 * serve reports a lost connection. serve cuts the byte stream into frames, handleFrame takes the
 * JSON text out of a request, and replyTo carries it out on the pictures and returns the answer to
 * send. Two locks divide the state: m_mutex covers stopping and the live descriptor,
 * m_libraryMutex the pictures and their index, which is read at the first usable request and
 * rewritten after changes.
 */
#include "platform/ImageLibraryStandIn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/CSkiaImageProcessor.h"
#include "platform/DeviceRoot.h"
#include "platform/HostFrameBytes.h"

namespace platform {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t kLinkHeader = 8;
// Counts the whole reply frame: with the 16-byte header taken off, 16368 bytes of JSON text are
// the most handleFrame sends.
constexpr size_t kMaxHostFrame = 16384;
constexpr size_t kMaxPending = 64 * 1024;
constexpr uint8_t kPeerId = 15;

// A send may take only part of the bytes, so the loop goes on from where the last one ended.
// MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE would
// end the process.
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

// Joins the thread first, since destroying a std::thread that is still joinable terminates the
// process.
ImageLibraryStandIn::~ImageLibraryStandIn() { stop(); }

// The frame is 16 + 5 = 21 bytes. Its nonzero bytes are 0x82, the length 0x15 and the peer 0x0f,
// which add up to 0xa6; the low seven bits with bit 7 set give 0xa6 again as the checksum.
std::vector<uint8_t> ImageLibraryStandIn::registrationFrame() {
    const uint8_t payload[5] = {kPeerId, 0, 0, 0, 0};  // no active uploads
    return hostFrame(0x0082, 0x00, payload, sizeof payload);
}

// The header holds the frame length in 16 bits, so text and header together must stay within 65535
// bytes; handleFrame's own limit is well below that.
std::vector<uint8_t> ImageLibraryStandIn::replyFrame(const std::string& text) {
    return hostFrame(0x0101, 0x00, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

namespace {

struct SThumbnailSize {
    const char* suffix;
    uint32_t width;
    uint32_t height;
};
// The largest size must stay first: addImages decodes each picture only as large as entry 0 needs
// and scales every thumbnail from that.
constexpr SThumbnailSize kThumbnailSizes[] = {{"large", 320, 180}, {"medium", 160, 90}, {"small", 80, 45}};
// The application's refusal reason for a file it cannot take.
constexpr int kUnreadable = 1;

// Names are joined to the library folders and then opened or deleted, so one with a separator, or
// a dot name, could reach outside them. The bytes are compared as unsigned char: as signed ones,
// the UTF-8 bytes from 0x80 up would be negative and fail the control-character test.
bool isPlainName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20) return false;
    return true;
}

// Keeps the order and any duplicates of the request, so an id asked for twice is answered twice.
// Entries that are not integers are skipped, and a missing or malformed list gives no ids.
std::vector<uint32_t> requestedIds(const Json& data) {
    std::vector<uint32_t> ids;
    const auto list = data.is_object() ? data.find("imageIdList") : data.end();
    if (!data.is_object() || list == data.end() || !list->is_array()) return ids;
    for (const Json& id : *list)
        if (id.is_number_unsigned() || id.is_number_integer()) ids.push_back(id.get<uint32_t>());
    return ids;
}

Json operationResult(const char* subCommand, uint32_t id, uint32_t result) {
    return message("res_imageOperation",
                   {{"operationSubCommand", subCommand}, {"imageId", id}, {"operationResult", result}});
}

}  // namespace

void ImageLibraryStandIn::loadLibrary() {
    if (m_loaded) return;
    // Set before reading, so a missing or unparsable index counts as an empty library and is not
    // tried again at each request.
    m_loaded = true;
    std::ifstream in(devicePath(kIndexFile));
    const Json index = Json::parse(in, nullptr, false);
    if (index.is_discarded() || !index.is_object() || !index.contains("images") || !index["images"].is_array())
        return;
    for (const Json& item : index["images"]) {
        if (!item.is_object()) continue;
        SPicture picture;
        const uint32_t id = item.value("imageId", 0u);
        picture.fileName = item.value("imageFileName", std::string());
        picture.width = item.value("width", uint16_t(0));
        picture.height = item.value("height", uint16_t(0));
        picture.size = item.value("size", 0u);
        // An index of the older form held "" under "showName" for a picture
        // no host had named, which showed its file's name.
        if (item.contains("imageShowName")) {
            picture.showName = item.value("imageShowName", std::string());
        } else {
            picture.showName = item.value("showName", std::string());
            if (picture.showName.empty()) picture.showName = picture.fileName;
        }
        picture.remarks = item.value("remarks", std::string());
        if (item.contains("thumbnails") && item["thumbnails"].is_array())
            for (const Json& t : item["thumbnails"])
                if (t.is_string() && isPlainName(t.get<std::string>())) picture.thumbnails.push_back(t.get<std::string>());
        // Id 0 stays unused, because del_image takes a missing id as 0 and must then find no
        // picture.
        if (id == 0 || !isPlainName(picture.fileName)) continue;
        m_pictures[id] = std::move(picture);
        // Keeps new ids above all loaded ones: an index with pictures 3 and 7 makes the next new
        // picture 8.
        m_nextId = std::max(m_nextId, id + 1);
    }
}

// Writes the whole index to a temporary file beside the old one and renames it over that, so a
// reader finds either the old index or the new one. If the write fails, the old index stays in
// place. The caller holds the library lock.
void ImageLibraryStandIn::saveLibrary() const {
    Json images = Json::array();
    for (const auto& [id, p] : m_pictures)
        images.push_back({{"imageId", id},
                          {"imageFileName", p.fileName},
                          {"width", p.width},
                          {"height", p.height},
                          {"size", p.size},
                          {"imageShowName", p.showName},
                          {"remarks", p.remarks},
                          {"thumbnails", p.thumbnails}});
    const std::string path = devicePath(kIndexFile);
    const std::string temporary = path + ".tmp";
    {
        // The inner scope closes the stream before the rename below.
        std::ofstream out(temporary, std::ios::trunc);
        out << Json{{"images", images}}.dump();
        if (!out.flush()) {
            spdlog::error("ImageLibStandIn: the library index {} could not be written", temporary);
            return;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) spdlog::error("ImageLibStandIn: the library index {} could not be replaced: {}", path, ec.message());
}

// Works through the names one by one, so a refused picture ends up in the failure list without
// stopping the others. The caller holds the library lock, which keeps the iterator and m_nextId
// valid throughout.
std::string ImageLibraryStandIn::addImages(const std::vector<std::string>& names) {
    Json success = Json::array();
    Json failure = Json::array();
    const std::filesystem::path origin = devicePath(kOriginImageDir);
    const std::filesystem::path thumbs = devicePath(kThumbnailDir);
    for (const std::string& name : names) {
        std::shared_ptr<CImageProcessorBase> picture = makeSkiaImageProcessor();
        uint32_t width = 0;
        uint32_t height = 0;
        const bool plain = isPlainName(name);
        const std::string file = (origin / name).string();
        // Decoded no larger than the largest thumbnail needs.
        // A picture sent again under its name replaces the one of that name
        // (a refused one leaves it: the service puts its file back).
        auto same = std::find_if(m_pictures.begin(), m_pictures.end(),
                                 [&](const auto& held) { return held.second.fileName == name; });
        // The order matters: a name that is not plain is refused before any file is opened. The
        // size is read from the file separately because the decoded picture may be smaller than
        // the original.
        if (!plain || !picturefiles::readPictureFileSize(file, width, height) ||
            !picture->loadImageFor(file, kThumbnailSizes[0].width, kThumbnailSizes[0].height)) {
            spdlog::error("ImageLibStandIn: \"{}\" is no picture it can take", name);
            // Only a plain name may be deleted here; any other could point at a file outside the
            // source folder.
            if (plain) {
                std::error_code ec;
                std::filesystem::remove(origin / name, ec);
            }
            failure.push_back({{"imageName", name}, {"reason", kUnreadable}});
            continue;
        }
        // A replaced picture keeps its id, and with it its thumbnail names: picture 7 writes
        // 7_large.jpg again. Its show name and remarks start afresh with the new entry.
        const uint32_t id = same != m_pictures.end() ? same->first : m_nextId++;
        SPicture entry;
        entry.fileName = name;
        entry.showName = name;
        entry.width = static_cast<uint16_t>(width);
        entry.height = static_cast<uint16_t>(height);
        std::error_code ec;
        entry.size = static_cast<uint32_t>(std::filesystem::file_size(origin / name, ec));
        std::filesystem::create_directories(thumbs, ec);
        // Each thumbnail takes its name whole: a reader of the name finds
        // the old picture's or the new one's, never a part or none.
        for (const SThumbnailSize& size : kThumbnailSizes) {
            auto scaled = picture->scaleImage(size.width, size.height, CImageProcessorBase::Fit);
            const std::string thumbName = std::to_string(id) + "_" + size.suffix + ".jpg";
            // The partial file lies in the same folder as its final name, so the rename stays
            // within one file system and replaces the old thumbnail in one step.
            const std::filesystem::path part = thumbs / ("." + thumbName + ".part");
            const bool written = scaled && scaled->saveToJpegFile(part.string());
            if (written) std::filesystem::rename(part, thumbs / thumbName, ec);
            // ec may still hold an error from an earlier call, so it counts only when written is
            // true, as the rename has then just set it. A thumbnail that fails is left out of the
            // entry, but the picture is still accepted.
            if (written && !ec) {
                entry.thumbnails.push_back(thumbName);
            } else {
                std::filesystem::remove(part, ec);
                spdlog::error("ImageLibStandIn: thumbnail {} of \"{}\" not written", thumbName, name);
            }
        }
        // Deletes old thumbnails that the new entry does not list, such as a size that could not
        // be written this time. This has to come before the assignment below, which overwrites the
        // entry that same points to.
        if (same != m_pictures.end())
            for (const std::string& thumb : same->second.thumbnails)
                if (std::find(entry.thumbnails.begin(), entry.thumbnails.end(), thumb) == entry.thumbnails.end())
                    std::filesystem::remove(thumbs / thumb, ec);
        m_pictures[id] = std::move(entry);
        success.push_back({{"imageId", id}, {"imageName", name}});
    }
    saveLibrary();
    return message("res_addImageList", {{"successImageList", success}, {"failureImageList", failure}}).dump();
}

// Leaves the index file alone, so callers save after their last removal. The entry is erased last
// because its names are needed to delete the files; a file that is already gone is no obstacle.
void ImageLibraryStandIn::removePicture(uint32_t id) {
    auto it = m_pictures.find(id);
    if (it == m_pictures.end()) return;
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(devicePath(kOriginImageDir)) / it->second.fileName, ec);
    for (const std::string& thumb : it->second.thumbnails)
        std::filesystem::remove(std::filesystem::path(devicePath(kThumbnailDir)) / thumb, ec);
    m_pictures.erase(it);
}

// Returns an empty text both for requests it cannot use and for those that get no answer. The lock
// is held for the whole request, so a query never sees an add or a removal half done.
std::string ImageLibraryStandIn::replyTo(const std::string& requestText) {
    const Json request = Json::parse(requestText, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return {};
    const auto sub = request.find("subCommand");
    if (sub == request.end() || !sub->is_string()) return {};
    const std::string name = sub->get<std::string>();
    const auto dataIt = request.find("data");
    const Json data = dataIt != request.end() ? *dataIt : Json();
    std::lock_guard<std::mutex> lock(m_libraryMutex);
    loadLibrary();
    if (name == "query_imageLib") {
        Json ids = Json::array();
        // Sums in 64 bits, since the 32-bit sizes of several pictures can pass 4 GiB together.
        uint64_t used = 0;
        for (const auto& [id, p] : m_pictures) {
            ids.push_back(id);
            used += p.size;
        }
        return message("res_imageLib", {{"originImageDirPath", kOriginImageDir},
                                        {"thumbnailImageDirPath", kThumbnailDir},
                                        {"usedStorageCapacity", used},
                                        {"originImageCount", m_pictures.size()},
                                        {"imageIdList", ids}})
            .dump();
    }
    // Ids not in the library are left out, so the count may be lower than the number asked for: a
    // request for 3 and 9 with only 3 held returns a count of 1.
    if (name == "query_imageInfo") {
        Json list = Json::array();
        for (uint32_t id : requestedIds(data)) {
            auto it = m_pictures.find(id);
            if (it == m_pictures.end()) continue;
            const SPicture& p = it->second;
            list.push_back({{"imageId", id},
                            {"imageType", 0},
                            {"width", p.width},
                            {"height", p.height},
                            {"size", p.size},
                            {"bitDepth", 8},
                            {"colorSpace", 0},
                            {"colorGamut", 0},
                            {"remarks", p.remarks},
                            {"imageFileName", p.fileName},
                            {"imageShowName", p.showName}});
        }
        return message("res_imageInfo", {{"imageCount", list.size()}, {"imageInfoList", list}}).dump();
    }
    if (name == "query_imageThumbnail") {
        Json list = Json::array();
        for (uint32_t id : requestedIds(data)) {
            auto it = m_pictures.find(id);
            if (it != m_pictures.end())
                list.push_back({{"imageId", id}, {"thumbnailFileNameList", it->second.thumbnails}});
        }
        return message("res_imageThumbnail", {{"thumbnailCount", list.size()}, {"thumbnailInfoList", list}}).dump();
    }
    if (name == "add_newImageList") {
        std::vector<std::string> names;
        const auto list = data.is_object() ? data.find("imageNameList") : data.end();
        if (data.is_object() && list != data.end() && list->is_array())
            for (const Json& n : *list)
                if (n.is_string()) names.push_back(n.get<std::string>());
        return addImages(names);
    }
    if (name == "del_image") {
        const uint32_t id = data.is_object() ? data.value("imageId", 0u) : 0u;
        // Has to be read before the removal, as it decides both the result (0 removed, 1 not
        // found) and whether the index needs saving.
        const bool held = m_pictures.count(id) != 0;
        removePicture(id);
        if (held) saveLibrary();
        return operationResult("del_image", id, held ? 0 : 1).dump();
    }
    if (name == "mod_imageShowName" || name == "mod_imageRemarks") {
        // Kept with the picture, as the library keeps it; the service
        // expects no answer.
        const bool show = name == "mod_imageShowName";
        const char* key = show ? "showName" : "remarks";
        if (!data.is_object() || !data.contains(key) || !data[key].is_string()) return {};
        auto it = m_pictures.find(data.value("imageId", 0u));
        if (it == m_pictures.end()) return {};
        (show ? it->second.showName : it->second.remarks) = data[key].get<std::string>();
        saveLibrary();
        return {};
    }
    // Each removal erases the first entry until none is left. m_nextId is not reset, so ids of
    // cleared pictures do not come back while this object lives.
    if (name == "clear_imageLibrary") {
        while (!m_pictures.empty()) removePicture(m_pictures.begin()->first);
        saveLibrary();
        return operationResult("clear_imageLibrary", 0, 0).dump();
    }
    return {};
}

// The port function is stored before the thread exists, so the thread can read it without the
// lock. Clearing m_stopping allows a new start after a stop.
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
    // Joins after releasing m_mutex, because the thread needs that lock to see m_stopping and
    // finish. A call from the thread itself skips the join, as a thread cannot wait for its own
    // end.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

// The predicate makes a stop set before the wait return at once, and keeps a spurious wakeup from
// cutting the wait short.
bool ImageLibraryStandIn::pause(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_cond.wait_for(lock, time, [this] { return m_stopping; });
}

void ImageLibraryStandIn::body() {
    // Linux allows 15 characters in a thread name, and this one uses them all; a longer name would
    // be refused.
    pthread_setname_np(pthread_self(), "ImageLibStandIn");
    auto retry = 20ms;
    while (true) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) return;
        }
        // Asked again in each round, so a service that comes back on another port is found. A port
        // of 0 takes the same waiting path as a failed connect.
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
            // The waits run 20, 40, 80, 160, 320, 640 and then 1000 ms; a successful connection
            // sets them back to 20.
            retry = std::min<std::chrono::milliseconds>(retry * 2, 1000ms);
            continue;
        }
        retry = 20ms;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            // Lets stop shut the connection down. A stop that came just before found no
            // descriptor, and serve then notices it after its next poll, within the heartbeat
            // interval.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_fd = fd;
        }
        spdlog::info("ImageLibStandIn: connected to port {}", port);
        const bool go = serve(fd);
        {
            // Cleared before the close, so stop cannot shut down a descriptor number that the
            // system has already given to something else.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_fd = -1;
        }
        ::close(fd);
        if (!go || !pause(1000ms)) return;
        spdlog::info("ImageLibStandIn: connection lost, connecting again");
    }
}

// Registers first, before any request is read. Returning true asks body to connect again; a failed
// send, a poll or read error and a close by the service all do so.
bool ImageLibraryStandIn::serve(int fd) {
    if (!sendAll(fd, registrationFrame())) return true;
    static const std::vector<uint8_t> kHeartbeat = {0x99, 0x99, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};
    std::vector<uint8_t> pending;
    uint8_t chunk[4096];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kHeartbeatSeconds * 1000);
        {
            // Checked before the poll result is used, since the shutdown in stop makes the socket
            // readable and would otherwise look like a lost connection.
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
        // TCP keeps no frame boundaries: one read may bring part of a frame or several, so bytes
        // collect here until a frame is whole.
        pending.insert(pending.end(), chunk, chunk + n);
        // Every frame of the service carries its length at bytes 3-4.
        while (pending.size() >= kLinkHeader) {
            // Low byte first: 0x2c and 0x01 give 0x2c + 0x100 = 300 bytes, header included.
            const size_t length = pending[3] | (pending[4] << 8);
            // A length of 0 would remove nothing and loop forever, and one below 8 would make the
            // text size in handleFrame wrap around.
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

// Relies on serve for a size of at least 8. Frames with other leading bytes are passed over
// without being counted.
void ImageLibraryStandIn::handleFrame(int fd, const uint8_t* data, size_t size) {
    // Requests: 02 01 00, length, two zero bytes, checksum, then the JSON text.
    if (data[0] != 0x02 || data[1] != 0x01 || data[2] != 0x00) return;
    const std::string text(reinterpret_cast<const char*>(data) + kLinkHeader, size - kLinkHeader);
    ++m_requests;
    const std::string reply = replyTo(text);
    if (reply.empty()) {
        // Debug: every host registration asks, at the host's own rate.
        spdlog::debug("ImageLibStandIn: request not handled: {}", text);
        return;
    }
    if (reply.size() + kHostFrameHeader > kMaxHostFrame) return;
    spdlog::debug("ImageLibStandIn: request {} answered", text);
    // The result is not needed here: serve meets a broken connection at its next poll or read.
    sendAll(fd, replyFrame(reply));
}

}  // namespace platform
