/*
 * Counts the bytes of work that is waiting, per kind of backlog and per sender, and decides when a
 * sender must hold back. chargeBacklog books bytes to the thread's current sender and returns a
 * charge; releasing the charge takes the same bytes off again. Charges can put a backlog on hold,
 * mustWait reads that state and can note that someone waits, and a release that ends a noted
 * reason calls the listener and wakes blocked threads. Work left by closed connections is also
 * counted per address, so reconnecting does not shed it.
 */
#include "core/Backlog.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/ApplicationParts.h"

namespace zelvo {

// Where an address's closed connections left work waiting: the bytes, and
// the sequence number of the close that began the current run of them.
struct BacklogSender::SAddress {
    // These bytes are still charged to closed connections of the address. orphanSince is 0 while
    // there are none, and waiting records that a newer connection was told to wait for them.
    std::size_t orphan[kBacklogKinds] = {};
    std::uint64_t orphanSince = 0;
    bool waiting = false;

    std::size_t orphanTotal() const {
        std::size_t total = 0;
        for (std::size_t bytes : orphan) total += bytes;
        return total;
    }
};

// Holds the counters behind the free functions and the sender methods. Methods ending in Locked
// expect m_mutex to be held already and must not lock it again, as std::mutex is not recursive.
class BacklogState {
public:
    static BacklogState& instance() {
        static BacklogState* state = new BacklogState;  // never destroyed: charges may go during exit
        return *state;
    }

    void charge(BacklogSender& sender, EBacklog kind, std::size_t bytes, std::uint32_t command) {
        const int k = static_cast<int>(kind);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only codes whose handlers ran get here: the map stays as small as the command set.
        if (command != ScopedBacklogCommand::kNone) m_commandKinds[command] |= 1u << k;
        sender.m_outstanding[k] += bytes;
        m_total[k] += bytes;
        if (sender.m_udp) m_udpOutstanding[k] += bytes;
        // The hold starts above the hold mark and ends only at the resume mark or below. With a
        // hold mark of 100 and a resume mark of 40, a total of 101 sets it, and it stays set at 60
        // until a release brings the total to 40.
        if (m_total[k] > kBacklogMarks[k].hold) m_holding[k] = true;
        // A closed connection's last commands still run: their work is left behind too.
        if (sender.m_closed && sender.m_address) addOrphanLocked(*sender.m_address, k, bytes);
    }

    // The kind and bytes must be those of the earlier charge, or the unsigned counters would wrap.
    // Each reason to wait has its own flag, and notify gathers whether a flag was set for a reason
    // that ends with this release.
    void release(BacklogSender& sender, EBacklog kind, std::size_t bytes) {
        const int k = static_cast<int>(kind);
        bool notify = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            sender.m_outstanding[k] -= bytes;
            const bool wasPastLimit = m_total[k] > kBacklogMarks[k].limit;
            m_total[k] -= bytes;
            // The subtraction sits in the condition and runs for every UDP sender. The exchange
            // stands to the left of || so that the flag is cleared even when notify is already
            // true.
            if (sender.m_udp && (m_udpOutstanding[k] -= bytes) == 0)
                notify = std::exchange(m_udpWaiting[k], false) || notify;
            // A closed sender's bytes were added to its address by close, or by charge if they
            // came later, so the same bytes come off here.
            if (sender.m_closed && sender.m_address) {
                BacklogSender::SAddress& address = *sender.m_address;
                address.orphan[k] -= bytes;
                if (address.orphanTotal() == 0) {
                    address.orphanSince = 0;
                    notify = std::exchange(address.waiting, false) || notify;
                }
            }
            if (sender.m_outstanding[k] == 0) {
                notify = std::exchange(sender.m_waiting, false) || notify;
                sender.m_workDoneNs = steadyNowNs();
            }
            if (m_holding[k] && m_total[k] <= kBacklogMarks[k].resume) {
                m_holding[k] = false;
                notify = std::exchange(m_wanted[k], false) || notify;
            }
            // Past the limit even senders without work of their own wait, so falling back to it is
            // worth telling although the hold may go on.
            if (wasPastLimit && m_total[k] <= kBacklogMarks[k].limit)
                notify = std::exchange(m_wanted[k], false) || notify;
        }
        // tellRoom locks m_mutex itself, so the lock above has to end first.
        if (notify) tellRoom();
    }

