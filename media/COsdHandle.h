#pragma once
// The OSD pictures of an output group to draw (event type 10).
// Posted to the worker manager; its worker runs it on a pool thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CBaseEvent.h"
#include "core/CWorker.h"
#include "media/RequesterLink.h"

class COsdHandle : public CBaseEvent {
public:
    COsdHandle(uint8_t groupIdx, uint8_t osdId, uint8_t osdType);

    // The job, on the calling (pool) thread.
    void run();

    uint8_t m_groupIdx;
    uint8_t m_osdId;
    uint8_t m_osdType;
};

class COsdWorker : public CWorker {
public:
    void process(const std::shared_ptr<CBaseEvent>& event) override;
    bool match(const std::shared_ptr<CBaseEvent>& event) override;
};
