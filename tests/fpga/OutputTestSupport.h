#pragma once
// Fixtures of the output-path tests: recording sinks in place of the links,
// and wrappers built in one line.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/FrameWrapper.h"
#include "core/ThreadUtils.h"
#include "fpga/CBaseOutputThread.h"
#include "core/OutputLinks.h"
#include "tests/support/TestSupport.h"

// Wrapper specs are written with designated initializers naming only what a
// test cares about; the rest keeps its default on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace outputtest {

struct SentFrame {
    FrameWrapperPtr sfw;
    int64_t atUs;        // the output clock when the link took it
    std::string thread;  // name of the sending thread
};

// Takes every wrapper written to it, with when and by which thread.
class RecordingSink : public COutputLinkSink {
public:
    explicit RecordingSink(int64_t uartFd = 0) : m_uartFd(uartFd) {}

    void sendData(const FrameWrapperPtr& sfw) override {
        std::function<void(const FrameWrapperPtr&)> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sent.push_back({sfw, CBaseOutputThread::elapsedUs(), zelvo::getThreadName()});
            hook = m_onSend;
        }
        m_changed.notify_all();
        if (hook) hook(sfw);
    }
    // Called on the sending thread with each wrapper once it is recorded: a
    // test acts at a point of the send, whatever the pace of the machine.
    void onSend(std::function<void(const FrameWrapperPtr&)> hook) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_onSend = std::move(hook);
    }
    int64_t getUartFd() const override { return m_uartFd; }

    std::vector<SentFrame> sent() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent.size();
    }
    // Waits until at least n wrappers were written; false on time-out (long,
    // for a loaded machine: the wait ends as soon as it is met).
    bool waitForCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_sent.size() >= n; });
    }

private:
    int64_t m_uartFd;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<SentFrame> m_sent;
    std::function<void(const FrameWrapperPtr&)> m_onSend;
};

// A recording sink on every link for the life of the object.
class RecordingLinks {
public:
    RecordingLinks() {
        for (int i = 0; i < kOutputLinkCount; ++i) {
            // Serial lines get distinct descriptors so a test sees which one was used.
            m_sinks[i] = std::make_shared<RecordingSink>(100 + i);
            OutputLinks::registerSink(static_cast<EOutputLink>(i), m_sinks[i]);
        }
    }
    ~RecordingLinks() {
        for (int i = 0; i < kOutputLinkCount; ++i) OutputLinks::registerSink(static_cast<EOutputLink>(i), nullptr);
    }
    RecordingSink& operator[](EOutputLink link) { return *m_sinks[static_cast<int>(link)]; }

private:
    std::array<std::shared_ptr<RecordingSink>, kOutputLinkCount> m_sinks;
};

struct WrapperSpec {
    int32_t channelType = FrameChannelType_ATF_LAN;
    uint32_t intervalMs = 0;
    uint16_t slot = 0x00F0;
    uint8_t boardType = Board_Main;
    uint8_t chipIdx = 0;
    int32_t controlType = FrameControlType_UNKNOWN;
    int32_t queueHint = 1;
    std::size_t size = 64;
    std::string debug;
};

inline FrameWrapperPtr makeWrapper(const WrapperSpec& spec) {
    FrameWrapperPtr sfw = makeFrameWrapper(true);
    sfw->channelType = spec.channelType;
    sfw->interval = spec.intervalMs;
    sfw->slot = spec.slot;
    sfw->boardType = spec.boardType;
    sfw->chipIdx = spec.chipIdx;
    sfw->controlType = spec.controlType;
    sfw->queueHint = spec.queueHint;
    sfw->allocData(spec.size);
    sfw->debug = spec.debug;
    return sfw;
}

using zelvotest::waitUntil;

// Debug texts of what a sink took, in order.
inline std::vector<std::string> sentNames(const RecordingSink& sink) {
    std::vector<std::string> names;
    for (const SentFrame& s : sink.sent()) names.push_back(s.sfw->debug);
    return names;
}

}  // namespace outputtest
