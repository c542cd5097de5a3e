// A picture uploaded to the running service on a fresh PC root, as a host
// does it: the service stores and checks it, the image-library stand-in adds
// it and makes its thumbnails, and the host reads a thumbnail back in
// block-read parts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include "platform/ByteWriter.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/RunningService.h"
#include "tests/support/SampleInputs.h"
#include "tests/support/TestSupport.h"

using zelvotest::Bytes;
using namespace std::chrono_literals;

namespace {

constexpr const char* kOrigin = "/data/local/imageLibrary/origin";

uint32_t answerLe(const Bytes& b, size_t at, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width && at + i < b.size(); ++i) v |= uint32_t(b[at + i]) << (8 * i);
    return v;
}

void pngChunk(Bytes& out, const char* type, const Bytes& data) {
    zelvo::appendBe32(out, static_cast<uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    zelvo::appendBe32(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// An RGB PNG of width x height with a colour ramp.
Bytes pngFile(uint32_t width, uint32_t height) {
    Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    zelvo::appendBe32(ihdr, width);
    zelvo::appendBe32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    pngChunk(out, "IHDR", ihdr);
    Bytes raw;
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        for (uint32_t x = 0; x < width; ++x) raw.insert(raw.end(), {uint8_t(x * 4), uint8_t(y * 8), 128});
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(size);
    EXPECT_EQ(compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
    packed.resize(size);
    pngChunk(out, "IDAT", packed);
    pngChunk(out, "IEND", {});
    return out;
}

Bytes hostCommand(uint32_t code, const Bytes& payload, uint16_t serial, uint8_t flags = 0x04) {
    hostframes::Header h;
    h.mainType = static_cast<uint16_t>(code >> 8);
    h.subCmd = static_cast<uint8_t>(code);
    h.flags = flags;
    h.serial = serial;
    return hostframes::frame(h, payload);
}

Bytes notice(uint32_t fileLen, const std::string& name) {
    Bytes p(56, 0);
    p[8] = 1;
    zelvo::putLe32(p, 12, fileLen);
    std::memcpy(p.data() + 24, name.data(), std::min<size_t>(name.size(), 32));
    return p;
}

Bytes chunk(uint32_t offset, const Bytes& data, uint8_t last = 0) {
    Bytes p(16, 0);
    p[4] = last;
    zelvo::putLe32(p, 8, offset);
    zelvo::putLe32(p, 12, static_cast<uint32_t>(data.size()));
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// The host's incoming frames one by one, cut by the length at bytes 3-4
// (answers, block-read parts and active uploads alike).
class FrameReader {
public:
    explicit FrameReader(zelvotest::TcpHostClient& host) : m_host(host) {}

    // The next frame, or empty after `timeout`.
    Bytes next(std::chrono::milliseconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (m_pending.size() >= 5) {
                const size_t length = answerLe(m_pending, 3, 2);
                if (length < 5) {
                    m_pending.clear();
                } else if (m_pending.size() >= length) {
                    Bytes frame(m_pending.begin(), m_pending.begin() + length);
                    m_pending.erase(m_pending.begin(), m_pending.begin() + length);
                    return frame;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) return {};
            const Bytes more = m_host.receiveFor(20ms);
            m_pending.insert(m_pending.end(), more.begin(), more.end());
        }
    }

private:
    zelvotest::TcpHostClient& m_host;
    Bytes m_pending;
};

// A block as a block read shows it (the answer after its 8-byte header);
// empty when none comes.
Bytes readBlock(zelvotest::TcpHostClient& host, FrameReader& frames, uint16_t code) {
    Bytes payload(26, 0);
    payload[6] = static_cast<uint8_t>(code);
    payload[7] = static_cast<uint8_t>(code >> 8);
    host.send(hostCommand(0x000100, payload, 0x0707, 0));
    for (Bytes f = frames.next(); !f.empty(); f = frames.next())
        if (f.size() >= 8 + 16 && f[0] == 0xF1 && answerLe(f, 8 + 4, 2) == code) return Bytes(f.begin() + 8, f.end());
    return {};
}

// The import record of block 0x78: operation type, then result and progress
// of the transfer and of the processing.
struct SImport {
    uint32_t type = 0, transferResult = 0, transferProgress = 0, processResult = 0, processProgress = 0;
    bool operator==(const SImport&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SImport& r) {
    return out << "type " << r.type << ", transfer (" << r.transferResult << ", " << r.transferProgress
               << "), processing (" << r.processResult << ", " << r.processProgress << ")";
}

SImport importRecord(zelvotest::TcpHostClient& host, FrameReader& frames) {
    const Bytes block = readBlock(host, frames, 0x78);
    if (block.size() < 33) return {};
    return {block[20], answerLe(block, 21, 2), answerLe(block, 23, 2), answerLe(block, 29, 2),
            answerLe(block, 31, 2)};
}

// Uploads `file` in 1000-byte chunks and a final frame with `crc`, after its
// notice unless that was sent already (and the file up to `from` with it);
// the import record once it ended (or as last seen).
SImport upload(zelvotest::TcpHostClient& host, FrameReader& frames, const std::string& name, const Bytes& file,
               uint32_t crc, bool noticeSent = false, size_t from = 0) {
    if (!noticeSent) host.send(hostCommand(0x001d01, notice(static_cast<uint32_t>(file.size()), name), 0x0501, 0));
    for (size_t at = from; at < file.size(); at += 1000) {
        const Bytes piece(file.begin() + at, file.begin() + std::min(file.size(), at + 1000));
        host.send(hostCommand(0x001d02, chunk(static_cast<uint32_t>(at), piece), 0x0502, 0));
    }
    Bytes crcBytes(4);
    zelvo::putLe32(crcBytes, 0, crc);
    host.send(hostCommand(0x001d02, chunk(0, crcBytes, 1), 0x0503, 0));
    SImport seen;
    zelvotest::waitUntil(
        [&] {
            seen = importRecord(host, frames);
            return seen.processProgress == 10000 && seen.processResult != 255;
        },
        120s);
    return seen;
}

// The result of the immediate answer to an upload notice; -1 when none came.
int noticeAnswer(zelvotest::TcpHostClient& host, uint32_t fileLen, const std::string& name) {
    const Bytes command = hostCommand(0x001d01, notice(fileLen, name), 0x0601);
    const Bytes answer = zelvotest::immediateAnswerTo(zelvotest::exchange(host, command), command);
    return answer.size() > 20 ? answer[20] : -1;
}

Bytes fileBytes(const std::string& path) {
    const std::string s = zelvotest::readFile(path);
    return Bytes(s.begin(), s.end());
}

// A host's read of image `id`'s thumbnail of type 2 (block 0x0cb1).
Bytes thumbnailRead(uint32_t id, uint16_t serial) {
    Bytes request(30, 0);
    request[6] = 0xB1;
    request[7] = 0x0C;
    request[25] = 2;
    zelvo::putLe32(request, 26, id);
    return hostCommand(0x000100, request, serial, 0);
}

// Adds the answer part `frame` of the thumbnail read `serial` to `record`,
// the parts in order; true once the last is in.
bool addThumbnailPart(const Bytes& frame, uint16_t serial, Bytes& record, size_t& parts) {
    if (frame.size() < 26 || frame[0] != 0xF9 || frame[1] != 0x00 || frame[2] != 0x01 || answerLe(frame, 16, 2) != serial)
        return false;
    EXPECT_EQ(answerLe(frame, 14, 2), parts) << "parts in order";
    const size_t expected = answerLe(frame, 12, 2);
    record.insert(record.end(), frame.begin() + 26, frame.end());
    if (++parts < expected) return false;
    EXPECT_EQ(answerLe(frame, 8, 4), record.size() + 26 * parts);
    return true;
}

// The thumbnail record a read brings on a TCP host, whole; empty when it
// does not come within `timeout`.
Bytes thumbnailOverTcp(zelvotest::TcpHostClient& host, FrameReader& frames, uint32_t id, uint16_t serial,
                       std::chrono::milliseconds timeout = 30s) {
    host.send(thumbnailRead(id, serial));
    Bytes record;
    size_t parts = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const Bytes f = frames.next(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (addThumbnailPart(f, serial, record, parts)) return record;
    }
    return {};
}

// The same asked by a UDP host of the service's UDP port.
Bytes thumbnailOverUdp(zelvotest::UdpHostClient& host, int port, uint32_t id, uint16_t serial,
                       std::chrono::milliseconds timeout = 30s) {
    host.sendTo(port, thumbnailRead(id, serial));
    Bytes record;
    size_t parts = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
        if (addThumbnailPart(host.receive(100ms), serial, record, parts)) return record;
    return {};
}

// The result of the immediate answer to `command` over UDP; -1 when none came.
int udpAnswer(zelvotest::UdpHostClient& host, int port, const Bytes& command) {
    const Bytes answer = zelvotest::immediateAnswerTo(zelvotest::exchange(host, port, command), command);
    return answer.size() > 20 ? answer[20] : -1;
}

// The running service once its image library is ready.
class ImageLibUploadService : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.ready());
        ASSERT_TRUE(service.zelvo.waitForOutput("CImageLibOpHandle updateImageLib run!"));
    }
    zelvotest::RunningService service;
};

}  // namespace

TEST_F(ImageLibUploadService, AFailedUploadKeepsThePictureOfItsNameAndCmykOrBombPicturesAreHandled) {
    zelvotest::TcpHostClient host = service.registeredHost();
    FrameReader frames(host);
    const std::string origin = service.root.at(kOrigin);

    const Bytes png = pngFile(64, 32);
    const SImport added{12, 0, 10000, 0, 10000};
    ASSERT_EQ(upload(host, frames, "pic.png", png, zelvotest::zlibCrc(png)), added) << service.zelvo.output();
    // The same name again with a wrong CRC: refused, the stored picture as it was.
    const Bytes other = pngFile(48, 48);
    const SImport refused{12, 2, 10000, 2, 10000};
    EXPECT_EQ(upload(host, frames, "pic.png", other, zelvotest::zlibCrc(other) ^ 1), refused);
    EXPECT_EQ(fileBytes(origin + "/pic.png"), png);

    // A CMYK JPEG is taken like any other picture.
    const std::string scratch = service.root.path() + "/cmyk.jpg";
    zelvotest::SJpegSample cmyk;
    cmyk.space = JCS_CMYK;
    ASSERT_TRUE(zelvotest::writeJpegSample(scratch, 40, 30, Bytes(40 * 30 * 4, 200), cmyk));
    const Bytes cmykFile = fileBytes(scratch);
    EXPECT_EQ(upload(host, frames, "cmyk.jpg", cmykFile, zelvotest::zlibCrc(cmykFile)), added)
        << service.zelvo.output();

    // A few hundred bytes whose header says 12000 x 12000, progressive, in
    // place of the first picture: the application refuses it (reason 1), the
    // picture of that name is back as it was and the library goes on.
    zelvotest::SJpegSample progressive;
    progressive.progressive = true;
    ASSERT_TRUE(zelvotest::writeJpegSample(scratch, 16, 16, Bytes(16 * 16 * 3, 90), progressive));
    const Bytes bomb = zelvotest::withHeaderSize(fileBytes(scratch), 12000, 12000);
    ASSERT_LT(bomb.size(), 1000u);
    const SImport notAdded{12, 0, 10000, 1, 10000};
    EXPECT_EQ(upload(host, frames, "pic.png", bomb, zelvotest::zlibCrc(bomb)), notAdded);
    EXPECT_EQ(fileBytes(origin + "/pic.png"), png);
    EXPECT_EQ(upload(host, frames, "again.png", other, zelvotest::zlibCrc(other)), added);
    const Bytes ids = readBlock(host, frames, 0xab1);
    ASSERT_GE(ids.size(), 16u);
    EXPECT_EQ(answerLe(ids, 12, 4), 3u) << "pic.png, cmyk.jpg and again.png";

    // pic.png (id 1) sent again, whole and good: it replaces the picture of
    // its name under its id, its record and thumbnails those of the new file.
    const std::string thumbnail = service.root.at("/data/local/imageLibrary/thumbnail/1_large.jpg");
    const std::string oldThumbnail = zelvotest::readFile(thumbnail);
    ASSERT_FALSE(oldThumbnail.empty());
    const Bytes wide = pngFile(100, 20);
    EXPECT_EQ(upload(host, frames, "pic.png", wide, zelvotest::zlibCrc(wide)), added) << service.zelvo.output();
    EXPECT_EQ(answerLe(readBlock(host, frames, 0xab1), 12, 4), 3u) << "no second entry of pic.png";
    Bytes infoRequest(30, 0);
    infoRequest[6] = 0xB1;
    infoRequest[7] = 0x0B;
    zelvo::putLe32(infoRequest, 22, 1);
    zelvo::putLe32(infoRequest, 26, 1);
    host.send(hostCommand(0x000100, infoRequest, 0x0708, 0));
    Bytes info;
    for (Bytes f = frames.next(); !f.empty(); f = frames.next())
        if (f.size() >= 8 + 52 && f[0] == 0xF1 && answerLe(f, 8 + 4, 2) == 0xbb1) {
            info.assign(f.begin() + 8, f.end());
            break;
        }
    ASSERT_GE(info.size(), 52u);
    EXPECT_EQ(answerLe(info, 32 + 4, 4), 1u);
    EXPECT_EQ(answerLe(info, 32 + 12, 2), 100u);
    EXPECT_EQ(answerLe(info, 32 + 14, 2), 20u);
    EXPECT_EQ(answerLe(info, 32 + 16, 4), wide.size());
    EXPECT_NE(zelvotest::readFile(thumbnail), oldThumbnail) << "the thumbnail of the new picture";
}

TEST_F(ImageLibUploadService, AnUploadWhoseConnectionEndsFreesTheLibraryForTheNextHost) {
    const Bytes png = pngFile(64, 32);
    {
        zelvotest::TcpHostClient first = service.registeredHost();
        ASSERT_EQ(noticeAnswer(first, static_cast<uint32_t>(png.size()), "left.png"), 0);
        const Bytes piece(png.begin(), png.begin() + long(png.size() / 2));
        zelvotest::exchange(first, hostCommand(0x001d02, chunk(0, piece), 0x0602));
        zelvotest::TcpHostClient other = service.registeredHost();
        EXPECT_EQ(noticeAnswer(other, 100, "other.png"), 13) << "busy while the first host uploads";
    }
    // The first host is gone: the next notice is taken long before the
    // import time-out (30 s) would have ended the upload.
    zelvotest::TcpHostClient next = service.registeredHost();
    FrameReader frames(next);
    int result = -1;
    const auto size = static_cast<uint32_t>(png.size());
    ASSERT_TRUE(zelvotest::waitUntil([&] { return (result = noticeAnswer(next, size, "next.png")) == 0; }, 60s))
        << "last answer " << result << "\n" << service.zelvo.output();
    EXPECT_TRUE(service.zelvo.output().find("upload dropped") != std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(service.root.at(kOrigin) + "/left.png"));
    // And the upload of the next host goes through.
    const SImport added{12, 0, 10000, 0, 10000};
    EXPECT_EQ(upload(next, frames, "next.png", png, zelvotest::zlibCrc(png), true), added) << service.zelvo.output();
}

TEST_F(ImageLibUploadService, APictureUploadedIsStoredAddedAndItsThumbnailReadBack) {
    zelvotest::TcpHostClient host = service.registeredHost();
    FrameReader frames(host);

    const Bytes png = pngFile(64, 32);
    const SImport added{12, 0, 10000, 0, 10000};
    EXPECT_EQ(upload(host, frames, "pic.png", png, zelvotest::zlibCrc(png)), added) << service.zelvo.output();
    const std::string path = service.root.at(kOrigin) + "/pic.png";
    const std::string stored = zelvotest::readFile(path);
    EXPECT_EQ(Bytes(stored.begin(), stored.end()), png);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u) << "no execute bit";
    EXPECT_EQ(st.st_mode & 0002, 0u) << "not world-writable";
    // The host's list of the library: the new picture, id 1 on a fresh root.
    const Bytes ids = readBlock(host, frames, 0xab1);
    ASSERT_EQ(ids.size(), 40u) << service.zelvo.output();
    EXPECT_EQ(answerLe(ids, 12, 4), 1u) << "one picture";
    EXPECT_EQ(answerLe(ids, 36, 4), 1u);

    // The thumbnail of the new picture (id 1 on a fresh root), type 2.
    const Bytes record = thumbnailOverTcp(host, frames, 1, 0x4242);
    ASSERT_GT(record.size(), 92u) << service.zelvo.output();
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 6), zelvotest::hexBytes("AB AB AB AB B1 0C"));
    EXPECT_EQ(answerLe(record, 12, 4), 1u);
    EXPECT_EQ(answerLe(record, 8, 4), record.size() - 88);
    EXPECT_EQ(record[88], 0xFF) << "JPEG data from 88";
    EXPECT_EQ(record[89], 0xD8);

    // A wrong CRC: processing (2, 10000) and no file.
    const SImport refused{12, 2, 10000, 2, 10000};
    EXPECT_EQ(upload(host, frames, "bad.png", png, zelvotest::zlibCrc(png) ^ 0x5A), refused);
    EXPECT_FALSE(std::filesystem::exists(service.root.at(kOrigin) + "/bad.png"));
}

