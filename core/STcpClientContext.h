#pragma once
// One accepted TCP connection of the host port (a PC host or an internal peer
// such as the preview-board or image-library application).
// Thread-safety: a live context belongs to the client map of CLibevent; its
// flags and peer fields are read and written under the map mutex, its receive
// buffer and framing state only by its read callback on the main loop thread.
// Snapshots handed out by CLibevent are plain copies without buffer or timer.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/Backlog.h"
#include "core/TcpAheadScan.h"

struct bufferevent;
struct event;

// Identifies a connection for the life of the process: a number that is never
// reused, so a frame that outlives its connection can never reach a newer one.
// It travels in the first 8 bytes of a TCP frame wrapper's peer field.
using TcpClientHandle = std::uint64_t;
inline constexpr TcpClientHandle kNoTcpClient = 0;

// Who is on the other end of a connection.
inline constexpr int kTcpPeerHost = 255;
inline constexpr int kTcpPeerPreviewBoard = 7;
inline constexpr int kTcpPeerImageLibrary = 15;

// Marks its connection unusable after `interval` seconds without a read or a
// send. The last activity is on the steady clock, so setting the wall clock
// back can neither keep a dead connection alive nor cut a live one.
struct STcpHeartbeatTimer {
    event* timer = nullptr;                   // owned; freed on the loop thread
    std::atomic<std::int64_t> lastActiveNs{0};  // steady clock, written from any thread
    int interval = 10;                        // seconds
    std::int64_t dueNs = 0;                   // when the loop meant it to fire (loop thread only)
    std::int64_t gracedLastNs = -1;           // the silence a late timer already gave a moment (loop thread only)

    static std::int64_t steadyNowNs();
    void touch() { lastActiveNs.store(steadyNowNs(), std::memory_order_relaxed); }
};

// A long answer sent as the connection drains (a file read): it frames its
// next bytes only when the connection has room for them, so the answer is
// never held whole in memory. Called on the loop thread, map mutex held.
class ITcpAnswerStream {
public:
    virtual ~ITcpAnswerStream() = default;
    // Appends whole frames of about `budget` bytes (at least one frame) to
    // `out`; false once the answer is complete.
    virtual bool produce(std::vector<std::uint8_t>& out, std::size_t budget) = 0;
};

struct STcpClientContext {
    static constexpr std::size_t kReceiveBufferSize = 32768;

    TcpClientHandle handle = kNoTcpClient;
    int peerId = kTcpPeerHost;
    std::string name;        // the peer's dotted IPv4 address
    std::uint16_t port = 0;  // the peer's port, host byte order
    bool usable = true;
    bool activeUploadData = false;
    bool bUploadDataFromCurrentObject = false;

