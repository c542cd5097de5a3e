#pragma once
// Owner of the main event loop, run on the main thread by main(), and of the
// links of the service: the TCP host server (port 9999, or the next free port
// upward) with one STcpClientContext per connection, the SIGINT stop, the
// board-detection timer and the UDP host server; the FPGA links and the serial
// lines register their events on the loop's base during set-up. Received
// frames go to the frame dispatcher on the thread that received them;
// sendData is the single exit of every frame to send.
//
// Thread-safety: run() and every loop callback run on the main thread.
// sendData, the client-map operations, stop and getUdpServer may be called
// from any thread. Contexts and their buffered events are freed only on the
// loop thread: another thread only takes a context out of the map and wakes
// the loop, so a callback never sees its context vanish.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ConnectionsPerAddress.h"
#include "core/FrameWrapper.h"
#include "core/HeartbeatAnswers.h"
#include "core/LogRateLimit.h"
#include "core/STcpClientContext.h"
#include "core/TcpAdmission.h"
#include "core/TcpAnswerStreams.h"
#include "core/TcpClientMap.h"
#include "core/TcpConnectionEvents.h"
#include "core/TcpConnectionOutput.h"
#include "core/TcpLookAhead.h"
#include "core/TcpTurnLanes.h"
#include "core/TcpTurnRules.h"
#include "core/TcpUnreadInput.h"

struct bufferevent;
struct evconnlistener;
struct event;
struct event_base;
struct sockaddr;
class CUdpServer;

class CLibevent {
public:
    // Live connections kept; a newcomer past them is turned away. Those on
    // their way out (ended, or closed by their peer before the loop read the
    // close), whose frames still run, hold no place: beside the places at
    // most kMaxEndingTcpClients of them are kept.
    static constexpr std::size_t kMaxTcpClients = 256;
    static constexpr std::size_t kMaxEndingTcpClients = kMaxTcpClients;
    // Of them, at most this many from one IPv4 address (loopback included): a
    // host that opens more is turned away, not every other host. The web
    // ports keep the same cap (core/TcpAdmission.h).
    static constexpr std::size_t kMaxTcpClientsPerAddress = zelvo::ConnectionsPerAddress::kDefaultCap;
    // Beyond them, at most this many of one address on their way out (ended,
    // or closed by their peer before the loop read the close), whose frames
    // still run: past it a newcomer from the address is turned away.
    static constexpr std::size_t kMaxEndingTcpClientsPerAddress = kMaxTcpClientsPerAddress;
    static constexpr int kHeartbeatSeconds = zelvo::kTcpHeartbeatSeconds;
    static constexpr std::size_t kTcpMaxReadSize = zelvo::kTcpMaxSingleRead;  // largest single read of a connection
    // One connection's turn on the loop: at most this many host frames, and
    // no new one once this much time went on them. The rest of its burst
    // follows on a later turn. Turns run below everything else and the loop
    // looks at its links after each one, so reads (and the heartbeats in
    // them) never wait behind more than one turn, however many connections
    // have frames waiting.
    static constexpr std::size_t kTcpFramesPerTurn = zelvo::kTcpFramesPerTurn;
    static constexpr std::int64_t kTcpTurnNs = zelvo::kTcpTurnNs;
    // A turn whose frames only ask (a probe, a read: commands that never
    // queued anything for the device) goes before the turns of commands that
    // do, which take milliseconds each (a screen's delete re-sends every other
    // screen's areas): a host that asks does not wait for a round of them.
    // While work waits, after this many asking turns in a row the next ones
    // wait until a turn of work came up, so a flood of asks never keeps the
    // device's work back more than a run of them.
    static constexpr std::size_t kAskTurnsBeforeWork = zelvo::TcpTurnLanes::kAskTurnsBeforeWork;
    // Closed connections whose frames read before the close still wait to
    // run; past this many, another one's frames are dropped (logged).
    static constexpr std::size_t kMaxClosingClients = kMaxTcpClients;
    // Of them, at most this many give their place to a newcomer (an ended
    // one's socket closes so that a host that connects per command is not
    // turned away): the rest stay for peers that reset or time out.
    static constexpr std::size_t kMaxClosingForNewcomers = kMaxClosingClients - kMaxClosingClients / 4;
    // Bytes a gone peer sent that were still unread (in its socket, at most
    // its receive buffer) are kept to run after its frames, up to this much
    // over every closed connection; past it they are dropped (logged).
    static constexpr std::size_t kMaxClosingUnread = 8 * 1024 * 1024;
    // Output a connection may leave unsent; a host that stops reading is
    // closed past it, so its answers cannot grow without bound.
    static constexpr std::size_t kTcpOutputLimit = zelvo::kTcpOutputLimit;
    // A long answer is framed while the unsent output of its connection is
    // below the high mark, and again once it drained to the low mark.
    static constexpr std::size_t kStreamLowMark = zelvo::kTcpStreamLowMark;
    static constexpr std::size_t kStreamHighMark = zelvo::kTcpStreamHighMark;
    // Long answers waiting or under way, those that work queued for a
    // connection will start included (QueuedAnswer): per connection and in
    // all. Each holds an open file and at most the high mark of output. Past them a
    // connection's next command that may start another waits (as a held
    // host's do) until they went out, in all only while it holds the mean
    // share or more (core/TcpAnswerStreams.h): nothing a host asked is
    // dropped, and one that does not read holds no more than its share.
    static constexpr std::size_t kMaxStreamsPerClient = 4;
    static constexpr std::size_t kMaxStreams = 16;

