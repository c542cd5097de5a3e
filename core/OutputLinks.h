#pragma once
// Where the output threads write: one sink per link kind, registered at
// start-up by the code that owns the link (TCP/UDP host server, serial lines,
// SPI, raw Ethernet). Until a link registers, a stand-in accepts and counts
// the bytes (platform::LinkStandIn), so the output path runs on a PC without
// the device's hardware. sendData routes a wrapper by its channel type, as
// CLibevent::sendData does on the device; the event loop's sendData forwards
// here.
//
// Also the one question the output path asks of the firmware upgrade: whether
// a running upgrade restricts which frames may leave (the upgrade manager
// registers the query).
//
// Thread-safety: every function may be called from any thread. A sink's
// sendData runs on the output threads, possibly on several at once, and
// without any lock of this module held.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/FrameWrapper.h"

namespace platform {
class LinkStandIn;
}

enum class EOutputLink : int {
    Host = 0,        // channel types 1, 12: the request's TCP connection or UDP sender
    McuCascade = 1,  // 7, 17: main-board MCU cascade line
    McuVideo = 2,    // 8, 18: main-board MCU video line
    FrontPanel = 3,  // 9, 19: front-panel line
    FpgaSpi = 4,     // 10: SPI to the FPGA
    FpgaLan = 5,     // 11: raw Ethernet to the FPGA
};
inline constexpr int kOutputLinkCount = 6;

class COutputLinkSink {
public:
    virtual ~COutputLinkSink() = default;
    // Writes one wrapper on the link.
    virtual void sendData(const FrameWrapperPtr& sfw) = 0;
    // The file descriptor of a serial line, given to wrappers whose
    // descriptor is unset; 0 when the link has none.
    virtual int64_t getUartFd() const { return 0; }
};

namespace OutputLinks {

// Replaces the sink of a link; null puts the stand-in back.
void registerSink(EOutputLink link, std::shared_ptr<COutputLinkSink> sink);
// The current sink of a link (the stand-in when none is registered).
std::shared_ptr<COutputLinkSink> getSink(EOutputLink link);
// The stand-in of a link: what it has taken while no sink was registered.
platform::LinkStandIn& standIn(EOutputLink link);

// The link that carries a channel type, if any.
std::optional<EOutputLink> linkOfChannelType(int32_t channelType);
std::string_view linkName(EOutputLink link);

// Writes the wrapper on the link of its channel type and releases its
// backlog charge. -1 and channel types without a link are logged at error and
// dropped.
void sendData(const FrameWrapperPtr& sfw);

// The descriptor of the serial line behind a link (0: none).
int64_t getUartFd(EOutputLink link);

// Registers the upgrade restriction query (null: never restricted); returns
// the one it replaces.
std::function<bool()> setOutputRestrictedQuery(std::function<bool()> query);
// True while a running upgrade flashes the front panel or the power board.
bool isOutputRestricted();

}  // namespace OutputLinks
