// The websocket channel of the communication manager, met by real
// python3-websockets clients on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "web/CommManager.h"

namespace {

using zelvotest::ChildProcess;

const std::string kWsClient = std::string(ZELVO_SOURCE_DIR) + "/tests/web/peers/ws_client.py";

class WebsocketChannel : public ::testing::Test {
protected:
    // The server goes first: its last disconnects still reach the handlers.
    void TearDown() override { manager.reset(); }

    // Starts the manager's websocket server with handlers that record the
    // connection counts and answer "ping" with "pong" ("quiet" with an empty
    // reply, a long text with its length).
    void startServer() {
        manager = std::make_unique<CommManager>();
        manager->setWebsocketConnectHandler([this](int n) {
            std::lock_guard<std::mutex> lock(mutex);
            connects.push_back(n);
        });
        manager->setWebsocketDisconnectHandler([this](int n) {
            std::lock_guard<std::mutex> lock(mutex);
            disconnects.push_back(n);
        });
        manager->setWebsocketReceiveHandler([this](const std::string& text, std::string& reply, bool& flag) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                received.push_back(text);
            }
            flag = true;
            if (text == "ping") reply = "pong";
            else if (text.size() > 100) reply = "len=" + std::to_string(text.size());
        });
        // A port the kernel picks: one picked beforehand can be taken by
        // another program before the server binds it.
        manager->startWebsocketServer(0);
        ASSERT_TRUE(zelvotest::waitUntil([&] { return manager->websocketServer()->isListening(); }));
        port = manager->websocketServer()->listenPort();
    }

    std::unique_ptr<ChildProcess> client(const std::string& mode, const std::string& arg = {}) {
        std::vector<std::string> argv{"/usr/bin/python3", kWsClient, std::to_string(port), mode};
        if (!arg.empty()) argv.push_back(arg);
        return std::make_unique<ChildProcess>(root.path() + "/client-" + std::to_string(++clients) + ".out", argv);
    }

    std::vector<int> connectCounts() {
        std::lock_guard<std::mutex> lock(mutex);
        return connects;
    }
    std::vector<int> disconnectCounts() {
        std::lock_guard<std::mutex> lock(mutex);
        return disconnects;
    }
    size_t receivedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }

    zelvotest::TempRoot root;
    std::unique_ptr<CommManager> manager;
    int port = 0;
    int clients = 0;
    std::mutex mutex;
    std::vector<int> connects, disconnects;
    std::vector<std::string> received;
};

TEST_F(WebsocketChannel, CountsConnectionsAndAnswersAtOnce) {
    startServer();
    auto holder = client("hold");
    ASSERT_TRUE(holder->waitForOutput("open"));
    ASSERT_TRUE(zelvotest::waitUntil([&] { return connectCounts().size() == 1; }));

    auto pinger = client("send", "ping");
    ASSERT_TRUE(pinger->waitForOutput("msg pong")) << pinger->output();
    EXPECT_EQ(pinger->waitExit(), 0);
    ASSERT_TRUE(zelvotest::waitUntil([&] { return disconnectCounts().size() == 1; }));
    EXPECT_EQ(connectCounts(), (std::vector<int>{1, 2}));
    EXPECT_EQ(disconnectCounts(), (std::vector<int>{1}));

    // A reply flag with an empty reply sends nothing: the first thing this
    // client gets is the text pushed after the handler ran.
    auto quiet = client("send", "quiet");
    ASSERT_TRUE(zelvotest::waitUntil([&] { return receivedCount() == 2; }));
    manager->sendWebsocketText("pushed");
    ASSERT_TRUE(quiet->waitForOutput("msg ")) << quiet->output();
    EXPECT_EQ(quiet->outputLines("msg "), (std::vector<std::string>{"msg pushed"}));

    holder->signal(SIGKILL);
    ASSERT_TRUE(zelvotest::waitUntil([&] { return manager->websocketServer()->connectionCount() == 0; }));
}

