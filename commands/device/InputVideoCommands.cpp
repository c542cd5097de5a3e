// The input video commands of group 0x04: name, colour and picture values,
// clip, EDID, grey range, multi-clips, mosaic and freeze. Every payload opens with the 6-byte address of
// the input (tagSVideoId); the handler finds the input's video source, applies
// the value and, only when the stored value changed, pushes the FPGA frames,
// saves the board and queues the block that shows the value. None of them
// answers with a frame of its own.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "commands/device/DeviceCommandHandlers.h"
#include "core/LogRateLimit.h"
#include "commands/device/DeviceSettingSupport.h"
#include "platform/ByteReader.h"
#include "core/ApplicationParts.h"
#include "core/CWorkerManager.h"
#include "device/DataBlockCodes.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/COutputGroup.h"
#include "device/ModelServices.h"
#include "device/StorageBudget.h"
#include "fpga/InputEdidFrames.h"
#include "fpga/PictureFrames.h"
#include "media/CProcessInfoHandle.h"
#include "protocol/FrameHexRows.h"
#include "protocol/HostAnswerResult.h"

namespace {

// Handlers that pick fields by hand add this to reach the first byte behind the address. It is 6,
// as the size check of SVibVideoByte shows: 7 bytes, one of them the value.
constexpr size_t kAddressSize = sizeof(tagSVideoId);

// The payload must hold at least the six address bytes. The name handler meets this because
// takePayload fills a short payload with zeros first.
tagSVideoId readAddress(const std::vector<uint8_t>& payload) {
    tagSVideoId id{};
    zelvo::ByteReader(payload).read(id);
    return id;
}

// Skeleton steps 1-2: the payload (zero-filled to `size`) and the frame dump.
std::vector<uint8_t> takePayload(const CHostToArmBaseFrame& command, size_t size) {
    // The second argument is the offset at which the copy starts: zero here, while the mosaic
    // handler passes its header size there to fetch the entries behind it.
    std::vector<uint8_t> payload = command.copyPayload(size, 0);
    // The dump takes the bytes of the frame and not the copy, so zeros added by the fill do not
    // show up in the log as if the host had sent them.
    zelvo::logFrameHexRows(command.frame()->bytes());
    return payload;
}

// Skeleton step 4: the usable input board at exactly that slot (any type for
// 0xFF), its port of that index and the port's video source; null when any is
// missing.
CInputPortSimulator* findInputPort(const tagSVideoId& id) {
    // The lookup uses slot, board type and video index; the boardIdx and videoType of the address
    // play no part in finding the port.
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    CInputPortSimulator* port = sim ? sim->getInputPort(id.slot, id.boardType, id.videoIdx, true) : nullptr;
    // Callers use getVideoSource() of the result without a check of their own, so a port without a
    // source has to come back as null here.
    return port && port->getVideoSource() ? port : nullptr;
}

// The refusal of a request naming an input the device does not have: logged,
// answered 10 when the request asks for an answer.
std::list<FrameWrapperPtr> noSuchInput(const CHostToArmBaseFrame& command, const tagSVideoId& id) {
    CHostToArmBaseFrame::logRefusal(fmt::format("{}: no input slot=0x{:02x}, boardType=0x{:02x}, videoIdx=0x{:02x}: refused", command.getClassName(),
                  +id.slot, +id.boardType, +id.videoIdx));
    return command.answeredWith(HostAnswer_InvalidParam);
}

// False (logged) when the input holds no multi-clip of that id.
bool hasClip(const CHostToArmBaseFrame& command, const CVideoSource& video, uint8_t clipId) {
    // Handlers ask this before they call the setter. That way an unknown id gets a refusal, while
    // a setter that returns false ends the command without an answer.
    for (const tagSVideoClipInfo& clip : video.getMultiClipList().clips)
        if (clip.id == clipId) return true;
    CHostToArmBaseFrame::logRefusal(fmt::format("{}: the input has no multi-clip {}: refused", command.getClassName(), +clipId));
    return false;
}

// Enough for handlers that only change the stored value. Those that must find the output groups
// showing the input call findInputPort instead, because that search takes the port.
CVideoSource* findVideoSource(const tagSVideoId& id) {
    CInputPortSimulator* port = findInputPort(id);
    return port ? port->getVideoSource() : nullptr;
}

// ---- colour and picture values ----

enum class EValueKind : uint8_t { U8, U16, I16, Balance };

// One command of the table below: how its value is read, which range it is held to, which setter
// takes it and which frames and block follow a change. The fields lowest, highest and clampLine
// are read only when clamped is true, so rows without a limit leave them zero and null.
struct SPictureRow {
    uint32_t code;
    // Must cover the six address bytes plus what readValue takes for the kind: 7 for U8, 8 for U16
    // and I16, 9 for Balance.
    size_t size;             // payload structure size
    EValueKind kind;
    // Its placeholders must fit logPictureRequest: the class name, five address fields, then one
    // value, or three for Balance. The line is passed as a runtime format, so the compiler does
    // not catch a mismatch.
    const char* infoLine;    // class name, address fields, value (bst, cov, de for balance)
    bool clamped;
    int32_t lowest, highest;
    const char* clampLine;   // "localProcess" and the received value
    // A nonzero result means the value changed; zero ends the command with nothing pushed or
    // saved. The lambdas in the rows convert to this pointer only because they capture nothing and
    // their setters return exactly int.
    int (*apply)(CVideoSource& video, int32_t value);
    void (*push)(const tagSVideoId& id);
    uint16_t block;
};

// The balance bytes travel as bst | de << 8 | cov << 16, the payload order.
int applyBalance(CVideoSource& video, int32_t value) {
    // Each cast keeps the low byte of its shift, so 0x030201 becomes {1, 2, 3}: bst 1, de 2, cov
    // 3.
    const uint8_t bytes[3] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16)};
    return video.setBalance(bytes);
}

