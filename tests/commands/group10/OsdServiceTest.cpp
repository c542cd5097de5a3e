// The subtitle check against the running service on a fresh data root: the
// immediate answers a host gets for a valid request, one below the minimum
// height and one naming no group.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/commands/group10/Group10Requests.h"
#include "tests/support/HostClient.h"
#include "tests/support/RunningService.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using namespace group10test;

namespace {

Bytes newSubtitle(uint8_t group, uint16_t height) {
    Bytes p(1188, 0);
    p[0] = group;
    put(p, 1144, 500, 2);
    put(p, 1146, height, 2);
    return p;
}

// The next 36 bytes the host receives.
Bytes nextAnswer(zelvotest::TcpHostClient& host) {
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.size() < 36 && std::chrono::steady_clock::now() < deadline) {
        const Bytes more = host.receiveFor(100ms);
        got.insert(got.end(), more.begin(), more.end());
    }
    return got;
}

}  // namespace

TEST(OsdService, ANewSubtitleIsAnsweredByItsChecks) {
    zelvotest::RunningService service;
    ASSERT_TRUE(service.ready());
    zelvotest::TcpHostClient host(service.tcpPort());
    ASSERT_TRUE(host.connected());

    ASSERT_TRUE(host.send(asking(0x103002, newSubtitle(0, 64))));
    EXPECT_EQ(resultIn(nextAnswer(host)), 0);
    ASSERT_TRUE(host.send(asking(0x103002, newSubtitle(0, 63))));
    EXPECT_EQ(resultIn(nextAnswer(host)), 15);

    ASSERT_TRUE(host.send(asking(0x103002, newSubtitle(9, 64), 0x0A0B)));
    const Bytes got = nextAnswer(host);
    ASSERT_EQ(got.size(), 36u);
    Bytes expected = zelvotest::hexBytes("EF 00 00 24 00 00 00 00 0B 0A 30 10 02 00 00 00 00 00 00 00 0A 00 00 00 "
                                         "00 00 00 00 00 00 00 00 00 00 00 00");
    expected[7] = static_cast<uint8_t>(hostframes::byteSum(expected) | 0x80);
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(service.zelvo.waitForOutput("CHostToArmFrame103002 SNewOOsd: invalid param!", 10s));
}
