#pragma once
// Frame classes of a test registered in place of the service's for the life
// of the object. The earlier creators come back afterwards, and the parsers'
// cached frame objects are dropped both times, so a case never meets an
// object another case's classes made. Make and drop it while no loop parses.
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "protocol/CClassRegistry.h"

namespace zelvotest {

class FrameClassOverride {
public:
    FrameClassOverride(std::initializer_list<std::pair<const char*, ClassCreator>> classes);
    ~FrameClassOverride();
    FrameClassOverride(const FrameClassOverride&) = delete;
    FrameClassOverride& operator=(const FrameClassOverride&) = delete;

private:
    std::vector<std::pair<std::string, ClassCreator>> m_earlier;
};

}  // namespace zelvotest