// Used for brightness, the colour temperature with its switch, and the three gains. Only slot and
// board type are passed on, not the single video.
void pushBright(const tagSVideoId& id) { setVideoBright(id.slot, id.boardType); }
// Hue, saturation, brightness compensation and contrast go out through this one. It passes the
// board index and video index as well, so both must be right in the request even though the port
// lookup ignores the board index.
void pushPictureAdjust(const tagSVideoId& id) {
    setVideoPictureAdjust(id.slot, id.boardType, id.boardIdx, id.videoIdx);
}
void pushBalance(const tagSVideoId& id) { setBalance(id.slot, id.boardType); }

// Joined to the neighbouring literals at compile time. Its five placeholders fix the order in
// which the log calls must pass the address fields. The macro is removed after the table and
// defined again for the handlers further down.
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

// Returns null for a code without a row. The handler then ends before it reads the payload, so a
// new picture command needs its row here as well as a route to the handler.
const SPictureRow* findPictureRow(uint32_t code) {
    for (const SPictureRow& row : kPictureRows)
        if (row.code == code) return &row;
    return nullptr;
}

// Reads from where the reader stands, so the caller must have taken the address from the same
// reader first.
int32_t readValue(EValueKind kind, zelvo::ByteReader& in) {
    switch (kind) {
        case EValueKind::U8: return in.u8();
        case EValueKind::U16: return in.u16le();
        // The cast brings the sign back: bytes E2 FF read as 65506 and become -30. Without it a
        // negative hue would count as far above the upper limit and be clamped to 30720.
        case EValueKind::I16: return int16_t(in.u16le());
        case EValueKind::Balance: {
            // The declarators are initialised from left to right, so the three bytes are taken in
            // payload order: bst, de, cov.
            const int32_t bst = in.u8(), de = in.u8(), cov = in.u8();
            return bst | de << 8 | cov << 16;
        }
    }
    // Reached only for a kind outside the enumeration; each named kind returns from the switch.
    return 0;
}

void logPictureRequest(const SPictureRow& row, const std::string& className, const tagSVideoId& id, int32_t value) {
    if (row.kind == EValueKind::Balance) {
        // The log line names bst, cov, de, while the packed value holds bst, de, cov; hence the
        // shift by 16 comes before the shift by 8. The value 0x030201 is logged as bst=1, cov=3,
        // de=2.
        ZELVO_LOG_LIMITED(spdlog::level::info, fmt::runtime(row.infoLine), className, +id.slot, +id.boardType,
                          +id.boardIdx, +id.videoType,
                          +id.videoIdx, value & 0xFF, (value >> 16) & 0xFF, (value >> 8) & 0xFF);
        return;
    }
    ZELVO_LOG_LIMITED(spdlog::level::info, fmt::runtime(row.infoLine), className, +id.slot, +id.boardType,
                      +id.boardIdx, +id.videoType,
                      +id.videoIdx, value);
}

}  // namespace

