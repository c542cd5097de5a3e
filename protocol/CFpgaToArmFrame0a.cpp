/*
 * Turns checked report parts into model updates, and uses the arrival of complete reports as the
 * heartbeat for start-up and for the recurring status steps. Control runs setData, check, process:
 * process consumes whatever is held, so it belongs after a check that returned true. The parts and
 * the power-on clock live in the object, while the posted flag and the held board changes are
 * process-wide. The mutex guards just the replaceable clock and poster; the parts and held changes
 * have no lock and rely on the main loop thread.
 */
#include "protocol/CFpgaToArmFrame0a.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/ByteReader.h"
#include "core/ApplicationParts.h"
#include "core/CBaseEvent.h"
#include "core/CWorkerManager.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/ModelServices.h"
#include "fpga/FpgaParamFrame.h"
#include "protocol/CClassRegistry.h"
#include "protocol/CFpgaBoardInfoProcessor.h"
#include "protocol/FpgaReportParts.h"

ZELVO_REGISTER_CLASS(CFpgaToArmFrame0a);

namespace {

constexpr size_t kPartCountOffset = 17;
constexpr size_t kPartIndexOffset = 18;
constexpr int32_t kBusyFirmwareUpgrade = 2;
constexpr int64_t kNsPerSecond = 1'000'000'000;
// Compared in nanoseconds, so 1.999 s is still too early; whole seconds are used for the log line
// alone.
constexpr int64_t kPowerOnEarliestNs = 2 * kNsPerSecond;
constexpr int64_t kPowerOnLatestNs = 8 * kNsPerSecond;

std::atomic<bool> g_powerOnLoadPosted{false};
// The board changes of the reports since the power-on load was posted that
// no status steps took yet (main loop thread, model lock held).
tagSBoardChangeRecord g_heldBoardChanges;

std::mutex g_hooksMutex;
CFpgaToArmFrame0a::Clock g_clock;
CFpgaToArmFrame0a::EventPoster g_poster;

// Calls a test clock with the hooks mutex held, so that clock must not call the setters below or
// it would deadlock.
std::chrono::steady_clock::time_point now() {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    return g_clock ? g_clock() : std::chrono::steady_clock::now();
}

// The poster is copied under the lock and called after it is released, so it may change the hooks
// itself. Without a poster, a missing application or worker manager counts as a refusal, which
// postPowerOnLoadWhenDue retries.
bool postEvent(const std::shared_ptr<CBaseEvent>& event) {
    CFpgaToArmFrame0a::EventPoster poster;
    {
        std::lock_guard<std::mutex> lock(g_hooksMutex);
        poster = g_poster;
    }
    if (poster) return poster(event);
    if (!isApplicationCreated()) return false;
    CWorkerManager* workers = getWorkerManager();
    return workers && workers->run(event);
}

uint8_t partCount(const _stFrameWrapper& part) { return zelvo::ByteReader(part.bytes()).at(kPartCountOffset); }
uint8_t partIndex(const _stFrameWrapper& part) { return zelvo::ByteReader(part.bytes()).at(kPartIndexOffset); }

}  // namespace

// The start time is const and read here, so a test clock must be set before the object is built.
CFpgaToArmFrame0a::CFpgaToArmFrame0a(std::string className)
    : CFpgaToArmBaseFrame(std::move(className)), m_powerOnClock(now()) {}

bool CFpgaToArmFrame0a::checkPart(const _stFrameWrapper& part) const {
    const auto frame = part.bytes();
    if (frame.size() < kMinPartSize) {
        spdlog::error("bufferSize error, fw->bufferSize = {}\n", frame.size());
        return false;
    }
    zelvo::ByteReader in(frame);
    in.seek(1);
    const uint16_t slot = in.u16le();
    const uint8_t chipIdx = in.at(7);
    in.seek(CFpgaBoardInfoProcessor::kDataLengthOffset);
    const size_t dataLength = in.u16le();
    // This read moves on to the two bytes after the data length, where the first block starts with
    // its own length.
    const size_t firstBlockLength = in.u16le();
    if (dataLength < 1 || dataLength > kMaxDataLength) {
        spdlog::error("Fpga Frame len over, len = {}, slot=0x{:2x}, chipIdx={}", dataLength, slot, chipIdx);
        return false;
    }
    // Everything below is read inside the data the part says it carries, so
    // that data must have arrived.
    if (CFpgaBoardInfoProcessor::kBlocksOffset + dataLength > frame.size()) {
        spdlog::error("Fpga Frame len over received bytes, len = {}, bufferSize = {}", dataLength, frame.size());
        return false;
    }
    if (firstBlockLength > kMaxFirstBlockLength) {
        spdlog::error("Fpga Frame each board len over, len = {}, analysed = {}, sumDataLen = {}\n", firstBlockLength,
                      0, dataLength);
        return false;
    }
    if (firstBlockLength < 1 || firstBlockLength > dataLength) {
        spdlog::error("Fpga Frame each board len error, len = {}, analysed = {}, sumDataLen = {}\n", firstBlockLength,
                      0, dataLength);
        return false;
    }
    // With a first block of 40 bytes (24 to 63) the check byte is 63 and the sum covers bytes 1 to
    // 62. The tests above keep this index inside the frame, since the block is no longer than the
    // data and the data has arrived.
    const size_t checkByte = 23 + firstBlockLength;
    if (in.at(checkByte) != zelvo::byteSum(frame, 1, checkByte - 1)) {
        spdlog::error("Fpga Frame bCheckSuccess error, bCheckSuccess = {}  subDatalen ={}\n", 0,
                      firstBlockLength + 22);
        return false;
    }
    // The check byte covers nothing beyond the first block, so the lengths of later blocks are
    // tested by this walk.
    const auto walk = CFpgaBoardInfoProcessor::walkBoardBlocks(frame);
    if (!walk.ok) {
        spdlog::error("Fpga Frame board block error, offset = {}, len = {}, sumDataLen = {}", walk.offset,
                      walk.length, dataLength);
        return false;
    }
    return true;
}

