#include "core/CLibevent.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <span>
#include <sstream>
#include <utility>

#include "core/ApplicationParts.h"
#include "core/Backlog.h"
#include "core/CFrameDispatcher.h"
#include "core/CUart.h"
#include "core/CUdpServer.h"
#include "core/FpgaLinkSetup.h"
#include "core/HeartbeatAnswers.h"
#include "core/InternalPeers.h"
#include "core/LibeventThreads.h"
#include "core/LogRateLimit.h"
#include "core/TcpAdmission.h"
#include "core/TcpAnswerStreams.h"
#include "core/TcpConnectionEnd.h"
#include "core/TcpConnectionEvents.h"
#include "core/TcpConnectionOutput.h"
#include "core/TcpEndListeners.h"
#include "core/TcpFrameCutter.h"
#include "core/TcpLookAhead.h"
#include "core/TcpPeerClose.h"
#include "core/TcpReceiveBuffer.h"
#include "core/TcpSilence.h"
#include "core/TcpTurnLanes.h"
#include "core/TcpTurnRules.h"
#include "core/TcpUnreadInput.h"
#include "core/ThreadUtils.h"
#include "core/OutputLinks.h"

namespace {

constexpr int kListenBacklog = 128;
// While every connection place is taken, accepts wait at most this long
// before looking again.
constexpr long kAcceptPauseUs = 100 * 1000;
constexpr int64_t kNsPerSecond = 1'000'000'000;
// Loop priorities: everything at libevent's default (the middle one of
// kPriorities: 3), the connections' turns below it, asking turns first, the
// asks right behind a connection's own work first of them.
constexpr int kPriorities = 7;
constexpr int kAskFirstTurnPriority = 4;
constexpr int kAskTurnPriority = 5;
constexpr int kWorkTurnPriority = 6;
static_assert(kPriorities / 2 < kAskFirstTurnPriority, "reads and links go before every turn");

// The host link of the output path: answers go back by UDP or TCP.
class HostLinkSink : public COutputLinkSink {
public:
    void sendData(const FrameWrapperPtr& frame) override { CLibevent::getInstance().sendDataToHost(frame); }
};

std::string threadIdText() {
    std::ostringstream text;
    text << ::gettid();
    return text.str();
}

CLibevent::SHandOffs& handOffs() {
    static CLibevent::SHandOffs* installed = new CLibevent::SHandOffs;  // used until exit
    return *installed;
}

}  // namespace

CLibevent& CLibevent::getInstance() {
    static CLibevent* instance = new CLibevent;  // never destroyed: output threads may send until exit
    return *instance;
}

bool CLibevent::isUdpHostFrame(const _stFrameWrapper& frame) const {
    if (frame.channelType != FrameChannelType_HTA_LAN && frame.channelType != FrameChannelType_ATH_LAN) return false;
    return isUdpDescriptor(frame.descriptor);
}

bool CLibevent::isUdpDescriptor(int64_t descriptor) const {
    auto udpServer = getUdpServer();
    return udpServer && udpServer->isOwnSocket(descriptor);
}

bool CLibevent::udpAnswerAllowed(int64_t descriptor, std::size_t frames, const std::string& what) const {
    if (frames <= CUdpServer::kMaxAnswerFrames || !isUdpDescriptor(descriptor)) return true;
    ZELVO_LOG_LIMITED(spdlog::level::err,
                      "{}: an answer of {} frames to a UDP request is refused, more than {}: ask it over TCP", what,
                      frames, CUdpServer::kMaxAnswerFrames);
    return false;
}

TcpClientHandle CLibevent::tcpHandleOf(const _stFrameWrapper& frame) { return frame.peerAs<TcpClientHandle>(); }

void CLibevent::setTcpHandle(_stFrameWrapper& frame, TcpClientHandle handle) { frame.setPeer(handle); }

// ---------------------------------------------------------------------------
// Set-up, loop and clean-up

void CLibevent::setHandOffs(SHandOffs installed) { handOffs() = std::move(installed); }

int CLibevent::run(int tcpPort, int udpPort) {
    clearServiceStop();
    loadInternalPeers();
    applicationParts();  // made before the links: its managers take what they hand on
    if (handOffs().loopStarting) handOffs().loopStarting();

    m_tcpPort = 0;  // known once the listener is bound
    m_udpPort = udpPort;
    zelvo::enableLibeventThreads();
    zelvo::setThreadName("mirsent");

    // Connections' turns run at the lowest priority, and the loop looks at
    // its links again after each one.
    event_config* config = event_config_new();
    if (config) {
        const timeval noInterval{0, 0};
        event_config_set_max_dispatch_interval(config, &noInterval, 1, kAskFirstTurnPriority);
    }
    event_base* base = config ? event_base_new_with_config(config) : nullptr;
    if (config) event_config_free(config);
    if (!base || event_base_priority_init(base, kPriorities) != 0) {
        spdlog::error("Could not initialize libevent!");
        if (base) event_base_free(base);
        return 1;
    }
    evthread_make_base_notifiable(base);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_base = base;
    }
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        m_reapEvent = event_new(m_base, -1, 0, reapCallback, this);
        m_resumeEvent = event_new(m_base, -1, 0, resumeCallback, this);
    }
    m_acceptPause = evtimer_new(m_base, acceptPauseCallback, this);

    // Held connections look again once the device's backlogs made room.
    zelvo::setBacklogRoomListener([] { getInstance().resumeHeldReads(); });
    bindTcpListener(tcpPort);
    ::signal(SIGPIPE, SIG_IGN);

    m_sigintEvent = evsignal_new(m_base, SIGINT, onSigint, this);
    if (!m_sigintEvent || event_add(m_sigintEvent, nullptr) < 0) {
        spdlog::info("Could not create/add a signal event!\n");
        cleanUp();
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopEvent = event_new(m_base, -1, 0, [](evutil_socket_t, short, void* arg) {
            event_base_loopbreak(static_cast<event_base*>(arg));
        }, m_base);
    }

    m_detectBoardTimer = evtimer_new(m_base, detectBoardTimerCallback, this);
    const timeval firstDetection{1, 0};
    if (m_detectBoardTimer) evtimer_add(m_detectBoardTimer, &firstDetection);

    // Link set-up: the FPGA interrupt (SIGIO) and the raw Ethernet socket,
    // then the serial lines (addSignalEvent, addReadEvent).
    registerFpgaLinks(m_base);
    CUart::addToMainLoop(*this);

    auto udpServer = std::make_shared<CUdpServer>(udpPort, std::string("host"));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_udpServer = udpServer;
    }
    OutputLinks::registerSink(EOutputLink::Host, std::make_shared<HostLinkSink>());

    spdlog::info("main thread enter: {}\n", threadIdText());
    event_base_loop(m_base, EVLOOP_NO_EXIT_ON_EMPTY);

    cleanUp();
    spdlog::info("libevent loop exit:\n");
    return 0;
}