namespace devicecmd {

std::list<FrameWrapperPtr> setInputVideoName(CHostToArmBaseFrame& command) {
    const std::vector<uint8_t> payload = takePayload(command, kAddressSize + CVideoSource::kNameSize);
    const tagSVideoId id = readAddress(payload);
    // Points into payload, which must therefore live until setVideoName has run. The setter gets
    // the whole fixed-size field; the shortened text serves only the log.
    const uint8_t* name = payload.data() + kAddressSize;
    // strnlen stops at the end of the field, because a name that fills it completely has no
    // terminating zero.
    const std::string text(reinterpret_cast<const char*>(name),
                           strnlen(reinterpret_cast<const char*>(name), CVideoSource::kNameSize));
    ZELVO_LOG_LIMITED(spdlog::level::info,
                      "{}:SSetVibVideoName slot=0x{:02x}, boardType=0x{:02x}, boardIdx=0x{:02x}, videoType=0x{:02x}, "
                      "videoIdx=0x{:02x}, name={}",
                      command.getClassName(), +id.slot, +id.boardType, +id.boardIdx, +id.videoType, +id.videoIdx, text);
    CVideoSource* video = findVideoSource(id);
    if (!video) return noSuchInput(command, id);
    // An unchanged name ends here. A changed one is saved and reported, but no FPGA frame is
    // pushed for it.
    if (!video->setVideoName(name)) return {};
    command.saveInputBoardParamAndUploadBlocks(id.slot, id.boardType, {0x01});  // DB_InputBoardVideoName
    return {};
}

std::list<FrameWrapperPtr> setInputVideoPicture(CHostToArmBaseFrame& command) {
    // The row code is the main type followed by one byte of sub-command: 0x0440 and 0x00 give
    // 0x044000. The cast comes before the shift so that it is done in 32 unsigned bits.
    const SPictureRow* row = findPictureRow(uint32_t(command.mainType()) << 8 | command.subCmd());
    if (!row) return {};
    const std::vector<uint8_t> payload = takePayload(command, row->size);
    // One reader serves both steps: reading the id moves it past the six address bytes, and
    // readValue goes on from there.
    zelvo::ByteReader in(payload);
    tagSVideoId id{};
    in.read(id);
    int32_t value = readValue(row->kind, in);
    // Logged before the lookup and before the clamping, so the log shows the value the host sent
    // even when the input is missing or the value is then limited.
    logPictureRequest(*row, command.getClassName(), id, value);
    CVideoSource* video = findVideoSource(id);
    if (!video) return noSuchInput(command, id);
    // A value out of range is not refused but moved to the nearer limit: a saturation of 25000 is
    // applied as 19920, a hue of -32000 as -30720.
    if (row->clamped && (value < row->lowest || value > row->highest)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, fmt::runtime(row->clampLine), "localProcess", value);
        value = std::clamp(value, row->lowest, row->highest);
    }
    // The setter sees the clamped value. A second request above the limit therefore asks for the
    // same stored value as the first.
    if (!row->apply(*video, value)) return {};
    row->push(id);
    command.saveInputBoardParamAndUploadBlocks(id.slot, id.boardType, {row->block});
    return {};
}

}  // namespace devicecmd

// ---- clip, EDID, grey range, multi-clips, mosaic, freeze ----