namespace {

// Uploads and other hosts' reads and commands at the same time, on a service
// of their own each.
class ImageLibUploadTurns : public ImageLibUploadService {
protected:
    void SetUp() override {
        ImageLibUploadService::SetUp();
        udpPort = zelvotest::udpPortOf(service.zelvo);
        ASSERT_GT(udpPort, 0);
    }

    // Another host reads thumbnail `id` over TCP and over UDP: both answered whole.
    void expectThumbnailsRead(uint32_t id, const std::string& when) {
        EXPECT_GT(thumbnailOverTcp(reader, readerFrames, id, ++serial).size(), 88u) << "TCP, " << when;
        EXPECT_GT(thumbnailOverUdp(udpReader, udpPort, id, ++serial).size(), 88u) << "UDP, " << when;
    }

    int udpPort = -1;
    zelvotest::TcpHostClient reader = service.registeredHost();
    FrameReader readerFrames{reader};
    zelvotest::UdpHostClient udpReader;
    uint16_t serial = 0x4000;
};

Bytes pieceOf(const Bytes& file, size_t at, size_t length) {
    return Bytes(file.begin() + long(at), file.begin() + long(std::min(file.size(), at + length)));
}

}  // namespace

// Thumbnail reads (block 0x0cb1) read pictures the library holds, an upload a
// file it does not hold yet: another host's reads are answered while a UDP
// host keeps sending notices and all through a TCP upload of more than 30 s,
// and none of them ends the upload.
TEST_F(ImageLibUploadTurns, OtherHostsThumbnailReadsAreAnsweredThroughUploadsAndEndNone) {
    zelvotest::TcpHostClient host = service.registeredHost();
    FrameReader frames(host);
    const SImport added{12, 0, 10000, 0, 10000};
    const Bytes first = pngFile(64, 32);
    ASSERT_EQ(upload(host, frames, "first.png", first, zelvotest::zlibCrc(first)), added) << service.zelvo.output();

    // A UDP host that sends a notice again and again (each its own upload anew).
    zelvotest::UdpHostClient udpHost;
    const Bytes second = pngFile(80, 40);
    const Bytes secondNotice = hostCommand(0x001d01, notice(static_cast<uint32_t>(second.size()), "second.png"), 0x0601);
    for (int round = 0; round < 4; ++round) {
        const int result = udpAnswer(udpHost, udpPort, secondNotice);
        EXPECT_TRUE(result == 0 || result == 13) << "within 30 ms of its last one it waits: " << result;
        expectThumbnailsRead(1, "while a UDP host keeps sending notices");
    }
    // It then uploads the picture over UDP, and it is added.
    ASSERT_TRUE(zelvotest::waitUntil([&] { return udpAnswer(udpHost, udpPort, secondNotice) == 0; }, 30s));
    for (size_t at = 0; at < second.size(); at += 1000)
        udpHost.sendTo(udpPort, hostCommand(0x001d02, chunk(static_cast<uint32_t>(at), pieceOf(second, at, 1000)), 0x0602, 0));
    Bytes crcBytes(4);
    zelvo::putLe32(crcBytes, 0, zelvotest::zlibCrc(second));
    udpHost.sendTo(udpPort, hostCommand(0x001d02, chunk(0, crcBytes, 1), 0x0603, 0));
    SImport seen;
    EXPECT_TRUE(zelvotest::waitUntil([&] { return (seen = importRecord(host, frames)) == added; }, 120s)) << seen;

    // A TCP host's upload that lasts more than 30 s, its pieces coming slowly,
    // while another host reads thumbnails all along.
    const Bytes third = pngFile(160, 90);
    ASSERT_GT(third.size(), 3000u);
    zelvotest::TcpHostClient uploader = service.registeredHost();
    FrameReader uploaderFrames(uploader);
    ASSERT_EQ(noticeAnswer(uploader, static_cast<uint32_t>(third.size()), "third.png"), 0);
    const auto noticed = std::chrono::steady_clock::now();
    const size_t piece = third.size() / 8 + 1;
    size_t at = 0;
    do {
        uploader.send(hostCommand(0x001d02, chunk(static_cast<uint32_t>(at), pieceOf(third, at, piece)), 0x0602, 0));
        at += piece;
        expectThumbnailsRead(1, "during an upload");
        std::this_thread::sleep_for(4s);
    } while (at + piece < third.size() && std::chrono::steady_clock::now() - noticed < 31s);
    // Past the old 30 s time-out: still read beside the upload, which goes on.
    std::this_thread::sleep_until(noticed + 31s);
    expectThumbnailsRead(1, "more than 30 s into an upload");
    expectThumbnailsRead(2, "more than 30 s into an upload");
    EXPECT_EQ(upload(uploader, uploaderFrames, "third.png", third, zelvotest::zlibCrc(third), true, at), added)
        << service.zelvo.output();
    EXPECT_EQ(fileBytes(service.root.at(kOrigin) + "/third.png"), third);
    expectThumbnailsRead(3, "after the upload");
}

