// The subtitle checks against one running service on a fresh data root whose
// system font folder holds the default face: the immediate answers a host
// gets for a valid request, one below the minimum height, one naming no
// group and one whose face name is no GBK; and the size of real text in that
// face.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/CSkia.h"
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

// One service for the suite; the default face goes into its system font
// folder (a face is looked up when text is measured).
class OsdService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service = new zelvotest::RunningService;
        const std::string fonts = service->root.at("/system/web/jetty/webapps/ROOT/assets/fonts");
        std::filesystem::create_directories(fonts);
        std::filesystem::copy_file(CSkia::kDefaultFontFile, fonts + "/wqy-microhei.ttc");
    }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(service->ready());
        ASSERT_TRUE(host.connect(service->tcpPort()));
    }

    static inline zelvotest::RunningService* service = nullptr;
    zelvotest::TcpHostClient host;
};

}  // namespace

TEST_F(OsdService, ANewSubtitleIsAnsweredByItsChecks) {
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
    EXPECT_TRUE(service->zelvo.waitForOutput("CHostToArmFrame103002: no screen 9: refused", 60s));

    // The saved screen keeps a face name as UTF-8: one with no GBK reading
    // could not come back after a restart, so it is refused, and stored by none.
    Bytes noGbk = newSubtitle(0, 64);
    std::memcpy(&noGbk[6], "\xFF\xFE" "a.ttf", 7);
    ASSERT_TRUE(host.send(asking(0x103002, noGbk)));
    EXPECT_EQ(resultIn(nextAnswer(host)), 10);
    ASSERT_TRUE(host.send(asking(0x10300c, noGbk)));
    EXPECT_EQ(resultIn(nextAnswer(host)), 10);
    EXPECT_TRUE(service->zelvo.waitForOutput("SSetOGSubtitle: the face name is no GBK: refused", 60s));
}

namespace {

// A 10300d request: GBK text at 100 % of a 200-pixel display (150-pixel
// characters), as long as the text.
Bytes measuring(const std::string& gbk, const std::string& face, uint8_t textFlags = 0, uint16_t spacing = 0) {
    Bytes p(1188, 0);
    std::memcpy(&p[6], face.data(), std::min<size_t>(face.size(), 63));
    put(p, 70, 100, 2);
    p[88] = textFlags;
    put(p, 98, spacing, 2);
    std::memcpy(&p[100], gbk.data(), std::min<size_t>(gbk.size(), 1023));
    const bool vertical = textFlags & 1;
    put(p, 1144, vertical ? 200 : 1000, 2);
    put(p, 1146, vertical ? 1000 : 200, 2);
    return p;
}

struct SMeasured {
    int result = -1;
    int width = 0, height = 0;
};

}  // namespace

TEST_F(OsdService, RealTextIsMeasuredInTheFaceOfTheSystemFontFolder) {
    auto measure = [&](const std::string& gbk, const std::string& face = "wqy-microhei.ttc", uint8_t flags = 0,
                       uint16_t spacing = 0) {
        EXPECT_TRUE(host.send(asking(0x10300d, measuring(gbk, face, flags, spacing))));
        const Bytes got = nextAnswer(host);
        SMeasured m;
        if (got.size() != 36) return m;
        m.result = resultIn(got);
        m.width = got[24] | got[25] << 8;
        m.height = got[26] | got[27] << 8;
        return m;
    };
    const std::string han = "\xBA\xBA";  // 汉 in GBK
    auto W = [&](const std::string& gbk) { return measure(gbk).width; };
    auto H = [&](const std::string& gbk) { return measure(gbk, "wqy-microhei.ttc", 1).height; };

    // Two narrow characters share one narrow gap (0.085 x 150 = 12.75);
    // a wide character is followed by a wide gap (25.5).
    EXPECT_GE(W("AA") - 2 * W("A"), -13);
    EXPECT_LE(W("AA") - 2 * W("A"), -11);
    EXPECT_GE(W(han + han) - 2 * W(han), -1);
    EXPECT_LE(W(han + han) - 2 * W(han), 1);
    EXPECT_GE(W(han + "A") - W("A" + han), 11);
    EXPECT_LE(W(han + "A") - W("A" + han), 14);
    // Spacing 10 % adds 15 pixels a gap.
    const int plain = W("ABCD");
    EXPECT_NEAR(measure("ABCD", "wqy-microhei.ttc", 0, 10).width - plain, 45, 1);
    // In a column every character is followed by 0.17 x 150.
    EXPECT_GE(H("AA") - 2 * H("A"), -27);
    EXPECT_LE(H("AA") - 2 * H("A"), -24);

    // Unknown or path-like faces measure as the default face.
    const int reference = W("AgW" + han);
    for (const std::string face : {"missing.ttf", "../../../../etc/passwd", "/etc/hostname", ""})
        EXPECT_EQ(measure("AgW" + han, face).width, reference) << face;

    // Far too long to draw: refused, its width reads 0xFFFF.
    const SMeasured huge = measure(std::string(1020, 'W'));
    EXPECT_EQ(huge.result, 12);
    EXPECT_EQ(huge.width, 0xFFFF);
    EXPECT_EQ(huge.height, 200);
}