    bool mustWait(BacklogSender& sender, bool notify, unsigned kinds) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return mustWaitLocked(sender, notify, kinds);
    }

    bool waitForRoom(BacklogSender& sender, unsigned kinds, const std::function<bool()>& cancelled) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The check and the wait share one lock, so a release cannot slip in between unnoticed.
        // cancelled runs with m_mutex held and must not call backlog functions that take it. It is
        // looked at again only after a wake, so whoever makes it true should also call
        // wakeBacklogWaiters.
        for (;;) {
            if (isServiceStopping() || (cancelled && cancelled())) return false;
            if (!mustWaitLocked(sender, true, kinds)) return true;
            m_room.wait(lock);
        }
    }

    void wakeWaiters() {
        // The lock matters: a waiter holds it from its checks until it sleeps, so a stop set just
        // after those checks finds it asleep here and wakes it.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_room.notify_all();
    }

    void close(BacklogSender& sender) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (sender.m_closed) return;
        sender.m_closed = true;
        if (!sender.m_address) return;
        BacklogSender::SAddress& address = *sender.m_address;
        std::size_t left = 0;
        for (std::size_t bytes : sender.m_outstanding) left += bytes;
        if (left == 0) return;
        // The bytes also stay in the sender's own counts and in the totals; the address gets a
        // second record of them that shrinks as they are released.
        for (int k = 0; k < kBacklogKinds; ++k) addOrphanLocked(address, k, sender.m_outstanding[k]);
    }

    bool closed(const BacklogSender& sender) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return sender.m_closed;
    }

    BacklogSenderPtr connection(std::uint32_t ip) {
        auto sender = std::make_shared<BacklogSender>("tcp " + addressText(ip));
        std::lock_guard<std::mutex> lock(m_mutex);
        // Each connection has a sender of its own, while those from one ip share the address
        // record. The number taken next is compared with orphanSince to tell whether the
        // connection opened after work was left behind.
        sender->m_address = recordOfLocked(m_addresses, ip, [] { return new BacklogSender::SAddress(); });
        sender->m_openedSeq = ++m_sequence;
        return sender;
    }

    BacklogSenderPtr udpHost(std::uint32_t ip) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return recordOfLocked(m_udpHosts, ip, [ip] {
            auto* sender = new BacklogSender("udp " + addressText(ip));
            sender->m_udp = true;
            return sender;
        });
    }

    std::size_t total(EBacklog kind) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_total[static_cast<int>(kind)];
    }

    bool holding(EBacklog kind) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_holding[static_cast<int>(kind)];
    }

    unsigned commandKinds(std::uint32_t command) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_commandKinds.find(command);
        return it == m_commandKinds.end() ? 0 : it->second;
    }

    void jobPosted(BacklogSender& sender) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++sender.m_jobs;
    }

    void jobEnded(BacklogSender& sender) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the end of the last job sets the time: with two jobs posted, the first to end
        // leaves it unchanged.
        if (--sender.m_jobs == 0) sender.m_jobsEndedNs = steadyNowNs();
    }

    bool hasJobs(const BacklogSender& sender) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return sender.m_jobs > 0;
    }

    std::int64_t jobsEndedNs(const BacklogSender& sender) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return sender.m_jobsEndedNs;
    }

    std::int64_t workDoneNs(const BacklogSender& sender) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return sender.m_workDoneNs;
    }

    std::size_t outstanding(const BacklogSender& sender, int kind) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (kind >= 0) return sender.m_outstanding[kind];
        std::size_t total = 0;
        for (std::size_t bytes : sender.m_outstanding) total += bytes;
        return total;
    }

    void setListener(std::function<void()> listener) {
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        m_listener = std::move(listener);
    }

    std::size_t recordCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_addresses.size() + m_udpHosts.size();
    }

