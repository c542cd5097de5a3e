// The image-library commands as a host sends them over TCP, with the
// image-library application played by a second connection registered as
// peer 15: import notices and chunks, remarks, deletes and clears, what the
// application is asked, what is queued for the hosts and what the block read
// of the library then says.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/ByteWriter.h"
#include "core/ApplicationParts.h"
#include "core/Backlog.h"
#include "core/CLibevent.h"
#include "core/CWorkerManager.h"
#include "core/ModelLock.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CImageLibInfo.h"
#include "device/COGOsdInfo.h"
#include "device/COutputGroup.h"
#include "media/CImageLibOpHandle.h"
#include "platform/DeviceRoot.h"
#include "service/ModelServicesImpl.h"
#include "commands/device/DeviceCommands.h"
#include "tests/commands/device/DeviceLoop.h"
#include "tests/support/BlockSnapshot.h"
#include "tests/support/LogCapture.h"

using namespace devicetest;
using namespace std::chrono_literals;
using zelvotest::hexBytes;

namespace {

constexpr uint16_t kSerial = 0x0302;
constexpr uint8_t kTransferFailed = 10;

CImageLibInfo& lib() { return helper().getProcessorParam().getImageLibInfo(); }

// A command that asks for the immediate answer.
Bytes asking(uint32_t code, const Bytes& payload) {
    hostframes::Header h;
    h.mainType = static_cast<uint16_t>(code >> 8);
    h.subCmd = static_cast<uint8_t>(code);
    h.flags = 0x04;
    h.serial = kSerial;
    return hostframes::frame(h, payload);
}

Bytes notice(uint32_t fileLen, const std::string& name) {
    Bytes p(56, 0);
    p[8] = 1;
    zelvo::putLe32(p, 12, fileLen);
    std::memcpy(p.data() + 24, name.data(), std::min<size_t>(name.size(), 32));
    return p;
}

// A chunk head (update flag, offset, declared length) and the data carried.
Bytes chunk(uint32_t offset, uint32_t dataLen, const Bytes& data, uint8_t update = 0) {
    Bytes p(16, 0);
    p[4] = update;
    zelvo::putLe32(p, 8, offset);
    zelvo::putLe32(p, 12, dataLen);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

Bytes withId(uint32_t id, const std::string& text) {
    Bytes p(40, 0);
    zelvo::putLe32(p, 4, id);
    std::memcpy(p.data() + 8, text.data(), std::min<size_t>(text.size(), 32));
    return p;
}

Bytes ids(const std::vector<uint32_t>& list, uint32_t count) {
    Bytes p(8, 0);
    zelvo::putLe32(p, 4, count);
    for (uint32_t id : list) {
        p.resize(p.size() + 4);
        zelvo::putLe32(p, p.size() - 4, id);
    }
    return p;
}

uint16_t resultOf(const Bytes& answer) {
    return answer.size() == 36 ? static_cast<uint16_t>(answer[20] | (answer[21] << 8)) : 0xFFFF;
}

// The block in a block-read answer, from its marker on.
Bytes blockIn(const Bytes& answer) {
    const Bytes marker = {0xAB, 0xAB, 0xAB, 0xAB};
    auto it = std::search(answer.begin(), answer.end(), marker.begin(), marker.end());
    return Bytes(it, answer.end());
}

Bytes libraryBlockRead(uint16_t code) {
    hostframes::Header h;
    h.mainType = 0x0001;
    h.subCmd = 0x00;
    h.flags = 0x04;
    Bytes payload(26, 0);
    payload[6] = static_cast<uint8_t>(code);
    payload[7] = static_cast<uint8_t>(code >> 8);
    return hostframes::frame(h, payload);
}

uint32_t u32At(const Bytes& b, size_t at) {
    return b.size() < at + 4 ? 0xFFFFFFFF : uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                                                uint32_t(b[at + 3]) << 24;
}

// The answer to a notice of 1,000 bytes named `name` from `host`.
uint16_t noticeFrom(zelvotest::TcpHostClient& host, const std::string& name) {
    return resultOf(zelvotest::exchange(host, asking(0x001d01, notice(1000, name))));
}

bool uploading() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return lib().isImageLibImporting();
}

bool aTcpHostWaits() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return lib().hasTcpImportWaiters();
}

// A host as the turn between uploading hosts knows it: a TCP connection, or
// a UDP address and port, from its own loopback address.
class Uploader {
public:
    Uploader(int tcpPort, int udpPort, bool udp, const std::string& from) : m_udpPort(udpPort) {
        if (udp)
            m_udp = std::make_unique<zelvotest::UdpHostClient>(from);
        else
            EXPECT_TRUE(m_tcp.connect(tcpPort, "", from));
    }
    // The answer to its notice of 1,000 bytes named `name`.
    uint16_t ask(const std::string& name) { return resultOf(send(asking(0x001d01, notice(1000, name)))); }
    // Sends its whole file with a CRC that does not match: its upload ends
    // by its check, as a host's upload that went wrong on the way does.
    void sendFileThatFailsItsCheck() {
        send(command(0x001d02, chunk(0, 1000, Bytes(1000, 0x5A))));
        send(command(0x001d02, chunk(0, 4, {1, 2, 3, 4}, 1)));
    }
    void sendPiece(uint32_t offset, const Bytes& data) {
        send(command(0x001d02, chunk(offset, static_cast<uint32_t>(data.size()), data)));
    }
    void close() { m_tcp.close(); }

private:
    Bytes send(const Bytes& frame) {
        const Bytes got = m_udp ? zelvotest::exchange(*m_udp, m_udpPort, frame) : zelvotest::exchange(m_tcp, frame);
        return zelvotest::immediateAnswerTo(got, frame);
    }
    zelvotest::TcpHostClient m_tcp;
    std::unique_ptr<zelvotest::UdpHostClient> m_udp;
    int m_udpPort;
};

// A block read of image `id`'s thumbnail (block 0x0cb1, first kind).
Bytes thumbnailRead(uint32_t id, uint8_t flags = 0) {
    hostframes::Header h;
    h.mainType = 0x0001;
    h.subCmd = 0x00;
    h.flags = flags;
    Bytes request(30, 0);
    request[6] = 0xb1;
    request[7] = 0x0c;
    zelvo::putLe32(request, 18 + 8, id);
    return hostframes::frame(h, request);
}

// The thumbnail records in a stream of answer frames (F9 00 01, length at
// 3-4, the piece from byte 26), joined: the pieces of one answer in turn.
Bytes thumbnailRecordsIn(const Bytes& stream) {
    Bytes record;
    for (size_t i = 0; i + 26 <= stream.size();) {
        const size_t length = stream[i + 3] | (stream[i + 4] << 8);
        if (stream[i] != 0xF9 || stream[i + 1] != 0 || stream[i + 2] != 1 || length < 26 || i + length > stream.size()) {
            ++i;
            continue;
        }
        record.insert(record.end(), stream.begin() + i + 26, stream.begin() + i + length);
        i += length;
    }
    return record;
}

// A thumbnail file of `size` bytes; no byte of it starts a frame.
std::string thumbnailBytes(size_t size) {
    std::string file(size, 0);
    for (size_t i = 0; i < size; ++i) file[i] = static_cast<char>('a' + i % 26);
    return file;
}

// The model services' steady clock, still for the case and moved on by hand:
// an upload's window (30,000 µs) is shorter than an exchange on a loaded machine.
class ImportClock : public ModelServicesImpl {
public:
    ImportClock() : m_previous(setModelServices(this)) {}
    ~ImportClock() override { setModelServices(m_previous); }
    ImportClock(const ImportClock&) = delete;
    ImportClock& operator=(const ImportClock&) = delete;
    int64_t steadyNanos() override { return m_ns.load(); }
    void advance(std::chrono::microseconds by) { m_ns += by.count() * 1000; }

private:
    std::atomic<int64_t> m_ns{ModelServicesImpl::steadyNanos()};
    IModelServices* m_previous;
};

// The worker pool's threads held until let go: the jobs posted meanwhile
// wait behind the holding ones for their turn.
class PoolHold {
public:
    PoolHold() {
        for (size_t i = 0; i < CWorkerManager::kPoolThreads; ++i)
            EXPECT_TRUE(getWorkerManager()->run(std::make_shared<CTaskEvent>(EWorkerEventType_HostCommand, [s = m_state] {
                std::unique_lock<std::mutex> lock(s->mutex);
                ++s->holding;
                s->changed.notify_all();
                s->changed.wait(lock, [&] { return s->letGo; });
            })));
        // Some thread may be busy with a long job of the service's own.
        std::unique_lock<std::mutex> lock(m_state->mutex);
        EXPECT_TRUE(m_state->changed.wait_for(lock, 60s, [&] { return m_state->holding > 0; }));
    }
    ~PoolHold() { letGo(); }
    PoolHold(const PoolHold&) = delete;
    PoolHold& operator=(const PoolHold&) = delete;

    // Lets go and waits until the jobs that waited have run: as many jobs as
    // threads were held, posted behind them, all run at once.
    void letGoAndDrain() {
        const size_t held = letGo();
        auto after = std::make_shared<SState>();
        for (size_t i = 0; i < held; ++i)
            EXPECT_TRUE(getWorkerManager()->run(std::make_shared<CTaskEvent>(EWorkerEventType_HostCommand, [after, held] {
                std::unique_lock<std::mutex> lock(after->mutex);
                ++after->holding;
                after->changed.notify_all();
                after->changed.wait_for(lock, 60s, [&] { return after->holding >= held; });
            })));
        std::unique_lock<std::mutex> lock(after->mutex);
        EXPECT_TRUE(after->changed.wait_for(lock, 60s, [&] { return after->holding >= held; }));
    }

private:
    size_t letGo() {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->letGo = true;
        m_state->changed.notify_all();
        return m_state->holding;
    }
    struct SState {
        std::mutex mutex;
        std::condition_variable changed;
        size_t holding = 0;
        bool letGo = false;
    };
    std::shared_ptr<SState> m_state = std::make_shared<SState>();
};

// The image-library application: registered as peer 15, it reads the
// service's requests and answers them with replies behind command 010100.
class LibraryPeer {
public:
    explicit LibraryPeer(int port) : m_tcp(port) {
        hostframes::Header h;
        h.mainType = 0x0082;
        h.subCmd = 0;
        h.flags = 0;
        h.checksum = false;
        EXPECT_TRUE(m_tcp.send(hostframes::frame(h, {15, 0, 0, 0, 0})));
    }

