#include "platform/FpgaLayerRecords.h"

#include "platform/ByteReader.h"
#include "platform/FpgaParamAddress.h"

namespace platform {
namespace {

constexpr size_t kLanHeader = 32;
constexpr uint8_t kLayerWindow = 0x1A;
constexpr uint8_t kHotBackup = 0x52;
constexpr size_t kLayerWindowLength = 96;
constexpr size_t kHotBackupLength = 111;
constexpr size_t kRecordsPerGroup = 6;
// Layer-window kind bits (payload byte 22).
constexpr uint8_t kWindowValid = 0x01;
constexpr uint8_t kWindowStandby = 0x02;
constexpr uint8_t kWindowSecondStage = 0x04;
constexpr size_t kMaxPairs = 5;
constexpr size_t kPairBytes = 18;

}  // namespace

void FpgaLayerWindows::apply(std::span<const uint8_t> frame) {
    const auto command = paramCommandOf(frame);
    if (!command) return;
    zelvo::ByteReader in(frame.subspan(kLanHeader));
    // An input as both frames name it: FPGA slot, FPGA index, a spare byte,
    // video type and index.
    const auto inputAt = [&in](size_t at) {
        in.seek(at);
        SInput input;
        input.fpgaSlot = in.u16le();
        input.fpgaIdx = in.u8();
        in.skip(1);
        input.videoType = in.u8();
        input.videoIdx = in.u8();
        return input;
    };
    if (*command == kLayerWindow && in.size() >= kLayerWindowLength) {
        const uint8_t kind = in.at(22);
        if (kind & kWindowSecondStage) return;
        const size_t group = in.at(5);
        in.seek(20);
        const size_t layer = in.u16le();
        if (group >= kGroups || layer >= kLayersPerGroup) return;
        SWindow& window = (kind & kWindowStandby) ? m_standby[group][layer] : m_windows[group][layer];
        window.valid = (kind & kWindowValid) != 0;
        window.input = inputAt(32);
    } else if (*command == kHotBackup && in.size() >= kHotBackupLength) {
        m_hotBackupActive = in.at(19) == 1;
        m_pairs.clear();
        for (size_t k = 0; k < in.at(20) && k < kMaxPairs; ++k) {
            const size_t e = 21 + kPairBytes * k;
            if (in.at(e) != 1) continue;
            m_pairs.push_back({inputAt(e + 1), inputAt(e + 10)});
        }
    }
}

FpgaLayerRecords FpgaLayerWindows::records(const FpgaLayerSwitches& switched) const {
    FpgaLayerRecords out{};
    for (size_t group = 0; group < kGroups; ++group) {
        size_t rank = 0;
        for (size_t layer = 0; layer < kLayersPerGroup && rank < kRecordsPerGroup; ++layer) {
            const SWindow& window = m_windows[group][layer];
            // The background's fixed input has video type 0, which no input port has.
            if (!window.valid || window.input.videoType == 0) continue;
            const size_t r = group * kRecordsPerGroup + rank++;
            SInput shown = window.input;
            uint8_t flags = 1;
            if (switched[r] && m_hotBackupActive) {
                const SWindow& standby = m_standby[group][layer];
                // The FPGA changes over to the standby window it was given: of
                // the pairs holding the input (an input may be in several, even
                // paired with itself), the one that window names.
                for (const SPair& pair : m_pairs) {
                    if (pair.main == pair.backup) continue;
                    const bool ready = pair.backup == window.input ||
                                       (pair.main == window.input && standby.valid && standby.input == pair.backup);
                    if (!ready) continue;
                    shown = pair.backup, flags |= 2;
                    break;
                }
            }
            out[r] = {flags, shown.fpgaSlot, shown.fpgaIdx, shown.videoType, shown.videoIdx};
        }
    }
    return out;
}

}  // namespace platform
