// The host's image-library commands: importing an image file in chunks,
// remarks and show names, deleting images and clearing the library. The files
// and the index belong to the image-library application; these handlers keep
// the model's mirror of it, send it the matching requests and clear from the
// output groups every picture whose image went away.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/device/ImageLibCommands.h"
#include "commands/device/RequestSource.h"
#include "core/LogRateLimit.h"
#include "platform/ByteReader.h"
#include "core/CLibevent.h"
#include "core/CThreadManager.h"
#include "core/IdleWatch.h"
#include "platform/Charset.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "fpga/SetParamToFpga.h"
#include "media/CArmToImageLibFrame.h"
#include "media/CImageLibOpHandle.h"
#include "protocol/HostGroupFrames.h"

namespace {

// Answer codes.
constexpr uint32_t kAccepted = 0;
constexpr uint32_t kInvalid = 10;
constexpr uint32_t kNoRoom = 12;
constexpr uint32_t kBusy = 13;

constexpr uint8_t kImageImportOperation = 12;  // operation type of the file progress
constexpr uint8_t kRunning = 255;
constexpr uint16_t kDone = 10000;
constexpr uint8_t kPending = 255;
constexpr size_t kNameWidth = 32;
constexpr size_t kChunkHead = 16;
constexpr uint8_t kBackgroundItems = 1;
constexpr uint8_t kLayerParams = 0x48;

constexpr uint16_t kProcessorBasicInfo = 0x60;
constexpr uint16_t kImportFile = 0x78;
constexpr uint16_t kOGLayerInfo = 0x36;
constexpr uint16_t kOGImage = 0x3c;
constexpr uint16_t kOGLogoInfo = 0x42;
constexpr uint16_t kImageNum = 0xab1;
constexpr uint16_t kImageInfo = 0xbb1;

#pragma pack(push, 1)
struct SImageLibImageImportNotice {
    uint8_t reserved0[8];
    uint8_t fileType;
    uint8_t reserved1[3];
    uint32_t fileLen;
    uint8_t reserved2[8];
    char fileName[kNameWidth];
};
struct SImageLibImageImport {
    uint8_t reserved0[4];
    uint8_t update;
    uint8_t reserved1[3];
    uint32_t offset;
    uint32_t dataLen;
};
struct SImageLibImageText {  // remark (001d10) or show name (001d11)
    uint8_t reserved[4];
    uint32_t id;
    uint8_t text[kNameWidth];
};
#pragma pack(pop)
static_assert(sizeof(SImageLibImageImportNotice) == 56);
static_assert(sizeof(SImageLibImageImport) == kChunkHead);
static_assert(sizeof(SImageLibImageText) == 40);

CBasicData& basic() { return helper().getProcessorParam(); }
CImageLibInfo& library() { return basic().getImageLibInfo(); }

template <class T>
T readImagePayload(const CHostToArmBaseFrame& command) {
    T value{};
    const auto bytes = command.copyPayload(sizeof value, 0);
    zelvo::ByteReader(bytes).read(value);
    return value;
}

// A fixed text field up to its first NUL.
std::string zeroEndedText(const void* field, size_t width) {
    const auto* s = static_cast<const char*>(field);
    return std::string(s, std::find(s, s + width, '\0'));
}

// A file name the import may create in the library: no path, no control bytes.
bool isPlainImportName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find("..") != std::string::npos) return false;
    // The name a replaced picture is kept under until its upload ends.
    if (name.ends_with(CImageLibOpHandle::kReplacedPictureSuffix)) return false;
    return std::none_of(name.begin(), name.end(),
                        [](unsigned char c) { return c == '/' || c == '\\' || c < 0x20; });
}

// The host whose command this is, as an upload's owner.
CImageLibInfo::SImportOwner ownerOf(const CHostToArmBaseFrame& command) {
    CImageLibInfo::SImportOwner owner;
    owner.link = makeRequesterLink(command.frame());
    owner.channelType = command.frame() ? command.frame()->channelType : int32_t(FrameChannelType_HTA_LAN);
    owner.tcpConnection = command.frame() ? tcpConnectionOf(*command.frame()) : kNoTcpClient;
    return owner;
}