    static CLibevent& getInstance();

    // What the loop hands on to the folders above the core. The composition
    // root installs them when the program loads; an empty one is skipped.
    struct SHandOffs {
        // run() begins, the application exists: the service threads start
        // and the start-up job is posted.
        std::function<void()> loopStarting;
        // Every tenth of a second, on the loop thread: the board detection.
        std::function<void()> detectBoards;
        // A connection's context is freed: what it left unfinished goes.
        std::function<void(TcpClientHandle)> connectionFreed;
        // A connection's peer stopped sending (it closed, or half-closed to
        // read on): the frames it sent still run.
        std::function<void(TcpClientHandle)> connectionEnded;
        // A connection watched with watchOutputDrain drained its output to
        // the low watermark (loop thread, no lock held).
        std::function<void(TcpClientHandle)> outputDrained;
    };
    static void setHandOffs(SHandOffs handOffs);

    // Sets up the links, runs the loop until SIGINT (or stop()), cleans up.
    // Returns 0, or 1 when the loop could not be set up.
    int run(int tcpPort, int udpPort);
    // Breaks the loop from any thread (as SIGINT does).
    void stop();

    // Sends one wrapper on the link of its channel type.
    void sendData(const FrameWrapperPtr& frame);
    // Channel types 1 and 12: back to the request's UDP sender or TCP connection.
    void sendDataToHost(const FrameWrapperPtr& frame);

    // True for a frame that came from, or goes to, a host over UDP.
    bool isUdpHostFrame(const _stFrameWrapper& frame) const;
    bool isUdpDescriptor(int64_t descriptor) const;
    // Whether an answer of `frames` frames may go to the requester of
    // `descriptor`: over TCP always; over UDP, whose sender address can be
    // forged, only up to CUdpServer::kMaxAnswerFrames, else false, logged
    // with `what` (the answer).
    bool udpAnswerAllowed(int64_t descriptor, std::size_t frames, const std::string& what) const;

    // Queues a long answer on a connection, sent behind the ones before it
    // as the host reads (any thread). False, logged, when the connection is
    // gone.
    bool startAnswerStream(TcpClientHandle handle, std::unique_ptr<ITcpAnswerStream> stream);
    // A long answer that work queued for a connection will start (a file
    // read waiting for its worker): from when the work is queued until the
    // object is released or goes, it counts against the connection's bounds
    // on long answers (kMaxStreamsPerClient, kMaxStreams) as one under way
    // does, so a burst of such commands waits, read but not run, while the
    // worker is busy. Empty for no connection or one that is gone. Any thread;
    // move-only.
    class QueuedAnswer {
    public:
        QueuedAnswer() = default;
        QueuedAnswer(QueuedAnswer&& other) noexcept;
        QueuedAnswer& operator=(QueuedAnswer&& other) noexcept;
        QueuedAnswer(const QueuedAnswer&) = delete;
        QueuedAnswer& operator=(const QueuedAnswer&) = delete;
        ~QueuedAnswer() { release(); }
        // Counts no more; later calls do nothing.
        void release();
        bool counts() const { return m_handle != kNoTcpClient; }

