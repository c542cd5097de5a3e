// The input video commands of group 0x04 that name an input and set its
// colour and picture values. Every payload opens with the 6-byte address of
// the input (tagSVideoId); the handler finds the input's video source, applies
// the value and, only when the stored value changed, pushes the FPGA frames,
// saves the board and queues the block that shows the value. None of them
// answers with a frame of its own.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "commands/device/DeviceCommandHandlers.h"
#include "core/ByteReader.h"
#include "datablocks/DataBlockCodes.h"
#include "device/CDeviceSimulator.h"
#include "device/CInputPortSimulator.h"
#include "fpga/PictureFrames.h"
#include "protocol/FrameHexRows.h"

namespace {

constexpr size_t kAddressSize = sizeof(tagSVideoId);

tagSVideoId readAddress(const std::vector<uint8_t>& payload) {
    tagSVideoId id{};
    zelvo::ByteReader(payload).read(id);
    return id;
}

// Skeleton steps 1-2: the payload (zero-filled to `size`) and the frame dump.
std::vector<uint8_t> takePayload(const CHostToArmBaseFrame& command, size_t size) {
    std::vector<uint8_t> payload = command.copyPayload(size, 0);
    zelvo::logFrameHexRows(command.frame()->bytes());
    return payload;
}

// Skeleton step 4: the usable input board at exactly that slot (any type for
// 0xFF), its port of that index and the port's video source; null when any is
// missing.
CVideoSource* findVideoSource(const tagSVideoId& id) {
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    CInputPortSimulator* port = sim ? sim->getInputPort(id.slot, id.boardType, id.videoIdx, true) : nullptr;
    return port ? port->getVideoSource() : nullptr;
}

// ---- colour and picture values ----

enum class EValueKind : uint8_t { U8, U16, I16, Balance };

struct SPictureRow {
    uint32_t code;
    size_t size;             // payload structure size
    EValueKind kind;
    const char* infoLine;    // class name, address fields, value (bst, cov, de for balance)
    bool clamped;
    int32_t lowest, highest;
    const char* clampLine;   // "localProcess" and the received value
    int (*apply)(CVideoSource& video, int32_t value);
    void (*push)(const tagSVideoId& id);
    uint16_t block;
};

// The balance bytes travel as bst | de << 8 | cov << 16, the payload order.
int applyBalance(CVideoSource& video, int32_t value) {
    const uint8_t bytes[3] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16)};
    return video.setBalance(bytes);
}

void pushBright(const tagSVideoId& id) { setVideoBright(id.slot, id.boardType); }
void pushPictureAdjust(const tagSVideoId& id) {
    setVideoPictureAdjust(id.slot, id.boardType, id.boardIdx, id.videoIdx);
}
void pushBalance(const tagSVideoId& id) { setBalance(id.slot, id.boardType); }

#define ADDRESS_FIELDS "slot=0x{:02x}, boardType=0x{:02x}, boardIdx=0x{:02x}, videoType=0x{:02x}, videoIdx=0x{:02x}"

constexpr uint16_t kColorBlock = 0x07;    // DB_InputBoardVideoColorAndBrightInfo
constexpr uint16_t kBalanceBlock = 0x08;  // DB_InputBoardVideoBalance

// Brightness, gains and saturation use 10000 = 100 %; hue counts 1/1024 degree.
const SPictureRow kPictureRows[] = {
    {0x044000, 8, EValueKind::U16, "{}: SSetVibVideoBright " ADDRESS_FIELDS ", bright={}", false, 0, 0, nullptr,
     [](CVideoSource& v, int32_t x) { return v.setVideoBright(uint16_t(x)); }, pushBright, kColorBlock},
    {0x044100, 7, EValueKind::U8, "{}:SEnableVibVideoColorTemp " ADDRESS_FIELDS ", enable={}", false, 0, 0, nullptr,
     [](CVideoSource& v, int32_t x) { return v.enableColorTemp(uint8_t(x)); }, pushBright, kColorBlock},
    {0x044200, 8, EValueKind::U16, "{}:SSetVibVideoColorTemp " ADDRESS_FIELDS ", colorTemp={}", false, 0, 0, nullptr,
     [](CVideoSource& v, int32_t x) { return v.setColorTemp(uint16_t(x)); }, pushBright, kColorBlock},
    {0x044300, 8, EValueKind::U16, "{}:SSetVibVideoR " ADDRESS_FIELDS ", r={}", false, 0, 0, nullptr,
     [](CVideoSource& v, int32_t x) { return v.setColorR(uint16_t(x)); }, pushBright, kColorBlock},
    {0x044400, 8, EValueKind::U16, "{}:SSetVibVideoG " ADDRESS_FIELDS ", g={}", false, 0, 0, nullptr,
     [](CVideoSource& v, int32_t x) { return v.setColorG(uint16_t(x)); }, pushBright, kColorBlock},
    {0x044500, 8, EValueKind::U16, "{}:SSetVibVideoB " ADDRESS_FIELDS ", b={}", false, 0, 0, nullptr,
     [](CVideoSource& v, int32_t x) { return v.setColorB(uint16_t(x)); }, pushBright, kColorBlock},
    {0x044600, 8, EValueKind::I16, "{}:SSetVibVideoHue " ADDRESS_FIELDS ", hue={}", true, -30720, 30720,
     "{}: hue excceed limit hue={}", [](CVideoSource& v, int32_t x) { return v.setHue(x); }, pushPictureAdjust,
     kColorBlock},
    {0x044700, 8, EValueKind::U16, "{}:SSetVibVideoSaturation " ADDRESS_FIELDS ", saturation={}", true, 0, 19920,
     "{}: saturation excceed limit saturation={}",
     [](CVideoSource& v, int32_t x) { return v.setSaturation(uint16_t(x)); }, pushPictureAdjust, kColorBlock},
    {0x044800, 8, EValueKind::I16, "{}:SSetVibVideoBrightCompensation " ADDRESS_FIELDS ", brightCompensation={}",
     true, -30, 30, "{}: brightCompensation excceed limit brightCompensation={}",
     [](CVideoSource& v, int32_t x) { return v.setBrightCompensation(uint16_t(x)); }, pushPictureAdjust,
     kColorBlock},
    {0x044900, 8, EValueKind::I16, "{}: SSetVibVideoConstrast" ADDRESS_FIELDS ", contrast={}", true, 0, 19920,
     "{}: contrast excceed limit contrast={}",
     [](CVideoSource& v, int32_t x) { return v.setContrast(uint16_t(x)); }, pushPictureAdjust, kColorBlock},
    {0x044a00, 9, EValueKind::Balance, "{}:SSetVibVideoBalance " ADDRESS_FIELDS ", bst={},cov={},de={}", false, 0, 0,
     nullptr, applyBalance, pushBalance, kBalanceBlock},
};

