#pragma once
// A background picture of an output group to prepare (event type 0).
// Posted to the worker manager; its worker runs it on a pool thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CBaseEvent.h"
#include "core/CWorker.h"
#include "media/RequesterLink.h"

class CBackgroundImageHandle : public CBaseEvent {
public:
    // The busy kind a background-image job holds while it runs.
    static constexpr int32_t kBusyKind = 16;
    // The operation of a deleted group's job: it records the background id
    // (255: none) as the group's background in progress, and nothing else.
    static constexpr uint8_t kRecordOnly = 2;

    CBackgroundImageHandle(uint8_t groupIdx, uint32_t imageId);
    // A job a host command starts for background `backgroundId` of the group
    // (and its double-canvas partner); operation 1 loads the picture bound to it.
    CBackgroundImageHandle(uint8_t operation, uint8_t groupIdx, uint8_t backgroundId, uint16_t hostSerial,
                           FrameWrapperPtr request);
    ~CBackgroundImageHandle() override;

    // The job, on the calling (pool) thread.
    void run();

    uint8_t m_groupIdx;
    uint32_t m_imageId;
    uint8_t m_operation = 0;
    uint8_t m_backgroundId = 0;
    uint16_t m_hostSerial = 0;
    FrameWrapperPtr m_request;
    // A busy kind the poster claimed for this job (-1 none): released when
    // the job ends, or when it is dropped without running.
    int32_t m_claimedBusyKind = -1;

private:
    void releaseClaimedBusyKind();
    void recordOnly();
};

class CBackgroundImageWorker : public CWorker {
public:
    void process(const std::shared_ptr<CBaseEvent>& event) override;
    bool match(const std::shared_ptr<CBaseEvent>& event) override;
};
