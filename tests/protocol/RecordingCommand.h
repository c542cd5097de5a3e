#pragma once
// A command class of group 0x04 for the protocol tests: counts its handler
// runs, acknowledges with the immediate answer (result 0, value 3) and
// records every frame it would send instead of queueing it. A fake device
// model decides readiness, upgrade state and cascade link.
#include <list>
#include <vector>

#include "protocol/HostFrameModel.h"
#include "protocol/HostGroupFrames.h"

class RecordingCommand : public CHostToArmFrame04 {
public:
    using CHostToArmFrame04::CHostToArmFrame04;

    bool needsLoadedModel() const override { return needsModel; }
    std::list<FrameWrapperPtr> localProcess() override {
        ++calls;
        payloadSeen = copyPayload(frameBytes().size() > headerLength() ? frameBytes().size() - headerLength() : 0, 0);
        send(host_answer_immediately(0, 3));
        return further;
    }
    void send(FrameWrapperPtr result) override {
        if (result) sent.push_back(result);
    }
    // The parser's steps for one frame.
    void run(const FrameWrapperPtr& frame) {
        setData(frame);
        if (!ready() || !check()) return;
        for (auto& r : process()) send(r);
    }

    // A setter's class waits for the power-on load; the probe it stands for does not.
    bool needsModel = false;
    int calls = 0;
    std::vector<uint8_t> payloadSeen;
    std::vector<FrameWrapperPtr> sent;
    std::list<FrameWrapperPtr> further;
};

class FakeHostFrameModel : public IHostFrameModel {
public:
    FakeHostFrameModel() : m_previous(setHostFrameModel(this)) {}
    ~FakeHostFrameModel() override { setHostFrameModel(m_previous); }
    bool isDeviceParamReady() override { return ready; }
    bool isFirmwareUpgrading() override { return upgrading; }
    bool isCascadeLinkUp() override { return cascadeUp; }
    void setLastRequester(const _stFrameWrapper& request) override {
        ++requesterWrites;
        lastRequesterChannel = request.channelType;
    }
    bool ready = true;
    bool upgrading = false;
    bool cascadeUp = false;
    int requesterWrites = 0;
    int32_t lastRequesterChannel = -1;

private:
    IHostFrameModel* m_previous;
};
