/*
 * Carries out on-screen-display jobs for an output group: drawing a subtitle, publishing its
 * thumbnail, loading a logo, or bringing every slot back up in one pass. COsdWorker calls onStart,
 * run and onEnd in that order, and run picks the work by operation number. The job draws from
 * m_osd, its own picture of the slot, so the slow drawing needs no model lock; group pointers are
 * looked up again each time the lock is taken. For the single-slot operations a second thread
 * reports progress, and the two threads share m_stop and m_result. When a group has a
 * double-canvas partner, m_groups holds both, and model changes go to both.
 */
#include "media/COsdHandle.h"

#include <net/if.h>
#include <spdlog/spdlog.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "core/ApplicationParts.h"
#include "core/CConfigure.h"
#include "core/CWorkerManager.h"
#include "core/FileUtils.h"
#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/DataBlockCodes.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COGPresetScene.h"
#include "device/COutputGroup.h"
#include "device/ModelServices.h"
#include "device/StorageBudget.h"
#include "fpga/BackgroundLogoFrames.h"
#include "fpga/COutputSerialFrame.h"
#include "fpga/FpgaParamFrame.h"
#include "fpga/SubtitleFrames.h"
#include "media/OsdRenderSetup.h"
#include "platform/CSkia.h"

namespace {

// The subtitle kinds are handed to pushFpgaParams and the logo kinds to sendPresetPicture.
constexpr int kSubtitleParams = 39;
constexpr int kSubtitleSettings = 24;
constexpr int kOsdLogoParams = 37;
constexpr int kOsdLogoPicture = 38;
// The fixed device folder the published thumbnails lie under (stored as is).
constexpr const char* kOsdDeviceDir = "/data/local/masterControl/osd";

// The group's double-canvas partner when it exists (never the group itself).
COutputGroup* osdJobPartner(CDeviceSimulatorHelper& helper, const COutputGroup& group) {
    // The callers here run under the model lock, and the returned pointer must not be kept past
    // it. A partner equal to the group itself is turned into null, so a job never handles one
    // group twice.
    uint8_t idx = 0;
    if (!group.getDoubleCanvasMapCanvas(idx)) return nullptr;
    COutputGroup* partner = helper.getOutputGroup(idx);
    return partner == &group ? nullptr : partner;
}

// Both each side and the pixel count must fit. The arithmetic is 64-bit, because 70,000 x 70,000
// is 4.9 billion and would wrap in 32 bits. A negative side counts as zero in the product instead
// of becoming a huge unsigned number.
bool fitsDrawingLimits(int64_t w, int64_t h) {
    return w <= CSkia::kMaxCanvasSide && h <= CSkia::kMaxCanvasSide &&
           uint64_t(std::max<int64_t>(w, 0)) * uint64_t(std::max<int64_t>(h, 0)) <= CSkia::kMaxCanvasPixels;
}

void appendFrames(std::vector<FrameWrapperPtr>& list, const std::vector<FrameWrapperPtr>& more) {
    list.insert(list.end(), more.begin(), more.end());
}

// Bundles the frames into a single posted frame, so they travel as one unit in list order. An
// empty list posts nothing, which lets callers collect frames without checking whether any group
// needed one.
void sendAsFastFrame(const std::vector<FrameWrapperPtr>& frames) {
    if (frames.empty()) return;
    auto fast = std::make_shared<COutputFastFrame>(frames);
    fast->setCompositeId(0);
    postOutputFrame(fast);
}

}  // namespace

// Takes the slot's settings when the job is made, so later edits to the slot do not reach a job
// already queued. m_groups holds groupIdx even when no such group exists; in that case the work
// kind keeps its default, and the drawing steps find the group missing and report it.
COsdHandle::COsdHandle(uint32_t operation, uint8_t groupIdx, uint8_t osdId, std::set<uint8_t> furtherOsdIds,
                       uint16_t hostSerial, FrameWrapperPtr request, CEventCreator* creator)
    : m_furtherOsdIds(std::move(furtherOsdIds)),
      m_groupIdx(groupIdx),
      m_osdId(osdId),
      m_hostSerial(hostSerial),
      m_request(std::move(request)),
      m_operation(operation) {
    init(EWorkerEventType_Osd, creator);
    m_groups.insert(groupIdx);
    const bool found = withLockedHelper([&](CDeviceSimulatorHelper& h) {
        COutputGroup* group = h.getOutputGroup(groupIdx);
        if (!group) return false;
        group->getOsd(osdId, m_osd);
        if (COutputGroup* partner = osdJobPartner(h, *group)) m_groups.insert(partner->getGroupIdx());
        return true;
    });
    if (!found) return;
    if (operation == 3 || operation == kOpLoadLogo)
        m_workKind = kWorkLogoLoad;
    else
        m_workKind = m_osd.type != 0 ? kWorkPicture : kWorkText;
}