    // The next request (its JSON), or null when none comes.
    nlohmann::json nextRequest() {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (size_t i = 0; i + 8 <= m_pending.size(); ++i) {
                if (m_pending[i] != 0x02 || m_pending[i + 1] != 0x01 || m_pending[i + 2] != 0) continue;
                const size_t length = m_pending[i + 3] | (m_pending[i + 4] << 8);
                if (length < 8 || i + length > m_pending.size()) continue;
                const std::string text(m_pending.begin() + i + 8, m_pending.begin() + i + length);
                m_pending.erase(m_pending.begin(), m_pending.begin() + i + length);
                return nlohmann::json::parse(text, nullptr, false);
            }
            const Bytes more = m_tcp.receiveFor(20ms);
            m_pending.insert(m_pending.end(), more.begin(), more.end());
        }
        return nullptr;
    }

    void answer(const std::string& subCommand, const nlohmann::json& data) { sendReply(m_tcp, subCommand, data); }

    static constexpr const char* kOriginDir = "/data/local/imageLibrary/origin";
    static constexpr const char* kThumbnailDir = "/data/local/imageLibrary/thumbnail";
    struct SImage {
        uint32_t id;
        std::string fileName;
        std::string thumbnail;  // none when empty
    };
    // Answers the queries the service makes of a newly registered
    // application, in their order: the library (its folders and `images`),
    // then the records and thumbnails of the images; back once the service
    // has its mirror of the library (the run line in `log`).
    void answerRegistration(zelvotest::LogCapture& log, const std::vector<SImage>& images) {
        ASSERT_EQ(nextRequest().value("subCommand", ""), "query_imageLib");
        nlohmann::json ids = nlohmann::json::array();
        nlohmann::json records = nlohmann::json::array();
        nlohmann::json thumbnails = nlohmann::json::array();
        for (const SImage& image : images) {
            ids.push_back(image.id);
            records.push_back({{"imageId", image.id}, {"imageFileName", image.fileName}});
            if (!image.thumbnail.empty())
                thumbnails.push_back({{"imageId", image.id}, {"thumbnailFileNameList", {image.thumbnail}}});
        }
        answer("res_imageLib", {{"originImageDirPath", kOriginDir},
                                {"thumbnailImageDirPath", kThumbnailDir},
                                {"originImageCount", images.size()},
                                {"imageIdList", ids}});
        if (!images.empty()) {
            const nlohmann::json infoQuery = nextRequest();
            ASSERT_EQ(infoQuery.value("subCommand", ""), "query_imageInfo");
            EXPECT_EQ(infoQuery["data"]["imageIdList"], ids);
            answer("res_imageInfo", {{"imageCount", images.size()}, {"imageInfoList", records}});
            ASSERT_EQ(nextRequest().value("subCommand", ""), "query_imageThumbnail");
            answer("res_imageThumbnail", {{"thumbnailCount", thumbnails.size()}, {"thumbnailInfoList", thumbnails}});
        }
        ASSERT_TRUE(log.waitFor("CImageLibOpHandle updateImageLib run!", 1));
    }

    static void sendReply(zelvotest::TcpHostClient& tcp, const std::string& subCommand, const nlohmann::json& data) {
        const std::string text =
            nlohmann::json{{"commandType", "ImageLib"}, {"subCommand", subCommand}, {"data", data}}.dump();
        hostframes::Header h;
        h.mainType = 0x0101;
        h.subCmd = 0;
        h.flags = 0;
        EXPECT_TRUE(tcp.send(hostframes::frame(h, Bytes(text.begin(), text.end()))));
    }

private:
    zelvotest::TcpHostClient m_tcp;
    Bytes m_pending;
};

class ImageLibCommands : public DeviceLoop {
protected:
    void SetUp() override {
        DeviceLoop::SetUp();
        zelvo::ModelLock lock(zelvo::modelMutex());
        lib().initImageLibInfo();
        lib().setImageLibReady(1);
        helper().getProcessorParam().clearFileProgress();
        helper().setWorkBusy(DeviceWork_ImageLibImport, false);
    }
    void TearDown() override {
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            helper().setDeviceParamReady(false);
        }
        DeviceLoop::TearDown();
    }

    static tagSFileProgressInfo progress() {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // Read as a host that uploaded nothing: the record of the upload begun last.
        return helper().getProcessorParam().getFileProgressInfo({});
    }
    // What the import's file holds so far.
    static Bytes importBuffer() {
        std::string path;
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            path = lib().getImageLibImportFilePath();
        }
        if (path.empty()) return {};
        const std::string bytes = zelvotest::readFile(path);
        return Bytes(bytes.begin(), bytes.end());
    }
    // The library application, registered with image 6 and its thumbnail,
    // and the device ready for block reads (they wait for it).
    void registerLibraryWithImageSix(std::unique_ptr<LibraryPeer>& peer, zelvotest::LogCapture& log) {
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            lib().setImageLibReady(0);
        }
        peer = std::make_unique<LibraryPeer>(loop.tcpPort());
        ASSERT_NO_FATAL_FAILURE(peer->answerRegistration(log, {{6, "six.png", "six_large.png"}}));
        zelvo::ModelLock lock(zelvo::modelMutex());
        helper().setDeviceParamReady(true);
    }
};

}  // namespace

TEST_F(ImageLibCommands, ImportNoticesAreAnsweredAndTheAcceptedOneStartsTheImport) {
    ImportClock clock;
    // fileLen 0: refused, the answer as a host reads it.
    const Bytes refused = exchange(asking(0x001d01, notice(0, "a.png")));
    ASSERT_EQ(refused.size(), 36u);
    EXPECT_EQ(Bytes(refused.begin(), refused.begin() + 7), hexBytes("EF 00 00 24 00 00 00"));
    Bytes rest = hexBytes("02 03 1D 00 01 00 00 00 00 00 00 00 0A 00");  // serial, command, result 10
    rest.resize(28, 0);
    EXPECT_EQ(Bytes(refused.begin() + 8, refused.end()), rest);

    struct Case {
        const char* name;
        Bytes frame;
        uint16_t result;
    };
    const Case refusals[] = {
        {"chunk without an import", asking(0x001d02, chunk(0, 4, {1, 2, 3, 4})), 10},
        {"name with a parent path", asking(0x001d01, notice(10, "../a.png")), 10},
        {"name with a directory", asking(0x001d01, notice(10, "dir/a.png")), 10},
        {"empty name", asking(0x001d01, notice(10, "")), 10},
        {"file as large as the free room", asking(0x001d01, notice(1073741824u, "a.png")), 12},
        {"file larger than any room", asking(0x001d01, notice(0xFFFFFFFFu, "a.png")), 12},
        {"file larger than the largest picture", asking(0x001d01, notice(CImageLibInfo::kMaxImportFileLength + 1, "a.png")),
         12},
    };
    for (const Case& c : refusals) EXPECT_EQ(resultOf(exchange(c.frame)), c.result) << c.name;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        lib().setImageLibReady(0);
    }
    EXPECT_EQ(resultOf(exchange(asking(0x001d01, notice(10, "a.png")))), 12) << "library not ready";
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        lib().setImageLibReady(1);
        EXPECT_FALSE(lib().isImageLibImporting());
        helper().setDeviceParamReady(true);
    }
    uploadsSoFar();

    UploadRecipient host(loop.tcpPort());
    EXPECT_EQ(resultOf(exchange(asking(0x001d01, notice(1000, "a.png")))), 0);
    const auto queued = uploadsSoFar();
    EXPECT_EQ(codesOf(queued), (std::vector<uint16_t>{0x60, 0x78}));
    for (const auto& r : queued) EXPECT_EQ(r.hostSerial, kSerial);
    EXPECT_TRUE(host.receivesBlock(0x60));
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_TRUE(lib().isImageLibImporting());
        EXPECT_EQ(lib().getImageLibImportFileName(), "a.png");
        EXPECT_EQ(lib().getImageLibImportedImageId("a.png"), 255u);
        EXPECT_TRUE(helper().isWorkBusy(DeviceWork_ImageLibImport));
    }
    const tagSFileProgressInfo p = progress();
    EXPECT_EQ(p.type, 12);
    EXPECT_EQ(p.transferResult, 255);
    EXPECT_EQ(p.processResult, 255);
    EXPECT_EQ(resultOf(exchange(asking(0x001d01, notice(1000, "b.png")))), 13) << "second notice at once";
    EXPECT_EQ(resultOf(exchange(asking(0x001d10, withId(1, "x")))), 13) << "remark while importing";
}

// An upload holds the library's other commands off for 30,000 µs after its
// notice; after that they go on beside it, and only its own host (a new
// notice), its connection's end or 30 s of silence end it: never another
// host's command. The record of an upload that ended tells so.
TEST_F(ImageLibCommands, AnUploadHoldsTheLibraryForItsWindowAndOnlyItsHostOrItsSilenceEndsIt) {
    ImportClock clock;
    zelvotest::TcpHostClient other{loop.tcpPort()};
    auto fromOther = [&](const Bytes& frame) { return resultOf(zelvotest::exchange(other, frame)); };
    // A host whose notices are turned away waits for its turn: it closes
    // before the uploading host gives its upload up below.
    zelvotest::TcpHostClient asker{loop.tcpPort()};
    const Bytes file(1000, 0x3C);
    ASSERT_EQ(resultOf(exchange(asking(0x001d01, notice(1000, "a.png")))), 0);

    clock.advance(30000us);
    EXPECT_EQ(resultOf(exchange(asking(0x001d01, notice(1000, "b.png")))), 13) << "its own host's notice";
    EXPECT_EQ(noticeFrom(asker, "b.png"), 13) << "another host's notice";
    EXPECT_EQ(fromOther(asking(0x001d10, withId(1, "x"))), 13) << "remark";
    EXPECT_EQ(fromOther(asking(0x001d11, withId(1, "x"))), 13) << "show name";
    EXPECT_EQ(fromOther(asking(0x001d12, ids({1}, 1))), 13) << "delete";
    EXPECT_EQ(fromOther(asking(0x001d13, {0, 0, 0, 0})), 13) << "clear";

    clock.advance(1us);
    // Past the window, remarks, names and deletes are carried out (no answer;
    // a remark or name of an image the library lacks is refused, 10) and
    // leave the upload be; another host's notice and a clear wait for it.
    EXPECT_EQ(fromOther(asking(0x001d10, withId(1, "x"))), 10) << "remark";
    EXPECT_EQ(fromOther(asking(0x001d11, withId(1, "x"))), 10) << "show name";
    EXPECT_EQ(fromOther(asking(0x001d12, ids({1}, 1))), 0xFFFF) << "delete";
    EXPECT_EQ(noticeFrom(asker, "b.png"), 13) << "another host's notice";
    EXPECT_EQ(fromOther(asking(0x001d13, {0, 0, 0, 0})), 13) << "clear";
    EXPECT_EQ(resultOf(exchange(asking(0x001d13, {0, 0, 0, 0}))), 13) << "clear of the uploading host";
    // Its pieces are its host's alone.
    EXPECT_EQ(fromOther(asking(0x001d02, chunk(0, 300, Bytes(300, 0xEE)))), 10) << "another host's piece";
    EXPECT_EQ(fromOther(asking(0x001d02, chunk(0, 4, {1, 2, 3, 4}, 1))), 10) << "another host's last piece";
    exchange(command(0x001d02, chunk(0, 300, Bytes(file.begin(), file.begin() + 300))));
    EXPECT_EQ(progress().transferProgress, 1800);
    EXPECT_EQ(importBuffer(), Bytes(file.begin(), file.begin() + 300)) << "nothing of the other host's";

    // Its own host's new notice replaces it.
    asker.close();
    ASSERT_TRUE(zelvotest::waitUntil([] { return !aTcpHostWaits(); }, 20s));
    {
        zelvotest::LogCapture log;
        EXPECT_EQ(resultOf(exchange(asking(0x001d01, notice(1000, "b.png")))), 0);
        EXPECT_TRUE(log.contains("its host sent a new notice"));
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_EQ(lib().getImageLibImportFileName(), "b.png");
    }
    EXPECT_EQ(progress().transferResult, 255);
    EXPECT_EQ(progress().transferProgress, 0);

    // 30 s of silence end it: its record final, the library free.
    exchange(command(0x001d02, chunk(0, 300, Bytes(file.begin(), file.begin() + 300))));
    clock.advance(30s);
    EXPECT_EQ(fromOther(asking(0x001d13, {0, 0, 0, 0})), 13) << "30 s after its last piece";
    clock.advance(1ms);
    zelvotest::LogCapture log;
    EXPECT_EQ(fromOther(asking(0x001d13, {0, 0, 0, 0})), 0xFFFF) << "a clear, once it stalled";
    EXPECT_TRUE(log.contains("nothing received for 30 s"));
    const tagSFileProgressInfo p = progress();
    const uint16_t transferProgress = p.transferProgress;
    const uint16_t processProgress = p.processProgress;
    EXPECT_EQ(p.type, 12);
    EXPECT_EQ(p.transferResult, kTransferFailed);
    EXPECT_EQ(transferProgress, 1800);
    EXPECT_EQ(p.processResult, kTransferFailed);
    EXPECT_EQ(processProgress, 10000);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_FALSE(lib().isImageLibImporting());
        EXPECT_FALSE(helper().isWorkBusy(DeviceWork_ImageLibImport));
    }
    EXPECT_EQ(resultOf(exchange(asking(0x001d02, chunk(300, 300, Bytes(300, 1))))), 10) << "the stalled host's piece";
    EXPECT_EQ(fromOther(asking(0x001d01, notice(1000, "c.png"))), 0);
}

