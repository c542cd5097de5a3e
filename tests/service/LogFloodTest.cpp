// A sender outside the device writes a bounded few log lines a second,
// whatever it varies in what it sends and whichever door it uses: every line
// such a sender can repeat is one cause (the place that logs), let out a few
// times and then once a second.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/LogRateLimit.h"
#include "tests/commands/group10/HostCommandRecords.h"
#include "tests/params/files/StatePayloads.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/FwPackageBuilder.h"
#include "tests/support/HostClient.h"
#include "tests/support/JoiningThread.h"
#include "tests/support/PtyLines.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UDiskPlug.h"
#include "tests/support/UploadListener.h"

using namespace std::chrono_literals;
using zelvotest::Bytes;

namespace {

constexpr int kSends = 200;  // far more lines than the bound below, were each logged
// The places a flood of one kind reaches (its own refusal, the connection's,
// the answer's, the round trip that ends it, the jobs it starts) stay few.
constexpr std::size_t kCauses = 10;

Bytes command(uint32_t code, const Bytes& payload, uint16_t serial = 0x0201) {
    return hostframes::command(code, payload, serial);
}

// A preset load (its fields: screen, preset id) whose checksum is wrong.
Bytes wrongChecksum(int i) {
    Bytes f = command(0x100200, {0, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
    f[11] = static_cast<uint8_t>(0x80 | ((f[11] + 1) & 0x7f));
    return f;
}

// A frame whose length field says one byte more than came.
Bytes wrongLength(int i) {
    Bytes f = command(0x100200, {0, static_cast<uint8_t>(i), 0});
    f[3] = static_cast<uint8_t>(f.size() + 1 + i % 50);
    return f;
}

// An OSD subtitle request (its 1188-byte record) for a screen, its text
// and face name varied with `i`.
Bytes subtitle(uint32_t code, uint8_t screen, int i) {
    Bytes p(1188, 0);
    p[0] = screen;
    p[1] = static_cast<uint8_t>(i);
    const std::string face = "face" + std::to_string(i);
    std::copy(face.begin(), face.end(), p.begin() + 6);
    p[70] = 24;  // font size
    std::string text;
    while (text.size() < 1000) text += "line " + std::to_string(i) + " ";
    std::copy(text.begin(), text.begin() + 1000, p.begin() + 100);
    return command(code, p);
}

// How many lines of each shape (the text from the level on, digits left
// out) `text` holds.
std::map<std::string, std::size_t> shapeCounts(const std::string& text) {
    std::map<std::string, std::size_t> counts;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string shape;
        // From the level on: the time differs in every line.
        const std::size_t from = std::min(end, text.find("] [", text.find("] [", at) + 1) + 1);
        for (std::size_t i = from; i < end && shape.size() < 120; ++i)
            if (text[i] < '0' || text[i] > '9') shape += text[i];
        ++counts[shape];
        at = end + 1;
    }
    return counts;
}

// The lines of `text` that repeat most, each with its count, its digits
// left out (so that lines naming another id count as one).
std::string mostRepeated(const std::string& text) {
    const std::map<std::string, std::size_t> counts = shapeCounts(text);
    std::vector<std::pair<std::size_t, std::string>> sorted;
    for (const auto& [shape, count] : counts) sorted.emplace_back(count, shape);
    std::sort(sorted.rbegin(), sorted.rend());
    std::string out;
    for (std::size_t i = 0; i < sorted.size() && i < 6; ++i)
        out += std::to_string(sorted[i].first) + " x" + sorted[i].second + "\n";
    return out;
}

// What `text` holds past `mark`, its last few kilobytes at most.
std::string logTail(const std::string& text, std::size_t mark) {
    return text.substr(std::max(mark, text.size() - std::min<std::size_t>(6000, text.size())));
}

std::size_t lineCount(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

class LogFlood : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(panel.ok());
        zelvo = std::make_unique<zelvotest::ZelvoProcess>(root.path(), std::vector<std::string>{std::to_string(udpPort)});
        tcpPort = zelvotest::tcpPortOf(*zelvo);
        ASSERT_GT(tcpPort, 0) << zelvo->output();
        // The port bound: another program may have taken the one asked for.
        udpPort = zelvotest::udpPortOf(*zelvo);
        ASSERT_GT(udpPort, 0) << zelvo->output();
        ASSERT_TRUE(zelvo->waitForOutput("setDeviceParamReady ready", 180s)) << zelvo->output();
        webPort = zelvo->webPort(60s);
        ASSERT_GT(webPort, 0) << zelvo->output();
        ASSERT_TRUE(zelvo->waitForOutput(": metrics on ", 60s)) << zelvo->output();
        ASSERT_TRUE(host.connect(tcpPort));
    }
    void TearDown() override {
        if (!zelvo) return;
        zelvo->signal(SIGINT);
        zelvo->waitExit(60s);
    }

    // A round trip on the host connection (or the UDP port): the frames sent
    // before it were taken.
    void settleTcp() { zelvotest::exchange(host, zelvotest::kNetworkStateRequest); }
    void settleUdp() {
        // Asked again until answered: a datagram may be lost in a flood. From
        // a port of its own: bytes the flood left waiting for the rest of a
        // frame are no part of it.
        zelvotest::UdpHostClient fresh;
        bool answered = false;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            ASSERT_TRUE(fresh.sendTo(udpPort, zelvotest::kNetworkStateRequest));
            answered = zelvotest::networkStateAt(fresh.receive(1s)) != std::string::npos;
        }
        EXPECT_TRUE(answered) << "no network-state answer over UDP";
        settleTcp();
    }
    // A round trip from the flood's own UDP port: answered after the frames
    // it sent before (its other answers, read past, are left behind).
    void settleOwnUdp(const std::function<uint64_t()>& progress) {
        bool answered = false;
        auto lastProgress = progress();
        auto quietSince = std::chrono::steady_clock::now();
        while (!answered && std::chrono::steady_clock::now() - quietSince < 60s) {
            ASSERT_TRUE(udp.sendTo(udpPort, zelvotest::kNetworkStateRequest));
            const auto askedAt = std::chrono::steady_clock::now();
            while (!answered && std::chrono::steady_clock::now() - askedAt < 5s) {
                const Bytes got = udp.receive(1s);
                answered = !got.empty() && zelvotest::networkStateAt(got) == 0;
            }
            if (progress() != lastProgress) {
                lastProgress = progress();
                quietSince = std::chrono::steady_clock::now();
            }
        }
        EXPECT_TRUE(answered) << "no network-state answer on the flood's UDP port";
    }
    // Waits until the flood's UDP frames were all taken, then until the
    // file-progress record a host reads (the job begun last) no longer says
    // its transfer runs: every import queued before has ended.
    void settleImports() {
        settleOwnUdp([this] { return uint64_t(zelvo->outputSize()); });
        EXPECT_TRUE(zelvotest::waitUntil([&] {
            zelvotest::TcpHostClient reader(tcpPort);
            const Bytes block = zelvotest::readDataBlock(reader, 0x78);
            return block.size() >= 33 && block[21] != 255;
        }, 300s)) << "the imports did not end";
        settleTcp();
    }

