#include "upgrade/StagedArrival.h"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include "core/LogRateLimit.h"
#include "core/Md5.h"
#include "device/IUpgradeFileManager.h"
#include "params/files/DurableFile.h"

namespace {

using platform::regularFileIdentity;
using platform::SFileIdentity;

// What a kept file was right after it was staged, and the sources known to
// hold its contents, each as it was when that was learnt.
struct SStaged {
    SFileIdentity keptWas;
    std::map<std::string, SFileIdentity> sources;  // by the source's path
    std::string digest;  // of the kept file's contents, when learnt from the bytes that made it
};

// Guards g_staged; held by each arrival. Imports sent together find the file
// the first one staged instead of each copying it.
std::mutex g_stagingMutex;
std::map<std::string, SStaged> g_staged;  // by the kept file's path

// The last bytes of two files of one size differ (a package's CRC trailer
// tells two packages apart): no need to compare them whole.
bool tailsDiffer(const std::string& first, const std::string& second) {
    constexpr std::streamoff kTail = 4096;
    const std::optional<SFileIdentity> a = regularFileIdentity(first);
    const std::optional<SFileIdentity> b = regularFileIdentity(second);
    if (!a || !b || a->size != b->size) return true;
    const std::streamoff length = std::min<std::streamoff>(a->size, kTail);
    std::string tailA(static_cast<size_t>(length), '\0');
    std::string tailB(static_cast<size_t>(length), '\0');
    std::ifstream inA(first, std::ios::binary);
    std::ifstream inB(second, std::ios::binary);
    inA.seekg(a->size - length);
    inB.seekg(b->size - length);
    inA.read(tailA.data(), length);
    inB.read(tailB.data(), length);
    return !inA || !inB || tailA != tailB;
}

// `length` bytes of the open file at `offset`; false when short.
bool readWhole(int fd, std::string& out, off_t offset, size_t length) {
    out.assign(length, '\0');
    for (size_t done = 0; done < length;) {
        const ssize_t n = ::pread(fd, out.data() + done, length - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string nameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

CStagedArrival::CStagedArrival(platform::SOutsidePath source, std::string kept, const char* who)
    : m_oneAtATime(g_stagingMutex), m_source(std::move(source)), m_sourceText(m_source.text()),
      m_kept(std::move(kept)), m_who(who) {
    const int64_t now = platform::fileClockNs();
    m_sourceWas = regularFileIdentity(m_sourceText);
    // A source written within the file clock's tick could be written again
    // unseen: it is not taken as known, which costs one copy at most.
    if (m_sourceWas && !m_sourceWas->showsWritesSince(now)) m_sourceWas.reset();
}

CStagedArrival::~CStagedArrival() { discard(); }

bool CStagedArrival::unchanged() const {
    if (!m_sourceWas) return false;
    const auto it = g_staged.find(m_kept);
    if (it == g_staged.end()) return false;
    const auto source = it->second.sources.find(m_sourceText);
    return source != it->second.sources.end() && source->second == *m_sourceWas &&
           regularFileIdentity(m_kept) == it->second.keptWas;
}

bool CStagedArrival::holdsKeptContents(uint64_t maxBytes) {
    const auto it = g_staged.find(m_kept);
    if (it == g_staged.end() || it->second.digest.empty()) return false;
    const SFileIdentity& kept = it->second.keptWas;
    if (regularFileIdentity(m_kept) != kept) return false;
    uint64_t size = 0;
    std::string refusal;
    const int in = platform::openOutsideFile(m_source, maxBytes, size, refusal);
    if (in < 0) return false;  // the copy tells why
    struct stat before {};
    bool same = ::fstat(in, &before) == 0 && before.st_size == kept.size;
    // The last bytes first (a package's CRC trailer): another package costs
    // them only, not a read of the whole.
    if (same) {
        constexpr off_t kTail = 4096;
        const off_t length = std::min<off_t>(kept.size, kTail);
        std::string sourceTail, keptTail;
        const int keptFd = ::open(m_kept.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        same = keptFd >= 0 && readWhole(in, sourceTail, kept.size - length, static_cast<size_t>(length)) &&
               readWhole(keptFd, keptTail, kept.size - length, static_cast<size_t>(length)) && sourceTail == keptTail;
        if (keptFd >= 0) ::close(keptFd);
    }
    if (same) {
        zelvo::Md5ContextPtr digest = zelvo::sha256Init();
        same = digest && zelvo::copyOutsideBytes(in, maxBytes, -1, nullptr, digest.get()) == 0;
        if (same) {
            m_digest = zelvo::md5FinalHex(digest.get());
            // Written while it was read: its digest tells nothing.
            struct stat after {};
            same = m_digest == it->second.digest && ::fstat(in, &after) == 0 &&
                   SFileIdentity(after) == SFileIdentity(before);
        }
    }
    ::close(in);
    if (!same) m_digest.clear();
    return same;
}

void CStagedArrival::discard() {
    if (!m_arriving.empty()) zelvo::removeRegularFile(m_arriving);
    m_arriving.clear();
}

void CStagedArrival::record(bool sameContents) {
    const std::optional<SFileIdentity> keptNow = regularFileIdentity(m_kept);
    if (!keptNow) {
        g_staged.erase(m_kept);
        return;
    }
    SStaged& staged = g_staged[m_kept];
    // Another kept file: what was known of the one before is of no use.
    if (!sameContents || staged.keptWas != *keptNow)
        staged = SStaged{*keptNow, {}, m_digest};
    else if (staged.digest.empty())
        staged.digest = m_digest;
    if (m_sourceWas)
        staged.sources[m_sourceText] = *m_sourceWas;
    else
        staged.sources.erase(m_sourceText);
}

int CStagedArrival::copy(uint64_t maxBytes) {
    if (!m_arriving.empty() || m_knownSame || unchanged()) return 0;
    if (holdsKeptContents(maxBytes)) {
        m_knownSame = true;
        return 0;
    }
    const std::string temp = zelvo::durableTempPath(m_kept, "import");
    zelvo::Md5ContextPtr digest = zelvo::sha256Init();
    // A source written, cut or replaced while it is read is refused by the
    // copy (core/OutsideFile.h): the kept file stays as it was.
    const int error = zelvo::copyFileDurably(m_source, temp, maxBytes, m_who, digest.get());
    m_digest = error == 0 && digest ? zelvo::md5FinalHex(digest.get()) : std::string();
    if (error != 0) {
        if (auto it = g_staged.find(m_kept); it != g_staged.end()) it->second.sources.erase(m_sourceText);
        return error;
    }
    m_arriving = temp;
    return 0;
}

int CStagedArrival::putInPlace(const IUpgradeFileManager& files, uint64_t maxBytes) {
    if (m_arriving.empty() && unchanged()) {
        // As often as a host imports the file again.
        ZELVO_LOG_LIMITED(spdlog::level::info, "Import duplicate files: {} unchanged since it was staged",
                          nameOf(m_kept));
        m_keptAsItWas = true;
        return 0;
    }
    if (const int error = copy(maxBytes); error != 0) return error;
    if (m_knownSame) {
        // The source's digest is that of the kept file, still as it was.
        const auto it = g_staged.find(m_kept);
        if (it != g_staged.end() && regularFileIdentity(m_kept) == it->second.keptWas) {
            ZELVO_LOG_LIMITED(spdlog::level::info, "Import duplicate files: {} holds them already", nameOf(m_kept));
            record(true);
            m_keptAsItWas = true;
            return 0;
        }
        m_knownSame = false;
        if (const int error = copy(maxBytes); error != 0) return error;
    }
    // Compared whole only when nothing cheaper tells them apart (nothing
    // staged yet, another size, other last bytes).
    if (!tailsDiffer(m_arriving, m_kept) && files.compareFiles(m_arriving, m_kept)) {
        discard();
        ZELVO_LOG_LIMITED(spdlog::level::info, "Import duplicate files");
        record(true);
        m_keptAsItWas = true;
        return 0;
    }
    errno = 0;
    if (!zelvo::renameDurably(m_arriving, m_kept)) {
        const int error = errno != 0 ? errno : EIO;
        discard();
        ZELVO_LOG_LIMITED(spdlog::level::err, "DCopyFile failed! {} not replaced", m_kept);
        g_staged.erase(m_kept);
        return error;
    }
    m_arriving.clear();
    record(false);
    return 0;
}
