/*
 * Collects what the parser observer reports, under one mutex, so that a test can wait for a number
 * of frames and then take a copy.
 */
#include "tests/support/RoutedFrames.h"

#include "protocol/CAbstractParser.h"

namespace zelvotest {

RoutedFrames::RoutedFrames() {
    // The callback holds `this`, so the object must stay in place until its destructor clears the
    // observer.
    CAbstractParser::setObserverForTesting([this](const std::string& parser, const FrameWrapperPtr& frame) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_frames.push_back({parser, frame});
        }
        m_changed.notify_all();
    });
}

RoutedFrames::~RoutedFrames() { CAbstractParser::setObserverForTesting(nullptr); }

std::vector<RoutedFrames::Routed> RoutedFrames::frames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

bool RoutedFrames::waitFor(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counts from construction, not from this call: with 3 frames held, waiting for 2 returns true
    // at once.
    return m_changed.wait_for(lock, timeout, [&] { return m_frames.size() >= count; });
}

}  // namespace zelvotest
