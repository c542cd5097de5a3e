// Every registered host command refuses a frame shorter than its fields:
// cut anywhere before the end of its record, or of the list its counts
// announce, it is answered 10 when it asks for an answer and changes nothing.
// The field lengths are the protocol's record layouts, written out here.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/device/DeviceCommands.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "protocol/CClassRegistry.h"
#include "protocol/CHostToArmBaseFrame.h"
#include "tests/commands/group10/Group10Loop.h"
#include "tests/commands/group10/Group10Requests.h"
#include "tests/commands/group10/HostCommandRecords.h"
#include "tests/protocol/HostFrames.h"

namespace {

using zelvotest::Bytes;

// A field of the record set so that the frame announces a list.
struct SField {
    size_t at, width;
    uint32_t value;
};
// Commands with a list: the fields that announce two items (or a length of
// data), and the whole payload's length with them.
struct SList {
    uint32_t code;
    std::vector<SField> fields;
    size_t length;
};
const SList kLists[] = {
    {0x000600, {{14, 1, 134}}, 23 + 1024},             // a 1024-byte page write
    {0x000802, {{28, 4, 5}}, 36 + 5},                  // opLen data bytes
    {0x001d02, {{12, 4, 5}}, 16 + 5},                  // dataLen bytes
    {0x001d12, {{4, 4, 2}}, 8 + 2 * 4},                // image ids
    {0x005f01, {{1, 1, 2}}, 40 + 2 * 6},               // members
    {0x005f03, {{1, 1, 2}}, 8 + 2 * 6},
    {0x006601, {{0, 1, 2}}, 58 + 2 * 24},              // ports
    {0x006603, {{1, 1, 2}}, 27 + 2 * 24},
    {0x009e01, {{52, 2, 5}}, 54 + 5},                  // flash data
    {0x00a102, {{1, 1, 2}}, 3 + 2 * 6},                // chips
    {0x00a903, {{1, 1, 2}}, 8 + 2 * 8},                // 8N + 4 bytes after the 4-byte head
    {0x00cd00, {{4, 2, 5}}, 6 + 5},                    // card data
    {0x046103, {{7, 1, 2}}, 33 + 2 * 24},              // mosaic inputs
    {0x0b3300, {{5, 2, 2}}, 10 + 2 * 10},              // cards
    {0x100707, {{1, 2, 2}}, 3 + 2 * 2},                // preset ids
    {0x100801, {{44, 2, 2}}, 50 + 2 * 8},              // entries
    {0x100804, {{6, 2, 2}}, 8 + 2 * 10},
    {0x100806, {{6, 2, 2}}, 12 + 2 * 8},
    {0x102704, {{12, 4, 4}}, 24 + 2 * 4},              // destination and source
    {0x102705, {{8, 4, 12}, {20, 4, 2}}, 24 + 2 * 12},  // layer records of a stated length
    {0x108004, {{1, 1, 4}}, 4 + 4 * 10},               // four right-eye records
    {0x10a600, {{1, 1, 3}, {4, 2, 2}}, 6 + 2 * 6},     // backup way 3 and its videos
    {0x10a806, {{8, 4, 2}, {12, 4, 32}}, 24 + 2 * 32},  // area sub-blocks of a stated length
};


// The whole payload of `code`: its record, with a list where it has one.
Bytes wholePayload(uint32_t code, size_t record) {
    for (const SList& list : kLists) {
        // The sibling codes of a family share its list's layout.
        const bool family = list.code == code || (list.code == 0x009e01 && (code >> 8) == 0x009e) ||
                            (list.code == 0x102705 && code >= 0x102705 && code <= 0x102717 && code != 0x102704) ||
                            (list.code == 0x10a806 && code >= 0x10a806 && code <= 0x10a80a && code != 0x10a808);
        if (!family) continue;
        Bytes p(list.length, 0x5A);
        for (const SField& f : list.fields) zelvo::putLe(p, f.at, f.value, f.width);
        return p;
    }
    return Bytes(record, 0x5A);
}

// The main types whose payload must come encrypted: a plain frame never
// reaches the command.
bool mustBeEncrypted(uint32_t code) { return (code >> 8) == 0x0014 || (code >> 8) == 0x0016; }

// The 36-byte answers in `got`, in order; false when something else came.
bool answersIn(const Bytes& got, std::vector<Bytes>& answers) {
    for (size_t at = 0; at < got.size(); at += 36) {
        if (got[at] != 0xEF || at + 36 > got.size()) return false;
        answers.emplace_back(got.begin() + static_cast<long>(at), got.begin() + static_cast<long>(at) + 36);
    }
    return true;
}

}  // namespace

