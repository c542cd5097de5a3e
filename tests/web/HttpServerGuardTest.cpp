// The HTTP server of the web API over real sockets: which origins the
// cross-origin headers name, the preflight answer, the refusal of a foreign
// or untokened POST, the body cap, the route table's replace and skip rules,
// and slow, idle and hostile clients beside a normal one.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/PropertyStore.h"
#include "tests/support/HostileClients.h"
#include "tests/support/TestSupport.h"
#include "tests/support/JoiningThread.h"
#include "web/CommManager.h"

namespace {

constexpr const char* kListed = "http://panel.example:8000";
constexpr const char* kForeign = "http://evil.example";

class HttpServerGuard : public ::testing::Test {
protected:
    // A server with one GET and one POST route, the settings given first.
    void start(const std::string& origins, const std::string& token) {
        platform::setProperty("persist.zelvo.http_origins", origins);
        platform::setProperty("persist.zelvo.http_token", token);
        manager.addHttpHandler(0, "/read", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("r", "text/plain");
        });
        manager.addHttpHandler(1, "/change", [this](const httplib::Request& req, httplib::Response& res) {
            ++changes;
            res.set_content(req.body, "text/plain");
        });
        ASSERT_TRUE(manager.startHttpServer(0));
        port = manager.httpServerThread().getPort();
    }
    httplib::Client client() { return httplib::Client("127.0.0.1", port); }

    zelvotest::TempRoot root;  // the settings' store
    CommManager manager;
    int port = 0;
    std::atomic<int> changes{0};
};

TEST_F(HttpServerGuard, CrossOriginHeadersNameOnlyAllowedOrigins) {
    start(std::string(" ") + kListed + " , http://other.example", "");
    struct Case {
        const char* origin;
        bool allowed;
    } cases[] = {
        {"http://127.0.0.1:3000", true},
        {"http://localhost", true},
        {"http://[::1]:8080", true},
        {kListed, true},
        {"http://panel.example:8001", false},  // listed origins match exactly
        {kForeign, false},
        {"null", false},
    };
    auto c = client();
    for (const auto& one : cases) {
        SCOPED_TRACE(one.origin);
        auto pre = c.Options("/anything/at/all", {{"Origin", one.origin}});
        ASSERT_TRUE(pre);
        EXPECT_EQ(pre->status, 204);
        EXPECT_EQ(pre->get_header_value("Access-Control-Max-Age"), "86400");
        EXPECT_EQ(pre->get_header_value("Vary"), "Origin");
        if (one.allowed) {
            EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), one.origin);
            EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
            EXPECT_TRUE(pre->has_header("Access-Control-Allow-Headers"));
        } else {
            EXPECT_FALSE(pre->has_header("Access-Control-Allow-Origin"));
            EXPECT_FALSE(pre->has_header("Access-Control-Allow-Methods"));
        }
        // Reads stay open to everyone; only the header differs.
        auto get = c.Get("/read", {{"Origin", one.origin}});
        ASSERT_TRUE(get);
        EXPECT_EQ(get->status, 200);
        EXPECT_EQ(get->has_header("Access-Control-Allow-Origin"), one.allowed);
    }
    // A path with no route: the server's 404, the headers all the same.
    auto missing = c.Get("/nothing", {{"Origin", "http://localhost"}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->get_header_value("Access-Control-Allow-Origin"), "http://localhost");
}

TEST_F(HttpServerGuard, PostsFromForeignOriginsOrWithoutTheTokenChangeNothing) {
    start("", "s3cret");
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"no token", {}, 401},
        {"wrong token", {{"Authorization", "Bearer s3cres"}}, 401},
        {"token of another scheme", {{"Authorization", "Basic s3cret"}}, 401},
        {"token", {{"Authorization", "Bearer s3cret"}}, 200},
        {"the scheme in another case", {{"Authorization", "bearer s3cret"}}, 200},
        {"the scheme in capitals, two spaces", {{"Authorization", "BEARER  s3cret"}}, 200},
        {"no space after the scheme", {{"Authorization", "Bearers3cret"}}, 401},
        {"the scheme alone", {{"Authorization", "Bearer "}}, 401},
        {"token, allowed origin", {{"Authorization", "Bearer s3cret"}, {"Origin", "http://localhost"}}, 200},
        {"token, foreign origin", {{"Authorization", "Bearer s3cret"}, {"Origin", kForeign}}, 403},
    };
    auto c = client();
    int expectedChanges = 0;
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        auto res = c.Post("/change", one.headers, "{}", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, one.status);
        if (one.status == 200) ++expectedChanges;
        EXPECT_EQ(changes.load(), expectedChanges);
    }
    // GETs need no token.
    auto get = c.Get("/read");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
}

