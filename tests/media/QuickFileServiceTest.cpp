// A host's quick file on the running service: written, read back in ranges,
// refused outside them, saved into the package by a CRC check, and back
// after a restart whose temporary directory was emptied.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/CConfigure.h"
#include "core/CLibevent.h"
#include "core/CZipHelper.h"
#include "core/FileUtils.h"
#include "media/CQuickFile.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/TestSupport.h"
#include "tests/support/JoiningThread.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelvotest::Bytes;

namespace {

constexpr auto kStartTimeout = 90s;

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
uint32_t u32At(const Bytes& b, size_t at) {
    return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | uint32_t(b.at(at + 3)) << 24;
}
uint16_t u16At(const Bytes& b, size_t at) { return uint16_t(b.at(at) | b.at(at + 1) << 8); }

using hostframes::command;

// Group 0's info record (kind 0, group 0, then bytes of the host's own), the
// range and the third word; `size` cuts the head as each command copies it.
Bytes head(uint32_t start, uint32_t length, uint32_t third, size_t size = 36) {
    Bytes h(24, 0);
    for (size_t i = 2; i < h.size(); ++i) h[i] = uint8_t(0xA0 + i);
    for (const Bytes& w : {le32(start), le32(length), le32(third)}) h.insert(h.end(), w.begin(), w.end());
    h.resize(size);
    return h;
}

using zelvotest::zlibCrc;

using zelvotest::packagesIn;

// Reads what arrives until `count` bytes are there.
Bytes receiveBytes(zelvotest::TcpHostClient& host, size_t count) { return host.receive(count, 30s); }

// The network-state request: its 47-byte answer (0xEA) marks that everything
// sent before it has gone.
const Bytes kNetworkStateRequest = zelvotest::hexBytes("EB 00 00 10 00 00 00 00 00 00 00 00 03 00 00 00");

class Service {
public:
    explicit Service(const std::string& root, const std::vector<std::string>& settings = {})
        : udpPort(zelvotest::freePort(SOCK_DGRAM)), process(root, {std::to_string(udpPort)}, settings) {}
    bool ready() {
        if (!process.waitForOutput("setDeviceParamReady ready", kStartTimeout)) return false;
        // The port asked for may have been taken meanwhile: the service then binds the next free one.
        udpPort = zelvotest::udpPortOf(process, kStartTimeout);
        return udpPort > 0;
    }
    int udpPort;
    zelvotest::ZelvoProcess process;
};

// The file-read answer of `length` bytes: its frames' count and bytes.
size_t readAnswerFrames(size_t length) { return (40 + length + 1399) / 1400; }
size_t readAnswerBytes(size_t length) { return 40 + length + 26 * readAnswerFrames(length); }

// The record carried by file-read frames (their 26-byte headers taken off),
// checking that the frames are whole and numbered in order.
Bytes recordOf(const Bytes& frames) {
    Bytes record;
    size_t index = 0;
    for (size_t at = 0; at + 26 <= frames.size(); ++index) {
        const size_t length = u16At(frames, at + 3);
        EXPECT_EQ(frames[at], 0xFB);
        EXPECT_EQ(u16At(frames, at + 14), index);
        if (length < 26 || at + length > frames.size()) {
            ADD_FAILURE() << "a cut frame at " << at;
            break;
        }
        record.insert(record.end(), frames.begin() + at + 26, frames.begin() + at + length);
        at += length;
    }
    return record;
}

}  // namespace