    struct Door {
        const char* name;
        std::function<bool(int)> send;  // the i-th message; false when it could not go
        std::function<void()> settle;   // returns once the service took them all
        std::size_t causes = kCauses;   // places the flood reaches
        int sends = kSends;             // messages sent
    };
    // Each door flooded with kSends messages writes, per cause, its burst
    // and then a line a second.
    void floodDoors(const std::vector<Door>& doors) {
        for (const Door& door : doors) {
            SCOPED_TRACE(door.name);
            const std::size_t mark = zelvo->output().size();
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < door.sends; ++i) ASSERT_TRUE(door.send(i)) << "message " << i;
            door.settle();
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
            const std::string grown = zelvo->output().substr(mark);
            const std::size_t bound =
                door.causes * (::zelvo::LogRateLimit::kBurst + static_cast<std::size_t>(seconds) + 1);
            EXPECT_LE(lineCount(grown), bound) << lineCount(grown) << " lines in " << seconds << " s, the first:\n"
                                               << grown.substr(0, 1500);
        }
    }

    // The registered commands of one part of three, each flooded with fields
    // drawn from its record's size and the edges of its bytes (half over TCP,
    // half over UDP), cost a few kilobytes of log each.
    void floodCommandsOfPart(std::size_t part);

    zelvotest::TempRoot root;
    zelvotest::PtyLine panel{root.path(), "/dev/ttyS6"};  // the front panel's serial line
    int udpPort = zelvotest::freePort(SOCK_DGRAM);
    std::unique_ptr<zelvotest::ZelvoProcess> zelvo;
    int tcpPort = -1;
    int webPort = -1;
    zelvotest::TcpHostClient host;
    zelvotest::UdpHostClient udp;
};