bool CLibevent::bindTcpListener(int firstPort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    uint16_t port = static_cast<uint16_t>(firstPort);
    // Every port upward, wrapping to 0 (an ephemeral port) after 65535.
    for (int attempt = 0; attempt <= 65536 && !m_listener; ++attempt) {
        address.sin_port = htons(port);
        m_listener = evconnlistener_new_bind(m_base, tcpServerListenerCallback, this,
                                             LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, kListenBacklog,
                                             reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (!m_listener) ++port;
    }
    if (!m_listener) {
        spdlog::error("{} tcp listen failed on every port", m_name);
        return false;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(evconnlistener_get_fd(m_listener), reinterpret_cast<sockaddr*>(&bound), &length) == 0)
        port = ntohs(bound.sin_port);
    m_tcpPort = port;
    spdlog::info("{} tcp listen port: {}", m_name, port);
    return true;
}

void CLibevent::onSigint(int, short, void* arg) {
    auto* self = static_cast<CLibevent*>(arg);
    spdlog::info("Caught an interrupt signal; exiting cleanly in two seconds.\n");
    // Background jobs leave their waits now, not when the process ends.
    requestServiceStop();
    event_base_loopbreak(self->m_base);
}

void CLibevent::stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Activated rather than a loop break: a break made before the loop runs would be lost.
    if (m_stopEvent) event_active(m_stopEvent, EV_TIMEOUT, 1);
}

void CLibevent::cleanUp() {
    // From here on no other thread can add an event to the base.
    event_base* base = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::swap(base, m_base);
    }
    if (m_listener) {
        evconnlistener_free(m_listener);
        m_listener = nullptr;
    }
    if (m_acceptPause) {
        event_free(m_acceptPause);
        m_acceptPause = nullptr;
    }
    // The next run's listener starts accepting.
    m_acceptsPaused = false;
    if (m_sigintEvent) {
        event_free(m_sigintEvent);
        m_sigintEvent = nullptr;
    }

    std::vector<std::unique_ptr<STcpClientContext>> clients;
    event* reapEvent = nullptr;
    event* resumeEvent = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        clients = m_clients.takeAll();
        reapEvent = m_reapEvent;
        m_reapEvent = nullptr;
        resumeEvent = m_resumeEvent;
        m_resumeEvent = nullptr;
    }
    for (auto& context : clients) freeContext(std::move(context));
    m_outputHeld = 0;
    if (reapEvent) event_free(reapEvent);
    if (resumeEvent) event_free(resumeEvent);

    if (m_detectBoardTimer) {
        event_free(m_detectBoardTimer);
        m_detectBoardTimer = nullptr;
    }

    std::vector<std::unique_ptr<SLinkEvent>> links;
    std::vector<std::function<void()>> loopEndActions;
    {
        std::lock_guard<std::mutex> lock(m_linkMutex);
        links.swap(m_linkEvents);
        loopEndActions.swap(m_loopEndActions);
    }
    for (auto& link : links)
        if (link->ev) event_free(link->ev);
    links.clear();
    for (auto& action : loopEndActions)
        if (action) action();
    closeFpgaLinks();

    OutputLinks::registerSink(EOutputLink::Host, nullptr);
    std::shared_ptr<CUdpServer> udpServer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        udpServer = std::move(m_udpServer);
        if (m_stopEvent) {
            event_free(m_stopEvent);
            m_stopEvent = nullptr;
        }
    }
    // Its loop is broken and its thread joined here, on the stopping thread,
    // even when a handler on its own thread or a sender still holds it.
    if (udpServer) udpServer->stop();
    udpServer.reset();
    if (base) {
        // A buffered event whose deferred callback was still queued when the
        // loop stopped is held by that callback: one more turn runs it (its
        // callbacks are cleared by now) so the buffered event is really freed.
        event_base_loop(base, EVLOOP_NONBLOCK);
        event_base_free(base);
    }
}

std::shared_ptr<CUdpServer> CLibevent::getUdpServer() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_udpServer;
}

// ---------------------------------------------------------------------------
// Link registration

bool CLibevent::addReadEvent(int fd, std::function<void(int)> onReadable) {
    if (fd < 0) {
        spdlog::error("{}/{} no read event for fd {}", m_name, "addReadEvent", fd);
        return false;
    }
    return addLinkEvent(fd, EV_READ | EV_PERSIST, std::move(onReadable));
}

bool CLibevent::addSignalEvent(int signo, std::function<void(int)> onSignal) {
    return addLinkEvent(signo, EV_SIGNAL | EV_PERSIST, std::move(onSignal));
}

bool CLibevent::addLinkEvent(int fd, short what, std::function<void(int)> callback) {
    auto link = std::make_unique<SLinkEvent>();
    link->callback = std::move(callback);
    bool added = false;
    {
        // m_mutex keeps the base from being freed meanwhile.
        std::lock_guard<std::mutex> baseLock(m_mutex);
        std::lock_guard<std::mutex> lock(m_linkMutex);
        if (m_base) {
            link->ev = event_new(m_base, fd, what, linkEventCallback, link.get());
            added = link->ev && event_add(link->ev, nullptr) == 0;
            if (added) m_linkEvents.push_back(std::move(link));
        }
    }
    if (!added) {
        if (link->ev) event_free(link->ev);
        spdlog::error("{}/{} could not add the event of {}", m_name, "addLinkEvent", fd);
    }
    return added;
}

void CLibevent::linkEventCallback(int fd, short, void* arg) {
    auto* link = static_cast<SLinkEvent*>(arg);
    if (link->callback) link->callback(fd);
}

void CLibevent::addLoopEndAction(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(m_linkMutex);
    m_loopEndActions.push_back(std::move(action));
}

// ---------------------------------------------------------------------------
// Board detection

void CLibevent::detectBoardTimerCallback(int, short, void* arg) {
    auto* self = static_cast<CLibevent*>(arg);
    if (handOffs().detectBoards) handOffs().detectBoards();
    const timeval next{0, 100 * 1000};
    evtimer_add(self->m_detectBoardTimer, &next);
}

// ---------------------------------------------------------------------------
// TCP host server. Its rules are parts of their own (core/Tcp*.h: the
// admission, the client map, a connection's events, the receive buffer, the
// look ahead, the turns and holds, the silence timers, the connection's end
// and the bytes it left unread, its output and answer streams, the peer's
// close; core/HeartbeatAnswers.h); here the loop's events are wired to them.

void CLibevent::tcpServerListenerCallback(evconnlistener*, int fd, sockaddr* address, int, void* arg) {
    static_cast<CLibevent*>(arg)->acceptClient(fd, address);
}

void CLibevent::acceptClient(int fd, const sockaddr* address) {
    purgeUnusableClients();

    const zelvo::STcpPeerAddress peer = zelvo::tcpPeerAddressOf(address);
    spdlog::debug("tcp-lif {} ip {} port {}", "tcpServerListenerCallback", peer.text, peer.port);

    // The client map as the admission sees it.
    struct Places final : zelvo::ITcpPlaces {
        explicit Places(CLibevent& self) : loop(self) {}
        std::size_t taken() override { return loop.tcpClientCount(); }
        zelvo::STcpAddressPlaces takenInAll() override {
            std::lock_guard<std::mutex> lock(loop.m_clientMutex);
            return loop.m_clients.placesInAll();
        }
        zelvo::STcpAddressPlaces takenBy(const std::string& from) override { return loop.clientsFrom(from); }
        void makeRoom(const char* from) override { loop.makeRoomFrom(from); }
        bool giveEndedPlace(const char* from) override { return loop.giveEndedPlaceOf(from); }
        CLibevent& loop;
    } places(*this);
    const zelvo::ETcpAdmission verdict = m_admission.admit(places, peer.text);
    if (verdict != zelvo::ETcpAdmission::Taken) {
        evutil_closesocket(fd);
        // Every place is taken, for any address: the next newcomers wait in
        // the listen queue until one frees, rather than being taken and
        // turned away one after the other while the frames of the
        // connections that hold the places wait for the loop.
        if (verdict == zelvo::ETcpAdmission::AllPlacesTaken || verdict == zelvo::ETcpAdmission::AllEndingFull)
            pauseAccepts();
        return;
    }

    zelvo::STcpConnectionCallbacks callbacks;
    callbacks.read = tcpReadCallBack;
    callbacks.write = tcpWriteCallBack;
    callbacks.event = tcpEventCallBack;
    callbacks.heartbeat = heartbeatCallback;
    callbacks.stale = staleCallback;
    callbacks.ahead = aheadCallback;
    callbacks.turn = turnCallback;
    callbacks.turnPriority = kWorkTurnPriority;
    auto context = zelvo::openTcpConnection(m_base, fd, peer, ++m_lastHandle, callbacks);
    if (context) addTcpClientContext(std::move(context));
}