TEST(QuickFileService, AHostsQuickFileIsAnsweredSavedAndBackAfterARestart) {
    zelvotest::TempRoot root;
    const std::string packageDir = root.at("/data/local/videoProcessor/saveParam");
    Bytes data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 5);
    const uint32_t crc = zlibCrc(data);
    Bytes firstAnswer;
    {
        Service zelvo(root.path());
        ASSERT_TRUE(zelvo.ready()) << zelvo.process.output();
        // The defaults' package first, so the next one is the quick file's.
        ASSERT_TRUE(zelvotest::waitUntil([&] { return packagesIn(packageDir).size() == 1; }, 30s));
        zelvotest::TcpHostClient host(zelvotest::tcpPortOf(zelvo.process));
        ASSERT_TRUE(host.connected());

        Bytes write = head(0, 100, 100);
        write.insert(write.end(), data.begin(), data.end());
        ASSERT_TRUE(host.send(command(0x000802, write, 0x0101)));
        const std::string path = getQuickFilePath(0);
        EXPECT_NE(path.find("/videoProcessor/quickFile/ogComplexLayout/og0/complexLayout.bin"), std::string::npos);
        ASSERT_TRUE(zelvotest::waitUntil([&] { return zelvotest::readFile(path).size() == 100; }, 30s));

        ASSERT_TRUE(host.send(command(0x000804, head(0, 100, 0, 32), 0x0BCD)));
        firstAnswer = receiveBytes(host, 166);
        ASSERT_EQ(firstAnswer.size(), 166u);
        EXPECT_EQ(Bytes(firstAnswer.begin(), firstAnswer.begin() + 5), zelvotest::hexBytes("FB 00 01 A6 00"));
        EXPECT_EQ(u32At(firstAnswer, 8), 166u);
        EXPECT_EQ(u16At(firstAnswer, 12), 1);
        EXPECT_EQ(u16At(firstAnswer, 14), 0);
        EXPECT_EQ(u16At(firstAnswer, 16), 0x0BCD);
        const Bytes record(firstAnswer.begin() + 26, firstAnswer.end());
        EXPECT_EQ(Bytes(record.begin(), record.begin() + 16), Bytes(write.begin(), write.begin() + 16));
        EXPECT_EQ(Bytes(record.begin() + 16, record.begin() + 28), Bytes(12, 0));
        EXPECT_EQ(u32At(record, 28), 0u);
        EXPECT_EQ(u32At(record, 32), 100u);
        EXPECT_EQ(u32At(record, 36), crc);
        EXPECT_EQ(Bytes(record.begin() + 40, record.end()), data);

        // Outside the file: the error line and no answer before the next one.
        ASSERT_TRUE(host.send(command(0x000804, head(90, 20, 0, 32), 0x0102)));
        ASSERT_TRUE(zelvo.process.waitForOutput(
            "readFile: error parameter exists, op pos is error, fileSize 100, startAddr 90, opLen 20", 30s));
        ASSERT_TRUE(host.send(kNetworkStateRequest));
        const Bytes next = receiveBytes(host, 47);
        ASSERT_FALSE(next.empty());
        EXPECT_EQ(next[0], 0xEA) << "something answered the refused read";

        // A write past its total, and one declaring 4 GiB: nothing changes.
        Bytes past = head(50, 100, 100);
        past.insert(past.end(), data.begin(), data.end());
        Bytes huge = head(0, 100, 0xFFFFFFFFu);
        huge.insert(huge.end(), 100, 0xEE);
        ASSERT_TRUE(host.send(command(0x000802, past, 0x0103)));
        ASSERT_TRUE(host.send(command(0x000802, huge, 0x0104)));
        ASSERT_TRUE(zelvo.process.waitForOutput("writeFile: fileSize 4294967295 beyond the limit", 30s));
        EXPECT_NE(zelvo.process.output().find("writeFile: error parameter exists, op pos is error, fileSize 100, "
                                              "dataSize 100, startAddr 50, opLen 100"),
                  std::string::npos);
        EXPECT_EQ(zelvotest::readFile(path), std::string(data.begin(), data.end()));

        // The CRC check saves the group: the next package holds the file.
        ASSERT_TRUE(host.send(command(0x000803, head(0, 100, crc), 0x0105)));
        ASSERT_TRUE(zelvo.process.waitForOutput(
            "crcFile, crc=" + std::to_string(crc) + ", calcCrc=" + std::to_string(crc), 30s));
        ASSERT_TRUE(zelvotest::waitUntil([&] { return packagesIn(packageDir).size() == 2; }, 30s))
            << zelvo.process.output();
        const std::string package = packageDir + "/" + packagesIn(packageDir).back();
        ASSERT_NE(package.find("_idx1.zip"), std::string::npos) << package;
        const std::string scratch = root.path() + "/scratch";
        ASSERT_TRUE(CZipHelper().unzipToFolder(package, scratch));
        std::string saved, ogParam;
        for (const auto& entry : fs::recursive_directory_iterator(scratch)) {
            const std::string p = entry.path().string();
            if (p.find("/outputGroup/og0_pos") == std::string::npos) continue;
            const std::string savedFile = "/quickfile/id0/complexLayout.bin";
            if (p.size() > savedFile.size() && p.compare(p.size() - savedFile.size(), savedFile.size(), savedFile) == 0)
                saved = zelvotest::readFile(p);
            if (entry.path().filename().string().rfind("ogParam", 0) == 0) ogParam = zelvotest::readFile(p);
        }
        EXPECT_EQ(saved, std::string(data.begin(), data.end()));
        ASSERT_FALSE(ogParam.empty());
        const nlohmann::json info = nlohmann::json::parse(ogParam)["outputGroupInfo"];
        EXPECT_TRUE(info["quickfile"].is_null());
        EXPECT_EQ(info["og_imageInfo"]["imageInfo"].size(), 8u) << "the group's empty background slots";

        zelvo.process.signal(SIGINT);
        EXPECT_EQ(zelvo.process.waitExit(60s), 0);
    }
    zelvo::removeDir(CConfigure().getTmpDir());
    {
        Service zelvo(root.path());
        ASSERT_TRUE(zelvo.ready()) << zelvo.process.output();
        EXPECT_TRUE(zelvo.process.waitForOutput("LoadOGQuickFile start.. ", 60s));
        zelvotest::TcpHostClient host(zelvotest::tcpPortOf(zelvo.process));
        ASSERT_TRUE(host.send(command(0x000804, head(0, 100, 0, 32), 0x0BCD)));
        const Bytes again = receiveBytes(host, 166);
        ASSERT_EQ(again.size(), 166u);
        // The info record after a load is the group index alone.
        EXPECT_EQ(Bytes(again.begin() + 26 + 28, again.end()), Bytes(firstAnswer.begin() + 26 + 28, firstAnswer.end()));
        EXPECT_EQ(Bytes(again.begin() + 26, again.begin() + 42), Bytes(16, 0));

        // The quick-file block reports it too.
        Bytes blockRead(18, 0);
        blockRead[6] = 0x8D;
        blockRead.resize(20, 0);  // group 0 at offset 19
        hostframes::Header h;
        h.mainType = 0x0001;
        h.subCmd = 0x00;
        h.flags = 0;
        h.checksum = false;
        ASSERT_TRUE(host.send(hostframes::frame(h, blockRead)));
        const Bytes block = receiveBytes(host, 8 + 39);
        ASSERT_EQ(block.size(), 47u);
        EXPECT_EQ(block[8 + 4], 0x8D);
        EXPECT_EQ(block[8 + 32], 1) << "the group has its quick file";
        EXPECT_EQ(u32At(block, 8 + 35), 100u);

        // A host that sends 2000 checks of a 1 MB file and closes: the
        // frames it sent still run, but of its checks only the last is left
        // to run (each answers nothing: its result is the file's state).
        // Its last frame, a read past the file, logs once every check before
        // it ran or went.
        constexpr uint32_t kPiece = 16000, kSize = 64 * kPiece;
        for (uint32_t at = 0; at < kSize; at += kPiece) {
            Bytes piece = head(at, kPiece, kSize);
            piece.resize(piece.size() + kPiece, uint8_t(at / kPiece));
            ASSERT_TRUE(host.send(command(0x000802, piece, 0x0200)));
        }
        ASSERT_TRUE(host.send(kNetworkStateRequest));
        ASSERT_EQ(receiveBytes(host, 47).size(), 47u);
        const std::size_t mark = zelvo.process.output().size();
        {
            zelvotest::TcpHostClient closing(zelvotest::tcpPortOf(zelvo.process), zelvotest::TcpHostClient::Heartbeat::Off);
            Bytes burst;
            for (uint32_t k = 0; k < 2000; ++k) {
                const Bytes check = command(0x000803, head(k * 211 % (kSize / 2), kSize / 4 + k * 97, k), 0x0300);
                burst.insert(burst.end(), check.begin(), check.end());
            }
            const Bytes last = command(0x000804, head(kSize + 7, 1, 0, 32), 0x0301);
            burst.insert(burst.end(), last.begin(), last.end());
            ASSERT_TRUE(closing.send(burst));
        }
        ASSERT_TRUE(zelvotest::waitUntil([&] {
            return zelvo.process.output().find("startAddr 1024007, opLen 1", mark) != std::string::npos;
        }, 120s)) << zelvo.process.output().substr(mark, 4000);
        // The limited check line gives the lines held back since the last
        // one let out: a probe of the other host's, once a second has passed,
        // is let out with that count.
        std::size_t probes = 0;
        const auto checksLogged = [&] {
            std::size_t count = 0, at = mark;
            const std::string out = zelvo.process.output();
            while ((at = out.find("crcFile, crc=", at)) != std::string::npos) {
                const std::size_t end = out.find('\n', at);
                const std::string line = out.substr(at, end - at);
                const std::size_t held = line.find(" (");
                count += 1 + (held == std::string::npos ? 0 : std::stoul(line.substr(held + 2)));
                at = end;
            }
            return count;
        };
        const std::size_t probeMark = zelvo.process.output().size();
        ASSERT_TRUE(zelvotest::waitUntil([&] {
            EXPECT_TRUE(host.send(command(0x000803, head(0, 100, 0), 0x0400)));
            ++probes;
            std::this_thread::sleep_for(300ms);
            return zelvo.process.output().find("crcFile, crc=", probeMark) != std::string::npos;
        }, 30s));
        // The last probe may still be held back, uncounted.
        const auto ran = static_cast<std::ptrdiff_t>(checksLogged()) - static_cast<std::ptrdiff_t>(probes - 1);
        EXPECT_LE(ran, 20) << ran << " checks of the closed host ran";
        zelvo.process.signal(SIGINT);
        EXPECT_EQ(zelvo.process.waitExit(60s), 0);
    }
}

