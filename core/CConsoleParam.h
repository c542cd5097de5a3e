#pragma once
// The command line: one optional positional UDP port of the host protocol
// (9099 by default) and "-v"/"--version", which does nothing. Anything that
// does not parse leaves the port at 9099; nothing is printed.
#include <cstdint>

class CConsoleParam {
public:
    static constexpr int32_t kDefaultUdpPort = 9099;

    void process(int argc, const char* const* argv);
    int32_t getPort() const { return m_port; }

private:
    int32_t m_port = kDefaultUdpPort;
};
