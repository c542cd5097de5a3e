/*
 * Collects requests for data-block reports from many threads in one queue and, pass by pass on its
 * own thread, turns them into frames for every registered host. The entry points at the end only
 * describe a request (a code or a batch, with the keys of its boards, groups or items) and push
 * it. A pass takes the queue, merges duplicates, looks the boards and groups up under the model
 * mutex, builds the frames and sends them. A host whose output is full has its remaining requests
 * kept, not its frames, and they are built anew once it drains. The model mutex is taken before
 * the queue mutex, and the bell mutex before the queue mutex.
 */
#include "datablocks/CActiveUploadDataThread.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <span>
#include <thread>

#include "core/ApplicationParts.h"
#include "core/CFrameDispatcher.h"
#include "core/CLibevent.h"
#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/DataBlockCodes.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/CMainBoardSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "device/CPreviewBoardSimulator.h"
#include "device/CSubBoardSimulator.h"

namespace {

// A board type, not a block code, although block code 0x24 has the same value. setBoardVideoInfo
// picks another set of codes for it.
constexpr uint8_t kIpInputBoard = 0x24;

// Block codes that the parts of an upload of everything (batches 6 to 10,
// each led by 0x60) send for every board, group, item and image.
const std::set<uint16_t>& codesOfUploadOfAll() {
    // A function-local static is built once, even if several threads ask for it first at the same
    // moment, and is only read afterwards. The set decides what may be thrown away next to an
    // upload of everything: a code wrongly added here loses reports, while a missing one only
    // costs a repeated report. 0x66 and 0x56, for instance, are not in it and are therefore kept.
    static const std::set<uint16_t> codes = {
        0x60,
        // all boards
        0x62, 0x63, 0x64, 0xf0, 0xf1, 0x01, 0x02, 0x03, 0x04, 0x07, 0x08, 0x0c, 0x0d, 0x0f, 0x20, 0x21, 0x22, 0x23,
        0x24, 0x25, 0x55, 0x90, 0x94, 0x9c, 0xa0, 0xa1,
        // device
        0x61, 0x67, 0x69, 0x6b, 0x71, 0x7e, 0x82, 0x7a, 0x83, 0x7b, 0x89, 0x8b, 0xab1, 0xbb1, 0xdb1,
        // output groups, their details and preset scenes
        0x4a, 0x38, 0x33, 0x34, 0x35, 0x36, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x42, 0x44, 0x49, 0x4b, 0x4d, 0x5a, 0x57,
        0x54, 0x46, 0x45, 0x4f, 0x47, 0x48,
    };
    return codes;
}

// The order here is the order in which the parts go out. mergeUploadBlocks replaces batch 5 by
// these five, so batch 5 itself never reaches CActiveUploadData from a merged pass.
constexpr int32_t kAllParts[] = {EBatchDataBlock_AllBoards, EBatchDataBlock_Device, EBatchDataBlock_OutputGroupList,
                                 EBatchDataBlock_OutputGroupDetails, EBatchDataBlock_PresetScenes};
// The tail of kAllParts. A queue holding batch 1 and then batch 5 for the same groups, boards and
// requester data therefore yields batches 8, 9 and 10 only once.
constexpr int32_t kOutputGroupParts[] = {EBatchDataBlock_OutputGroupList, EBatchDataBlock_OutputGroupDetails,
                                         EBatchDataBlock_PresetScenes};

// The low 16 bits become the first member and the next 8 bits the second; the top byte is dropped.
// 0x00240003 gives 3 and 0x24.
tagSUploadBoardKey keyOf(uint32_t boardKey) {
    return {static_cast<uint16_t>(boardKey), static_cast<uint8_t>(boardKey >> 16)};
}

// Copies only the address part of the requester's frame, so a request waiting in the queue does
// not keep that frame alive. A null requester gives a default record.
tagSAnswerRequester linkOf(const FrameWrapperPtr& requester) {
    tagSAnswerRequester link;
    if (!requester) return link;
    link.descriptor = requester->descriptor;
    std::memcpy(link.peer, requester->peer, sizeof link.peer);
    return link;
}

// The common start of the requests: who asked and with which serial. Neither a code nor a batch is
// chosen yet; perCode or the caller has to do that before the push.
tagSUploadBlock baseBlock(uint16_t hostSerial, const FrameWrapperPtr& requester) {
    tagSUploadBlock block;
    block.hostSerial = hostSerial;
    block.requesterLink = linkOf(requester);
    return block;
}

tagSUploadBlock batchBlock(int32_t batch, uint16_t hostSerial, const FrameWrapperPtr& requester) {
    tagSUploadBlock block = baseBlock(hostSerial, requester);
    block.batchDataBlock = batch;
    return block;
}

// One request per non-zero code, each a copy of `base`.
std::vector<tagSUploadBlock> perCode(const tagSUploadBlock& base, const std::vector<uint16_t>& codes) {
    // Codes keep the caller's order. An empty list, or one of zeros only, gives no requests, and
    // pushUploadBlocks then returns without waking the thread.
    std::vector<tagSUploadBlock> blocks;
    for (uint16_t code : codes) {
        if (code == 0) continue;
        tagSUploadBlock block = base;
        block.isProtocolBlock = 1;
        block.aProtocolBlock = code;
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// Marks the one kind of request that takeReady lets through before the device is ready.
bool isStartupProgress(const tagSUploadBlock& block) {
    return block.isProtocolBlock && block.aProtocolBlock == DB_DeviceStartupProgress;
}

// The peer id of the TCP connection a request came from; 0 for none.
int32_t requesterPeerId(const tagSAnswerRequester& link) {
    if (link.descriptor != 0) return 0;  // a UDP or serial requester
    TcpClientHandle handle = kNoTcpClient;
    // The start of the peer record holds the connection handle. It is copied out bytewise because
    // the record is a plain byte field with no promise of alignment.
    std::memcpy(&handle, link.peer, sizeof handle);
    if (handle == kNoTcpClient) return 0;
    const auto context = CLibevent::getInstance().getTcpClientContext(handle);
    // The client may have left since it asked; without a context the request counts as having no
    // known requester.
    return context ? context->peerId : 0;
}

// Other means that none of the three lookups in familyAt found a board. That covers the preview
// and main boards, but an empty slot as well.
enum class EBoardFamily { Input, VideoOutput, LedOutput, Other };

// The family of the board at a key; the caller holds the model mutex.
EBoardFamily familyAt(const tagSUploadBoardKey& key, bool usableOnly) {
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    if (sim->getInputBoard(key.slot, key.boardType, usableOnly)) return EBoardFamily::Input;
    if (sim->getVideoOutputBoard(key.slot, key.boardType, usableOnly)) return EBoardFamily::VideoOutput;
    if (sim->getLedOutputBoard(key.slot, key.boardType, usableOnly)) return EBoardFamily::LedOutput;
    return EBoardFamily::Other;
}

// Sets the key field of the board's family on the request.
void setKeyOfFamily(tagSUploadBlock& block, EBoardFamily family, const tagSUploadBoardKey& key) {
    // The LED key also serves fiber boards: resolveUploadBlock looks both kinds up with it. The
    // key for Other is likewise shared by the preview and the main board.
    switch (family) {
        case EBoardFamily::Input: block.inputBoardKey = key; break;
        case EBoardFamily::VideoOutput: block.videoOutputBoardKey = key; break;
        case EBoardFamily::LedOutput: block.ledOutputBoardKey = key; break;
        case EBoardFamily::Other: block.previewOrMainBoardKey = key; break;
    }
}

// A vector of derived pointers does not convert to a vector of base pointers, so a new one is
// built, each pointer being converted on the way.
template <typename Board>
std::vector<CSubBoardSimulator*> asSubBoards(const std::vector<Board*>& boards) {
    return std::vector<CSubBoardSimulator*>(boards.begin(), boards.end());
}

}  // namespace

// Decides which requests are merged into one report, so each field that changes a report's content
// has to be compared here; one left out would make two different requests collapse into the first.
// Apart from the file-progress codes the peer is ignored, so two hosts asking the same thing over
// the same descriptor with the same serial share a report. The order of itemIds counts: {1, 2} and
// {2, 1} are two requests.
bool tagSUploadBlock::sameRequest(const tagSUploadBlock& o) const {
    // A file-progress report carries its requester's own record.
    const bool perRequester = isProtocolBlock && (aProtocolBlock == DB_ImportFile || aProtocolBlock == DB_ExportFile);
    if (perRequester && std::memcmp(requesterLink.peer, o.requesterLink.peer, sizeof requesterLink.peer) != 0)
        return false;
    return isProtocolBlock == o.isProtocolBlock && aProtocolBlock == o.aProtocolBlock &&
           batchDataBlock == o.batchDataBlock && allOutputGroups == o.allOutputGroups &&
           oneOutputGroup == o.oneOutputGroup && outputGroupIdx == o.outputGroupIdx && allBoards == o.allBoards &&
           allInputBoards == o.allInputBoards && allVideoOutputBoards == o.allVideoOutputBoards &&
           allLedOutputBoards == o.allLedOutputBoards && hostSerial == o.hostSerial &&
           requesterLink.descriptor == o.requesterLink.descriptor && inputBoardKey == o.inputBoardKey &&
           videoOutputBoardKey == o.videoOutputBoardKey && ledOutputBoardKey == o.ledOutputBoardKey &&
           previewOrMainBoardKey == o.previewOrMainBoardKey && itemOutputGroupIdx == o.itemOutputGroupIdx &&
           itemId == o.itemId && processId == o.processId && uDiskFileKind == o.uDiskFileKind &&
           rcvFileKind == o.rcvFileKind && outputGroupItemKind == o.outputGroupItemKind && itemIds == o.itemIds;
}

CActiveUploadDataThread::CActiveUploadDataThread()
    : CBaseThread(&CActiveUploadDataThread::threadBody, this, "CActiveUploadDataThread"),
      m_bell(std::make_shared<SRoomBell>()) {
    // The deleters of sent frames hold their own share of the bell, which may therefore outlive
    // this object. They reach the thread only through owner, which stop() clears.
    m_bell->owner = this;
}

// The thread and the frame deleters both use the members, so both are cut off before any member is
// destroyed.
CActiveUploadDataThread::~CActiveUploadDataThread() {
    stop();
    spdlog::info("CActiveUploadDataThread thread destroyed");
}

// The two locks are taken one after the other, never nested: a frame deleter holds the bell mutex
// while outputMayHaveRoom takes the queue mutex, so nesting them here the other way round could
// deadlock. Once owner is null no deleter calls back. m_running changes under the queue mutex so
// that a wait about to begin cannot miss it, and the wake-up comes before the base class stops the
// thread.
void CActiveUploadDataThread::stop() {
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_running = false;
    }
    {
        std::lock_guard<std::mutex> lock(m_bell->mutex);
        m_bell->owner = nullptr;
    }
    m_queueCond.notify_all();
    CBaseThread::stop();
}

// Only wakes a pass that waits with requests held back. The flag does not stand for readiness
// itself, which the next pass reads again from the helper under the model mutex.
void CActiveUploadDataThread::notifyDeviceReady() {
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_readyTold = true;
    }
    m_queueCond.notify_all();
}