TEST(QuickFileService, PiecesSentBackToBackLandInOrderAndEveryReaderGetsTheWholeFile) {
    zelvotest::TempRoot root;
    Service zelvo(root.path());
    ASSERT_TRUE(zelvo.ready()) << zelvo.process.output();
    const int port = zelvotest::tcpPortOf(zelvo.process);
    zelvotest::TcpHostClient host(port);
    ASSERT_TRUE(host.connected());

    // 200 pieces of 16000 bytes in one burst, then a read of the whole file
    // on the same connection: it runs after every piece.
    constexpr uint32_t kPiece = 16000, kPieces = 200, kTotal = kPiece * kPieces;
    Bytes content(kTotal);
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t((i * 2654435761u) >> 13);
    Bytes burst;
    for (uint32_t i = 0; i < kPieces; ++i) {
        Bytes write = head(i * kPiece, kPiece, kTotal);
        write.insert(write.end(), content.begin() + i * kPiece, content.begin() + (i + 1) * kPiece);
        const Bytes frame = command(0x000802, write, uint16_t(i));
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    const Bytes readAll = command(0x000804, head(0, kTotal, 0, 32), 0x0777);
    burst.insert(burst.end(), readAll.begin(), readAll.end());
    ASSERT_TRUE(host.send(burst));
    const Bytes first = recordOf(host.receive(readAnswerBytes(kTotal), 120s));
    ASSERT_EQ(first.size(), 40u + kTotal);
    EXPECT_EQ(u32At(first, 32), kTotal);
    EXPECT_EQ(u32At(first, 36), zlibCrc(content));
    EXPECT_TRUE(std::equal(content.begin(), content.end(), first.begin() + 40)) << "pieces out of place";
    EXPECT_EQ(zelvotest::readFile(getQuickFilePath(0)).size(), kTotal);

    // A host that asks and never reads holds up nobody: three readers at
    // once each get the whole file, and heartbeats are answered meanwhile.
    zelvotest::TcpHostClient stalled(port);
    ASSERT_TRUE(stalled.send(readAll));
    std::vector<zelvotest::TcpHostClient> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back(port);
        ASSERT_TRUE(readers.back().send(readAll));
    }
    std::vector<Bytes> records(readers.size());
    std::vector<zelvotest::JoiningThread> threads;
    for (size_t i = 0; i < readers.size(); ++i)
        threads.emplace_back([&, i] { records[i] = recordOf(readers[i].receive(readAnswerBytes(kTotal), 120s)); },
                             [&, i] { readers[i].shutdown(); });
    const Bytes heartbeat = zelvotest::hexBytes("99 99 00 08 00 00 00 00");
    zelvotest::TcpHostClient beating(port);
    ASSERT_TRUE(beating.send(heartbeat));
    EXPECT_EQ(beating.receive(8), heartbeat);
    for (auto& t : threads) t.join();
    for (const Bytes& record : records) EXPECT_EQ(record, first);
    stalled.close();

    // By UDP only a read of a few frames is answered: a datagram's sender
    // can be forged.
    zelvotest::UdpHostClient udp;
    ASSERT_TRUE(udp.sendTo(zelvo.udpPort, readAll));
    ASSERT_TRUE(zelvo.process.waitForOutput("readFile: an answer of " + std::to_string(readAnswerFrames(kTotal)) + " frames to a UDP request is refused", 60s));
    ASSERT_TRUE(udp.sendTo(zelvo.udpPort, command(0x000804, head(100, 5000, 0, 32), 0x0778)));
    Bytes small;
    for (size_t i = 0; i < readAnswerFrames(5000); ++i) {
        const Bytes datagram = udp.receive(30s);
        ASSERT_FALSE(datagram.empty()) << i;
        small.insert(small.end(), datagram.begin(), datagram.end());
    }
    const Bytes record = recordOf(small);
    ASSERT_EQ(record.size(), 40u + 5000);
    EXPECT_TRUE(std::equal(record.begin() + 40, record.end(), content.begin() + 100));
    EXPECT_TRUE(udp.receive(300ms).empty()) << "the large read was answered after all";

    // A host writes the file, checks it and ends its sending, its answers
    // left unread so that its connection stays; then another host writes the
    // file afresh and checks it. The first check runs on the bytes its host
    // wrote, before the second host's write, not once its connection goes.
    constexpr uint32_t kSmall = 10000;
    Bytes written(kSmall), rewritten(kSmall);
    for (size_t i = 0; i < kSmall; ++i) {
        written[i] = uint8_t(i * 7 + 1);
        rewritten[i] = uint8_t(i * 11 + 3);
    }
    const uint32_t writtenCrc = zlibCrc(written), rewrittenCrc = zlibCrc(rewritten);
    const auto writeAndCheck = [](const Bytes& content, uint32_t crc) {
        Bytes write = head(0, uint32_t(content.size()), uint32_t(content.size()));
        write.insert(write.end(), content.begin(), content.end());
        Bytes frames = command(0x000802, write, 0x0900);
        const Bytes check = command(0x000803, head(0, uint32_t(content.size()), crc), 0x0901);
        frames.insert(frames.end(), check.begin(), check.end());
        return frames;
    };
    const std::size_t mark = zelvo.process.output().size();
    zelvotest::TcpHostClient ending(port);
    Bytes burst2 = writeAndCheck(written, writtenCrc);
    const Bytes sync = command(0x000804, head(0, 10, 0, 32), 0x0902);
    burst2.insert(burst2.end(), sync.begin(), sync.end());
    for (int i = 0; i < 1000; ++i) {
        const Bytes read = command(0x000804, head(0, kSmall, 0, 32), 0x0903);
        burst2.insert(burst2.end(), read.begin(), read.end());
    }
    ASSERT_TRUE(ending.send(burst2));
    ending.finishSending();
    // Its check was posted before the read that answers.
    ASSERT_EQ(recordOf(ending.receive(readAnswerBytes(10), 60s)).size(), 50u);
    zelvotest::TcpHostClient rewriting(port);
    ASSERT_TRUE(rewriting.send(writeAndCheck(rewritten, rewrittenCrc)));
    const std::string writtenLine = "crcFile, crc=" + std::to_string(writtenCrc) + ", calcCrc=";
    ASSERT_TRUE(zelvo.process.waitForOutput(writtenLine, 60s));
    const std::string out = zelvo.process.output();
    EXPECT_NE(out.find(writtenLine + std::to_string(writtenCrc), mark), std::string::npos)
        << "the ended host's check ran on the other host's bytes";
    ending.close();
}

