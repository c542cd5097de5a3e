#pragma once
// The FPGA's places of the built `zelvo` as its frame log leaves them, and
// the two pushes of its model that must write nothing new there: a pull and
// plug of the main board through the chassis description, and a restart on
// the saved package. Shared by the FPGA-state tests on the built service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/FpgaParamAddress.h"
#include "tests/commands/group10/FpgaFrameLogFollower.h"
#include "tests/commands/group10/FpgaStateDraw.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/BlockSnapshot.h"
#include "tests/support/HostClient.h"
#include "tests/support/RunningService.h"
#include "tests/support/TestSupport.h"

namespace group10test {

// Whether no job of the device is busy (block 0x60, bytes 248-251): an OSD
// or preset job draws or loads before it writes, so a second of silence on
// the link does not say it is done.
inline bool deviceIdle(zelvotest::BlockReadLink& blocks) {
    std::vector<uint8_t> basic;
    return blocks.read(0x60, {}, basic) && zelvotest::noDeviceJobBusy(basic);
}

// Waits until the device's jobs are done and the link has written all they
// and the commands before them queued. Markers go one by one, each once the
// one before reached the FPGA: when nothing else came between the first and
// the third, the link's queue held nothing but the second as it took it (a
// pass of the link takes the head of every slot that waits). Silence on the
// link proves nothing on a busy machine: the link's thread may just not run.
inline bool settle(zelvotest::RestartableService& service, FpgaFrameLogFollower& log) {
    using namespace std::chrono_literals;
    static uint16_t marker = 0;
    zelvotest::BlockReadLink blocks;
    if (!blocks.connect(service.tcpPort())) return false;
    zelvotest::TcpHostClient host = service.connect();
    for (int round = 0; round < 60; ++round) {
        if (!zelvotest::waitUntil([&] { return deviceIdle(blocks); }, 120s)) return false;
        size_t between = 0;
        for (int step = 0; step < 3; ++step) {
            const uint16_t id = ++marker;
            zelvotest::exchange(host, hostframes::command(0x00cb00, FpgaFrameLogFollower::markerPayload(id)));
            const std::optional<size_t> others = log.framesBeforeMarker(id);
            if (!others) return false;
            if (step > 0) between += *others;
        }
        if (between == 0 && deviceIdle(blocks)) return true;
    }
    return false;
}

// The main board's FPGA temperature in hundredths of a degree, as the board
// sensors' block (0xf1) of a read of the main board gives it; none when the
// block holds no reading of it.
inline std::optional<int> mainBoardTemperature(zelvotest::BlockReadLink& blocks) {
    constexpr uint16_t kMainBoard = 0xF0;  // slot and type
    constexpr size_t kBoardHead = 32, kRecordStart = 32, kSensorRecord = 16;
    std::vector<uint8_t> block;
    if (!blocks.read(0xf1, {1, 0, 0, 0, uint8_t(kMainBoard), 0, uint8_t(kMainBoard), 0}, block)) return std::nullopt;
    // The block's records follow its marker.
    const uint8_t marker[] = {0xAB, 0xAB, 0xAB, 0xAB};
    const auto start = std::search(block.begin(), block.end(), std::begin(marker), std::end(marker));
    for (size_t at = size_t(start - block.begin()) + kRecordStart; at + kBoardHead <= block.size();) {
        const size_t head = block[at] | block[at + 1] << 8;
        const uint16_t slot = uint16_t(block[at + 2] | block[at + 3] << 8);
        const size_t count = block[at + 6];
        if (head < 8) break;
        const size_t records = at + head;
        if (slot == kMainBoard && block[at + 4] == kMainBoard)
            for (size_t i = 0; i < count && records + kSensorRecord * (i + 1) <= block.size(); ++i) {
                const uint8_t* r = block.data() + records + kSensorRecord * i;
                if (r[0] == 1 && (r[2] & 1)) return r[4] | r[5] << 8;  // an FPGA reading, present
            }
        at = records + kSensorRecord * count;
    }
    return std::nullopt;
}

// Returns once a status pass (the steps the service runs on each report of
// the FPGA) that began after the call has ended; false when none did. The
// main board's temperature is moved by four degrees (a reading moves by more
// than three; 45 and 49 degrees keep the fans at one speed) and read back
// from the board sensors' block: a report's board readings and the status
// steps on it are taken under one hold of the model, so a read that gives
// the new reading comes after those steps.
inline bool statusPassRan(zelvotest::RestartableService& service) {
    using namespace std::chrono_literals;
    int degrees = 49;
    if (!zelvotest::editChassis(service.root().path(), [&](nlohmann::json& d) {
            nlohmann::json& main = d["mainBoard"];
            degrees = main.value("temperatureC", 45.0) > 47 ? 45 : 49;
            main["temperatureC"] = degrees;
        }))
        return false;
    zelvotest::BlockReadLink blocks;
    if (!blocks.connect(service.tcpPort())) return false;
    // A reading is a step of about 0.12 degrees away.
    return zelvotest::waitUntil(
        [&] {
            const std::optional<int> reading = mainBoardTemperature(blocks);
            return reading && std::abs(*reading - degrees * 100) < 50;
        },
        120s);
}

// The places a comparison found written anew, one a line.
inline std::string listed(const std::vector<std::string>& places) {
    std::string out;
    for (const std::string& place : places) out += "  " + place + "\n";
    return out;
}

// Settles and takes what the service wrote since into `fpga`; false when it
// never settled.
inline bool settleInto(zelvotest::RestartableService& service, FpgaFrameLogFollower& log,
                       platform::FpgaParamState& fpga) {
    if (!settle(service, log)) return false;
    for (const auto& frame : log.more()) fpga.apply(frame);
    return true;
}

// Settles and takes what the service wrote since into `pushed` and `fpga`
// until `held()` says the places hold again what they held, or a long wait
// says they never will: the first reports after a plug or a start may bring
// more (an input's automatic clip, the FPGA's own switch to a backup input).
template <typename Held>
void settleUntilHeld(zelvotest::RestartableService& service, FpgaFrameLogFollower& log,
                     platform::FpgaParamState& fpga, platform::FpgaParamState& pushed, const char* unsettled,
                     Held&& held) {
    using namespace std::chrono_literals;
    const auto giveUp = std::chrono::steady_clock::now() + 120s;
    do {
        ASSERT_TRUE(settle(service, log)) << unsettled;
        for (const auto& frame : log.more()) {
            pushed.apply(frame);
            fpga.apply(frame);
        }
    } while (!held() && std::chrono::steady_clock::now() < giveUp);
}

// Waits for the device's jobs and the link to go quiet, pulls the main board
// and plugs it back through the chassis description, and gives the places
// the service then wrote otherwise than `fpga` (the FPGA's places so far,
// kept up to date) held them.
inline void pullAndPlug(zelvotest::RestartableService& service, FpgaFrameLogFollower& log,
                        platform::FpgaParamState& fpga, std::vector<std::string>& anew) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(settleInto(service, log, fpga)) << "the device stayed busy or the FPGA link never emptied";
    const platform::FpgaParamState::Settings held = fpga.settings();
    // The inputs' freezes the freeze command leaves alone, as the model has
    // them before the pull.
    zelvotest::BlockReadLink blocks;
    std::vector<uint8_t> sources;
    ASSERT_TRUE(blocks.connect(service.tcpPort()) && blocks.read(0x10cb, {}, sources)) << "no source block";
    blocks.close();
    const std::set<uint8_t> unsentFreezes = unsentFreezeChannels(freezeInputsOfSourceBlock(sources));

