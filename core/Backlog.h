#pragma once
// What waits for the device on behalf of its senders: the frames queued for
// the FPGA links, the quick-file jobs queued for the disk, the subtitle
// measures waiting to read and parse their font, the thumbnail reads
// waiting to read their file and answer it, and the backup exports and
// restores waiting to read their package. Every queued
// piece carries a charge against the sender whose command queued it (one TCP
// connection, one UDP host, a service thread, or the service itself), so the
// service knows whose work waits, and one bound holds whoever sends:
// - past `hold` bytes of a backlog, a sender that still has work of its own
//   waiting in it waits before its next command (a TCP connection's commands
//   stay unread, a UDP host gets the busy answer) until that work is done or
//   the backlog is down to `resume`;
// - past a `hold` above 0, the UDP hosts are judged as one sender: while any
//   of them has work waiting, each of them waits (a source address costs
//   nothing to forge, so a flood from many would otherwise fill the backlog
//   to its limit, every one of them with little of its own waiting);
// - past `limit` bytes, every sender waits;
// - a new TCP connection from an address whose closed connections still have
//   work waiting is taken for their continuation and waits for it too.
// A sender with nothing of its own waiting is never held below the limit.
// Only a command that adds to a backlog is held: each queued piece is also
// counted against the host command whose run queued it, and a command none
// of whose runs ever queued anything (a probe, a read, a report) is served
// whatever the charges. The first run of a command that does queue is not
// held yet; what that lets past a mark is one run per command code.
//
// Thread-safety: everything may be called from any thread. One private mutex
// guards the counts; it is never held while the room listener runs.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zelvo {

enum class EBacklog : int {
    FpgaLinks = 0,   // frames queued on the SPI and raw-Ethernet links to the FPGA
    QuickFiles = 1,  // host quick-file jobs queued for the disk
    Fonts = 2,       // subtitle measures whose font is read and parsed first
    Thumbnails = 3,  // image-library thumbnail reads, each a file read and its answer
    Backups = 4,     // backup exports and restores, by the package bytes they read
};
inline constexpr int kBacklogKinds = 5;

// Bytes, as each queued piece counts itself (its data and its bookkeeping).
struct SBacklogMarks {
    std::size_t resume;
    std::size_t hold;
    std::size_t limit;
};
inline constexpr SBacklogMarks kBacklogMarks[kBacklogKinds] = {
    {2 * 1024 * 1024, 4 * 1024 * 1024, 16 * 1024 * 1024},  // FPGA links
    // Quick files: the limit stays below the queue's own refusal bound (2 MiB a group).
    {512 * 1024, 1024 * 1024, 1536 * 1024},
    // Fonts, by the bytes of the font files to parse: a sender's measure
    // waits for its last one; in all, two of the largest fonts.
    {0, 0, 128 * 1024 * 1024},
    // Thumbnails, by the bytes each read reads and answers (64 KiB at most):
    // a host's reads wait past some thirty of them, every host's past twice that.
    {1024 * 1024, 2 * 1024 * 1024, 4 * 1024 * 1024},
    // Backups, as fonts: a sender's export or restore waits for its last
    // one; in all, four of the largest packages.
    {0, 0, std::size_t{4} << 30},
};

class BacklogSender;
using BacklogSenderPtr = std::shared_ptr<BacklogSender>;

// One queued piece's share of a backlog, counted against its sender until it
// is released: when the piece is done (sent, run) or taken off its queue, and
// at the latest when the charge goes. Move-only.
class BacklogCharge {
public:
    BacklogCharge() = default;
    BacklogCharge(BacklogCharge&& other) noexcept;
    BacklogCharge& operator=(BacklogCharge&& other) noexcept;
    BacklogCharge(const BacklogCharge&) = delete;
    BacklogCharge& operator=(const BacklogCharge&) = delete;
    ~BacklogCharge() { release(); }

    // Counts the piece as gone; later calls do nothing.
    void release();
    std::size_t bytes() const { return m_bytes; }
    // Whose piece it is while it counts; null once released.
    const BacklogSender* sender() const { return m_sender.get(); }

private:
    friend BacklogCharge chargeBacklog(EBacklog kind, std::size_t bytes);
    BacklogSenderPtr m_sender;
    EBacklog m_kind = EBacklog::FpgaLinks;
    std::size_t m_bytes = 0;
};

class BacklogSender {
public:
    // A TCP connection from the IPv4 address `address` (host byte order).
    static BacklogSenderPtr forConnection(std::uint32_t address);
    // The UDP host at `address`: all its datagrams are one sender while it
    // has work waiting.
    static BacklogSenderPtr forUdpHost(std::uint32_t address);
    // A service thread whose work is its own (`name` for the logs).
    static BacklogSenderPtr forThread(std::string name);
    // Everything queued where no sender was set.
    static BacklogSenderPtr service();

    explicit BacklogSender(std::string name);
    const std::string& name() const { return m_name; }

