/*
 * Cuts the link-state form out of an FPGA report and readdresses it to the host that last sent a
 * forwarded command, returning it as a new frame. The received frame supplies the bytes and the
 * requester record supplies the route. A side effect of a relay is that the receiving-card
 * monitoring may be put off.
 */
#include "protocol/CFpgaToArmFrameee.h"

#include <spdlog/spdlog.h>

#include <cstring>

#include "platform/ByteReader.h"
#include "core/ApplicationParts.h"
#include "core/CLibevent.h"
#include "device/CDeviceSimulatorHelper.h"
#include "monitor/IMonitorManager.h"
#include "protocol/CClassRegistry.h"

ZELVO_REGISTER_CLASS(CFpgaToArmFrameee);

namespace {

constexpr size_t kFormStart = 16;
// The report's own fields end with the flags at byte 23.
constexpr size_t kMinReportSize = 24;
constexpr size_t kFormLength = 64;
constexpr uint8_t kLinkStateType = 0xee;

}  // namespace

std::list<FrameWrapperPtr> CFpgaToArmFrameee::process() {
    if (!m_frame) return {};
    const auto bytes = m_frame->bytes();
    if (bytes.size() < kMinReportSize) {
        spdlog::error("{}: link-state report of {} bytes is shorter than its {}-byte header: dropped", getClassName(),
                      bytes.size(), kMinReportSize);
        return {};
    }
    zelvo::ByteReader in(bytes);
    in.seek(1);
    const uint16_t slot = in.u16le();
    const uint8_t boardType = in.at(6);
    in.seek(21);
    const uint16_t netportIdx = in.u16le();
    const uint8_t flags = in.at(23);
    spdlog::debug("a1 1 slot={}, baordType={}, netportIdx={}, valid={}", slot, boardType, netportIdx, flags & 1);

    // With type 0xee at byte 16, flags 0x03 select the 64-byte form; 0x07 has bit 2 set and
    // selects the whole rest.
    const bool shortForm = in.at(kFormStart) == kLinkStateType && (flags & 0x02) && !(flags & 0x04);
    const size_t length = shortForm ? kFormLength : bytes.size() - std::min(bytes.size(), kFormStart);
    // Only the short form can fail here: it needs 16 + 64 = 80 bytes, while the other form takes
    // exactly what is left.
    if (kFormStart + length > bytes.size()) {
        spdlog::error("{}: link-state report of {} bytes is shorter than its form", getClassName(), bytes.size());
        return {};
    }

    auto relay = makeFrameWrapper(true);
    relay->assignData(bytes.data() + kFormStart, length);
    // Follows the record of the last command forwarded to cascaded devices;
    // before any, its channel type -1 reaches no link.
    const tagSLastRequester requester = CDeviceSimulatorHelper::getInstance()->getLastRequester();
    relay->channelType = requester.channelType;
    relay->descriptor = requester.descriptor;
    std::memcpy(relay->peer, requester.peer, sizeof relay->peer);

    // Tests the relay, not the report, because the destination's connection decides whether
    // monitoring has to wait.
    if (!CLibevent::getInstance().isClientType(CLibevent::tcpHandleOf(*relay), kMonitorClientType) &&
        isApplicationCreated()) {
        if (IMonitorManager* monitor = getMonitorManager()) monitor->delayStart(kMonitorDelayMs);
    }
    return {relay};
}
