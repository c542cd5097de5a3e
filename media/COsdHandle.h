#pragma once
// The OSD pictures of an output group to draw (event type 10).
// Posted to the worker manager; its worker runs it on a pool thread.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/CBaseEvent.h"
#include "core/CWorker.h"
#include "device/COGOsdInfo.h"
#include "media/RequesterLink.h"

class COsdHandle : public CBaseEvent {
public:
    COsdHandle(uint8_t groupIdx, uint8_t osdId, uint8_t osdType);
    // A job a host command starts: operation 2 redraws a text OSD at its
    // current size, 5 loads a logo picture. Copies the group's record of the
    // OSD now (takes the model lock) and adds the group's double-canvas
    // partner to `groups`.
    COsdHandle(uint8_t operation, uint8_t groupIdx, uint8_t osdId, std::set<uint8_t> groups, uint16_t hostSerial,
               FrameWrapperPtr request);
    ~COsdHandle() override;

    // The job, on the calling (pool) thread.
    void run();

    uint8_t m_groupIdx;
    uint8_t m_osdId;
    uint8_t m_osdType;
    uint8_t m_operation = 0;
    std::set<uint8_t> m_groups;
    uint16_t m_hostSerial = 0;
    FrameWrapperPtr m_request;
    COGOsdInfo m_osd;
    // The busy kind the job holds while it runs: 5 text, 17 picture, 18 logo load.
    int32_t m_workKind = 5;
    // A busy kind the poster claimed for this job (-1 none): released when
    // the job ends, or when it is dropped without running.
    int32_t m_claimedBusyKind = -1;

private:
    void releaseClaimedBusyKind();
};

class COsdWorker : public CWorker {
public:
    void process(const std::shared_ptr<CBaseEvent>& event) override;
    bool match(const std::shared_ptr<CBaseEvent>& event) override;
};
