#pragma once
// An event loop with the SPI link's SIGIO event, as the main loop adds it on
// the device (on a PC it watches the emulated line instead, see
// core/FpgaLinkSetup.h): reports the emulated FPGA delivers are read through the real
// interrupt road (CSpi::onInterrupt, the frame dispatcher, the FPGA parser)
// on the thread that runs the loop.
#include <event2/event.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "core/CSpi.h"

namespace zelvotest {

class InterruptLoop {
public:
    explicit InterruptLoop(CSpi& spi) : m_base(event_base_new()) {
        m_event = evsignal_new(
            m_base, SIGIO, [](evutil_socket_t, short, void* arg) { static_cast<CSpi*>(arg)->onInterrupt(); }, &spi);
        event_add(m_event, nullptr);
    }
    ~InterruptLoop() {
        event_free(m_event);
        event_base_free(m_base);
    }
    InterruptLoop(const InterruptLoop&) = delete;
    InterruptLoop& operator=(const InterruptLoop&) = delete;

    // Runs the loop until `done` holds or the time is up (long by default,
    // for a loaded machine: it ends as soon as `done` holds).
    template <typename Pred>
    bool runUntil(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            event_base_loop(m_base, EVLOOP_NONBLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    event_base* m_base;
    event* m_event;
};

}  // namespace zelvotest
