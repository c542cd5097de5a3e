#pragma once
// An image-library operation to carry out (event type 11).
// Posted to the worker manager; its worker runs it on a pool thread. Every
// operation but the thumbnail read runs under one process-wide mutex, so the
// jobs that talk to the image-library application never interleave.
#include <chrono>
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

    // Queues the job on the worker pool; false (logged) when there is none.
    static bool post(const std::shared_ptr<CImageLibOpHandle>& job);
    // The library answer that a job may be waiting for was counted.
    static void notifyImageLibAnswer();
    // The operation number of a name ("updateImageLib" is 9); 0 for none.
    static uint8_t fileOpOf(const std::string& operation);

    std::string m_operation;  // "addImage", "updateImageLibStorageCapacity", "updateImageLib", ...
    std::vector<uint8_t> m_payload;
    uint16_t m_requestSerial;
    tagSRequesterLink m_requester;

private:
    // Refreshes the mirror of the library from the application (operation 9).
    void updateImageLib();
};

class CImageLibWork : public CWorker {
public:
    void process(const std::shared_ptr<CBaseEvent>& event) override;
    bool match(const std::shared_ptr<CBaseEvent>& event) override;
};
