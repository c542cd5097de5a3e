// Every registered command of both command tables, sent in a form it refuses
// with the answer bit set, over TCP and over UDP, to the running service:
// each is answered (10 for a wrong field, 12 for no room, 13 for busy, 15
// for a size below the least a subtitle takes), and
// every block a host can read (the progress records among them) and the
// saved parameter package are as they were. The forms come from the tables
// themselves, so a row added to either is sent too:
// - a payload one byte short of the row's fields, for every row that reads any;
// - for every screen command, its whole record naming a screen the device
//   does not have (byte 0), but the one that makes a screen and the text
//   measure, which names none;
// - for every device command whose row names a field that must name
//   something held (an input, input group, binding, hot-backup pair or net
//   port, sub-board, backup or image), hold a value in a range, hold a name or
//   count a list, its whole record with that field naming nothing the device
//   holds, past the range, empty or 0;
// - for every screen command whose row names a field that must name
//   something the screen holds (layers, areas, OSD slots, ...) or that has a
//   range (a direction, a count, a canvas side, ...), its record on screen 0
//   with that field naming nothing held or past its range;
// - every device command the table marks as never taken, as a whole record;
// - every device command whose data goes to an internal peer, none of which
//   is connected, as a whole record.
// One snapshot of the blocks is taken per batch of refused sends: a batch is
// one form over one transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "commands/device/DeviceCommands.h"
#include "commands/group10/OutputGroupCommands.h"
#include "core/FileUtils.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/BlockSnapshot.h"
#include "tests/support/HostClient.h"
#include "tests/support/ParamPackages.h"
#include "tests/support/RunningService.h"

namespace {
// Named: the folder's tests are compiled as one source.
namespace refusaltable {

using zelvotest::Bytes;

// Blocks whose contents move by themselves (hardware, clock, monitoring);
// the progress records of imports, exports and upgrades are compared.
const std::set<uint16_t> kLiveBlocks = {0x0d, 0x20, 0x25, 0x4b, 0x55, 0x65, 0x6f, 0x80,
                                        0x88, 0x89, 0x9c, 0xcb1, 0xf1, 0x10cb};

struct SRefused {
    uint32_t code;
    Bytes payload;
};

// Main types 0x0014 and 0x0016 are taken only encrypted: a plain frame is
// dropped as a frame that failed its protection, before any field is read.
bool mustComeEncrypted(uint32_t code) { return code >> 8 == 0x0014 || code >> 8 == 0x0016; }

// The forms of the tables' rows that the service must refuse.
std::vector<SRefused> shortForms() {
    std::vector<SRefused> out;
    for (const SDeviceCommandRow& row : deviceCommandTable())
        if (row.handler && row.fields > 0 && !mustComeEncrypted(row.code))
            out.push_back({row.code, Bytes(row.fields - 1, 0)});
    for (const SOutputGroupCommandRow& row : outputGroupCommandTable())
        if (row.handler && row.size > 0) out.push_back({row.code, Bytes(row.size - 1, 0)});
    return out;
}

std::vector<SRefused> missingScreenForms() {
    constexpr uint8_t kNoScreen = 9;  // the service starts with fewer screens
    std::vector<SRefused> out;
    for (const SOutputGroupCommandRow& row : outputGroupCommandTable()) {
        if (!row.handler || row.size == 0 || row.code == 0x100c01 || row.code == 0x10300d) continue;
        Bytes payload(row.size, 0);
        payload[0] = kNoScreen;
        out.push_back({row.code, payload});
    }
    return out;
}

std::vector<SRefused> missingIdForms() {
    std::vector<SRefused> out;
    for (const SDeviceCommandRow& row : deviceCommandTable()) {
        if (!row.handler || row.ids.kind == EHeldId::None) continue;
        Bytes payload(row.fields, 0);
        const size_t at = row.ids.offset;
        switch (row.ids.kind) {
            case EHeldId::Input:  // slot, board type, board index, port type, index
                for (size_t i = 0; i < 6; ++i) payload.at(at + i) = 0xEE;
                break;
            case EHeldId::NetPort:
                payload.at(at) = payload.at(at + 1) = 0xEE;
                break;
            case EHeldId::SubBoard:  // slot, board type
                for (size_t i = 0; i < 3; ++i) payload.at(at + i) = 0xEE;
                break;
            case EHeldId::Backup:  // type, id and what follows (a new name, not empty)
                std::fill(payload.begin() + at, payload.end(), 0xEE);
                break;
            case EHeldId::Image:
                for (size_t i = 0; i < 4; ++i) payload.at(at + i) = 0xEE;
                break;
            case EHeldId::Value:
                for (size_t i = 0; i < row.ids.width; ++i) payload.at(at + i) = 0xEE;
                break;
            case EHeldId::Name: break;  // left empty
            default:
                payload.at(at) = 0xEE;
                break;
        }
        out.push_back({row.code, payload});
    }
    return out;
}

// Screen 0's rows whose record names something the screen must hold, that
// field naming nothing: a sub-block list of one item with an id no screen
// holds, or a scalar id or ranged value past every one.
std::vector<SRefused> missingScreenItemForms() {
    std::vector<SRefused> out;
    for (const SOutputGroupCommandRow& row : outputGroupCommandTable()) {
        if (!row.handler || row.ids.kind == EScreenItem::None) continue;
        Bytes payload(row.size, 0);
        auto put32 = [&](size_t at, uint32_t v) {
            for (size_t i = 0; i < 4; ++i) payload.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
        };
        constexpr uint32_t kSubblock = 8;
        switch (row.ids.kind) {
            case EScreenItem::LayerList:  // length at 8, count at 20
                put32(8, kSubblock);
                put32(20, 1);
                break;
            case EScreenItem::AreaList:  // count at 8, length at 12
                put32(8, 1);
                put32(12, kSubblock);
                break;
            default:
                for (size_t i = 0; i < row.ids.width; ++i) payload.at(row.ids.offset + i) = 0xEE;
                break;
        }
        if (row.ids.kind == EScreenItem::LayerList || row.ids.kind == EScreenItem::AreaList) {
            payload.resize(row.size + kSubblock, 0);
            put32(row.size, 0xEEEEEEEE);
        }
        out.push_back({row.code, payload});
    }
    return out;
}

std::vector<SRefused> neverTakenForms() {
    std::vector<SRefused> out;
    for (const SDeviceCommandRow& row : deviceCommandTable())
        if (row.handler && row.refusedAlways) out.push_back({row.code, Bytes(row.fields, 0)});
    return out;
}

// The service runs with no internal peer registered.
std::vector<SRefused> noPeerForms() {
    std::vector<SRefused> out;
    for (const SDeviceCommandRow& row : deviceCommandTable())
        if (row.handler && row.peer != 0) out.push_back({row.code, Bytes(row.fields, 0x11)});
    return out;
}

int resultOf(const Bytes& got, const Bytes& frame) {
    const Bytes answer = zelvotest::immediateAnswerTo(got, frame);
    return answer.size() == 36 ? answer[20] | answer[21] << 8 : -1;
}

std::string hex(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%06x", code);
    return text;
}

}  // namespace refusaltable
}  // namespace

