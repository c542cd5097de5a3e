/*
 * Broadcasts queued messages to websocket clients and answers what they send. An outgoing message
 * enters the shared queue, is copied by the sender thread into each connection's queue, and is
 * written by the service thread when that connection becomes writeable; lws_cancel_service links
 * the two threads. Incoming fragments are joined per connection and passed to the receive handler,
 * whose reply is written directly. Handlers are read without a lock, so they must be set before
 * start.
 */
#include "web/CWebsocketServer.h"

#include <libwebsockets.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstring>

#include "core/LogRateLimit.h"
#include "core/ThreadUtils.h"

namespace {

// Adapts the signature: the header only forward-declares the libwebsockets types, so
// protocolCallback takes the reason as an int.
int websocketProtocolEntry(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    return CWebsocketServer::protocolCallback(wsi, static_cast<int>(reason), user, in, len);
}

// One protocol, then the entry that ends the table. The receive buffer is
// the message cap: a longer message arrives in pieces and is refused.
const lws_protocols kWebsocketProtocols[] = {
    {CWebsocketServer::kProtocolName, websocketProtocolEntry, 0, CWebsocketServer::kMaxMessageBytes, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

}  // namespace

CWebsocketServer::CWebsocketServer() = default;

CWebsocketServer::~CWebsocketServer() {
    m_running = false;
    {
        // Taking the mutex after clearing m_running closes a gap: a sender that has just found
        // nothing to do is really waiting by then, so the notify below reaches it.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_senderHeld = false;
    }
    m_queueCond.notify_all();
    wakeService();
    if (m_serviceThread.joinable()) m_serviceThread.join();
    if (m_senderThread.joinable()) m_senderThread.join();
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    std::lock_guard<std::mutex> queueLock(m_queueMutex);
    m_queue.clear();
}

void CWebsocketServer::start(uint16_t port) {
    if (m_started.exchange(true)) return;
    m_serviceThread = std::thread([this, port] { serviceLoop(port); });
    m_senderThread = std::thread([this] { senderLoop(); });
}

void CWebsocketServer::sendText(std::string text) {
    WebsocketMessage message;
    message.bytes.assign(text.begin(), text.end());
    message.kind = 0;
    enqueue(std::move(message));
}

void CWebsocketServer::sendBinary(std::vector<uint8_t> bytes) {
    WebsocketMessage message;
    message.bytes = std::move(bytes);
    message.kind = 1;
    enqueue(std::move(message));
}

void CWebsocketServer::enqueue(WebsocketMessage message) {
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        // The connection mutex is released before the queue's is taken, so the count may drop in
        // between; such a message is later fanned out to nobody.
        if (m_connectionCount <= 0) return;
    }
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_keepNewestOnly) {
            m_queue.clear();
        } else if (m_queue.size() >= kSharedQueueLimit) {
            // With 20 messages waiting, the 21st pushes out the oldest and the size stays 20.
            m_queue.pop_front();
        }
        m_queue.push_back(std::move(message));
    }
    m_queueCond.notify_all();
}

int CWebsocketServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    return m_connectionCount;
}

size_t CWebsocketServer::sharedQueueSize() const {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_queue.size();
}

void CWebsocketServer::holdSenderForTesting(bool hold) {
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_senderHeld = hold;
    }
    m_queueCond.notify_all();
}

