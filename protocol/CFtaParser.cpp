/*
 * Shows each non-null FPGA-side frame to the observer before the shared parser handles it; null
 * frames are ignored.
 */
#include "protocol/CFtaParser.h"

#include <memory>
#include <mutex>

CFtaParser* CFtaParser::getInstance() { return CParserInstance<CFtaParser>::get(); }

void CFtaParser::releaseInstance() { CParserInstance<CFtaParser>::release(); }

void CFtaParser::parse(const FrameWrapperPtr& frame) {
    if (!frame) return;
    notifyObserver(frame);
    CAbstractParser::parse(frame);
}