// The connection whose upload is coming in, until its last piece is there:
// a connection's end looks at the model only when it is this one.
std::atomic<TcpClientHandle> s_uploadOwner{kNoTcpClient};

void uploadImportBlocks() {
    if (CActiveUploadDataThread* upload = uploadThread()) upload->uploadProtocolBlocks({kProcessorBasicInfo, kImportFile});
}

// Ends the upload under way before its jobs took it (they end it
// themselves): its file goes, the library is free, and its record ends
// with result 10 in both halves, so its host reads that it ended and never
// "running" for good. Model lock held; the caller uploads 0x60 and 0x78.
void endReceivingUpload(const char* why) {
    CImageLibInfo& lib = library();
    const std::string name = lib.getImageLibImportFileName();
    lib.setImageLibImporting(0);
    lib.freeImageLibImportBuffer();
    s_uploadOwner = kNoTcpClient;
    helper().setWorkBusy(DeviceWork_ImageLibImport, false);
    // Its own host's record, while that still tells of this upload: the
    // host's next job may have begun its own record since.
    CBasicData& data = basic();
    const tagSFileProgressTicket& host = lib.getImageLibImportOwner().progress;
    if (const std::optional<tagSFileProgressInfo> record = data.getFileProgressOf(host)) {
        data.setFileTransferProgress(host, kInvalid, record->transferProgress);
        data.setFileProcessProgress(host, kInvalid, kDone);
    }
    ZELVO_LOG_LIMITED(spdlog::level::warn, "{}: the upload of \"{}\" ended before its last piece ({}), upload dropped",
                      "imageLibImport", name, why);
}

// Ends an upload that has received nothing for the stall time (the shorter
// quiet time while another host waits), or is past the time its size
// allows; true when one ended. Model lock held.
bool endStalledUpload() {
    const int ended = library().checkImageLibImportTimeout();
    if (ended == 0) return false;
    endReceivingUpload(ended == 1   ? "nothing received for 30 s"
                       : ended == 2 ? "past the time its size allows"
                                    : "nothing received for 3 s while another host waits");
    return true;
}

// Ends stalled uploads when their time comes, not only when a command
// looks: a host that went quiet (over UDP no connection ends) leaves no
// record running.
std::chrono::milliseconds lookAtUpload() {
    bool ended = false;
    std::chrono::milliseconds next{0};
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        ended = endStalledUpload();
        CImageLibInfo& lib = library();
        if (lib.isImageLibImporting() && !lib.isImageLibImportFinishing())
            next = std::chrono::milliseconds(lib.getImageLibImportMsLeft() + 1);
    }
    if (ended) uploadImportBlocks();
    return next;
}

zelvo::IdleWatch& uploadWatch() {
    static zelvo::IdleWatch watch("CUploadWatch", lookAtUpload);
    return watch;
}

// Whether a host of a TCP connection may wait for its turn at the library:
// only then does a connection's end that is not the upload's look at the model.
std::atomic<bool> s_tcpHostWaits{false};

// The line of waiting hosts changed. Model lock held.
void lineChanged(const CImageLibInfo& lib) { s_tcpHostWaits = lib.hasTcpImportWaiters(); }

// A connection ended. Its upload before its last piece is dropped at once,
// the next host need not wait for the stall time; a host of it that waited
// for its turn waits no more.
void connectionEnded(TcpClientHandle handle) {
    if (handle == kNoTcpClient) return;
    TcpClientHandle owner = handle;
    const bool uploading = s_uploadOwner.compare_exchange_strong(owner, kNoTcpClient);
    if (!uploading && !s_tcpHostWaits) return;
    bool ended = false;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CImageLibInfo& lib = library();
        lib.dropImportWaiter(handle);
        lineChanged(lib);
        if (uploading && lib.isImageLibImporting() && !lib.isImageLibImportFinishing() &&
            lib.getImageLibImportOwner().tcpConnection == handle) {
            endReceivingUpload("its connection ended");
            ended = true;
        }
    }
    if (ended) uploadImportBlocks();
}