namespace {

#pragma pack(push, 1)
// Shared by four handlers, in which the value is the clip switch, the grey range setting, the id
// of the multi-clip to delete or the freeze flag.
struct SVibVideoByte {  // 040200, 040600, 048001
    tagSVideoId id;
    uint8_t value;
};
// These structures are filled straight from the payload, so their layout must be that of the wire.
// The packing keeps out padding that would shift later fields, and the size checks stop the build
// if a field is changed by mistake.
static_assert(sizeof(SVibVideoByte) == 7);

struct SRect {
    uint16_t x, y, width, height;
};
static_assert(sizeof(SRect) == 8);

struct SSetVibVideoClip {
    tagSVideoId id;
    SRect rect;
};
static_assert(sizeof(SSetVibVideoClip) == 14);

// The 256 data bytes have room for a 128-byte EDID base block and one extension block of the same
// size. They start at offset 16: six address bytes, four 16-bit fields and two reserved bytes.
struct SSetVibVideoEDID {
    tagSVideoId id;
    uint16_t freq, width, height, flag;
    uint8_t reserved[2];
    uint8_t data[256];
};
static_assert(sizeof(SSetVibVideoEDID) == 272);

struct SAddVibVideoMultiClip {
    tagSVideoId id;
    char name[32];
    uint8_t bClip;
    SRect rect;
};
static_assert(sizeof(SAddVibVideoMultiClip) == 47);

struct SEnableVibVideoMultiClip {
    tagSVideoId id;
    uint8_t clipId;
    uint8_t bClip;
};
static_assert(sizeof(SEnableVibVideoMultiClip) == 8);

struct SSetVibVideoMultiClipInfo {
    tagSVideoId id;
    uint8_t clipId;
    SRect rect;
};
static_assert(sizeof(SSetVibVideoMultiClipInfo) == 15);

struct SSetVibVideoMultiClipName {
    tagSVideoId id;
    uint8_t clipId;
    char name[32];
};
static_assert(sizeof(SSetVibVideoMultiClipName) == 39);

// The names of the unused fields give their byte offsets: 6, 8 and 25. The entries counted by
// inputCnt follow directly behind the 33 bytes.
struct SSetVibMosiacConfigHeader {
    tagSVideoId id;
    uint8_t unused6;
    uint8_t inputCnt;
    uint8_t unused8[5];
    uint32_t wMosiac, hMosiac;
    uint16_t rows, columns;
    uint8_t unused25[8];
};
static_assert(sizeof(SSetVibMosiacConfigHeader) == 33);

// One mosaic entry of 24 bytes. Entry n starts at payload offset 33 + 24 * n, so the third one
// starts at 81.
struct SVibMosaicVideo {
    tagSVideoId id;
    uint8_t unused[2];
    uint32_t posX, posY, width, height;
};
static_assert(sizeof(SVibMosaicVideo) == 24);
#pragma pack(pop)

constexpr uint8_t kBypassMode = 1;     // working mode without the layer scalers
// Compared with the videoType of the address, not with its board type.
constexpr uint8_t kMosaicPortType = 37;
constexpr uint16_t kSignalBlock = 0x02;     // DB_InputBoardVideoSignal
constexpr uint16_t kClipBlock = 0x03;       // DB_InputBoardVideoClip
constexpr uint16_t kMultiClipBlock = 0x0c;  // DB_InputBoardVideoMultiClip
constexpr uint16_t kFreezeBlock = 0x25;     // DB_InputBoardVideoRealTimeParameter

// Also dumps the frame, by way of takePayload. The EDID and mosaic handlers copy their payload
// directly instead, and the EDID handler makes the dump itself at a later point.
template <class T>
T readPayload(const CHostToArmBaseFrame& command) {
    T value{};
    // The payload is a temporary that lives until the end of this statement. Keep the read in the
    // same statement, so that the reader cannot be left looking at freed bytes.
    zelvo::ByteReader(takePayload(command, sizeof(T))).read(value);
    return value;
}

#define ADDRESS_FIELDS "slot=0x{:02x}, boardType=0x{:02x}, boardIdx=0x{:02x}, videoType=0x{:02x}, videoIdx=0x{:02x}"

// Callers append their own fields to ADDRESS_FIELDS, and the extra arguments must match those
// placeholders in number and order. The format is a runtime one, so the compiler does not check
// this.
template <class... Args>
void logAddressed(const char* line, const CHostToArmBaseFrame& command, const tagSVideoId& id, Args&&... args) {
    ZELVO_LOG_LIMITED(spdlog::level::info, fmt::runtime(line), command.getClassName(), +id.slot, +id.boardType,
                      +id.boardIdx, +id.videoType,
                      +id.videoIdx, std::forward<Args>(args)...);
}

// Ends at the first zero byte, or takes the whole field when there is none, so a 32-character name
// is read in full and not beyond.
std::string textOf(const char* bytes, size_t size) { return std::string(bytes, strnlen(bytes, size)); }


// Null entries are skipped, so the result can be shorter than the input or empty. pushClipOfPort
// and pushClipUsers test for the empty case before they push.
std::vector<uint8_t> indexesOf(const std::vector<COutputGroup*>& groups) {
    std::vector<uint8_t> out;
    for (COutputGroup* g : groups)
        if (g) out.push_back(g->getGroupIdx());
    return out;
}

// The splice and scaler types plus the hot backup, and the layer scalers unless in bypass mode.
std::set<int> withScalers(std::set<int> types) {
    // The set was passed by value, so the caller's types stay as they are. Outside bypass mode
    // {50, 64} becomes {14, 50, 64}.
    if (helper().getProcessorParam().getDeviceMode() != kBypassMode) types.insert(14);
    return types;
}

// 040200, 040300: only the groups whose windows carry the port need the new
// clip, the standby windows of its hot-backup partners' layers among them.
void pushClipOfPort(const CInputPortSimulator& port) {
    const std::vector<uint8_t> groups = indexesOf(helper().getOutputGroupsWindowingInputPort(&port));
    // When no window carries the port nothing is pushed, but the caller still saves the new clip
    // and uploads its block.
    if (!groups.empty()) modelServices().pushFpgaParams(withScalers({50, 64}), groups, 0);
}

// The record starts zeroed, so whatever a command does not carry stays zero, including the name
// when none is given.
tagSVideoClipInfo clipRecord(uint8_t clipId, uint8_t bClip, const SRect& rect, const char* name = nullptr) {
    tagSVideoClipInfo clip{};
    // Copies the full size of the record's name field without looking for a terminator. The caller
    // must pass a field at least that long, not a short string.
    if (name) std::memcpy(clip.name, name, sizeof clip.name);
    clip.id = clipId;
    clip.clipSwitch = bClip;
    clip.x = rect.x;
    clip.y = rect.y;
    clip.width = rect.width;
    clip.height = rect.height;
    return clip;
}

// Narrower than pushClipOfPort: it picks only the groups using this one clip of the port, and
// pushes type 50 without the scaler types.
void pushClipUsers(const CInputPortSimulator& port, uint8_t clipId) {
    const std::vector<uint8_t> groups = indexesOf(helper().getOutputGroupsUsingInputClip(&port, clipId));
    if (!groups.empty()) modelServices().pushFpgaParams({50}, groups, 0);
}

}  // namespace

