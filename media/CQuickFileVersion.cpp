/*
 * Keeps a replaced file readable through its open descriptor for the answers still reading it, and
 * counts its bytes against the storage budget while it lingers. leave() registers a version and
 * lends its bytes; stay(), end() or the destructor hands them back. When the budget reports an
 * excess, giveBackOldest() ends the lending versions that have gone unread longest, after which
 * their reads fail. Descriptor and lent amount change under the version's own mutex, while the
 * shared list has a separate one.
 */
#include "media/CQuickFileVersion.h"

#include <spdlog/spdlog.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "device/StorageBudget.h"

namespace {

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The versions that lend room, for the lender to choose from.
struct LentVersions {
    std::mutex mutex;
    // Weak, so the list never keeps a version and its descriptor alive; leave() sweeps out expired
    // entries.
    std::vector<std::weak_ptr<CQuickFileVersion>> versions;
    std::mutex giving;  // one lender at a time
};

LentVersions& lentVersions() {
    static LentVersions* lent = new LentVersions();  // never destroyed: answers may end during exit
    return *lent;
}

}  // namespace

CQuickFileVersion::CQuickFileVersion(int fd, std::string path)
    : m_path(std::move(path)), m_fd(fd), m_lastReadNs(steadyNowNs()) {}

// After end() the descriptor is -1 and the lent amount 0, so nothing is closed or handed back
// twice.
CQuickFileVersion::~CQuickFileVersion() {
    if (m_fd >= 0) ::close(m_fd);
    if (m_lent) storagebudget::lend(-int64_t(m_lent));
}

// False means there is no open descriptor. A read that stops early still succeeds with the rest
// zeroed: asking for 100 bytes with 60 left gives 60 bytes and 40 zeros.
bool CQuickFileVersion::readAt(uint64_t offset, uint8_t* out, size_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(m_fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    std::fill(out + done, out + size, uint8_t{0});
    m_lastReadNs = steadyNowNs();
    return true;
}

int64_t CQuickFileVersion::size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    struct stat st {};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return -1;
    return st.st_size;
}

bool CQuickFileVersion::leave(uint64_t bytes) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fd < 0) return false;
        m_lent = bytes;
    }
    {
        LentVersions& lent = lentVersions();
        std::lock_guard<std::mutex> lock(lent.mutex);
        std::erase_if(lent.versions, [](const auto& v) { return v.expired(); });
        lent.versions.push_back(weak_from_this());
    }
    static std::once_flag installed;
    std::call_once(installed, [] { storagebudget::setLender(&CQuickFileVersion::giveBackOldest); });
    // Called with no mutex held, because the lender takes both the list's and the versions'
    // mutexes.
    storagebudget::lend(int64_t(bytes));
    // The version can be chosen and ended as soon as it is listed, so the caller learns here
    // whether it survived.
    return !hasEnded();
}

bool CQuickFileVersion::lends() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lent > 0;
}

void CQuickFileVersion::stay() {
    uint64_t lent = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::swap(lent, m_lent);
    }
    if (lent) storagebudget::lend(-int64_t(lent));
}

void CQuickFileVersion::end() {
    int fd = -1;
    uint64_t lent = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fd < 0) return;
        // Taken under the mutex readAt() holds while reading, so no read can use the descriptor
        // once it is closed.
        std::swap(fd, m_fd);
        std::swap(lent, m_lent);
        m_ended = true;
    }
    ::close(fd);
    storagebudget::lend(-int64_t(lent));
    spdlog::warn("{}: answers reading an old version of {} ({} bytes, not read for {} ms) end: with it the copied "
                 "files would pass their budget of {} bytes",
                 "readFile", m_path, lent, (steadyNowNs() - m_lastReadNs.load()) / 1000000,
                 storagebudget::limits().files);
}

void CQuickFileVersion::giveBackOldest() {
    LentVersions& lent = lentVersions();
    // The excess is measured again after each end(); two threads doing this at once could both end
    // a version for the same excess.
    std::lock_guard<std::mutex> giving(lent.giving);
    while (storagebudget::lentExcess() > 0) {
        std::shared_ptr<CQuickFileVersion> oldest;
        {
            std::lock_guard<std::mutex> lock(lent.mutex);
            for (const auto& weak : lent.versions) {
                std::shared_ptr<CQuickFileVersion> v = weak.lock();
                if (!v || !v->lends()) continue;
                if (!oldest || v->m_lastReadNs.load() < oldest->m_lastReadNs.load()) oldest = std::move(v);
            }
        }
        // With no lender left the loop must stop, even if an excess remains.
        if (!oldest) return;
        oldest->end();
    }
}