void listenForConnectionEnds() {
    static std::once_flag listening;
    std::call_once(listening, [] { CLibevent::addTcpEndListener(&connectionEnded); });
}

// `host` was turned away: it waits in the line, and an upload under way is
// looked at again by the quiet time a waiting host gives it. Model lock held.
void waitForTurn(CImageLibInfo& lib, const CImageLibInfo::SImportOwner& host) {
    listenForConnectionEnds();
    lib.noteImportWaiter(host);
    lineChanged(lib);
    if (lib.isImageLibImporting() && !lib.isImageLibImportFinishing())
        uploadWatch().arm(std::chrono::milliseconds(lib.getImageLibImportMsLeft() + 1));
}

// A new upload: its connection's end, its silence and its time are watched
// (the time of one that replaced its host's last may end before its stall).
// Model lock held.
void watchUpload(const CImageLibInfo::SImportOwner& owner) {
    listenForConnectionEnds();
    s_uploadOwner = owner.tcpConnection;
    uploadWatch().arm(std::chrono::milliseconds(library().getImageLibImportMsLeft() + 1));
}

void answer(CHostToArmBaseFrame& command, uint32_t result) { command.send(command.host_answer_immediately(result, 0)); }

void uploadImageBlocks(CHostToArmBaseFrame& command, const std::vector<uint16_t>& blocks,
                       const std::vector<uint32_t>& ids) {
    if (auto* frame00 = dynamic_cast<CHostToArmFrame00*>(&command)) frame00->uploadBlocksForItems(blocks, ids);
}

// What a group loses when images go: background ids, logo ids, whether a
// layer changed, the presets that lost a picture.
struct SGroupLoss {
    std::vector<uint8_t> backgrounds;
    std::vector<uint8_t> logos;
    bool layers = false;
    std::vector<uint16_t> presets;
};

// Saves, uploads and the layer push of one group, in that order.
void reportGroupLoss(CHostToArmBaseFrame& command, COutputGroup& group, const SGroupLoss& loss) {
    const uint8_t idx = group.getGroupIdx();
    if (!loss.backgrounds.empty())
        command.saveOutputGroupAndUploadBlockList(idx, kBackgroundItems, {kOGImage},
                                                  std::vector<uint32_t>(loss.backgrounds.begin(), loss.backgrounds.end()));
    for (uint8_t logo : loss.logos) command.saveOutputGroupAndUploadItemBlocks(idx, logo, {kOGLogoInfo});
    if (loss.layers) {
        SetParamToFpga({static_cast<EFpgaParamType>(kLayerParams)}, {&group}, 0, false);
        command.saveOutputGroupAndUploadProtocolBlocks(idx, {kOGLayerInfo});
    }
    if (!loss.presets.empty()) command.saveOutputGroupAndUploadProtocolBlocks(idx, {});
}

}  // namespace