namespace devicecmd {

// The request carries the switch alone; the rectangle of the single clip comes with
// setInputVideoClip.
std::list<FrameWrapperPtr> enableInputVideoClip(CHostToArmBaseFrame& command) {
    const auto p = readPayload<SVibVideoByte>(command);
    logAddressed("{}:SEnableVibVideoClip " ADDRESS_FIELDS ", clip={}", command, p.id, +p.value);
    CInputPortSimulator* port = findInputPort(p.id);
    if (!port) return noSuchInput(command, p.id);
    if (!port->getVideoSource()->setSingleClipSwitch(p.value)) return {};
    pushClipOfPort(*port);
    command.saveInputBoardParamAndUploadBlocks(p.id.slot, p.id.boardType, {kClipBlock});
    return {};
}

std::list<FrameWrapperPtr> setInputVideoClip(CHostToArmBaseFrame& command) {
    const auto p = readPayload<SSetVibVideoClip>(command);
    // The unary plus passes a promoted copy of each number. No reference is then bound to a field
    // of a packed structure, which may lie at an unaligned address.
    logAddressed("{}:SSetVibVideoClip " ADDRESS_FIELDS ", x={},y={},width={},height={}", command, p.id,
                 +p.rect.x, +p.rect.y, +p.rect.width, +p.rect.height);
    CInputPortSimulator* port = findInputPort(p.id);
    if (!port) return noSuchInput(command, p.id);
    // The request has neither an id nor a switch, so both go in as zero; the switch has its own
    // command, handled by enableInputVideoClip.
    if (!port->getVideoSource()->setVideoClip(clipRecord(0, 0, p.rect), false)) return {};
    pushClipOfPort(*port);
    command.saveInputBoardParamAndUploadBlocks(p.id.slot, p.id.boardType, {kClipBlock});
    return {};
}

std::list<FrameWrapperPtr> setInputVideoEdid(CHostToArmBaseFrame& command) {
    SSetVibVideoEDID p{};
    // Read without takePayload, so the frame is not dumped yet. The dump follows below once the
    // input is found, and a request for a missing input leaves only the refusal in the log.
    zelvo::ByteReader(command.copyPayload(sizeof p, 0)).read(p);
    CVideoSource* video = findVideoSource(p.id);
    if (!video) return noSuchInput(command, p.id);
    // The job reports progress while the handler stores and sends the EDID.
    // One series at a time, claimed here in the order the commands come: of
    // two EDIDs sent back to back the first runs it, whichever job a pool
    // thread would take first; the second is stored all the same.
    if (!helper().tryWorkBusy(CProcessInfoHandle::kSetEdidBusy)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "The device is undergoing Set Edid operations");
    } else {
        tagSProcessParam param;
        // The job runs on a pool thread, apart from this call, so the request's serial and a link
        // to its requester are handed over in param.
        param.requestSerial = command.hostSerial();
        param.requester = makeRequesterLink(command.frame());
        CProcessInfoHandle::postHoldingBusy(&CProcessInfoHandle::setEdidInfo, param, command.frame(),
                                            CProcessInfoHandle::kSetEdidBusy, command.getClassName(), "EDID");
    }