void CLibevent::pauseAccepts() {
    if (m_acceptsPaused || !m_listener || !m_acceptPause) return;
    evconnlistener_disable(m_listener);
    m_acceptsPaused = true;
    // Places also free without a connection going (an ended one's answers
    // read): look again after a while.
    const timeval again{0, kAcceptPauseUs};
    evtimer_add(m_acceptPause, &again);
    ZELVO_LOG_LIMITED(spdlog::level::warn,
                      "tcp-life {}: every connection place is taken: newcomers wait until one is free",
                      "tcpServerListenerCallback");
}

void CLibevent::resumeAccepts() {
    if (!m_acceptsPaused) return;
    m_acceptsPaused = false;
    if (m_acceptPause) evtimer_del(m_acceptPause);
    if (m_listener) evconnlistener_enable(m_listener);
}

void CLibevent::acceptPauseCallback(int, short, void* arg) { static_cast<CLibevent*>(arg)->resumeAccepts(); }

void CLibevent::makeRoomFrom(const char* address) {
    std::vector<STcpClientContext*> ended;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        m_clients.forEach([&](STcpClientContext& c) {
            if (c.ending && (!address || c.name == address)) ended.push_back(&c);
        });
    }
    for (STcpClientContext* c : ended) {
        c->lastFrameNs = 0;
        // One whose frames could not all be kept to run keeps its place.
        checkEnd(*c, closingKeepsAllOf(*c, kMaxClosingClients));
    }
}

bool CLibevent::closingKeepsAllOf(const STcpClientContext& c, std::size_t most) const {
    const std::size_t unread = c.bev ? zelvo::unreadTcpInput(c.bev) : 0;
    if (c.cutEnd == 0 && unread == 0) return true;
    return m_clients.closing().size() < most && unread <= m_closingUnread.room();
}

bool CLibevent::giveEndedPlaceOf(const char* address) {
    STcpClientContext* chosen = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        std::vector<STcpClientContext*> leaving;
        std::map<std::string, std::size_t> byAddress;
        m_clients.forEach([&](STcpClientContext& c) {
            if (!c.usable || !c.bev || (address && c.name != address)) return;
            if (zelvo::holdsAddressPlace(c.ending, c.usable, bufferevent_getfd(c.bev))) return;
            leaving.push_back(&c);
            ++byAddress[c.name];
        });
        if (leaving.empty()) return false;
        // Without an address, the one with the most of them gives.
        const std::string from =
            address ? std::string(address)
                    : std::max_element(byAddress.begin(), byAddress.end(), [](const auto& a, const auto& b) {
                          return a.second < b.second;
                      })->first;
        // The one that loses the least: no answer on its way, ended first.
        const auto rank = [](const STcpClientContext& c) {
            const bool answering = evbuffer_get_length(bufferevent_get_output(c.bev)) > 0 || !c.streams.empty();
            return std::pair(answering, c.ending ? c.endBeganNs : std::numeric_limits<std::int64_t>::max());
        };
        for (STcpClientContext* c : leaving) {
            if (c->name != from || !closingKeepsAllOf(*c, kMaxClosingForNewcomers)) continue;
            if (!chosen || rank(*c) < rank(*chosen)) chosen = c;
        }
    }
    if (!chosen) return false;
    // Contexts are freed on this thread only: the one taken stays valid here.
    onPeerGone(*chosen);
    return true;
}

zelvo::STcpAddressPlaces CLibevent::clientsFrom(const std::string& address) {
    // Those on their way out still count in the total.
    std::lock_guard<std::mutex> lock(m_clientMutex);
    return m_clients.placesOf(address);
}

void CLibevent::tcpReadCallBack(bufferevent*, void* arg) {
    if (arg) getInstance().takeInput(*static_cast<STcpClientContext*>(arg));
}

void CLibevent::takeInput(STcpClientContext& c) {
    {
        // A connection closed meanwhile (timed out, or past its output
        // limit) is read no more.
        std::lock_guard<std::mutex> lock(m_clientMutex);
        if (!isLiveLocked(c)) return;
    }
    evbuffer* input = bufferevent_get_input(c.bev);
    bool open = true;
    while (open && c.writePos < c.buffer.size() && evbuffer_get_length(input) > 0) {
        const std::size_t got = bufferevent_read(c.bev, c.buffer.data() + c.writePos, c.buffer.size() - c.writePos);
        if (got == 0) break;
        c.heartbeat->touch();
        c.writePos += got;
        // False once the connection was closed for its unread output.
        open = cutInput(c);
    }
    if (!open) return;
    c.lastRead = std::chrono::steady_clock::now();
    c.heartbeat->touch();
    // No room left: what the host sends next waits in its TCP until the
    // frames before it have run.
    if (c.writePos == c.buffer.size()) pauseReads(c);
    if (c.staleTimer && !c.ending) {
        if (zelvo::waitsForRestOfPiece(c)) {
            zelvo::armTcpTimer(c.staleTimer, zelvo::kTcpStaleAfterNs);
        } else {
            evtimer_del(c.staleTimer);
        }
    }
    if (c.cutEnd > 0) scheduleTurn(c);
}

bool CLibevent::cutInput(STcpClientContext& c) {
    const zelvo::STcpInputCut cut = zelvo::cutReceivedInput(c);
    // One write answers all the heartbeats of a read, however many: a host
    // that floods them costs the loop a copy, not a send each. A gone peer
    // reads no answer.
    if (cut.heartbeats > 0 && !c.closing && !answerHeartbeats(c, cut.heartbeats)) return false;
    // The connection ends, and nothing it sent after that runs.
    if (cut.framingLost) {
        endForFraming(c, *cut.framingLost);
        return false;
    }
    return true;
}

bool CLibevent::answerHeartbeats(STcpClientContext& c, std::size_t count) {
    m_heartbeatScratch.clear();
    zelvo::appendHeartbeatAnswers(m_heartbeatScratch, count);
    std::size_t pending = 0;
    EWrite written;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        written = writeLocked(c, m_heartbeatScratch.data(), m_heartbeatScratch.size(), pending);
    }
    if (written != EWrite::OverLimit) return true;
    zelvo::logTcpOutputOverLimit(c.peerText(), pending);
    requestReap();
    return false;
}