namespace devicecmd {

std::list<FrameWrapperPtr> imageLibImportNotice(CHostToArmBaseFrame& command) {
    const auto notice = readImagePayload<SImageLibImageImportNotice>(command);
    const std::string raw = zeroEndedText(notice.fileName, kNameWidth);
    const std::string name = zelvo::gb2312ToUtf8(raw);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{} SImageLibImageImportNotice fileType={}, fileLen={}, fileName={}",
                      command.getClassName(),
                      notice.fileType, notice.fileLen, name);
    CImageLibInfo& lib = library();
    CImageLibInfo::SImportOwner owner = ownerOf(command);
    // Its address counts its places in the line of waiting hosts.
    if (command.frame()) owner.address = requestSourceOf(*command.frame()).address;
    // Another host's upload under way: this host asks for its turn, so an
    // upload that has been quiet for the shorter time ends for it now.
    if (lib.isImageLibImporting() && !(lib.getImageLibImportOwner() == owner)) waitForTurn(lib, owner);
    if (endStalledUpload()) command.uploadBlocks({kProcessorBasicInfo, kImportFile});
    // One upload at a time. Its first 30,000 µs every notice waits; after
    // them a notice of its own host replaces it (the host gave it up), while
    // another host's waits for its end: no host ends another's upload. From
    // its last piece on, its jobs have it until they end it.
    // The replacing upload goes on with the time of the one it replaces:
    // notice after notice, one host holds the library no longer than one
    // upload may.
    std::optional<int64_t> timeFrom;
    if (lib.isImageLibImporting()) {
        const bool ownHost = lib.getImageLibImportOwner() == owner;
        if (lib.isImageLibImportWindowOpen() || lib.isImageLibImportFinishing() || !ownHost) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{} SImageLibImageImportNotice: busy!", command.getClassName());
            answer(command, kBusy);
            return {};
        }
        timeFrom = lib.getImageLibImportTimeFromNs();
        endReceivingUpload("its host sent a new notice");
        command.uploadBlocks({kProcessorBasicInfo, kImportFile});
    }
    // While hosts wait, the next upload is the turn of the one at the front
    // of the line; anyone else is busy and waits behind them (the host that
    // gave up its upload just now too).
    if (!lib.mayStartImport(owner)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} SImageLibImageImportNotice: busy, another host's turn!",
                          command.getClassName());
        waitForTurn(lib, owner);
        answer(command, kBusy);
        return {};
    }
    // The name becomes a file in the library directory: a path is refused.
    if (notice.fileLen == 0 || name.empty() || !isPlainImportName(name)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} SImageLibImageImportNotice: invalidParam!", command.getClassName());
        answer(command, kInvalid);
        return {};
    }
    // With every file-progress record telling of a job under way, there
    // is no record for this one: busy, and nothing changes.
    if (!basic().canBeginFileProgress(owner.link)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} SImageLibImageImportNotice: no file-progress record free, busy!",
                          command.getClassName());
        answer(command, kBusy);
        return {};
    }
    if (lib.isImageLibStorageFull(notice.fileLen) ||
        !lib.startImageLibImport(notice.fileType, notice.fileLen, name)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} SImageLibImageImportNotice: resourceExceed!", command.getClassName());
        answer(command, kNoRoom);
        return {};
    }
    // This host's next job begins: its record tells of this upload now.
    owner.progress = basic().beginFileProgress(owner.link, kImageImportOperation, kRunning, kRunning);
    if (timeFrom) lib.keepImportTimeFrom(*timeFrom);
    lib.setImageLibImporting(1);
    lib.setImageLibImportOwner(owner);
    lib.takeImportTurn(owner);
    lineChanged(lib);
    lib.setImageLibImportedImageId(name, kPending);
    helper().setWorkBusy(DeviceWork_ImageLibImport, true);
    watchUpload(owner);
    command.uploadBlocks({kProcessorBasicInfo, kImportFile});
    answer(command, kAccepted);
    return {};
}