// A frame that carries its fields exactly is never refused for its length.
TEST(HostCommandFields, EachCommandNeedsItsRecordAndTheListItAnnounces) {
    const auto lengths = hostcommands::records();
    for (uint32_t code : hostcommands::registered()) {
        SCOPED_TRACE(testing::Message() << std::hex << code);
        ASSERT_TRUE(lengths.count(code)) << "a registered command without its record length here";
        auto object = createObjectByName(deviceCommandClassName(code));
        auto* command = dynamic_cast<CHostToArmBaseFrame*>(object.get());
        ASSERT_NE(command, nullptr);
        const Bytes payload = wholePayload(code, lengths.at(code));
        zelvo::ModelLock lock(zelvo::modelMutex());
        command->setData(hostframes::wrap(devicetest::command(code, payload)));
        EXPECT_EQ(command->payloadFields(), lengths.at(code) ? payload.size() : 0u);
    }
}

class HostCommandFieldsLoop : public group10test::Group10Loop {};

// Each command cut at every length below its fields, all in one write:
// every cut answered 10, no save, upload or FPGA push. Group 0 and its
// layers, presets and scene groups exist, so a cut that read as item 0
// would act on them.
TEST_F(HostCommandFieldsLoop, EveryCommandRefusesAFrameCutAnywhereInItsFields) {
    const auto lengths = hostcommands::records();
    CSaveProcessorParamThread* save = getThreadManager()->getSaveParamThread();
    ASSERT_NE(save, nullptr);
    size_t frames = 0;
    for (uint32_t code : hostcommands::registered()) {
        SCOPED_TRACE(testing::Message() << std::hex << code);
        ASSERT_TRUE(lengths.count(code));
        const Bytes whole = wholePayload(code, lengths.at(code));
        if (lengths.at(code) == 0) continue;
        const uint16_t serial = static_cast<uint16_t>(code);
        Bytes burst;
        for (size_t cut = 0; cut < whole.size(); ++cut) {
            const Bytes f = group10test::asking(code, Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)),
                                                serial);
            burst.insert(burst.end(), f.begin(), f.end());
        }
        frames += whole.size();
        const bool refused = !mustBeEncrypted(code);
        const size_t expected = refused ? whole.size() : 0;
        Bytes got = quickExchange(burst);
        // A command that runs on a pool thread answers after the exchange.
        std::vector<Bytes> answers;
        ASSERT_TRUE(answersIn(got, answers)) << "something other than answers came back";
        while (answers.size() < expected) {
            const Bytes more = tcp.receive(36, std::chrono::seconds(60));
            if (more.size() < 36) break;
            ASSERT_TRUE(answersIn(more, answers));
        }
        ASSERT_EQ(answers.size(), expected) << (refused ? "each cut is answered" : "a plain frame is dropped");
        for (const Bytes& a : answers) {
            EXPECT_EQ(group10test::resultIn(a), 10);
            EXPECT_EQ(a[8] | a[9] << 8, serial);
        }
        EXPECT_TRUE(uploadsSoFar().empty()) << "nothing reported";
        EXPECT_EQ(pushed(), "") << "nothing pushed to the FPGA";
        EXPECT_EQ(save->pendingRequests(), 0u) << "nothing saved";
        if (HasFailure()) return;
    }
    // The one cut of 001400 that can come encrypted: 32 clear bytes and 16
    // encrypted, short of the 64-byte record.
    const Bytes protectedCut = hostframes::protectedFrame(0x0014, Bytes(32, 'a'), Bytes(16, 'b'));
    std::vector<Bytes> answers;
    ASSERT_TRUE(answersIn(quickExchange(protectedCut), answers));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(group10test::resultIn(answers[0]), 10);
    EXPECT_GT(frames, 10000u);
}