TEST_F(HttpServerGuard, WithoutATokenPostsAreTakenAndBodiesAreCapped) {
    start("", "");
    auto c = client();
    auto plain = c.Post("/change", "{}", "application/json");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);
    auto foreign = c.Post("/change", {{"Origin", kForeign}}, "{}", "application/json");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    EXPECT_EQ(changes.load(), 1);

    const std::string atCap(CHttpServerThread::kMaxBodyBytes, 'x');
    auto fits = c.Post("/change", atCap, "text/plain");
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, 200);
    EXPECT_EQ(fits->body.size(), atCap.size());
    auto over = c.Post("/change", atCap + "x", "text/plain");
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413);
    EXPECT_EQ(changes.load(), 2);

    // A chunked body names no length to cap: refused before it is read.
    size_t offered = 0;
    auto chunked = client().Post(
        "/change",
        [&](size_t, httplib::DataSink& sink) {
            if (offered >= 2 * CHttpServerThread::kMaxBodyBytes) {
                sink.done();
                return true;
            }
            offered += 4096;
            return sink.write(atCap.data(), 4096);
        },
        "text/plain");
    if (chunked) EXPECT_EQ(chunked->status, 411);
    EXPECT_EQ(changes.load(), 2);
    auto after = c.Post("/change", "{}", "application/json");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

// The kernel's queue of connections not yet accepted, as `ss` shows it for
// the listener (its Send-Q): a burst of clients larger than the queue is
// refused or reset before the server sees it.
TEST_F(HttpServerGuard, TheListenerQueuesABurstOfConnections) {
    start("", "");
    EXPECT_EQ(zelvotest::listenBacklogOf(port), CHttpServerThread::kListenBacklog);
}

// Connections that send their headers a byte a second, bodies that never
// come, idle ones and an endless header line, all at once: a normal client's
// GET and POST are answered meanwhile, the server ends every one of them,
// and the endless line is cut off long before it is read whole.
TEST_F(HttpServerGuard, SlowIdleAndHostileClientsDoNotHoldTheServer) {
    start("", "");
    zelvotest::HostileClients hostile(port);
    EXPECT_EQ(hostile.openSlowHeaders(50), 50u);
    EXPECT_EQ(hostile.openSlowBodies(20, "/change"), 20u);
    EXPECT_EQ(hostile.openIdle(300), 300u);
    std::atomic<size_t> taken{0};
    zelvotest::JoiningThread endless(
        [&] { taken = zelvotest::HostileClients::sendEndlessHeaderLine(port, size_t(64) << 20); });

    auto c = client();
    c.set_connection_timeout(10);
    c.set_read_timeout(10);
    auto get = c.Get("/read");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->body, "r");
    auto post = c.Post("/change", "{}", "application/json");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 200);
    endless.join();
    EXPECT_LT(taken.load(), size_t(32) << 20);

    EXPECT_TRUE(zelvotest::waitUntil([&] { return hostile.closedByServer() == hostile.opened(); },
                                     std::chrono::seconds(90)))
        << hostile.closedByServer() << " of " << hostile.opened() << " ended";
    EXPECT_EQ(changes.load(), 1);
}

TEST(HttpServerRoutes, LaterHandlerReplacesAndOtherMethodsAreNotServed) {
    zelvotest::TempRoot root;
    CHttpServerThread server;
    server.addHandler(0, "/a", [](const httplib::Request&, httplib::Response& res) { res.body = "first"; });
    server.addHandler(0, "/a", [](const httplib::Request&, httplib::Response& res) { res.body = "second"; });
    server.addHandler(2, "/b", [](const httplib::Request&, httplib::Response& res) { res.body = "b"; });
    server.addContentReaderHandler("/upload", [](const httplib::Request&, httplib::Response& res,
                                                 const httplib::ContentReader& read) {
        std::string body;
        read([&](const char* data, size_t n) {
            body.append(data, n);
            return true;
        });
        res.body = std::to_string(body.size());
    });
    ASSERT_TRUE(server.start(0));
    const int port = server.getPort();
    httplib::Client c("127.0.0.1", port);
    auto a = c.Get("/a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "second");
    auto b = c.Get("/b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 404);
    auto postB = c.Post("/b", "", "text/plain");
    ASSERT_TRUE(postB);
    EXPECT_EQ(postB->status, 404);
    auto upload = c.Post("/upload", std::string(1000, 'u'), "application/octet-stream");
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->body, "1000");
}

}  // namespace