void CLibevent::pauseReads(STcpClientContext& c) {
    if (c.readsPaused) return;
    c.readsPaused = true;
    if (c.ending) return;  // the socket is read no more anyway
    bufferevent_disable(c.bev, EV_READ);
    watchAhead(c);
    spdlog::debug("{}: {} reads paused, {} bytes of frames wait", "takeInput", c.peerText(), c.cutEnd);
}

void CLibevent::resumeReads(STcpClientContext& c) {
    if (!c.readsPaused || c.writePos == c.buffer.size()) return;
    c.readsPaused = false;
    watchAhead(c);
    if (!c.ending) bufferevent_enable(c.bev, EV_READ);
    // What the buffered event took before the pause calls back no more.
    if (evbuffer_get_length(bufferevent_get_input(c.bev)) > 0) takeInput(c);
}

void CLibevent::onPeerEnded(STcpClientContext& c) {
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        if (!isLiveLocked(c)) return;
    }
    // It may still read: what it sent before is read, run and answered.
    beginEnd(c);
}

void CLibevent::beginEnd(STcpClientContext& c) {
    if (c.ending) return;
    c.ending = true;
    c.endBeganNs = STcpHeartbeatTimer::steadyNowNs();
    tellPeerEnded(c);
    bufferevent_disable(c.bev, EV_READ);
    watchAhead(c);
    if (c.cutEnd > 0) scheduleTurn(c);
    armEndCheck(c, 0);
}

void CLibevent::tellPeerEnded(STcpClientContext& c) {
    if (c.endTold) return;
    c.endTold = true;
    if (handOffs().connectionEnded) handOffs().connectionEnded(c.handle);
}

void CLibevent::armEndCheck(STcpClientContext& c, int64_t afterNs) { zelvo::armTcpTimer(c.staleTimer, afterNs); }

void CLibevent::checkEnd(STcpClientContext& c, bool placeWanted) {
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        if (!isLiveLocked(c)) return;
    }
    zelvo::STcpEndState state;
    state.held = c.held;
    state.placeWanted = placeWanted;
    state.nowNs = STcpHeartbeatTimer::steadyNowNs();
    state.endBeganNs = c.endBeganNs;
    state.lastFrameNs = c.lastFrameNs;
    state.framesWaiting = c.cutEnd > 0;
    // A job its commands posted may still answer: its host waits for that too.
    state.jobsRunning = c.sender && c.sender->hasJobs();
    state.lastJobEndedNs = c.sender ? c.sender->lastJobEndedNs() : 0;
    bufferevent_lock(c.bev);
    state.output = evbuffer_get_length(bufferevent_get_output(c.bev));
    state.unsent = state.output + evbuffer_get_length(bufferevent_get_input(c.bev));
    // Bytes leave the buffered event only once the socket's buffers have
    // room, which a host reading slowly frees in large steps: its reading
    // shows first as the socket's unacknowledged bytes shrinking.
    const std::size_t unacked = zelvo::unackedTcpOutput(bufferevent_getfd(c.bev));
    if (unacked < c.socketUnacked) c.outputMovedNs = state.nowNs;
    c.socketUnacked = unacked;
    state.outputMovedNs = c.outputMovedNs;
    bufferevent_unlock(c.bev);
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        state.streaming = !c.streams.empty();
    }
    const zelvo::STcpEndStep step = zelvo::nextEndStep(state);
    if (step.kind == zelvo::STcpEndStep::EKind::Gone) {
        if (step.overdue)
            ZELVO_LOG_LIMITED(spdlog::level::warn, "tcp-life {}: ended {} ms ago, its frames or answers still wait: closed",
                              c.peerText(), (state.nowNs - c.endBeganNs) / 1'000'000);
        onPeerGone(c);
        return;
    }
    if (step.kind == zelvo::STcpEndStep::EKind::Wait) {
        armEndCheck(c, step.afterNs);
        return;
    }
    // Unread bytes at the close would reset the connection, and the host
    // could lose the answers it has not read yet.
    const std::size_t drained = zelvo::discardSocketInput(bufferevent_getfd(c.bev), zelvo::kTcpSocketReceiveBuffer);
    if (c.writePos > c.cutEnd || drained > 0)
        ZELVO_LOG_LIMITED(spdlog::level::warn,
                          "tcp-life {}: closed with {} bytes of a frame never finished and {} unread: dropped",
                          c.peerText(), c.writePos - c.cutEnd, drained);
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        c.usable = false;
        retireLocked(c.handle);
    }
    tellTcpEnd(c.handle);
    requestReap();
}

void CLibevent::onPeerGone(STcpClientContext& c) {
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        if (!isLiveLocked(c)) return;
    }
    // Its stream ends where its bytes end: what it sent and was not read yet
    // runs after the frames before it.
    const std::size_t overflow = m_closingUnread.take(c);
    const bool hasBytes = c.cutEnd > 0 || !c.unread.empty();
    bool keep = false;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        c.usable = false;
        // Its descriptor and its place go now; the frames it sent before
        // closing still run, in their turns.
        keep = m_clients.close(c.handle, hasBytes, kMaxClosingClients);
    }
    if (c.bev) {
        bufferevent_disable(c.bev, EV_READ | EV_WRITE);
        bufferevent_setcb(c.bev, nullptr, nullptr, nullptr, nullptr);
    }
    if (c.sender) c.sender->close();
    // Its answers will never go: what it sent runs unanswered.
    if (c.outputHeld) {
        c.outputHeld = false;
        c.held = false;
        --m_outputHeld;
    }
    const std::size_t dropped = keep ? 0 : c.cutEnd + c.unread.size() - c.unreadPos;
    if (keep) {
        c.closing = true;
        refillClosing(c);
        if (c.cutEnd > 0) {
            scheduleTurn(c);
        } else {
            finishClosing(c);
        }
    } else {
        m_closingUnread.drop(c);
    }
    if (dropped > 0 || overflow > 0)
        ZELVO_LOG_LIMITED(spdlog::level::warn, "tcp-life {}: closed with {} bytes of frames not run: dropped",
                          c.peerText(), dropped + overflow);
    tellTcpEnd(c.handle);
    requestReap();
}

void CLibevent::refillClosing(STcpClientContext& c) {
    m_closingUnread.refill(c, [&] { return cutInput(c); });
}

void CLibevent::scheduleTurn(STcpClientContext& c) {
    if (c.held || c.turnDue || !c.turnEvent) return;
    // Its first whole frame, which is there while a turn is due, decides.
    const bool asks = c.cutEnd > 0 && zelvo::frameOnlyAsks(std::span<const uint8_t>(c.buffer.data(), c.cutEnd));
    // Its address's turns of work take one turn at a time.
    const auto lane = getInstance().m_lanes.turnDue(&c, asks, c.workTurnDue, c.afterOwnWork,
                                                    c.sender ? c.sender->lane() : nullptr);
    c.afterOwnWork = false;
    c.askingTurn = lane != zelvo::TcpTurnLanes::ELane::Work && lane != zelvo::TcpTurnLanes::ELane::Behind;
    c.turnDue = true;
    // A parked ask goes on once the work it made way for came up, a turn of
    // work behind its address's once that one came up.
    if (lane == zelvo::TcpTurnLanes::ELane::Parked || lane == zelvo::TcpTurnLanes::ELane::Behind) return;
    event_priority_set(c.turnEvent, lane == zelvo::TcpTurnLanes::ELane::AskingFirst ? kAskFirstTurnPriority
                                    : c.askingTurn                                 ? kAskTurnPriority
                                                                                   : kWorkTurnPriority);
    event_active(c.turnEvent, EV_TIMEOUT, 1);
}