void CWebsocketServer::serviceLoop(uint16_t port) {
    zelvo::setThreadName("CWebsocketServe");
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = port;
    info.protocols = kWebsocketProtocols;
    info.gid = -1;
    info.uid = -1;
    info.options = 0;
    info.user = this;
    lws_context* context = lws_create_context(&info);
    // Without a context isListening() stays false, and as no connection is counted, enqueue drops
    // what it is given.
    if (!context) {
        spdlog::error("Websocket context create error");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_contextMutex);
        m_context = context;
    }
    lws_vhost* vhost = lws_get_vhost_by_name(context, "default");
    // Stored before m_listening, so whoever sees isListening() true also reads the final port.
    m_listenPort = vhost ? lws_get_vhost_listen_port(vhost) : port;
    m_listening = true;
    spdlog::info("Websocket context create success");
    // libwebsockets sleeps until an event comes; the destructor and the
    // sender thread wake it through lws_cancel_service.
    while (m_running) lws_service(context, 30);
    m_listening = false;
    {
        // Cleared before the context is destroyed, so that wakeService on the sender thread cannot
        // use a dying context.
        std::lock_guard<std::mutex> lock(m_contextMutex);
        m_context = nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lws_context_destroy(context);
}

void CWebsocketServer::wakeService() {
    std::lock_guard<std::mutex> lock(m_contextMutex);
    if (m_context) lws_cancel_service(m_context);
}

void CWebsocketServer::senderLoop() {
    zelvo::setThreadName("CWebsocketSend");
    while (m_running) {
        WebsocketMessage message;
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            // Stopping ends the wait even while the sender is held; messages still queued are then
            // not sent.
            m_queueCond.wait(lock, [this] { return !m_running || (!m_queue.empty() && !m_senderHeld); });
            if (!m_running) break;
            message = std::move(m_queue.front());
            m_queue.pop_front();
        }
        bool wake = false;
        {
            // Both locks span the fan-out, so removeConnection cannot run midway and leave a queue
            // keyed by a destroyed lws pointer, which requestPendingWrites would then use.
            std::lock_guard<std::mutex> connectionLock(m_connectionMutex);
            std::lock_guard<std::mutex> queueLock(m_connectionQueueMutex);
            for (lws* wsi : m_connections) {
                auto& queue = m_connectionQueues[wsi];
                if (queue.size() >= kConnectionQueueLimit) {
                    queue.pop_front();
                    ZELVO_LOG_LIMITED(spdlog::level::info, "Websocket queue beyond limit");
                }
                queue.push_back(message);
                wake = true;
            }
        }
        // The writeable requests are made on the service thread, which the
        // wake-up reaches (requestPendingWrites).
        if (wake) wakeService();
    }
}

// Runs on the service thread after a wake-up. It scans all the queues, so several wake-ups merged
// into one lose nothing.
void CWebsocketServer::requestPendingWrites() {
    std::lock_guard<std::mutex> lock(m_connectionQueueMutex);
    for (auto& [wsi, queue] : m_connectionQueues) {
        if (!queue.empty()) lws_callback_on_writable(wsi);
    }
}

void CWebsocketServer::addConnection(lws* wsi) {
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    m_connections.push_back(wsi);
    ++m_connectionCount;
    // The count is passed as an argument because connectionCount() would lock m_connectionMutex
    // again and deadlock.
    if (m_connectHandler) m_connectHandler(m_connectionCount);
}

void CWebsocketServer::removeConnection(lws* wsi) {
    m_partial.erase(wsi);
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    std::lock_guard<std::mutex> queueLock(m_connectionQueueMutex);
    bool known = false;
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if (*it == wsi) {
            it = m_connections.erase(it);
            --m_connectionCount;
            known = true;
        } else {
            ++it;
        }
    }
    m_connectionQueues.erase(wsi);
    // Connections that never completed the handshake were never counted.
    if (known && m_disconnectHandler) m_disconnectHandler(m_connectionCount);
}