// Selects no group or slot; selectOsd has to fill them in before anything is drawn, as initAllOsd
// does for each slot.
COsdHandle::COsdHandle(uint32_t operation, CEventCreator* creator) : m_operation(operation) {
    init(EWorkerEventType_Osd, creator);
    if (operation == 3 || operation == kOpLoadLogo)
        m_workKind = kWorkLogoLoad;
    else
        m_workKind = m_osd.type != 0 ? kWorkPicture : kWorkText;
}

// A job that is destroyed without reaching onEnd still gives back its busy mark here.
COsdHandle::~COsdHandle() { releaseClaimedBusyKind(); }

// A negative kind means nothing is claimed. Resetting it to -1 makes a second call harmless, which
// matters because both onEnd and the destructor call this.
void COsdHandle::releaseClaimedBusyKind() {
    if (m_claimedBusyKind < 0) return;
    const int32_t kind = m_claimedBusyKind;
    withLockedHelper([kind](CDeviceSimulatorHelper& h) { h.setWorkBusy(kind, false); });
    m_claimedBusyKind = -1;
}

void COsdHandle::setBusy(bool busy) {
    const int32_t kind = m_workKind;
    withLockedHelper([kind, busy](CDeviceSimulatorHelper& h) { h.setWorkBusy(kind, busy); });
}

// Call it with the model lock held and drop the pointers before releasing it. Groups that no
// longer exist are left out, so the result can be shorter than m_groups or empty.
std::vector<COutputGroup*> COsdHandle::existingGroups() const {
    std::vector<COutputGroup*> out;
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    for (uint8_t g : m_groups)
        if (COutputGroup* group = helper->getOutputGroup(g)) out.push_back(group);
    return out;
}

// Points the job at another slot. m_groups is rebuilt rather than added to, so the partner of the
// slot handled before does not receive this one's changes.
void COsdHandle::selectOsd(uint8_t groupIdx, uint8_t osdId) {
    m_groupIdx = groupIdx;
    m_osdId = osdId;
    withLockedHelper([&](CDeviceSimulatorHelper& h) {
        COutputGroup* group = h.getOutputGroup(groupIdx);
        if (!group) return;
        group->getOsd(osdId, m_osd);
        m_groups = {groupIdx};
        if (COutputGroup* partner = osdJobPartner(h, *group)) m_groups.insert(partner->getGroupIdx());
    });
}

void COsdHandle::onStart() {
    ZELVO_LOG_LIMITED(spdlog::level::info, "start process osd groupIdx={}, osdId={}", m_groupIdx, m_osdId);
    // The pass over all slots has no single slot or work kind to show as busy, so it skips the
    // marking here and the clearing in onEnd.
    if (m_operation == kOpInitAll) return;
    withLockedHelper([this](CDeviceSimulatorHelper& h) {
        h.getProcessorParam().setOsdProcess(m_groupIdx, m_osdId, m_osd.type);
        h.setWorkBusy(m_workKind, true);
    });
}

void COsdHandle::onEnd() {
    if (m_operation != kOpInitAll) {
        // progressThread has normally cleared the mark already; this also covers an operation for
        // which run started no progress thread.
        setBusy(false);
        releaseClaimedBusyKind();
    }
    ZELVO_LOG_LIMITED(spdlog::level::info, "end process osd groupId={}, osdId={}", m_groupIdx, m_osdId);
}

void COsdHandle::run() {
    switch (m_operation) {
        case 1:
        case kOpRedraw: {
            // Reset before the thread starts, since a 1 left standing would end the progress loop
            // on its first pass.
            m_stop.store(0, std::memory_order_release);
            // The number sets the pace of the bar: an enabled slot gets 6, about six seconds to
            // fill, and a disabled one 3, about three seconds.
            std::thread progress(&COsdHandle::progressThread, this, m_osd.enable != 0 ? 6u : 3u);
            // A thumbnail the package has no room for ends the job: nothing is sent.
            if (m_osd.type == 0 && drawThumbnail()) drawAndSendToFpga();
            m_stop.store(1, std::memory_order_release);
            // The thread uses this object and sends the final result, so the join must come before
            // run returns. m_stop is set first, or the thread would go on looping and the join
            // would wait for it.
            progress.join();
            break;
        }
        case kOpLoadLogo: {
            m_stop.store(0, std::memory_order_release);
            std::thread progress(&COsdHandle::progressThread, this, 3u);
            loadOsdLogo(1);
            m_stop.store(1, std::memory_order_release);
            progress.join();
            break;
        }
        case kOpInitAll:
            initAllOsd();
            break;
        default:
            ZELVO_LOG_LIMITED(spdlog::level::warn, "osd op type unknow = {}", m_operation);
            break;
    }
}

