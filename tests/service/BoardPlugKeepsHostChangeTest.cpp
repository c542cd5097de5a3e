// A board pulled and plugged back after a host changed one of its saved
// settings keeps the change, on every kind of board the chassis pulls and
// plugs (the main board's input and fiber sections), on the built `zelvo`.
// The save of the change waits out a quiet time before it writes the board's
// document, so the plug may come while the save still waits, while it runs
// or once it ran with the board out: the host reads its value back in every
// case, and after a start on what was saved. A save of everything that runs
// while the board is out (a host's command, a backup) holds its document too,
// and so does one on a start that found the board out, which the model then
// holds nothing of (a host's command, a backup, a restore). A restore while
// the board is out gives it the backup's settings, plugged and after a start.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/FileUtils.h"
#include "tests/commands/group10/FpgaFrameLogFollower.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/BlockSnapshot.h"
#include "tests/support/HostClient.h"
#include "tests/support/RunningService.h"

using namespace std::chrono_literals;
using zelvotest::Bytes;

namespace {

constexpr size_t kRecords = 32;  // a board block's first record

// One kind of board: a host's change of one of its saved settings (each step
// of the case changes it to another value) and the block its upload names.
struct SBoardKind {
    const char* what;
    uint16_t slot;
    uint8_t boardType;
    const char* saved;   // the line of its save
    const char* loaded;  // the line once its plug's load is done
    std::function<Bytes(int step)> change;
    uint16_t block;
    std::function<std::string(const Bytes& block, int step)> setting;
    std::function<std::string(int step)> changed;  // the setting as the step's change leaves it
    std::function<Bytes(int step)> undo;            // sets it back from the step's value
};

// The main board's input section: the name of its HDMI input.
SBoardKind inputBoard() {
    const auto name = [](int step) { return fmt::format("plugged back {}", step); };
    const auto naming = [](const std::string& given) {
        Bytes p = {0x10, 0, 0x18, 0, 0x22, 0};
        p.insert(p.end(), given.begin(), given.end());
        p.resize(6 + 64, 0);
        return hostframes::command(0x040100, p);
    };
    return {"input board", 16, 0x18, "save input board param",
            "hotPlugLoadParam: input board hot plug ,load param. slot=16, boardType=24",
            [name, naming](int step) { return naming(name(step)); },
            0x01,
            [](const Bytes& b, int) {
                if (b.size() < kRecords + 8 + 64) return fmt::format("(block of {} bytes)", b.size());
                const auto at = b.begin() + kRecords + 8;
                const std::string text(at, at + 64);
                return text.substr(0, text.find('\0'));
            },
            name,
            [naming](int step) { return naming(fmt::format("undone {}", step)); }};
}

// The main board's fiber section: the backup flag of its net port `step`.
SBoardKind outputBoard() {
    return {"output board", 24, 0x9a, "save output board param",
            "hotPlugLoadParam: output board hot plug ,load param. slot=24, boardType=154",
            [](int step) { return hostframes::command(0x0b3100, {static_cast<uint8_t>(step), 0, 1}); }, 0xa1,
            [](const Bytes& b, int step) {
                for (size_t at = kRecords; at + 12 <= b.size(); at += 12)
                    if ((b[at + 5] | b[at + 6] << 8) == step)
                        return fmt::format("net port {} backup {}", step, (b[at + 10] >> 1) & 1);
                return fmt::format("no net port {}", step);
            },
            [](int step) { return fmt::format("net port {} backup 1", step); },
            [](int step) { return hostframes::command(0x0b3100, {static_cast<uint8_t>(step), 0, 0}); }};
}

// A save of everything while the board is out, in three steps a case may leave empty.
struct SSaveWhileOut {
    const char* what;
    using Step = std::function<bool(zelvotest::TcpHostClient&, int step)>;
    // With the board in, once it holds the step's change.
    Step before;
    // Runs the save of everything while the board is out and waits for it.
    Step whileOut;
    // Once the board is back: brings in again what the save of everything
    // wrote, over settings changed since.
    Step afterPlug;
};

// When the board comes back after its pull.
enum class EPlug {
    AtOnce,        // well within the save's quiet time when the machine keeps up
    AfterItsSave,  // once its save ran, with the board out
};

class BoardPlugKeepsHostChange : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service = std::make_unique<zelvotest::RestartableService>();
        // Once the start's save of everything is written, every board has a
        // document older than the changes below.
        started = service->start() && service->waitForOutputSince(0, "save all param", 120s);
    }
    static void TearDownTestSuite() { service.reset(); }
    void SetUp() override { ASSERT_TRUE(started) << service->output(); }

    // The board's block, read as a host reads it.
    static Bytes boardBlock(const SBoardKind& kind) {
        zelvotest::BlockReadLink link;
        Bytes block;
        EXPECT_TRUE(link.connect(service->tcpPort()));
        const Bytes args = {1, 0, 0, 0, static_cast<uint8_t>(kind.slot), static_cast<uint8_t>(kind.slot >> 8),
                            kind.boardType, 0};
        EXPECT_TRUE(link.read(kind.block, args, block)) << "block 0x" << std::hex << kind.block;
        return block;
    }
    // Pulls (false) or plugs (true) the main board, which holds the boards.
    static void setPresent(bool present) {
        ASSERT_TRUE(group10test::editChassis(service->root().path(),
                                             [&](nlohmann::json& d) { d["mainBoard"]["present"] = present; }));
    }

    static bool waitFor(size_t at, const std::string& text) {
        const bool seen = service->waitForOutputSince(at, text, 120s);
        EXPECT_TRUE(seen) << text << "\n" << service->outputSince(at);
        return seen;
    }
    // A manual backup by name, and its restore by the key a host gives it.
    static bool backUp(zelvotest::TcpHostClient& host, const std::string& name) {
        Bytes given(32, 0);
        name.copy(reinterpret_cast<char*>(given.data()), 31);
        const size_t at = service->mark();
        zelvotest::exchange(host, hostframes::command(0x002002, given));
        return waitFor(at, "request kind 1 end");
    }
    static bool restore(zelvotest::TcpHostClient& host, const std::string& name) {
        const std::string dir = service->at("/data/local/videoProcessor/backUpData/manualBackUp");
        uint32_t id = UINT32_MAX;
        for (const std::string& file : zelvo::listRegularFiles(dir))
            if (file.rfind(name + "_idx", 0) == 0) id = uint32_t(std::stoul(file.substr(name.size() + 4)));
        EXPECT_NE(id, UINT32_MAX) << "no backup " << name;
        const size_t at = service->mark();
        zelvotest::exchange(host, hostframes::command(0x002004, {1, 0, 0, 0, static_cast<uint8_t>(id),
                                                                 static_cast<uint8_t>(id >> 8),
                                                                 static_cast<uint8_t>(id >> 16),
                                                                 static_cast<uint8_t>(id >> 24)}));
        return waitFor(at, "backUpLoadParam end") && waitFor(at, "save all param");
    }
    // Sets every kind's setting back from the step's value.
    static void undo(zelvotest::TcpHostClient& host, const std::vector<SBoardKind>& kinds, int step) {
        for (const SBoardKind& kind : kinds) zelvotest::exchange(host, kind.undo(step));
        for (const SBoardKind& kind : kinds)
            EXPECT_NE(kind.setting(boardBlock(kind), step), kind.changed(step)) << kind.what << " not undone";
    }

    // Plugs the board back, runs the save's last step, and checks the step's
    // change holds once plugged and after a start.
    static void plugBackAndCheck(zelvotest::TcpHostClient& host, const std::vector<SBoardKind>& kinds,
                                 const SSaveWhileOut& save, int step) {
        const size_t pluggedAt = service->mark();
        setPresent(true);
        for (const SBoardKind& kind : kinds) ASSERT_TRUE(waitFor(pluggedAt, kind.loaded));
        if (save.afterPlug) ASSERT_TRUE(save.afterPlug(host, step));
        for (const SBoardKind& kind : kinds)
            EXPECT_EQ(kind.setting(boardBlock(kind), step), kind.changed(step)) << kind.what << " once plugged";
        ASSERT_TRUE(service->restart()) << service->output();
        for (const SBoardKind& kind : kinds)
            EXPECT_EQ(kind.setting(boardBlock(kind), step), kind.changed(step)) << kind.what << " after a start";
    }

    static inline std::unique_ptr<zelvotest::RestartableService> service;
    static inline bool started = false;
};

}  // namespace

