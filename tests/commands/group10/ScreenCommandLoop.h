#pragma once
// The group-10 loop of Group10Loop, plus what the screen, group, canvas and
// 3D commands need to be watched: every SetParamToFpga call as it starts
// (codes, the groups' indexes and a probe of the model at that moment), the
// batches of the uploads, requests that ask for an answer, and no group left
// behind but 0 and 1.
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fpga/SetParamToFpga.h"
#include "tests/commands/group10/Group10Loop.h"

namespace group10test {

struct SPush {
    std::string codes;         // "23,28"
    std::vector<int> groups;   // indexes, in call order
    int probe = 0;             // what `probe` gave at the call
};

class ScreenCommandLoop : public Group10Loop {
protected:
    void SetUp() override {
        Group10Loop::SetUp();
        setParamToFpgaObserverForTesting([this](const std::set<EFpgaParamType>& types,
                                                const std::vector<COutputGroup*>& groups) {
            SPush push;
            for (EFpgaParamType c : types) push.codes += (push.codes.empty() ? "" : ",") + std::to_string(int(c));
            for (COutputGroup* g : groups)
                if (g) push.groups.push_back(g->getGroupIdx());
            if (probe && !groups.empty() && groups.front()) push.probe = probe(*groups.front());
            std::lock_guard<std::mutex> lock(m_pushMutex);
            m_pushes.push_back(push);
        });
    }
    void TearDown() override {
        setParamToFpgaObserverForTesting(nullptr);
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            for (uint8_t idx : helper->getOutputGroupIndexes())
                if (idx > 1) helper->deleteOutputGroup(idx);
        }
        Group10Loop::TearDown();
    }

    // The SetParamToFpga calls since the last look.
    std::vector<SPush> pushes() {
        std::lock_guard<std::mutex> lock(m_pushMutex);
        std::vector<SPush> out;
        out.swap(m_pushes);
        return out;
    }

    // Batch uploads since the last look, as "b1:g2" (batch 1 of group 2) or
    // "b1" (every group); protocol blocks as queued() writes them.
    std::vector<std::string> queuedAll() {
        std::vector<std::string> out;
        for (const tagSUploadBlock& r : uploadsSoFar()) {
            std::string s;
            if (r.isProtocolBlock) {
                char line[32];
                if (r.oneOutputGroup)
                    std::snprintf(line, sizeof line, "g%u:%x", r.outputGroupIdx, r.aProtocolBlock);
                else
                    std::snprintf(line, sizeof line, "%x", r.aProtocolBlock);
                s = line;
            } else {
                s = "b" + std::to_string(r.batchDataBlock);
                if (r.oneOutputGroup) s += ":g" + std::to_string(r.outputGroupIdx);
            }
            out.push_back(s);
        }
        return out;
    }

    // A command whose header asks for the immediate answer.
    static Bytes answeredCommand(uint32_t code, const Bytes& payload, uint16_t serial) {
        hostframes::Header h;
        h.mainType = static_cast<uint16_t>(code >> 8);
        h.subCmd = static_cast<uint8_t>(code);
        h.flags = 0x04;
        h.serial = serial;
        return hostframes::frame(h, payload);
    }

    std::vector<int> groupIndexes() {
        zelvo::ModelLock lock(zelvo::modelMutex());
        std::vector<int> out;
        for (uint8_t idx : helper->getOutputGroupIndexes()) out.push_back(idx);
        return out;
    }

    // Read at the start of every SetParamToFpga call, on the first group named.
    std::function<int(const COutputGroup&)> probe;

private:
    std::mutex m_pushMutex;
    std::vector<SPush> m_pushes;
};

}  // namespace group10test
