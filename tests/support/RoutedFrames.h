#pragma once
// Records every frame the frame dispatcher hands to a parser while the object
// lives (through the parsers' test observer), so a test can see what a link
// received and passed on. Thread-safe.
#include <chrono>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "core/FrameWrapper.h"

namespace zelvotest {

class RoutedFrames {
public:
    struct Routed {
        std::string parser;
        FrameWrapperPtr frame;
    };

    RoutedFrames();
    ~RoutedFrames();
    RoutedFrames(const RoutedFrames&) = delete;
    RoutedFrames& operator=(const RoutedFrames&) = delete;

    std::vector<Routed> frames() const;
    // Waits until at least `count` frames were routed; false on time-out
    // (long, for a loaded machine: the wait ends as soon as it is met).
    bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Routed> m_frames;
};

}  // namespace zelvotest