std::list<FrameWrapperPtr> imageLibImport(CHostToArmBaseFrame& command) {
    const auto head = readImagePayload<SImageLibImageImport>(command);
    CImageLibInfo& lib = library();
    // Only the host whose notice started the upload sends its pieces, and
    // none after its last: for any other there is no upload under way.
    if (!lib.isImageLibImporting() || lib.isImageLibImportFinishing() ||
        !(lib.getImageLibImportOwner() == ownerOf(command))) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} SImageLibImageImport: not importing!", command.getClassName());
        answer(command, kInvalid);
        return {};
    }
    lib.touchImageLibImport();
    if (head.update) {
        ZELVO_LOG_LIMITED(spdlog::level::info, "{} SImageLibImageImport update={}, offset={}, dataLen={}",
                          command.getClassName(), head.update,
                          head.offset, head.dataLen);
        // Complete: the upload is the jobs' now, whatever its connection does.
        lib.setImageLibImportFinishing();
        s_uploadOwner = kNoTcpClient;
        // The frame carries its dataLen bytes (its row's list).
        const size_t length = size_t{head.dataLen} + kChunkHead;
        auto job = std::make_shared<CImageLibOpHandle>("writeFile", command.copyPayload(length, 0),
                                                       command.hostSerial(), makeRequesterLink(command.frame()),
                                                       command.frame() ? command.frame()->channelType
                                                                       : int32_t(FrameChannelType_HTA_LAN));
        job->m_progress = lib.getImageLibImportOwner().progress;
        if (!CImageLibOpHandle::post(job)) {
            endReceivingUpload("its job could not be posted");
            command.uploadBlocks({kProcessorBasicInfo, kImportFile});
        }
        return {};
    }

    CBasicData& data = basic();
    // The upload's own record (only its host sends pieces).
    const tagSFileProgressTicket host = lib.getImageLibImportOwner().progress;
    const uint32_t fileLen = lib.getImageLibImportFileLength();
    // In 64 bits: an offset near 4 GiB must not wrap past the end test.
    const uint64_t end = uint64_t(head.offset) + head.dataLen;
    if (end > fileLen) {
        ZELVO_LOG_LIMITED(spdlog::level::err,
                          "{} SImageLibImageImport: chunk offset={}, dataLen={} outside the file of {} bytes, dropped",
                          command.getClassName(), head.offset, head.dataLen, fileLen);
        const std::optional<tagSFileProgressInfo> record = data.getFileProgressOf(host);
        if (record && data.setFileTransferProgress(host, kInvalid, record->transferProgress))
            command.uploadBlocks({kImportFile});
        return {};
    }
    const auto chunk = command.copyPayload(head.dataLen, kChunkHead);
    lib.writeImageLibImportData(chunk.data(), head.dataLen, head.offset);
    const uint16_t progress = fileLen ? static_cast<uint16_t>((end * 60 / fileLen) * 100) : 0;
    if (data.setFileTransferProgress(host, kRunning, progress)) {
        ZELVO_LOG_LIMITED(spdlog::level::info, "{} SImageLibImageImport processInfo={}", command.getClassName(),
                          progress);
        command.uploadBlocks({kImportFile});
    }
    return {};
}

namespace {

// 001d10 and 001d11: one text of an image, stored and told to the application.
std::list<FrameWrapperPtr> setImageText(CHostToArmBaseFrame& command, bool remark) {
    const auto op = readImagePayload<SImageLibImageText>(command);
    const std::string raw = zeroEndedText(op.text, kNameWidth);
    const std::string text = zelvo::gb2312ToUtf8(raw);
    const char* structName = remark ? "SImageLibAddImageRemarkInfo" : "SImageLibModifyImageName";
    ZELVO_LOG_LIMITED(spdlog::level::info, "{} {} id={}, {}={}", command.getClassName(), structName, op.id,
                      remark ? "remark" : "name", text);
    if (library().isImageLibImportWindowOpen()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} {}: busy!", command.getClassName(), structName);
        answer(command, kBusy);
        return {};
    }
    // The library keeps the text in UTF-8: bytes with no GB2312 meaning
    // would be lost on their way there and gone after a restart.
    if (!raw.empty() && text.empty()) {
        CHostToArmBaseFrame::logRefusal(
            fmt::format("{} {}: the text is no GB2312: refused", command.getClassName(), structName));
        return command.answeredWith(kInvalid);
    }
    // Kept as the library keeps it: the text up to its first zero byte.
    uint8_t kept[kNameWidth] = {};
    std::memcpy(kept, raw.data(), raw.size());
    CImageLibInfo& lib = library();
    const int stored = remark ? lib.setImageLibImageRemark(op.id, kept, kNameWidth)
                              : lib.setImageLibImageName(op.id, kept, kNameWidth);
    if (!stored) {
        CHostToArmBaseFrame::logRefusal(
            fmt::format("{} {}: the library holds no image {}: refused", command.getClassName(), structName, op.id));
        return command.answeredWith(kInvalid);
    }
    if (remark)
        CArmToImageLibFrame::modifyImageRemarkInfo(op.id, text);
    else
        CArmToImageLibFrame::modifyImageName(op.id, text);
    uploadImageBlocks(command, {kImageInfo}, {op.id});
    return {};
}

}  // namespace

std::list<FrameWrapperPtr> imageLibImageRemark(CHostToArmBaseFrame& command) { return setImageText(command, true); }

