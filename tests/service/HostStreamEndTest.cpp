// Every frame a host wrote before its connection ended runs, in order, on
// the running service: however the connection ends (a close, a half-close
// while the host still reads, a reset once the service took the bytes) and
// however many bytes came before it. The service reads a connection no faster
// than its frames run; the end waits behind them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "media/CQuickFile.h"
#include "tests/params/files/StatePayloads.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/JoiningThread.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using zelvotest::Bytes;

namespace {

enum class EEnd { Close, HalfCloseReading, ResetAfterWrite };

const char* endName(EEnd end) {
    switch (end) {
        case EEnd::Close: return "close";
        case EEnd::HalfCloseReading: return "half-close, still reading";
        case EEnd::ResetAfterWrite: return "reset once written";
    }
    return "?";
}

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

void putLe32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Group 0's quick file written whole in pieces of 1400 bytes (no answers).
struct SQuickFile {
    Bytes content;
    Bytes frames;
};
SQuickFile quickFileIn(std::size_t bytes, std::uint32_t seed) {
    constexpr std::size_t kPiece = 1400;
    SQuickFile file;
    file.content.resize(bytes);
    for (std::size_t i = 0; i < bytes; ++i) file.content[i] = static_cast<std::uint8_t>(((i + seed) * 2654435761u) >> 13);
    for (std::size_t at = 0; at < bytes; at += kPiece) {
        const std::size_t n = std::min(kPiece, bytes - at);
        Bytes write(36, 0);
        putLe32(write, 24, static_cast<std::uint32_t>(at));
        putLe32(write, 28, static_cast<std::uint32_t>(n));
        putLe32(write, 32, static_cast<std::uint32_t>(bytes));
        write.insert(write.end(), file.content.begin() + static_cast<std::ptrdiff_t>(at),
                     file.content.begin() + static_cast<std::ptrdiff_t>(at + n));
        append(file.frames, hostframes::command(0x000802, write));
    }
    return file;
}

bool sameBytes(const std::string& text, const Bytes& bytes) {
    return text.size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), text.begin(),
                                                     [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); });
}

std::string deviceName(const std::string& prefix, std::size_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "%s-%05zu", prefix.c_str(), i);
    return text;
}

// A burst of a kind of frames that queue work, and whether all of it ran;
// the frames among them that ask for an answer.
struct SBurst {
    std::string kind;
    Bytes bytes;
    std::function<bool()> ran;
    std::vector<Bytes> answered = {};
};