// Packs hundredths of a percent into the high 16 bits and a code into the low 16. At 16.5 the
// state is 1650 << 16 | 255; at 100 it is 10000 << 16 | m_result. The real result therefore
// appears only in the last report, and 255 stands in its place until then.
void COsdHandle::reportProgress(double percent) {
    const uint32_t state = std::fabs(100.0 - percent) <= 0.01
                               ? 10000u << 16 | m_result.load(std::memory_order_acquire)
                               : uint32_t(std::trunc(percent * 100.0)) << 16 | 255u;
    const int32_t kind = m_workKind;
    withLockedHelper([&](CDeviceSimulatorHelper& h) { h.getProcessorParam().setProcessState(kind, state); });
    // Sent after the lock is released, once the model holds the new state.
    modelServices().uploadOutputGroupProcessInfo(kind, m_groupIdx, m_hostSerial, m_request);
}

// Runs beside the drawing and knows nothing of its real progress: the bar moves by time alone and
// holds until m_stop is set. Afterwards it clears the busy mark, reports 100 with the job's result
// and uploads the blocks that changed.
void COsdHandle::progressThread(uint32_t mode) {
    IModelServices& services = modelServices();
    setBusy(true);
    services.uploadDeviceBlocks({uint16_t(DB_ProcessorBasicInfo)}, m_hostSerial, m_request);
    // The step for one half-second pass: mode 3 gives 16.5 percent and mode 6 gives 8.25.
    const double step = 99.0 / mode * 0.5;
    double p = 0;
    reportProgress(0);
    bool running = true;
    for (;;) {
        reportProgress(p);
        running = services.pauseJob(500);
        const bool stopped = m_stop.load(std::memory_order_acquire) == 1;
        // The bar stops one step short of 99, so a long job never looks finished: with a step of
        // 16.5 it climbs to 82.5 and stays there. The tolerance absorbs rounding in the
        // floating-point sum.
        if (std::fabs(99.0 - p - step) > 0.01) p += step;
        if (stopped || !running) break;
    }
    // A quick job still shows the bar filling up.
    if (running && p < 80) {
        // A job stopped on the first pass in mode 3 enters at 16.5 and climbs by tens, 100 ms
        // apart, to 86.5. The loop adds its last ten from at most 85, so it cannot pass 95 before
        // the final 100.
        do {
            if (!services.pauseJob(100)) break;
            p += 10;
            reportProgress(p);
        } while (p <= 85);
    }
    // Cleared before the final report and the block upload, so what is sent from here on follows
    // the end of the busy state.
    setBusy(false);
    reportProgress(100);
    services.uploadDeviceBlocks({uint16_t(DB_ProcessorBasicInfo)}, m_hostSerial, m_request);
    if (m_operation == 1) {
        const uint8_t index = m_osd.type == 1 ? 3 : 2;
        for (uint8_t g : m_groups)
            services.uploadOutputGroupKindBlocks(g, index, {}, {uint16_t(DB_OGParamCnt)}, m_hostSerial, m_request);
    }
    uploadOsdResult();
}

// Recounts the resource usage before sending the blocks of the changed slot. A type other than 0
// or 1 has no block of its own here, so its list stays empty.
void COsdHandle::uploadOsdResult() {
    std::vector<uint16_t> blocks;
    tagSResourceUsageItems items;
    if (m_osd.type == 0) {
        items.items = tagSResourceUsageItems::kSubtitles;
        items.osdId = m_osdId;
        blocks = {uint16_t(DB_OGOsd)};
    } else if (m_osd.type == 1) {
        items.items = tagSResourceUsageItems::kLogos;
        items.logoId = m_osdId;
        blocks = {uint16_t(DB_OGLOGOInfo)};
    }
    if (items.items) withLockedHelper([&](CDeviceSimulatorHelper& h) { h.updatePresetSceneResourceUsage(items, false); });
    IModelServices& services = modelServices();
    for (uint8_t g : m_groups) services.uploadOutputGroupItemBlocks(g, blocks, m_osdId, m_hostSerial, m_request);
    // The further slots are uploaded for the job's own group only, while the main slot goes out
    // for the partner as well.
    for (uint8_t id : m_furtherOsdIds)
        services.uploadOutputGroupItemBlocks(m_groupIdx, blocks, id, m_hostSerial, m_request);
}

