#include "protocol/CFtaParser.h"

#include <memory>
#include <mutex>

namespace {

std::mutex g_instanceMutex;
// Deleted only by releaseInstance: a parser left at exit is not destroyed
// after the logger it logs to.
CFtaParser* g_instance = nullptr;

}  // namespace

CFtaParser* CFtaParser::getInstance() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (!g_instance) g_instance = new CFtaParser;
    return g_instance;
}

void CFtaParser::releaseInstance() {
    CFtaParser* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_instanceMutex);
        std::swap(old, g_instance);
    }
    delete old;
}

void CFtaParser::parse(const FrameWrapperPtr& frame) {
    if (!frame) return;
    notifyObserver(frame);
    CAbstractParser::parse(frame);
}
