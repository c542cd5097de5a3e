#pragma once
// The image-library application's stand-in on a PC data root, where the
// device's own application is missing. Like that application it is a peer on
// the service's TCP port: it connects over loopback, registers as peer 15
// (command 0x008200, no active uploads) and answers the service's requests
// with replies behind command 0x010100. It keeps the pictures added to it, as
// the device's application does: "add_newImageList" takes files the service
// stored in the source-image folder, decodes them and writes three JPEG
// thumbnails each ("<id>_large.jpg", "<id>_medium.jpg", "<id>_small.jpg");
// the queries of the library, its images and thumbnails answer from what it
// holds; "del_image" and "clear_imageLibrary" remove pictures. The library's
// index lies next to the folders under the data root and survives restarts.
// Every other request is only logged.
//
// It keeps its connection alive with the 8-byte heartbeat and connects again
// when the service drops it. Its thread sleeps in timed waits only.
//
// Thread-safe: start and stop may be called from any thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

class ImageLibraryStandIn {
public:
    // The directories the stand-in reports (device paths).
    static constexpr const char* kOriginImageDir = "/data/local/imageLibrary/origin";
    static constexpr const char* kThumbnailDir = "/data/local/imageLibrary/thumbnail";
    static constexpr const char* kIndexFile = "/data/local/imageLibrary/standInLibrary.json";
    static constexpr int kHeartbeatSeconds = 3;

    static ImageLibraryStandIn& instance();

    ImageLibraryStandIn() = default;
    ~ImageLibraryStandIn();
    ImageLibraryStandIn(const ImageLibraryStandIn&) = delete;
    ImageLibraryStandIn& operator=(const ImageLibraryStandIn&) = delete;

    // Connects to the TCP port that `port` names once it names one (0: not
    // yet), and keeps doing so until stop(). A second start does nothing.
    void start(std::function<int()> port);
    void stop();

    // Requests answered and logged so far (for tests).
    uint64_t requestsSeen() const { return m_requests.load(); }

    // The reply to one request text (carried out on the library); empty for
    // a request it only logs.
    std::string replyTo(const std::string& requestText);
    // A host frame of command 0x010100 carrying `text` (16-byte header, checksum at byte 11).
    static std::vector<uint8_t> replyFrame(const std::string& text);
    // The registration as peer 15 (command 0x008200).
    static std::vector<uint8_t> registrationFrame();

private:
    void body();
    // One connection, until it ends or stop(); false when stopping.
    bool serve(int fd);
    void handleFrame(int fd, const uint8_t* data, size_t size);
    // Waits `time` unless stopping; false when stopping.
    bool pause(std::chrono::milliseconds time);

    std::function<int()> m_port;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_stopping = false;
    int m_fd = -1;  // the connection, under m_mutex
    std::atomic<uint64_t> m_requests{0};

    struct SPicture {
        std::string fileName;
        uint16_t width = 0;
        uint16_t height = 0;
        uint32_t size = 0;
        std::vector<std::string> thumbnails;
        // The file's name until a host gives one; then what it gave, an
        // empty one too.
        std::string showName;
        std::string remarks;
    };
    // Reads the index once; the library lock held.
    void loadLibrary();
    void saveLibrary() const;
    std::string addImages(const std::vector<std::string>& names);
    void removePicture(uint32_t id);

    std::mutex m_libraryMutex;  // the pictures and the index file
    bool m_loaded = false;
    uint32_t m_nextId = 1;
    std::map<uint32_t, SPicture> m_pictures;
};

}  // namespace platform