// A host that sends a piece now and then, never going quiet for the stall
// time, holds the library until its notice + 60 s + its length at 256 KiB/s
// and no longer: another host's notice is answered busy until then and taken
// after it, and the trickling host's record reads failed.
TEST_F(ImageLibCommands, AnUploadThatTricklesPiecesEndsByTheTimeItsSizeAllows) {
    ImportClock clock;
    zelvotest::TcpHostClient other{loop.tcpPort()};
    auto fromOther = [&](const Bytes& frame) { return resultOf(zelvotest::exchange(other, frame)); };
    const uint32_t length = 16u << 20;
    const auto allowed = std::chrono::milliseconds(
        CImageLibInfo::kImportLeewayMs + int64_t{length} * 1000 / int64_t{CImageLibInfo::kImportFloorBytesPerSecond});
    ASSERT_EQ(resultOf(exchange(asking(0x001d01, notice(length, "slow.png")))), 0);
    std::chrono::milliseconds elapsed{0};
    uint32_t offset = 0;
    while (elapsed + 20s < allowed) {
        clock.advance(20s);
        elapsed += 20s;
        exchange(command(0x001d02, chunk(offset, 1000, Bytes(1000, 0x3C))));
        offset += 1000;
        EXPECT_EQ(fromOther(asking(0x001d01, notice(1000, "other.png"))), 13) << elapsed.count() << " ms in";
    }
    EXPECT_GE(offset, 5000u) << "pieces sent before its time ran out";
    EXPECT_EQ(progress().transferResult, 255);
    clock.advance(allowed - elapsed);
    // (A clear: a notice of another host would end the upload, silent for
    // seconds while that host waits.)
    EXPECT_EQ(fromOther(asking(0x001d13, {0, 0, 0, 0})), 13) << "at its time to the millisecond";
    clock.advance(1ms);
    zelvotest::LogCapture log;
    EXPECT_EQ(fromOther(asking(0x001d13, {0, 0, 0, 0})), 0xFFFF) << "a clear, once its time ran out";
    EXPECT_TRUE(log.contains("past the time its size allows"));
    const tagSFileProgressInfo p = progress();
    EXPECT_EQ(p.type, 12);
    EXPECT_EQ(p.transferResult, kTransferFailed);
    EXPECT_EQ(p.processResult, kTransferFailed);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_FALSE(lib().isImageLibImporting());
        EXPECT_FALSE(helper().isWorkBusy(DeviceWork_ImageLibImport));
    }
    EXPECT_EQ(resultOf(exchange(asking(0x001d02, chunk(offset, 1000, Bytes(1000, 1))))), 10) << "its next piece";
    EXPECT_EQ(fromOther(asking(0x001d01, notice(1000, "other.png"))), 0);
}

// A host that sends notice after notice, never a piece, holds the library
// no longer than its first notice's time: each new notice replaces its
// upload but gives it no new time, and another host's notice is then taken.
// (A host that still asks when one ends has the next turn: see
// HostsTurnedAwayUploadInTheOrderTheyFirstAskedAndTheOneThatJustUploadedWaitsBehindThem.)
TEST_F(ImageLibCommands, NoticeAfterNoticeHoldsTheLibraryNoLongerThanTheFirstNoticesTime) {
    ImportClock clock;
    zelvotest::TcpHostClient other{loop.tcpPort()};
    auto fromOther = [&](const Bytes& frame) { return resultOf(zelvotest::exchange(other, frame)); };
    const std::chrono::microseconds time =
        std::chrono::milliseconds(CImageLibInfo::kImportLeewayMs + 1000 * 1000 / CImageLibInfo::kImportFloorBytesPerSecond);
    ASSERT_EQ(resultOf(exchange(asking(0x001d01, notice(1000, "a0.png")))), 0);
    std::chrono::microseconds elapsed{0};
    for (int k = 1; elapsed + 25s < time; ++k) {
        clock.advance(25s);
        elapsed += 25s;
        const std::string name = "a" + std::to_string(k) + ".png";
        EXPECT_EQ(resultOf(exchange(asking(0x001d01, notice(1000, name)))), 0) << "its host's notice at " << elapsed.count();
        // Turned away, it asks no more for 25 s: it holds no turn.
        EXPECT_EQ(fromOther(asking(0x001d01, notice(1000, "b.png"))), 13) << "at " << elapsed.count();
    }
    clock.advance(time - elapsed);
    // (A clear: a notice of another host would end the upload, silent while
    // that host waits.)
    EXPECT_EQ(fromOther(asking(0x001d13, {0, 0, 0, 0})), 13) << "its time to the microsecond";
    clock.advance(1ms);
    zelvotest::LogCapture log;
    EXPECT_EQ(fromOther(asking(0x001d01, notice(1000, "b.png"))), 0) << "past the first notice's time";
    EXPECT_TRUE(log.contains("past the time its size allows"));
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_EQ(lib().getImageLibImportFileName(), "b.png");
    }

    // A notice that replaces its host's upload 100 ms before that one's time
    // is watched for that time, not for a stall's 30 s: it ends with no
    // other command to look at it.
    clock.advance(25s);
    EXPECT_EQ(fromOther(asking(0x001d01, notice(1000, "c.png"))), 0) << "its own host's notice";
    clock.advance(25s);
    EXPECT_EQ(fromOther(asking(0x001d01, notice(1000, "c.png"))), 0) << "its own host's notice";
    clock.advance(time - 50s - 100ms);
    EXPECT_EQ(fromOther(asking(0x001d01, notice(1000, "d.png"))), 0) << "its own host's notice, 100 ms before its time";
    clock.advance(101ms);
    EXPECT_TRUE(zelvotest::waitUntil(
        [&] {
            zelvo::ModelLock lock(zelvo::modelMutex());
            return !lib().isImageLibImporting();
        },
        std::chrono::seconds(20)))
        << "still receiving past its time";
}

// Uploading hosts take turns in the order they were first turned away, TCP
// and UDP hosts alike: every host turned away is remembered, however many
// wait before it and however short the upload that turned it away; at each
// upload's end the host at the front has the turn, and the host whose upload
// ended (by its check, its host's new notice, its time, its silence) waits
// behind those already waiting, so a host that chains uploads never gets two
// in a row while others ask. A turn whose host's connection ends passes to
// the next host at once.
TEST_F(ImageLibCommands, HostsTurnedAwayUploadInTheOrderTheyFirstAskedAndTheOneThatJustUploadedWaitsBehindThem) {
    ImportClock clock;
    const int tcp = loop.tcpPort(), udp = loop.udpPort();
    Uploader a{tcp, udp, false, "127.0.0.1"}, b{tcp, udp, false, "127.0.0.2"}, u{tcp, udp, true, "127.0.0.3"},
        v{tcp, udp, true, "127.0.0.4"};
    const std::chrono::microseconds time =
        std::chrono::milliseconds(CImageLibInfo::kImportLeewayMs + 1000 * 1000 / CImageLibInfo::kImportFloorBytesPerSecond);
    const auto turn = std::chrono::milliseconds(CImageLibInfo::kImportTurnMs);
    auto endedByItsCheck = [](Uploader& host) {
        host.sendFileThatFailsItsCheck();
        return zelvotest::waitUntil([] { return !uploading(); }, 60s);
    };

    ASSERT_EQ(a.ask("a0.png"), 0);
    clock.advance(31ms);
    EXPECT_EQ(b.ask("b.png"), 13);
    EXPECT_EQ(u.ask("u.png"), 13) << "u, turned away while b waits";
    EXPECT_EQ(v.ask("v.png"), 13) << "v, turned away while b and u wait";
    ASSERT_TRUE(endedByItsCheck(a)) << "a's upload did not end";
    EXPECT_EQ(a.ask("a1.png"), 13) << "a, at once after its upload: b's turn";
    EXPECT_EQ(v.ask("v.png"), 13) << "v in b's turn";
    EXPECT_EQ(b.ask("b.png"), 0) << "b, turned away first";

    // b gives its upload up for a new one: it goes behind u, v and a.
    clock.advance(31ms);
    EXPECT_EQ(b.ask("b2.png"), 13) << "b's notice that replaces its upload";
    EXPECT_FALSE(uploading()) << "b's upload ended";
    EXPECT_EQ(a.ask("a1.png"), 13) << "a in u's turn";
    EXPECT_EQ(v.ask("v.png"), 13) << "v in u's turn";
    EXPECT_EQ(u.ask("u.png"), 0) << "u, turned away after b only";

    // u's upload ends by its check: v's turn, though a and b ask every
    // moment; then a's, b's, u's.
    clock.advance(31ms);
    ASSERT_TRUE(endedByItsCheck(u)) << "u's upload did not end";
    for (Uploader* host : {&a, &b, &u}) EXPECT_EQ(host->ask("x.png"), 13) << "v's turn";
    EXPECT_EQ(v.ask("v.png"), 0) << "v";
    clock.advance(31ms);
    ASSERT_TRUE(endedByItsCheck(v)) << "v's upload did not end";
    EXPECT_EQ(v.ask("v2.png"), 13) << "v, at once after its upload: a's turn";
    EXPECT_EQ(b.ask("b.png"), 13) << "b in a's turn";

    // a's connection ends in its turn: the turn passes to b at once (the
    // clock stands still, a's turn would never pass).
    a.close();
    EXPECT_TRUE(zelvotest::waitUntil([&] { return b.ask("b.png") == 0; }, 20s)) << "a's connection ended";
    EXPECT_EQ(u.ask("u.png"), 13) << "u in b's upload";

    // b sends a piece now and then until its upload runs out of its time. u
    // and v stop asking and lose their places; asked again a second before
    // (u first), u has the turn, and b waits behind u and v.
    std::chrono::microseconds elapsed{0};
    for (uint32_t k = 0; elapsed + 20s < time; ++k) {
        clock.advance(20s);
        elapsed += 20s;
        b.sendPiece(10 * k, Bytes(10, 0x3C));
    }
    clock.advance(time - elapsed - 1s);
    b.sendPiece(900, Bytes(10, 0x3C));
    EXPECT_EQ(u.ask("u.png"), 13);
    EXPECT_EQ(v.ask("v.png"), 13);
    clock.advance(1s + 1ms);
    {
        zelvotest::LogCapture log;
        EXPECT_EQ(b.ask("b3.png"), 13) << "b, at once after its time ran out";
        EXPECT_TRUE(log.contains("past the time its size allows"));
        EXPECT_TRUE(log.contains("busy, another host's turn!"));
    }
    clock.advance(turn);
    EXPECT_EQ(v.ask("v.png"), 13) << "the last millisecond of u's turn";
    EXPECT_EQ(u.ask("u.png"), 0) << "u, in its turn";
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_EQ(lib().getImageLibImportFileName(), "u.png");
    }
}