// Returns whether the job may go on to the FPGA drawing, not whether a new thumbnail exists: a
// failed drawing still gives true when an earlier thumbnail can stay in use.
bool COsdHandle::drawThumbnail() {
    const std::string drawDir = CConfigure().getOsdDrawDir(m_groupIdx);
    // Starts from an empty drawing folder, so a picture left by an earlier job cannot be taken for
    // this one's.
    zelvo::recreateDir(drawDir);
    const std::string drawn = zelvo::joinPath(drawDir, "thumb.png");
    uint32_t gw = 0, gh = 0;
    const bool exists = withLockedHelper([&](CDeviceSimulatorHelper& h) {
        const COutputGroup* group = h.getOutputGroup(m_groupIdx);
        if (!group) return false;
        gw = group->getCanvasInfo().width;
        gh = group->getCanvasInfo().height;
        return true;
    });
    // Goes on despite the missing group, because drawAndSendToFpga makes the same check and
    // records kResultNoGroup as the job's result.
    if (!exists) return true;
    const COGOsdInfo thumb = makeThumbnailOsdInfo(m_osd, gw, gh);
    auto skia = std::make_shared<CSkia>();
    configSkiaByOsdInfo(thumb, skia);
    skia->setSaveWithAlpha();
    // A thumbnail that cannot be drawn keeps the one published before. With
    // none before, a package would leave the slot out (its settings go with
    // its thumbnail's folder): the slot goes back to what it was.
    if (!skia->drawToPicture(drawn)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: osd {} of group {} could not be drawn to {}", "drawThumbnail",
                          m_osdId, m_groupIdx, drawn);
        if (m_osd.thumbnailPath.empty() && !m_slotsBefore.empty()) {
            restoreSlotsBefore();
            m_result.store(kResultNothingDrawn, std::memory_order_release);
            return false;
        }
    } else if (!publishThumbnail(drawn)) {
        restoreSlotsBefore();
        m_result.store(kResultOverLimit, std::memory_order_release);
        return false;
    }
    // Asked for after publishing, when the slots already carry the new thumbnail path.
    for (uint8_t g : m_groups) modelServices().requestSaveOutputGroup(g);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}", "drawThumbnail");
    return true;
}

// Puts back the slots as kept in m_slotsBefore and does nothing when none were kept. Only groups
// whose setOsd answers 1 get their settings pushed again; a group that has gone is passed over.
void COsdHandle::restoreSlotsBefore() {
    if (m_slotsBefore.empty()) return;
    std::vector<uint8_t> groups;
    withLockedHelper([&](CDeviceSimulatorHelper& h) {
        for (const auto& [g, slot] : m_slotsBefore) {
            COutputGroup* group = h.getOutputGroup(g);
            if (!group || group->setOsd(slot.id, slot) != 1) continue;
            groups.push_back(g);
        }
    });
    // The settings the command sent go back with the slot.
    if (!groups.empty()) modelServices().pushFpgaParams({kSubtitleSettings}, groups, 0);
}

