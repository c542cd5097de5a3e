#pragma once
// The service's side of the link to the image-library application: each
// request is one JSON object (keys in byte order, compact, raw UTF-8) behind
// an 8-byte header, sent to the connection that registered as peer 15. The
// connection is looked up when the frame is built and again when it is sent,
// so a peer that went away in between is never written to. No state; every
// operation may be called from any thread and reports nothing to its caller.
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "core/FrameWrapper.h"

class CArmToImageLibFrame {
public:
    // Frames longer than the 16-bit length field can tell are not sent.
    static constexpr size_t kMaxFrameSize = 0xFFFF;

    static void queryImageLibInfo();
    static void queryImageInfo(const std::vector<uint32_t>& imageIds);
    static void queryImageThumbnail(const std::vector<uint32_t>& imageIds);
    static void clearImageLib();
    static void deleteImage(uint32_t imageId);
    static void modifyImageName(uint32_t imageId, const std::string& showName);
    static void modifyImageRemarkInfo(uint32_t imageId, const std::string& remarks);
    static void addImages(const std::vector<std::string>& imageNames);
    static void exportImageLib(uint32_t backupId, const std::string& isLocalBackup, const std::string& localBackupPath);
    static void importImageLib();
    static void deleteImageLibBackUsage(uint32_t backupId);

    // One wrapper holding the framed text; empty when the text is too long.
    static std::list<FrameWrapperPtr> framingHeader(const char* text, size_t length);
    // 8-bit sum of the bytes with bit 7 set; 0x80 for no buffer or length < 0.
    static uint8_t calcChecksum(const uint8_t* buffer, int64_t length);
    static void sendFrames(const std::list<FrameWrapperPtr>& frames);
};
