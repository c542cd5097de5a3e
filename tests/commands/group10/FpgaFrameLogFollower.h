#pragma once
// The emulated FPGA's frame log of a running `zelvo` ("<root>/platform/
// fpga-frames.log"), followed from outside the process, and the pull and plug
// of its main board through the chassis description. Shared by the FPGA-state
// test on the built service and `bench_fpga_state`.
//
// A burst of picture frames writes megabytes in a fraction of a second: the
// file is followed by its inode by a thread of its own, so a rotation is never
// mistaken for growth, and a file that rotated away unread (the log rotated
// twice between two reads) is reported as lost, not taken as frames the FPGA
// never got. Thread-safe.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fpga/FpgaParamFrame.h"
#include "platform/FpgaParamAddress.h"
#include "tests/support/ChassisDescription.h"
#include "tests/support/HexBytes.h"

namespace group10test {

class FpgaFrameLogFollower {
public:
    using Bytes = std::vector<uint8_t>;

    explicit FpgaFrameLogFollower(const std::string& root)
        : m_path(root + "/platform/fpga-frames.log"), m_reader([this] { follow(); }) {}
    ~FpgaFrameLogFollower() {
        m_stop = true;
        m_reader.join();
    }
    FpgaFrameLogFollower(const FpgaFrameLogFollower&) = delete;
    FpgaFrameLogFollower& operator=(const FpgaFrameLogFollower&) = delete;

    // The raw Ethernet frames (header included) logged since the last call,
    // markers (below) left out.
    std::vector<Bytes> more() {
        std::lock_guard<std::mutex> lock(m_mutex);
        readNew();
        m_scanned = 0;
        std::vector<Bytes> frames = std::exchange(m_frames, {});
        std::erase_if(frames, isMarker);
        return frames;
    }
    // The places the frames logged since the last call write.
    platform::FpgaParamState placesOfMore() {
        platform::FpgaParamState state;
        for (const Bytes& frame : more()) state.apply(frame);
        return state;
    }
    // Lines (of every link) read in all so far.
    uint64_t seen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    bool lostFrames() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lost;
    }

    // Waits until nothing was logged for `quiet` (the link's pacing and the
    // jobs of the commands done); false when the log never settles.
    bool waitForQuiet(std::chrono::milliseconds quiet = std::chrono::seconds(1),
                      std::chrono::seconds timeout = std::chrono::seconds(300)) {
        uint64_t last = seen();
        auto stableSince = std::chrono::steady_clock::now();
        for (const auto deadline = stableSince + timeout; std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const uint64_t now = seen();
            if (now != last) {
                last = now;
                stableSince = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - stableSince >= quiet) {
                return true;
            }
        }
        return false;
    }

    // The payload of an FPGA debug command (0x00cb00) whose frame on the link
    // marks `id`.
    static Bytes markerPayload(uint16_t id) {
        Bytes payload(16, 0);
        for (uint8_t b : {kMarker[0], kMarker[1], kMarker[2], uint8_t(id), uint8_t(id >> 8)}) payload.push_back(b);
        return payload;
    }
    static bool isMarker(const Bytes& frame) {
        const size_t at = kLanFrameHeaderSize;
        return frame.size() >= at + 5 && std::equal(std::begin(kMarker), std::end(kMarker), frame.begin() + long(at));
    }
    // Waits until the frame marking `id` is read; how many frames other than
    // markers were read between the marker found last and it (none: it never
    // came).
    std::optional<size_t> framesBeforeMarker(uint16_t id, std::chrono::seconds timeout = std::chrono::seconds(120)) {
        const size_t at = kLanFrameHeaderSize;
        for (const auto deadline = std::chrono::steady_clock::now() + timeout;
             std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
            std::lock_guard<std::mutex> lock(m_mutex);
            readNew();
            size_t others = 0;
            for (size_t i = m_scanned; i < m_frames.size(); ++i) {
                const Bytes& frame = m_frames[i];
                if (!isMarker(frame)) {
                    ++others;
                } else if ((frame[at + 3] | frame[at + 4] << 8) == id) {
                    m_scanned = i + 1;
                    return others;
                }
            }
        }
        return std::nullopt;
    }

private:
    static constexpr uint8_t kMarker[3] = {0xD5, 0x5D, 0xA5};

    void follow() {
        while (!m_stop) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                readNew();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Under m_mutex.
    void readNew() {
        const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat now {};
        ::fstat(fd, &now);
        if (m_inode != 0 && now.st_ino != m_inode) {
            // Rotated: the rest of the file read last is the ".1" now.
            const int old = ::open((m_path + ".1").c_str(), O_RDONLY | O_CLOEXEC);
            struct stat rotated {};
            if (old >= 0 && ::fstat(old, &rotated) == 0 && rotated.st_ino == m_inode)
                readFrom(old, m_offset);
            else
                m_lost = true;
            if (old >= 0) ::close(old);
            m_offset = 0;
        }
        m_inode = now.st_ino;
        m_offset = readFrom(fd, m_offset);
        ::close(fd);
    }
    // Reads the whole lines from `offset` on; the offset after them.
    off_t readFrom(int fd, off_t offset) {
        std::string text;
        char buffer[1 << 16];
        for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, offset + off_t(text.size()))) > 0;)
            text.append(buffer, size_t(n));
        size_t at = 0;
        for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string_view line(text.data() + at, end - at);
            const size_t first = line.find(' '), second = line.find(' ', first + 1);
            ++m_seen;
            if (second == std::string::npos || line.substr(first + 1, 3) != "lan") continue;
            m_frames.push_back(zelvotest::hexBytes(line.substr(second + 1)));
        }
        return offset + off_t(at);
    }

    std::string m_path;
    std::mutex m_mutex;
    std::vector<Bytes> m_frames;
    size_t m_scanned = 0;  // m_frames up to the marker found last
    ino_t m_inode = 0;
    off_t m_offset = 0;
    uint64_t m_seen = 0;
    bool m_lost = false;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;  // last: started once the rest is set
};

using zelvotest::editChassis;

// Pulls (false) or plugs (true) the main board.
inline bool setMainBoardPresent(const std::string& root, bool present) {
    return editChassis(root, [present](nlohmann::json& d) { d["mainBoard"]["present"] = present; });
}

// Gives the main board's first input a signal of `width` x `height`, at
// `rate` Hz when one is given.
inline bool setMainInputSignal(const std::string& root, unsigned width, unsigned height, double rate = 0) {
    return editChassis(root, [width, height, rate](nlohmann::json& d) {
        nlohmann::json& port = d["mainBoard"]["inputBoard"]["ports"][0];
        port["width"] = width;
        port["height"] = height;
        if (rate > 0) port["frameRateHz"] = rate;
    });
}

}  // namespace group10test