namespace {

// Writes `content` as the whole file of group 0 in pieces of 16000 bytes and
// waits until the last piece landed (a read behind them is answered).
void writeWholeFile(zelvotest::TcpHostClient& host, const Bytes& content) {
    constexpr uint32_t kPiece = 16000;
    const auto total = uint32_t(content.size());
    Bytes burst;
    for (uint32_t at = 0; at < total; at += kPiece) {
        const uint32_t n = std::min(kPiece, total - at);
        Bytes write = head(at, n, total);
        write.insert(write.end(), content.begin() + at, content.begin() + at + n);
        const Bytes frame = command(0x000802, write, 0x0300);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    const Bytes sync = command(0x000804, head(total - 10, 10, 0, 32), 0x0301);
    burst.insert(burst.end(), sync.begin(), sync.end());
    ASSERT_TRUE(host.send(burst));
    const Bytes record = recordOf(host.receive(readAnswerBytes(10), 60s));
    ASSERT_EQ(record.size(), 50u);
    EXPECT_EQ(Bytes(record.begin() + 40, record.end()), Bytes(content.end() - 10, content.end()));
}

}  // namespace

TEST(QuickFileService, AnAnswerIsTheFileAsItWasWhenReadWhateverIsWrittenMeanwhile) {
    zelvotest::TempRoot root;
    Service zelvo(root.path());
    ASSERT_TRUE(zelvo.ready()) << zelvo.process.output();
    const int port = zelvotest::tcpPortOf(zelvo.process);
    zelvotest::TcpHostClient writer(port);
    ASSERT_TRUE(writer.connected());

    // Far more than the kernel's buffers of a connection take: a reader that
    // does not read holds the answer in the service while the write runs.
    constexpr uint32_t kTotal = 8u << 20;
    Bytes content(kTotal);
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 2654435761u >> 13);
    writeWholeFile(writer, content);
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << zelvo.process.output();