TEST(RefusalTable, EveryCommandSentInAFormItRefusesIsAnsweredAndChangesNothing) {
    using namespace refusaltable;
    zelvotest::RestartableService service;
    ASSERT_TRUE(service.start()) << service.output();
    zelvotest::TcpHostClient tcp = service.connect();
    zelvotest::UdpHostClient udp;
    ASSERT_TRUE(tcp.connected());
    const int udpPort = service.udpPort();
    zelvotest::BlockReadLink link;
    ASSERT_TRUE(link.connect(service.tcpPort()));
    const std::string packages = service.at("/data/local/videoProcessor/saveParam");

    auto snapshot = [&] {
        zelvotest::SSnapshotResult read = zelvotest::readEveryBlock(link, kLiveBlocks);
        EXPECT_FALSE(read.linkFailed);
        return read.blocks;
    };
    // The saved packages: a refusal saves none.
    auto packageFiles = [&] {
        std::vector<std::string> files = zelvo::listRegularFiles(packages);
        std::sort(files.begin(), files.end());
        return files;
    };
    // What the start does by itself has ended: its jobs and its first save.
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        zelvotest::TcpHostClient reader = service.connect();
        return !packageFiles().empty() && zelvotest::noDeviceJobBusy(zelvotest::readDataBlock(reader, 0x60));
    }, std::chrono::seconds(120)));
    const zelvotest::BlockSnapshot start = snapshot();
    const std::vector<std::string> saved = packageFiles();
    ASSERT_GT(start.size(), 50u);

    struct SBatch {
        const char* form;
        std::vector<SRefused> sends;
    };
    const SBatch batches[] = {{"one byte short", shortForms()},
                              {"a screen the device lacks", missingScreenForms()},
                              {"a field naming nothing held, out of range or empty", missingIdForms()},
                              {"a screen's item naming nothing held", missingScreenItemForms()},
                              {"a command never taken", neverTakenForms()},
                              {"a command for a peer not connected", noPeerForms()}};
    struct SDoor {
        const char* name;
        std::function<Bytes(const Bytes&)> ask;
    };
    const SDoor doors[] = {
        {"TCP", [&](const Bytes& f) { return zelvotest::exchange(tcp, f); }},
        {"UDP", [&](const Bytes& f) { return zelvotest::exchange(udp, udpPort, f); }},
    };
    uint16_t serial = 0x4000;
    for (const SBatch& batch : batches) {
        ASSERT_FALSE(batch.sends.empty()) << batch.form;
        for (const SDoor& door : doors) {
            SCOPED_TRACE(std::string(batch.form) + " over " + door.name);
            std::string unanswered;
            for (const SRefused& send : batch.sends) {
                const Bytes frame = hostframes::asking(send.code, send.payload, ++serial);
                const int result = resultOf(door.ask(frame), frame);
                if (result != 10 && result != 12 && result != 13 && result != 15)
                    unanswered += hex(send.code) + " (" + std::to_string(result) + ") ";
            }
            EXPECT_EQ(unanswered, "") << "refused without a refusal's answer";
            EXPECT_EQ(zelvotest::describeDifferences(start, snapshot()), "") << "a refusal changed what a host reads";
            EXPECT_EQ(packageFiles(), saved) << "a refusal saved a package";
        }
    }
}