TEST_F(BoardPlugKeepsHostChange, OnEveryKindOfBoardTheChassisPlugs) {
    const struct {
        const char* what;
        EPlug plug;
    } plugs[] = {{"plugged at once", EPlug::AtOnce}, {"plugged once its save ran", EPlug::AfterItsSave}};
    for (const SBoardKind& kind : {inputBoard(), outputBoard()}) {
        for (int step = 0; step < int(std::size(plugs)); ++step) {
            SCOPED_TRACE(fmt::format("{}, {}", kind.what, plugs[step].what));
            ASSERT_NE(kind.setting(boardBlock(kind), step), kind.changed(step)) << "the change would change nothing";
            const size_t changedAt = service->mark();
            zelvotest::TcpHostClient host = service->connect();
            zelvotest::exchange(host, kind.change(step));
            setPresent(false);
            ASSERT_TRUE(service->waitForOutputSince(
                changedAt, fmt::format("board pullout,slot = 0x{:x},boardType = 0x{:x}", kind.slot, kind.boardType),
                60s))
                << service->outputSince(changedAt);
            if (plugs[step].plug == EPlug::AfterItsSave)
                ASSERT_TRUE(service->waitForOutputSince(changedAt, kind.saved, 60s)) << service->outputSince(changedAt);
            const size_t pluggedAt = service->mark();
            setPresent(true);
            ASSERT_TRUE(service->waitForOutputSince(pluggedAt, kind.loaded, 60s)) << service->outputSince(pluggedAt);
            EXPECT_EQ(kind.setting(boardBlock(kind), step), kind.changed(step)) << "the plug lost the host's change";
        }
    }
    // The documents saved with the board out hold the changes as well: a
    // start loads them.
    ASSERT_TRUE(service->restart()) << service->output();
    const int last = int(std::size(plugs)) - 1;
    for (const SBoardKind& kind : {inputBoard(), outputBoard()})
        EXPECT_EQ(kind.setting(boardBlock(kind), last), kind.changed(last)) << kind.what << " after a start";
}