    // The cases run on the file as the one before left it.
    struct Case {
        const char* what;
        uint32_t start, length, total;
        bool fastReader;  // reads all along, else only once the write landed
    };
    const Case cases[] = {
        {"a rewrite inside the file, slow reader", kTotal / 2, 16000, kTotal, false},
        {"a rewrite at 0, fast reader", 0, 16000, kTotal, true},
        {"a shrink to 1400 bytes, slow reader", 0, 1400, 1400, false},
    };
    uint8_t seed = 1;
    for (const Case& c : cases) {
        zelvotest::TcpHostClient reader(port);
        ASSERT_TRUE(reader.send(command(0x000804, head(0, kTotal, 0, 32), 0x0400)));
        // The first frame says the read ran: its version is fixed.
        Bytes frames = reader.receive(1426, 60s);
        ASSERT_EQ(frames.size(), 1426u) << c.what;
        Bytes rest;
        std::thread fast;
        // Joined on every way out of the case.
        struct Join {
            std::thread& thread;
            ~Join() {
                if (thread.joinable()) thread.join();
            }
        } join{fast};
        const size_t left = readAnswerBytes(kTotal) - frames.size();
        if (c.fastReader) fast = std::thread([&] { rest = reader.receive(left, 120s); });

        Bytes write = head(c.start, c.length, c.total);
        for (uint32_t i = 0; i < c.length; ++i) write.push_back(uint8_t(0xC0 + i + seed));
        ++seed;
        Bytes both = command(0x000802, write, 0x0401);
        const Bytes check = command(0x000804, head(c.start, 100, 0, 32), 0x0402);
        both.insert(both.end(), check.begin(), check.end());
        struct stat before {};
        ASSERT_EQ(::stat(getQuickFilePath(0).c_str(), &before), 0);
        ASSERT_TRUE(writer.send(both));
        const Bytes landed = recordOf(writer.receive(readAnswerBytes(100), 60s));
        ASSERT_EQ(landed.size(), 140u) << c.what;
        EXPECT_EQ(Bytes(landed.begin() + 40, landed.end()), Bytes(write.begin() + 36, write.begin() + 136))
            << c.what << ": the write landed";
        EXPECT_EQ(u32At(landed, 32), c.total) << c.what;
        struct stat after {};
        ASSERT_EQ(::stat(getQuickFilePath(0).c_str(), &after), 0);
        // The slow reader's answer was still being framed: the write went
        // to a new file (the case tests what it means to).
        if (!c.fastReader) EXPECT_NE(before.st_ino, after.st_ino) << c.what;

        if (fast.joinable()) fast.join();
        if (!c.fastReader) rest = reader.receive(left, 120s);
        frames.insert(frames.end(), rest.begin(), rest.end());
        const Bytes record = recordOf(frames);
        ASSERT_EQ(record.size(), 40u + kTotal) << c.what;
        const Bytes data(record.begin() + 40, record.end());
        EXPECT_EQ(u32At(record, 32), kTotal) << c.what;
        EXPECT_EQ(u32At(record, 36), zlibCrc(data)) << c.what << ": the CRC is that of the bytes sent";
        EXPECT_TRUE(data == content) << c.what << ": the file as it was when read";
        // The next case's reader finds the write.
        std::copy(write.begin() + 36, write.end(), content.begin() + c.start);

        if (c.fastReader) {
            // Reads of large blocks sent back to back, far more than the long
            // answers a connection may have waiting: none is refused, and a
            // host that reads gets every answer, in order.
            constexpr uint32_t kBlock = 256 * 1024;
            constexpr int kReads = 50;
            const auto startOf = [&](int i) { return uint32_t(i) * ((kTotal - kBlock) / kReads); };
            const auto burst = [&](uint16_t serial) {
                Bytes reads;
                for (int i = 0; i < kReads; ++i) {
                    const Bytes read = command(0x000804, head(startOf(i), kBlock, 0, 32), uint16_t(serial + i));
                    reads.insert(reads.end(), read.begin(), read.end());
                }
                return reads;
            };
            const auto readsAnswered = [&](zelvotest::TcpHostClient& host, const char* who) {
                for (int i = 0; i < kReads; ++i) {
                    const Bytes record = recordOf(host.receive(readAnswerBytes(kBlock), 60s));
                    ASSERT_EQ(record.size(), 40u + kBlock) << who << ": read " << i;
                    ASSERT_EQ(u32At(record, 28), startOf(i)) << who << ": read " << i << " out of order";
                    ASSERT_TRUE(std::equal(record.begin() + 40, record.end(), content.begin() + startOf(i)))
                        << who << ": read " << i;
                }
            };
            const std::string refused = "long answer refused";
            {
                zelvotest::TcpHostClient reader(port);
                ASSERT_TRUE(reader.send(burst(0x0500)));
                readsAnswered(reader, "a host that reads all along");
            }
            // A host that sends as many and reads nothing meanwhile: past its
            // bound its frames wait, a write behind its reads with them, so
            // what it costs stays bounded; once it reads, every answer comes,
            // then the write runs. Its checks of nearly the whole file go
            // first and keep the disk's worker busy: reads still queued
            // behind them count against the bound as answers under way do.
            zelvotest::TcpHostClient paused(port);
            Bytes sent;
            for (uint32_t i = 0; i < 2; ++i) {
                const uint32_t length = kTotal - 1 - 2 * i;
                const Bytes range(content.begin() + i, content.begin() + i + length);
                const Bytes check = command(0x000803, head(i, length, zlibCrc(range)), uint16_t(0x05F0 + i));
                sent.insert(sent.end(), check.begin(), check.end());
            }
            const Bytes reads = burst(0x0600);
            sent.insert(sent.end(), reads.begin(), reads.end());
            Bytes mark = head(0, 16, kTotal);
            for (uint8_t i = 0; i < 16; ++i) mark.push_back(uint8_t(0x5A ^ i));
            const Bytes markWrite = command(0x000802, mark, 0x0700);
            sent.insert(sent.end(), markWrite.begin(), markWrite.end());
            ASSERT_TRUE(paused.send(sent));
            const std::string held = " long answers waiting, ";
            ASSERT_TRUE(zelvo.process.waitForOutput(held, 60s)) << zelvo.process.output();
            {
                const std::string out = zelvo.process.output();
                const size_t at = out.find(held);
                const size_t from = out.rfind(' ', at - 1) + 1;
                const unsigned long waiting = std::stoul(out.substr(from, at - from));
                EXPECT_LE(waiting, CLibevent::kMaxStreamsPerClient)
                    << "its reads became answers waiting whatever the bound";
            }
            const auto firstBytes = [&] {
                EXPECT_TRUE(writer.send(command(0x000804, head(0, 16, 0, 32), 0x0701)));
                const Bytes record = recordOf(writer.receive(readAnswerBytes(16), 60s));
                return record.size() == 56u ? Bytes(record.begin() + 40, record.end()) : Bytes{};
            };
            EXPECT_EQ(firstBytes(), Bytes(content.begin(), content.begin() + 16)) << "the write behind its reads ran";
            readsAnswered(paused, "a host that read only later");
            ASSERT_TRUE(zelvotest::waitUntil([&] { return firstBytes() == Bytes(mark.begin() + 36, mark.end()); }, 60s))
                << "its write never ran";
            std::copy(mark.begin() + 36, mark.end(), content.begin());
            EXPECT_EQ(zelvo.process.output().find(refused), std::string::npos) << zelvo.process.output();
        }
    }
    zelvo.process.signal(SIGINT);
    EXPECT_EQ(zelvo.process.waitExit(60s), 0);
}