    zelvo::logFrameHexRows(command.frame()->bytes());
    logAddressed("{}:SSetVibVideoEDID " ADDRESS_FIELDS, command, p.id);
    // Set before the EDID is stored, and so also when the EDID turns out to be unchanged.
    helper().getProcessorParam().setEdidTargetVideo(p.id);
    tagSOGEDIDInfo edid{};
    edid.freq = p.freq;
    edid.width = p.width;
    edid.height = p.height;
    edid.flags = p.flag;
    // The length is that of the destination array, which must not be larger than the 256 bytes in
    // the request. The two reserved bytes are not passed on.
    std::memcpy(edid.data, p.data, sizeof edid.data);
    // An unchanged EDID sends no frames, but the progress job may already have been posted above.
    if (video->setVideoEdid(edid)) setInputVideoEDID(p.id.slot, p.id.boardType, p.id.boardIdx, p.id.videoIdx);
    return {};
}

std::list<FrameWrapperPtr> setInputVideoGrayRange(CHostToArmBaseFrame& command) {
    const auto p = readPayload<SVibVideoByte>(command);
    logAddressed("{}:SSetVibVideoGrayRangeExtend " ADDRESS_FIELDS ", grayRangeExtend={}", command, p.id, +p.value);
    CVideoSource* video = findVideoSource(p.id);
    if (!video) return noSuchInput(command, p.id);
    if (!video->setGrayRangeExtend(p.value)) return {};
    // The free function that sends the frames, not the setter of the same name called on the video
    // source above. It is addressed by slot and board type only.
    setGrayRangeExtend(p.id.slot, p.id.boardType);
    // The grey range is reported in the signal block, not in the colour block used by the picture
    // values.
    command.saveInputBoardParamAndUploadBlocks(p.id.slot, p.id.boardType, {kSignalBlock});
    return {};
}

std::list<FrameWrapperPtr> addInputVideoMultiClip(CHostToArmBaseFrame& command) {
    const auto p = readPayload<SAddVibVideoMultiClip>(command);
    logAddressed("{}:SAddVibVideoMultiClip " ADDRESS_FIELDS ", bClip={}，x={}，y={},width={},height={},name={}",
                 command, p.id, +p.bClip, +p.rect.x, +p.rect.y, +p.rect.width, +p.rect.height,
                 textOf(p.name, sizeof p.name));
    CVideoSource* video = findVideoSource(p.id);
    if (!video) return noSuchInput(command, p.id);
    // The request carries no clip id, so the record goes in with id 0. Unlike a change to an
    // existing clip, adding one pushes nothing to the FPGA.
    if (video->addMultiClip(clipRecord(0, p.bClip, p.rect, p.name)))
        command.saveInputBoardParamAndUploadBlocks(p.id.slot, p.id.boardType, {kMultiClipBlock});
    return {};
}

std::list<FrameWrapperPtr> enableInputVideoMultiClip(CHostToArmBaseFrame& command) {
    const auto p = readPayload<SEnableVibVideoMultiClip>(command);
    logAddressed("{}:SEnableVibVideoMultiClip " ADDRESS_FIELDS ", bClip={}", command, p.id, +p.bClip);
    CInputPortSimulator* port = findInputPort(p.id);
    if (!port) return noSuchInput(command, p.id);
    if (!port->getVideoSource()->enableMultiClip(p.bClip)) return {};
    pushClipUsers(*port, p.clipId);
    command.saveInputBoardParamAndUploadBlocks(p.id.slot, p.id.boardType, {kMultiClipBlock});
    return {};
}

std::list<FrameWrapperPtr> setInputVideoMultiClipInfo(CHostToArmBaseFrame& command) {
    const auto p = readPayload<SSetVibVideoMultiClipInfo>(command);
    logAddressed("{}:SSetVibVideoMultiClipInfo " ADDRESS_FIELDS ", x={}，y={},width={},height={}", command, p.id,
                 +p.rect.x, +p.rect.y, +p.rect.width, +p.rect.height);
    CInputPortSimulator* port = findInputPort(p.id);
    if (!port) return noSuchInput(command, p.id);
    if (!hasClip(command, *port->getVideoSource(), p.clipId)) return command.answeredWith(HostAnswer_InvalidParam);
    // The clip id in the record says which entry is meant. Name and switch are zero because this
    // request carries neither.
    if (!port->getVideoSource()->setMultiClipInfo(clipRecord(p.clipId, 0, p.rect))) return {};
    pushClipUsers(*port, p.clipId);
    command.saveInputBoardParamAndUploadBlocks(p.id.slot, p.id.boardType, {kMultiClipBlock});
    return {};
}