    private:
        friend class CLibevent;
        explicit QueuedAnswer(TcpClientHandle handle) : m_handle(handle) {}
        TcpClientHandle m_handle = kNoTcpClient;
    };
    QueuedAnswer queueAnswer(TcpClientHandle handle);
    // Whether a long answer could start on the connection now, asked before
    // any work for it is done; false is logged as startAnswerStream does,
    // naming `what`.
    bool answerStreamCanStart(TcpClientHandle handle, const char* what);

    // The connection a TCP frame came from or goes to (first 8 bytes of the peer field).
    static TcpClientHandle tcpHandleOf(const _stFrameWrapper& frame);
    static void setTcpHandle(_stFrameWrapper& frame, TcpClientHandle handle);

    // Client map (any thread). Contexts come back as snapshots.
    void addTcpClientContext(std::unique_ptr<STcpClientContext> context);
    std::optional<STcpClientContext> getTcpClientContext(TcpClientHandle handle);
    // The first usable connection with that peer id, or kNoTcpClient.
    TcpClientHandle getBevByClientType(int peerId);
    // The first connection of the preview-board application, usable or not.
    std::optional<STcpClientContext> getPreviewBoardClient();
    std::vector<STcpClientContext> getActiveUploadClients();
    // The bytes written to a live connection and not sent yet (0 when it is
    // gone).
    std::size_t unsentOutputOf(TcpClientHandle handle);
    // Once the live connection's unsent output drains to the stream low mark,
    // the outputDrained hand-off is told, once. False (nothing watched) when
    // the connection is gone or its output is that low already.
    bool watchOutputDrain(TcpClientHandle handle);
    // For a connection in the map only: who it is and what it receives.
    void setInternalCommunicationObject(TcpClientHandle handle, int peerId, bool activeUploadData,
                                        bool bUploadDataFromCurrentObject);
    bool isClientType(TcpClientHandle handle, int peerId);
    // Internal peers (the preview-board and image-library applications) run
    // on the device: a connection may take a peer id other than the host's
    // only from a loopback address or one listed, comma-separated, in the
    // "persist.zelvo.internalpeers" setting. The setting is read when the
    // loop starts (or at the first question before), not on every question.
    static bool isInternalPeerAddress(const std::string& address);
    static void loadInternalPeers();
    void closeTcpClient(TcpClientHandle handle);
    // Any thread: the connections whose frames wait for the device's
    // backlogs (core/Backlog.h) look again, on the loop thread, whether they
    // may go on. The backlogs call it when room is made.
    void resumeHeldReads();
    // `listener` hears of every connection that ended: closed by its peer,
    // failed, silent past its heartbeat, or taken out of the map. It may hear
    // of one connection more than once. It runs on the loop thread, no lock
    // of this class held, and must be quick.
    static void addTcpEndListener(std::function<void(TcpClientHandle)> listener);
    void refreshHeartbeat(TcpClientHandle handle);
    void purgeUnusableClients();
    std::size_t tcpClientCount();
    // Connections whose frames wait for the answers unread in all, or for
    // their long answers waiting (any thread).
    std::size_t tcpClientsHeldForOutput() const { return m_outputHeld.load(); }

    // Link registration for the FPGA interrupt, the raw Ethernet socket and
    // the serial lines: a persistent read event for `fd`, or a persistent
    // signal event, on the main loop; the callback runs on the main thread.
    // Call during the loop's link set-up or, from any thread, while it runs;
    // false (logged) otherwise. The events are freed at loop end, then the
    // loop-end actions run in the order added (e.g. a link closing its
    // descriptor, which stays the caller's).
    bool addReadEvent(int fd, std::function<void(int fd)> onReadable);
    bool addSignalEvent(int signo, std::function<void(int signo)> onSignal);
    void addLoopEndAction(std::function<void()> action);

    // The TCP port listened on; 0 until the listener is bound.
    int getTcpPort() const { return m_tcpPort; }
    int getUdpPort() const { return m_udpPort; }
    // The UDP host server while the loop runs; null before and after.
    std::shared_ptr<CUdpServer> getUdpServer() const;

private:
    CLibevent() = default;

    struct SLinkEvent {
        event* ev = nullptr;
        std::function<void(int)> callback;
    };
    bool addLinkEvent(int fd, short what, std::function<void(int)> callback);
    static void linkEventCallback(int fd, short what, void* arg);