// Called from frame deleters with the bell mutex held, so nothing in here may take that mutex. The
// flag stays set until the next pass begins, which means a signal given just before the wait is
// not lost.
void CActiveUploadDataThread::outputMayHaveRoom() {
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_roomMoved = true;
    }
    m_queueCond.notify_one();
}

// Counts only what no pass has taken yet. Requests kept for hosts with full output are not
// included.
size_t CActiveUploadDataThread::queuedRequests() {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_queue.size();
}

// The observer runs under this same mutex in pushUploadBlocks, so the previous one is no longer
// running when this returns. An observer that itself pushes requests or replaces the observer
// would block on the mutex its own thread holds.
void CActiveUploadDataThread::setQueueObserverForTesting(std::function<void(const tagSUploadBlock&)> observer) {
    std::lock_guard<std::mutex> lock(m_observerMutex);
    m_observer = std::move(observer);
}

// One call is one pass. After an idle wait with nothing kept, upload() returns without sending,
// and the request that woke it is taken by the next call.
void CActiveUploadDataThread::threadBody(void* self) { static_cast<CActiveUploadDataThread*>(self)->upload(); }

// ---------------------------------------------------------------------------
// Queue

CActiveUploadDataThread::SCollapse CActiveUploadDataThread::collapseIntoUploadOfAll(
    std::vector<tagSUploadBlock>& queue) {
    // An empty result, with queued at 0, tells the callers that nothing was collapsed. The
    // function touches only the list it is given, so it bounds both the shared queue, under its
    // mutex, and the list kept for a single host.
    if (queue.size() <= kMaxQueuedRequests) return {};
    // Nothing is lost: one upload of everything (every group and board, as
    // uploadAllBoards asks) and what it does not cover.
    tagSUploadBlock all = batchBlock(EBatchDataBlock_All, 0, {});
    all.allOutputGroups = 1;
    all.allBoards = 1;
    const size_t queued = queue.size();
    std::vector<tagSUploadBlock> collapsed{all};
    for (const tagSUploadBlock& block : queue)
        if (!coveredByUploadOfAll(block) && !isStartupProgress(block)) collapsed.push_back(block);
    // The upload of everything stays at the front; behind it the first of several equal requests
    // survives, in queue order.
    std::vector<tagSUploadBlock> kept = {collapsed.front()};
    for (size_t i = 1; i < collapsed.size(); ++i) {
        auto same = [&](const tagSUploadBlock& b) { return b.sameRequest(collapsed[i]); };
        if (std::none_of(kept.begin(), kept.end(), same)) kept.push_back(collapsed[i]);
    }
    // takeReady looks only at the last entry while the device is not ready. If this request stood
    // anywhere else, start-up progress would not be reported until readiness. Being last also puts
    // it in the tail that the trimming below retains.
    if (std::any_of(queue.begin(), queue.end(), isStartupProgress)) {
        // Before readiness the newest start-up progress request must stay last.
        auto last = std::find_if(queue.rbegin(), queue.rend(), isStartupProgress);
        kept.push_back(*last);
    }
    size_t dropped = 0;
    // The front entry and the newest half of the limit stay. With a limit of 10 and 13 entries, 13
    // - 1 - 5 = 7 are dropped, and the upload of everything plus 5 others remain. Cutting to half
    // leaves space, so the next push does not trim again at once.
    if (kept.size() > kMaxQueuedRequests) {
        // Distinct requests an upload of everything does not send: the oldest go.
        dropped = kept.size() - 1 - kMaxQueuedRequests / 2;
        kept.erase(kept.begin() + 1, kept.end() - kMaxQueuedRequests / 2);
    }
    // queued is above the limit and hence not 0, which is how the callers recognise a collapse.
    // The count of others leaves out the upload of everything at the front.
    const SCollapse collapse{queued, kept.size() - 1, dropped};
    queue = std::move(kept);
    return collapse;
}