// False means only that the package has no room. A failed copy returns true, because the earlier
// thumbnail and its path are still in place and the job can continue. The order is weigh and count
// under the lock, copy, remove the older files, then store the new path in the slots.
bool COsdHandle::publishThumbnail(const std::string& drawnPath) {
    // Weighed before it is published: every package of the screens that show
    // it copies the folder, and a package past its bounds is one no start loads.
    const int64_t drawnSize = zelvo::getFileSize(drawnPath);
    // A size that could not be read comes back as zero or less and is counted as 0 bytes.
    const uint64_t bytes = drawnSize > 0 ? uint64_t(drawnSize) : 0;
    const uint16_t slot = static_cast<uint16_t>(m_osdId);
    std::vector<uint64_t> held;  // by group, as m_groups lists them
    const bool admitted = withLockedHelper([&](CDeviceSimulatorHelper&) {
        if (bytes > storagebudget::kCopiedFileBytes) {
            storagebudget::refuse("publishThumbnail", fmt::format("a thumbnail of {} bytes, a package copies files of at most {}",
                                                                  bytes, storagebudget::kCopiedFileBytes));
            return false;
        }
        std::vector<storagebudget::SChange> changes;
        for (uint8_t g : m_groups) {
            // The size counted so far is kept for two uses: weighing the new file as a replacement
            // rather than an addition, and undoing the count if the copy fails.
            held.push_back(storagebudget::fileBytes(storagebudget::EFileKind::Picture, g, slot));
            changes.push_back({0, 0, held.back(), bytes});
        }
        // admit takes exactly two changes. Without a partner the list has one entry, and the
        // resize adds an empty second one so that changes[1] exists.
        changes.resize(2);
        if (!storagebudget::admit("publishThumbnail", changes[0], changes[1])) return false;
        // Counted now, under the lock: a second weighing sees it.
        for (uint8_t g : m_groups) storagebudget::setFileBytes(storagebudget::EFileKind::Picture, g, slot, bytes);
        return true;
    });
    if (!admitted) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: no room for the thumbnail of osd {} of group {} in the package",
                          "publishThumbnail", m_osdId, m_groupIdx);
        return false;
    }
    const CConfigure config;
    const std::string itemDir = config.getOsdItemDir(m_groupIdx, m_osdId);
    const std::string name = makeOsdThumbnailName();
    const std::string destination = zelvo::joinPath(itemDir, name);
    // The slots store the fixed device path, while the copy goes to the folder from the
    // configuration. Both end in the same new name, and a partner's slot also points into the
    // folder of m_groupIdx.
    const std::string stored = std::string(kOsdDeviceDir) + "/outputGroup" + std::to_string(m_groupIdx) + "/id" +
                               std::to_string(m_osdId) + "/" + name;
    // The new file first: a failed copy leaves the published one and its path.
    if (!zelvo::copyRegularFile(drawnPath, destination)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: copy of {} to {} failed", "publishThumbnail", drawnPath,
                          destination);
        // Removes whatever part of the copy was written, then restores the earlier byte counts.
        // held was filled in the order of m_groups, so walking both together gives each group its
        // own number back.
        zelvo::removePath(destination);
        auto it = held.begin();
        for (uint8_t g : m_groups) storagebudget::setFileBytes(storagebudget::EFileKind::Picture, g, slot, *it++);
        return true;
    }
    // Runs only once the new file is in place and leaves it alone in the folder, which matches the
    // single size counted above. The error code makes a folder that cannot be opened an empty loop
    // instead of an exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(itemDir, ec))
        if (entry.path().filename() != name) std::filesystem::remove_all(entry.path(), ec);
    withLockedHelper([&](CDeviceSimulatorHelper& h) {
        for (uint8_t g : m_groups) {
            COutputGroup* group = h.getOutputGroup(g);
            if (!group) break;
            group->setOsdThumbnailPath(static_cast<uint8_t>(m_osdId), stored);
        }
    });
    // Keeps the job's own picture of the slot in step with the model, since drawThumbnail looks at
    // this path to decide whether an earlier thumbnail exists.
    m_osd.thumbnailPath = stored;
    zelvo::chmodGoRx(config.getOsdDir());
    return true;
}