    // Bytes of its work waiting in a backlog, and in all of them.
    std::size_t outstanding(EBacklog kind) const;
    bool hasOutstanding() const;
    // When its work waiting in a backlog was last all done (steady clock,
    // nanoseconds since its epoch; 0 before that ever happened).
    std::int64_t lastWorkDoneNs() const;

    // The jobs its commands posted to the worker pool (core/CWorkerManager.h
    // counts them from the post to their end): their answers may still come.
    void jobPosted();
    void jobEnded();
    bool hasJobs() const;
    // When the last of them ended (as lastWorkDoneNs).
    std::int64_t lastJobEndedNs() const;

    // Whether its next command must wait (see the file comment), looking at
    // the backlogs whose bit (1 << kind) is in `kinds`. With `notify`, the
    // room listener is called once that may have changed.
    bool mustWait(bool notify, unsigned kinds = kAllKinds);
    static constexpr unsigned kAllKinds = (1u << kBacklogKinds) - 1;

    // A TCP connection ended: what it left waiting holds back the new
    // connections from its address until it is done.
    void close();
    // Whether it was closed: its peer is gone and hears no answer any more
    // (a UDP host or a thread never is).
    bool closed() const;

    // Whose turn its work takes where senders take turns: a TCP connection's
    // is its address's (a host that connects anew for each command is one
    // lane, not a new one each time); every UDP host's is one lane (a source
    // address costs nothing to forge: a thousand of them take one turn, not
    // a thousand); any other sender's its own.
    const void* lane() const {
        return m_address ? static_cast<const void*>(m_address.get()) : m_udp ? udpLane() : this;
    }
    // A TCP connection or a UDP host, not a service thread.
    bool isHost() const { return m_address || m_udp; }

private:
    friend class BacklogState;
    struct SAddress;
    std::string m_name;
    // Guarded by the module's mutex.
    std::size_t m_outstanding[kBacklogKinds] = {};
    static const void* udpLane();
    std::shared_ptr<SAddress> m_address;  // TCP connections only
    bool m_udp = false;                   // a UDP host
    std::uint64_t m_openedSeq = 0;
    bool m_closed = false;
    bool m_waiting = false;  // asked to be told when it may go on
    std::int64_t m_workDoneNs = 0;
    std::size_t m_jobs = 0;
    std::int64_t m_jobsEndedNs = 0;
};

// Charges `bytes` of the backlog to the calling thread's sender (the
// service's when none is set).
BacklogCharge chargeBacklog(EBacklog kind, std::size_t bytes);

// The calling thread's sender while the scope lives: what it queues is
// charged to it. Scopes nest.
class ScopedBacklogSender {
public:
    explicit ScopedBacklogSender(BacklogSenderPtr sender);
    ~ScopedBacklogSender();
    ScopedBacklogSender(const ScopedBacklogSender&) = delete;
    ScopedBacklogSender& operator=(const ScopedBacklogSender&) = delete;

private:
    BacklogSenderPtr m_previous;
};
// The calling thread's sender, or null when none is set.
BacklogSenderPtr currentBacklogSender();

// The host command (main type << 8 | sub-command; a block read with its
// block, core/TcpFrameCutter.h backlogCommandKey) the calling thread runs
// while the scope lives: what it queues marks the command as one that adds
// to those backlogs. Scopes nest.
class ScopedBacklogCommand {
public:
    static constexpr std::uint32_t kNone = ~std::uint32_t{0};
    explicit ScopedBacklogCommand(std::uint32_t code);
    ~ScopedBacklogCommand();
    ScopedBacklogCommand(const ScopedBacklogCommand&) = delete;
    ScopedBacklogCommand& operator=(const ScopedBacklogCommand&) = delete;

private:
    std::uint32_t m_previous;
};
// The calling thread's command, or ScopedBacklogCommand::kNone.
std::uint32_t currentBacklogCommand();
// The backlogs (bit 1 << kind) the runs of command `code` have queued work
// in: 0 for a command that never queued anything, which no mark holds.
unsigned backlogKindsOf(std::uint32_t code);

// Bytes waiting in a backlog, and whether it is past its hold mark (it stays
// so until it is down to the resume mark).
std::size_t backlogBytes(EBacklog kind);
bool isBacklogHolding(EBacklog kind);

// Tests: the addresses (TCP and UDP) with a record kept, which lasts only
// while a connection or piece of work refers to it.
std::size_t backlogAddressRecordsForTesting();

// Called when a sender told to wait may go on; runs on the thread whose
// release made room, and must be quick.
void setBacklogRoomListener(std::function<void()> listener);

// Blocks the calling service thread while `sender` must wait for the
// backlogs in `kinds`, until the service stops or `cancelled` (looked at
// whenever the waiters are woken) holds. False when it ends for either.
bool waitForBacklogRoom(BacklogSender& sender, unsigned kinds = BacklogSender::kAllKinds,
                        const std::function<bool()>& cancelled = {});
// Wakes the threads blocked in waitForBacklogRoom (the service or one of
// them stops).
void wakeBacklogWaiters();

}  // namespace zelvo
