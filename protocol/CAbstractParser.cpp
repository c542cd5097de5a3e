/*
 * Routes a frame to the handler object for its class name and sends whatever that object produces.
 * parse holds the model lock from lookup to the last send, which also protects the object cache.
 * The test observer is shared by all parsers and has its own mutex.
 */
#include "protocol/CAbstractParser.h"

#include <spdlog/spdlog.h>

#include <mutex>

#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "protocol/CBaseFrameFactory.h"

namespace {

std::mutex g_observerMutex;
CAbstractParser::Observer g_observer;

}  // namespace

void CAbstractParser::setObserverForTesting(Observer observer) {
    std::lock_guard<std::mutex> lock(g_observerMutex);
    g_observer = std::move(observer);
}

void CAbstractParser::notifyObserver(const FrameWrapperPtr& frame) {
    Observer observer;
    {
        // The observer is copied under the lock and called after it is released, so it may itself
        // replace the observer without deadlock.
        std::lock_guard<std::mutex> lock(g_observerMutex);
        observer = g_observer;
    }
    if (observer) observer(m_name, frame);
}

std::shared_ptr<CBaseFrame> CAbstractParser::getFrame(const FrameWrapperPtr& frame) {
    std::string name = CBaseFrameFactory::getFrameClassName(frame);
    auto it = m_cache.find(name);
    if (it != m_cache.end()) return it->second;
    auto object = name.empty() ? nullptr : CBaseFrameFactory::createFrame(frame);
    if (!object) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "Failed to create frame: {}", name);
        return nullptr;
    }
    // Later frames with this name get the same object, so whatever state it keeps carries over
    // between them.
    m_cache.emplace(name, object);
    return object;
}

void CAbstractParser::parse(const FrameWrapperPtr& frame) {
    if (!frame) return;
    zelvo::ModelLock lock(zelvo::modelMutex());
    auto object = getFrame(frame);
    if (!object) return;
    // The object may still hold the previous frame, so the new one is set before ready and check
    // are asked.
    object->setData(frame);
    if (!object->ready() || !object->check()) return;
    for (auto& result : object->process()) object->send(result);
}