std::list<FrameWrapperPtr> deleteInputVideoMultiClip(CHostToArmBaseFrame& command) {
    const auto p = readPayload<SVibVideoByte>(command);
    logAddressed("{}:SDeleteVibVideoMultiClip " ADDRESS_FIELDS ", id={}", command, p.id, +p.value);
    CInputPortSimulator* port = findInputPort(p.id);
    if (!port) return noSuchInput(command, p.id);
    if (!hasClip(command, *port->getVideoSource(), p.value)) return command.answeredWith(HostAnswer_InvalidParam);
    if (!port->getVideoSource()->deleteMultiClip(p.value)) return {};
    IModelServices& services = modelServices();
    // Collected for the whole port, not just for the deleted clip. The same list serves the push
    // and the saving of layer information below, so both reach the same groups.
    const std::vector<uint8_t> users = indexesOf(helper().getOutputGroupsUsingInputPort(port));
    services.pushFpgaParams({50}, users, 0);
    command.saveInputBoardParamAndUploadBlocks(p.id.slot, p.id.boardType, {kMultiClipBlock});
    for (uint8_t group : users) command.saveOutputGroupAndUploadProtocolBlocks(group, {DB_OGLayerInfo});
    // The presets that showed the clip are checked again with the cycling paused.
    services.pauseCyclicPresets();
    // Goes over the full list of output groups and not just the users found above, and saves only
    // those whose check returns true.
    for (COutputGroup* group : helper().getOutputGroups())
        if (group && group->checkPresetScenesValid()) command.saveOutputGroupParamAndUploadBlocks(group->getGroupIdx());
    // Closes the pause begun before the loop. A return placed between the two calls would skip
    // this refresh.
    services.refreshCyclicPresets();
    return {};
}

std::list<FrameWrapperPtr> setInputVideoMultiClipName(CHostToArmBaseFrame& command) {
    const auto p = readPayload<SSetVibVideoMultiClipName>(command);
    const std::string name = textOf(p.name, sizeof p.name);
    logAddressed("{}:SSetVibVideoMultiClipName " ADDRESS_FIELDS ", id={},str={}", command, p.id, +p.clipId, name);
    CVideoSource* video = findVideoSource(p.id);
    if (!video) return noSuchInput(command, p.id);
    if (!hasClip(command, *video, p.clipId)) return command.answeredWith(HostAnswer_InvalidParam);
    // Passes the terminated copy and not the raw field, so a name that fills all 32 bytes still
    // ends in a zero for the setter.
    if (!video->setMultiClipName(p.clipId, name.c_str())) return {};
    command.saveInputBoardParamAndUploadBlocks(p.id.slot, p.id.boardType, {kMultiClipBlock});
    return {};
}