#undef ADDRESS_FIELDS

const SPictureRow* findPictureRow(uint32_t code) {
    for (const SPictureRow& row : kPictureRows)
        if (row.code == code) return &row;
    return nullptr;
}

int32_t readValue(EValueKind kind, zelvo::ByteReader& in) {
    switch (kind) {
        case EValueKind::U8: return in.u8();
        case EValueKind::U16: return in.u16le();
        case EValueKind::I16: return int16_t(in.u16le());
        case EValueKind::Balance: {
            const int32_t bst = in.u8(), de = in.u8(), cov = in.u8();
            return bst | de << 8 | cov << 16;
        }
    }
    return 0;
}

void logPictureRequest(const SPictureRow& row, const std::string& className, const tagSVideoId& id, int32_t value) {
    if (row.kind == EValueKind::Balance) {
        spdlog::info(fmt::runtime(row.infoLine), className, +id.slot, +id.boardType, +id.boardIdx, +id.videoType,
                     +id.videoIdx, value & 0xFF, (value >> 16) & 0xFF, (value >> 8) & 0xFF);
        return;
    }
    spdlog::info(fmt::runtime(row.infoLine), className, +id.slot, +id.boardType, +id.boardIdx, +id.videoType,
                 +id.videoIdx, value);
}

}  // namespace

namespace devicecmd {

std::list<FrameWrapperPtr> setInputVideoName(CHostToArmBaseFrame& command) {
    const std::vector<uint8_t> payload = takePayload(command, kAddressSize + CVideoSource::kNameSize);
    const tagSVideoId id = readAddress(payload);
    const uint8_t* name = payload.data() + kAddressSize;
    const std::string text(reinterpret_cast<const char*>(name),
                           strnlen(reinterpret_cast<const char*>(name), CVideoSource::kNameSize));
    spdlog::info("{}:SSetVibVideoName slot=0x{:02x}, boardType=0x{:02x}, boardIdx=0x{:02x}, videoType=0x{:02x}, "
                 "videoIdx=0x{:02x}, name={}",
                 command.getClassName(), +id.slot, +id.boardType, +id.boardIdx, +id.videoType, +id.videoIdx, text);
    CVideoSource* video = findVideoSource(id);
    if (!video || !video->setVideoName(name)) return {};
    command.saveInputBoardParamAndUploadBlocks(id.slot, id.boardType, {0x01});  // DB_InputBoardVideoName
    return {};
}

std::list<FrameWrapperPtr> setInputVideoPicture(CHostToArmBaseFrame& command) {
    const SPictureRow* row = findPictureRow(uint32_t(command.mainType()) << 8 | command.subCmd());
    if (!row) return {};
    const std::vector<uint8_t> payload = takePayload(command, row->size);
    zelvo::ByteReader in(payload);
    tagSVideoId id{};
    in.read(id);
    int32_t value = readValue(row->kind, in);
    logPictureRequest(*row, command.getClassName(), id, value);
    CVideoSource* video = findVideoSource(id);
    if (!video) return {};
    if (row->clamped && (value < row->lowest || value > row->highest)) {
        spdlog::error(fmt::runtime(row->clampLine), "localProcess", value);
        value = std::clamp(value, row->lowest, row->highest);
    }
    if (!row->apply(*video, value)) return {};
    row->push(id);
    command.saveInputBoardParamAndUploadBlocks(id.slot, id.boardType, {row->block});
    return {};
}

}  // namespace devicecmd
