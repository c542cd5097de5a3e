#pragma once
// An operation on the quick file (complex layout) of an output group (event type 13).
// Posted to the worker manager; its worker runs it on a pool thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CBaseEvent.h"
#include "core/CWorker.h"
#include "media/RequesterLink.h"

class CQuickFileOpHandle : public CBaseEvent {
public:
    CQuickFileOpHandle(uint8_t op, std::vector<uint8_t> payload, bool internal = false, uint16_t requestSerial = 0,
                       tagSRequesterLink requester = {});

    // The job, on the calling (pool) thread.
    void run();

    uint8_t m_op;                    // 1 read, 2 CRC check, 5 write, 6 delete, ...
    std::vector<uint8_t> m_payload;  // the request payload; byte 1 is the output-group index
    bool m_internal;                 // from the deletion of an output group
    uint16_t m_requestSerial;
    tagSRequesterLink m_requester;
};

class CQuickFileWork : public CWorker {
public:
    void process(const std::shared_ptr<CBaseEvent>& event) override;
    bool match(const std::shared_ptr<CBaseEvent>& event) override;
};