    bool bindTcpListener(int firstPort);
    void cleanUp();

    // Loop callbacks (main thread).
    static void onSigint(int fd, short what, void* arg);
    static void tcpServerListenerCallback(evconnlistener* listener, int fd, sockaddr* address, int socklen,
                                          void* arg);
    static void tcpReadCallBack(bufferevent* bev, void* arg);
    static void tcpWriteCallBack(bufferevent* bev, void* arg);
    static void tcpEventCallBack(bufferevent* bev, short events, void* arg);
    static void staleCallback(int fd, short what, void* arg);
    static void heartbeatCallback(int fd, short what, void* arg);
    static void detectBoardTimerCallback(int fd, short what, void* arg);
    static void reapCallback(int fd, short what, void* arg);

    void acceptClient(int fd, const sockaddr* address);
    // Connections in the map from `address` (dotted text): live, and on
    // their way out.
    zelvo::STcpAddressPlaces clientsFrom(const std::string& address);
    // Closes the ended connections (of `address`, or all) whose frames ran and
    // whose answers went out.
    void makeRoomFrom(const char* address);
    // One connection on its way out of `address` (of the address with the
    // most when null) closes for a newcomer, its frames still run: false
    // when none can without its frames being dropped (core/TcpAdmission.h).
    bool giveEndedPlaceOf(const char* address);
    // Whether the connection could close now with every frame and byte it
    // sent kept to run; `most` closing connections at most.
    bool closingKeepsAllOf(const STcpClientContext& context, std::size_t most) const;
    // Reads what the connection sent as far as its buffer has room, answers
    // the heartbeats in it at once and makes a turn due for its frames.
    void takeInput(STcpClientContext& context);
    // Cuts what was read after the waiting frames (see STcpClientContext);
    // false once the connection was closed for its unread output.
    bool cutInput(STcpClientContext& context);
    // Answers `count` heartbeats in one write; false once the connection was
    // closed for its unread output.
    bool answerHeartbeats(STcpClientContext& context, std::size_t count);
    // Past the bound on answers unread in all, a connection holding a larger
    // share of them is held before its turn (true then): its frames wait.
    bool holdForOutput(STcpClientContext& context);
    // Holds the connection's frames while its long answers waiting are past
    // their bound (kMaxStreamsPerClient, kMaxStreams); released as the
    // output holds are.
    bool holdForAnswers(STcpClientContext& context);
    // A queued answer counts no more (any thread).
    void endQueuedAnswer(TcpClientHandle handle);
    // Holds the connection's frames until releaseOutputHolds finds that
    // neither bound holds it any more.
    void holdUntilOutputGoes(STcpClientContext& context);
    // The connections so held whose share no longer holds them go on.
    void releaseOutputHolds();
    void pauseReads(STcpClientContext& context);
    void resumeReads(STcpClientContext& context);
    static void aheadCallback(int fd, short what, void* arg);
    // Watches what comes past the buffer while reads pause and the
    // connection is held, and no longer.
    void watchAhead(STcpClientContext& context);
    // While reads pause: answers the heartbeats the host sent past the
    // buffer's bytes (core/TcpLookAhead.h).
    void lookAhead(STcpClientContext& context);
    // The peer stopped sending (it may still read): see beginEnd.
    void onPeerEnded(STcpClientContext& context);
    // The connection is read no more; it stays in the map while the frames
    // it sent before run and their answers are written, then closes
    // (checkEnd, on its stale timer and when its output drains), within a bound.
    void beginEnd(STcpClientContext& context);
    // Tells the hand-off once that its peer stopped sending.
    void tellPeerEnded(STcpClientContext& context);
    static void armEndCheck(STcpClientContext& context, int64_t afterNs);
    // `placeWanted`: a newcomer would be turned away without its place.
    void checkEnd(STcpClientContext& context, bool placeWanted = false);
    // The peer is gone (the connection failed, or its end outlasted its
    // bound): the connection leaves the map at once; every whole frame it
    // sent before still runs (see closing), unanswered.
    void onPeerGone(STcpClientContext& context);
    // Moves a closing context's unread bytes into its buffer as far as it
    // has room, and cuts them.
    void refillClosing(STcpClientContext& context);
    static void scheduleTurn(STcpClientContext& context);
    static void turnCallback(int fd, short what, void* arg);
    // Runs the connection's waiting frames for one turn, each once its
    // sender need not wait for the backlogs.
    void runTurn(STcpClientContext& context);
    // Parked asking turns (their contexts) go on in the asking lane.
    void resumeAskingTurns(const std::vector<void*>& turns);
    void resumeWorkTurn(void* turn);
    void pauseAccepts();
    void resumeAccepts();
    static void acceptPauseCallback(int, short, void* arg);
    // Ends a connection whose stream lost its framing (a length field outside
    // the limits): the whole frames cut before it still run, nothing after it
    // is read or run.
    void endForFraming(STcpClientContext& context, std::size_t length);
    // Ends a connection whose stream cannot be cut again (logged by the caller).
    void closeForFraming(STcpClientContext& context);
    static void resumeCallback(int fd, short what, void* arg);
    void onResume();
    void dispatchTcpFrame(STcpClientContext& context, const uint8_t* data, std::size_t size);
    // A closing context ran its last frame (or is dropped): it goes.
    void finishClosing(STcpClientContext& context);
    void onHeartbeatTimer(STcpClientContext& context);
    void onStaleTimer(STcpClientContext& context);
    void onWritable(STcpClientContext& context);
    // True while the context is the one the map holds for its handle (map mutex held).
    bool isLiveLocked(const STcpClientContext& context) const;