TEST_F(WebsocketChannel, HeldSenderLeavesTheTwentyNewestInOrder) {
    startServer();
    // Nobody connected: the text is dropped at once.
    manager->sendWebsocketText("lost");
    manager->sendWebsocketBytes(nullptr, 4);
    EXPECT_EQ(manager->websocketServer()->sharedQueueSize(), 0u);

    auto reader = client("recv", "22");
    ASSERT_TRUE(reader->waitForOutput("open"));
    ASSERT_TRUE(zelvotest::waitUntil([&] { return manager->websocketServer()->connectionCount() == 1; }));
    CWebsocketServer& server = *manager->websocketServer();
    server.holdSenderForTesting(true);
    for (int i = 1; i <= 25; ++i) manager->sendWebsocketText("m" + std::to_string(i));
    EXPECT_EQ(server.sharedQueueSize(), 20u);
    server.holdSenderForTesting(false);
    ASSERT_TRUE(reader->waitForLines("msg ", 20)) << reader->output();

    // Keep-newest: of two texts queued while the sender is held only the
    // second goes out; bytes go out as a binary message.
    server.holdSenderForTesting(true);
    manager->setWebsocketKeepNewestOnly(true);
    manager->sendWebsocketText("older");
    manager->sendWebsocketText("newest");
    EXPECT_EQ(server.sharedQueueSize(), 1u);
    server.holdSenderForTesting(false);
    ASSERT_TRUE(reader->waitForLines("msg ", 21)) << reader->output();
    const uint8_t bytes[] = {0x01, 0xfe};
    manager->sendWebsocketBytes(bytes, 0);
    manager->sendWebsocketBytes(bytes, sizeof bytes);
    ASSERT_EQ(reader->waitExit(), 0) << reader->output();

    std::vector<std::string> expected;
    for (int i = 6; i <= 25; ++i) expected.push_back("msg m" + std::to_string(i));
    expected.push_back("msg newest");
    expected.push_back("msg bytes:01fe");
    EXPECT_EQ(reader->outputLines("msg "), expected);
}

TEST_F(WebsocketChannel, SlowClientQueueDropsItsOldest) {
    startServer();
    zelvotest::LogCapture log;
    auto slow = client("slow");
    ASSERT_TRUE(slow->waitForOutput("open"));
    ASSERT_TRUE(zelvotest::waitUntil([&] { return manager->websocketServer()->connectionCount() == 1; }));
    // Large texts fill the socket of a client that reads nothing; then its
    // own queue fills up to its limit and the next one drops the oldest.
    const std::string megabyte(1 << 20, 'y');
    bool beyond = false;
    for (int i = 0; i < 400 && !beyond; ++i) {
        manager->sendWebsocketText(megabyte);
        beyond = log.waitFor("Websocket queue beyond limit", 1, std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(beyond);
    EXPECT_LE(manager->websocketServer()->sharedQueueSize(), CWebsocketServer::kSharedQueueLimit);
}

TEST_F(WebsocketChannel, LongMessagesAreJoinedOrRefused) {
    startServer();
    zelvotest::LogCapture log;
    // Far beyond the old fixed buffer yet within the cap, in fragments too.
    auto longText = client("sendn", "60000");
    ASSERT_TRUE(longText->waitForOutput("msg len=60000")) << longText->output();
    auto fragments = client("fragments", "ping");
    ASSERT_TRUE(fragments->waitForOutput("msg pong")) << fragments->output();

    // 3 MB: the connection is closed as too large, the server goes on.
    auto huge = client("big", std::to_string(3 * 1024 * 1024));
    ASSERT_TRUE(huge->waitForOutput("closed ")) << huge->output();
    EXPECT_EQ(huge->outputLines("closed "), (std::vector<std::string>{"closed 1009"}));
    EXPECT_TRUE(log.contains("refused"));
    auto after = client("send", "ping");
    ASSERT_TRUE(after->waitForOutput("msg pong")) << after->output();
}

}  // namespace