TEST_F(LogFlood, EveryDoorCostsAFewLinesPerCauseWhateverTheSenderVaries) {
    {
        // Two different commands are two causes: a host's command does not
        // hide the line of another command sent within the same second.
        // Deleting, then loading, a custom split line screen 0 lacks: both refused, nothing changes.
        SCOPED_TRACE("two different commands back to back");
        const std::size_t mark = zelvo->output().size();
        ASSERT_TRUE(host.send(command(0x100b02, {0, 1})));
        ASSERT_TRUE(host.send(command(0x100b03, {0, 1})));
        settleTcp();
        const std::string grown = zelvo->output().substr(mark);
        EXPECT_NE(grown.find("SDeleteCustomLayerSplitLine groupIdx=0, id=1"), std::string::npos) << grown.substr(0, 1500);
        EXPECT_NE(grown.find("SLoadCustomLayerSplitLine groupIdx=0, id=1"), std::string::npos) << grown.substr(0, 1500);
    }
    zelvotest::UDiskPlug disk(root.path());
    {
        // The web folder's firmware package, of many chip blocks, for the
        // imports below: each block has lines of its own.
        zelvotest::FwPackageBuilder package;
        for (uint8_t i = 0; i < 64; ++i) {
            zelvotest::FwChipImage chip;
            chip.chipIdx = i;
            chip.data.assign(16, i);
            package.chip(chip);
        }
        const std::string file = root.path() + "/data/local/web/upgrade/upgrade.fw";
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        ASSERT_TRUE(package.writeTo(file));
    }
    zelvotest::UploadListener uploads(tcpPort);
    ASSERT_TRUE(uploads.registered());
    size_t importsFrom = 0;
    auto tcp = [&](std::function<Bytes(int)> make) {
        return [this, make](int i) { return host.send(make(i)); };
    };
    auto overUdp = [&](std::function<Bytes(int)> make) {
        return [this, make](int i) { return udp.sendTo(udpPort, make(i)); };
    };
    auto web = [&](int port, bool post) {
        return [port, post](int i) {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(10, 0);
            const std::string path = "/monitor/nothing/" + std::to_string(i);
            auto res = post ? c.Post("/monitor/check/device/cpu", "{\"bad\":" + std::to_string(i), "application/json")
                            : c.Get(path);
            return static_cast<bool>(res);
        };
    };
    const std::vector<Door> doors = {
        {"TCP: wrong checksums", tcp(wrongChecksum), [this] { settleTcp(); }},
        {"TCP: 0x0016 in the clear, varied",
         tcp([](int i) { return command(0x001600, Bytes(32, static_cast<uint8_t>(i))); }), [this] { settleTcp(); }},
        {"TCP: 0x100c03 cut at every length",
         tcp([](int i) { return command(0x100c03, Bytes(static_cast<size_t>(i % 65), 0)); }), [this] { settleTcp(); }},
        {"TCP: preset loads naming missing screens",
         tcp([](int i) { return command(0x100200, {static_cast<uint8_t>(2 + i % 250), 1, 0}); }),
         [this] { settleTcp(); }},
        {"TCP: captures into missing slots",
         tcp([](int i) { return command(0x100705, {0, static_cast<uint8_t>(i), static_cast<uint8_t>(1 + i / 256), 0}); }),
         [this] { settleTcp(); }},
        {"TCP: unknown commands",
         tcp([](int i) { return command(static_cast<uint32_t>(0x7000 + i) << 8 | 0x01, {}); }), [this] { settleTcp(); }},
        {"TCP: new-subtitle checks, text varied", tcp([](int i) { return subtitle(0x103002, 0, i); }),
         [this] { settleTcp(); }},
        {"TCP: subtitle text checks, text varied", tcp([](int i) { return subtitle(0x103001, 0, i); }),
         [this] { settleTcp(); }},
        {"TCP: image-library replies that are no JSON",
         tcp([](int i) {
             const std::string text = "{\"command\":" + std::to_string(i);
             return command(0x010100, Bytes(text.begin(), text.end()));
         }),
         [this] { settleTcp(); }},
        // Each one a change of screen 0 the service takes and pushes: the
        // lines of the push are as limited as those of a refusal.
        {"TCP: accepted colour changes, back and forth",
         tcp([](int i) { return command(0x105b00, {0, static_cast<uint8_t>(i & 1)}); }), [this] { settleTcp(); }},
        // A flash operation (slot, board type, then the operation's fields)
        // on a board the device lacks, the slot varied.
        {"UDP: flash operations on boards the device lacks",
         overUdp([](int i) {
             Bytes p(54, 0);
             p[0] = static_cast<uint8_t>(i);
             p[1] = static_cast<uint8_t>(1 + i % 200);
             p[2] = 1;
             return command(0x009e01, p);
         }),
         [this] { settleUdp(); }},
        {"UDP: accepted colour changes, back and forth",
         overUdp([](int i) { return command(0x105c00, {0, static_cast<uint8_t>(1 + (i & 1))}); }),
         [this] { settleUdp(); }},
        {"UDP: accepted contrast changes, back and forth",
         overUdp([](int i) { return command(0x105900, {0, static_cast<uint8_t>(i), 0x10}); }),
         [this] { settleUdp(); }},
        {"TCP: accepted vsync changes, back and forth",
         tcp([](int i) { return command(0x108501, {0, static_cast<uint8_t>(i & 1)}); }), [this] { settleTcp(); }},
        {"TCP: peer registrations",
         tcp([](int i) { return command(0x008200, {static_cast<uint8_t>(i), 0, 0, 0, 1}, static_cast<uint16_t>(i)); }),
         [this] { settleTcp(); }},
        // Imports one after the other: each that runs tells the hosts its end
        // (block 0x6e); a repeat sent while the host's last one still waits
        // for its turn is refused. Once every frame was taken, the host's
        // last import (the record a host without one reads) ends last.
        {"TCP: firmware imports of a package of many chip blocks",
         [&](int i) {
             if (i == 0) importsFrom = uploads.mark();
             return host.send(command(0x001c01, {0, 1, 0}, static_cast<uint16_t>(i)));
         },
         [&] {
             settleTcp();
             // The end's report may come a moment after the record.
             EXPECT_TRUE(zelvotest::waitUntil([&] {
                 zelvotest::TcpHostClient reader(tcpPort);
                 const Bytes block = zelvotest::readDataBlock(reader, 0x78);
                 const auto blocks = uploads.blocks();
                 return block.size() >= 33 && block[21] != 255 && block[29] != 255 &&
                        std::count_if(blocks.begin() + static_cast<std::ptrdiff_t>(importsFrom), blocks.end(),
                                      [](const zelvotest::UploadedBlock& b) { return b.code == 0x6e; }) >= 1;
             }, 300s)) << "the imports did not end, or none told its end";
             settleTcp();
         },
         // Each step of an import logs in a place of its own: the notice, the
         // staging, the check's steps, each kind of block fault, the end;
         // the job turn's two marks (taken, given back) and a repeat's
         // refusal.
         2 * kCauses + 3},
        {"TCP: frames shorter than their header",
         // Cut from a stream that says a frame is shorter than its header:
         // the length ends the connection, so each comes on a connection of
         // its own, as a host that connects again would send it.
         [this](int i) {
             Bytes f = command(0x100200, {});
             f.resize(static_cast<size_t>(8 + i % 8));
             f[3] = static_cast<uint8_t>(f.size());
             zelvotest::TcpHostClient c(tcpPort);
             return c.connected() && c.send(f) && c.send(f) && c.closedByPeer(30s);
         },
         [this] { settleTcp(); }},
        {"TCP: connections opened and closed",
         [this](int) {
             zelvotest::TcpHostClient c(tcpPort);
             return c.connected();
         },
         [this] { settleTcp(); }},
        {"UDP: wrong checksums", overUdp(wrongChecksum), [this] { settleUdp(); }},
        {"UDP: length fields that are not what came", overUdp(wrongLength), [this] { settleUdp(); }},
        {"serial: wrong checksums from the front panel", [this](int i) { return panel.write(wrongChecksum(i)); },
         [this] { settleTcp(); }},
        {"U disk: hot-plug messages",
         [&disk](int i) { return disk.sendUevent("change@/devices/platform/usb/" + std::to_string(i)); },
         [this] { settleTcp(); }},
        {"HTTP: requests for routes that are not there", web(webPort, false), [this] { settleTcp(); }},
        {"HTTP: bodies that are no JSON", web(webPort, true), [this] { settleTcp(); }},
        {"metrics: requests for routes that are not there", web(zelvo->metricsPort(), false),
         [this] { settleTcp(); }},
    };
    floodDoors(doors);
}

