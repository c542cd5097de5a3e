/*
 * Hands received frames to a parser and outgoing frames to the output queue through one route
 * pointer shared by all dispatchers. Receiving and sending drop the frame silently when it or the
 * routes are null. Only the queueing step is serialised here.
 */
#include "core/CFrameDispatcher.h"

#include <atomic>

namespace {
std::atomic<IFrameRoutes*> g_routes{nullptr};
}  // namespace

IFrameRoutes* CFrameDispatcher::setRoutes(IFrameRoutes* routes) { return g_routes.exchange(routes); }

CFrameDispatcher::CFrameDispatcher() : m_startTime(std::chrono::steady_clock::now()) {}

CFrameDispatcher::~CFrameDispatcher() {
    if (IFrameRoutes* routes = g_routes.load()) routes->releaseParsers();
}

// The range check comes first because shifting by a negative or too large count is undefined. Type
// 6 gives 0x2BE >> 6 = 0xA, low bit 0, so false.
bool CFrameDispatcher::isHostChannel(int32_t channelType) {
    // Types 1, 2, 3, 4, 5, 7 and 9.
    return channelType >= 0 && channelType <= 9 && ((0x2BEu >> channelType) & 1u);
}

bool CFrameDispatcher::isFpgaChannel(int32_t channelType) {
    return channelType == FrameChannelType_FTA_SPI || channelType == FrameChannelType_FTA_LAN ||
           channelType == FrameChannelType_MMVTA_UART;
}

void CFrameDispatcher::dispatchReceivedFrame(const FrameWrapperPtr& frame) {
    // Loaded once, so the null check and the call use the same pointer even if setRoutes swaps it
    // meanwhile.
    IFrameRoutes* routes = g_routes.load();
    if (!frame || !routes) return;
    // Each parser takes the locks it needs (the model lock among them).
    if (isHostChannel(frame->channelType)) {
        routes->parseHostFrame(frame);
    } else if (isFpgaChannel(frame->channelType)) {
        routes->parseFpgaFrame(frame);
    }
}

int64_t CFrameDispatcher::getElapsedUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_startTime)
        .count();
}

void CFrameDispatcher::sendRawFrame(const FrameWrapperPtr& frame) {
    IFrameRoutes* routes = g_routes.load();
    if (!frame || !routes) return;
    // The raw frame is built before the mutex is taken; a null result is dropped by
    // sendOutputFrame.
    sendOutputFrame(routes->makeRawFrame(frame));
}

void CFrameDispatcher::sendOutputFrame(const std::shared_ptr<COutputBaseFrame>& frame) {
    IFrameRoutes* routes = g_routes.load();
    if (!frame || !routes) return;
    // Not recursive: queueOutputFrame must not send through this dispatcher again on the same
    // thread.
    std::lock_guard<std::mutex> lock(m_mutex);
    routes->queueOutputFrame(frame);
}