TEST_F(BoardPlugKeepsHostChange, ASaveOfEverythingWhileTheBoardIsOutHoldsItsDocument) {
    const std::vector<SBoardKind> kinds = {inputBoard(), outputBoard()};
    const SSaveWhileOut saves[] = {
        {"a host's switch of the working mode", nullptr,
         [&](zelvotest::TcpHostClient& host, int) {
             const size_t at = service->mark();
             zelvotest::exchange(host, hostframes::command(0x006801, {1}));
             return waitFor(at, "save all param");
         },
         nullptr},
        {"a backup, restored once the board is back", nullptr,
         [&](zelvotest::TcpHostClient& host, int) { return backUp(host, "while out"); },
         [&](zelvotest::TcpHostClient& host, int step) {
             undo(host, kinds, step);
             const size_t at = service->mark();
             // The first manual backup of the run's root.
             zelvotest::exchange(host, hostframes::command(0x002004, {1, 0, 0, 0, 0, 0, 0, 0}));
             return waitFor(at, "backUpLoadParam end");
         }},
        // The model still holds the pulled board: the restore's documents
        // reach it there, and its document is the backup's.
        {"a restore of a backup made with the board in, its settings changed since",
         [&](zelvotest::TcpHostClient& host, int step) {
             if (!backUp(host, fmt::format("pulled {}", step))) return false;
             undo(host, kinds, step);
             return true;
         },
         [&](zelvotest::TcpHostClient& host, int step) { return restore(host, fmt::format("pulled {}", step)); },
         nullptr},
    };
    // Steps past those of the case above: each changes a setting it left alone.
    int step = 2;
    for (const auto& save : saves) {
        SCOPED_TRACE(save.what);
        for (const SBoardKind& kind : kinds)
            ASSERT_NE(kind.setting(boardBlock(kind), step), kind.changed(step)) << kind.what << ": no change";
        zelvotest::TcpHostClient host = service->connect();
        const size_t changedAt = service->mark();
        for (const SBoardKind& kind : kinds) zelvotest::exchange(host, kind.change(step));
        if (save.before) ASSERT_TRUE(save.before(host, step));
        setPresent(false);
        for (const SBoardKind& kind : kinds)
            ASSERT_TRUE(waitFor(changedAt, fmt::format("board pullout,slot = 0x{:x},boardType = 0x{:x}", kind.slot,
                                                       kind.boardType)));
        ASSERT_TRUE(save.whileOut(host, step));
        ASSERT_NO_FATAL_FAILURE(plugBackAndCheck(host, kinds, save, step));
        ++step;
    }
}

