// What a fresh device does over TCP with nothing set up by hand: the OSD
// slots of the default screen and of a screen the host makes, the default
// layers of a new screen, the image block's count, the net-port brightness
// frame of the default chassis, and scene groups through a restart.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/commands/group10/Group10Requests.h"
#include "tests/support/HostClient.h"
#include "tests/support/RunningService.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using zelvotest::Bytes;

// Named: the helpers share unity batches with other files' own.
namespace newscreen {

using group10test::put;

constexpr auto kStartTimeout = 120s;

uint32_t get(const Bytes& b, size_t at, size_t size) {
    uint32_t v = 0;
    for (size_t i = 0; i < size && at + i < b.size(); ++i) v |= uint32_t(b[at + i]) << (8 * i);
    return v;
}

// A block read: the code at payload offset 6, `args` from offset 18.
Bytes blockRead(uint16_t code, const Bytes& args) {
    Bytes p(18, 0);
    put(p, 6, code, 2);
    p.insert(p.end(), args.begin(), args.end());
    return devicetest::command(0x000100, p);
}

// A service under a data root, and one host connection to it.
struct SService {
    explicit SService(const std::string& root)
        : process(root, {std::to_string(zelvotest::freePort(SOCK_DGRAM))}) {}
    bool start() {
        const int port = zelvotest::tcpPortOf(process);
        return port > 0 && process.waitForOutput("setDeviceParamReady ready", kStartTimeout) && host.connect(port);
    }
    // The next frame whose first byte is `kind` (0xEF answer, 0xF1 block);
    // empty when none comes within the time-out.
    Bytes next(uint8_t kind, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (pending.size() >= 5) {
                const size_t length = pending[3] | pending[4] << 8;
                if (length < 5 || pending.size() < length) break;
                Bytes frame(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
                if (frame[0] == kind) return frame;
            }
            if (std::chrono::steady_clock::now() >= deadline) return {};
            const Bytes more = host.receiveFor(100ms);
            pending.insert(pending.end(), more.begin(), more.end());
        }
    }
    // The result of the immediate answer to `frame`; -1 without one.
    int ask(const Bytes& frame) {
        if (!host.send(frame)) return -1;
        const Bytes a = next(0xEF);
        return a.size() == 36 ? static_cast<int>(get(a, 20, 2)) : -1;
    }
    // As ask, asked again while an earlier job keeps the device busy (13).
    int askWhenFree(const Bytes& frame) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        int result = ask(frame);
        while (result == 13 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            result = ask(frame);
        }
        return result;
    }
    // The block a block read answers (without the 8-byte frame header).
    Bytes block(uint16_t code, const Bytes& args) {
        if (!host.send(blockRead(code, args))) return {};
        const Bytes f = next(0xF1);
        if (f.size() < 8 + 32 || get(f, 12, 2) != code) return {};
        return Bytes(f.begin() + 8, f.end());
    }
    zelvotest::ZelvoProcess process;
    zelvotest::TcpHostClient host;
    Bytes pending;
};

// 100c01: an LED screen of 1920 x 1080, one line of one column.
Bytes newScreen(const std::string& name) {
    Bytes p(84, 0);
    p[0] = 1;
    std::memcpy(p.data() + 4, name.data(), std::min<size_t>(name.size(), 64));
    put(p, 72, 1920, 4);
    put(p, 76, 1080, 4);
    p[82] = p[83] = 1;
    return p;
}

// 10300c: subtitle `id` of `group` with its text and name, 500 x 64.
Bytes namedSubtitle(uint8_t group, uint8_t id, const std::string& text, const std::string& name) {
    Bytes p(1188, 0);
    p[0] = group;
    p[1] = id;
    put(p, 70, 50, 2);  // font size
    std::memcpy(p.data() + 100, text.data(), text.size());
    put(p, 1144, 500, 2);
    put(p, 1146, 64, 2);
    std::memcpy(p.data() + 1156, name.data(), name.size());
    return p;
}

// Block 0x3b asking for one OSD of a group.
Bytes osdArgs(uint8_t group, uint8_t id) {
    Bytes a(8, 0);
    a[0] = group;
    put(a, 4, 1, 2);
    put(a, 6, id, 2);
    return a;
}

std::string textAt(const Bytes& b, size_t at, size_t width) {
    std::string s(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + width));
    return s.substr(0, s.find('\0'));
}

size_t countCommand(const std::vector<Bytes>& payloads, uint8_t command) {
    return static_cast<size_t>(std::count_if(payloads.begin(), payloads.end(), [command](const Bytes& p) {
        return p.size() > 16 && p[16] == command;
    }));
}

// A new screen's index, from the create answer; -1 without one.
int createScreen(SService& s, const std::string& name) {
    if (!s.host.send(group10test::asking(0x100c01, newScreen(name)))) return -1;
    const Bytes a = s.next(0xEF);
    if (a.size() != 36 || get(a, 20, 2) != 0) return -1;
    return static_cast<int>(get(a, 22, 2));
}


