/*
 * Exercises the HTTP side of the communication manager over loopback. Handlers are filed before
 * the server starts, and real client requests then show which of them are served. A restart has to
 * keep the handlers and give up the old port, and a second manager has to report a port that is
 * already taken.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include "web/CommManager.h"

namespace {

TEST(CommManager, ServesCollectedRoutesAndRestartsOnANewPort) {
    CommManager* manager = createCommManager();
    manager->addHttpHandler(0, "/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"ok\":true}", "application/json");
    });
    manager->addHttpHandler(1, "/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.body, "text/plain");
    });
    // 0 files a GET route and 1 a POST route; 7 is neither, so this path must answer 404 below.
    manager->addHttpHandler(7, "/ignored", [](const httplib::Request&, httplib::Response&) {});

    // Port 0 lets the system choose a free port, which is why the real one is asked for
    // afterwards.
    ASSERT_TRUE(manager->startHttpServer(0));
    const int port = manager->httpServerThread().getPort();
    {
        httplib::Client client("127.0.0.1", port);
        auto get = client.Get("/health");
        ASSERT_TRUE(get);
        EXPECT_EQ(get->status, 200);
        EXPECT_EQ(get->body, "{\"ok\":true}");
        auto post = client.Post("/echo", "abc", "text/plain");
        ASSERT_TRUE(post);
        EXPECT_EQ(post->body, "abc");
        auto missing = client.Get("/ignored");
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->status, 404);
    }

    // Starting again stops the running server first. The kernel may hand
    // back the port just freed: start again until it names another.
    int second = port;
    for (int tries = 0; second == port && tries < 8; ++tries) {
        ASSERT_TRUE(manager->startHttpServer(0));
        second = manager->httpServerThread().getPort();
    }
    ASSERT_NE(second, port);
    {
        httplib::Client client("127.0.0.1", second);
        auto get = client.Get("/health");
        ASSERT_TRUE(get);
        EXPECT_EQ(get->status, 200);
        httplib::Client old("127.0.0.1", port);
        old.set_connection_timeout(1);
        EXPECT_FALSE(old.Get("/health"));
    }
    destroyCommManager(manager);
    // Destroying a null manager must be harmless.
    destroyCommManager(nullptr);
}

TEST(CommManager, TakenPortIsReported) {
    CommManager first;
    ASSERT_TRUE(first.startHttpServer(0));
    CommManager second;
    EXPECT_FALSE(second.startHttpServer(first.httpServerThread().getPort()));
}

}  // namespace
