#pragma once
// The payload record of every registered host command, as the protocol lays
// it out: the bytes its fields need before any list. 0: it reads nothing.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/CClassRegistry.h"
#include "tests/protocol/HostFrames.h"

namespace hostcommands {

// Code, then the payload bytes of its record ("0": it reads nothing).
inline const char* const kRecords = R"(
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

// Code -> record length.
inline std::map<uint32_t, size_t> records() {
    std::map<uint32_t, size_t> out;
    std::istringstream in(kRecords);
    for (std::string item; in >> item;)
        out[std::stoul(item.substr(0, 6), nullptr, 16)] = std::stoul(item.substr(7));
    return out;
}

// The codes of every host command registered in this process, in order.
inline std::vector<uint32_t> registered() {
    std::vector<uint32_t> codes;
    const std::string prefix = "CHostToArmFrame";
    for (const std::string& name : registeredClassNames())
        if (name.size() == prefix.size() + 6 && name.starts_with(prefix))
            codes.push_back(static_cast<uint32_t>(std::stoul(name.substr(prefix.size()), nullptr, 16)));
    return codes;
}

// The frame of `code` carrying `p`; the commands that must come encrypted
// get a protected frame: a wrong account and password.
inline std::vector<uint8_t> frameOf(uint32_t code, std::vector<uint8_t> p, uint16_t serial) {
    if ((code >> 8) == 0x0014 || (code >> 8) == 0x0016) {
        p.resize(64, p.empty() ? 0 : p.back());
        std::vector<uint8_t> f = hostframes::protectedFrame(static_cast<uint16_t>(code >> 8),
                                                            std::vector<uint8_t>(p.begin(), p.begin() + 32),
                                                            std::vector<uint8_t>(p.begin() + 32, p.end()));
        f[2] = static_cast<uint8_t>(code);
        hostframes::seal(f);
        return f;
    }
    return hostframes::command(code, p, serial);
}

// The i-th of a flood of `code` whose fields name what the device lacks
// (ids, slots, files, accounts all 0xFF or 0x5A), the send's number written
// at a place that moves, so no two lines a command logs are alike; every
// third send all zero (the first screen, slot and file kind, an empty
// list), which takes other paths.
inline std::vector<uint8_t> failing(uint32_t code, std::size_t record, int i) {
    static constexpr uint8_t kFills[] = {0xFF, 0x5A, 0x00};
    const uint8_t fill = kFills[i % 3];
    std::vector<uint8_t> p(std::max<std::size_t>(record, 2), fill);
    if (fill != 0) {
        const std::size_t at = static_cast<std::size_t>(i / 3) % (p.size() - 1);
        p[at] = static_cast<uint8_t>(i);
        p[at + 1] = static_cast<uint8_t>(i >> 8 | 0x80);
    }
    return frameOf(code, std::move(p), static_cast<uint16_t>(i));
}

// The i-th of a flood of `code` whose fields are drawn from the edges of a
// byte and a word (0, 1, 2, 3, the sign bit, the top), so that input the
// device takes goes through as well as input it refuses: each small value of
// the first two bytes (a screen, a kind, a type, a slot) comes with each
// edge in the rest, every fifth send a failing() one, and one in eight
// carries 17-256 bytes past its record (a list longer than its count).
inline std::vector<uint8_t> drawn(uint32_t code, std::size_t record, int i) {
    if (i % 5 == 4) return failing(code, record, i / 5);
    static constexpr uint8_t kEdges[] = {0x00, 0x01, 0x02, 0x03, 0x7F, 0x80, 0xFE, 0xFF};
    constexpr int kCount = static_cast<int>(sizeof kEdges);
    const int step = i - i / 5;  // the drawn sends so far
    const uint8_t edge = kEdges[step % kCount];
    const int round = step / kCount;
    std::vector<uint8_t> p(std::max<std::size_t>(record, 2), edge);
    p[0] = static_cast<uint8_t>(round % 6);
    if (round % 6 >= 2) p[1] = static_cast<uint8_t>(round / 6 % 3);
    if (step % 8 == 7) p.resize(p.size() + 17 + static_cast<std::size_t>(step * 37) % 240, edge);
    return frameOf(code, std::move(p), static_cast<uint16_t>(i));
}

}  // namespace hostcommands