    // Live connection state, absent from snapshots; the loop thread's only.
    bufferevent* bev = nullptr;  // owned by the loop: freed on its thread only
    // What was read and not yet run: [0, cutEnd) whole frames waiting for
    // their turn, in order (the heartbeats among them answered and taken
    // out); [cutEnd, writePos) the start of the next frame.
    std::vector<std::uint8_t> buffer;
    std::size_t writePos = 0;
    std::size_t cutEnd = 0;
    // When the last read was handled: a partial frame is stale only after
    // the connection stayed silent this long since.
    std::chrono::steady_clock::time_point lastRead{};
    event* staleTimer = nullptr;  // owned; freed on the loop thread
    // Bytes still to come of a piece whose start went stale: the host's
    // stream goes on with them, so they are dropped as they come, never cut.
    std::size_t skipOwed = 0;
    // Who its commands are charged to, for what they leave waiting for the
    // device (core/Backlog.h). While `held`, its frames wait for that work
    // (resumeHeldReads); its reads go on meanwhile.
    std::shared_ptr<zelvo::BacklogSender> sender;
    bool held = false;
    // Held, too, while the answers unread over every connection are past
    // their bound and it holds one of the larger shares of them
    // (core/TcpConnectionOutput.h): it goes on as its output drains or the
    // others' do (loop thread).
    bool outputHeld = false;
    // Its unsent output as counted in the bound in all (under the buffered
    // event's lock).
    std::size_t countedOutput = 0;
    // Its hand-off is owed the news that its output drained to the low
    // watermark (CLibevent::watchOutputDrain; under the map mutex).
    bool drainWatched = false;
    // The buffer has no room: reads pause (the host's TCP waits) until its
    // frames ran; a close of the peer meanwhile is read after the bytes
    // before it, which all run.
    bool readsPaused = false;
    // While reads pause, what the host sends past the
    // buffer's bytes is looked through (not taken) when more comes,
    // aheadTimer spacing the looks: the heartbeats in it are answered at
    // once, and counted here until the cut reaches them, which then answers
    // them no more.
    // (A second descriptor of the socket: its edge-triggered watch cannot
    // share a descriptor with the buffered event's level-triggered ones.)
    int aheadFd = -1;             // owned
    event* aheadWatch = nullptr;  // owned
    event* aheadTimer = nullptr;  // owned
    bool watchingAhead = false;
    std::int64_t lastAheadLookNs = 0;  // steady clock
    std::size_t heartbeatsAhead = 0;
    // The walk of this pause's looks, while the socket's peek offset keeps
    // where the last look stopped: a look walks only what came since.
    zelvo::TcpAheadScan aheadScan;
    bool aheadScanning = false;
    // The turn the loop gives the connection: frames run in it and when it
    // ends. A turn is due (turnEvent active, below every other event) while
    // whole frames wait and the connection is not held; an asking turn (see
    // CLibevent::kAskTurnsBeforeWork) runs only frames that ask.
    std::size_t turnFrames = 0;
    std::int64_t turnEndsNs = 0;  // steady clock
    bool turnDue = false;
    bool askingTurn = false;
    bool workTurnDue = false;  // counted in CLibevent's turns of work due
    bool afterOwnWork = false;  // its turn of work has just run: its asks next go first
    event* turnEvent = nullptr;  // owned
    // The peer stopped sending, or the stream lost its framing: nothing more
    // is read from the socket; the frames before run and are answered, and
    // the connection closes once their answers are out (CLibevent::beginEnd).
    bool ending = false;
    // Its peer's end (FIN) was told to the hand-off, at the latest when the
    // loop read it, earlier when a turn saw it behind bytes not read yet.
    bool endTold = false;
    std::int64_t endBeganNs = 0;   // steady clock
    std::int64_t lastFrameNs = 0;  // steady clock: its last frame ran
    // Steady clock: bytes of its output last left for the socket, or its
    // output began to wait from empty (under the buffered event's lock).
    std::int64_t outputMovedNs = 0;
    // What its socket held unacknowledged at the last look of its end: the
    // host reads while it shrinks, however much the kernel buffers.
    std::size_t socketUnacked = 0;
    // The peer is gone: the context has left the client map, and its frames
    // read before still run.
    bool closing = false;
    // What the gone peer sent that was not in `buffer` yet: it follows into
    // the buffer as the frames before it run (loop thread).
    std::vector<std::uint8_t> unread;
    std::size_t unreadPos = 0;
    std::unique_ptr<STcpHeartbeatTimer> heartbeat;
    // Long answers under way, sent one after the other (map mutex).
    std::deque<std::unique_ptr<ITcpAnswerStream>> streams;
    // Long answers that work queued for the connection will start (a file
    // read waiting for its worker), not started yet (map mutex).
    std::size_t answersQueued = 0;
    // Those under way and those queued: what the bounds on long answers count.
    std::size_t longAnswers() const { return streams.size() + answersQueued; }

    // "ip: <name> port: <port>", the peer text of the connection logs.
    std::string peerText() const;
    // A copy of the identity and flags, with no buffer, timer or buffered event.
    STcpClientContext snapshot() const;
};