private:
    static std::int64_t steadyNowNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void addOrphanLocked(BacklogSender::SAddress& address, int kind, std::size_t bytes) {
        if (bytes == 0) return;
        // Only the first bytes of a run take a number; later ones join it. If work is left at
        // number 7 and the host reconnects as 8, then 8 > 7 lets the hold stop the new connection,
        // while one opened as 5 does not wait on that account.
        if (address.orphanTotal() == 0) address.orphanSince = ++m_sequence;
        address.orphan[kind] += bytes;
    }

    bool mustWaitLocked(BacklogSender& sender, bool notify, unsigned kinds) {
        bool wait = false;
        for (int k = 0; k < kBacklogKinds; ++k) {
            if (!(kinds & (1u << k))) continue;
            bool forOrphans = false;
            // Past the limit every sender asked about this kind waits. At or below it, a hold
            // stops a sender with bytes of its own, or one whose address has orphans from before
            // it opened; for UDP hosts, work of any other UDP host can count too.
            bool waitHere = m_total[k] > kBacklogMarks[k].limit;
            if (!waitHere && m_holding[k]) {
                const BacklogSender::SAddress* address = sender.m_address.get();
                forOrphans = address && address->orphan[k] > 0 && sender.m_openedSeq > address->orphanSince;
                waitHere = sender.m_outstanding[k] > 0 || forOrphans;
            }
            // Where a sender's work waits only for its own last one (a hold
            // mark of 0), the UDP hosts stay apart.
            const bool forUdp = !waitHere && m_holding[k] && kBacklogMarks[k].hold > 0 && sender.m_udp &&
                                m_udpOutstanding[k] > 0;
            waitHere = waitHere || forUdp;
            if (!waitHere) continue;
            wait = true;
            // A plain question can stop at the first kind that says wait. With notify the loop
            // goes on, so that each kind the sender waits for has its flags set.
            if (!notify) break;
            m_wanted[k] = true;
            m_udpWaiting[k] = m_udpWaiting[k] || forUdp;
            sender.m_waiting = sender.m_waiting || sender.m_outstanding[k] > 0;
            if (forOrphans) sender.m_address->waiting = true;
        }
        return wait;
    }

    void tellRoom() {
        std::function<void()> listener;
        {
            // The listener is copied so that it runs without a lock and may call back into the
            // backlog. One that is replaced at that moment can therefore still run once more.
            std::lock_guard<std::mutex> lock(m_listenerMutex);
            listener = m_listener;
        }
        if (listener) listener();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_room.notify_all();
    }

    // The record of `ip` in `map` while anything refers to it, else a new
    // one from `make`. A record and its entry go with the last reference to
    // it: a flood from thousands of addresses (forged ones among them) leaves
    // nothing behind once its work is done, and nothing small and long-lived
    // is left scattered between the pages its frames took.
    template <class T, class Make>
    std::shared_ptr<T> recordOfLocked(std::map<std::uint32_t, std::weak_ptr<T>>& map, std::uint32_t ip,
                                      const Make& make) {
        auto found = map.find(ip);
        if (found != map.end())
            if (std::shared_ptr<T> record = found->second.lock()) return record;
        // The deleter takes m_mutex through forget, so a last reference must not be dropped under
        // that lock. Capturing map by reference works because the state is never destroyed.
        std::shared_ptr<T> record(make(), [this, &map, ip](T* gone) {
            forget(map, ip);
            delete gone;
        });
        // This may overwrite an expired entry whose deleter has not reached forget yet; forget
        // then finds a live record and leaves it.
        map[ip] = record;
        return record;
    }

    // Drops the entry of `ip` unless a newer record took its place meanwhile.
    // Called as a record's last reference goes, never with the mutex held.
    template <class T>
    void forget(std::map<std::uint32_t, std::weak_ptr<T>>& map, std::uint32_t ip) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = map.find(ip);
        if (found != map.end() && found->second.expired()) map.erase(found);
    }

    static std::string addressText(std::uint32_t ip) {
        return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
               std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
    }

    std::mutex m_mutex;
    std::condition_variable m_room;
    std::size_t m_total[kBacklogKinds] = {};
    bool m_holding[kBacklogKinds] = {};
    bool m_wanted[kBacklogKinds] = {};  // a sender was told to wait for this backlog
    std::size_t m_udpOutstanding[kBacklogKinds] = {};  // every UDP host's work waiting
    bool m_udpWaiting[kBacklogKinds] = {};             // a UDP host was told to wait for the others
    std::uint64_t m_sequence = 0;
    std::map<std::uint32_t, std::weak_ptr<BacklogSender::SAddress>> m_addresses;
    std::map<std::uint32_t, std::weak_ptr<BacklogSender>> m_udpHosts;
    std::unordered_map<std::uint32_t, unsigned> m_commandKinds;  // the backlogs each command's runs charged
    std::mutex m_listenerMutex;  // taken alone
    std::function<void()> m_listener;
};

namespace {

thread_local BacklogSenderPtr t_currentSender;
thread_local std::uint32_t t_currentCommand = ScopedBacklogCommand::kNone;

}  // namespace

BacklogCharge::BacklogCharge(BacklogCharge&& other) noexcept
    : m_sender(std::move(other.m_sender)), m_kind(other.m_kind), m_bytes(std::exchange(other.m_bytes, 0)) {}

BacklogCharge& BacklogCharge::operator=(BacklogCharge&& other) noexcept {
    if (this == &other) return *this;
    // The charge held so far is released first, otherwise its bytes would stay counted for good.
    release();
    m_sender = std::move(other.m_sender);
    m_kind = other.m_kind;
    m_bytes = std::exchange(other.m_bytes, 0);
    return *this;
}