    using EWrite = zelvo::ETcpWrite;
    // Writes to a connection in the map (map mutex held). Past the output
    // limit the connection is retired; the caller logs it and wakes the reaper.
    EWrite writeLocked(STcpClientContext& context, const void* data, std::size_t size, std::size_t& pending);
    // Frames the connection's long answers up to the high mark (map mutex held).
    EWrite pumpStreamsLocked(STcpClientContext& context, std::size_t& pending);

    // Takes a context out of the map for freeing on the loop thread (map mutex held).
    void retireLocked(TcpClientHandle handle);
    // Wakes the loop to free the retired contexts (any thread).
    void requestReap();
    // Frees the retired contexts and their buffered events (loop thread only).
    void freeRetired();
    static void freeContext(std::unique_ptr<STcpClientContext> context);
    static void tellTcpEnd(TcpClientHandle handle);

    event* m_detectBoardTimer = nullptr;
    evconnlistener* m_listener = nullptr;
    // Accepts wait while every place is taken (loop thread).
    event* m_acceptPause = nullptr;
    bool m_acceptsPaused = false;
    event* m_sigintEvent = nullptr;
    event* m_stopEvent = nullptr;
    std::atomic<int> m_tcpPort{0};
    std::atomic<int> m_udpPort{0};

    // Guards the client map, the retired list and the reap event. Never held
    // while logging; held while writing to a buffered event, which keeps the
    // buffered event alive (loop callbacks never run under its lock).
    std::mutex m_clientMutex;
    // Its closing contexts (frames still to run) change on the loop thread
    // only, under the map mutex.
    zelvo::TcpClientMap m_clients;
    zelvo::TcpClosingUnread m_closingUnread{kMaxClosingUnread};  // their unread bytes; loop thread only
    event* m_reapEvent = nullptr;
    event* m_resumeEvent = nullptr;
    zelvo::TcpTurnLanes m_lanes;  // loop thread only
    TcpClientHandle m_lastHandle = kNoTcpClient;  // loop thread only
    // Connections held for their answers unread; changed on the loop thread.
    std::atomic<std::size_t> m_outputHeld{0};
    // Loop thread only.
    zelvo::TcpAdmission m_admission{kMaxTcpClients, kMaxEndingTcpClients, kMaxTcpClientsPerAddress,
                                    kMaxEndingTcpClientsPerAddress};
    std::vector<std::uint8_t> m_streamScratch;     // the frames of one pump (map mutex)
    std::vector<std::uint8_t> m_heartbeatScratch;  // heartbeat answers of one read (loop thread)
    zelvo::TcpLookAhead m_lookAhead;               // loop thread only

    std::mutex m_linkMutex;  // the link events and loop-end actions
    std::vector<std::unique_ptr<SLinkEvent>> m_linkEvents;
    std::vector<std::function<void()>> m_loopEndActions;

    mutable std::mutex m_mutex;  // the UDP server pointer, the stop event and m_base for other threads
    std::shared_ptr<CUdpServer> m_udpServer;
    event_base* m_base = nullptr;
    std::string m_name = "CLibevent";
};
