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
#include "tests/protocol/HostFrames.h"

namespace {

using zelvotest::Bytes;

// Code, then the payload bytes of its record ("0": it reads nothing).
const char* const kRecords = R"(
000100:8 000200:0 000600:23 000700:0 000801:24 000802:36 000803:36 000804:32 001000:32 001100:64 001200:16
001300:64 001400:64 001501:0 001502:0 001503:0 001504:0 001505:0 001506:0 001507:0 001508:0 001509:0 00150a:0
001600:7 001900:32 001a00:0 001c01:3 001c02:0 001c03:8 001c04:172 001c05:200 001d01:56 001d02:16 001d10:40
001d11:40 001d12:8 001d13:0 001e01:1 001e02:17 001f00:0 002001:8 002002:32 002003:40 002004:8 002005:8 002101:5
004000:0 004100:32 004200:12 004300:0 004601:17 004c01:7 004c02:20 004d00:0 005000:0 005100:4 005200:0 005300:0
005400:0 005500:0 005600:2 005700:1 005800:206 005900:206 005a00:26 005c00:0 005d00:0 005e00:0 005f01:40 005f02:4
005f03:8 005f04:36 006000:0 006100:0 006200:9 006311:24 006500:269 006601:58 006602:1 006603:27 006604:33 006701:0
006702:0 006703:0 006704:0 006705:0 006706:0 006801:1 006802:1 006a01:16 006a02:8 006a03:8 006a04:16 006a05:8
008000:0 008101:0 008102:0 008103:0 008104:0 008105:0 008106:0 008107:0 008108:0 008109:0 00810a:0 00810b:0
00810c:0 008140:0 008200:5 008405:0 008406:0 008407:0 008601:0 008602:2 008603:2 008604:2 009e01:54 009e02:54
009e03:54 009e04:54 009e05:54 009e06:54 009e07:54 009f00:0 00a000:0 00a101:3 00a102:3 00a103:0 00a104:3 00a201:0
00a202:0 00a203:0 00a204:0 00a300:0 00a901:11 00a902:0 00a903:4 00cb00:0 00cd00:6 00eb00:0 00ee00:0 010100:0
040100:70 040200:7 040205:0 040300:14 040400:272 040500:0 040600:7 040701:47 040702:8 040703:15 040704:7 040705:39
042001:0 042002:0 042003:0 042004:0 042005:0 042006:0 042007:0 042008:0 044000:8 044100:7 044200:8 044300:8
044400:8 044500:8 044600:8 044700:8 044800:8 044900:8 044a00:9 044b01:0 044b02:0 044b03:0 044b04:0 044c01:0
044c02:0 044c03:0 044c04:0 044c05:0 044d01:0 044d02:0 044d03:0 044d04:0 044d05:0 044d06:0 044e00:0 044f00:0
046001:0 046002:0 046010:0 046101:0 046102:0 046103:33 048001:7 04e001:0 04e002:0 04e003:0 04e004:0 04e005:0
0b0100:0 0b0200:8 0b3000:18 0b3100:3 0b3200:15 0b3300:10 0b3401:1 0b3402:3 0b3403:4 0b3601:0 0b3602:0 0b3701:0
0b3702:0 0bce00:0 0bed00:0 999900:0
100200:3 100300:71 100400:3 100500:4 100601:2 100602:2 100603:5 100604:259 100701:69 100702:6 100703:3 100704:3
100705:4 100706:3 100707:3 100708:7 100712:4 100801:50 100802:6 100803:7 100804:8 100805:38 100806:12 100900:2
100a00:67 100b01:1 100b02:2 100b03:2 100c01:84 100c02:1 100c03:65 100c04:2 100d01:2 100d02:67 101000:4 101100:2
101200:3 101300:7 101400:12 101500:15 101600:29 101700:2 101900:2 102000:0 102100:0 102200:0 102300:0 102400:3
102501:0 102502:0 102503:0 102504:0 102601:0 102701:0 102702:0 102704:24 102705:24 102706:24 102710:24 102712:24
102713:24 102714:24 102715:24 102716:24 102717:24 103001:1124 103002:1188 103003:37 103004:9 103005:9 103006:5
103007:5 103008:11 103009:0 10300a:6 10300b:6 10300c:1188 10300d:1188 103010:6 103020:5 103021:12 104001:0
104002:0 104003:6 104004:0 104005:0 104006:5 104007:5 104008:5 104009:0 10400b:0 10400d:5 10400e:40 104010:12
104101:0 104102:0 104103:0 104104:0 105000:3 105100:2 105200:3 105300:3 105400:3 105500:3 105600:3 105700:3
105800:3 105900:3 105a00:2 105b00:2 105c00:2 105d00:33 105e00:2 105f00:49 106000:2 106100:2 106200:3 106300:0
106400:49 106700:2 106800:2 106900:2 106a01:5 106a02:5 106b00:8 106c00:0 106d00:3 106f01:5 106f02:6 106f03:4
106f10:6 106f11:6 106f12:6 106f20:6 106f21:6 106f22:6 107000:65 107100:0 107200:0 107300:9 107301:2 107302:13
107400:0 107501:0 107502:0 108001:2 108002:6 108003:6 108004:34 108501:2 108502:7 108503:5 108504:5 108601:2
108602:2 108603:2 108604:2 108605:2 108606:3 108607:8 108608:10 10a000:0 10a200:0 10a300:0 10a500:0 10a600:6
10a701:0 10a702:0 10a704:0 10a801:20 10a802:0 10a806:24 10a807:24 10a808:24 10a809:24 10a80a:24 10aa01:2
10b001:24 10b101:2 10b102:3 10b201:2 10b402:2 10b501:2
)";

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

std::map<uint32_t, size_t> records() {
    std::map<uint32_t, size_t> out;
    std::istringstream in(kRecords);
    for (std::string item; in >> item;)
        out[std::stoul(item.substr(0, 6), nullptr, 16)] = std::stoul(item.substr(7));
    return out;
}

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

std::vector<uint32_t> registeredHostCommands() {
    std::vector<uint32_t> codes;
    const std::string prefix = "CHostToArmFrame";
    for (const std::string& name : registeredClassNames())
        if (name.size() == prefix.size() + 6 && name.starts_with(prefix))
            codes.push_back(static_cast<uint32_t>(std::stoul(name.substr(prefix.size()), nullptr, 16)));
    return codes;
}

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
    const auto lengths = records();
    for (uint32_t code : registeredHostCommands()) {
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
    const auto lengths = records();
    CSaveProcessorParamThread* save = getThreadManager()->getSaveParamThread();
    ASSERT_NE(save, nullptr);
    size_t frames = 0;
    for (uint32_t code : registeredHostCommands()) {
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
        Bytes got = exchange(burst);
        // A command that runs on a pool thread answers after the exchange.
        std::vector<Bytes> answers;
        ASSERT_TRUE(answersIn(got, answers)) << "something other than answers came back";
        while (answers.size() < expected) {
            const Bytes more = tcp.receive(36, std::chrono::seconds(10));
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
    ASSERT_TRUE(answersIn(exchange(protectedCut), answers));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(group10test::resultIn(answers[0]), 10);
    EXPECT_GT(frames, 10000u);
}
