/*
 * Ties the FPGA to a libevent loop and to the output links. Interrupts reach CSpi through
 * FpgaInterruptEvent, raw Ethernet frames reach CFpgaRawLink through a read event, and one sink
 * passes outgoing frames for both FPGA links to sendDataToFPGA. registerFpgaLinks starts by
 * closing what an earlier call set up; closeFpgaLinks must run before the event base is freed,
 * since freeing an event uses its base.
 */
#include "core/FpgaLinkSetup.h"

#include <event2/event.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/spdlog.h>

#include <memory>

#include "core/CFpgaRawLink.h"
#include "core/CSpi.h"
#include "core/OutputLinks.h"

namespace {

class CFpgaLinkSink final : public COutputLinkSink {
public:
    void sendData(const FrameWrapperPtr& sfw) override { sendDataToFPGA(sfw); }
};

std::unique_ptr<FpgaInterruptEvent> g_interruptEvent;
event* g_rawReadEvent = nullptr;

void onRawReadable(evutil_socket_t fd, short, void* arg) {
    static_cast<CFpgaRawLink*>(arg)->rawReadCallback(static_cast<int>(fd));
}

// Taking the pointer by reference lets it be nulled, so a second call does nothing.
void freeEvent(event*& ev) {
    if (ev) event_free(ev);
    ev = nullptr;
}

}  // namespace

// An emulated interrupt is watched as a readable descriptor, otherwise as SIGIO. libevent keeps
// this object's address for the callback, so it must not move while the event exists.
FpgaInterruptEvent::FpgaInterruptEvent(event_base* base, CSpi& spi) : m_spi(spi) {
    if (!base) return;
    const int fd = spi.interruptDescriptor();
    m_readable = fd >= 0 && spi.interruptIsEmulated();
    if (m_readable) {
        // No signal wanted on this line any more: the loop sees it ready.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_ASYNC);
        m_event = event_new(base, fd, EV_READ | EV_PERSIST, onReadable, this);
    } else {
        m_event = evsignal_new(base, SIGIO, onSignal, this);
    }
    m_added = m_event && event_add(m_event, nullptr) == 0;
}

FpgaInterruptEvent::~FpgaInterruptEvent() {
    if (m_event) event_free(m_event);
}

void FpgaInterruptEvent::onSignal(int, short, void* arg) { static_cast<FpgaInterruptEvent*>(arg)->m_spi.onInterrupt(); }

void FpgaInterruptEvent::onReadable(int fd, short, void* arg) {
    auto* self = static_cast<FpgaInterruptEvent*>(arg);
    if (self->m_spi.onInterrupt() > 0) return;
    // Ready with nothing to read: a line whose writer is gone stays ready for
    // ever and would spin the loop.
    pollfd line{fd, POLLIN, 0};
    // The zero timeout keeps the loop from blocking; a wake-up without a hang-up leaves the event
    // in place.
    if (::poll(&line, 1, 0) == 1 && (line.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        spdlog::error("{}: the FPGA interrupt line hung up; its reports are no longer read", __func__);
        // Only stops the watching; the destructor still frees the event.
        event_del(self->m_event);
    }
}

bool registerFpgaLinks(event_base* base) {
    closeFpgaLinks();

    g_interruptEvent = std::make_unique<FpgaInterruptEvent>(base, *CSpi::getInstance());
    const bool interruptAdded = g_interruptEvent->added();
    if (!interruptAdded) {
        spdlog::error("Could not create/add a spi fpga signal event !\n");
        g_interruptEvent.reset();
    }

    CFpgaRawLink& raw = CFpgaRawLink::getInstance();
    if (raw.open()) {
        g_rawReadEvent = base ? event_new(base, raw.descriptor(), EV_READ | EV_PERSIST, onRawReadable, &raw) : nullptr;
        if (!g_rawReadEvent || event_add(g_rawReadEvent, nullptr) != 0) {
            spdlog::error("{}: raw Ethernet frames from the FPGA cannot be read", __func__);
            freeEvent(g_rawReadEvent);
        }
    }

    auto sink = std::make_shared<CFpgaLinkSink>();
    OutputLinks::registerSink(EOutputLink::FpgaSpi, sink);
    OutputLinks::registerSink(EOutputLink::FpgaLan, sink);
    // A failed raw link is only logged and the sinks are registered either way; the result speaks
    // for the interrupt alone.
    return interruptAdded;
}

void closeFpgaLinks() {
    // Events go before the raw link closes, so the loop never watches a closed descriptor.
    g_interruptEvent.reset();
    freeEvent(g_rawReadEvent);
    CFpgaRawLink::getInstance().close();
}
