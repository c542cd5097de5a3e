#pragma once
// The OSD job of an output group (event type 10), run by a fresh COsdWorker
// on a pool thread: a redraw of a subtitle (its thumbnail and its 1-bit
// bitmap for the FPGA), the load of a logo picture, or after a package
// restore the re-initialisation of every OSD of every group. A progress
// thread reports to the host beside the work (block 0x8a), and the job ends
// with the change reports of the OSD and a save of its groups.
//
// The job copies the OSD record when it is made and draws from that copy
// without the model lock; every model read and change takes the lock. The
// progress thread shares only the stop flag with the job.
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/CBaseEvent.h"
#include "core/CWorker.h"
#include "device/COGOsdInfo.h"
#include "device/RequesterLink.h"

class COutputGroup;

class COsdHandle : public CBaseEvent {
public:
    // Operation kinds.
    static constexpr uint32_t kOpRedraw = 2;    // 1 acts the same
    static constexpr uint32_t kOpLoadLogo = 5;
    static constexpr uint32_t kOpInitAll = 6;
    // Busy and progress kinds.
    static constexpr int32_t kWorkText = 5;
    static constexpr int32_t kWorkPicture = 17;
    static constexpr int32_t kWorkLogoLoad = 18;

    // A job a host command starts for OSD `osdId` of the group: copies the
    // OSD record now (takes the model lock) and adds the group's existing
    // double-canvas partner to the affected groups. `furtherOsdIds` are other
    // OSDs of the group the command changed, reported with this one.
    COsdHandle(uint32_t operation, uint8_t groupIdx, uint8_t osdId, std::set<uint8_t> furtherOsdIds,
               uint16_t hostSerial, FrameWrapperPtr request, CEventCreator* creator = nullptr);
    // The re-initialisation after a package restore (operation 6), for the
    // creator that waits for it.
    COsdHandle(uint32_t operation, CEventCreator* creator);
    ~COsdHandle() override;

    void onStart();
    void run();
    void onEnd();

    // Points the job at another OSD (the re-initialisation walks them all).
    void selectOsd(uint8_t groupIdx, uint8_t osdId);

    // The progress series of `mode` (3 or 6 half-second steps to 99 %),
    // until the stop flag is set, then the closing reports. Run by `run` on a
    // thread of its own.
    void progressThread(uint32_t mode);

    // The steps of the work, each on the calling thread.
    // False when the package has no room for the thumbnail (the job's result
    // kResultOverLimit, the slots back as m_slotsBefore holds them).
    bool drawThumbnail();
    void drawAndSendToFpga();
    void loadOsdLogo(uint8_t withPicture);
    void initAllOsd();

    // Result of the closing progress report: 0 done (sent); otherwise
    // nothing was sent: kResultNothingDrawn for a text none of whose
    // characters could be drawn, kResultOverLimit for a canvas over the
    // drawing limits, kResultNoGroup when the group is gone (the codes the
    // subtitle command and the background job give for the same).
    static constexpr uint8_t kResultNothingDrawn = 1;
    static constexpr uint8_t kResultOverLimit = 12;
    static constexpr uint8_t kResultNoGroup = 13;
    std::atomic<uint8_t> m_result{0};
    // 1: the progress thread ends its series at its next look.
    std::atomic<uint8_t> m_stop{0};
    std::set<uint8_t> m_furtherOsdIds;
    std::set<uint8_t> m_groups;  // affected groups
    uint8_t m_groupIdx = 0;
    uint16_t m_osdId = 0;
    COGOsdInfo m_osd;
    uint16_t m_hostSerial = 0;
    FrameWrapperPtr m_request;
    uint32_t m_operation = 0;
    int32_t m_workKind = 0;
    // A busy kind the poster claimed for this job (-1 none): released when
    // the job ends, or when it is dropped without running.
    int32_t m_claimedBusyKind = -1;
    // The slots (by group) as they were before the command that posted the
    // job changed them: restored when the job's thumbnail is refused.
    std::vector<std::pair<uint8_t, COGOsdInfo>> m_slotsBefore;

private:
    void fillGroups();
    void reportProgress(double percent);
    void uploadOsdResult();
    // False when the package has no room for it (logged, nothing published).
    bool publishThumbnail(const std::string& drawnPath);
    void restoreSlotsBefore();
    // The subtitle frame of the affected groups, as the model gives it.
    void pushSubtitleParams();
    void sendBitmapToFpga(const std::vector<uint8_t>& bitmap, uint32_t width, uint32_t height);
    std::vector<COutputGroup*> existingGroups() const;  // model lock held
    void setBusy(bool busy);
    void releaseClaimedBusyKind();
};

class COsdWorker : public CWorker {
public:
    void process(const std::shared_ptr<CBaseEvent>& event) override;
    bool match(const std::shared_ptr<CBaseEvent>& event) override;
};

// The file name a published OSD thumbnail gets: "thumb_" + time part + "-" +
// node part + ".png", both in base 62. The time part grows strictly on each
// thread; the node part is eth0's hardware address with the process id above it.
std::string makeOsdThumbnailName();
// Base-62 digits of `value` ("0" for 0), most significant first.
std::string toBase62(uint64_t value);
// eth0's hardware address as a 48-bit number (first byte highest); 0 when it
// cannot be read (no such interface on a PC).
uint64_t getEth0MacValue();