// Every entry point ends here, on its caller's thread. The limit is applied under the same lock as
// the insertion, so a pass never sees a queue above it. Waking, logging and the observer come
// after the queue mutex is released.
void CActiveUploadDataThread::pushUploadBlocks(const std::vector<tagSUploadBlock>& blocks) {
    if (blocks.empty()) return;
    SCollapse collapse;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.insert(m_queue.end(), blocks.begin(), blocks.end());
        m_queueGrew = true;
        collapse = collapseIntoUploadOfAll(m_queue);
    }
    m_queueCond.notify_one();
    if (collapse.queued)
        ZELVO_LOG_LIMITED(spdlog::level::warn, "{}: {} requests queued, collapsed into one upload of everything and {} others; {} that it "
                     "does not cover dropped",
                     "pushUploadBlocks", collapse.queued, collapse.others, collapse.dropped);
    // The observer sees the requests as they were pushed, before any merging, and perhaps after
    // the upload thread has already taken them.
    std::lock_guard<std::mutex> lock(m_observerMutex);
    if (m_observer)
        for (const tagSUploadBlock& block : blocks) m_observer(block);
}

// Before readiness a single request can leave the queue: a start-up progress request that is the
// newest entry. With A, P1, P2 queued, P2 is returned and the two older ones are erased; with P1,
// A nothing is returned and both stay. Once the device is ready the whole queue is taken. The
// caller holds the queue mutex.
std::vector<tagSUploadBlock> CActiveUploadDataThread::takeReady(std::vector<tagSUploadBlock>& queue,
                                                                bool deviceReady) {
    std::vector<tagSUploadBlock> taken;
    if (!deviceReady) {
        if (queue.empty() || !isStartupProgress(queue.back())) return taken;
        queue.erase(queue.begin(), queue.end() - 1);
    }
    taken.swap(queue);
    return taken;
}

// Judges by code or batch alone and not by board, group or item, because an upload of everything
// sends its codes for all of them. Both the collapse and the merge rely on this.
bool CActiveUploadDataThread::coveredByUploadOfAll(const tagSUploadBlock& block) {
    if (block.isProtocolBlock) return codesOfUploadOfAll().count(block.aProtocolBlock) != 0;
    // Batch 4 sends the preview board's own blocks, which batch 6 does not.
    return block.batchDataBlock != EBatchDataBlock_PreviewBoard;
}

