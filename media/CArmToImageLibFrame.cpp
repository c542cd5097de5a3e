/*
 * Builds the JSON requests for the image library and hands them to the frame dispatcher. Each
 * public request names its subcommand and data and goes through sendRequest, which serialises the
 * message, has framingHeader wrap it and passes the result to sendFrames. A message that is too
 * long becomes an empty list, which sendFrames goes through without sending. Requests made without
 * a connected peer are dropped, not kept for later.
 */
#include "media/CArmToImageLibFrame.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "core/ApplicationParts.h"
#include "core/CFrameDispatcher.h"
#include "core/CLibevent.h"
#include "core/LogRateLimit.h"
#include "core/STcpClientContext.h"

namespace {

using Json = nlohmann::json;

constexpr size_t kHeaderSize = 8;

// A null `data` leaves the key out altogether, as clearImageLib does:
// {"commandType":"ImageLib","subCommand":"clear_imageLibrary"}. The log line at the end tells that
// the request was made, not that a frame went out.
void sendRequest(const char* logName, const std::string& subCommand, const Json* data) {
    Json message = Json::object();
    message["commandType"] = "ImageLib";
    message["subCommand"] = subCommand;
    if (data) message["data"] = *data;
    // Names come from hosts and the peer: invalid UTF-8 is replaced, never thrown on.
    const std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    CArmToImageLibFrame::sendFrames(CArmToImageLibFrame::framingHeader(text.data(), text.size()));
    ZELVO_LOG_LIMITED(spdlog::level::info, "CArmToImageLibFrame/{} send!", logName);
}

void sendWithData(const char* logName, const std::string& subCommand, const Json& data) {
    sendRequest(logName, subCommand, &data);
}

// Starting from an explicit array makes an empty id list serialise as [] and not as null.
Json idList(const std::vector<uint32_t>& ids) {
    Json list = Json::array();
    for (uint32_t id : ids) list.push_back(id);
    return list;
}

}  // namespace

// The sum wraps at 8 bits before bit 7 is set: 0xFF and 0x02 add up to 0x01, which gives 0x81. A
// length of 0 gives 0x80, the same as the error case.
uint8_t CArmToImageLibFrame::calcChecksum(const uint8_t* buffer, int64_t length) {
    if (!buffer || length < 0) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: param error", "calcChecksum");
        return 0x80;
    }
    uint8_t sum = 0;
    for (int64_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + buffer[i]);
    return static_cast<uint8_t>(sum | 0x80);
}

std::list<FrameWrapperPtr> CArmToImageLibFrame::framingHeader(const char* text, size_t length) {
    // The limit counts the header too, so the longest text that fits is 65527 bytes.
    const size_t total = kHeaderSize + length;
    if (total > kMaxFrameSize) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: message of {} bytes too long for one frame", "framingHeader", total);
        return {};
    }
    FrameWrapperPtr frame = makeFrameWrapper(true);
    frame->allocData(total);
    uint8_t* bytes = frame->bytes().data();
    if (length) std::memcpy(bytes + kHeaderSize, text, length);
    bytes[0] = 0x02;
    bytes[1] = 0x01;
    // The length goes low byte first and includes the header: a total of 300 (0x012C) is stored as
    // 0x2C, 0x01. The size check above keeps the high part within one byte.
    bytes[3] = static_cast<uint8_t>(total & 0xFF);
    bytes[4] = static_cast<uint8_t>(total >> 8);
    // Comes after the text and the other header fields, since the sum runs over all of them.
    bytes[7] = calcChecksum(bytes, static_cast<int64_t>(total));
    frame->channelType = FrameChannelType_ATH_LAN;
    frame->descriptor = 0;
    CLibevent::setTcpHandle(*frame, CLibevent::getInstance().getBevByClientType(kTcpPeerImageLibrary));
    frame->debug = "framingHeader";
    return {frame};
}

void CArmToImageLibFrame::sendFrames(const std::list<FrameWrapperPtr>& frames) {
    // The peer may have gone (or come back on a new connection) since the frames were built.
    const TcpClientHandle peer = CLibevent::getInstance().getBevByClientType(kTcpPeerImageLibrary);
    // Nothing is queued without a peer, and the dispatcher is asked for only once the application
    // exists.
    if (peer == kNoTcpClient || !isApplicationCreated()) return;
    CFrameDispatcher* dispatcher = getFrameDispatcher();
    if (!dispatcher) return;
    for (const FrameWrapperPtr& frame : frames) {
        if (!frame) continue;
        // Replaces the handle framingHeader stored, which may belong to a connection that has
        // closed since.
        CLibevent::setTcpHandle(*frame, peer);
        dispatcher->sendRawFrame(frame);
    }
}

void CArmToImageLibFrame::queryImageLibInfo() { sendRequest("queryImageLibInfo", "query_imageLib", nullptr); }

void CArmToImageLibFrame::queryImageInfo(const std::vector<uint32_t>& imageIds) {
    sendWithData("queryImageInfo", "query_imageInfo", Json{{"imageIdList", idList(imageIds)}});
}

void CArmToImageLibFrame::queryImageThumbnail(const std::vector<uint32_t>& imageIds) {
    sendWithData("queryImageThumbnail", "query_imageThumbnail", Json{{"imageIdList", idList(imageIds)}});
}

void CArmToImageLibFrame::clearImageLib() { sendRequest("clearImageLib", "clear_imageLibrary", nullptr); }

void CArmToImageLibFrame::deleteImage(uint32_t imageId) {
    // Image 7 is sent as {"commandType":"ImageLib","data":{"imageId":7},"subCommand":"del_image"}.
    sendWithData("deleteImage", "del_image", Json{{"imageId", imageId}});
}

void CArmToImageLibFrame::modifyImageName(uint32_t imageId, const std::string& showName) {
    sendWithData("modifyImageName", "mod_imageShowName", Json{{"imageId", imageId}, {"showName", showName}});
}

void CArmToImageLibFrame::modifyImageRemarkInfo(uint32_t imageId, const std::string& remarks) {
    sendWithData("modifyImageRemarkInfo", "mod_imageRemarks", Json{{"imageId", imageId}, {"remarks", remarks}});
}

void CArmToImageLibFrame::addImages(const std::vector<std::string>& imageNames) {
    // An explicit array, so that no names still gives an empty list in the message.
    Json names = Json::array();
    for (const auto& name : imageNames) names.push_back(name);
    sendWithData("addImages", "add_newImageList", Json{{"imageNameList", names}});
}

void CArmToImageLibFrame::exportImageLib(uint32_t backupId, const std::string& isLocalBackup,
                                         const std::string& localBackupPath) {
    // isLocalBackup is a string here and reaches the peer as a JSON string, not as a boolean.
    sendWithData("exportImageLib", "export_imageLibrary",
                 Json{{"backupId", backupId}, {"isLocalBackup", isLocalBackup}, {"localBackupPath", localBackupPath}});
}

void CArmToImageLibFrame::importImageLib() { sendRequest("importImageLib", "import_imageLibrary", nullptr); }

void CArmToImageLibFrame::deleteImageLibBackUsage(uint32_t backupId) {
    sendWithData("deleteImageLibBackUsage", "del_localBackup", Json{{"backupId", backupId}});
}