// While another host waits, an upload that has received nothing for the
// turn time (since its notice, or since its last piece) ends as a stalled one
// does: its host's record reads failed (10) and the waiting host has the
// turn. A waiting host's notice ends it; with no command to look, the watch
// does. A host that asked once and stopped asking waits no more.
TEST_F(ImageLibCommands, AnUploadQuietForTheTurnTimeWhileAnotherHostWaitsEnds) {
    ImportClock clock;
    const int tcp = loop.tcpPort(), udp = loop.udpPort();
    const auto quiet = std::chrono::milliseconds(CImageLibInfo::kImportQuietWhileWaitedMs);
    auto record = [](const tagSFileProgressTicket& ticket) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return helper().getProcessorParam().getFileProgressOf(ticket);
    };
    struct Case {
        const char* name;
        bool udp;
        bool piece;  // one piece a second after the notice, then nothing
        bool watch;  // nobody asks once it is quiet for longer
    };
    const Case cases[] = {
        {"a TCP host's notice, nothing after it", false, false, false},
        {"a UDP host's notice, nothing after it", true, false, false},
        {"a piece, then nothing", false, true, false},
        {"a UDP host's notice, ended by the watch", true, false, true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Uploader host{tcp, udp, c.udp, "127.0.0." + std::to_string(10 + i)};
        Uploader waiter{tcp, udp, false, "127.0.0.2"};
        ASSERT_EQ(host.ask("quiet.png"), 0) << c.name;
        tagSFileProgressTicket ticket;
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            ticket = lib().getImageLibImportOwner().progress;
        }
        if (c.piece) {
            clock.advance(1s);
            host.sendPiece(0, Bytes(300, 0x3C));
        }
        EXPECT_EQ(waiter.ask("w.png"), 13) << c.name;
        clock.advance(quiet);
        EXPECT_EQ(waiter.ask("w.png"), 13) << c.name << ": quiet for the turn time to the millisecond";
        clock.advance(1ms);
        zelvotest::LogCapture log;
        if (c.watch)
            EXPECT_TRUE(zelvotest::waitUntil([] { return !uploading(); }, 20s)) << c.name;
        EXPECT_EQ(waiter.ask("w.png"), 0) << c.name;
        EXPECT_TRUE(log.contains("nothing received for 3 s while another host waits")) << c.name;
        const std::optional<tagSFileProgressInfo> ended = record(ticket);
        ASSERT_TRUE(ended.has_value()) << c.name;
        EXPECT_EQ(ended->transferResult, kTransferFailed) << c.name;
        EXPECT_EQ(ended->processResult, kTransferFailed) << c.name;
        waiter.close();
        ASSERT_TRUE(zelvotest::waitUntil([] { return !uploading(); }, 20s)) << c.name;
    }

    // A host turned away once, asking no more: the upload keeps the stall's time.
    zelvotest::TcpHostClient a{tcp}, b{tcp};
    ASSERT_EQ(noticeFrom(a, "a.png"), 0);
    EXPECT_EQ(noticeFrom(b, "b.png"), 13);
    clock.advance(quiet + 1ms);
    EXPECT_EQ(resultOf(zelvotest::exchange(b, asking(0x001d13, {0, 0, 0, 0}))), 13) << "a clear of the host that asked";
    EXPECT_TRUE(uploading());
}

// The line keeps a few places per address: hosts of one address past them
// (one machine's many ports) are not remembered, and a host of another
// address that asked after them comes before them. Full, it takes a TCP host
// in place of the last UDP sender, whose address may be made up.
TEST_F(ImageLibCommands, TheLineKeepsAFewPlacesPerAddressAndATcpHostBeforeMadeUpAddresses) {
    ImportClock clock;
    const int tcp = loop.tcpPort(), udp = loop.udpPort();
    Uploader a{tcp, udp, false, "127.0.0.1"};
    ASSERT_EQ(a.ask("a.png"), 0);
    clock.advance(31ms);
    std::vector<std::unique_ptr<Uploader>> ports;
    for (int k = 0; k < 6; ++k) {
        ports.push_back(std::make_unique<Uploader>(tcp, udp, true, "127.0.0.20"));
        EXPECT_EQ(ports.back()->ask("p.png"), 13) << "port " << k;
    }
    Uploader x{tcp, udp, true, "127.0.0.21"};
    EXPECT_EQ(x.ask("x.png"), 13);
    EXPECT_EQ(a.ask("a2.png"), 13) << "a gives its upload up: the line's turn";
    const std::vector<Uploader*> order = {ports[0].get(), ports[1].get(), ports[2].get(), ports[3].get(), &x};
    for (size_t turn = 0; turn < order.size(); ++turn) {
        for (const auto& port : ports)
            if (port.get() != order[turn]) EXPECT_EQ(port->ask("p.png"), 13) << "turn " << turn;
        if (order[turn] != &x) EXPECT_EQ(x.ask("x.png"), 13) << "turn " << turn;
        EXPECT_EQ(order[turn]->ask("mine.png"), 0) << "turn " << turn;
        clock.advance(31ms);
        EXPECT_EQ(order[turn]->ask("again.png"), 13) << "turn " << turn << ": its notice that replaces its upload";
    }

    // Full of UDP senders, four from each of many addresses: a TCP host still
    // has a place.
    clock.advance(std::chrono::milliseconds(CImageLibInfo::kImportTurnMs) + 1ms);
    EXPECT_EQ(a.ask("a3.png"), 0) << "the others stopped asking";
    std::vector<std::unique_ptr<Uploader>> senders;
    for (size_t k = 0; k < CImageLibInfo::kImportWaitPlaces; ++k) {
        senders.push_back(std::make_unique<Uploader>(
            tcp, udp, true, "127.0.1." + std::to_string(1 + k / CImageLibInfo::kImportWaitPlacesPerAddress)));
        EXPECT_EQ(senders.back()->ask("s.png"), 13);
    }
    Uploader t{tcp, udp, false, "127.0.0.30"};
    EXPECT_EQ(t.ask("t.png"), 13);
    EXPECT_TRUE(aTcpHostWaits()) << "the TCP host found no place";
}

// With nobody asking a host uploads picture after picture as before. A host
// that asked and closed holds no turn, nor one that asked once and stopped
// (as a made-up UDP address does); a turn not taken within its 3 s, or whose
// host's connection ends, passes to the next host in the line.
TEST_F(ImageLibCommands, AHostUploadsAgainAtOnceWhenNobodyStillAsks) {
    ImportClock clock;
    zelvotest::TcpHostClient a{loop.tcpPort()}, c{loop.tcpPort()};
    const auto stall = std::chrono::milliseconds(CImageLibInfo::kImportStallMs) + 1ms;
    const auto turn = std::chrono::milliseconds(CImageLibInfo::kImportTurnMs);

    ASSERT_EQ(noticeFrom(a, "a0.png"), 0);
    clock.advance(stall);
    EXPECT_EQ(noticeFrom(a, "a1.png"), 0) << "alone, at once after its upload stalled";
    clock.advance(31ms);
    EXPECT_EQ(noticeFrom(a, "a2.png"), 0) << "alone, a notice that replaces its upload";

    {
        zelvotest::TcpHostClient b{loop.tcpPort()};
        EXPECT_EQ(noticeFrom(b, "b.png"), 13);
    }
    ASSERT_TRUE(zelvotest::waitUntil([] { return !aTcpHostWaits(); }, 20s)) << "b closed and still waits";
    clock.advance(31ms);
    EXPECT_EQ(noticeFrom(a, "a3.png"), 0) << "the host that asked closed";

    clock.advance(31ms);
    EXPECT_EQ(noticeFrom(c, "c.png"), 13);
    clock.advance(turn + 1ms);
    EXPECT_EQ(noticeFrom(a, "a4.png"), 0) << "c asked once, more than 3 s ago";

    clock.advance(31ms);
    EXPECT_EQ(noticeFrom(c, "c.png"), 13);
    EXPECT_EQ(noticeFrom(a, "a5.png"), 13) << "c's turn";
    clock.advance(turn);
    EXPECT_EQ(noticeFrom(a, "a5.png"), 13) << "the last millisecond of c's turn";
    clock.advance(1ms);
    EXPECT_EQ(noticeFrom(a, "a5.png"), 0) << "c did not come in its turn: a, next in the line";

    // c asks again and closes in its turn: the turn passes at once.
    clock.advance(31ms);
    EXPECT_EQ(noticeFrom(c, "c.png"), 13);
    EXPECT_EQ(noticeFrom(a, "a6.png"), 13) << "c's turn";
    c.close();
    // The clock stands still: c's turn would never pass.
    EXPECT_TRUE(zelvotest::waitUntil([&] { return noticeFrom(a, "a6.png") == 0; }, 20s)) << "c's connection ended";
}

