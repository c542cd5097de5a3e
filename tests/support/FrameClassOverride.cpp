/*
 * Swaps creators in the class registry for the object's life, keeping what each registration
 * returned for the way back.
 */
#include "tests/support/FrameClassOverride.h"

#include "protocol/CFtaParser.h"
#include "protocol/CHtaParser.h"

namespace zelvotest {

namespace {

void dropCachedFrames() {
    CHtaParser::releaseInstance();
    CFtaParser::releaseInstance();
}

}  // namespace

FrameClassOverride::FrameClassOverride(std::initializer_list<std::pair<const char*, ClassCreator>> classes) {
    dropCachedFrames();
    for (const auto& [name, creator] : classes) m_earlier.emplace_back(name, registerClassCreator(name, creator));
}

FrameClassOverride::~FrameClassOverride() {
    // Undone backwards, so a name listed twice ends with the creator it had before the first swap.
    for (auto it = m_earlier.rbegin(); it != m_earlier.rend(); ++it) registerClassCreator(it->first.c_str(), it->second);
    dropCachedFrames();
}

}  // namespace zelvotest
