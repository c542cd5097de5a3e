// Requests to the image-library application reach the connection registered
// as peer 15, framed and checksummed; without that peer nothing is sent.
#include <gtest/gtest.h>

#include <string>

#include "core/CLibevent.h"
#include "core/STcpClientContext.h"
#include "media/CArmToImageLibFrame.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MainLoopThread.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using zelvotest::Bytes;

namespace {

// Plays the image-library application as a TCP client of the main loop and compares the bytes that
// CArmToImageLibFrame requests put on the wire. The client first sends a registration frame whose
// first payload byte is its peer number, then waits until CLibevent finds a connection under that
// number. nextImageLibFrame picks one whole frame out of the stream, and textOf takes off its
// 8-byte header to leave the JSON. The second test needs no connection: it tries the size limit of
// the frame header.
Bytes registration(uint8_t peerId) {
    hostframes::Header h;
    h.mainType = 0x0082;
    h.subCmd = 0;
    h.checksum = false;
    return hostframes::frame(h, {peerId, 0, 0, 0, 0});
}

// Reads until an image-library frame arrives; its bytes.
Bytes nextImageLibFrame(zelvotest::TcpHostClient& peer) {
    // The buffer lives for one call, so bytes received behind the returned frame are dropped. Read
    // the frame of one request before sending the next.
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        const Bytes more = peer.receiveFor(20ms);
        got.insert(got.end(), more.begin(), more.end());
        // The frame need not start the buffer, so the search moves on byte by byte; the bound
        // keeps the length bytes at i + 3 and i + 4 inside it.
        for (size_t i = 0; i + 8 <= got.size(); ++i) {
            if (got[i] != 0x02 || got[i + 1] != 0x01 || got[i + 2] != 0) continue;
            const size_t length = got[i + 3] | (got[i + 4] << 8);
            // A frame whose end has not come yet is left in the buffer and found again, from the
            // front, after the next read.
            if (i + length <= got.size()) return Bytes(got.begin() + i, got.begin() + i + length);
        }
    }
    return {};
}

std::string textOf(const Bytes& frame) { return frame.size() > 8 ? std::string(frame.begin() + 8, frame.end()) : ""; }

}  // namespace

TEST(ImageLibClient, RequestsReachTheRegisteredPeerFramedAndChecksummed) {
    zelvotest::TempRoot root;
    zelvotest::MainLoopThread loop;
    zelvotest::LogCapture log;

    // Nobody registered: only the send line.
    CArmToImageLibFrame::queryImageLibInfo();
    EXPECT_TRUE(log.contains("CArmToImageLibFrame/queryImageLibInfo send!"));

    zelvotest::TcpHostClient peer(loop.tcpPort());
    ASSERT_TRUE(peer.send(registration(kTcpPeerImageLibrary)));
    ASSERT_EQ(peer.receive(36).size(), 36u);
    // The lookup is polled because the main loop runs on its own thread; a request made before the
    // peer is listed would go nowhere.
    ASSERT_TRUE(zelvotest::waitUntil(
        [] { return CLibevent::getInstance().getBevByClientType(kTcpPeerImageLibrary) != kNoTcpClient; }));

    CArmToImageLibFrame::queryImageLibInfo();
    const Bytes query = nextImageLibFrame(peer);
    // 8 header bytes and 56 of JSON make 64, the 0x40 in the length field below. A shorter answer
    // must stop here, as the next line takes 8 bytes from it.
    ASSERT_EQ(query.size(), 64u);
    EXPECT_EQ(Bytes(query.begin(), query.begin() + 8), zelvotest::hexBytes("02 01 00 40 00 00 00 9E"));
    EXPECT_EQ(textOf(query), R"({"commandType":"ImageLib","subCommand":"query_imageLib"})");

    struct Case {
        void (*send)();
        const char* text;
    };
    const Case cases[] = {
        {[] { CArmToImageLibFrame::queryImageInfo({}); },
         R"({"commandType":"ImageLib","data":{"imageIdList":[]},"subCommand":"query_imageInfo"})"},
        {[] { CArmToImageLibFrame::modifyImageRemarkInfo(7, "\xE5\xA4\xA7\xE5\x8E\x85"); },
         "{\"commandType\":\"ImageLib\",\"data\":{\"imageId\":7,\"remarks\":\"\xE5\xA4\xA7\xE5\x8E\x85\"},"
         "\"subCommand\":\"mod_imageRemarks\"}"},
        // Bytes that are no UTF-8 are replaced, never thrown on.
        {[] { CArmToImageLibFrame::modifyImageName(3, "a\xFF"); },
         "{\"commandType\":\"ImageLib\",\"data\":{\"imageId\":3,\"showName\":\"a\xEF\xBF\xBD\"},"
         "\"subCommand\":\"mod_imageShowName\"}"},
        {[] { CArmToImageLibFrame::exportImageLib(4, "true", ""); },
         R"({"commandType":"ImageLib","data":{"backupId":4,"isLocalBackup":"true","localBackupPath":""},"subCommand":"export_imageLibrary"})"},
    };
    for (const Case& c : cases) {
        c.send();
        const Bytes frame = nextImageLibFrame(peer);
        EXPECT_EQ(textOf(frame), c.text);
        uint8_t sum = 0;
        // Byte 7 holds the checksum itself and counts as 0. If no frame came, the sum is 0 and the
        // check below compares 0 with 0x80, so it fails.
        for (size_t i = 0; i < frame.size(); ++i) sum = static_cast<uint8_t>(sum + (i == 7 ? 0 : frame[i]));
        EXPECT_EQ(frame.size() > 7 ? frame[7] : 0, sum | 0x80);
    }

    // The peer goes: a request built afterwards goes nowhere and costs nothing.
    peer.close();
    ASSERT_TRUE(zelvotest::waitUntil(
        [] { return CLibevent::getInstance().getBevByClientType(kTcpPeerImageLibrary) == kNoTcpClient; }));
    zelvotest::LogCapture gone;
    CArmToImageLibFrame::importImageLib();
    EXPECT_TRUE(gone.contains("CArmToImageLibFrame/importImageLib send!"));
}

TEST(ImageLibClient, ALongListIsNotCutToFitTheLengthField) {
    // Ten digits per id and the commas between them come to 219,999 characters, far above the
    // 65,535 a two-byte length can hold.
    std::vector<uint32_t> ids(20000, 4000000000u);
    // Cut to 16 bits, 70000 would read as 4464, so the answer is no header at all rather than a
    // wrong one.
    EXPECT_TRUE(CArmToImageLibFrame::framingHeader(std::string(70000, 'x').data(), 70000).empty());
    EXPECT_EQ(CArmToImageLibFrame::framingHeader("{}", 2).size(), 1u);
    CArmToImageLibFrame::queryImageInfo(ids);  // refused, logged
}