// Turns the taken requests into the list of reports, keeping the order of first appearance. Batch
// 5 followed by codes 0x62 and 0x66 gives batches 6, 7, 8, 9, 10 and then 0x66, since 0x62 is
// covered. A 0x62 queued before batch 5 stays, because coverage only applies to what comes later.
std::vector<tagSUploadBlock> CActiveUploadDataThread::mergeUploadBlocks(const std::vector<tagSUploadBlock>& taken) {
    std::vector<tagSUploadBlock> merged;
    bool allQueued = false;
    auto appendOnce = [&merged](const tagSUploadBlock& block) {
        for (const tagSUploadBlock& m : merged)
            if (m.sameRequest(block)) return;
        merged.push_back(block);
    };
    auto expand = [&](const tagSUploadBlock& block, std::span<const int32_t> parts) {
        for (int32_t part : parts) {
            // Only the batch changes; serial, requester, boards and groups stay. Batch 1 for one
            // group thus becomes three requests for that same group.
            tagSUploadBlock copy = block;
            copy.batchDataBlock = part;
            appendOnce(copy);
        }
    };
    for (const tagSUploadBlock& block : taken) {
        spdlog::debug("uploadBlock.aProtocolBlock = {},uploadBlock batchDataBlock = {}", block.aProtocolBlock,
                      block.batchDataBlock);
        // After an upload of everything only what it does not send is kept.
        if (allQueued && coveredByUploadOfAll(block)) continue;
        if (!block.isProtocolBlock && block.batchDataBlock == EBatchDataBlock_All) {
            expand(block, kAllParts);
            allQueued = true;
        } else if (!block.isProtocolBlock && block.batchDataBlock == EBatchDataBlock_OutputGroups) {
            expand(block, kOutputGroupParts);
        } else {
            appendOnce(block);
        }
    }
    return merged;
}

// ---------------------------------------------------------------------------
// The pass

void CActiveUploadDataThread::upload() {
    // One pass: take what may go, or wait when there is nothing; then merge, forget hosts that
    // left, build and send. Reports kept from earlier passes are tried again even when no new
    // request has come.
    std::vector<tagSUploadBlock> taken;
    bool waiting = false;
    {
        // Readiness is read with the take, under the model lock that changes
        // it (never across a wait): a request queued after the device left
        // readiness (a factory reset) waits for it again.
        // Read under the queue's mutex too: the news that it became ready
        // (notifyDeviceReady) comes either before, and it is read ready, or
        // after, and wakes the wait below.
        zelvo::ModelLock model(zelvo::modelMutex());
        // Model mutex first, queue mutex second. Code that needs both has to follow this order, or
        // it can deadlock with this pass.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        const bool ready = CDeviceSimulatorHelper::getInstance()->isDeviceParamReady();
        m_readyTold = false;
        if (!m_running) return;
        taken = takeReady(m_queue, ready);
        m_roomMoved = false;  // this pass looks at every host owed reports
        if (taken.empty()) {
            // True when requests are there but the device is not ready for them; only then does
            // the news of readiness end the wait.
            waiting = !m_queue.empty();
            // Cleared under the lock that found nothing to take, so a push after this point sets
            // it again and the wait returns at once. After a successful take it may stay set,
            // which costs at most one extra pass.
            m_queueGrew = false;
        }
    }
    if (taken.empty()) {
        // Idle: wait for a request, or, with reports kept for hosts whose
        // output was full, for one of them to have room. Requests waiting
        // for readiness: look again when one more arrives or the device
        // became ready (notifyDeviceReady).
        const bool kept = !m_keptFor.empty();
        // Asked before the queue mutex is taken, since it calls into CLibevent. False means some
        // host has neither a drain watch nor a frame on its way, so no signal would come for it.
        const bool told = kept && toldOfRoomForKept();
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            auto woken = [this, kept, waiting] {
                return !m_running || m_queueGrew || (kept && m_roomMoved) || (waiting && m_readyTold);
            };
            // Skipped when nothing would signal room for a kept host; the pass then goes straight
            // on to try sending. The predicate tests flags and not the event itself, so early
            // signals and spurious wake-ups are both handled.
            if (!kept || told) m_queueCond.wait(lock, woken);
        }
        // With nothing kept there is nothing to do until the next take. Otherwise the pass
        // continues with an empty list of new requests and serves the kept ones.
        if (!kept || !m_running) return;
    }
    const std::vector<tagSUploadBlock> merged = mergeUploadBlocks(taken);
    const std::vector<STcpClientContext> recipients = CLibevent::getInstance().getActiveUploadClients();
    // What was kept for a host that left, or no longer takes reports, goes with it.
    auto gone = [&recipients](TcpClientHandle host) {
        return std::none_of(recipients.begin(), recipients.end(), [host](const STcpClientContext& r) {
            return r.usable && r.handle == host;
        });
    };
    // Done before any sending, so a host that is gone neither causes frames to be built nor keeps
    // the idle wait looking for room.
    std::erase_if(m_keptFor, [&](const auto& entry) { return gone(entry.first); });
    std::erase_if(m_inFlight, [&](const auto& entry) { return gone(entry.first); });
    bool sent = false;
    // Requests taken while no host takes reports end here: they are neither built nor kept for a
    // host that registers later.
    if (!recipients.empty() && (!merged.empty() || !m_keptFor.empty())) {
        // Built once for every host that has nothing kept.
        std::vector<std::vector<FrameWrapperPtr>> built;
        if (!merged.empty()) built = buildFrames(merged);
        for (const STcpClientContext& recipient : recipients) {
            if (!recipient.usable || recipient.handle == kNoTcpClient) continue;
            const auto kept = m_keptFor.find(recipient.handle);
            if (kept == m_keptFor.end()) {
                // The operator |= always evaluates its right side, so each host is served even
                // after an earlier one was sent something.
                if (!merged.empty()) sent |= sendWhileRoom(recipient.handle, merged, built);
                continue;
            }
            // Behind what it is owed already, each request once.
            std::vector<tagSUploadBlock> owed = std::move(kept->second);
            m_keptFor.erase(kept);
            for (const tagSUploadBlock& block : merged) {
                auto same = [&block](const tagSUploadBlock& b) { return b.sameRequest(block); };
                if (std::none_of(owed.begin(), owed.end(), same)) owed.push_back(block);
            }
            // The empty second list makes sendWhileRoom build each report itself: the shared
            // frames are indexed like merged, which no longer matches a list with older requests
            // in front.
            sent |= sendWhileRoom(recipient.handle, std::move(owed), {});
        }
    }
    // Counts requests, not hosts: two hosts owed 3 and 2 reports give 5.
    size_t keptCount = 0;
    for (const auto& entry : m_keptFor) keptCount += entry.second.size();
    m_keptCount = keptCount;
    if (sent) {
        spdlog::debug("{}: reports sent", "upload");
        // Paces the reports a host receives; a pass that sent nothing (no host
        // registered) has nothing to pace, and the thread goes back to sleep.
        waitWhileRunning(kPassPause);
    }
}