// Nothing another host reads or sends the library ends an upload past its
// window: every block the table serves, read whole, and every command of the
// library's family (from the command table); the upload then goes on where
// it was.
TEST_F(ImageLibCommands, NoBlockReadNorAnotherHostsLibraryCommandEndsAnUpload) {
    ImportClock clock;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        helper().setDeviceParamReady(true);  // block reads wait for it
    }
    Bytes file(1000);
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 13 + 5);
    ASSERT_EQ(resultOf(exchange(asking(0x001d01, notice(1000, "a.png")))), 0);
    exchange(command(0x001d02, chunk(0, 300, Bytes(file.begin(), file.begin() + 300))));
    clock.advance(31ms);

    zelvotest::BlockReadLink link;
    ASSERT_TRUE(link.connect(loop.tcpPort()));
    const zelvotest::SSnapshotResult read = zelvotest::readEveryBlock(link, {});
    EXPECT_FALSE(read.linkFailed);
    EXPECT_GT(read.blocks.size(), 50u);
    zelvotest::TcpHostClient other{loop.tcpPort()};
    size_t family = 0;
    for (const SDeviceCommandRow& row : deviceCommandTable()) {
        if (row.code >> 8 != 0x001d) continue;
        ++family;
        zelvotest::exchange(other, asking(row.code, Bytes(row.fields, 0)));
    }
    EXPECT_EQ(family, 6u);

    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_TRUE(lib().isImageLibImporting());
        EXPECT_FALSE(lib().isImageLibImportFinishing());
        EXPECT_EQ(lib().getImageLibImportFileName(), "a.png");
        EXPECT_TRUE(helper().isWorkBusy(DeviceWork_ImageLibImport));
    }
    EXPECT_EQ(progress().transferResult, 255);
    exchange(command(0x001d02, chunk(300, 700, Bytes(file.begin() + 300, file.end()))));
    EXPECT_EQ(progress().transferProgress, 6000);
    EXPECT_EQ(importBuffer(), file);
}

TEST_F(ImageLibCommands, ChunksFillTheImportAndOnesOutsideTheFileWriteNothing) {
    ASSERT_EQ(resultOf(exchange(asking(0x001d01, notice(1000, "a.png")))), 0);
    Bytes file(1000);
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7 + 1);
    const uint16_t expected[] = {1800, 3600, 5400, 6000};
    for (size_t k = 0; k < 4; ++k) {
        const uint32_t offset = static_cast<uint32_t>(300 * k);
        const uint32_t length = std::min<uint32_t>(300, 1000 - offset);
        exchange(command(0x001d02, chunk(offset, length, Bytes(file.begin() + offset, file.begin() + offset + length))));
        EXPECT_EQ(progress().transferProgress, expected[k]);
        EXPECT_EQ(progress().transferResult, 255);
    }
    EXPECT_EQ(importBuffer(), file);

    struct Case {
        const char* name;
        Bytes payload;
    };
    const Case outside[] = {
        {"past the end", chunk(900, 200, Bytes(200, 0xEE))},
        {"offset and length wrap 32 bits", chunk(0xFFFFFF00u, 0x200, Bytes(0x200, 0xEE))},
        {"longer than the frame carries", chunk(0, 500, Bytes(10, 0xEE))},
    };
    for (const Case& c : outside) {
        exchange(command(0x001d02, c.payload));
        EXPECT_EQ(importBuffer(), file) << c.name;
        EXPECT_EQ(progress().transferResult, kTransferFailed) << c.name;
        EXPECT_EQ(progress().transferProgress, 6000) << c.name;
    }

    // The final frame hands the file to the write-and-check job.
    zelvotest::LogCapture log;
    exchange(command(0x001d02, chunk(0, 4, {1, 2, 3, 4}, 1)));
    EXPECT_TRUE(log.waitFor("CImageLibOpHandle run fileOp=2!", 1));
}

// The data goes to a file in the library's folder: a chunk at the end of the
// largest picture costs the file, not the service's memory.
TEST_F(ImageLibCommands, AnImportIsWrittenToAFileInTheLibrarysFolder) {
    const uint32_t largest = CImageLibInfo::kMaxImportFileLength;
    ASSERT_EQ(resultOf(exchange(asking(0x001d01, notice(largest, "big.png")))), 0);
    std::string path;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        path = lib().getImageLibImportFilePath();
    }
    EXPECT_EQ(path, root.at("/data/local/imageLibrary/") + CImageLibInfo::kImportFileName);
    const Bytes tail(1000, 0x5A);
    exchange(command(0x001d02, chunk(largest - 1000, 1000, tail)));
    EXPECT_EQ(progress().transferProgress, 6000);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), largest);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(1) << 20) << "only the chunk written takes room";
    const Bytes file = importBuffer();
    EXPECT_EQ(Bytes(file.end() - 1000, file.end()), tail);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        lib().freeImageLibImportBuffer();
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "an import that ends leaves no file behind";
}

TEST_F(ImageLibCommands, TheApplicationIsReadAtRegistrationAndToldOfEveryChange) {
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        lib().setImageLibReady(0);
    }
    zelvotest::LogCapture log;
    LibraryPeer peer(loop.tcpPort());
    ASSERT_NO_FATAL_FAILURE(peer.answerRegistration(log, {{5, "five.png", ""}, {6, "six.png", "six_large.png"}}));
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_TRUE(lib().isImageLibReady());
        EXPECT_FALSE(lib().isImageLibUpdating());
        EXPECT_EQ(lib().getImageLibThumbnailName(6, 0), "six_large.png");
        helper().setDeviceParamReady(true);  // the block read waits for it
    }

    // A reply from any other connection is not heard.
    LibraryPeer::sendReply(tcp, "res_imageLib", {{"originImageCount", 0}, {"imageIdList", nlohmann::json::array()}});
    exchange({});
    EXPECT_TRUE(log.contains("not the image-library application"));
    Bytes block = blockIn(exchange(libraryBlockRead(0xab1)));
    ASSERT_EQ(block.size(), 48u);
    EXPECT_EQ(u32At(block, 36), 5u);
    EXPECT_EQ(u32At(block, 44), 6u);

    // Remarks: only for an image the library holds.
    uploadsSoFar();
    EXPECT_EQ(resultOf(exchange(asking(0x001d10, withId(9, "nobody")))), 10);
    EXPECT_EQ(resultOf(exchange(asking(0x001d11, withId(9, "nobody")))), 10);
    exchange(command(0x001d10, withId(6, "hall")));
    const nlohmann::json remark = peer.nextRequest();
    EXPECT_EQ(remark.value("subCommand", ""), "mod_imageRemarks");
    EXPECT_EQ(remark["data"], nlohmann::json({{"imageId", 6}, {"remarks", "hall"}}));
    exchange(command(0x001d11, withId(6, "Hall")));
    EXPECT_EQ(peer.nextRequest()["data"], nlohmann::json({{"imageId", 6}, {"showName", "Hall"}}));
    auto queued = uploadsSoFar();
    ASSERT_EQ(codesOf(queued), (std::vector<uint16_t>{0xbb1, 0xbb1}));
    EXPECT_EQ(queued[0].itemIds, (std::vector<int32_t>{6}));
    // The library keeps these texts in UTF-8: bytes with no GB2312 meaning
    // are refused and nothing is kept or sent on; a zero byte inside ends the
    // text, as it does in the library, so a restart gives back the same.
    for (const std::string& bad : {std::string("\xff\xfe\xfd"), std::string("good\xa1"), std::string(32, '\xff')})
        for (uint32_t code : {0x001d10u, 0x001d11u})
            EXPECT_EQ(resultOf(exchange(asking(code, withId(6, bad)))), 10) << std::hex << code;
    exchange(command(0x001d11, withId(6, std::string("ab\0cd", 5))));
    EXPECT_EQ(peer.nextRequest()["data"], nlohmann::json({{"imageId", 6}, {"showName", "ab"}}));
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        SImageLibImageInfo info;
        ASSERT_TRUE(lib().getImageLibImageInfo(6, info));
        Bytes name(32, 0), remarkKept(32, 0);
        name[0] = 'a';
        name[1] = 'b';
        std::memcpy(remarkKept.data(), "hall", 4);
        EXPECT_EQ(Bytes(info.record.showName, info.record.showName + 32), name);
        EXPECT_EQ(Bytes(info.record.remark, info.record.remark + 32), remarkKept);
    }
    uploadsSoFar();

    // A count beyond what a frame can carry is refused before anything is read.
    EXPECT_EQ(resultOf(exchange(asking(0x001d12, ids({5}, 0x40000000u)))), 10);
    // One known id of two: one request, one upload of the ids.
    exchange(command(0x001d12, ids({9, 5}, 2)));
    const nlohmann::json del = peer.nextRequest();
    EXPECT_EQ(del.value("subCommand", ""), "del_image");
    EXPECT_EQ(del["data"], nlohmann::json({{"imageId", 5}}));
    // The storage figure is asked for again and reported.
    EXPECT_EQ(peer.nextRequest().value("subCommand", ""), "query_imageLib");
    peer.answer("res_imageLib", {{"originImageDirPath", "/data/local/imageLibrary/origin"},
                                 {"thumbnailImageDirPath", "/data/local/imageLibrary/thumbnail"},
                                 {"originImageCount", 1},
                                 {"imageIdList", {6}}});
    ASSERT_TRUE(log.waitFor("CImageLibOpHandle updateImageLibStorageCapacity run!"));
    EXPECT_EQ(codesOf(uploadsSoFar()), (std::vector<uint16_t>{0xab1, 0x89}));
    block = blockIn(exchange(libraryBlockRead(0xab1)));
    ASSERT_EQ(block.size(), 40u);
    EXPECT_EQ(u32At(block, 36), 6u);

    // A thumbnail read marks image 6 as being read; its job ends the mark
    // whether it sent anything or not, so the library can still be cleared.
    hostframes::Header thumbnail;
    thumbnail.mainType = 0x0001;
    thumbnail.subCmd = 0x00;
    Bytes request(30, 0);
    request[6] = 0xb1;
    request[7] = 0x0c;
    request[18 + 8] = 6;
    exchange(hostframes::frame(thumbnail, request));
    EXPECT_TRUE(zelvotest::waitUntil([&] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return !lib().isImageLibReading();
    }));

    // Clearing the library clears a logo of group 0 that shows image 6.
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        COutputGroup* group = helper().getOutputGroup(0);
        if (!group) group = helper().addOutputGroup(0, 1, 0);
        ASSERT_NE(group, nullptr);
        if (group->getOsdList(false).empty()) group->resetOsdList();
        ASSERT_EQ(group->setOsdImageId(7, 6), 1);
    }
    exchange(command(0x001d13, {0, 0, 0, 0}));
    EXPECT_EQ(peer.nextRequest().value("subCommand", ""), "clear_imageLibrary");
    queued = uploadsSoFar();
    ASSERT_EQ(codesOf(queued), (std::vector<uint16_t>{0x42, 0xab1}));
    EXPECT_EQ(queued[0].itemOutputGroupIdx, 0);
    EXPECT_EQ(queued[0].itemId, 7);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        COGOsdInfo logo;
        helper().getOutputGroup(0)->getOsd(7, logo);
        EXPECT_TRUE(logo.isEmpty());
    }
    block = blockIn(exchange(libraryBlockRead(0xab1)));
    ASSERT_EQ(block.size(), 32u);
    EXPECT_EQ(u32At(block, 8), 8u);
    EXPECT_EQ(u32At(block, 12), 0u);

    // A changed library, once read again on a ready device, takes its
    // pictures from the groups and is reported.
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        ASSERT_EQ(helper().getOutputGroup(0)->setOsdImageId(8, 6), 1);
    }
    peer.answer("res_imageOperation", {{"operationSubCommand", "del_image"}, {"imageId", 6}});
    EXPECT_EQ(peer.nextRequest().value("subCommand", ""), "query_imageLib");
    peer.answer("res_imageLib", {{"originImageCount", 0}, {"imageIdList", nlohmann::json::array()}});
    ASSERT_TRUE(waitForUpload(0xdb1));
    queued = uploadsSoFar();
    ASSERT_EQ(codesOf(queued), (std::vector<uint16_t>{0x42, 0x89, 0xab1, 0xbb1, 0xdb1}));
    EXPECT_EQ(queued[0].itemId, 8);
    zelvo::ModelLock lock(zelvo::modelMutex());
    EXPECT_TRUE(lib().isImageLibReady());
    EXPECT_FALSE(lib().isImageLibUpdating());
}

