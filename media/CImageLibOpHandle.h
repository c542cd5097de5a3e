#pragma once
// An image-library operation to carry out (event type 11).
// Posted to the worker manager; its worker runs it on a pool thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CBaseEvent.h"
#include "core/CWorker.h"
#include "media/RequesterLink.h"

class CImageLibOpHandle : public CBaseEvent {
public:
    CImageLibOpHandle(std::string operation, std::vector<uint8_t> payload = {}, uint16_t requestSerial = 0,
                      tagSRequesterLink requester = {});

    // The job, on the calling (pool) thread.
    void run();

    std::string m_operation;  // "addImage", "updateImageLibStorageCapacity", "updateImageLib", ...
    std::vector<uint8_t> m_payload;
    uint16_t m_requestSerial;
    tagSRequesterLink m_requester;
};

class CImageLibWork : public CWorker {
public:
    void process(const std::shared_ptr<CBaseEvent>& event) override;
    bool match(const std::shared_ptr<CBaseEvent>& event) override;
};
