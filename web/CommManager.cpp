#include "web/CommManager.h"

namespace {

// Raw-socket managers outlive their communication manager until the process
// ends; kept here so that they stay reachable.
void keepForProcessLife(CRawSocketManager* manager) {
    static std::mutex mutex;
    static auto* lasting = new std::vector<CRawSocketManager*>();
    std::lock_guard<std::mutex> lock(mutex);
    lasting->push_back(manager);
}

}  // namespace

CommManager::CommManager()
    : m_httpServer(std::make_unique<CHttpServerThread>()), m_websocketServer(std::make_unique<CWebsocketServer>()) {}

CommManager::~CommManager() {
    m_httpServer.reset();
    m_websocketServer.reset();
    m_emailSender.reset();
}

void CommManager::addHttpHandler(int method, const std::string& path, HttpHandler handler) {
    m_httpServer->addHandler(method, path, std::move(handler));
}

void CommManager::addHttpPostContentReaderHandler(const std::string& path,
                                                  httplib::Server::HandlerWithContentReader handler) {
    m_httpServer->addContentReaderHandler(path, std::move(handler));
}

void CommManager::setHttpMountPoint(const std::string& mountPoint, const std::string& dir,
                                    httplib::Headers headers) {
    m_httpServer->setMountPoint(mountPoint, dir, std::move(headers));
}

bool CommManager::startHttpServer(int port) { return m_httpServer->start(port); }

void CommManager::setWebsocketReceiveHandler(CWebsocketServer::ReceiveHandler handler) {
    if (m_websocketServer) m_websocketServer->setReceiveHandler(std::move(handler));
}

void CommManager::setWebsocketDisconnectHandler(CWebsocketServer::CountHandler handler) {
    if (m_websocketServer) m_websocketServer->setDisconnectHandler(std::move(handler));
}

void CommManager::setWebsocketConnectHandler(CWebsocketServer::CountHandler handler) {
    if (m_websocketServer) m_websocketServer->setConnectHandler(std::move(handler));
}

void CommManager::startWebsocketServer(int port) {
    if (m_websocketServer) m_websocketServer->start(static_cast<uint16_t>(port));
}

void CommManager::setWebsocketKeepNewestOnly(bool flag) {
    if (m_websocketServer) m_websocketServer->setKeepNewestOnly(flag);
}

void CommManager::sendWebsocketText(std::string text) {
    if (m_websocketServer) m_websocketServer->sendText(std::move(text));
}

void CommManager::sendWebsocketBytes(const void* data, size_t size) {
    if (!data || size == 0) return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    sendWebsocketVector(std::vector<uint8_t>(bytes, bytes + size));
}

void CommManager::sendWebsocketVector(std::vector<uint8_t> bytes) {
    if (m_websocketServer) m_websocketServer->sendBinary(std::move(bytes));
}

bool CommManager::sendEmail(EmailRequest& request) {
    CEmailSender* sender = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_emailMutex);
        if (!m_emailSender) m_emailSender = std::make_unique<CEmailSender>();
        sender = m_emailSender.get();
    }
    return sender->send(request);
}

bool CommManager::hasEmailSender() const {
    std::lock_guard<std::mutex> lock(m_emailMutex);
    return m_emailSender != nullptr;
}

void CommManager::openRawSocket(const std::string& interfaceName, RawPacketCallback callback) {
    std::lock_guard<std::mutex> lock(m_rawMutex);
    if (!m_rawSocketManager) {
        m_rawSocketManager = new CRawSocketManager();
        keepForProcessLife(m_rawSocketManager);
    }
    m_rawSocketManager->openRawInterface(interfaceName, std::move(callback));
}

void CommManager::runRawSocketLoop(bool inCallingThread) {
    CRawSocketManager* manager = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_rawMutex);
        manager = m_rawSocketManager;
    }
    if (manager) manager->runRawSocketLoop(inCallingThread);
}

bool CommManager::sendRawData(const std::string& interfaceName, const uint8_t* data, int32_t length) {
    CRawSocketManager* manager = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_rawMutex);
        manager = m_rawSocketManager;
    }
    return manager && manager->sendRawPacket(interfaceName, data, length);
}

bool CommManager::hasRawSocketManager() const {
    std::lock_guard<std::mutex> lock(m_rawMutex);
    return m_rawSocketManager != nullptr;
}

CommManager* createCommManager() { return new CommManager(); }

void destroyCommManager(CommManager* manager) { delete manager; }