int CWebsocketServer::receive(lws* wsi, const void* in, size_t len) {
    std::string& message = m_partial[wsi];
    // Checked before appending: 40000 bytes held plus 30000 new ones make 70000, above 65536, and
    // are refused. A total of exactly 65536 passes.
    if (message.size() + len > kMaxMessageBytes) {
        m_partial.erase(wsi);
        ZELVO_LOG_LIMITED(spdlog::level::warn, "Websocket message beyond {} bytes refused", kMaxMessageBytes);
        static const char kReason[] = "message too large";
        lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE,
                         reinterpret_cast<unsigned char*>(const_cast<char*>(kReason)), sizeof kReason - 1);
        return -1;
    }
    if (len > 0) message.append(static_cast<const char*>(in), len);
    // Both tests are needed, since the final frame may itself arrive in several pieces.
    if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) > 0) return 0;
    // Moved out before the erase, which invalidates the reference.
    std::string whole = std::move(message);
    m_partial.erase(wsi);
    // The text runs up to its first zero byte.
    size_t zero = whole.find('\0');
    if (zero != std::string::npos) whole.resize(zero);
    if (!m_receiveHandler) return 0;
    std::string reply;
    bool replyFlag = false;
    // No lock of the server is held here, so the handler may queue messages, but a slow one stalls
    // all connections.
    m_receiveHandler(whole, reply, replyFlag);
    // Written at once, ahead of anything waiting in this connection's queue.
    if (replyFlag && !reply.empty()) replyText(wsi, reply);
    return 0;
}

// Writes one message per writeable callback and asks for another callback while more wait. An
// emptied queue is erased; the sender thread creates it again when needed.
void CWebsocketServer::onWriteable(lws* wsi) {
    std::lock_guard<std::mutex> lock(m_connectionQueueMutex);
    auto it = m_connectionQueues.find(wsi);
    if (it == m_connectionQueues.end() || it->second.empty()) return;
    WebsocketMessage message = std::move(it->second.front());
    it->second.pop_front();
    writeMessage(wsi, message);
    if (!it->second.empty()) {
        lws_callback_on_writable(wsi);
    } else {
        m_connectionQueues.erase(it);
    }
}

int CWebsocketServer::writeMessage(lws* wsi, const WebsocketMessage& message) {
    if (!wsi || message.bytes.empty()) return -1;
    // lws_write puts the frame header into the LWS_PRE bytes before the payload pointer, so that
    // room must belong to the buffer.
    std::vector<unsigned char> buffer(LWS_PRE + message.bytes.size(), 0);
    std::memcpy(buffer.data() + LWS_PRE, message.bytes.data(), message.bytes.size());
    return lws_write(wsi, buffer.data() + LWS_PRE, message.bytes.size(),
                     message.kind == 1 ? LWS_WRITE_BINARY : LWS_WRITE_TEXT);
}

int CWebsocketServer::replyText(lws* wsi, const std::string& text) {
    WebsocketMessage message;
    message.bytes.assign(text.begin(), text.end());
    message.kind = 0;
    return writeMessage(wsi, message);
}

int CWebsocketServer::protocolCallback(lws* wsi, int reason, void* user, void* in, size_t len) {
    lws_context* context = wsi ? lws_get_context(wsi) : nullptr;
    auto* server = context ? static_cast<CWebsocketServer*>(lws_context_user(context)) : nullptr;
    if (!server) return 0;
    switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
        ZELVO_LOG_LIMITED(spdlog::level::info, "Recv Connection established");
        server->addConnection(wsi);
        break;
    // Only logged; the bookkeeping is undone at LWS_CALLBACK_WSI_DESTROY, which also comes for
    // connections that were never established.
    case LWS_CALLBACK_CLOSED:
        ZELVO_LOG_LIMITED(spdlog::level::info, "WebSocket Service LWS_CALLBACK_CLOSED");
        break;
    case LWS_CALLBACK_RECEIVE:
        return server->receive(wsi, in, len);
    case LWS_CALLBACK_SERVER_WRITEABLE:
        server->onWriteable(wsi);
        break;
    case LWS_CALLBACK_WSI_DESTROY:
        ZELVO_LOG_LIMITED(spdlog::level::info, "WebSocket Service LWS_CALLBACK_WSI_DESTROY");
        server->removeConnection(wsi);
        break;
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        server->requestPendingWrites();
        break;
    default:
        break;
    }
    return 0;
}