// Returns one frame list per request in the same order, which lets sendWhileRoom pair them by
// index.
std::vector<std::vector<FrameWrapperPtr>> CActiveUploadDataThread::buildFrames(
    const std::vector<tagSUploadBlock>& requests) {
    std::vector<int32_t> peerIds;
    // Peer ids are looked up first because that calls into CLibevent, which is thus not entered
    // while the model mutex is held.
    for (const tagSUploadBlock& block : requests) peerIds.push_back(requesterPeerId(block.requesterLink));
    std::vector<std::vector<FrameWrapperPtr>> frames;
    // Held over the whole loop: the resolved requests carry raw pointers to boards and groups, and
    // the writers read them while the frames are filled.
    zelvo::ModelLock lock(zelvo::modelMutex());
    for (size_t i = 0; i < requests.size(); ++i) {
        // The counter is handed in and read back, so the numbering runs on from one report to the
        // next.
        CActiveUploadData data(resolveUploadBlock(requests[i], peerIds[i]), m_uploadCounter);
        frames.push_back(data.fillFrames());
        m_uploadCounter = data.getUploadCounter();
    }
    return frames;
}

// Adds two places where bytes can wait: the connection's unsent output, and frames handed to the
// dispatcher but not yet freed. Without the second part a burst of reports would look like free
// room until the output thread caught up.
size_t CActiveUploadDataThread::outstandingFor(TcpClientHandle host) {
    size_t bytes = CLibevent::getInstance().unsentOutputOf(host);
    const auto flight = m_inFlight.find(host);
    if (flight == m_inFlight.end()) return bytes;
    // A frame the output thread wrote is freed; one held elsewhere longer
    // than a second is not counted on.
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(flight->second, [now](const SInFlight& f) {
        return f.frame.expired() || now - f.at > std::chrono::seconds(1);
    });
    for (const SInFlight& f : flight->second) bytes += f.bytes;
    // Comes last because it invalidates the iterator used above; it also stops the map from
    // holding empty lists.
    if (flight->second.empty()) m_inFlight.erase(flight);
    return bytes;
}

// Sends from the front until the host has no room and keeps the rest, so order is preserved. With
// an empty second list each report is built just before it goes, from the model as it is then.
// Returns true if at least one report was sent.
bool CActiveUploadDataThread::sendWhileRoom(TcpClientHandle host, std::vector<tagSUploadBlock> requests,
                                            const std::vector<std::vector<FrameWrapperPtr>>& built) {
    size_t outstanding = outstandingFor(host);
    size_t next = 0;
    for (; next < requests.size(); ++next) {
        if (outstanding >= kUploadRoom) break;
        std::vector<FrameWrapperPtr> frames =
            built.empty() ? std::move(buildFrames({requests[next]}).front()) : built[next];
        size_t bytes = 0;
        for (const FrameWrapperPtr& frame : frames) bytes += frame ? static_cast<size_t>(frame->bufferSize) : 0;
        // A report that would exceed the room waits only while more than the low mark is
        // outstanding. Say the room is 100 KB and the low mark 20 KB: a 150 KB report goes out
        // with 10 KB outstanding but waits at 30 KB. Without the first condition a report larger
        // than the whole room could never leave.
        if (outstanding > CLibevent::kStreamLowMark && outstanding + bytes > kUploadRoom) break;
        for (const FrameWrapperPtr& frame : frames)
            if (frame) sendFrame(frame, host);
        outstanding += bytes;
    }
    if (next < requests.size()) {
        std::vector<tagSUploadBlock>& kept = m_keptFor[host];
        // Requests are stored and not frames, so the host later receives the state of that moment,
        // and equal requests arriving meanwhile can be merged. The list is bounded by the same
        // collapse as the queue.
        kept.assign(std::make_move_iterator(requests.begin() + static_cast<std::ptrdiff_t>(next)),
                    std::make_move_iterator(requests.end()));
        const SCollapse collapse = collapseIntoUploadOfAll(kept);
        ZELVO_LOG_LIMITED(spdlog::level::info,
                          "{}: connection {} has {} bytes of output unsent: {} reports kept for it until it drains{}",
                          "upload", host, outstanding, kept.size(),
                          collapse.queued ? ", collapsed into one upload of everything" : "");
    }
    return next > 0;
}

// True when every host that is owed reports will cause a wake-up, either through its drain watch
// or through the deleter of a frame still on its way. The idle wait may begin only then.
bool CActiveUploadDataThread::toldOfRoomForKept() {
    for (const auto& [host, requests] : m_keptFor) {
        if (CLibevent::getInstance().watchOutputDrain(host)) continue;
        const auto flight = m_inFlight.find(host);
        // A frame freed right after this check does no harm: its deleter sets m_roomMoved under
        // the queue mutex, and the wait tests that flag before it sleeps.
        const bool out = flight != m_inFlight.end() &&
                         std::any_of(flight->second.begin(), flight->second.end(),
                                     [](const SInFlight& f) { return !f.frame.expired(); });
        if (!out) return false;
    }
    return true;
}