void subtitlesGoIntoTheSlotsOfTheDefaultAndOfANewScreen(SService& s) {
    struct Case {
        uint8_t group;
        const char* text;
    };
    const int made = createScreen(s, "Side");
    ASSERT_GT(made, 0);
    for (const Case& c : {Case{0, "Welcome"}, Case{static_cast<uint8_t>(made), "Exit"}}) {
        EXPECT_EQ(s.askWhenFree(group10test::asking(0x10300c, namedSubtitle(c.group, 0, c.text, "Title"))), 0) << +c.group;
        const Bytes b = s.block(0x3b, osdArgs(c.group, 0));
        ASSERT_EQ(b.size(), 32u + 1316u) << +c.group;
        EXPECT_EQ(b[12], 1);
        const size_t r = 32;
        EXPECT_EQ(b[r], c.group);
        EXPECT_EQ(b[r + 1], 0);
        EXPECT_EQ(b[r + 2] & 1, 0) << "the slot is in use";
        EXPECT_EQ(textAt(b, r + 8, 32), "Title");
        EXPECT_GT(get(b, r + 148, 2), 0u) << "the width of the drawn text";
        EXPECT_EQ(textAt(b, r + 292, 1024), c.text);
    }
    // Background slot 2 of the new screen takes a colour and is cleared again
    // (neither command answers when it succeeds).
    Bytes colour(40, 0);
    colour[0] = static_cast<uint8_t>(made);
    colour[1] = 1;  // change a slot
    colour[2] = 2;
    colour[5] = 10;
    colour[6] = 20;
    colour[7] = 30;
    ASSERT_TRUE(s.host.send(devicetest::command(0x10400e, colour)));
    Bytes image(8, 0);
    image[0] = static_cast<uint8_t>(made);
    put(image, 4, 1, 2);
    put(image, 6, 2, 2);
    Bytes b = s.block(0x3c, image);
    ASSERT_EQ(b.size(), 32u + 304u);
    EXPECT_EQ(b[32 + 1], 2);
    EXPECT_EQ(b[32 + 5] & 1, 0) << "in use";
    EXPECT_EQ(b[32 + 302], 20);
    Bytes clear(5, 0);
    clear[0] = static_cast<uint8_t>(made);
    clear[1] = 2;
    ASSERT_TRUE(s.host.send(devicetest::command(0x104008, clear)));
    b = s.block(0x3c, image);
    ASSERT_EQ(b.size(), 32u + 304u);
    EXPECT_EQ(b[32 + 5] & 1, 1) << "empty again";
    EXPECT_EQ(b[32 + 302], 0);
}

void aNewScreenListsItsDefaultLayersAndMovesTheFirst(SService& s, const std::string& root) {
    const int made = createScreen(s, "Layers");
    ASSERT_GT(made, 0);
    Bytes args(16 + 12, 0);
    put(args, 0, 1, 4);   // one range
    put(args, 4, 12, 4);  // of 12 bytes
    args[16] = static_cast<uint8_t>(made);
    put(args, 24, 16, 4);  // layers 0 to 15
    const Bytes b = s.block(0x36, args);
    ASSERT_EQ(b.size(), 32u + 9 * 132u);
    EXPECT_EQ(get(b, 20, 4), 9u);
    EXPECT_EQ(b[32 + 16], 3) << "the background layer first";
    EXPECT_EQ(get(b, 32 + 80, 4), 1920u);

    auto windowFrames = [&] { return countCommand(zelvotest::loggedFpgaFrames(root), 0x1A); };
    const size_t before = windowFrames();
    Bytes move(24, 0);
    move[0] = static_cast<uint8_t>(made);
    move[4] = 1;  // by position
    put(move, 8, 52, 4);
    put(move, 20, 1, 4);
    Bytes window(52, 0);  // the layer at position 0
    window[8] = 1;
    put(window, 20, 960, 4);
    put(window, 24, 540, 4);
    move.insert(move.end(), window.begin(), window.end());
    ASSERT_TRUE(s.host.send(devicetest::command(0x102710, move)));
    EXPECT_TRUE(zelvotest::waitUntil([&] { return windowFrames() > before; }, 30s)) << "no layer window frame";
}

void theImageBlockCountsTheIdsAskedForEvenWhenTheRequestEndsBefore(SService& s) {
    Bytes args(6, 0);
    args[0] = 0x7F;
    put(args, 4, 3, 2);  // three ids, none carried
    const Bytes b = s.block(0x3c, args);
    ASSERT_EQ(b.size(), 32u);
    EXPECT_EQ(b[12], 3);
}

