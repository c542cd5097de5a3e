#pragma once
// A websocket server (protocol "my-echo-protoco") that pushes queued messages
// to every connected client and hands received messages to a handler that may
// answer at once. Two threads: the service thread runs the libwebsockets
// context (every protocol callback and so every handler runs there), the
// sender thread fans queued messages out to the connections' own queues.
// Queues are bounded (kSharedQueueLimit shared, kConnectionQueueLimit per
// connection) and drop their oldest message when full. Received messages are
// assembled from their fragments up to kMaxMessageBytes; a longer one closes
// its connection with status 1009.
// Locks: connection mutex before per-connection queue mutex; the shared
// queue's mutex is never held with another. The connect handler runs under the
// connection mutex and the disconnect handler under both, so neither may
// queue a message.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct lws;
struct lws_context;

struct WebsocketMessage {
    std::vector<uint8_t> bytes;
    int kind = 0;  // 0 text, 1 binary
};

class CWebsocketServer {
public:
    static constexpr const char* kProtocolName = "my-echo-protoco";
    static constexpr size_t kSharedQueueLimit = 20;
    static constexpr size_t kConnectionQueueLimit = 21;
    static constexpr size_t kMaxMessageBytes = 64 * 1024;

    using ReceiveHandler = std::function<void(const std::string& text, std::string& reply, bool& replyFlag)>;
    using CountHandler = std::function<void(int connections)>;

    CWebsocketServer();
    ~CWebsocketServer();
    CWebsocketServer(const CWebsocketServer&) = delete;
    CWebsocketServer& operator=(const CWebsocketServer&) = delete;

    // Starts the service thread listening on all addresses at `port` (0: one
    // the kernel picks, see listenPort()), and the sender thread. Called
    // once; later calls do nothing.
    void start(uint16_t port);

    // Set before start.
    void setReceiveHandler(ReceiveHandler handler) { m_receiveHandler = std::move(handler); }
    void setDisconnectHandler(CountHandler handler) { m_disconnectHandler = std::move(handler); }
    void setConnectHandler(CountHandler handler) { m_connectHandler = std::move(handler); }
    // With the flag set only the newest unsent message waits in the shared queue.
    void setKeepNewestOnly(bool flag) { m_keepNewestOnly = flag; }

    // Queue a message for every connection; dropped when none is connected.
    void sendText(std::string text);
    void sendBinary(std::vector<uint8_t> bytes);

    // True once the service thread listens.
    bool isListening() const { return m_listening; }
    // The port it listens on once listening; 0 before.
    int listenPort() const { return m_listenPort; }
    int connectionCount() const;
    size_t sharedQueueSize() const;

    // Holds the sender thread before it takes the next message, so a test
    // can see the shared queue fill.
    void holdSenderForTesting(bool hold);

    // The libwebsockets protocol callback; the server is the context's user data.
    static int protocolCallback(lws* wsi, int reason, void* user, void* in, size_t len);

private:
    void enqueue(WebsocketMessage message);
    void serviceLoop(uint16_t port);
    void senderLoop();
    void addConnection(lws* wsi);
    void removeConnection(lws* wsi);
    int receive(lws* wsi, const void* in, size_t len);
    void onWriteable(lws* wsi);
    void requestPendingWrites();
    void wakeService();
    static int writeMessage(lws* wsi, const WebsocketMessage& message);
    static int replyText(lws* wsi, const std::string& text);

    std::thread m_serviceThread;
    std::thread m_senderThread;
    std::atomic<bool> m_running{true};
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_listening{false};
    std::atomic<int> m_listenPort{0};
    std::atomic<bool> m_keepNewestOnly{false};

    mutable std::mutex m_connectionMutex;
    std::list<lws*> m_connections;
    int m_connectionCount = 0;

    mutable std::mutex m_queueMutex;
    std::condition_variable m_queueCond;
    std::deque<WebsocketMessage> m_queue;
    bool m_senderHeld = false;

    std::mutex m_connectionQueueMutex;
    std::map<lws*, std::deque<WebsocketMessage>> m_connectionQueues;

    // The context while the service thread runs; the sender thread wakes it
    // through lws_cancel_service, the only call libwebsockets allows from
    // another thread.
    std::mutex m_contextMutex;
    lws_context* m_context = nullptr;

    // Messages being assembled from fragments, per connection; service thread only.
    std::map<lws*, std::string> m_partial;

    ReceiveHandler m_receiveHandler;
    CountHandler m_disconnectHandler;
    CountHandler m_connectHandler;
};