TEST_F(BoardPlugKeepsHostChange, ABoardOutSinceTheStartKeepsItsDocumentThroughASaveOfEverything) {
    const std::vector<SBoardKind> kinds = {inputBoard(), outputBoard()};
    size_t switchedAt = 0;
    const SSaveWhileOut saves[] = {
        {"a host's switch of the working mode", nullptr,
         [&](zelvotest::TcpHostClient& host, int) {
             // Into or out of bypass, whichever the device is in: a save of everything.
             const size_t at = service->mark();
             zelvotest::exchange(host, hostframes::command(0x006801, {0}));
             zelvotest::exchange(host, hostframes::command(0x006801, {1}));
             return waitFor(at, "save all param");
         },
         nullptr},
        // The plug comes while the save waits out its quiet time: the board,
        // which the model held nothing of when the save was asked, loads its
        // document all the same, and the save then writes what it loaded.
        {"a host's switch of the working mode, the board plugged while its save waits", nullptr,
         [&](zelvotest::TcpHostClient& host, int) {
             switchedAt = service->mark();
             zelvotest::exchange(host, hostframes::command(0x006801, {0}));
             zelvotest::exchange(host, hostframes::command(0x006801, {1}));
             return true;
         },
         [&](zelvotest::TcpHostClient&, int) { return waitFor(switchedAt, "save all param"); }},
        {"a backup, restored once the board is back", nullptr,
         [&](zelvotest::TcpHostClient& host, int step) { return backUp(host, fmt::format("out {}", step)); },
         [&](zelvotest::TcpHostClient& host, int step) {
             undo(host, kinds, step);
             return restore(host, fmt::format("out {}", step));
         }},
        // Restored while the board is out, the backup's documents become its
        // own: the settings it had when it left, saved by the stop, are gone.
        {"a restore of a backup made with the board in, its settings changed since",
         [&](zelvotest::TcpHostClient& host, int step) {
             if (!backUp(host, fmt::format("in {}", step))) return false;
             undo(host, kinds, step);
             return true;
         },
         [&](zelvotest::TcpHostClient& host, int step) { return restore(host, fmt::format("in {}", step)); },
         nullptr},
    };
    // Steps past those of the cases above: each changes a setting they left alone.
    int step = 5;
    for (const auto& save : saves) {
        SCOPED_TRACE(save.what);
        for (const SBoardKind& kind : kinds)
            ASSERT_NE(kind.setting(boardBlock(kind), step), kind.changed(step)) << kind.what << ": no change";
        {
            zelvotest::TcpHostClient host = service->connect();
            for (const SBoardKind& kind : kinds) zelvotest::exchange(host, kind.change(step));
            if (save.before) ASSERT_TRUE(save.before(host, step));
        }
        // The stop saves the change; the start finds the board out.
        ASSERT_EQ(service->stop(), 0) << service->output();
        setPresent(false);
        ASSERT_TRUE(service->start()) << service->output();
        zelvotest::TcpHostClient host = service->connect();
        ASSERT_TRUE(save.whileOut(host, step));
        ASSERT_NO_FATAL_FAILURE(plugBackAndCheck(host, kinds, save, step));
        ++step;
    }
}
