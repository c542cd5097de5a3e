// The running service's power-on push as the outside sees it: the frames the
// emulated FPGA logs, and the input EDIDs written on the MCU video line.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/EmulatedChassis.h"
#include "tests/support/HexBytes.h"
#include "tests/support/PtyLines.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// Generous: sanitizer builds side by side on a loaded machine.
constexpr auto kTimeout = 90s;
// Dropping these bytes from "lan" lines puts the command of a payload at the same index, 16,
// whichever link carried the frame.
constexpr size_t kLanHeaderBytes = 32;

// The parameter payloads of the logged frames, oldest first.
std::vector<Bytes> loggedPayloads(const std::string& log) {
    // Each log line is split at white space into a time, a link name and one run of hex digits.
    // What is returned is a snapshot: the service may still be appending, so callers that wait for
    // a frame have to read the log again.
    std::vector<Bytes> out;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string ms, link, hex;
        // Lines with fewer than three fields or an odd number of digits are skipped, so a line
        // caught in the middle of a byte does not reach hexBytes.
        if (!(fields >> ms >> link >> hex) || hex.size() % 2) continue;
        Bytes bytes = zelvotest::hexBytes(hex);
        // The minimum keeps the erase inside a frame shorter than the header; such a frame becomes
        // an empty payload and matches no command below.
        if (link == "lan") bytes.erase(bytes.begin(), bytes.begin() + std::min(kLanHeaderBytes, bytes.size()));
        out.push_back(std::move(bytes));
    }
    return out;
}

// Index 16 needs at least 17 bytes. A shorter payload yields 0xFF, a value none of the checks look
// for.
uint8_t pushedCommand(const Bytes& payload) { return payload.size() > 16 ? payload[16] : 0xFF; }
// The size is compared first, so byte 16 is read only from a payload that has it.
bool isFlush(const Bytes& payload) { return payload.size() == 1418 && payload[16] == 0; }

// Where `what` starts in `line` at or after `from`; npos when absent.
size_t find(const Bytes& line, const Bytes& what, size_t from = 0) {
    // Covers the empty line as well, and keeps `begin() + from` from pointing past the end.
    if (from >= line.size()) return std::string::npos;
    const auto at = std::search(line.begin() + std::ptrdiff_t(from), line.end(), what.begin(), what.end());
    return at == line.end() ? std::string::npos : size_t(at - line.begin());
}

}  // namespace

TEST(PowerOnPushService, TheFrameLogShowsTheFlushThenTheLayerWindowsAndTheVsync) {
    zelvotest::TempRoot root;
    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
    const std::string log = root.at("/platform/fpga-frames.log");
    std::vector<Bytes> frames;
    // Each poll reads the whole log again and leaves the result in `frames`, so the checks after
    // the wait work on the very snapshot that satisfied it.
    const auto pushed = [&] {
        frames = loggedPayloads(zelvotest::readFile(log));
        // Until a flush frame is logged this is `end()`, both counts run over an empty range and
        // the wait goes on.
        const auto flush = std::find_if(frames.begin(), frames.end(), isFlush);
        // The layer windows and the vsync after the flush, in whichever order they come.
        return std::count_if(flush, frames.end(), [](const Bytes& p) { return pushedCommand(p) == 0x34; }) > 0 &&
               std::count_if(flush, frames.end(), [](const Bytes& p) { return pushedCommand(p) == 0x1A; }) > 0;
    };
    ASSERT_TRUE(zelvotest::waitUntil(pushed, kTimeout)) << zelvo.output();

    // An exact count catches a repeated flush too: two passes would give 512.
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(), isFlush), 256) << "the whole flush, once";
    const auto firstFlush = std::find_if(frames.begin(), frames.end(), isFlush);
    // `base()` of the reverse iterator points one past the last flush frame, so the range used by
    // `after` holds no flush frame. The wait above has already proved that there is one.
    const auto lastFlush = std::find_if(frames.rbegin(), frames.rend(), isFlush).base();
    const auto after = [&](uint8_t cmd) {
        return std::count_if(lastFlush, frames.end(), [cmd](const Bytes& p) { return pushedCommand(p) == cmd; });
    };
    // A layer window in front of the first flush frame would break the order under test; vsync
    // frames there are not checked.
    EXPECT_EQ(std::count_if(frames.begin(), firstFlush, [](const Bytes& p) { return pushedCommand(p) == 0x1A; }), 0);
    // A lower bound, because the snapshot may have been taken while further frames were still
    // being logged.
    EXPECT_GE(after(0x1A), 1) << "layer windows after the flush";
    EXPECT_GE(after(0x34), 1) << "vsync after the flush";

    zelvo.signal(SIGINT);
    // An exit code of 0 shows that the service ended in its own time after SIGINT instead of being
    // killed by it.
    EXPECT_EQ(zelvo.waitExit(kTimeout), 0);
}

