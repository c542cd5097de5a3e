#pragma once
// The background-image job of an output group (event type 0), run by a fresh
// CBackgroundImageWorker on a pool thread. Operation 1 makes a background the
// current one of the group (and of its double-canvas partner) and has the
// FPGA load its picture, on a thread of its own, while the pool thread moves
// the host's progress bar (block 0x8a); at the end the background is reported
// (0x3c) and the groups saved. Operation 2 only records the background in
// progress of the group. The completion flag is the one state the two
// threads share; model reads and changes take the model lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>

#include "core/CBaseEvent.h"
#include "core/CWorker.h"
#include "device/RequesterLink.h"

class CBackgroundImageHandle : public CBaseEvent {
public:
    // The busy and progress kind of a background-image job.
    static constexpr int32_t kBusyKind = 16;
    // The operation of a deleted group's job: it records the background id
    // (255: none) as the group's background in progress, and nothing else.
    static constexpr uint8_t kRecordOnly = 2;
    // Results of the body.
    static constexpr uint32_t kResultDone = 0;
    static constexpr uint32_t kResultNoGroup = 13;

    // A job for background `imageId` of the group; the affected groups get
    // the group's existing double-canvas partner (takes the model lock).
    CBackgroundImageHandle(uint8_t operation, uint8_t groupIdx, uint8_t imageId, uint16_t hostSerial,
                           FrameWrapperPtr request);
    ~CBackgroundImageHandle() override;

    void onStart();
    void run();
    void onEnd();

    // The body on the calling thread: the FPGA load and its 1.2 s settling;
    // sets the completion flag as its last action. Its result.
    uint32_t runBody();

    uint8_t m_operation = 0;
    uint8_t m_groupIdx = 0;
    uint8_t m_imageId = 0;
    std::set<uint8_t> m_groups;  // affected groups
    uint16_t m_hostSerial = 0;
    FrameWrapperPtr m_request;
    // A busy kind the poster claimed for this job (-1 none): released when
    // the job ends, or when it is dropped without running.
    int32_t m_claimedBusyKind = -1;
    // 1 once the body ended; the progress loop's only link to it.
    std::atomic<uint8_t> m_done{0};

private:
    void setState(uint32_t state);
    void releaseClaimedBusyKind();
};

class CBackgroundImageWorker : public CWorker {
public:
    void process(const std::shared_ptr<CBaseEvent>& event) override;
    bool match(const std::shared_ptr<CBaseEvent>& event) override;
};
