// The running service's web API and metrics ports under one client address
// that takes all it can: its idle connections hold at most the per-address
// cap of either port, and its slow bodies at most its share of the web
// API's memory, while other clients' POSTs and scrapes are served. One
// service, with receiving cards (a scrape larger than a small reply), serves
// the suite.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/ConnectionsPerAddress.h"
#include "tests/support/HostClient.h"
#include "tests/support/HostileClients.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {


std::string cardsFile(int ports, int cards) {
    std::string text = R"({"ports":[)";
    for (int p = 0; p < ports; ++p) {
        text += std::string(p ? "," : "") + R"({"boardId":0,"boardType":160,"interfaceId":)" + std::to_string(p) +
                R"(,"cards":[)";
        for (int c = 0; c < cards; ++c) text += std::string(c ? "," : "") + R"({"model":7,"voltage":5.1,"temperature":35.5})";
        text += "]}";
    }
    return text + "]}";
}

class HttpClientShare : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new zelvotest::TempRoot();
        zelvotest::writeFile(root->path() + "/platform/receiving-cards.json", cardsFile(2, 64));
        zelvo = new zelvotest::ZelvoProcess(root->path(),
                                            std::vector<std::string>{std::to_string(zelvotest::freePort(SOCK_DGRAM))});
        if ((webPort = zelvo->webPort(180s)) < 0 || !zelvo->waitForOutput(": metrics on ", 60s)) return;
        metricsPort = zelvo->metricsPort();
    }
    static void TearDownTestSuite() {
        delete zelvo;
        delete root;
        zelvo = nullptr;
        root = nullptr;
    }
    void SetUp() override { ASSERT_GT(webPort, 0) << "the web API never listened"; }

    static int postStatus() {
        httplib::Client c("127.0.0.1", webPort);
        c.set_read_timeout(30, 0);
        auto res = c.Post("/monitor/check/device/cpu", R"({"isCheck":false})", "application/json");
        return res ? res->status : -1;
    }
    // The status of a scrape, and its body.
    static int scrape(std::string* body = nullptr) {
        httplib::Client c("127.0.0.1", metricsPort);
        c.set_read_timeout(30, 0);
        auto res = c.Get("/metrics");
        if (res && body) *body = res->body;
        return res ? res->status : -1;
    }

    static zelvotest::TempRoot* root;
    static zelvotest::ZelvoProcess* zelvo;
    static int webPort;
    static int metricsPort;
};

zelvotest::TempRoot* HttpClientShare::root = nullptr;
zelvotest::ZelvoProcess* HttpClientShare::zelvo = nullptr;
int HttpClientShare::webPort = -1;
int HttpClientShare::metricsPort = -1;

// Connections that send nothing, from one address: past the cap each one is
// closed at once (not when its head time runs out), the cap's worth stay,
// and another client is served meanwhile.
TEST_F(HttpClientShare, IdleConnectionsOfOneAddressHoldAtMostItsCap) {
    constexpr size_t kCap = zelvo::ConnectionsPerAddress::kDefaultCap;
    constexpr size_t kOpened = kCap + 36;
    const struct {
        const char* name;
        int port;
        const char* from;
    } ports[] = {{"web API", webPort, "127.0.0.20"}, {"metrics", metricsPort, "127.0.0.21"}};
    for (const auto& one : ports) {
        SCOPED_TRACE(one.name);
        zelvotest::HostileClients idle(one.port, one.from);
        ASSERT_EQ(idle.openIdle(kOpened), kOpened);
        // Turned away at the pace the machine allows: only a stall fails.
        ASSERT_TRUE(zelvotest::waitUntilBeatingWhileProgressing(
            [&] { return idle.closedByServer() >= kOpened - kCap; },
            [&] { return static_cast<uint64_t>(idle.closedByServer()); }, {}, 30s))
            << idle.closedByServer();
        EXPECT_EQ(idle.opened() - idle.closedByServer(), kCap);
        EXPECT_EQ(postStatus(), 200);
        EXPECT_EQ(scrape(), 200);
        // Still held after those round trips: the others went at once, not
        // in a burst at the end of their head time.
        EXPECT_EQ(idle.opened() - idle.closedByServer(), kCap);
    }
}

// Slow 60 KB bodies from one address, more than the web API's whole budget
// would hold: that address gets 503s past its share, and other clients'
// POSTs and the scrapes (larger than a small reply, so they need the
// budget's room) are all served.
TEST_F(HttpClientShare, SlowBodiesOfOneAddressLeavePostsAndScrapesServed) {
    std::string body;
    // The cards are in once a scrape is larger than a small reply.
    ASSERT_TRUE(zelvotest::waitUntil([&] { return scrape(&body) == 200 && body.size() > 16u * 1024; }, 120s))
        << body.size() << " bytes: " << body.substr(0, 1000);
    zelvotest::HostileClients flood(webPort, "127.0.0.22");
    EXPECT_EQ(flood.openSlowBodies(400, "/monitor/health/setSettings"), 400u);
    ASSERT_TRUE(zelvotest::waitUntil([&] { return flood.closedByServer() > 0; }, 30s));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(postStatus(), 200) << "POST " << i;
        EXPECT_EQ(scrape(), 200) << "scrape " << i;
    }
}

}  // namespace