// Measures, checks and draws the text without the lock, then updates the groups and sends the
// bitmap under one lock. Ways out after the size is known to be unusable still push the subtitle
// parameters, as the slot itself has changed.
void COsdHandle::drawAndSendToFpga() {
    auto skia = std::make_shared<CSkia>();
    configSkiaByOsdInfo(m_osd, skia);
    int32_t w = 0, h = 0;
    skia->getCanvasSize(w, h);
    const bool exists =
        withLockedHelper([&](CDeviceSimulatorHelper& helper) { return helper.getOutputGroup(m_groupIdx) != nullptr; });
    // The job's result says what was done: every way out that sends
    // nothing ends it as failed.
    if (!exists) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: can't find output group {}", "drawAndSendToFpga", m_groupIdx);
        m_result.store(kResultNoGroup, std::memory_order_release);
        return;
    }
    // Measured before drawing: a canvas over the limits is never allocated.
    if (!fitsDrawingLimits(w, h)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: resouce exceed max limit!", "drawAndSendToFpga");
        m_result.store(kResultOverLimit, std::memory_order_release);
        pushSubtitleParams();
        return;
    }
    std::vector<uint8_t> bitmap;
    // A text of which nothing could be drawn (no canvas, or characters none
    // of which left ink) is not sent; a text of blanks is, as the empty
    // subtitle it is.
    if (!skia->drawToMonoBuffer(bitmap)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: osd {} of group {} could not be drawn", "drawAndSendToFpga",
                          m_osdId, m_groupIdx);
        m_result.store(kResultNothingDrawn, std::memory_order_release);
        pushSubtitleParams();
        return;
    }
    // Zero drawn characters is a failure only if the text has a visible one: a text of three
    // spaces passes and goes out as an empty bitmap.
    if (skia->getDrawnCharCount() == 0 && skia->hasVisibleCharacter()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: no character of osd {} of group {} could be drawn",
                          "drawAndSendToFpga", m_osdId,
                          m_groupIdx);
        m_result.store(kResultNothingDrawn, std::memory_order_release);
        pushSubtitleParams();
        return;
    }
    const uint8_t id = static_cast<uint8_t>(m_osdId);
    const bool sent = withLockedHelper([&](CDeviceSimulatorHelper& helper) {
        COutputGroup* group = helper.getOutputGroup(m_groupIdx);
        // Looked up again because the group may have been removed while the drawing ran without
        // the lock.
        if (!group) return false;
        m_osd.pictureWidth = static_cast<uint16_t>(w);
        m_osd.pictureHeight = static_cast<uint16_t>(h);
        const std::vector<COutputGroup*> groups = existingGroups();
        for (COutputGroup* g : groups) g->setOsdPictureSize(id, m_osd.pictureWidth, m_osd.pictureHeight);
        // With this bit clear, the display size follows the picture, cut to the canvas of the
        // job's own group: a 2500 x 100 picture on a 1920 x 1080 canvas is shown at 1920 x 100.
        // With the bit set, the display size already in the slot stays.
        if (!(m_osd.textParam.textPictureEffectFlag & 2)) {
            const uint32_t gw = group->getCanvasInfo().width, gh = group->getCanvasInfo().height;
            if (uint32_t(w) > gw) {
                ZELVO_LOG_LIMITED(spdlog::level::warn, "{}: picuture x{}+width{} > canvas width{}",
                                  "drawAndSendToFpga", m_osd.displayX, w, gw);
                m_osd.displayWidth = static_cast<uint16_t>(gw);
            } else {
                m_osd.displayWidth = static_cast<uint16_t>(w);
            }
            if (uint32_t(h) > gh) {
                ZELVO_LOG_LIMITED(spdlog::level::warn, "{}: picuture y{}+height{} > canvas height{}",
                                  "drawAndSendToFpga", m_osd.displayY, h,
                                  gh);
                m_osd.displayHeight = static_cast<uint16_t>(gh);
            } else {
                m_osd.displayHeight = static_cast<uint16_t>(h);
            }
            for (COutputGroup* g : groups) g->setOsdDisplaySize(id, m_osd.displayWidth, m_osd.displayHeight);
        }
        // Set before the frames are built: the subtitle parameter calls receive groups but no slot
        // id.
        for (COutputGroup* g : groups) g->setCurrentSubtitleOsdId(id);
        sendBitmapToFpga(bitmap, uint32_t(w), uint32_t(h));
        return true;
    });
    if (!sent) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: can't find output group {}", "drawAndSendToFpga", m_groupIdx);
        m_result.store(kResultNoGroup, std::memory_order_release);
        return;
    }
    // The sizes and the current slot changed after the thumbnail's save was
    // asked for: a save that ran in between holds the slot as it was.
    if (m_operation != kOpInitAll)
        for (uint8_t g : m_groups) modelServices().requestSaveOutputGroup(g);
}

void COsdHandle::pushSubtitleParams() {
    // The command that posted the job changed the slot and left its subtitle
    // frame to the drawing; with nothing drawn the frame still follows the slot.
    modelServices().pushFpgaParams({kSubtitleParams}, std::vector<uint8_t>(m_groups.begin(), m_groups.end()), 0);
}