std::list<FrameWrapperPtr> imageLibImageName(CHostToArmBaseFrame& command) { return setImageText(command, false); }

std::list<FrameWrapperPtr> imageLibDeleteImage(CHostToArmBaseFrame& command) {
    const auto head = command.copyPayload(8, 0);
    const uint32_t count = uint32_t(head[4]) | uint32_t(head[5]) << 8 | uint32_t(head[6]) << 16 | uint32_t(head[7]) << 24;
    ZELVO_LOG_LIMITED(spdlog::level::info, "{} SImageLibDeleteImage cnt={}", command.getClassName(), count);
    // The frame carries every id it counts (its row's list).
    if (library().isImageLibImportWindowOpen()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} SImageLibDeleteImage: busy!", command.getClassName());
        answer(command, kBusy);
        return {};
    }
    const auto raw = command.copyPayload(size_t(count) * 4, 8);
    CImageLibInfo& lib = library();
    std::vector<uint32_t> deleted;
    bool kept = false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t id = uint32_t(raw[4 * i]) | uint32_t(raw[4 * i + 1]) << 8 | uint32_t(raw[4 * i + 2]) << 16 |
                            uint32_t(raw[4 * i + 3]) << 24;
        // A thumbnail read waits for this picture: it stays, and its host
        // is told busy; sent again after the read, the delete removes it.
        if (lib.isImageLibImageReading(id)) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{} SImageLibDeleteImage: image {} is being read, kept (busy)",
                              command.getClassName(), id);
            kept = true;
            continue;
        }
        if (lib.deleteImageLibImageInfo(id)) deleted.push_back(id);
    }
    if (kept) answer(command, kBusy);
    if (deleted.empty()) return {};
    for (uint32_t id : deleted) CArmToImageLibFrame::deleteImage(id);
    for (COutputGroup* group : helper().getOutputGroups()) {
        if (!group) continue;
        SGroupLoss loss;
        loss.backgrounds = group->removeBackgroundsOfDeletedImages(deleted);
        loss.logos = group->removeLogosOfDeletedImages(deleted);
        loss.layers = group->invalidateLayersWithMissingResource() != 0;
        loss.presets = group->getPresetScenesUsingDeletedImages(deleted);
        reportGroupLoss(command, *group, loss);
    }
    CImageLibOpHandle::post(std::make_shared<CImageLibOpHandle>("updateImageLibStorageCapacity",
                                                                std::vector<uint8_t>{}, command.hostSerial(),
                                                                makeRequesterLink(command.frame())));
    command.uploadBlocks({kImageNum});
    return {};
}

std::list<FrameWrapperPtr> imageLibClear(CHostToArmBaseFrame& command) {
    ZELVO_LOG_LIMITED(spdlog::level::info, "{} SImageLibClear", command.getClassName());
    CImageLibInfo& lib = library();
    if (endStalledUpload()) command.uploadBlocks({kProcessorBasicInfo, kImportFile});
    // A clear empties the library an upload is adding to (and the counts its
    // job waits on): it waits for the upload's end.
    if (lib.isImageLibImporting()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} SImageLibClear: busy!", command.getClassName());
        answer(command, kBusy);
        return {};
    }
    if (lib.isImageLibReading()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} SImageLibClear: using!", command.getClassName());
        answer(command, kBusy);
        return {};
    }
    lib.resetImageLibInfo();
    const std::vector<uint32_t> none;
    for (COutputGroup* group : helper().getOutputGroups()) {
        if (!group) continue;
        SGroupLoss loss;
        loss.backgrounds = group->removeBackgroundsMissingFromImageLib(none);
        loss.logos = group->removeLogosMissingFromImageLib(none);
        loss.layers = group->invalidateLayersWithMissingResource() != 0;
        loss.presets = group->getPresetScenesWithMissingImages(none);
        reportGroupLoss(command, *group, loss);
    }
    CArmToImageLibFrame::clearImageLib();
    command.uploadBlocks({kImageNum});
    return {};
}

}  // namespace devicecmd