// Makes a separate wrapper for each host, since one built frame goes to several hosts while the
// connection handle and the deleter belong to a single send. Without a dispatcher nothing is sent.
void CActiveUploadDataThread::sendFrame(const FrameWrapperPtr& frame, TcpClientHandle host) {
    CFrameDispatcher* dispatcher = getFrameDispatcher();
    if (!dispatcher) return;
    // Freed once written (or dropped): the host may have room then.
    FrameWrapperPtr wrapper(new _stFrameWrapper(true), [bell = m_bell](_stFrameWrapper* w) {
        releaseFrameWrapper(w);
        // Runs on whichever thread drops the last reference. Holding the bell mutex during the
        // call means stop() cannot finish clearing the owner, and the object cannot be destroyed,
        // while outputMayHaveRoom is running.
        std::lock_guard<std::mutex> lock(bell->mutex);
        if (bell->owner) bell->owner->outputMayHaveRoom();
    });
    wrapper->assignData(frame->data.get(), static_cast<size_t>(frame->bufferSize));
    wrapper->channelType = FrameChannelType_ATH_LAN;
    // Descriptor 0 together with a connection handle is the form that requesterPeerId reads as
    // TCP; other descriptors stand for UDP or serial.
    wrapper->descriptor = 0;
    CLibevent::setTcpHandle(*wrapper, host);
    wrapper->debug = "send";
    // Only a weak reference is recorded. An owning one would keep the frame alive, and its
    // deleter, which signals room, would not run.
    m_inFlight[host].push_back({wrapper, static_cast<size_t>(frame->bufferSize), std::chrono::steady_clock::now()});
    dispatcher->sendRawFrame(wrapper);
}

// Turns keys and flags into board and group pointers. The caller holds the model mutex and keeps
// it until the frames are built, because the pointers are only good for that long. Something that
// is not found leaves its list empty and is no error.
tagSResolvedUploadBlock CActiveUploadDataThread::resolveUploadBlock(const tagSUploadBlock& block,
                                                                    int32_t peerId) const {
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    tagSResolvedUploadBlock r;
    // A request is either a code or a batch. When it is marked as a code, its batch field is
    // ignored.
    if (block.isProtocolBlock)
        r.protocolBlocks = {block.aProtocolBlock};
    else
        r.batch = block.batchDataBlock;
    r.hostSerial = block.hostSerial;
    r.requesterPeerId = peerId;
    r.requesterLink = block.requesterLink;
    if (block.allOutputGroups) {
        r.outputGroups = helper->getOutputGroups();
    } else if (block.oneOutputGroup) {
        if (COutputGroup* group = helper->getOutputGroup(block.outputGroupIdx)) r.outputGroups = {group};
    }

    // Keys the request did not set are looked up as well; a null result adds nothing, so the lists
    // hold no null boards.
    auto add = [](std::vector<CSubBoardSimulator*>& list, CSubBoardSimulator* board) {
        if (board) list.push_back(board);
    };
    const tagSUploadBoardKey& in = block.inputBoardKey;
    const tagSUploadBoardKey& video = block.videoOutputBoardKey;
    const tagSUploadBoardKey& led = block.ledOutputBoardKey;
    const tagSUploadBoardKey& main = block.previewOrMainBoardKey;
    if (block.allBoards || block.allInputBoards)
        r.inputBoards = asSubBoards(sim->getInputBoardList(true));
    else
        add(r.inputBoards, sim->getInputBoard(in.slot, in.boardType, true));
    if (block.allBoards || block.allVideoOutputBoards)
        r.videoOutputBoards = sim->getVideoOutputBoardList(true);
    else
        add(r.videoOutputBoards, sim->getVideoOutputBoard(video.slot, video.boardType, true));
    // LED output and fiber boards share one flag and one key, so a request for a fiber board comes
    // in through the LED key.
    if (block.allBoards || block.allLedOutputBoards) {
        r.ledOutputBoards = asSubBoards(sim->getLedOutputBoardList(true));
        r.fiberBoards = asSubBoards(sim->getFiberBoardList(true));
    } else {
        add(r.ledOutputBoards, sim->getLedOutputBoard(led.slot, led.boardType, true));
        add(r.fiberBoards, sim->getFiberBoard(led.slot, led.boardType, true));
    }
    CPreviewBoardSimulator* preview = sim->getPreviewBoard(true);
    // The model is asked for its one preview board without a key, so its slot and type are
    // compared here. The key may belong to the main board instead, and then no preview board is
    // listed.
    const bool previewAtKey = preview && preview->getSlot() == main.slot && preview->getBoardType() == main.boardType;
    if (preview && (block.allBoards || previewAtKey)) r.previewBoards = {preview};
    if (block.allBoards) {
        r.subBoards = sim->getSubBoardList(true);
    } else {
        // Gathers the board under whichever of the four keys was set, so a writer working on
        // sub-boards finds it regardless of family.
        for (const tagSUploadBoardKey* key : {&in, &video, &led, &main})
            add(r.subBoards, sim->getSubBoard(key->slot, key->boardType, true));
        if (previewAtKey) r.subBoards.push_back(preview);
    }
    r.itemOutputGroupIdx = block.itemOutputGroupIdx;
    r.itemId = block.itemId;
    r.processId = block.processId;
    r.uDiskFileKind = block.uDiskFileKind;
    r.rcvFileKind = block.rcvFileKind;
    r.outputGroupItemKind = block.outputGroupItemKind;
    r.itemIds = block.itemIds;
    return r;
}

// ---------------------------------------------------------------------------
// Entry points

void CActiveUploadDataThread::uploadAllBoards(uint16_t hostSerial, FrameWrapperPtr requester) {
    // The same shape as the request that collapseIntoUploadOfAll puts in place of a long queue,
    // except for serial and requester. mergeUploadBlocks splits it into batches 6 to 10.
    tagSUploadBlock block = batchBlock(EBatchDataBlock_All, hostSerial, requester);
    block.allOutputGroups = 1;
    block.allBoards = 1;
    pushUploadBlocks({block});
}