void theDefaultChassisBrightnessFrameHasAnEntryForEveryNetPort(SService& s, const std::string& root) {
    std::vector<Bytes> frames;
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        frames.clear();
        for (const Bytes& p : zelvotest::loggedFpgaFrames(root))
            if (p.size() >= 22 && p[16] == 0x80 && p[17] == 0x01) frames.push_back(p);
        return !frames.empty();
    }, 30s)) << "no net-port brightness frame";
    for (const Bytes& p : frames) {
        ASSERT_EQ(get(p, 14, 2), 8u * 12 + 6);
        for (size_t i = 0; i < 12; ++i) EXPECT_NE(p[22 + 8 * i], 0) << "port " << i << " has no brightness";
    }
    EXPECT_EQ(s.process.output().find("has no entry in the frame"), std::string::npos);
}


// One service for the checks that leave each other alone.
TEST(NewScreenService, AFreshDeviceServesTheSlotsLayersBlocksAndFramesOfItsScreens) {
    zelvotest::TempRoot root;
    SService s(root.path());
    ASSERT_TRUE(s.start()) << s.process.output();
    {
        SCOPED_TRACE("OSD and background slots");
        subtitlesGoIntoTheSlotsOfTheDefaultAndOfANewScreen(s);
    }
    {
        SCOPED_TRACE("layers of a new screen");
        aNewScreenListsItsDefaultLayersAndMovesTheFirst(s, root.path());
    }
    {
        SCOPED_TRACE("image block count");
        theImageBlockCountsTheIdsAskedForEvenWhenTheRequestEndsBefore(s);
    }
    {
        SCOPED_TRACE("net-port brightness");
        theDefaultChassisBrightnessFrameHasAnEntryForEveryNetPort(s, root.path());
    }
}

// 255 scene groups with their names and lists, a restart, and all of them back.
TEST(NewScreenServiceRestart, EverySceneGroupComesBackAfterARestart) {
    zelvotest::TempRoot root;
    const std::string packages = root.at("/data/local/videoProcessor/saveParam");
    auto packageCount = [&] {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(packages))
            if (e.path().extension() == ".zip") ++n;
        return n;
    };
    auto sceneGroup = [](int n) {
        Bytes p(50, 0);
        const std::string name = "scene " + std::to_string(n);
        std::memcpy(p.data() + 4, name.data(), name.size());
        put(p, 44, 1, 2);
        Bytes entry(8, 0);
        put(entry, 0, static_cast<uint32_t>(n % 128), 2);
        put(entry, 2, static_cast<uint32_t>(n), 2);
        p.insert(p.end(), entry.begin(), entry.end());
        return p;
    };
    {
        SService s(root.path());
        ASSERT_TRUE(s.start()) << s.process.output();
        // The defaults are saved first; then one package for the scene groups.
        ASSERT_TRUE(zelvotest::waitUntil([&] { return std::filesystem::exists(packages) && packageCount() == 1; }));
        for (int n = 1; n <= 256; ++n) ASSERT_TRUE(s.host.send(devicetest::command(0x100801, sceneGroup(n))));
        ASSERT_TRUE(s.process.waitForOutput("scene group ids 1 to 255 are all in use, none made"));
        ASSERT_TRUE(zelvotest::waitUntil([&] { return packageCount() == 2; })) << s.process.output();
        s.process.signal(SIGINT);
        EXPECT_EQ(s.process.waitExit(), 0);
    }
    SService s(root.path());
    ASSERT_TRUE(s.start()) << s.process.output();
    Bytes groups(2, 0);
    groups[0] = 1;  // one group: 0
    const Bytes count = s.block(0x45, groups);
    ASSERT_EQ(count.size(), 32u + 9 + 2 * 256);
    ASSERT_EQ(get(count, 32 + 7, 2), 256u);
    for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(get(count, 32 + 9 + 2 * i, 2), i);
    // The scene groups 30 at a time (a block holds 2000 bytes).
    for (int first = 1; first <= 255; first += 30) {
        const int n = std::min(30, 256 - first);
        Bytes args(6, 0);
        put(args, 4, static_cast<uint32_t>(n), 2);
        for (int i = 0; i < n; ++i) put(args, 6 + 2 * i, static_cast<uint32_t>(first + i), 2);
        const Bytes b = s.block(0x4f, args);
        ASSERT_EQ(b.size(), 32u + 58u * static_cast<size_t>(n)) << "from " << first;
        for (int i = 0; i < n; ++i) {
            const size_t r = 32 + 58 * static_cast<size_t>(i);
            const int id = first + i;
            EXPECT_EQ(get(b, r + 1, 2), static_cast<uint32_t>(id));
            EXPECT_EQ(textAt(b, r + 12, 32), "scene " + std::to_string(id));
            ASSERT_EQ(get(b, r + 48, 2), 1u);
            EXPECT_EQ(get(b, r + 50, 2), static_cast<uint32_t>(id % 128));
            EXPECT_EQ(get(b, r + 52, 2), static_cast<uint32_t>(id));
        }
    }
    s.process.signal(SIGINT);
    EXPECT_EQ(s.process.waitExit(), 0);
}

}  // namespace newscreen