void CLibevent::turnCallback(int, short, void* arg) {
    getInstance().runTurn(*static_cast<STcpClientContext*>(arg));
}

void CLibevent::runTurn(STcpClientContext& c) {
    // Contexts are freed on this thread only, and their events with them.
    c.turnDue = false;
    resumeAskingTurns(m_lanes.turnEnds(c.workTurnDue));
    resumeWorkTurn(m_lanes.leaveLane(&c));
    if (!c.closing) {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        if (!isLiveLocked(c)) return;
    }
    if (c.held) return;
    // A host that reset the connection reads no answer: its frames run as a
    // gone peer's do, its block reads dropped, rather than a turn of them
    // answered first because no write has failed yet (its reads paused, the
    // loop has not read the reset).
    // A host that closed (or half-closed) behind bytes the loop has not read
    // yet, its reads paused while its work waits: the work its frames leave
    // is judged as an ended host's from this turn on, not once they all ran.
    if (!c.closing) {
        const zelvo::SPeerEnd end = zelvo::peerEnd(bufferevent_getfd(c.bev));
        if (end.failed) {
            onPeerGone(c);
            return;
        }
        if (end.closed && !c.endTold) tellPeerEnded(c);
    }
    if (!c.closing && holdForOutput(c)) return;
    if (c.askingTurn && c.cutEnd > 0 && !zelvo::frameOnlyAsks(std::span<const uint8_t>(c.buffer.data(), c.cutEnd))) {
        // Its command was learnt to queue work since the turn was given (the
        // first run of that command came meanwhile): it waits behind the others.
        scheduleTurn(c);
        return;
    }
    if (c.askingTurn && !m_lanes.askMayRun(&c)) {
        // Given its lane before the asking turns ahead of it ran out: it is
        // parked until the work waiting came up.
        c.turnDue = true;
        return;
    }
    c.turnFrames = 0;
    c.turnEndsNs = STcpHeartbeatTimer::steadyNowNs() + kTcpTurnNs;
    const auto stopBefore = [&](std::span<const uint8_t> frame) {
        if (zelvo::turnStopsBefore(c, STcpHeartbeatTimer::steadyNowNs(), frame)) return true;
        // The bound on answers unread in all holds inside a turn too: a host
        // that sends many reads in one turn and reads nothing stops at it.
        if (!c.closing && c.turnFrames > 0 && holdForOutput(c)) return true;
        // So does the bound on its long answers waiting: a command that may
        // start one waits (never refused) until they went out. One that only
        // asks starts none.
        if (!c.closing && !zelvo::frameOnlyAsks(frame) && holdForAnswers(c)) return true;
        if (!zelvo::frameWaitsForBacklog(c.sender.get(), frame)) return false;
        // Its earlier commands still wait for the device: this one would add
        // to them, and waits, read but not run, until resumeHeldReads().
        c.held = true;
        watchAhead(c);
        spdlog::debug("{}: {} waits for the device's backlog", "runTurn", c.peerText());
        return true;
    };
    std::size_t readsDropped = 0;
    for (;;) {
        std::size_t ran = 0;
        {
            zelvo::ScopedBacklogSender sender(c.sender);
            const auto result = zelvo::cutTcpFrames(
                std::span<const uint8_t>(c.buffer.data(), c.cutEnd),
                [&](zelvo::ETcpCut kind, std::span<const uint8_t> piece) {
                    if (kind != zelvo::ETcpCut::Frame) return;
                    // A gone host's block read is only skipped: it costs
                    // the turn nothing.
                    if (c.closing && zelvo::frameOnlyReadsBlock(piece)) {
                        ++readsDropped;
                        return;
                    }
                    ++c.turnFrames;
                    dispatchTcpFrame(c, piece.data(), piece.size());
                },
                stopBefore);
            ran = result.consumed;
        }
        const bool all = ran == c.cutEnd;
        zelvo::dropRunFrames(c, ran);
        // While a gone host's frames were only block reads, the turn goes on
        // through what it left unread (within the turn's time): a hundred
        // hosts that reset with thousands of reads each cost the loop a turn
        // each, not a turn for every sixteen reads.
        if (!c.closing || !all || c.turnFrames > 0 || c.held || c.unreadPos >= c.unread.size() ||
            STcpHeartbeatTimer::steadyNowNs() >= c.turnEndsNs)
            break;
        refillClosing(c);
        if (c.cutEnd == 0) break;
    }
    if (readsDropped > 0)
        ZELVO_LOG_LIMITED(spdlog::level::info, "tcp-life {}: gone, {} block reads of it dropped unrun", c.peerText(),
                          readsDropped);
    // Its host waits for the answers of the asks it sent behind this work.
    c.afterOwnWork = !c.askingTurn && c.turnFrames > 0 && !c.closing;
    if (c.closing) {
        refillClosing(c);
        if (c.cutEnd == 0) {
            finishClosing(c);
            return;
        }
    } else {
        c.heartbeat->touch();
        resumeReads(c);
    }
    if (c.cutEnd > 0) scheduleTurn(c);
    c.afterOwnWork = false;
}

void CLibevent::holdUntilOutputGoes(STcpClientContext& c) {
    c.held = true;
    c.outputHeld = true;
    ++m_outputHeld;
    watchAhead(c);
}

bool CLibevent::holdForOutput(STcpClientContext& c) {
    const zelvo::STcpOutputInAll all = zelvo::tcpOutputInAll();
    const std::size_t own = zelvo::unsentTcpOutput(c.bev);
    if (!zelvo::tcpOutputHoldsFrames(own, all)) return false;
    holdUntilOutputGoes(c);
    ZELVO_LOG_LIMITED(spdlog::level::info,
                      "tcp-life {}: {} bytes of answers unread, {} over {} connections: its frames wait",
                      c.peerText(), own, all.bytes, all.holders);
    return true;
}

bool CLibevent::holdForAnswers(STcpClientContext& c) {
    std::size_t own = 0;
    zelvo::STcpStreamsInAll all;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        own = c.longAnswers();
        if (own == 0) return false;
        if (own < kMaxStreamsPerClient) all = m_clients.streamsInAll(kMaxStreams);
    }
    if (!zelvo::tcpStreamsHoldFrames(own, all, kMaxStreamsPerClient, kMaxStreams)) return false;
    holdUntilOutputGoes(c);
    ZELVO_LOG_LIMITED(spdlog::level::info,
                      "tcp-life {}: {} long answers waiting, {} over {} connections: its frames wait", c.peerText(),
                      own, all.streams, all.holders);
    return true;
}

void CLibevent::releaseOutputHolds() {
    if (m_outputHeld == 0) return;
    const zelvo::STcpOutputInAll all = zelvo::tcpOutputInAll();
    std::vector<STcpClientContext*> released;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        const zelvo::STcpStreamsInAll streams = m_clients.streamsInAll(kMaxStreams);
        m_clients.forEach([&](STcpClientContext& c) {
            if (c.outputHeld && !zelvo::tcpOutputHoldsFrames(zelvo::unsentTcpOutput(c.bev), all) &&
                !zelvo::tcpStreamsHoldFrames(c.longAnswers(), streams, kMaxStreamsPerClient, kMaxStreams))
                released.push_back(&c);
        });
    }
    // Contexts are freed on this thread only: those taken stay valid here.
    for (STcpClientContext* c : released) {
        c->outputHeld = false;
        --m_outputHeld;
        c->held = false;
        watchAhead(*c);
        scheduleTurn(*c);
    }
}