// Call it with the model lock held, as it works on group pointers. The frames form one sequence:
// switch off what is showing, then in a shared batch disable the subtitle, load the bitmap and set
// the parameters. Changing the order would load new pixels under a subtitle still on screen.
void COsdHandle::sendBitmapToFpga(const std::vector<uint8_t>& bitmap, uint32_t width, uint32_t height) {
    if (bitmap.empty()) return;
    const std::vector<COutputGroup*> groups = existingGroups();
    if (groups.empty()) return;
    const uint8_t id = static_cast<uint8_t>(m_osdId);
    std::vector<FrameWrapperPtr> list;
    // A subtitle on screen is switched off first, group by group.
    for (COutputGroup* g : groups) {
        if (!g->isOsdEnabled(id)) continue;
        appendFrames(list, setBatchStart_ex({g}));
        appendFrames(list, setSubtitleParam_ex({g}, 0, 1));
        appendFrames(list, setBatchEnd_ex({g}));
    }
    appendFrames(list, setBatchStart_ex(groups));
    appendFrames(list, disableSubtitle_ex(groups));
    // The bitmap has one bit per pixel with each row filled up to whole bytes: 100 x 20 pixels
    // take 13 bytes a row, 260 in all. The minimum keeps the frame builder from reading past a
    // shorter buffer.
    const size_t length = std::min(bitmap.size(), size_t((width + 7) / 8) * height);
    if (groups.size() == 1) {
        appendFrames(list, osdBitmapData_ex(groups, bitmap.data(), length, width));
    } else {
        // With a partner, only the group of canvas type 1 gets the pixels; the parameters below go
        // to both.
        for (COutputGroup* g : groups)
            if (g->getCanvasType() == 1) appendFrames(list, osdBitmapData_ex({g}, bitmap.data(), length, width));
    }
    appendFrames(list, setSubtitleParam_ex(groups, 0, 0));
    appendFrames(list, setBatchEnd_ex(groups));
    sendAsFastFrame(list);
}

// Makes the slot the current logo, switches it off where it is showing, and only then has the
// picture sent. withPicture chooses between sending the picture kind and the parameter kind alone.
void COsdHandle::loadOsdLogo(uint8_t withPicture) {
    const uint8_t id = static_cast<uint8_t>(m_osdId);
    std::vector<uint8_t> collected;
    withLockedHelper([&](CDeviceSimulatorHelper&) {
        const std::vector<COutputGroup*> groups = existingGroups();
        std::vector<FrameWrapperPtr> list;
        for (COutputGroup* g : groups) {
            g->setCurrentLogoOsdId(id);
            collected.push_back(g->getGroupIdx());
        }
        // No group is left to load the logo into, so the job ends with this result instead of
        // looking successful.
        if (collected.empty()) m_result.store(kResultNoGroup, std::memory_order_release);
        for (COutputGroup* g : groups) {
            if (!g->isOsdEnabled(id)) continue;
            appendFrames(list, setBatchStart_ex({g}));
            appendFrames(list, osdLogoParam_ex({g}, 0, 1));
            appendFrames(list, setBatchEnd_ex({g}));
        }
        sendAsFastFrame(list);
    });
    // Called outside the lock, with group numbers rather than pointers, because a pointer may not
    // outlive the locked section.
    modelServices().sendPresetPicture(withPicture ? kOsdLogoPicture : kOsdLogoParams, collected);
    if (m_operation != kOpInitAll)
        for (uint8_t g : m_groups) modelServices().requestSaveOutputGroup(g);
}

