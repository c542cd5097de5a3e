#include "core/FpgaLinkSetup.h"

#include <event2/event.h>
#include <signal.h>
#include <spdlog/spdlog.h>

#include <memory>

#include "core/CFpgaRawLink.h"
#include "core/CSpi.h"
#include "fpga/OutputLinks.h"

namespace {

class CFpgaLinkSink final : public COutputLinkSink {
public:
    void sendData(const FrameWrapperPtr& sfw) override { sendDataToFPGA(sfw); }
};

event* g_interruptEvent = nullptr;
event* g_rawReadEvent = nullptr;

void onSigio(evutil_socket_t, short, void* arg) { static_cast<CSpi*>(arg)->onInterrupt(); }

void onRawReadable(evutil_socket_t fd, short, void* arg) {
    static_cast<CFpgaRawLink*>(arg)->rawReadCallback(static_cast<int>(fd));
}

void freeEvent(event*& ev) {
    if (ev) event_free(ev);
    ev = nullptr;
}

}  // namespace

bool registerFpgaLinks(event_base* base) {
    closeFpgaLinks();

    CSpi* spi = CSpi::getInstance();
    g_interruptEvent = base ? evsignal_new(base, SIGIO, onSigio, spi) : nullptr;
    const bool interruptAdded = g_interruptEvent && event_add(g_interruptEvent, nullptr) == 0;
    if (!interruptAdded) {
        spdlog::error("Could not create/add a spi fpga signal event !\n");
        freeEvent(g_interruptEvent);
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
    return interruptAdded;
}

void closeFpgaLinks() {
    freeEvent(g_interruptEvent);
    freeEvent(g_rawReadEvent);
    CFpgaRawLink::getInstance().close();
}