// Flooding that makes jobs or pushes of their own, in a service of its own:
// the imports' ends and pushes reach every registered host, and the door
// table's upload listener would take them all in.
class LogFloodJobs : public LogFlood {};

TEST_F(LogFloodJobs, ImportsAudioChoicesAndPushesOfEveryScreenCostAFewLinesPerCause) {
    // A handful of screens made as a host makes them, each with its default
    // layers: a push of every screen builds each layer's frames, and the
    // audio choice looks at each screen.
    constexpr int kScreens = 5;
    for (int n = 0; n < kScreens; ++n) {
        const Bytes answer = zelvotest::exchange(host, hostframes::asking(0x100c01, statepayloads::newScreen(n)));
        ASSERT_GE(answer.size(), 22u) << "screen " << n;
        ASSERT_EQ(answer[20] | answer[21] << 8, 0) << "screen " << n;
    }
    auto tcp = [&](std::function<Bytes(int)> make) {
        return [this, make](int i) { return host.send(make(i)); };
    };
    auto overUdp = [&](std::function<Bytes(int)> make) {
        return [this, make](int i) { return udp.sendTo(udpPort, make(i)); };
    };
    const std::vector<Door> doors = {
        // A push of every screen's display, again and again: each writes
        // frames for every layer of every screen, and their lines are
        // limited per cause, not per layer or screen.
        {"TCP: pushes of every screen's display", tcp([](int) { return command(0x005200, {}); }),
         [this] { settleTcp(); }, kCauses, 20},
        // The audio source set to input boards the device lacks: every push
        // of the audio choice looks for it once per screen.
        {"TCP: audio sources on missing input boards, back and forth",
         tcp([](int i) { return command(0x004c01, {1, static_cast<uint8_t>(40 + (i & 1)), 0, 0x11, 0, 0x20, 0}); }),
         [this] { settleTcp(); }},
        // Imports a host asks for with no file to take (the web folder's
        // logo and backup are not there), one after another.
        // Each also writes the job turn's three marks (waits, taken, given
        // back) and a repeat's refusal while the host's last one waits.
        {"UDP: logo imports without a logo",
         overUdp([](int i) { return command(0x001c01, {2, 1, 0}, static_cast<uint16_t>(i)); }),
         [this] { settleImports(); }, kCauses + 4},
        {"UDP: backup imports without a backup",
         overUdp([](int i) { return command(0x001c01, {4, 1, 0}, static_cast<uint16_t>(i)); }),
         [this] { settleImports(); }, kCauses + 4},
        // Every screen set to follow an input, then each screen's source set
        // to boards the device lacks, one after another: each change pushes
        // the vsync of every screen, which looks for each screen's source.
        {"UDP: vsync sources on missing input boards",
         overUdp([](int i) {
             if (i < kScreens) return command(0x108501, {static_cast<uint8_t>(i), 0});
             return command(0x108502, {static_cast<uint8_t>(i % kScreens), static_cast<uint8_t>(i), 0x12, 1, 0, 0, 0});
         }),
         [this] { settleUdp(); }},
    };
    floodDoors(doors);
}