// An upload whose host goes quiet (over UDP no connection ends) while
// another host waits holds the library no longer than 3 s of silence: its
// record then reads that it ended, never "running" for good, and the waiting
// host's upload goes through. That host's notice itself waits: it does not
// end the upload.
TEST_F(ImageLibUploadTurns, AStalledUploadEndsWithItsRecordFinalAndFreesTheLibrary) {
    zelvotest::TcpHostClient host = service.registeredHost();
    FrameReader frames(host);
    const Bytes png = pngFile(64, 32);
    const auto size = static_cast<uint32_t>(png.size());
    zelvotest::UdpHostClient quiet;
    ASSERT_EQ(udpAnswer(quiet, udpPort, hostCommand(0x001d01, notice(size, "quiet.png"), 0x0601)), 0);
    const Bytes half = pieceOf(png, 0, png.size() / 2);
    quiet.sendTo(udpPort, hostCommand(0x001d02, chunk(0, half), 0x0602, 0));
    const uint32_t progress = uint32_t(half.size() * 60 / png.size()) * 100;
    SImport seen;
    ASSERT_TRUE(zelvotest::waitUntil([&] { return (seen = importRecord(host, frames)).transferProgress == progress; }))
        << seen;
    EXPECT_EQ(noticeAnswer(host, size, "next.png"), 13) << "another host's upload under way";

    const SImport ended{12, 10, progress, 10, 10000};
    EXPECT_TRUE(zelvotest::waitUntil([&] { return (seen = importRecord(host, frames)) == ended; }, 120s))
        << seen << "\n" << service.zelvo.output();
    EXPECT_TRUE(service.zelvo.output().find("nothing received for 3 s while another host waits") != std::string::npos);
    EXPECT_TRUE(zelvotest::noDeviceJobBusy(readBlock(host, frames, 0x60))) << "busy flag 23 cleared";
    EXPECT_EQ(udpAnswer(quiet, udpPort, hostCommand(0x001d02, chunk(static_cast<uint32_t>(half.size()),
                                                                   pieceOf(png, half.size(), png.size())),
                                                     0x0603)),
              10)
        << "the quiet host's late piece";
    EXPECT_FALSE(std::filesystem::exists(service.root.at(kOrigin) + "/quiet.png"));
    const SImport added{12, 0, 10000, 0, 10000};
    EXPECT_EQ(upload(host, frames, "next.png", png, zelvotest::zlibCrc(png)), added) << service.zelvo.output();
}