// A thumbnail read only answers its host: the reads a host left waiting when
// its connection went read no file, while a host still there is answered.
TEST_F(ImageLibCommands, AGoneHostsThumbnailReadsReadNoFile) {
    zelvotest::LogCapture log;
    std::unique_ptr<LibraryPeer> peer;
    ASSERT_NO_FATAL_FAILURE(registerLibraryWithImageSix(peer, log));
    // The application's largest thumbnail: its reads stand out from the rest.
    constexpr size_t kThumbnailBytes = CImageLibOpHandle::kMaxThumbnailFile;
    const std::string dir = platform::devicePath("/data/local/imageLibrary/thumbnail");
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/six_large.png", std::ios::binary) << std::string(kThumbnailBytes, 'T');

    constexpr int kReads = 24;
    Bytes reads;
    for (int i = 0; i < kReads; ++i) {
        const Bytes one = thumbnailRead(6);
        reads.insert(reads.end(), one.begin(), one.end());
    }
    const std::size_t clients = CLibevent::getInstance().tcpClientCount();
    const auto before = zelvotest::processIoCount(0, "rchar:");
    ASSERT_TRUE(before);
    {
        PoolHold pool;
        zelvotest::TcpHostClient host{loop.tcpPort()};
        // Its reads are asked for and wait for a pool thread.
        zelvotest::exchange(host, reads);
        host.reset();
        ASSERT_TRUE(zelvotest::waitUntil([&] { return CLibevent::getInstance().tcpClientCount() == clients; }))
            << "the service never saw the host go";
        pool.letGoAndDrain();
    }
    const auto after = zelvotest::processIoCount(0, "rchar:");
    ASSERT_TRUE(after);
    EXPECT_LT(*after - *before, 4 * kThumbnailBytes) << "a gone host's thumbnails were read";
    EXPECT_TRUE(log.contains("is gone, its answer not read")) << log.text();
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_FALSE(lib().isImageLibReading());
    }

    // A host still there is answered: the thumbnail read whole, in its parts.
    ASSERT_TRUE(tcp.send(thumbnailRead(6)));
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (got.size() < kThumbnailBytes && std::chrono::steady_clock::now() < deadline) {
        const Bytes more = tcp.receiveFor(100ms);
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_GE(got.size(), kThumbnailBytes);
    EXPECT_GE(*zelvotest::processIoCount(0, "rchar:") - *after, kThumbnailBytes);

    // Asked by UDP it would take more frames than a datagram may bring: refused unread.
    const auto beforeUdp = zelvotest::processIoCount(0, "rchar:");
    zelvotest::UdpHostClient udp;
    zelvotest::exchange(udp, loop.udpPort(), thumbnailRead(6));
    ASSERT_TRUE(log.waitFor("frames to a UDP request is refused"));
    EXPECT_LT(*zelvotest::processIoCount(0, "rchar:") - *beforeUdp, kThumbnailBytes) << "read for a refused answer";
}

// A thumbnail goes in one record whose 16-bit length field must hold it:
// one the field cannot carry is neither read nor sent, as a missing one.
TEST_F(ImageLibCommands, ThumbnailsGoWithTheirLengthsAndOnesTheRecordCannotCarryStay) {
    zelvotest::LogCapture log;
    std::unique_ptr<LibraryPeer> peer;
    ASSERT_NO_FATAL_FAILURE(registerLibraryWithImageSix(peer, log));
    const std::string dir = platform::devicePath(LibraryPeer::kThumbnailDir);
    std::filesystem::create_directories(dir);
    const size_t largest = CImageLibOpHandle::kMaxThumbnailFile;
    ASSERT_EQ(largest, 65447u);
    struct Case {
        size_t size;
        bool sent;
    };
    const Case cases[] = {{0, false}, {1, true}, {1400 - 88, true}, {largest, true}, {largest + 1, false},
                          {200000, false}, {65536 + 88, false}};
    for (const Case& c : cases) {
        const std::string file = thumbnailBytes(c.size);
        std::ofstream(dir + "/six_large.png", std::ios::binary | std::ios::trunc) << file;
        Bytes got = exchange(thumbnailRead(6));
        ASSERT_TRUE(zelvotest::waitUntil([&] {
            zelvo::ModelLock lock(zelvo::modelMutex());
            return !lib().isImageLibReading();
        })) << c.size;
        // What its job sent is queued before the answer to a probe sent after it ended.
        const Bytes more = exchange({});
        got.insert(got.end(), more.begin(), more.end());
        const size_t want = c.size + CImageLibOpHandle::kThumbnailHeader;
        const Bytes record = thumbnailRecordsIn(got);
        if (!c.sent) {
            EXPECT_TRUE(record.empty()) << c.size << " bytes: " << record.size() << " sent";
            continue;
        }
        ASSERT_EQ(record.size(), want) << c.size;
        EXPECT_EQ(size_t(record[6] | (record[7] << 8)), want) << c.size << ": the record's length";
        EXPECT_EQ(u32At(record, 8), uint32_t(c.size)) << c.size;
        EXPECT_EQ(u32At(record, 12), 6u) << c.size;
        EXPECT_EQ(std::string(record.begin() + 88, record.end()), file) << c.size;
    }
    EXPECT_TRUE(log.contains("more than the 65447 a thumbnail record carries")) << log.text();

    // The record itself: none for a file it cannot carry.
    EXPECT_EQ(CImageLibOpHandle::thumbnailRecord(6, 0, "x", Bytes(largest, 1)).size(), 0xFFFFu);
    EXPECT_TRUE(CImageLibOpHandle::thumbnailRecord(6, 0, "x", Bytes(largest + 1, 1)).empty());
}