    const size_t mark = service.mark();
    ASSERT_TRUE(setMainBoardPresent(service.root().path(), false));
    ASSERT_TRUE(service.waitForOutputSince(mark, "board pullout,slot = 0x10", 60s)) << service.outputSince(mark);
    ASSERT_TRUE(setMainBoardPresent(service.root().path(), true));
    ASSERT_TRUE(service.waitForOutputSince(mark, "board insert,slot = 16,boardType = 24!", 60s))
        << service.outputSince(mark);
    // The report that logs the insert queues the whole re-send under the
    // model lock, before any host command parsed after the line: the markers
    // of a settle follow all of it.
    platform::FpgaParamState plug;
    settleUntilHeld(service, log, fpga, plug, "the FPGA link never emptied after the plug", [&] {
        anew = placesWrittenAnew(held, plug.settings(), false, unsentFreezes);
        return !plug.settings().empty() && anew.empty();
    });
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_FALSE(log.lostFrames()) << "the frame log rotated away unread: no comparison";
    EXPECT_FALSE(plug.settings().empty()) << "the plug re-sent nothing";
}

// Waits for the device to settle, restarts the service on its saved package
// and gives the places the start wrote otherwise than `fpga` held them, the
// screen controls aside (a start shows the picture). With `afterAStatusPass`,
// the comparison waits for a status pass of the new run first.
inline void restartAndCompare(zelvotest::RestartableService& service, FpgaFrameLogFollower& log,
                              platform::FpgaParamState& fpga, std::vector<std::string>& anew,
                              bool afterAStatusPass = false) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(settleInto(service, log, fpga)) << "the device stayed busy or the FPGA link never emptied";
    const platform::FpgaParamState::Settings held = fpga.settings();
    ASSERT_TRUE(service.restart()) << service.output();
    if (afterAStatusPass) ASSERT_TRUE(statusPassRan(service)) << service.output();
    platform::FpgaParamState start;
    settleUntilHeld(service, log, fpga, start, "the restarted device never settled", [&] {
        anew = placesWrittenAnew(held, start.settings(), true);
        return anew.empty();
    });
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_FALSE(log.lostFrames()) << "the frame log rotated away unread: no comparison";
}

}  // namespace group10test
