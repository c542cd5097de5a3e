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
    CBackgroundImageHandle(uint8_t groupIdx, uint32_t imageId);

    // The job, on the calling (pool) thread.
    void run();

    uint8_t m_groupIdx;
    uint32_t m_imageId;
};

class CBackgroundImageWorker : public CWorker {
public:
    void process(const std::shared_ptr<CBaseEvent>& event) override;
    bool match(const std::shared_ptr<CBaseEvent>& event) override;
};
