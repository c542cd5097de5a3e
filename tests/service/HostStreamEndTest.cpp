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

// How far a file written front to back came towards `bytes`: its leading
// bytes that match, all of them only once it holds exactly `bytes`.
std::uint64_t bytesWritten(const std::string& text, const Bytes& bytes) {
    const auto same = std::mismatch(bytes.begin(), bytes.end(), text.begin(), text.end(),
                                    [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); });
    const auto matching = static_cast<std::uint64_t>(same.first - bytes.begin());
    if (text.size() == bytes.size() && matching == bytes.size()) return matching;
    return std::min<std::uint64_t>(matching, bytes.size() - 1);
}

std::string deviceName(const std::string& prefix, std::size_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "%s-%05zu", prefix.c_str(), i);
    return text;
}

// A burst of a kind of frames that queue work; how far that work came (it
// grows as the frames run) and the figure it reaches once all of it ran; the
// frames among them that ask for an answer.
struct SBurst {
    std::string kind;
    Bytes bytes;
    std::function<std::uint64_t()> progress;
    std::uint64_t whole;
    std::vector<Bytes> answered = {};
};

// The burst's work runs as fast as the machine lets it: a wait for it lasts
// while the work moves, failing only once it stopped for two minutes.
constexpr auto kStall = 120s;

bool waitWhileRunning(const std::function<bool()>& done, const std::function<std::uint64_t()>& progress) {
    return zelvotest::waitUntilBeatingWhileProgressing(done, progress, {}, kStall);
}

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
    // Reads until the service closes the connection; false once neither
    // bytes came nor `progress()` moved for `stall`.
    bool readToEnd(Bytes& got, const std::function<std::uint64_t()>& progress, std::chrono::milliseconds stall) {
        timeval tv{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::uint8_t chunk[16384];
        std::uint64_t seen = progress();
        auto deadline = std::chrono::steady_clock::now() + stall;
        for (;;) {
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n == 0) return true;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return errno == ECONNRESET;
            if (n > 0) got.insert(got.end(), chunk, chunk + n);
            const std::uint64_t at = progress();
            if (n > 0 || at != seen) {
                seen = at;
                deadline = std::chrono::steady_clock::now() + stall;
            } else if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
        }
    }
    void finishSending() { ::shutdown(m_fd, SHUT_WR); }
    // True once the service's side acknowledged every byte sent (and the
    // end of the stream, once it was sent).
    bool allTaken() const { return unsent() == 0; }
    // The bytes the service's side has not acknowledged yet.
    std::uint64_t unsent() const {
        int bytes = 0;
        return ::ioctl(m_fd, SIOCOUTQ, &bytes) == 0 ? static_cast<std::uint64_t>(bytes) : ~std::uint64_t{0};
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

// The number of the device name (block 0x60, as another host reads it) when
// it is one deviceName(prefix, ...) gave, else 0.
std::uint64_t deviceNameNumber(int port, const std::string& prefix) {
    zelvotest::TcpHostClient reader(port);
    const Bytes block = zelvotest::readDataBlock(reader, 0x60);
    const std::string text(block.begin(), block.end());
    const std::size_t at = text.find(prefix + "-");
    if (at == std::string::npos) return 0;
    const std::size_t digits = at + prefix.size() + 1;
    const std::size_t end = text.find('\0', digits);
    if (end == std::string::npos || end == digits) return 0;
    const std::string number = text.substr(digits, end - digits);
    if (number.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoull(number);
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

// How many of screens first.. first + count - 1 are named "screen 0" .. in
// order (their name records, block 0x38), as another host reads them; the
// `known` first ones were seen before and are not read again.
int screensNamed(int port, int first, int count, int known) {
    zelvotest::TcpHostClient reader(port);
    int named = known;
    for (; named < count; ++named) {
        Bytes request = zelvotest::blockReadRequest(0x38, 1);
        request[35] = static_cast<std::uint8_t>(first + named);
        const Bytes block = zelvotest::readDataBlock(reader, request);
        const std::string name = "screen " + std::to_string(named) + std::string(1, '\0');
        if (std::string(block.begin(), block.end()).find(name) == std::string::npos) break;
    }
    return named;
}

// The screens made so far of `count` made after screen `made` (the one
// nextScreenIndex() made), counted as they come: the screens made stay, so
// each look reads from the first not seen.
std::function<std::uint64_t()> screensMade(int port, int made, int count) {
    auto named = std::make_shared<int>(0);
    return [port, made, count, named] {
        if (made > 0) *named = screensNamed(port, made + 1, count, *named);
        return static_cast<std::uint64_t>(*named);
    };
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
                          [file] { return bytesWritten(zelvotest::readFile(getQuickFilePath(0)), file->content); },
                          file->content.size()};
        },
        [&] {
            auto file = std::make_shared<SQuickFile>(quickFileIn(kLargest, ++row));
            return SBurst{std::to_string(kLargest / 1024) + " KB of quick-file pieces", file->frames,
                          [file] { return bytesWritten(zelvotest::readFile(getQuickFilePath(0)), file->content); },
                          file->content.size()};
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
            return SBurst{"120 KB of device names", bytes, [port, prefix] { return deviceNameNumber(port, prefix); },
                          count};
        },
        [&] {
            // Screen makes behind 64 KB of quick-file pieces: they wait while
            // the reads pause.
            const int first = nextScreenIndex(port);
            constexpr int kScreens = 10;
            auto file = std::make_shared<SQuickFile>(quickFileIn(64 * 1024, ++row));
            Bytes bytes = file->frames;
            for (int i = 0; i < kScreens; ++i) append(bytes, hostframes::command(0x100c01, statepayloads::newScreen(i)));
            return SBurst{"10 screen makes behind 64 KB", bytes,
                          [file, screens = screensMade(port, first, kScreens)] {
                              return bytesWritten(zelvotest::readFile(getQuickFilePath(0)), file->content) + screens();
                          },
                          file->content.size() + kScreens};
        },
        [&] {
            // Screen makes, each answered, past the link backlog's hold mark:
            // the connection's last frames wait for the device when its end is
            // read, and a host still reading hears them all.
            const int first = nextScreenIndex(port);
            constexpr int kScreens = 70;
            SBurst burst{"70 answered screen makes past the hold", {}, screensMade(port, first, kScreens), kScreens};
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
                    zelvotest::JoiningThread reader([&] { ended = host.readToEnd(got, burst.progress, kStall); },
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
                    // The service reads no faster than the frames run.
                    ASSERT_TRUE(waitWhileRunning([&] { return host.allTaken(); },
                                                 [&] { return host.unsent() + (burst.progress() << 40); }))
                        << host.unsent() << " bytes never taken";
                    host.reset();
                } else {
                    host.close();
                }
            }
            std::uint64_t ran = 0;
            EXPECT_TRUE(waitWhileRunning([&] { return (ran = burst.progress()) == burst.whole; }, [&] { return ran; }))
                << "frames written before the end were lost: the work stopped at " << ran << " of " << burst.whole;
        }
    }
    EXPECT_EQ(zelvo.output().find("not run"), std::string::npos) << zelvo.output();
    EXPECT_EQ(zelvo.output().find("unread: dropped"), std::string::npos) << zelvo.output();
}