void CFpgaToArmFrame0a::setData(FrameWrapperPtr frame) {
    if (!frame || !checkPart(*frame)) return;
    // A part arriving when 255 are held discards them all and starts a new set.
    if (m_parts.size() >= kMaxHeldParts) m_parts.clear();
    m_parts.push_back(std::move(frame));
}

bool CFpgaToArmFrame0a::check() {
    if (m_parts.empty()) return false;
    // Handed on with each call that finds parts, even while the report is still incomplete.
    setStatusPartCount(partCount(*m_parts.back()));
    return zelvo::isReportComplete(m_parts, partCount, partIndex);
}

std::list<FrameWrapperPtr> CFpgaToArmFrame0a::process() {
    std::vector<FrameWrapperPtr> parts = m_parts;
    const tagSBoardChangeRecord record = CFpgaBoardInfoProcessor::process(parts);
    parts.clear();
    m_parts.clear();

    // The start's load takes the boards the model holds when it runs. A
    // board plugged or pulled after it was posted, before the status steps
    // run (the load, its push, a firmware upgrade), is kept for the first
    // steps that do: it ends as a board plugged after the start.
    const bool loadPosted = g_powerOnLoadPosted.load();
    if (loadPosted) g_heldBoardChanges.merge(record);
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    // The exchange empties the held record before the steps run, so each change is handed out
    // once. While one of the three conditions fails, changes keep adding up in the record.
    if (helper->isParamPushedToFpga() && loadPosted && !helper->isWorkBusy(kBusyFirmwareUpgrade))
        runStatusSteps(std::exchange(g_heldBoardChanges, tagSBoardChangeRecord{}));

    // loadPosted was read before this call, so the report that posts the load neither holds its
    // changes nor runs the steps.
    if (!g_powerOnLoadPosted.load()) postPowerOnLoadWhenDue();
    return {};
}

// The first eight steps do not receive the record; the last two do, and output board changes alone
// lead to a publish.
void CFpgaToArmFrame0a::runStatusSteps(const tagSBoardChangeRecord& record) {
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    helper->dealHdrStatusChange();
    helper->autoSetSubBoardLayerInfo();
    helper->dealInputVideoAutoClip();
    helper->dealInputHotBackupSwitch();
    helper->dealGroupInputSignalChange();
    helper->dealDeviceAutoBrightChange();
    helper->dealDeviceTemperatureChange();
    helper->dealLayerLowVsyncDelayStatus(1);
    helper->hotPlugLoadParam(record);
    helper->dealBoardChange(record);
    if (!record.outputBoardChanges.empty()) modelServices().publishBoardChange();
}

// No timer drives this: it runs from process, so it needs complete reports. With the library
// ready, a report at 2.3 s posts; without it, one at 7.9 s returns and one at 8.4 s posts anyway.
void CFpgaToArmFrame0a::postPowerOnLoadWhenDue() {
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now() - m_powerOnClock).count();
    const int64_t seconds = elapsed / kNsPerSecond;
    if (elapsed < kPowerOnEarliestNs) return;
    const bool imageLibReady =
        CDeviceSimulatorHelper::getInstance()->getProcessorParam().getImageLibInfo().isImageLibReady();
    if (!imageLibReady && elapsed < kPowerOnLatestNs) return;

    auto event = std::make_shared<CBaseEvent>();
    event->init(EWorkerEventType_ParamInit, nullptr);
    // A refused post would leave the device without its parameters for good:
    // the next complete report tries again.
    if (!postEvent(event)) {
        spdlog::error("{}: the power-on parameter load could not be posted", getClassName());
        return;
    }
    // Set only after the post was accepted. From then on process stops calling this method and
    // starts keeping board changes.
    g_powerOnLoadPosted.store(true);
    spdlog::info("{}: nSecond = {}.", getClassName(), seconds);
}

bool CFpgaToArmFrame0a::isPowerOnLoadPosted() { return g_powerOnLoadPosted.load(); }

void CFpgaToArmFrame0a::setClockForTesting(Clock clock) {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    g_clock = std::move(clock);
}

void CFpgaToArmFrame0a::setEventPosterForTesting(EventPoster poster) {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    g_poster = std::move(poster);
}

// The clock and poster stay installed; passing an empty function to their setters restores the
// defaults.
void CFpgaToArmFrame0a::resetForTesting() {
    g_powerOnLoadPosted.store(false);
    g_heldBoardChanges = tagSBoardChangeRecord{};
    setStatusPartCount(1);
    CFpgaBoardInfoProcessor::resetForTesting();
}