void CLibevent::resumeAskingTurns(const std::vector<void*>& turns) {
    // Contexts are freed on this thread only, and leave the lanes first.
    for (void* turn : turns) {
        STcpClientContext& c = *static_cast<STcpClientContext*>(turn);
        if (!c.turnEvent) continue;
        event_priority_set(c.turnEvent, kAskTurnPriority);
        event_active(c.turnEvent, EV_TIMEOUT, 1);
    }
}

void CLibevent::resumeWorkTurn(void* turn) {
    // Contexts are freed on this thread only, and leave the lanes first.
    if (!turn) return;
    STcpClientContext& c = *static_cast<STcpClientContext*>(turn);
    if (!c.turnEvent) return;
    event_priority_set(c.turnEvent, kWorkTurnPriority);
    event_active(c.turnEvent, EV_TIMEOUT, 1);
}

void CLibevent::finishClosing(STcpClientContext& c) {
    m_closingUnread.drop(c);
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        if (!m_clients.retireClosing(c)) return;
    }
    requestReap();
}

void CLibevent::endForFraming(STcpClientContext& c, std::size_t length) {
    ZELVO_LOG_LIMITED(spdlog::level::err,
                      "tcp-life {}: frame length {} outside {}..{}: connection closed, nothing after it runs",
                      c.peerText(), length, zelvo::kTcpMinFrameLength, zelvo::kTcpMaxFrameLength);
    closeForFraming(c);
}

void CLibevent::aheadCallback(int, short, void* arg) {
    getInstance().lookAhead(*static_cast<STcpClientContext*>(arg));
}

void CLibevent::watchAhead(STcpClientContext& c) {
    const bool watch = zelvo::watchesAhead(c);
    if (watch == c.watchingAhead) return;
    c.watchingAhead = watch;
    if (watch) {
        // Armed on bytes already there, it looks at once.
        if (c.aheadWatch) event_add(c.aheadWatch, nullptr);
        return;
    }
    if (c.aheadWatch) event_del(c.aheadWatch);
    if (c.aheadTimer) evtimer_del(c.aheadTimer);
    zelvo::TcpLookAhead::endLooks(c);
}

void CLibevent::lookAhead(STcpClientContext& c) {
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        if (!isLiveLocked(c)) return;
    }
    if (!c.watchingAhead) return;
    const zelvo::TcpLookAhead::SLook look = m_lookAhead.look(c, STcpHeartbeatTimer::steadyNowNs());
    if (look.waitNs > 0) {
        if (c.aheadTimer && !evtimer_pending(c.aheadTimer, nullptr)) zelvo::armTcpTimer(c.aheadTimer, look.waitNs);
        return;
    }
    if (look.heartbeats > 0) answerHeartbeats(c, look.heartbeats);
}

void CLibevent::closeForFraming(STcpClientContext& c) {
    // The whole frames cut before it still run and are answered; nothing
    // after it is read.
    c.writePos = c.cutEnd;
    if (c.closing) {
        m_closingUnread.drop(c);
        return;
    }
    bufferevent_lock(c.bev);
    evbuffer* input = bufferevent_get_input(c.bev);
    evbuffer_drain(input, evbuffer_get_length(input));
    bufferevent_unlock(c.bev);
    beginEnd(c);
}

void CLibevent::resumeHeldReads() {
    // On a fresh loop turn even on the loop thread: the caller may be in
    // the middle of a host frame.
    std::lock_guard<std::mutex> lock(m_clientMutex);
    if (m_resumeEvent) event_active(m_resumeEvent, EV_TIMEOUT, 1);
}

void CLibevent::resumeCallback(int, short, void* arg) { static_cast<CLibevent*>(arg)->onResume(); }

void CLibevent::onResume() {
    std::vector<STcpClientContext*> held;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        m_clients.forEach([&](STcpClientContext& c) {
            if (c.held) held.push_back(&c);
        });
    }
    for (const auto& context : m_clients.closing())
        if (context->held) held.push_back(context.get());
    // Contexts are freed on this thread only: those taken stay valid here.
    for (STcpClientContext* c : held) {
        // It waits for the answers unread, not for the device.
        if (c->outputHeld) continue;
        if (!c->closing) {
            std::lock_guard<std::mutex> lock(m_clientMutex);
            if (!isLiveLocked(*c)) continue;
        }
        // Held before its first whole frame, which is still there.
        if (c->cutEnd > 0 &&
            zelvo::frameWaitsForBacklog(c->sender.get(), std::span<const uint8_t>(c->buffer.data(), c->cutEnd)))
            continue;
        // Each goes on in a turn of its own, behind the turns already due.
        c->held = false;
        if (!c->closing) watchAhead(*c);
        scheduleTurn(*c);
    }
}

void CLibevent::staleCallback(int, short, void* arg) {
    getInstance().onStaleTimer(*static_cast<STcpClientContext*>(arg));
}

void CLibevent::onStaleTimer(STcpClientContext& c) {
    const zelvo::ETcpStaleStep step = zelvo::staleStep(c);
    if (step == zelvo::ETcpStaleStep::CheckEnd) checkEnd(c);
    if (step != zelvo::ETcpStaleStep::Look) return;
    if (zelvo::hasUnreadTcpInput(c.bev)) {
        zelvo::armTcpTimer(c.staleTimer, zelvo::kTcpStaleAfterNs);
        return;
    }
    ZELVO_LOG_LIMITED(
        spdlog::level::warn, "{} tcp rcv overtime: {}", "tcpReadCallBack",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - c.lastRead).count());
    const zelvo::SStaleDrop drop = zelvo::dropStalePiece(c);
    if (drop.kind == zelvo::SStaleDrop::EKind::LengthUnknown) {
        ZELVO_LOG_LIMITED(spdlog::level::err,
                          "tcp-life {}: a frame's first {} bytes stalled, too few to tell its length: connection "
                          "closed, nothing after it runs",
                          c.peerText(), drop.stalled);
        closeForFraming(c);
    } else if (drop.kind == zelvo::SStaleDrop::EKind::BadLength) {
        endForFraming(c, drop.length);
    }
}

bool CLibevent::isLiveLocked(const STcpClientContext& context) const { return m_clients.isLive(context); }

void CLibevent::dispatchTcpFrame(STcpClientContext& context, const uint8_t* data, std::size_t size) {
    FrameWrapperPtr frame = makeFrameWrapper(true);
    frame->descriptor = 0;
    setTcpHandle(*frame, context.handle);
    frame->channelType = FrameChannelType_HTA_LAN;
    frame->assignData(data, size);
    if (CFrameDispatcher* dispatcher = getFrameDispatcher()) dispatcher->dispatchReceivedFrame(frame);
    context.lastFrameNs = STcpHeartbeatTimer::steadyNowNs();
}

void CLibevent::tcpEventCallBack(bufferevent*, short events, void* arg) {
    auto* context = static_cast<STcpClientContext*>(arg);
    const std::string peer = context ? context->peerText() : "context null";
    zelvo::logTcpConnectionEvents(events, peer);

    if (!context) return;
    CLibevent& self = getInstance();
    // A peer that only stopped sending may still read the answers of what
    // it sent; one that failed is gone at once.
    if (events & BEV_EVENT_ERROR) {
        self.onPeerGone(*context);
        return;
    }
    if (events & BEV_EVENT_EOF) {
        self.onPeerEnded(*context);
        return;
    }
    std::lock_guard<std::mutex> lock(self.m_clientMutex);
    context->usable = false;
}

