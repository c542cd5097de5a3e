// Host commands between the opening of the host ports and the end of the
// power-on load: a command that reads or changes what the load brings is
// answered busy (13) until the device is ready and changes nothing, never
// answered done and then overwritten by the load; the heartbeat, the
// start-up progress reads and the readiness probe go on as they do. The
// commands come from the class registry (every host command class that says
// it needs the loaded model, the command tables' rows among them), over
// every door that carries host frames: TCP, UDP, the MCU cascade line and
// the front-panel line. The start is held before its load (the emulated
// FPGA silent) for as long as the window takes, so no guess of time decides
// what lands in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/CClassRegistry.h"
#include "protocol/CHostToArmBaseFrame.h"
#include "tests/params/files/StatePayloads.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/BlockSnapshot.h"
#include "tests/support/HostClient.h"
#include "tests/support/PtyLines.h"
#include "tests/support/RunningService.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using zelvotest::Bytes;

namespace {

constexpr uint8_t kBusy = 13;
constexpr uint16_t kScreenList = 0x4a;
constexpr uint16_t kBasicBlock = 0x60;

std::string hex6(uint32_t code) {
    char text[8];
    std::snprintf(text, sizeof text, "%06x", code);
    return text;
}

Bytes text(const std::string& s, size_t width) {
    Bytes b(width, 0);
    std::copy(s.begin(), s.end(), b.begin());
    return b;
}

using hostframes::asking;

// A frame of `code` as its class takes it, asking for the answer: the
// zero-filled record of its fields; the login and clock commands encrypted,
// as they must come.
Bytes requestOf(uint32_t code, size_t fields) {
    const uint16_t mainType = static_cast<uint16_t>(code >> 8);
    if (mainType == 0x0014 || mainType == 0x0016) {
        const size_t clear = mainType == 0x0014 ? 32 : 0;
        const size_t secret = std::max<size_t>(16, (fields > clear ? fields - clear + 15 : 16) / 16 * 16);
        return hostframes::protectedFrame(mainType, Bytes(clear, 0), Bytes(secret, 0));
    }
    return asking(code, Bytes(std::min<size_t>(fields, 16000), 0));
}

struct SCommand {
    uint32_t code;
    Bytes frame;
};

// Every host command class of the registry that needs the loaded model.
std::vector<SCommand> commandsNeedingTheLoad() {
    constexpr std::string_view kPrefix = "CHostToArmFrame";
    std::vector<SCommand> out;
    for (const std::string& name : registeredClassNames()) {
        if (name.size() != kPrefix.size() + 6 || name.rfind(kPrefix, 0) != 0) continue;
        char* end = nullptr;
        const uint32_t code = static_cast<uint32_t>(std::strtoul(name.c_str() + kPrefix.size(), &end, 16));
        if (*end != '\0') continue;
        std::unique_ptr<CObject> object = createObjectByName(name);
        auto* command = dynamic_cast<CHostToArmBaseFrame*>(object.get());
        if (!command || !command->needsLoadedModel()) continue;
        // Without a frame a command's fields are its record's.
        out.push_back({code, requestOf(code, static_cast<size_t>(std::min<uint64_t>(command->payloadFields(), 16000)))});
    }
    return out;
}

// The result of the immediate answer to `frame` within `got` (-1: none).
int resultOf(const Bytes& got, const Bytes& frame) {
    const Bytes answer = zelvotest::immediateAnswerTo(got, frame);
    return answer.size() == 36 ? answer[20] | answer[21] << 8 : -1;
}

// The keys of the blocks holding `marker`.
std::vector<std::string> blocksHolding(const zelvotest::BlockSnapshot& blocks, const std::string& marker) {
    std::vector<std::string> out;
    for (const auto& [key, bytes] : blocks)
        if (std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end()) != bytes.end()) out.push_back(key);
    return out;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

}  // namespace

