#include "protocol/CFtaParser.h"

#include <memory>
#include <mutex>

namespace {

std::mutex g_instanceMutex;
std::unique_ptr<CFtaParser> g_instance;

}  // namespace

CFtaParser* CFtaParser::getInstance() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (!g_instance) g_instance = std::make_unique<CFtaParser>();
    return g_instance.get();
}

void CFtaParser::releaseInstance() {
    std::unique_ptr<CFtaParser> old;
    {
        std::lock_guard<std::mutex> lock(g_instanceMutex);
        old = std::move(g_instance);
    }
}

void CFtaParser::parse(const FrameWrapperPtr& frame) {
    if (!frame) return;
    notifyObserver(frame);
    CAbstractParser::parse(frame);
}