std::list<FrameWrapperPtr> setInputVideoMosaic(CHostToArmBaseFrame& command) {
    SSetVibMosiacConfigHeader h{};
    zelvo::ByteReader(command.copyPayload(sizeof h, 0)).read(h);
    ZELVO_LOG_LIMITED(spdlog::level::info,
                      "{}:SSetVibMosiacConfigHeader inputCnt={}, wMosiac={}, hMosiac={}, rows={}, columns={}",
                      command.getClassName(), +h.inputCnt, +h.wMosiac, +h.hMosiac, +h.rows, +h.columns);
    // Needed before the storage check below, which calls getInputBoard on the instance without
    // testing it again.
    if (!CDeviceSimulator::getInstance()) return {};
    // Tested before the lookup, since findInputPort ignores the video type and would find the port
    // whatever type the address names.
    if (h.id.videoType != kMosaicPortType) {
        ZELVO_LOG_LIMITED(spdlog::level::err,
                          "input port not support Mosaic! slot={} bType={} bIdx={} vType={} vIdx={}", +h.id.slot,
                          +h.id.boardType, +h.id.boardIdx, +h.id.videoType, +h.id.videoIdx);
        return command.answeredWith(HostAnswer_InvalidParam);
    }
    CVideoSource* video = findVideoSource(h.id);
    if (!video) return noSuchInput(command, h.id);
    tagSVideoMosaicInfo mosaic;
    mosaic.width = h.wMosiac;
    mosaic.height = h.hMosiac;
    mosaic.rows = h.rows;
    mosaic.cols = h.columns;
    // The frame carries every entry it counts (its row's list).
    const std::vector<uint8_t> entries = command.copyPayload(size_t{h.inputCnt} * sizeof(SVibMosaicVideo), sizeof h);
    zelvo::ByteReader in(entries);
    // The count is a single byte, so the list has at most 255 entries, or 6120 bytes. With a count
    // of 0 the mosaic is built without entries.
    for (unsigned i = 0; i < h.inputCnt; ++i) {
        SVibMosaicVideo e{};
        in.read(e);
        // The positions arrive unsigned and are stored signed, so FFFFFFFF becomes -1. The two
        // unused bytes of the entry are replaced by zeros.
        mosaic.items.push_back({e.id, {0, 0}, int32_t(e.posX), int32_t(e.posY), int32_t(e.width), int32_t(e.height)});
    }
    // The storage check comes before anything is stored, so a refusal leaves the present mosaic in
    // place. It weighs the board's current size, with 0 for a missing board, and the number of
    // entries now against the number requested.
    const CInputBoardSimulator* board = CDeviceSimulator::getInstance()->getInputBoard(h.id.slot, h.id.boardType, false);
    if (!storagebudget::admit(command.getClassName(),
                              storagebudget::listChange(board ? storagebudget::inputBoardBytes(*board) : 0,
                                                        video->getMosaicEntryCount(), mosaic.items.size(),
                                                        storagebudget::kMosaicEntryBytes)))
        return setting::storageRefusal(command);
    if (!video->setMosaic(mosaic)) return {};
    // A new mosaic also resets the single clip to the whole picture: offset 0, switch 0, the size
    // of the mosaic and both shares at 1. The result of setVideoClip is not needed, since the
    // changed mosaic already calls for the push and the save.
    tagSVideoClipInfo whole{};
    whole.width = uint16_t(h.wMosiac);
    whole.height = uint16_t(h.hMosiac);
    whole.widthPercent = whole.heightPercent = 1.0f;
    video->setVideoClip(whole, true);
    // Goes to the indexes of the device's output groups without first picking those that show the
    // input, unlike the clip handlers.
    modelServices().pushFpgaParams(withScalers({63, 64}), helper().getOutputGroupIndexes(), 0);
    command.saveInputBoardParamAndUploadBlocks(h.id.slot, h.id.boardType, {DB_InputBoardVideoMosaicInfo});
    // Beyond the board's own mosaic block, the source and layer blocks of the preview board are
    // queued as well.
    command.uploadBlocks({DB_PreviewBoardSourceInfo, DB_PreviewBoardLayerInfo});
    return {};
}

// Refuses without reading the payload. A mosaic is set as one complete list through
// setInputVideoMosaic.
std::list<FrameWrapperPtr> refuseAddMosaic(CHostToArmBaseFrame& command) {
    ZELVO_LOG_LIMITED(spdlog::level::err, "not support add Mosaic");
    return command.answeredWith(HostAnswer_InvalidParam);
}

std::list<FrameWrapperPtr> refuseDeleteMosaic(CHostToArmBaseFrame& command) {
    ZELVO_LOG_LIMITED(spdlog::level::err, "not support delete Mosaic");
    return command.answeredWith(HostAnswer_InvalidParam);
}

std::list<FrameWrapperPtr> setInputVideoFreeze(CHostToArmBaseFrame& command) {
    const auto p = readPayload<SVibVideoByte>(command);
    // The log shows bit 0 only, while the setter gets the whole byte: a value of 3 is logged as 1
    // and passed on as 3.
    logAddressed("{}:SSetInputVideoFreeze " ADDRESS_FIELDS ", freezeFlag ={}", command, p.id, p.value & 1);
    CInputPortSimulator* port = findInputPort(p.id);
    if (!port) return noSuchInput(command, p.id);
    if (!port->getVideoSource()->setVideoFreeze(p.value)) return {};
    // The helper decides for each port whether the FPGA is told. The changed flag is saved and
    // uploaded in either case.
    if (helper().isInputFreezeSentToFpga(port))
        modelServices().pushFpgaParams({65}, indexesOf(helper().getOutputGroupsUsingInputPort(port)), 0);
    command.saveInputBoardParamAndUploadBlocks(p.id.slot, p.id.boardType, {kFreezeBlock});
    return {};
}

}  // namespace devicecmd

#undef ADDRESS_FIELDS