TEST(StartupLoadWindow, CommandsNeedingTheLoadAreAnsweredBusyUntilReadyAndNoneIsLostToTheLoad) {
    zelvotest::RestartableService service;
    zelvotest::PtyLine cascade(service.root().path(), "/dev/ttyS0");
    zelvotest::PtyLine front(service.root().path(), "/dev/ttyS6");
    ASSERT_TRUE(cascade.ok() && front.ok());
    ASSERT_TRUE(service.startHeld()) << service.output();

    zelvotest::TcpHostClient tcp = service.connect();
    zelvotest::UdpHostClient udp;
    ASSERT_TRUE(tcp.connected());
    const int udpPort = service.udpPort();

    // The doors that carry host frames; each gives what came back for a frame.
    struct SDoor {
        const char* name;
        std::function<Bytes(const Bytes&)> ask;
    };
    const std::vector<SDoor> doors = {
        {"TCP", [&](const Bytes& f) { return zelvotest::exchange(tcp, f); }},
        {"UDP", [&](const Bytes& f) { return zelvotest::exchange(udp, udpPort, f); }},
        {"cascade line", [&](const Bytes& f) { return cascade.write(f) ? cascade.readAnswer() : Bytes{}; }},
        {"front-panel line", [&](const Bytes& f) { return front.write(f) ? front.readAnswer() : Bytes{}; }},
    };

    // The window: what the load brings is not there yet, for sure.
    {
        SCOPED_TRACE("before the power-on load");
        EXPECT_TRUE(zelvotest::heartbeat(tcp));
        const Bytes progress = zelvotest::readDataBlock(tcp, 0x80);
        EXPECT_FALSE(progress.empty()) << "the start-up progress is read before ready";
        // The probe stays unanswered: a host takes its answer for "ready".
        hostframes::Header probeHeader;
        probeHeader.mainType = 0x0002;
        probeHeader.subCmd = 0;
        const Bytes probe = hostframes::frame(probeHeader);
        EXPECT_EQ(resultOf(zelvotest::exchange(tcp, probe), probe), -1) << "the readiness probe answered before ready";
        EXPECT_EQ(resultOf(zelvotest::exchange(udp, udpPort, probe), probe), -1);

        // A make screen, a rename, the device name and the output-port switch,
        // each with a text or value of its own, over every door.
        for (const SDoor& door : doors) {
            SCOPED_TRACE(door.name);
            const std::string tag = std::string("window ") + door.name;
            Bytes screen = statepayloads::newScreen(0);
            std::fill(screen.begin() + 4, screen.begin() + 68, 0);
            std::copy(tag.begin(), tag.end(), screen.begin() + 4);
            Bytes rename = text("", 65);
            std::copy(tag.begin(), tag.end(), rename.begin() + 1);
            for (const auto& [code, payload] : std::vector<std::pair<uint32_t, Bytes>>{
                     {0x100c01, screen}, {0x100c03, rename}, {0x001100, text(tag, 64)}, {0x0b3401, {1}}}) {
                const Bytes frame = asking(code, payload);
                EXPECT_EQ(resultOf(door.ask(frame), frame), kBusy) << hex6(code) << " not answered busy";
            }
        }
        // Not asked for an answer, a setter is not run and nothing comes back.
        const Bytes silentName = hostframes::command(0x001100, text("window unasked", 64));
        EXPECT_TRUE(zelvotest::exchange(tcp, silentName).empty());

        // Every command of the registry that needs the loaded model.
        const std::vector<SCommand> commands = commandsNeedingTheLoad();
        EXPECT_GT(commands.size(), 200u) << "the device and screen command tables";
        for (const SDoor& door : {doors[0], doors[1]}) {
            std::vector<std::string> notBusy;
            for (const SCommand& c : commands) {
                const int result = resultOf(door.ask(c.frame), c.frame);
                if (result != kBusy) notBusy.push_back(hex6(c.code) + "=" + std::to_string(result));
            }
            EXPECT_TRUE(notBusy.empty()) << door.name << ": answered otherwise than busy before ready (-1: no answer): "
                                         << joined(notBusy);
        }
        EXPECT_TRUE(zelvotest::heartbeat(tcp));
        EXPECT_EQ(service.output().find("setDeviceParamReady ready"), std::string::npos) << "the start was held";
        EXPECT_EQ(service.output().find("addHttpApiInterface"), std::string::npos)
            << "the web API opens only once the device is ready";
    }

    // The load's own window: the boards come, the load runs, the device gets
    // ready. A screen is asked for over and over meanwhile; each one answered
    // made must be there once ready and after a restart, none answered busy.
    ASSERT_TRUE(service.releaseStart());
    std::map<uint16_t, std::string> made;  // by id, its name
    std::vector<std::string> refused;       // the names of those answered busy
    // On past ready until a few are made: those must last too.
    for (int n = 0; made.size() < 3 || service.output().find("setDeviceParamReady ready") == std::string::npos; ++n) {
        ASSERT_LT(n, 100000) << "the device never got ready";
        const Bytes frame = asking(0x100c01, statepayloads::newScreen(100 + n), static_cast<uint16_t>(n));
        const Bytes answer = zelvotest::immediateAnswerTo(zelvotest::exchange(tcp, frame), frame);
        ASSERT_EQ(answer.size(), 36u) << "no answer to a make screen";
        const int result = answer[20] | answer[21] << 8;
        if (result == kBusy)
            refused.push_back("screen " + std::to_string(100 + n));
        else if (result == 0)
            made[static_cast<uint16_t>(answer[22] | answer[23] << 8)] = "screen " + std::to_string(100 + n);
        // Paced as a host's polling; what the loop checks holds at any pace.
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(service.waitReady()) << service.output();
    RecordProperty("busyDuringTheLoad", static_cast<int>(refused.size()));
    RecordProperty("madeDuringTheLoad", static_cast<int>(made.size()));

    zelvotest::BlockReadLink link;
    ASSERT_TRUE(link.connect(service.tcpPort()));
    const auto screens = [&link] {
        Bytes b;
        std::set<uint16_t> ids;
        EXPECT_TRUE(link.read(kScreenList, {}, b));
        for (size_t i = 0, n = b.size() > 12 ? b[12] : 0; i < n && 32 + i < b.size(); ++i) ids.insert(b[32 + i]);
        return ids;
    };
    const std::set<uint16_t> afterReady = screens();
    const zelvotest::SSnapshotResult snapshot = zelvotest::readEveryBlock(link, {0x6f, 0xcb1});
    ASSERT_FALSE(snapshot.linkFailed);
    const auto madeLost = [&made](const std::set<uint16_t>& ids, const zelvotest::BlockSnapshot& blocks) {
        std::vector<std::string> lost;
        for (const auto& [id, name] : made)
            if (!ids.count(id) || blocksHolding(blocks, name + std::string(1, '\0')).empty())
                lost.push_back(std::to_string(id) + " \"" + name + "\"");
        return joined(lost);
    };
    EXPECT_EQ(madeLost(afterReady, snapshot.blocks), "") << "screens answered made during the load, then lost";
    std::vector<std::string> refusedButThere;
    for (const std::string& name : refused)
        if (!blocksHolding(snapshot.blocks, name + std::string(1, '\0')).empty()) refusedButThere.push_back(name);
    EXPECT_EQ(joined(refusedButThere), "") << "screens answered busy during the load, made all the same";

    // Nothing the window sent is in any block.
    for (const char* marker : {"window TCP", "window UDP", "window cascade line", "window front-panel line",
                               "window unasked"})
        EXPECT_EQ(joined(blocksHolding(snapshot.blocks, marker)), "") << "\"" << marker << "\" came through";
    Bytes basic;
    ASSERT_TRUE(link.read(kBasicBlock, {}, basic));

    // Once ready the same commands take: the blocks read above would have shown them.
    const Bytes rename = [] {
        Bytes p = text("", 65);
        const std::string name = "ready rename";
        std::copy(name.begin(), name.end(), p.begin() + 1);
        return p;
    }();
    for (const auto& [code, payload] : std::vector<std::pair<uint32_t, Bytes>>{
             {0x100c03, rename}, {0x001100, text("ready name", 64)}, {0x0b3401, {1}}}) {
        const Bytes frame = asking(code, payload);
        EXPECT_NE(resultOf(zelvotest::exchange(tcp, frame), frame), kBusy) << hex6(code) << " busy once ready";
    }
    hostframes::Header probeHeader;
    probeHeader.mainType = 0x0002;
    probeHeader.subCmd = 0;
    const Bytes probe = hostframes::frame(probeHeader);
    EXPECT_EQ(resultOf(zelvotest::exchange(tcp, probe), probe), 0) << "the readiness probe once ready";
    Bytes basicSet;
    ASSERT_TRUE(zelvotest::waitUntil([&] { return link.read(kBasicBlock, {}, basicSet) && basicSet != basic; }, 60s))
        << "0x0b3401 and 0x001100 show in block 0x60";

    // A restart gives back what was answered done: the screens made during
    // the load and the settings made once ready.
    tcp.close();
    link.close();
    ASSERT_TRUE(service.restart()) << service.output();
    ASSERT_TRUE(link.connect(service.tcpPort()));
    EXPECT_EQ(screens(), afterReady);
    const zelvotest::SSnapshotResult again = zelvotest::readEveryBlock(link, {0x6f, 0xcb1});
    ASSERT_FALSE(again.linkFailed);
    EXPECT_EQ(madeLost(afterReady, again.blocks), "") << "screens answered made during the load, after a restart";
    EXPECT_NE(joined(blocksHolding(again.blocks, "ready rename")), "");
    EXPECT_NE(joined(blocksHolding(again.blocks, "ready name")), "");
    for (const char* marker : {"window TCP", "window UDP", "window cascade line", "window front-panel line"})
        EXPECT_EQ(joined(blocksHolding(again.blocks, marker)), "") << "\"" << marker << "\" after a restart";
}
