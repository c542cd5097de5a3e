#include "core/FpgaLinkSetup.h"

#include <signal.h>
#include <spdlog/spdlog.h>

#include <memory>

#include "core/CFpgaRawLink.h"
#include "core/CLibevent.h"
#include "core/CSpi.h"
#include "fpga/OutputLinks.h"

namespace {

class CFpgaLinkSink final : public COutputLinkSink {
public:
    void sendData(const FrameWrapperPtr& sfw) override { sendDataToFPGA(sfw); }
};

}  // namespace

bool registerFpgaInterrupt(CLibevent& loop) {
    CSpi* spi = CSpi::getInstance();
    const bool added = loop.addSignalEvent(SIGIO, [spi](int) { spi->onInterrupt(); });
    if (!added) spdlog::error("Could not create/add a spi fpga signal event !\n");
    OutputLinks::registerSink(EOutputLink::FpgaSpi, std::make_shared<CFpgaLinkSink>());
    return added;
}

bool registerFpgaRawLink(CLibevent& loop) {
    CFpgaRawLink& raw = CFpgaRawLink::getInstance();
    bool usable = raw.open();
    if (usable) {
        usable = loop.addReadEvent(raw.descriptor(), [&raw](int fd) { raw.rawReadCallback(fd); });
        if (!usable) spdlog::error("{}: raw Ethernet frames from the FPGA cannot be read", __func__);
        loop.addLoopEndAction([&raw] { raw.close(); });
    }
    // Also without a socket: on a PC the emulated FPGA takes these frames.
    OutputLinks::registerSink(EOutputLink::FpgaLan, std::make_shared<CFpgaLinkSink>());
    return usable;
}