// ---------------------------------------------------------------------------
// Heartbeat: the timer fires one interval after it was armed and, when the
// connection read or sent meanwhile, waits out the rest from the last activity
// (core/TcpSilence.h).

void CLibevent::heartbeatCallback(int, short, void* arg) {
    getInstance().onHeartbeatTimer(*static_cast<STcpClientContext*>(arg));
}

void CLibevent::onHeartbeatTimer(STcpClientContext& context) {
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        if (!isLiveLocked(context)) return;
    }
    const int64_t now = STcpHeartbeatTimer::steadyNowNs();
    const zelvo::STcpSilenceStep step = zelvo::heartbeatStep(context, now);
    if (step.touch) context.heartbeat->touch();
    if (step.graced) context.heartbeat->gracedLastNs = step.lastNs;
    if (!step.timedOut) {
        zelvo::armTcpHeartbeat(context, step.afterNs);
        return;
    }
    // Bytes that came while the loop was away (a busy or stopped process)
    // are the host's word, not yet handled: the read that takes them
    // touches the connection, and the time-out looks again after it.
    if (zelvo::hasUnreadTcpInput(context.bev)) {
        zelvo::armTcpHeartbeat(context, zelvo::kTcpStaleAfterNs);
        return;
    }
    ZELVO_LOG_LIMITED(spdlog::level::info, "now={}, last={}", now / kNsPerSecond, step.lastNs / kNsPerSecond);
    int peerId = kTcpPeerHost;
    {
        // Closed, not only marked: the host sees the end and connects again
        // rather than sending commands whose answers nobody would send.
        std::lock_guard<std::mutex> lock(m_clientMutex);
        peerId = context.peerId;
        context.usable = false;
        retireLocked(context.handle);
    }
    ZELVO_LOG_LIMITED(spdlog::level::info, "source:{}, info:{} heartbeat package callBack time_out...", peerId,
                      context.peerText());
    tellTcpEnd(context.handle);
    requestReap();
}

// ---------------------------------------------------------------------------
// Sending

void CLibevent::sendData(const FrameWrapperPtr& frame) { OutputLinks::sendData(frame); }

void CLibevent::sendDataToHost(const FrameWrapperPtr& frame) {
    if (!frame) return;
    auto udpServer = getUdpServer();
    if (udpServer && udpServer->isOwnSocket(frame->descriptor)) {
        udpServer->sendDataToHost(frame);
        return;
    }
    spdlog::debug("tcp-lif sendDataToHost tcp to send: len={}", frame->bufferSize);

    const TcpClientHandle handle = tcpHandleOf(*frame);
    bool found = false;
    bool closed = false;
    bool unusableLeft = false;
    EWrite written = EWrite::Written;
    std::size_t pending = 0;
    std::string peer;
    {
        // Written under the map mutex: a buffered event is freed only after
        // its context has left the map, so it cannot go away mid-write.
        std::lock_guard<std::mutex> lock(m_clientMutex);
        if (STcpClientContext* live = m_clients.find(handle)) {
            found = true;
            STcpClientContext& context = *live;
            if (!context.usable) {
                peer = context.peerText();
                retireLocked(handle);
                closed = true;
            } else {
                const auto size = frame->bufferSize > 0 ? static_cast<std::size_t>(frame->bufferSize) : 0;
                written = writeLocked(context, frame->data.get(), size, pending);
                if (written == EWrite::OverLimit) peer = context.peerText();
            }
        }
        unusableLeft = m_clients.anyUnusable();
    }
    if (!found) {
        ZELVO_LOG_LIMITED(spdlog::level::warn, "tcp-life sendDataToHost interfaceInfo not valid, bev={}: {}", handle,
                          frameWrapperToString(frame));
        return;
    }
    if (closed) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "STcpClientContext is unable, info:{}", peer);
        requestReap();
    }
    if (written == EWrite::Failed) ZELVO_LOG_LIMITED(spdlog::level::err, "tebrin ret {} curlen {}", -1, pending);
    if (written == EWrite::OverLimit) {
        zelvo::logTcpOutputOverLimit(peer, pending);
        requestReap();
    }
    if (unusableLeft) purgeUnusableClients();
    spdlog::debug("tcp-lif sendDataToHost tcp sent: len={}", frame->bufferSize);
}

CLibevent::EWrite CLibevent::writeLocked(STcpClientContext& context, const void* data, std::size_t size,
                                         std::size_t& pending) {
    const EWrite written =
        zelvo::writeTcpOutput(context.bev, std::span(static_cast<const uint8_t*>(data), size), pending);
    if (written == EWrite::OverLimit) {
        context.usable = false;
        retireLocked(context.handle);
    }
    if (written == EWrite::Written) context.heartbeat->touch();
    return written;
}

bool CLibevent::answerStreamCanStart(TcpClientHandle handle, const char* what) {
    const char* refusal = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        refusal = m_clients.answerStreamRefusal(handle);
    }
    if (refusal) ZELVO_LOG_LIMITED(spdlog::level::err, "tcp-life {} connection {}: long answer refused, {}", what,
                                   handle, refusal);
    return refusal == nullptr;
}

CLibevent::QueuedAnswer CLibevent::queueAnswer(TcpClientHandle handle) {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    STcpClientContext* context = m_clients.find(handle);
    if (!context || !context->usable) return {};
    ++context->answersQueued;
    return QueuedAnswer(handle);
}

CLibevent::QueuedAnswer::QueuedAnswer(QueuedAnswer&& other) noexcept
    : m_handle(std::exchange(other.m_handle, kNoTcpClient)) {}

CLibevent::QueuedAnswer& CLibevent::QueuedAnswer::operator=(QueuedAnswer&& other) noexcept {
    if (this != &other) {
        release();
        m_handle = std::exchange(other.m_handle, kNoTcpClient);
    }
    return *this;
}

void CLibevent::QueuedAnswer::release() {
    const TcpClientHandle handle = std::exchange(m_handle, kNoTcpClient);
    if (handle != kNoTcpClient) getInstance().endQueuedAnswer(handle);
}

void CLibevent::endQueuedAnswer(TcpClientHandle handle) {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    STcpClientContext* context = m_clients.find(handle);
    if (!context || context->answersQueued == 0) return;
    --context->answersQueued;
    // The loop looks again at the holds on a later turn (in the write
    // callback), whether or not the answer started.
    if (context->bev) zelvo::pumpTcpOutputLater(context->bev);
}

bool CLibevent::startAnswerStream(TcpClientHandle handle, std::unique_ptr<ITcpAnswerStream> stream) {
    if (!stream) return false;
    const char* refusal = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        refusal = m_clients.answerStreamRefusal(handle);
        if (!refusal) {
            STcpClientContext& context = *m_clients.find(handle);
            context.streams.push_back(std::move(stream));
            // The framing itself runs on the loop thread, in the write callback.
            zelvo::pumpTcpOutputLater(context.bev);
        }
    }
    if (refusal) ZELVO_LOG_LIMITED(spdlog::level::err, "tcp-life {} connection {}: long answer refused, {}",
                                   "startAnswerStream", handle, refusal);
    return refusal == nullptr;
}