// The codes of one part of `parts`: whole families (one main type, the code
// but its last byte) each in one part, so that related commands (a setting
// and its query, a load after a save) meet on one service; the families
// dealt in order to the part with the fewest commands so far, so that each
// part floods about its share.
std::vector<uint32_t> commandsOfPart(const std::vector<uint32_t>& codes, std::size_t part, std::size_t parts) {
    std::map<uint32_t, std::vector<uint32_t>> families;
    for (const uint32_t code : codes) families[code >> 8].push_back(code);
    std::vector<std::size_t> sizes(parts, 0);
    std::vector<uint32_t> ours;
    for (const auto& [family, members] : families) {
        const auto to = static_cast<std::size_t>(std::min_element(sizes.begin(), sizes.end()) - sizes.begin());
        sizes[to] += members.size();
        if (to == part) ours.insert(ours.end(), members.begin(), members.end());
    }
    return ours;
}

// Every registered host command sent 200 times with fields drawn from its
// record (the edges of each byte; each small value of the first two, which
// name a screen, a kind or a slot; input the device takes as well as input it
// refuses; lists longer than their count) costs a few kilobytes of log: a
// command a host floods writes a line of each cause a second. A line let out
// for every send (48 bytes of time and level alone) passes the bound below at
// 200 sends: the bound grows with the seconds the flood took, not with the
// sends, so a thousand show little more than 200. The registry is swept in
// three parts, each its own service, side by side.
void LogFlood::floodCommandsOfPart(std::size_t part) {
    constexpr int kRepeats = 200;
    const auto records = hostcommands::records();
    // The settle's own command: its main type (bytes 0-1), its sub-command (byte 2).
    const Bytes& ask = zelvotest::kNetworkStateRequest;
    const uint32_t networkStateCode = uint32_t(ask[0] | ask[1] << 8) << 8 | ask[2];
    const std::vector<uint32_t> all = hostcommands::registered();
    ASSERT_GT(all.size(), 300u) << "the command registry is not whole";
    for (const uint32_t code : commandsOfPart(all, part, 3)) {
        // No input makes it fail: whatever it carries resets the device, and
        // the host's next commands wait for the reset.
        if (code == 0x005100) continue;
        SCOPED_TRACE(testing::Message() << std::hex << code);
        const auto record = records.find(code);
        // Every other send over UDP, but the settle's own request: its
        // answers would end the UDP settle early.
        const bool withUdp = code != networkStateCode;
        Bytes flood;
        std::vector<Bytes> datagrams;
        for (int i = 0; i < kRepeats; ++i) {
            const Bytes f = hostcommands::drawn(code, record == records.end() ? 64 : record->second, i);
            if (withUdp && i % 2 == 1)
                datagrams.push_back(f);
            else
                flood.insert(flood.end(), f.begin(), f.end());
        }
        const std::size_t mark = zelvo->output().size();
        const auto start = std::chrono::steady_clock::now();
        if (!host.connected()) ASSERT_TRUE(host.connect(tcpPort));
        // Commands that queue work hold their host while it waits; the log
        // grows while the flood still runs, however slowly.
        const auto logGrows = [&] { return uint64_t(zelvo->outputSize()); };
        bool sent = false;
        {
            // The host reads all the while, as a real host does: a flood's
            // drawn fields may have registered it for the device's reports,
            // and a run of screen makes reports megabytes, past what the
            // service keeps unread for a host before it closes it.
            std::atomic<bool> reading{withUdp};
            zelvotest::JoiningThread reader([&] {
                while (reading && host.connected()) host.receiveFor(50ms);
            }, [&] { reading = false; });
            // A send fails only on a connection the service closed.
            sent = host.send(flood);
            for (const Bytes& d : datagrams) ASSERT_TRUE(udp.sendTo(udpPort, d));
            if (withUdp) settleOwnUdp(logGrows);
        }
        // A flood of the settle's own request is answered frame by frame, all
        // before the settle's answer: left unread, each would end a later
        // flood's settle at once, and that flood's lines would fall to the next.
        if (code == networkStateCode && sent)
            for (int i = 0; i < kRepeats; ++i) {
                Bytes answered;
                ASSERT_TRUE(zelvotest::awaitNetworkState(host, answered, logGrows, 60s)) << "answer " << i;
            }
        // A host the service closed (for a command that ends its connection,
        // or its unread bound) connects again, as a real host does: a round
        // trip on the new connection comes after the frames the closed one
        // left, which the service still runs.
        Bytes settled;
        if (!sent || !host.connected() || !host.send(zelvotest::kNetworkStateRequest) ||
            !zelvotest::awaitNetworkState(host, settled, logGrows, 60s)) {
            // Whether the service answers a host of its own: a held
            // connection, or a service that answers none.
            const auto othersAnswered = [this] {
                zelvotest::TcpHostClient other(tcpPort);
                Bytes got;
                return other.send(zelvotest::kNetworkStateRequest) &&
                       zelvotest::awaitNetworkState(other, got, nullptr, 10s);
            };
            ASSERT_TRUE(!sent || !host.connected() || host.closedByPeer(1s))
                << "no network-state answer on an open connection (another connection "
                << (othersAnswered() ? "is answered" : "is not answered either") << "); " << settled.size()
                << " bytes came without it; the log since the flood ends:\n"
                << logTail(zelvo->output(), mark);
            std::cout << "the service closed the host connection during the flood of " << std::hex << code << std::dec
                      << ": connected again\n";
            ASSERT_TRUE(host.connect(tcpPort));
            zelvotest::exchange(host, zelvotest::kNetworkStateRequest, logGrows, 60s);
        }
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        const std::string grown = zelvo->output().substr(mark);
        // A line of each cause the flood reaches, then one a second each: a
        // command that reaches many causes (a subtitle's canvas, its quick
        // file, its text) writes more in all, never more of one cause.
        const std::map<std::string, std::size_t> shapes = shapeCounts(grown);
        const std::size_t lines = 2 * (static_cast<std::size_t>(seconds) + 2);  // two causes may share a shape
        for (const auto& [shape, count] : shapes) EXPECT_LE(count, lines) << count << " x" << shape;
        const std::size_t bound =
            4096 + 2048 * static_cast<std::size_t>(seconds) * std::max<std::size_t>(1, shapes.size() / 8);
        EXPECT_LE(grown.size(), bound) << grown.size() << " bytes in " << seconds << " s, " << lineCount(grown)
                                       << " lines, those repeated most:\n"
                                       << mostRepeated(grown);
    }
}

class LogFloodCommandsA : public LogFlood {};
class LogFloodCommandsB : public LogFlood {};
class LogFloodCommandsC : public LogFlood {};

TEST_F(LogFloodCommandsA, EveryCommandFloodedWithDrawnFieldsCostsAFewKilobytes) { floodCommandsOfPart(0); }
TEST_F(LogFloodCommandsB, EveryCommandFloodedWithDrawnFieldsCostsAFewKilobytes) { floodCommandsOfPart(1); }
TEST_F(LogFloodCommandsC, EveryCommandFloodedWithDrawnFieldsCostsAFewKilobytes) { floodCommandsOfPart(2); }

}  // namespace