// A host flooding thumbnail reads pays for them: its reads wait for its own
// once some are queued, while another host's read is queued behind those
// few, not the whole flood; and what waits stays bounded.
TEST_F(ImageLibCommands, AHostFloodingThumbnailReadsWaitsForItsOwn) {
    zelvotest::LogCapture log;
    std::unique_ptr<LibraryPeer> peer;
    ASSERT_NO_FATAL_FAILURE(registerLibraryWithImageSix(peer, log));
    constexpr size_t kFile = 60000;
    const std::string dir = platform::devicePath(LibraryPeer::kThumbnailDir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/six_large.png", std::ios::binary) << thumbnailBytes(kFile);
    const size_t record = kFile + CImageLibOpHandle::kThumbnailHeader;
    const size_t answerBytes = record + 26 * ((record + 1399) / 1400);
    constexpr size_t kFlood = 300;
    constexpr auto kKind = zelvo::EBacklog::Thumbnails;
    const zelvo::SBacklogMarks marks = zelvo::kBacklogMarks[static_cast<int>(kKind)];

    // The flooding host reads its answers as they come, as a host does.
    zelvotest::TcpHostClient flooder{loop.tcpPort()};
    struct SReader {
        zelvotest::TcpHostClient& host;
        std::atomic<size_t> bytes{0};
        std::atomic<bool> stop{false};
        std::thread thread{[this] {
            while (!stop) bytes += host.receiveFor(20ms).size();
        }};
        ~SReader() {
            stop = true;
            thread.join();
        }
    } reader{flooder};
    zelvotest::TcpHostClient other{loop.tcpPort()};
    Bytes flood;
    for (size_t i = 0; i < kFlood; ++i) {
        const Bytes one = thumbnailRead(6);
        flood.insert(flood.end(), one.begin(), one.end());
    }
    {
        PoolHold pool;
        ASSERT_TRUE(flooder.send(flood));
        // The flood is queued as far as the service takes it in: whole, or
        // until its host waits.
        const size_t cost = CImageLibOpHandle::thumbnailReadCost(kFile);
        ASSERT_TRUE(zelvotest::waitUntil([&] {
            return zelvo::backlogBytes(kKind) >= kFlood * cost || log.contains("waits for the device's backlog");
        })) << zelvo::backlogBytes(kKind) / cost << " reads queued";
        // The other host's read is taken in past the mark: the flood is no reason for it to wait.
        zelvotest::exchange(other, thumbnailRead(6));

        // A UDP host is charged as one too: past the mark, its read with one
        // of its own still waiting is answered busy and not run.
        zelvotest::UdpHostClient udp;
        zelvotest::exchange(udp, loop.udpPort(), thumbnailRead(6, 0x04));
        const zelvo::BacklogSenderPtr udpHost = zelvo::BacklogSender::forUdpHost(0x7F000001);
        EXPECT_GT(udpHost->outstanding(kKind), 0u) << "a UDP host's read is charged to it";
        const Bytes second = thumbnailRead(6, 0x04);
        EXPECT_EQ(resultOf(zelvotest::immediateAnswerTo(zelvotest::exchange(udp, loop.udpPort(), second), second)), 13);
    }
    Bytes got;
    size_t peak = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (thumbnailRecordsIn(got).size() < record && std::chrono::steady_clock::now() < deadline) {
        const Bytes more = other.receiveFor(20ms);
        got.insert(got.end(), more.begin(), more.end());
        peak = std::max(peak, zelvo::backlogBytes(kKind));
    }
    const size_t floodAnswered = reader.bytes / answerBytes;
    ASSERT_EQ(thumbnailRecordsIn(got).size(), record) << "the other host's read was not answered";
    EXPECT_LT(floodAnswered, kFlood / 4) << "the other host's read waited for the flood";

    // The flood is served whole in the end, never more than the bound waiting.
    // Answers go out as they are read: a host that reads them slower than
    // that (this one's reader shares two cores with the service) may instead
    // be closed at its bound of unsent output, its reads left dropped.
    EXPECT_TRUE(zelvotest::waitUntil(
        [&] {
            peak = std::max(peak, zelvo::backlogBytes(kKind));
            return reader.bytes >= kFlood * answerBytes || log.contains("of output unsent, beyond the limit");
        },
        300s))
        << reader.bytes / answerBytes << " of " << kFlood << " answered";
    EXPECT_LE(peak, marks.limit) << "what waits for the flood is bounded";
    EXPECT_TRUE(zelvotest::waitUntil([&] { return zelvo::backlogBytes(kKind) == 0; }));
}

// Uploads with the application registered and its library folders told;
// the upload's waiting passes last 1 ms.
class ImageLibUploads : public ImageLibCommands {
protected:
    static constexpr const char* kOrigin = LibraryPeer::kOriginDir;
    void SetUp() override {
        ImageLibCommands::SetUp();
        CImageLibOpHandle::setImportPassForTesting(1ms);
        peer = std::make_unique<LibraryPeer>(loop.tcpPort());
        ASSERT_NO_FATAL_FAILURE(peer->answerRegistration(log, {}));
    }
    void TearDown() override {
        peer.reset();
        CImageLibOpHandle::setImportPassForTesting(100ms);
        ImageLibCommands::TearDown();
    }
    zelvotest::LogCapture log;
    std::unique_ptr<LibraryPeer> peer;
};

// An upload from its notice to the application's answer: the file is stored
// byte for byte without execute or world-write bits, its CRC checked, and the
// application's answer (or its silence) ends the import with the code a host
// reads in the import record.
TEST_F(ImageLibUploads, UploadsAreStoredCheckedAndEndedByTheApplicationsAnswer) {
    LibraryPeer& peer = *this->peer;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        helper().setDeviceParamReady(true);  // the block read waits for it
    }

    // Answers the refresh queries of an added picture as the application
    // does: the library with its count, then the records and thumbnails of
    // the ids asked for.
    std::vector<uint32_t> held;
    auto answerRefresh = [&] {
        for (int k = 0; k < 3; ++k) {
            const nlohmann::json request = peer.nextRequest();
            const std::string sub = request.is_object() ? request.value("subCommand", "") : "";
            const nlohmann::json data = sub.empty() ? nlohmann::json() : request.value("data", nlohmann::json());
            const nlohmann::json asked =
                data.is_object() ? data.value("imageIdList", nlohmann::json::array()) : nlohmann::json::array();
            nlohmann::json records = nlohmann::json::array();
            nlohmann::json thumbnails = nlohmann::json::array();
            for (const auto& id : asked) {
                records.push_back({{"imageId", id}, {"imageFileName", "pic.png"}});
                thumbnails.push_back({{"imageId", id}, {"thumbnailFileNameList", {"pic_small.jpg"}}});
            }
            if (sub == "query_imageLib")
                peer.answer("res_imageLib", {{"originImageDirPath", kOrigin},
                                             {"originImageCount", held.size()},
                                             {"imageIdList", held}});
            else if (sub == "query_imageInfo")
                peer.answer("res_imageInfo", {{"imageCount", records.size()}, {"imageInfoList", records}});
            else if (sub == "query_imageThumbnail")
                peer.answer("res_imageThumbnail",
                            {{"thumbnailCount", thumbnails.size()}, {"thumbnailInfoList", thumbnails}});
            else
                ADD_FAILURE() << "not a refresh query: " << request.dump();
        }
    };

    enum EAnswer { Added, Refused4, Unlisted, Silent };
    struct Case {
        const char* name;
        bool crcMatches;
        EAnswer answer;
        uint8_t processResult;
        bool kept;
    };
    const Case cases[] = {
        {"added", true, Added, 0, true},
        {"wrong CRC", false, Added, 2, false},
        {"refused with reason 4", true, Refused4, 12, true},
        {"answer without the file", true, Unlisted, 1, true},
        {"no answer", true, Silent, 1, true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string name = "pic" + std::to_string(i) + ".png";
        Bytes file(1500 + i);
        for (size_t k = 0; k < file.size(); ++k) file[k] = static_cast<uint8_t>(k * 31 + i);
        ASSERT_EQ(resultOf(exchange(asking(0x001d01, notice(static_cast<uint32_t>(file.size()), name)))), 0)
            << c.name;
        exchange(command(0x001d02, chunk(0, static_cast<uint32_t>(file.size()), file)));
        Bytes crc(4);
        zelvo::putLe32(crc, 0, zelvotest::zlibCrc(file) ^ (c.crcMatches ? 0u : 1u));
        // Each case in a capture of its own: the job lines of one cause
        // within a second are held back.
        zelvotest::LogCapture each;
        exchange(command(0x001d02, chunk(0, 4, crc, 1)));
        if (c.crcMatches) {
            const nlohmann::json request = peer.nextRequest();
            ASSERT_TRUE(request.is_object()) << c.name;
            ASSERT_EQ(request.value("subCommand", ""), "add_newImageList") << c.name;
            EXPECT_EQ(request["data"]["imageNameList"], nlohmann::json::array({name})) << c.name;
            const uint32_t id = static_cast<uint32_t>(40 + i);
            if (c.answer == Added) {
                held.push_back(id);
                peer.answer("res_addImageList", {{"successImageList", {{{"imageId", id}, {"imageName", name}}}},
                                                 {"failureImageList", nlohmann::json::array()}});
            } else if (c.answer == Refused4) {
                peer.answer("res_addImageList", {{"successImageList", nlohmann::json::array()},
                                                 {"failureImageList", {{{"imageName", name}, {"reason", 4}}}}});
            } else if (c.answer == Unlisted) {
                peer.answer("res_addImageList", {{"successImageList", nlohmann::json::array()},
                                                 {"failureImageList", nlohmann::json::array()}});
            }
            if (c.answer == Added) answerRefresh();
            if (c.answer == Silent) {
                // While it waits the processing half runs 20 ... 6000 in steps
                // of 20, then 6003 ... 8000, never backwards.
                std::vector<uint16_t> seen;
                ASSERT_TRUE(zelvotest::waitUntil(
                    [&] {
                        const tagSFileProgressInfo p = progress();
                        const uint16_t value = p.processProgress;  // packed: copied out
                        // (255, 0) is the CRC check's start, before the wait.
                        if (p.processResult == 255 && value != 0 && (seen.empty() || seen.back() != value))
                            seen.push_back(value);
                        return each.contains("CImageLibOpHandle addImage run!");
                    },
                    120s));
                ASSERT_FALSE(seen.empty());
                EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
                EXPECT_GE(seen.front(), 20);
                EXPECT_LE(seen.back(), 8000);
                for (uint16_t v : seen)
                    EXPECT_TRUE(v <= 6000 ? v % 20 == 0 : v >= 6003) << v;
                EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](uint16_t v) { return v <= 6000; }));
                EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](uint16_t v) { return v > 6000; }));
            }
            ASSERT_TRUE(each.waitFor("CImageLibOpHandle addImage run!", 1, 120s)) << c.name;
            // The host's list of the library holds exactly the pictures added.
            const Bytes block = blockIn(exchange(libraryBlockRead(0xab1)));
            ASSERT_EQ(block.size(), 32 + 8 * held.size()) << c.name;
            for (size_t k = 0; k < held.size(); ++k) EXPECT_EQ(u32At(block, 36 + 8 * k), held[k]) << c.name;
        } else {
            ASSERT_TRUE(each.waitFor("CImageLibOpHandle crcFile run!")) << c.name;
        }
        const tagSFileProgressInfo p = progress();
        const uint16_t transferProgress = p.transferProgress;
        const uint16_t processProgress = p.processProgress;
        EXPECT_EQ(p.transferResult, c.crcMatches ? 0 : 2) << c.name;
        EXPECT_EQ(transferProgress, 10000) << c.name;
        EXPECT_EQ(p.processResult, c.processResult) << c.name;
        EXPECT_EQ(processProgress, 10000) << c.name;
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            EXPECT_FALSE(lib().isImageLibImporting()) << c.name;
            EXPECT_FALSE(helper().isWorkBusy(DeviceWork_ImageLibImport)) << c.name;
        }
        const std::string path = root.at(kOrigin) + "/" + name;
        ASSERT_EQ(std::filesystem::exists(path), c.kept) << c.name;
        if (!c.kept) continue;
        const std::string stored = zelvotest::readFile(path);
        EXPECT_EQ(Bytes(stored.begin(), stored.end()), file) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u) << c.name << ": no execute bit, not world-writable";
    }
    EXPECT_TRUE(log.contains("slowImport time"));
    EXPECT_FALSE(log.contains("slowImport time 8003"));
}