void BacklogCharge::release() {
    // Moving the members out first makes a second call do nothing. The local pointer keeps the
    // sender alive until the state is done with it, and lets it go outside the lock.
    BacklogSenderPtr sender = std::move(m_sender);
    const std::size_t bytes = std::exchange(m_bytes, 0);
    if (sender && bytes > 0) BacklogState::instance().release(*sender, m_kind, bytes);
}

BacklogSender::BacklogSender(std::string name) : m_name(std::move(name)) {}

BacklogSenderPtr BacklogSender::forConnection(std::uint32_t address) {
    return BacklogState::instance().connection(address);
}

BacklogSenderPtr BacklogSender::forUdpHost(std::uint32_t address) { return BacklogState::instance().udpHost(address); }

const void* BacklogSender::udpLane() {
    static const char lane = 0;
    return &lane;
}

BacklogSenderPtr BacklogSender::forThread(std::string name) { return std::make_shared<BacklogSender>(std::move(name)); }

BacklogSenderPtr BacklogSender::service() {
    static BacklogSenderPtr* sender = new BacklogSenderPtr(std::make_shared<BacklogSender>("service"));
    return *sender;
}

std::size_t BacklogSender::outstanding(EBacklog kind) const {
    return BacklogState::instance().outstanding(*this, static_cast<int>(kind));
}

bool BacklogSender::hasOutstanding() const { return BacklogState::instance().outstanding(*this, -1) > 0; }

std::int64_t BacklogSender::lastWorkDoneNs() const { return BacklogState::instance().workDoneNs(*this); }

void BacklogSender::jobPosted() { BacklogState::instance().jobPosted(*this); }

void BacklogSender::jobEnded() { BacklogState::instance().jobEnded(*this); }

bool BacklogSender::hasJobs() const { return BacklogState::instance().hasJobs(*this); }

std::int64_t BacklogSender::lastJobEndedNs() const { return BacklogState::instance().jobsEndedNs(*this); }

bool BacklogSender::mustWait(bool notify, unsigned kinds) {
    return BacklogState::instance().mustWait(*this, notify, kinds);
}

void BacklogSender::close() { BacklogState::instance().close(*this); }

bool BacklogSender::closed() const { return BacklogState::instance().closed(*this); }

BacklogCharge chargeBacklog(EBacklog kind, std::size_t bytes) {
    BacklogCharge charge;
    if (bytes == 0) return charge;
    // Work charged outside any sender scope goes to the shared service sender, although
    // currentBacklogSender returns null there.
    charge.m_sender = t_currentSender ? t_currentSender : BacklogSender::service();
    charge.m_kind = kind;
    charge.m_bytes = bytes;
    BacklogState::instance().charge(*charge.m_sender, kind, bytes, t_currentCommand);
    return charge;
}

// The scope keeps the previous sender and puts it back at its end, so scopes must nest and end on
// the thread that began them.
ScopedBacklogSender::ScopedBacklogSender(BacklogSenderPtr sender) : m_previous(std::move(t_currentSender)) {
    t_currentSender = std::move(sender);
}

ScopedBacklogSender::~ScopedBacklogSender() { t_currentSender = std::move(m_previous); }

BacklogSenderPtr currentBacklogSender() { return t_currentSender; }

ScopedBacklogCommand::ScopedBacklogCommand(std::uint32_t code) : m_previous(std::exchange(t_currentCommand, code)) {}

ScopedBacklogCommand::~ScopedBacklogCommand() { t_currentCommand = m_previous; }

std::uint32_t currentBacklogCommand() { return t_currentCommand; }

unsigned backlogKindsOf(std::uint32_t code) { return BacklogState::instance().commandKinds(code); }

std::size_t backlogBytes(EBacklog kind) { return BacklogState::instance().total(kind); }

bool isBacklogHolding(EBacklog kind) { return BacklogState::instance().holding(kind); }

std::size_t backlogAddressRecordsForTesting() { return BacklogState::instance().recordCount(); }

void setBacklogRoomListener(std::function<void()> listener) {
    BacklogState::instance().setListener(std::move(listener));
}

bool waitForBacklogRoom(BacklogSender& sender, unsigned kinds, const std::function<bool()>& cancelled) {
    return BacklogState::instance().waitForRoom(sender, kinds, cancelled);
}

void wakeBacklogWaiters() { BacklogState::instance().wakeWaiters(); }

}  // namespace zelvo