namespace {

// The old versions of quick files the service keeps open after their names
// went: how many, and the disk they hold.
struct SHeld {
    size_t versions = 0;
    uint64_t bytes = 0;
};
SHeld heldVersions(pid_t pid) {
    SHeld held;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fds, error)) {
        std::error_code linkError;
        const std::string target = fs::read_symlink(entry.path(), linkError).string();
        if (linkError || target.find(kQuickFileName) == std::string::npos || !target.ends_with(" (deleted)")) continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0) continue;
        ++held.versions;
        held.bytes += uint64_t(st.st_blocks) * 512;
    }
    return held;
}

}  // namespace

// Old versions kept for answers under way count with the copied files: a
// rewrite that would take them past the budget ends the answer read least
// recently (a host that stopped reading) instead of failing, and a host
// still reading gets the version it began with under its CRC.
TEST(QuickFileService, StalledReadersHoldNoMoreOldVersionsThanTheBudgetLeaves) {
    constexpr uint32_t kTotal = 8u << 20;
    // Room for the file and one old version of it, not two.
    constexpr uint64_t kBudget = 22ull << 20;
    zelvotest::TempRoot root;
    Service zelvo(root.path(), {"ZELVO_FILES_BUDGET=" + std::to_string(kBudget)});
    ASSERT_TRUE(zelvo.ready()) << zelvo.process.output();
    ASSERT_NE(zelvo.process.output().find("copied files 0 of " + std::to_string(kBudget) + " bytes"), std::string::npos)
        << zelvo.process.output();
    const int port = zelvotest::tcpPortOf(zelvo.process);
    zelvotest::TcpHostClient writer(port);
    ASSERT_TRUE(writer.connected());
    Bytes content(kTotal);
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 2654435761u >> 11);
    writeWholeFile(writer, content);
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << zelvo.process.output();

    // 16000 bytes in the middle, confirmed by reading them back.
    const auto rewrite = [&](uint8_t fill) {
        Bytes write = head(kTotal / 2, 16000, kTotal);
        write.insert(write.end(), 16000, fill);
        Bytes both = command(0x000802, write, 0x0601);
        const Bytes check = command(0x000804, head(kTotal / 2, 100, 0, 32), 0x0602);
        both.insert(both.end(), check.begin(), check.end());
        ASSERT_TRUE(writer.send(both));
        const Bytes landed = recordOf(writer.receive(readAnswerBytes(100), 60s));
        ASSERT_EQ(landed.size(), 140u);
        EXPECT_EQ(Bytes(landed.begin() + 40, landed.end()), Bytes(100, fill)) << "the rewrite landed";
        std::fill(content.begin() + kTotal / 2, content.begin() + kTotal / 2 + 16000, fill);
    };
    // A host that asks for the whole file and reads only its first frame
    // (heartbeating all along): the version it began with is kept for it.
    const Bytes readAll = command(0x000804, head(0, kTotal, 0, 32), 0x0600);
    zelvotest::TcpHostClient stalled(port);
    ASSERT_TRUE(stalled.send(readAll));
    ASSERT_EQ(stalled.receive(1426, 60s).size(), 1426u);
    rewrite(0x11);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(heldVersions(zelvo.process.pid()).versions, 1u) << "the stalled reader's version is kept";

    // A second reader begins on the rewritten file; the next rewrite would
    // keep two old versions: the one read least recently ends.
    zelvotest::TcpHostClient reader(port);
    ASSERT_TRUE(reader.send(readAll));
    Bytes frames = reader.receive(1426, 60s);
    ASSERT_EQ(frames.size(), 1426u);
    const Bytes began = content;
    rewrite(0x22);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(zelvo.process.waitForOutput("readFile: answers reading an old version of", 30s))
        << zelvo.process.output();
    const SHeld held = heldVersions(zelvo.process.pid());
    EXPECT_EQ(held.versions, 1u);
    EXPECT_LE(held.bytes, kBudget - kTotal) << "old versions past the budget";

    const Bytes rest = reader.receive(readAnswerBytes(kTotal) - frames.size(), 120s);
    frames.insert(frames.end(), rest.begin(), rest.end());
    const Bytes record = recordOf(frames);
    ASSERT_EQ(record.size(), 40u + kTotal);
    const Bytes data(record.begin() + 40, record.end());
    EXPECT_EQ(u32At(record, 36), zlibCrc(data)) << "the CRC is that of the bytes sent";
    EXPECT_TRUE(data == began) << "the reader got the version it began with";
    // Its answer framed whole, nothing of it stays on disk.
    EXPECT_TRUE(zelvotest::waitUntil([&] { return heldVersions(zelvo.process.pid()).versions == 0; }, 30s));
    zelvo.process.signal(SIGINT);
    EXPECT_EQ(zelvo.process.waitExit(60s), 0);
}