// A picture uploaded again under its name keeps its id. A thumbnail read
// while the application's answers about the new picture are still out finds
// the old picture's thumbnail, whole; once the answers are in, the new one's.
// What the answers leave out goes: a record they do not bring again, or the
// old picture's thumbnail where they name none of the new one's.
TEST_F(ImageLibUploads, APictureUploadedAgainShowsItsOldThumbnailUntilTheNewOneIsNamed) {
    LibraryPeer& peer = *this->peer;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        helper().setDeviceParamReady(true);  // the block read waits for it
    }
    constexpr uint32_t kId = 50;
    const std::string name = "again.png";
    const std::string thumbs = platform::devicePath(LibraryPeer::kThumbnailDir);
    std::filesystem::create_directories(thumbs);

    // The upload's job has ended (its line may be held back when jobs end close together).
    auto addEnded = [&] {
        return zelvotest::waitUntil(
            [&] {
                zelvo::ModelLock lock(zelvo::modelMutex());
                return !helper().isWorkBusy(DeviceWork_ImageLibImport) && !lib().isImageLibImporting();
            },
            120s);
    };
    // The thumbnail a host reads of kId (the file's bytes; empty for none).
    auto readThumbnail = [&] {
        Bytes got = exchange(thumbnailRead(kId));
        EXPECT_TRUE(zelvotest::waitUntil([&] {
            zelvo::ModelLock lock(zelvo::modelMutex());
            return !lib().isImageLibReading();
        }));
        // What its job sent is queued before the answer to a probe sent after it ended.
        const Bytes more = exchange({});
        got.insert(got.end(), more.begin(), more.end());
        const Bytes record = thumbnailRecordsIn(got);
        return record.size() > 88 ? std::string(record.begin() + 88, record.end()) : std::string();
    };
    auto request = [&](const char* sub) {
        const nlohmann::json r = peer.nextRequest();
        EXPECT_EQ(r.is_object() ? r.value("subCommand", "") : "", sub) << r.dump();
        return r;
    };
    // One upload of `name` (its bytes from `seed`) up to the application's add answer, added as kId.
    auto uploadUntilAdded = [&](uint8_t seed) {
        Bytes file(1200);
        for (size_t k = 0; k < file.size(); ++k) file[k] = static_cast<uint8_t>(k * 7 + seed);
        ASSERT_EQ(resultOf(exchange(asking(0x001d01, notice(static_cast<uint32_t>(file.size()), name)))), 0);
        exchange(command(0x001d02, chunk(0, static_cast<uint32_t>(file.size()), file)));
        Bytes crc(4);
        zelvo::putLe32(crc, 0, zelvotest::zlibCrc(file));
        exchange(command(0x001d02, chunk(0, 4, crc, 1)));
        request("add_newImageList");
        peer.answer("res_addImageList", {{"successImageList", {{{"imageId", kId}, {"imageName", name}}}},
                                         {"failureImageList", nlohmann::json::array()}});
        request("query_imageLib");
        peer.answer("res_imageLib", {{"originImageDirPath", LibraryPeer::kOriginDir},
                                     {"thumbnailImageDirPath", LibraryPeer::kThumbnailDir},
                                     {"originImageCount", 1},
                                     {"imageIdList", {kId}}});
    };
    const nlohmann::json record = {{"imageId", kId}, {"imageFileName", name}};
    auto thumbnailAnswer = [&](const std::string& thumbnail) {
        nlohmann::json list = nlohmann::json::array();
        if (!thumbnail.empty()) list.push_back({{"imageId", kId}, {"thumbnailFileNameList", {thumbnail}}});
        return nlohmann::json{{"thumbnailCount", list.size()}, {"thumbnailInfoList", list}};
    };

    // The first upload, answered in full.
    std::ofstream(thumbs + "/first_large.jpg", std::ios::binary) << "the first picture";
    ASSERT_NO_FATAL_FAILURE(uploadUntilAdded(1));
    request("query_imageInfo");
    peer.answer("res_imageInfo", {{"imageCount", 1}, {"imageInfoList", {record}}});
    request("query_imageThumbnail");
    peer.answer("res_imageThumbnail", thumbnailAnswer("first_large.jpg"));
    ASSERT_TRUE(addEnded());
    ASSERT_EQ(readThumbnail(), "the first picture");

    struct Case {
        const char* what;
        bool recordAnswered;
        std::string thumbnail;  // the new picture's, named in the answer; none when empty
        std::string afterwards;
        bool kept;
    };
    const Case cases[] = {
        {"answered in full", true, "second_large.jpg", "the second picture", true},
        {"no thumbnail named", true, "", "", true},
        {"no record brought", false, "", "", false},
    };
    std::string shown = "the first picture";
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        if (!c.thumbnail.empty()) std::ofstream(thumbs + "/" + c.thumbnail, std::ios::binary) << c.afterwards;
        if (shown.empty()) {
            // Each case starts from a picture with a thumbnail.
            ASSERT_NO_FATAL_FAILURE(uploadUntilAdded(9));
            request("query_imageInfo");
            peer.answer("res_imageInfo", {{"imageCount", 1}, {"imageInfoList", {record}}});
            request("query_imageThumbnail");
            peer.answer("res_imageThumbnail", thumbnailAnswer("first_large.jpg"));
            ASSERT_TRUE(addEnded()) << c.what;
            shown = "the first picture";
            ASSERT_EQ(readThumbnail(), shown) << c.what;
        }
        ASSERT_NO_FATAL_FAILURE(uploadUntilAdded(static_cast<uint8_t>(2 + i)));
        request("query_imageInfo");
        EXPECT_EQ(readThumbnail(), shown) << c.what << ": before the record answer";
        nlohmann::json records = nlohmann::json::array();
        if (c.recordAnswered) records.push_back(record);
        peer.answer("res_imageInfo", {{"imageCount", records.size()}, {"imageInfoList", records}});
        request("query_imageThumbnail");
        EXPECT_EQ(readThumbnail(), shown) << c.what << ": before the thumbnail answer";
        peer.answer("res_imageThumbnail", thumbnailAnswer(c.thumbnail));
        ASSERT_TRUE(addEnded()) << c.what;
        EXPECT_EQ(readThumbnail(), c.afterwards) << c.what;
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_EQ(lib().isImageLibImageExist(kId), c.kept) << c.what;
        shown = c.afterwards;
    }
}

// Upload names run nothing and never leave the source-image folder: a name
// with shell syntax is stored under that very name, names with a path are
// refused at the notice.
TEST_F(ImageLibUploads, UploadNamesRunNothingAndStayInTheSourceImageFolder) {

    const Bytes file = {1, 2, 3, 4};
    Bytes crc(4);
    zelvo::putLe32(crc, 0, zelvotest::zlibCrc(file));
    struct Case {
        std::string name;
        bool accepted;
    };
    const Case cases[] = {{"a$(touch x).png", true}, {"../../e", false}, {"/tmp/abs.png", false}, {"s/b.png", false}};
    for (const Case& c : cases) {
        const size_t ended = log.count("CImageLibOpHandle addImage run!");
        ASSERT_EQ(resultOf(exchange(asking(0x001d01, notice(4, c.name)))) == 0, c.accepted) << c.name;
        if (!c.accepted) continue;
        exchange(command(0x001d02, chunk(0, 4, file)));
        exchange(command(0x001d02, chunk(0, 4, crc, 1)));
        ASSERT_TRUE(log.waitFor("CImageLibOpHandle addImage run!", ended + 1, 120s)) << c.name;
    }
    EXPECT_EQ(zelvotest::readFile(root.at(kOrigin) + "/a$(touch x).png"), std::string("\x01\x02\x03\x04"));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
        EXPECT_NE(entry.path().filename(), "x") << "nothing ran: " << entry.path();
        EXPECT_NE(entry.path().filename(), "e") << entry.path();
    }
    EXPECT_FALSE(std::filesystem::exists("x"));
}

// A delete naming a picture a thumbnail read waits for keeps that one: the
// others named go, its host is answered busy and the log says why. Each read
// counts on its own picture, so a later read of another picture does not
// let it go. Sent again after the read, the delete removes it.
TEST_F(ImageLibCommands, ADeleteOfAPictureAThumbnailReadWaitsForIsAnsweredBusy) {
    zelvotest::LogCapture log;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        lib().setImageLibReady(0);
    }
    LibraryPeer peer(loop.tcpPort());
    ASSERT_NO_FATAL_FAILURE(peer.answerRegistration(
        log, {{5, "five.png", "five_t.png"}, {6, "six.png", "six_t.png"}, {7, "seven.png", "seven_t.png"}}));
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        helper().setDeviceParamReady(true);
    }
    {
        PoolHold pool;
        // Both reads wait for a pool thread; the read of 5 was asked last.
        exchange(thumbnailRead(6));
        exchange(thumbnailRead(5));
        EXPECT_EQ(resultOf(exchange(asking(0x001d12, ids({6, 7}, 2)))), 13);
        EXPECT_TRUE(log.contains("SImageLibDeleteImage: image 6 is being read, kept (busy)")) << log.text();
        const nlohmann::json del = peer.nextRequest();
        EXPECT_EQ(del.value("subCommand", ""), "del_image");
        EXPECT_EQ(del["data"], nlohmann::json({{"imageId", 7}})) << "the picture no read waits for goes";
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            EXPECT_TRUE(lib().isImageLibImageExist(6));
            EXPECT_FALSE(lib().isImageLibImageExist(7));
        }
        pool.letGoAndDrain();
    }
    // The storage figure the delete asks for.
    EXPECT_EQ(peer.nextRequest().value("subCommand", ""), "query_imageLib");
    peer.answer("res_imageLib", {{"originImageCount", 2}, {"imageIdList", {5, 6}}});
    ASSERT_TRUE(log.waitFor("CImageLibOpHandle updateImageLibStorageCapacity run!"));
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return !lib().isImageLibReading();
    }));
    EXPECT_NE(resultOf(exchange(asking(0x001d12, ids({6}, 1)))), 13);
    const nlohmann::json again = peer.nextRequest();
    EXPECT_EQ(again["data"], nlohmann::json({{"imageId", 6}})) << "after the read the delete removes it";
    EXPECT_EQ(peer.nextRequest().value("subCommand", ""), "query_imageLib");
    peer.answer("res_imageLib", {{"originImageCount", 1}, {"imageIdList", {5}}});
}

// A service killed while an upload replaced a picture leaves the old one as
// "<name>.host-import.prev" beside it, as the upload's swap makes it. The
// library update at the next start settles it: where the upload never took
// the name, the old picture is put back; where it did, the old one goes.
TEST_F(ImageLibCommands, AKilledPictureSwapIsSettledAtTheNextLibraryUpdate) {
    namespace fs = std::filesystem;
    const fs::path origin = platform::devicePath(LibraryPeer::kOriginDir);
    fs::create_directories(origin);
    const std::string suffix = CImageLibOpHandle::kReplacedPictureSuffix;
    // Cut before the upload's file took the name, and after.
    std::ofstream(origin / ("six.png" + suffix), std::ios::binary) << "old six";
    std::ofstream(origin / "five.png", std::ios::binary) << "new five";
    std::ofstream(origin / ("five.png" + suffix), std::ios::binary) << "old five";
    zelvotest::LogCapture log;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        lib().setImageLibReady(0);
    }
    LibraryPeer peer(loop.tcpPort());
    ASSERT_NO_FATAL_FAILURE(peer.answerRegistration(log, {{5, "five.png", ""}, {6, "six.png", ""}}));
    EXPECT_EQ(zelvotest::readFile((origin / "six.png").string()), "old six");
    EXPECT_EQ(zelvotest::readFile((origin / "five.png").string()), "new five");
    EXPECT_FALSE(fs::exists(origin / ("six.png" + suffix)));
    EXPECT_FALSE(fs::exists(origin / ("five.png" + suffix)));
    EXPECT_TRUE(log.contains("it is back as it was")) << log.text();
    // The name is the service's own: a host's upload may not take it.
    EXPECT_EQ(resultOf(exchange(asking(0x001d01, notice(10, "six.png" + suffix)))), 10);
    fs::remove(origin / "six.png");
    fs::remove(origin / "five.png");
}
