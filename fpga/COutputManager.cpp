#include "fpga/COutputManager.h"

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "fpga/CFpgaLanOutputThread.h"
#include "fpga/CFpgaSpiOutputThread.h"
#include "core/LogRateLimit.h"
#include "core/OutputLinks.h"

namespace {

// Every wrapper the manager stamps takes the next number; callers hold the
// dispatcher's mutex, so numbers follow the order of queueing.
std::atomic<uint64_t> g_outputSequence{0};

// Raw Ethernet frames carry the 32-byte LAN header and at least 16 bytes more.
constexpr int64_t kMinLanFrameSize = 48;

}  // namespace

COutputManager::COutputManager() {
    m_threads.push_back(std::make_unique<CBaseOutputThread>());
    auto lan = std::make_unique<CFpgaLanOutputThread>();
    m_lan = lan.get();
    m_threads.push_back(std::move(lan));
    m_threads.push_back(std::make_unique<CFpgaSpiOutputThread>());
    for (auto& thread : m_threads) {
        if (!thread->start()) {
            // Nothing could ever leave the service; it cannot run like this.
            spdlog::critical("{}: output thread {} not started, exiting", m_name, thread->getName());
            spdlog::default_logger()->flush();
            std::_Exit(EXIT_FAILURE);
        }
    }
    for (int32_t channelType : {10, 11, 12, 13, 3, 14, 4, 15, 5, 16, 1, 7, 8, 9, 17, 18, 19}) {
        for (auto& thread : m_threads) {
            if (thread->isChannelTypeSupported(channelType)) m_channelMap[channelType] = thread.get();
        }
    }
}

COutputManager::~COutputManager() {
    for (auto& thread : m_threads) {
        thread->stop();
        thread.reset();
    }
    m_channelMap.clear();
}

CBaseOutputThread* COutputManager::getOutputThread(int32_t channelType) {
    auto found = m_channelMap.find(channelType);
    if (found == m_channelMap.end() || !found->second) {
        // A host's command may make frames no thread serves, at its own
        // rate: a line a second for each channel type.
        static auto* limits = new zelvo::KeyedLogRateLimit();  // never destroyed: frames may come during exit
        zelvo::logLimited(limits->of(std::to_string(channelType)), spdlog::level::critical,
                          "OutputThread not exist: {}", channelType);
        return nullptr;
    }
    return found->second;
}

void COutputManager::setOutputBaseFrame(const OutputFramePtr& frame) {
    if (!frame) return;
    CBaseOutputThread* thread = getOutputThread(frame->getChannelType());
    if (!thread || !thread->isOutputFrameThrough(*frame)) {
        spdlog::debug("{}/{} isOutputFrameThrough false", m_name, "setOutputBaseFrame");
        return;
    }
    // What waits for the FPGA is charged to whoever queued it, until it is written.
    const bool toFpga = frame->getChannelType() == FrameChannelType_ATF_SPI ||
                        frame->getChannelType() == FrameChannelType_ATF_LAN;
    for (const FrameWrapperPtr& sfw : frame->getFrameWrappers()) {
        if (sfw) {
            sfw->tm = static_cast<int64_t>(g_outputSequence.fetch_add(1));
            sfw->time = CBaseOutputThread::elapsedUs();
            if (toFpga) sfw->charge = zelvo::chargeBacklog(zelvo::EBacklog::FpgaLinks, wrapperFootprint(*sfw));
        }
        fillUartFd(sfw);
        updateOutputFrameControlType(sfw);
    }
    thread->setOutputFrame(frame);
}

void COutputManager::fillUartFd(const FrameWrapperPtr& sfw) {
    if (!sfw || sfw->descriptor != 0) return;
    switch (sfw->channelType) {
        case FrameChannelType_ATFM_UART:
            sfw->descriptor = OutputLinks::getUartFd(EOutputLink::FrontPanel);
            break;
        case FrameChannelType_ATMMV_UART:
            sfw->descriptor = OutputLinks::getUartFd(EOutputLink::McuVideo);
            break;
        case FrameChannelType_ATMMC_UART:
            sfw->descriptor = OutputLinks::getUartFd(EOutputLink::McuCascade);
            break;
        default:
            break;
    }
}

void COutputManager::updateOutputFrameControlType(const FrameWrapperPtr& sfw) {
    if (sfw && sfw->channelType == FrameChannelType_ATF_LAN && sfw->bufferSize < kMinLanFrameSize) {
        spdlog::error("{}: sfw->bufferSize len = {}< channel len", "updateOutputFrameControlType", sfw->bufferSize);
    }
}
