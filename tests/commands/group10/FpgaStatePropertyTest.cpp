// Seeded runs of every group-10 command, from two TCP hosts and a UDP host
// racing: once the link is quiet, a push of the whole model (as a start on
// it, or a board plugged back) writes nothing new on the FPGA.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/CClassRegistry.h"
#include "tests/commands/group10/FpgaStateDraw.h"
#include "tests/commands/group10/FpgaStateLoop.h"
#include "tests/support/JoiningThread.h"

using group10test::FpgaStateLoop;
using zelvotest::Bytes;
using devicetest::command;

namespace {

// The group-10 codes the service has registered, less those that run on their own.
std::vector<uint32_t> registeredGroup10Codes() {
    static const std::string prefix = "CHostToArmFrame10";
    std::vector<uint32_t> codes;
    for (const std::string& name : registeredClassNames()) {
        if (name.size() != prefix.size() + 4 || !name.starts_with(prefix)) continue;
        const auto code = static_cast<uint32_t>(std::stoul(name.substr(prefix.size() - 2), nullptr, 16));
        if (!group10test::runsOnItsOwn(code)) codes.push_back(code);
    }
    return codes;
}

class FpgaStateProperty : public FpgaStateLoop {};

}  // namespace

TEST_F(FpgaStateProperty, AfterAnyRunOfCommandsFromRacingHostsAStartOrAPlugWritesNothingNew) {
    // ZELVO_FPGA_SEEDS, ZELVO_FPGA_FIRST_SEED and ZELVO_FPGA_COMMANDS run others.
    const int first = group10test::settingFromEnvironment("ZELVO_FPGA_FIRST_SEED", 1);
    const int seeds = group10test::settingFromEnvironment("ZELVO_FPGA_SEEDS", 10);
    const size_t length = size_t(group10test::settingFromEnvironment("ZELVO_FPGA_COMMANDS", 200));
    zelvotest::TcpHostClient second(loop.tcpPort());
    zelvotest::UdpHostClient udp;
    const std::vector<uint32_t> codes = registeredGroup10Codes();
    ASSERT_GT(codes.size(), 100u);
    for (int seed = first; seed < first + seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::vector<group10test::SDrawnCommand> run = group10test::FpgaStateDraw(unsigned(seed), 3, codes).run(length);
        {
            // Host 0 and 1 over TCP, host 2 over UDP, each in its own order.
            std::vector<zelvotest::JoiningThread> hosts;
            for (int host = 0; host < 3; ++host) {
                hosts.emplace_back([&, host] {
                    uint16_t serial = 0;
                    for (const group10test::SDrawnCommand& c : run) {
                        if (c.host != host) continue;
                        const Bytes frame = command(c.code, c.payload, ++serial);
                        if (host == 0) zelvotest::exchange(tcp, frame);
                        else if (host == 1) zelvotest::exchange(second, frame);
                        else zelvotest::exchange(udp, loop.udpPort(), frame);
                    }
                });
            }
        }
        // Batches left open hold their screens' frames back: closed, they go.
        for (int idx : groupIndexes()) exchange(command(0x101700, {uint8_t(idx), 0}));
        const std::vector<std::string> atStart = anewAtStart();
        const std::vector<std::string> afterPlug = anewAfterPlug();
        if (atStart.empty() && afterPlug.empty()) continue;
        std::string commands;
        for (const group10test::SDrawnCommand& c : run) commands += "  " + group10test::describeCommand(c) + "\n";
        ADD_FAILURE() << (atStart.empty() ? "a board plugged back" : "a start") << " writes anew, first: "
                      << (atStart.empty() ? afterPlug : atStart).front() << "\n"
                      << atStart.size() << " places at a start, " << afterPlug.size() << " after a plug; the run:\n"
                      << commands;
        return;
    }
}

