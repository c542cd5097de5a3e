#include "core/OutputLinks.h"

#include <array>
#include <mutex>
#include <shared_mutex>

#include <spdlog/spdlog.h>

#include "core/LogRateLimit.h"
#include "platform/LinkStandIn.h"

namespace {

// Indexed by the EOutputLink value, so the order must follow the enum: FpgaSpi is 4 and gives
// "fpga-spi".
constexpr std::array<std::string_view, kOutputLinkCount> kLinkNames = {
    "host", "mcu-cascade", "mcu-video", "front-panel", "fpga-spi", "fpga-lan"};

class StandInSink : public COutputLinkSink {
public:
    explicit StandInSink(platform::LinkStandIn& link) : m_link(link) {}
    void sendData(const FrameWrapperPtr& sfw) override { m_link.accept(static_cast<std::size_t>(sfw->bufferSize)); }

private:
    platform::LinkStandIn& m_link;
};

struct Links {
    Links() {
        for (int i = 0; i < kOutputLinkCount; ++i) {
            standIns[i] = std::make_unique<platform::LinkStandIn>(std::string(kLinkNames[i]));
            standInSinks[i] = std::make_shared<StandInSink>(*standIns[i]);
            sinks[i] = standInSinks[i];
        }
    }
    std::mutex mutex;
    std::array<std::unique_ptr<platform::LinkStandIn>, kOutputLinkCount> standIns;
    std::array<std::shared_ptr<COutputLinkSink>, kOutputLinkCount> standInSinks;
    std::array<std::shared_ptr<COutputLinkSink>, kOutputLinkCount> sinks;

    std::shared_mutex queryMutex;  // held while the query runs, so it is never unregistered mid-call
    std::function<bool()> restrictedQuery;
};

// Lives to the end of the process: output threads may still write while
// other process-wide objects are destroyed.
Links& links() {
    static Links* instance = new Links();
    return *instance;
}

std::size_t indexOf(EOutputLink link) { return static_cast<std::size_t>(link); }

}  // namespace

namespace OutputLinks {

void registerSink(EOutputLink link, std::shared_ptr<COutputLinkSink> sink) {
    Links& l = links();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.sinks[indexOf(link)] = sink ? std::move(sink) : l.standInSinks[indexOf(link)];
}

// Hands out a shared owner: a sink replaced during a send stays alive until that send returns.
std::shared_ptr<COutputLinkSink> getSink(EOutputLink link) {
    Links& l = links();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.sinks[indexOf(link)];
}

platform::LinkStandIn& standIn(EOutputLink link) { return *links().standIns[indexOf(link)]; }

std::optional<EOutputLink> linkOfChannelType(int32_t channelType) {
    switch (channelType) {
        case FrameChannelType_HTA_LAN:
        case FrameChannelType_ATH_LAN:
            return EOutputLink::Host;
        case FrameChannelType_MMCTA_UART:
        case FrameChannelType_ATMMC_UART:
            return EOutputLink::McuCascade;
        case FrameChannelType_MMVTA_UART:
        case FrameChannelType_ATMMV_UART:
            return EOutputLink::McuVideo;
        case FrameChannelType_FMTA_UART:
        case FrameChannelType_ATFM_UART:
            return EOutputLink::FrontPanel;
        case FrameChannelType_ATF_SPI:
            return EOutputLink::FpgaSpi;
        case FrameChannelType_ATF_LAN:
            return EOutputLink::FpgaLan;
        default:
            return std::nullopt;
    }
}

std::string_view linkName(EOutputLink link) { return kLinkNames[indexOf(link)]; }

void sendData(const FrameWrapperPtr& sfw) {
    if (!sfw) {
        ZELVO_LOG_LIMITED(spdlog::level::warn, "{}/{} no wrapper", "CLibevent", "sendData");
        return;
    }
    std::optional<EOutputLink> link = linkOfChannelType(sfw->channelType);
    if (!link) {
        if (sfw->channelType == FrameChannelType_UNKNOW) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}/{} should not been here", "CLibevent", "sendData");
        } else {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}/{} error,channelType = default({})", "CLibevent", "sendData",
                              sfw->channelType);
        }
        // A dropped wrapper gives its charge back too, or it would go on counting as waiting for
        // its link.
        sfw->charge.release();
        return;
    }
    getSink(*link)->sendData(sfw);
    // Written: it waits for its link no more.
    sfw->charge.release();
}

int64_t getUartFd(EOutputLink link) { return getSink(link)->getUartFd(); }

std::function<bool()> setOutputRestrictedQuery(std::function<bool()> query) {
    Links& l = links();
    // Waits for running queries to end, so once this returns the old one is no longer being called
    // from here. A query must not call this function itself: it would wait for its own shared
    // lock.
    std::unique_lock<std::shared_mutex> lock(l.queryMutex);
    std::swap(l.restrictedQuery, query);
    return query;
}

bool isOutputRestricted() {
    Links& l = links();
    std::shared_lock<std::shared_mutex> lock(l.queryMutex);
    return l.restrictedQuery ? l.restrictedQuery() : false;
}

}  // namespace OutputLinks