TEST(PowerOnPushService, InputEdidsOfTheMcuPortsGoOutOnTheVideoLine) {
    zelvotest::TempRoot root;
    nlohmann::json chassis = platform::defaultChassisDescription();
    nlohmann::json ports = nlohmann::json::array();
    // Two ports that differ only in their index, so the headers on the line can be told apart by a
    // single byte.
    for (int index : {2, 3})
        ports.push_back({{"type", 0x11}, {"index", index}, {"signal", true}, {"width", 1920}, {"height", 1080},
                         {"frameRateHz", 60.0}});
    chassis["mainBoard"]["inputBoard"]["ports"] = ports;
    // The description has to be in place before the process starts, and so does the pty below, or
    // the first bytes of the push could go by without a reader.
    zelvotest::writeFile(root.at("/platform/chassis.json"), chassis.dump(2));
    zelvotest::PtyLine video(root.path(), "/dev/ttyS5");
    ASSERT_TRUE(video.ok());

    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
    // The 24 bytes in front of an EDID. The port stands at offset 18; the rest is the same for
    // both ports.
    const auto header = [](uint8_t port) {
        return Bytes{0x01, 0x10, 0x00, 0x0A, 0x00, 0x00, 0x18, 0x01, 0, 0, 0,    0,    0, 0,
                     0x08, 0x01, 0x69, 0x00, port, 0,    0,    0,    0x00, 0x01};
    };
    // Board detection and other frames of the line may come between them.
    Bytes line;
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    // Searches from the start of `line` each time, so a header split between two reads is found
    // once its second half has been appended.
    const auto bothSeen = [&] {
        return find(line, header(2)) != std::string::npos && find(line, header(3)) != std::string::npos;
    };
    // Reads in slices of 100 ms so that the condition and the deadline are checked often. The same
    // deadline bounds the loop further down, so the two waits together share one 90 s budget.
    while (!bothSeen() && std::chrono::steady_clock::now() < deadline) {
        const Bytes more = video.readFor(100ms);
        line.insert(line.end(), more.begin(), more.end());
    }
    // Each EDID follows its header whole, if it came before the wait ended.
    for (uint8_t port : {2, 3}) {
        SCOPED_TRACE(int(port));
        const size_t at = find(line, header(port));
        // Must stop the test here: with npos the sums `at + 24 + 256` below would wrap round to a
        // small number.
        ASSERT_NE(at, std::string::npos) << line.size() << " bytes on the line\n" << zelvo.output();
        // The header of the second port may be the last thing read so far. Reading goes on until
        // 280 bytes from `at` are there: 24 of header and 256 of EDID.
        while (line.size() < at + 24 + 256 && std::chrono::steady_clock::now() < deadline) {
            const Bytes more = video.readFor(100ms);
            line.insert(line.end(), more.begin(), more.end());
        }
        // Guards the iterator arithmetic of the next line when the deadline passed first.
        ASSERT_GE(line.size(), at + 24 + 256);
        const Bytes edid(line.begin() + std::ptrdiff_t(at + 24), line.begin() + std::ptrdiff_t(at + 24 + 256));
        // The fixed eight-byte pattern that opens an EDID base block.
        EXPECT_EQ(Bytes(edid.begin(), edid.begin() + 8), (Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
        // The 1080p60 signal of the chassis: its detailed timing first.
        EXPECT_EQ(Bytes(edid.begin() + 54, edid.begin() + 72),
                  (Bytes{0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58, 0x2C, 0x45, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x1E}));
        // An EDID block is 128 bytes whose sum is 0 modulo 256, the last byte making up the
        // difference. Both blocks are summed separately, so an error in one cannot cancel an error
        // in the other.
        for (size_t block : {0, 128}) {
            unsigned sum = 0;
            for (size_t i = 0; i < 128; ++i) sum += edid[block + i];
            EXPECT_EQ(sum % 256, 0u) << "checksum of the block at " << block;
        }
    }

    zelvo.signal(SIGINT);
    EXPECT_EQ(zelvo.waitExit(kTimeout), 0);
}