void CLibevent::tcpWriteCallBack(bufferevent*, void* arg) {
    if (arg) getInstance().onWritable(*static_cast<STcpClientContext*>(arg));
}

void CLibevent::onWritable(STcpClientContext& context) {
    EWrite written = EWrite::Written;
    std::size_t pending = 0;
    std::string peer;
    bool ending = false;
    bool drained = false;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        if (!context.usable || !isLiveLocked(context)) return;
        if (context.drainWatched && zelvo::unsentTcpOutput(context.bev) <= kStreamLowMark) {
            context.drainWatched = false;
            drained = true;
        }
        if (!context.streams.empty()) {
            written = pumpStreamsLocked(context, pending);
            if (written != EWrite::Written) peer = context.peerText();
        }
        ending = context.ending && context.streams.empty();
    }
    if (drained && handOffs().outputDrained) handOffs().outputDrained(context.handle);
    if (written == EWrite::Failed) ZELVO_LOG_LIMITED(spdlog::level::err, "tebrin ret {} curlen {}", -1, pending);
    if (written == EWrite::OverLimit) {
        zelvo::logTcpOutputOverLimit(peer, pending);
        requestReap();
        return;
    }
    // Its answers drained: those held for the answers unread in all may go on.
    releaseOutputHolds();
    // An ended connection whose output drained may close now rather than at
    // its next look.
    if (ending && zelvo::unsentTcpOutput(context.bev) == 0) checkEnd(context);
}

CLibevent::EWrite CLibevent::pumpStreamsLocked(STcpClientContext& context, std::size_t& pending) {
    // The connection's buffered event, written under the map mutex (held).
    zelvo::TcpAnswerOutput output(context.bev, [&](std::span<const uint8_t> bytes, std::size_t& unsent) {
        return writeLocked(context, bytes.data(), bytes.size(), unsent);
    });
    return zelvo::pumpAnswerStreams(context.streams, output, m_streamScratch, pending);
}

// ---------------------------------------------------------------------------
// Client map

void CLibevent::addTcpClientContext(std::unique_ptr<STcpClientContext> context) {
    if (!context) return;
    const TcpClientHandle handle = context->handle;
    ZELVO_LOG_LIMITED(spdlog::level::info, "CLibevent::addTcpClientContext bev addr:{}", handle);
    bool replaced = false;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        replaced = m_clients.add(std::move(context));
    }
    if (replaced) requestReap();
}

std::optional<STcpClientContext> CLibevent::getTcpClientContext(TcpClientHandle handle) {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    return m_clients.snapshotOf(handle);
}

TcpClientHandle CLibevent::getBevByClientType(int peerId) {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    return m_clients.firstUsableOf(peerId);
}

std::optional<STcpClientContext> CLibevent::getPreviewBoardClient() {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    return m_clients.firstOf(kTcpPeerPreviewBoard);
}

std::vector<STcpClientContext> CLibevent::getActiveUploadClients() {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    return m_clients.activeUploads();
}

std::size_t CLibevent::unsentOutputOf(TcpClientHandle handle) {
    // Under the map mutex: a buffered event is freed only after its context left the map.
    std::lock_guard<std::mutex> lock(m_clientMutex);
    const STcpClientContext* context = m_clients.find(handle);
    return context && context->bev ? zelvo::unsentTcpOutput(context->bev) : 0;
}

bool CLibevent::watchOutputDrain(TcpClientHandle handle) {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    STcpClientContext* context = m_clients.find(handle);
    if (!context || !context->bev || !context->usable) return false;
    // A drain after this look runs the write callback, which takes the map
    // mutex and finds the watch.
    if (zelvo::unsentTcpOutput(context->bev) <= kStreamLowMark) return false;
    context->drainWatched = true;
    return true;
}

void CLibevent::setInternalCommunicationObject(TcpClientHandle handle, int peerId, bool activeUploadData,
                                               bool bUploadDataFromCurrentObject) {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    STcpClientContext* context = m_clients.find(handle);
    if (!context) return;
    context->peerId = peerId;
    context->activeUploadData = activeUploadData;
    context->bUploadDataFromCurrentObject = bUploadDataFromCurrentObject;
}

bool CLibevent::isClientType(TcpClientHandle handle, int peerId) {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    const STcpClientContext* context = m_clients.find(handle);
    return context && context->peerId == peerId;
}

void CLibevent::loadInternalPeers() { zelvo::loadInternalPeers(); }

bool CLibevent::isInternalPeerAddress(const std::string& address) { return zelvo::isInternalPeerAddress(address); }

void CLibevent::closeTcpClient(TcpClientHandle handle) {
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        retireLocked(handle);
    }
    requestReap();
}

void CLibevent::refreshHeartbeat(TcpClientHandle handle) {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    const STcpClientContext* context = m_clients.find(handle);
    if (context && context->heartbeat) context->heartbeat->touch();
}

void CLibevent::purgeUnusableClients() {
    std::size_t freed = 0;
    std::size_t left = 0;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        freed = m_clients.retireUnusable();
        left = m_clients.size();
    }
    if (freed == 0) return;
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}: freed {} unusable tcp clients, {} left", "purgeUnusableClients", freed,
                      left);
    requestReap();
}

std::size_t CLibevent::tcpClientCount() {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    return m_clients.size();
}

void CLibevent::retireLocked(TcpClientHandle handle) { m_clients.retire(handle); }

void CLibevent::requestReap() {
    // Deferred to a fresh loop turn even on the loop thread: the context may
    // belong to the callback that is running right now.
    std::lock_guard<std::mutex> lock(m_clientMutex);
    if (m_reapEvent && m_clients.hasLeftovers()) event_active(m_reapEvent, EV_TIMEOUT, 1);
}

void CLibevent::reapCallback(int, short, void* arg) { static_cast<CLibevent*>(arg)->freeRetired(); }

void CLibevent::freeRetired() {
    std::vector<std::unique_ptr<STcpClientContext>> retired;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        retired = m_clients.takeRetired();
    }
    for (auto& context : retired) {
        if (context && context->outputHeld) --m_outputHeld;
        freeContext(std::move(context));
    }
    if (!retired.empty()) resumeAccepts();
    // A closed connection's socket goes at once, its frames left still run.
    for (const auto& context : m_clients.closing()) zelvo::freeTcpConnectionLink(*context);
    // What they left unread counts no more.
    releaseOutputHolds();
}

void CLibevent::freeContext(std::unique_ptr<STcpClientContext> context) {
    if (!context) return;
    zelvo::freeTcpConnectionEvents(*context);
    getInstance().resumeAskingTurns(getInstance().m_lanes.turnDropped(context.get(), context->workTurnDue));
    getInstance().resumeWorkTurn(getInstance().m_lanes.leaveLane(context.get()));
    if (context->sender) context->sender->close();
    // Parts of a split command the connection never finished can no longer
    // be joined, nor can it close the parameter batches it opened.
    if (handOffs().connectionFreed) handOffs().connectionFreed(context->handle);
    tellTcpEnd(context->handle);
}

void CLibevent::addTcpEndListener(std::function<void(TcpClientHandle)> listener) {
    zelvo::addTcpEndListener(std::move(listener));
}

void CLibevent::tellTcpEnd(TcpClientHandle handle) { zelvo::tellTcpEnd(handle); }
