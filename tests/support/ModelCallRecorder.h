#pragma once
// Records what the device model pushes to the FPGA and queues for the hosts,
// in call order, as short lines: "push 0,f -> 0,1", "details 0",
// "device 10cb,71", "group 0: 55", "item 0: 48 #3", "board 180010: f".
// `Base` is the service's ModelServicesImpl or a recording services class
// derived from it.
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/ModelServices.h"

namespace zelvotest {

using Calls = std::vector<std::string>;

// Values in hex, comma-separated.
inline std::string hexList(const std::vector<int>& values) {
    std::string out;
    char buf[16];
    for (int v : values) {
        std::snprintf(buf, sizeof buf, "%s%x", out.empty() ? "" : ",", v);
        out += buf;
    }
    return out;
}

template <typename Base>
class ModelCallRecorder : public Base {
public:
    Calls calls;

    void pushFpgaParams(const std::set<int>& types, const std::vector<uint8_t>& groups, int) override {
        calls.push_back("push " + hexList({types.begin(), types.end()}) + " -> " +
                        hexList({groups.begin(), groups.end()}));
    }
    void uploadOutputGroupBlocks(uint8_t group, const std::vector<uint16_t>& codes) override {
        calls.push_back("group " + std::to_string(group) + ": " + hexList({codes.begin(), codes.end()}));
    }
    void uploadOutputGroupDetails(uint8_t group, uint16_t, const FrameWrapperPtr&) override {
        calls.push_back("details " + std::to_string(group));
    }
    void uploadDeviceBlocks(const std::vector<uint16_t>& codes, uint16_t, const FrameWrapperPtr&) override {
        calls.push_back("device " + hexList({codes.begin(), codes.end()}));
    }
    void uploadOutputGroupItemBlock(uint8_t group, uint16_t code, uint32_t id) override {
        calls.push_back("item " + std::to_string(group) + ": " + hexList({code}) + " #" + std::to_string(id));
    }
    void uploadInputBoardBlocks(uint32_t key, const std::vector<uint16_t>& codes, uint16_t,
                                const FrameWrapperPtr&) override {
        calls.push_back("board " + hexList({int(key)}) + ": " + hexList({codes.begin(), codes.end()}));
    }
    // The calls since the last take.
    Calls take() { return std::exchange(calls, {}); }
};

}  // namespace zelvotest