void CActiveUploadDataThread::uploadAllOutputGroups(uint16_t hostSerial, FrameWrapperPtr requester) {
    tagSUploadBlock block = batchBlock(EBatchDataBlock_OutputGroups, hostSerial, requester);
    block.allOutputGroups = 1;
    pushUploadBlocks({block});
}

namespace {

// Also the base for single codes of a group, with EBatchDataBlock_None; perCode then sets the code
// on each copy.
tagSUploadBlock groupBatch(int32_t batch, uint8_t groupIdx, uint16_t hostSerial, const FrameWrapperPtr& requester) {
    tagSUploadBlock block = batchBlock(batch, hostSerial, requester);
    block.oneOutputGroup = 1;
    block.outputGroupIdx = groupIdx;
    return block;
}

}  // namespace

// Merged into batches 8, 9 and 10, each limited to this group.
void CActiveUploadDataThread::uploadOutputGroupAll(uint8_t groupIdx, uint16_t hostSerial, FrameWrapperPtr requester) {
    pushUploadBlocks({groupBatch(EBatchDataBlock_OutputGroups, groupIdx, hostSerial, requester)});
}

void CActiveUploadDataThread::uploadOutputGroupDetails(uint8_t groupIdx, uint16_t hostSerial,
                                                       FrameWrapperPtr requester) {
    pushUploadBlocks({groupBatch(EBatchDataBlock_OutputGroupDetails, groupIdx, hostSerial, requester)});
}

void CActiveUploadDataThread::uploadOutputGroupPresetScenes(uint8_t groupIdx, uint16_t hostSerial,
                                                            FrameWrapperPtr requester) {
    pushUploadBlocks({groupBatch(EBatchDataBlock_PresetScenes, groupIdx, hostSerial, requester)});
}

void CActiveUploadDataThread::uploadBoardBatch(uint32_t key, uint16_t hostSerial, FrameWrapperPtr requester) {
    const tagSUploadBoardKey board = keyOf(key);
    tagSUploadBlock block = baseBlock(hostSerial, requester);
    EBoardFamily family;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // The family is only a value, so the model mutex can be released before the push. No board
        // pointer leaves this block.
        family = familyAt(board, false);  // a pulled board too
    }
    setKeyOfFamily(block, family, board);
    // Video and LED output boards share batch 3; which of them it concerns shows only in the key
    // that was set. A key with no board behind it ends up in batch 4.
    block.batchDataBlock = family == EBoardFamily::Input   ? EBatchDataBlock_InputBoards
                           : family == EBoardFamily::Other ? EBatchDataBlock_PreviewBoard
                                                           : EBatchDataBlock_OutputBoards;
    pushUploadBlocks({block});
}

void CActiveUploadDataThread::uploadInputBoardProtocolBlocks(uint32_t key, const std::vector<uint16_t>& codes,
                                                             uint16_t hostSerial, FrameWrapperPtr requester) {
    tagSUploadBlock base = baseBlock(hostSerial, requester);
    // The caller vouches for the family. The model is not consulted here, and a key of another
    // kind of board simply finds no input board when the report is built.
    base.inputBoardKey = keyOf(key);
    pushUploadBlocks(perCode(base, codes));
}

void CActiveUploadDataThread::uploadOutputBoardProtocolBlocks(uint32_t key, const std::vector<uint16_t>& codes,
                                                              uint16_t hostSerial, FrameWrapperPtr requester) {
    tagSUploadBlock base = baseBlock(hostSerial, requester);
    base.videoOutputBoardKey = keyOf(key);
    pushUploadBlocks(perCode(base, codes));
}

void CActiveUploadDataThread::uploadFobOr5GobProtocolBlocks(uint32_t key, const std::vector<uint16_t>& codes,
                                                            uint16_t hostSerial, FrameWrapperPtr requester) {
    tagSUploadBlock base = baseBlock(hostSerial, requester);
    base.ledOutputBoardKey = keyOf(key);
    pushUploadBlocks(perCode(base, codes));
}

void CActiveUploadDataThread::uploadMainBoardProtocolBlocks(uint32_t key, const std::vector<uint16_t>& codes,
                                                            uint16_t hostSerial, FrameWrapperPtr requester) {
    tagSUploadBlock base = baseBlock(hostSerial, requester);
    base.previewOrMainBoardKey = keyOf(key);
    pushUploadBlocks(perCode(base, codes));
}

// For callers that do not know the family. Only usable boards are looked up, so a board that is
// not usable is treated as Other and its key goes into the preview or main field.
void CActiveUploadDataThread::uploadBoardProtocolBlocks(uint32_t key, const std::vector<uint16_t>& codes,
                                                        uint16_t hostSerial, FrameWrapperPtr requester) {
    const tagSUploadBoardKey board = keyOf(key);
    tagSUploadBlock base = baseBlock(hostSerial, requester);
    EBoardFamily family;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        family = familyAt(board, true);
    }
    setKeyOfFamily(base, family, board);
    pushUploadBlocks(perCode(base, codes));
}

