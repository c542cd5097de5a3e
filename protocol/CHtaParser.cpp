#include "protocol/CHtaParser.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>

namespace {

std::mutex g_instanceMutex;
std::unique_ptr<CHtaParser> g_instance;

}  // namespace

CHtaParser::~CHtaParser() { spdlog::debug("~CHtaParser"); }

CHtaParser* CHtaParser::getInstance() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (!g_instance) g_instance = std::make_unique<CHtaParser>();
    return g_instance.get();
}

void CHtaParser::releaseInstance() {
    std::unique_ptr<CHtaParser> old;
    {
        std::lock_guard<std::mutex> lock(g_instanceMutex);
        old = std::move(g_instance);
    }
}

void CHtaParser::parse(const FrameWrapperPtr& frame) {
    if (!frame) return;
    notifyObserver(frame);
    auto object = getFrameObject(frame);
    if (!object) return;
    runFrame(object, frame, false);
}