// A subtitle frame that shows no single subtitle is compared by its being
// off alone: the slot it names and what it took from that slot are the
// current slot's, which a start cannot know. Any other frame, an on one or
// one of another kind, is compared whole.
TEST(FpgaStateKeptParts, AnOffSubtitleFrameIsComparedByItsBeingOffAlone) {
    constexpr size_t kLan = 32;
    const auto frame = [](uint8_t kind, uint8_t update, uint8_t slotAndOn, uint16_t displayWidth) {
        Bytes f(kLan + 99, 0);
        f[kLan] = 1;
        f[kLan + 14] = 83;
        f[kLan + 16] = 0x66;
        f[kLan + 17] = kind;
        f[kLan + 18] = update;
        f[kLan + 34] = slotAndOn;
        f[kLan + 49] = uint8_t(displayWidth);
        f[kLan + 50] = uint8_t(displayWidth >> 8);
        return f;
    };
    const struct {
        const char* what;
        Bytes held, written;
        bool same;
    } cases[] = {
        {"off, slot 15 against slot 0", frame(2, 0, 0xF0, 0), frame(2, 0, 0x00, 0), true},
        {"off, another slot's display", frame(2, 0, 0x30, 320), frame(2, 0, 0x00, 0xFFFF), true},
        {"on against off", frame(2, 0, 0x01, 320), frame(2, 0, 0x00, 320), false},
        {"on, another slot", frame(2, 0, 0x31, 320), frame(2, 0, 0x01, 320), false},
        {"on, another display", frame(2, 0, 0x01, 320), frame(2, 0, 0x01, 640), false},
        {"off, another update flag", frame(2, 1, 0x00, 0), frame(2, 0, 0x00, 0), false},
        {"a logo frame, off", frame(4, 0, 0x00, 320), frame(4, 0, 0x00, 640), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(group10test::keptOf(c.held) == group10test::keptOf(c.written), c.same) << c.what;
}

namespace {
// The places a run of frames leaves.
platform::FpgaParamState::Settings placesOf(const std::vector<Bytes>& frames) {
    platform::FpgaParamState state;
    for (const Bytes& f : frames) state.apply(f);
    return state.settings();
}
}  // namespace

// A scaler filter table that shrank to one piece ends at its first piece
// (its piece count says so), and no push writes the second again: a start
// that passes through a longer table (before the inputs report their
// signals) leaves a second piece the run never needed. Such a piece is not
// compared; a second piece its table still counts is.
TEST(FpgaStateKeptParts, AFilterTablesPiecesPastItsPieceCountAreNotCompared) {
    constexpr size_t kLan = 32, kPayload = 53 + 16;
    const auto piece = [](uint8_t layer, uint8_t side, uint8_t count, uint8_t index, uint8_t taps, uint8_t fill) {
        Bytes f(kLan + kPayload, 0);
        std::fill(f.begin() + kLan + 53, f.end(), fill);  // the coefficients
        f[kLan] = 1;
        f[kLan + 5] = 1;  // the screen
        f[kLan + 14] = kPayload - 16;
        f[kLan + 16] = 0x18;
        f[kLan + 20] = layer;
        f[kLan + 22] = side;
        f[kLan + 23] = 0;  // horizontal
        f[kLan + 24] = count;
        f[kLan + 25] = index;
        f[kLan + 39] = taps;
        return f;
    };
    const Bytes one = piece(0, 1, 1, 0, 4, 0x11);
    const Bytes longFirst = piece(0, 1, 2, 0, 16, 0x22), longSecond = piece(0, 1, 2, 1, 16, 0x33);
    const struct {
        const char* what;
        std::vector<Bytes> held, written;
        size_t anew;
    } cases[] = {
        {"a second piece the table ended before", {one}, {longFirst, longSecond, one}, 0},
        {"a stale second piece of another value", {one, piece(0, 1, 2, 1, 16, 0x44)}, {longFirst, longSecond, one}, 0},
        {"a second piece the table counts", {one}, {longFirst, longSecond}, 2},
        {"another table's count hides nothing", {one}, {one, piece(0, 3, 2, 0, 16, 0x22), piece(0, 3, 2, 1, 16, 0x33)}, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(group10test::placesWrittenAnew(placesOf(c.held), placesOf(c.written)).size(), c.anew) << c.what;
}

// A frame without an address is its own place, so a setting changed back to
// a value it once had (a port disabled, then enabled again) found its old
// bytes still held: it is compared by the last frame written under its
// headers and command too. Across a restart neither form of the output-port
// disables is compared: a start gives every port the processor's byte, after
// switching off every port it found.
TEST(FpgaStateKeptParts, AFrameWithoutAnAddressIsComparedByTheLastOneWrittenUnderItsHeaders) {
    constexpr size_t kLan = 32;
    const auto portDisable = [](uint8_t form, uint8_t bitmap, uint8_t group = 0) {
        Bytes f(kLan + 32, 0);
        f[kLan] = 1;
        f[kLan + 4] = form;  // 1: a board's ports, 0: the device's
        f[kLan + 5] = group;
        f[kLan + 14] = 15;
        f[kLan + 16] = 0x38;
        f[kLan + 21] = bitmap;
        return f;
    };
    const struct {
        const char* what;
        std::vector<Bytes> held, written;
        bool acrossRestart;
        size_t anew;
    } cases[] = {
        {"a port disabled after power-on's frame", {portDisable(1, 0), portDisable(1, 1)}, {portDisable(1, 0)}, false, 1},
        {"a port disabled and enabled again", {portDisable(1, 0), portDisable(1, 1), portDisable(1, 0)}, {portDisable(1, 0)}, false, 0},
        {"a bitmap never written", {portDisable(1, 0)}, {portDisable(1, 2)}, false, 2},
        {"a board's disables across a restart", {portDisable(1, 0), portDisable(1, 1)}, {portDisable(1, 0)}, true, 0},
        {"a start's switch-off across a restart", {portDisable(0, 0xFF), portDisable(0, 0)}, {portDisable(0, 0xFF)}, true, 0},
        {"the device's form changed back, without a restart", {portDisable(0, 0xFF), portDisable(0, 0)}, {portDisable(0, 0xFF)}, false, 1},
        {"other headers are other places", {portDisable(1, 1, 0), portDisable(1, 0, 1)}, {portDisable(1, 1, 0)}, false, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(group10test::placesWrittenAnew(placesOf(c.held), placesOf(c.written), c.acrossRestart).size(), c.anew)
            << c.what;
}