// Changes nothing on the board, whatever its name says: it picks the block codes that fit the
// board's family and requests their reports.
void CActiveUploadDataThread::setBoardVideoInfo(uint32_t key, uint16_t hostSerial, FrameWrapperPtr requester) {
    const tagSUploadBoardKey board = keyOf(key);
    tagSUploadBlock base = baseBlock(hostSerial, requester);
    EBoardFamily family;
    bool mainBoard = false;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        family = familyAt(board, true);
        CMainBoardSimulator* main = CDeviceSimulator::getInstance()->getMainBoard(true);
        // The comparison reads the board through its pointer and so belongs under the lock; only
        // the flag is used after it.
        mainBoard = main && main->getSlot() == board.slot && main->getBoardType() == board.boardType;
    }
    setKeyOfFamily(base, family, board);
    std::vector<tagSUploadBlock> blocks;
    switch (family) {
        case EBoardFamily::Input:
            blocks = perCode(base, board.boardType == kIpInputBoard ? std::vector<uint16_t>{0x20, 0x24, 0x23}
                                                                        : std::vector<uint16_t>{0x02, 0x03, 0x0d});
            break;
        case EBoardFamily::VideoOutput: blocks = perCode(base, {0x90}); break;
        case EBoardFamily::LedOutput: blocks = perCode(base, {0xa0, 0xa1}); break;
        case EBoardFamily::Other:
            // Other also covers the preview board and empty slots. For those no request is made,
            // and the push below returns at once.
            if (!mainBoard) break;
            blocks = perCode(base, {0x66, 0x60});
            // The main board needs a second base: 0x66 and 0x60 go with the board key, whereas the
            // four codes after them are asked of an output group. Six requests result, in this
            // order.
            tagSUploadBlock group0 = baseBlock(hostSerial, requester);
            group0.oneOutputGroup = 1;
            for (tagSUploadBlock& b : perCode(group0, {0x55, 0x56, 0x57, 0x54})) blocks.push_back(std::move(b));
            break;
    }
    pushUploadBlocks(blocks);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}: slot={}, board={}", "setBoardVideoInfo", board.slot, board.boardType);
}

void CActiveUploadDataThread::uploadOutputGroupProtocolBlocks(uint8_t groupIdx, const std::vector<uint16_t>& codes,
                                                              uint16_t hostSerial, FrameWrapperPtr requester) {
    tagSUploadBlock base = groupBatch(EBatchDataBlock_None, groupIdx, hostSerial, requester);
    for (uint16_t code : codes)
        if (code != 0) spdlog::debug("uploadOutputGroupProtocolBlocks batchDataBlock={}", base.batchDataBlock);
    pushUploadBlocks(perCode(base, codes));
}

void CActiveUploadDataThread::uploadOutputGroupItemProtocolBlocks(uint8_t groupIdx,
                                                                  const std::vector<uint16_t>& codes, uint16_t itemId,
                                                                  uint16_t hostSerial, FrameWrapperPtr requester) {
    tagSUploadBlock base = baseBlock(hostSerial, requester);
    // Fills the item's own group field and not outputGroupIdx, and does not set oneOutputGroup.
    // The resolved request therefore has the index and the item id but no group pointer.
    base.itemOutputGroupIdx = groupIdx;
    base.itemId = itemId;
    pushUploadBlocks(perCode(base, codes));
}

void CActiveUploadDataThread::uploadOutputGroupIndexedBlocks(uint8_t groupIdx, uint8_t itemKind,
                                                             const std::vector<uint16_t>& codes, uint16_t hostSerial,
                                                             FrameWrapperPtr requester) {
    tagSUploadBlock base = groupBatch(EBatchDataBlock_None, groupIdx, hostSerial, requester);
    base.outputGroupItemKind = itemKind;
    pushUploadBlocks(perCode(base, codes));
}

void CActiveUploadDataThread::uploadOutputGroupImageProtocolBlocks(uint8_t groupIdx, uint8_t itemKind,
                                                                   const std::vector<uint32_t>& itemIds,
                                                                   const std::vector<uint16_t>& codes,
                                                                   uint16_t hostSerial, FrameWrapperPtr requester) {
    tagSUploadBlock base = groupBatch(EBatchDataBlock_None, groupIdx, hostSerial, requester);
    base.outputGroupItemKind = itemKind;
    // The cast keeps all bits, so an id above 0x7FFFFFFF turns negative here and has its old value
    // again when cast back. Each code's request carries the full list of ids.
    for (uint32_t id : itemIds) base.itemIds.push_back(static_cast<int32_t>(id));
    pushUploadBlocks(perCode(base, codes));
}

void CActiveUploadDataThread::uploadProcessInfoProtocolBlocks(uint8_t groupIdx, const std::vector<uint16_t>& codes,
                                                              uint16_t hostSerial, FrameWrapperPtr requester,
                                                              int32_t processId) {
    tagSUploadBlock base = groupBatch(EBatchDataBlock_None, groupIdx, hostSerial, requester);
    base.processId = processId;
    pushUploadBlocks(perCode(base, codes));
}

void CActiveUploadDataThread::uploadUDiskFileNames(uint8_t fileKind, const std::vector<uint16_t>& codes,
                                                   uint16_t hostSerial, FrameWrapperPtr requester) {
    tagSUploadBlock base = baseBlock(hostSerial, requester);
    base.uDiskFileKind = fileKind;
    pushUploadBlocks(perCode(base, codes));
}

void CActiveUploadDataThread::uploadRcvFileProtocolBlocks(int32_t fileKind, const std::vector<uint16_t>& codes,
                                                          uint16_t hostSerial, FrameWrapperPtr requester) {
    tagSUploadBlock base = baseBlock(hostSerial, requester);
    base.rcvFileKind = fileKind;
    pushUploadBlocks(perCode(base, codes));
}

void CActiveUploadDataThread::uploadImageLibProtocolBlocks(const std::vector<uint16_t>& codes,
                                                           const std::vector<uint32_t>& itemIds, uint16_t hostSerial,
                                                           FrameWrapperPtr requester) {
    tagSUploadBlock base = baseBlock(hostSerial, requester);
    // Image ids without a group, unlike uploadOutputGroupImageProtocolBlocks, which sends ids
    // together with a group and an item kind.
    for (uint32_t id : itemIds) base.itemIds.push_back(static_cast<int32_t>(id));
    pushUploadBlocks(perCode(base, codes));
}

void CActiveUploadDataThread::uploadProtocolBlocks(const std::vector<uint16_t>& codes, uint16_t hostSerial,
                                                   FrameWrapperPtr requester) {
    // For codes that need no board, group or item: each request names only the code, the serial
    // and the requester.
    pushUploadBlocks(perCode(baseBlock(hostSerial, requester), codes));
}
