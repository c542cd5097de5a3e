#include "protocol/CAbstractParser.h"

#include <spdlog/spdlog.h>

#include <mutex>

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
        std::lock_guard<std::mutex> lock(g_observerMutex);
        observer = g_observer;
    }
    if (observer) observer(m_name, frame);
}

std::shared_ptr<CBaseFrame> CAbstractParser::getFrameObject(const FrameWrapperPtr& frame) {
    std::string name = CBaseFrameFactory::getFrameClassName(frame);
    if (name.empty()) return nullptr;
    auto it = m_cache.find(name);
    if (it != m_cache.end()) return it->second;
    auto object = CBaseFrameFactory::createFrame(frame);
    if (!object) {
        spdlog::error("Failed to create frame: {}", name);
        return nullptr;
    }
    m_cache.emplace(name, object);
    return object;
}

void CAbstractParser::runFrame(const std::shared_ptr<CBaseFrame>& object, const FrameWrapperPtr& frame,
                               bool withCheck) {
    object->setData(frame);
    if (!object->ready()) return;
    if (withCheck && !object->check()) return;
    for (auto& result : object->process()) object->send(result);
}