// A host of its own: a raw socket, so the test ends it as each row says.
class RawHost {
public:
    explicit RawHost(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~RawHost() { close(); }
    bool connected() const { return m_connected; }
    bool sendAll(const Bytes& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Reads until the service closes the connection; false after the time-out.
    bool readToEnd(Bytes& got, std::chrono::milliseconds timeout) {
        timeval tv{static_cast<time_t>(timeout.count() / 1000), 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::uint8_t chunk[16384];
        for (;;) {
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
            got.insert(got.end(), chunk, chunk + n);
        }
    }
    void finishSending() { ::shutdown(m_fd, SHUT_WR); }
    // True once the service's side acknowledged every byte sent.
    bool allTaken() const {
        int unsent = 0;
        return ::ioctl(m_fd, SIOCOUTQ, &unsent) == 0 && unsent == 0;
    }
    void reset() {
        zelvotest::resetOnClose(m_fd);
        close();
    }
    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    void shutdownBoth() { ::shutdown(m_fd, SHUT_RDWR); }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// Screen 0's device name (block 0x60) as another host reads it.
bool deviceNamed(int port, const std::string& name) {
    zelvotest::TcpHostClient reader(port);
    const Bytes block = zelvotest::readDataBlock(reader, 0x60);
    const std::string text(block.begin(), block.end());
    return text.find(name + std::string(1, '\0')) != std::string::npos;
}

// The index the next screen made gets, asked on a connection of its own (it
// makes that screen).
int nextScreenIndex(int port) {
    zelvotest::TcpHostClient host(port);
    hostframes::Header h;
    h.mainType = 0x100c;
    h.subCmd = 0x01;
    h.serial = 0x0C01;
    const Bytes make = hostframes::frame(h, statepayloads::newScreen(0));
    const Bytes answer = zelvotest::immediateAnswerTo(zelvotest::exchange(host, make), make);
    if (answer.size() < 24 || (answer[20] | answer[21] << 8) != 0) return -1;
    return answer[22] | answer[23] << 8;
}

// Whether screens first.. first + count - 1 are named "screen 0" .. in order
// (their name records, block 0x38), as another host reads them.
bool screensNamed(int port, int first, int count) {
    zelvotest::TcpHostClient reader(port);
    for (int i = 0; i < count; ++i) {
        Bytes request = zelvotest::blockReadRequest(0x38, 1);
        request[35] = static_cast<std::uint8_t>(first + i);
        const Bytes block = zelvotest::readDataBlock(reader, request);
        const std::string name = "screen " + std::to_string(i) + std::string(1, '\0');
        if (std::string(block.begin(), block.end()).find(name) == std::string::npos) return false;
    }
    return true;
}

}  // namespace

TEST(HostStreamEnd, EveryFrameWrittenBeforeTheEndRunsInOrder) {
    zelvotest::TempRoot root;
    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
    const int port = zelvotest::tcpPortOf(zelvo);
    ASSERT_GT(port, 0) << zelvo.output();
    ASSERT_TRUE(zelvo.waitForOutput("setDeviceParamReady ready", 90s)) << zelvo.output();

#ifdef ZELVO_TESTS_SANITIZED
    constexpr std::size_t kLargest = 256 * 1024;
#else
    constexpr std::size_t kLargest = 1024 * 1024;
#endif
    std::uint32_t row = 0;
    // Each row's burst leaves a state of its own, told apart from the rows before.
    const std::vector<std::function<SBurst()>> kinds = {
        [&] {
            auto file = std::make_shared<SQuickFile>(quickFileIn(10 * 1024, ++row));
            return SBurst{"10 KB of quick-file pieces", file->frames,
                          [file] { return sameBytes(zelvotest::readFile(getQuickFilePath(0)), file->content); }};
        },
        [&] {
            auto file = std::make_shared<SQuickFile>(quickFileIn(kLargest, ++row));
            return SBurst{std::to_string(kLargest / 1024) + " KB of quick-file pieces", file->frames,
                          [file] { return sameBytes(zelvotest::readFile(getQuickFilePath(0)), file->content); }};
        },
        [&] {
            // 80-byte settings: the name the last one gives stays.
            const std::string prefix = "R" + std::to_string(++row);
            Bytes bytes;
            std::size_t count = 0;
            while (bytes.size() < 120 * 1024) {
                Bytes name(64, 0);
                const std::string text = deviceName(prefix, ++count);
                std::copy(text.begin(), text.end(), name.begin());
                append(bytes, hostframes::command(0x001100, name));
            }
            const std::string last = deviceName(prefix, count);
            return SBurst{"120 KB of device names", bytes, [port, last] { return deviceNamed(port, last); }};
        },
        [&] {
            // Screen makes behind 64 KB of quick-file pieces: they wait while
            // the reads pause.
            const int first = nextScreenIndex(port);
            constexpr int kScreens = 10;
            Bytes bytes = quickFileIn(64 * 1024, ++row).frames;
            for (int i = 0; i < kScreens; ++i) append(bytes, hostframes::command(0x100c01, statepayloads::newScreen(i)));
            return SBurst{"10 screen makes behind 64 KB", bytes,
                          [port, first] { return first > 0 && screensNamed(port, first + 1, kScreens); }};
        },
        [&] {
            // Screen makes, each answered, past the link backlog's hold mark:
            // the connection's last frames wait for the device when its end is
            // read, and a host still reading hears them all.
            const int first = nextScreenIndex(port);
            constexpr int kScreens = 70;
            SBurst burst{"70 answered screen makes past the hold", {},
                         [port, first] { return first > 0 && screensNamed(port, first + 1, kScreens); }};
            for (int i = 0; i < kScreens; ++i) {
                hostframes::Header h;
                h.mainType = 0x100c;
                h.subCmd = 0x01;
                h.serial = static_cast<std::uint16_t>(0x7000 + i);
                burst.answered.push_back(hostframes::frame(h, statepayloads::newScreen(i)));
                append(burst.bytes, burst.answered.back());
            }
            return burst;
        },
    };
    for (EEnd end : {EEnd::Close, EEnd::HalfCloseReading, EEnd::ResetAfterWrite}) {
        for (const auto& make : kinds) {
            SBurst burst = make();
            SCOPED_TRACE(std::string(endName(end)) + ", " + burst.kind);
            RawHost host(port);
            ASSERT_TRUE(host.connected());
            if (end == EEnd::HalfCloseReading) {
                // The answer of a request behind the burst comes while the host reads.
                append(burst.bytes, zelvotest::kNetworkStateRequest);
                Bytes got;
                bool ended = false;
                {
                    zelvotest::JoiningThread reader([&] { ended = host.readToEnd(got, 120s); },
                                                    [&] { host.shutdownBoth(); });
                    EXPECT_TRUE(host.sendAll(burst.bytes));
                    host.finishSending();
                    reader.join();
                }
                EXPECT_TRUE(ended) << "the service never closed the connection";
                EXPECT_NE(zelvotest::networkStateAt(got), std::string::npos) << "no answer after the half-close";
                std::size_t unanswered = 0;
                for (const Bytes& frame : burst.answered) unanswered += zelvotest::immediateAnswerTo(got, frame).empty();
                EXPECT_EQ(unanswered, 0u) << "of " << burst.answered.size() << " answered frames";
            } else {
                ASSERT_TRUE(host.sendAll(burst.bytes));
                if (end == EEnd::ResetAfterWrite) {
                    ASSERT_TRUE(zelvotest::waitUntil([&] { return host.allTaken(); }, 120s));
                    host.reset();
                } else {
                    host.close();
                }
            }
            EXPECT_TRUE(zelvotest::waitUntil(burst.ran, 120s)) << "frames written before the end were lost";
        }
    }
    EXPECT_EQ(zelvo.output().find("not run"), std::string::npos) << zelvo.output();
    EXPECT_EQ(zelvo.output().find("unread: dropped"), std::string::npos) << zelvo.output();
}