// Works in three stages: switch off every enabled slot and remember which to show again, load the
// slots one by one, then switch the remembered ones back on. As nothing is enabled in between, the
// loading stage has no slot to switch off first.
void COsdHandle::initAllOsd() {
    struct SSlot {
        uint8_t group, id, type;
    };
    std::vector<SSlot> lastOn;  // per group the last subtitle, then the last logo, switched off
    std::vector<SSlot> toLoad;
    withLockedHelper([&](CDeviceSimulatorHelper& h) {
        std::vector<SSlot> logos;
        for (COutputGroup* group : h.getOutputGroups()) {
            if (!group) continue;
            for (uint8_t type : {uint8_t(0), uint8_t(1)}) {
                const std::set<uint8_t> enabled = group->getEnabledOsdIds(type);
                for (uint8_t id : enabled) group->setOsdEnable(id, 0);
                // The set is ordered, so rbegin is the highest id: with subtitles 2, 5 and 7
                // enabled, only 7 is remembered and switched on again at the end.
                if (!enabled.empty())
                    (type == 0 ? lastOn : logos).push_back({group->getGroupIdx(), *enabled.rbegin(), type});
            }
        }
        // Puts all subtitles ahead of all logos, whichever group they belong to.
        lastOn.insert(lastOn.end(), logos.begin(), logos.end());
        for (COutputGroup* group : h.getOutputGroups()) {
            // Slots are listed from groups of canvas type 1 only; selectOsd adds the double-canvas
            // partner, so a pair is not loaded twice.
            if (!group || group->getCanvasType() != 1) continue;
            for (const COGOsdInfo& osd : group->getOsdList(false))
                if (!(osd.flag & 1)) toLoad.push_back({group->getGroupIdx(), osd.id, osd.type});
        }
    });
    // Drawn without the model lock, one OSD at a time.
    for (const SSlot& d : toLoad) {
        // Checked before each slot, so a stopping service waits for one drawing at most.
        if (isServiceStopping()) return;
        selectOsd(d.group, d.id);
        if (m_osd.type != 0)
            loadOsdLogo(1);
        else
            drawAndSendToFpga();
    }
    IModelServices& services = modelServices();
    if (!services.pauseJob(20)) return;
    for (const SSlot& s : lastOn) {
        // The list was made before the drawing, so a group may have gone since; it is skipped and
        // the others still come back on.
        const bool exists = withLockedHelper([&s](CDeviceSimulatorHelper& h) {
            COutputGroup* group = h.getOutputGroup(s.group);
            if (!group) return false;
            group->setOsdEnable(s.id, 1);
            if (s.type == 0)
                group->setCurrentSubtitleOsdId(s.id);
            else
                group->setCurrentLogoOsdId(s.id);
            return true;
        });
        if (!exists) continue;
        // Only parameters are sent now, since the pixels were loaded in the stage before.
        if (s.type == 0)
            services.pushFpgaParams({kSubtitleParams}, {s.group}, 0);
        else
            services.sendPresetPicture(kOsdLogoParams, {s.group});
    }
}

// match compares only the event type, so the cast is what ensures that the event really is a
// COsdHandle; anything else is dropped.
void COsdWorker::process(const std::shared_ptr<CBaseEvent>& event) {
    auto handle = std::dynamic_pointer_cast<COsdHandle>(event);
    if (!handle) return;
    ZELVO_LOG_LIMITED(spdlog::level::info, "osd {} start", "process");
    handle->onStart();
    handle->run();
    handle->onEnd();
}

bool COsdWorker::match(const std::shared_ptr<CBaseEvent>& event) {
    return event && event->getType() == EWorkerEventType_Osd;
}

// Builds the number from its last digit forwards: 4000 is 1 x 3844 + 2 x 62 + 32 and gives "12W".
// The loop tests at its end so that 0 gives "0" and not an empty string.
std::string toBase62(uint64_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string out;
    do {
        out.insert(out.begin(), kDigits[value % 62]);
        value /= 62;
    } while (value);
    return out;
}

// Returns the six hardware address bytes as a 48-bit number, first byte highest: bytes 1 to 6 give
// 0x010203040506. It returns 0 when the socket or the query fails, for instance without an eth0
// interface.
uint64_t getEth0MacValue() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 0;
    struct ifreq request {};
    std::strncpy(request.ifr_name, "eth0", IFNAMSIZ - 1);
    const int rc = ::ioctl(fd, SIOCGIFHWADDR, &request);
    ::close(fd);
    if (rc != 0) return 0;
    uint64_t value = 0;
    for (int i = 0; i < 6; ++i) value = value << 8 | static_cast<uint8_t>(request.ifr_hwaddr.sa_data[i]);
    return value;
}

// Builds a name from time, hardware address and process id, so that a new thumbnail does not take
// the name of the one it replaces.
std::string makeOsdThumbnailName() {
    thread_local uint64_t last = 0;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Counts steps of 100 ns: 1 second and 500 ns make 10,000,005.
    uint64_t t = uint64_t(now.tv_sec) * 10000000u + uint64_t(now.tv_nsec) / 100u;
    // Two calls within one step, or a clock set back, would repeat a value; counting on from the
    // last one keeps the times of a thread strictly rising.
    if (t <= last) t = last + 1;
    last = t;
    // Moves the fast-changing low half to the front: 0x0123456789ABCDEF becomes
    // 0x89ABCDEF45670123. The top four bits of the time are dropped.
    const uint64_t timePart = (t & 0xFFFFFFFFu) << 32 | ((t >> 32) & 0xFFFFu) << 16 | ((t >> 48) & 0xFFFu);
    // The address fills the low 48 bits and the low 16 bits of the process id sit above it. With
    // an address of 0, the process id alone makes up this part.
    const uint64_t nodePart = getEth0MacValue() | uint64_t(::getpid()) << 48;
    return "thumb_" + toBase62(timePart) + "-" + toBase62(nodePart) + ".png";
}
