#pragma once
// The image-library application's stand-in on a PC data root, where the
// device's own application is missing. Like that application it is a peer on
// the service's TCP port: it connects over loopback, registers as peer 15
// (command 0x008200, no active uploads) and answers the service's requests
// with replies behind command 0x010100. It holds an empty library: it answers
// "query_imageLib" with no images (the service's default capacity applies)
// and the image information and thumbnail queries with empty lists, and only
// logs every other request.
//
// It keeps its connection alive with the 8-byte heartbeat and connects again
// when the service drops it. Its thread sleeps in timed waits only.
//
// Thread-safe: start and stop may be called from any thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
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

    // The reply to one request text; empty for a request it only logs.
    static std::string replyTo(const std::string& requestText);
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
};

}  // namespace platform
