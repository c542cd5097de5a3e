/*
 * Keeps the record of the image library (pictures, usage, storage figures) and runs at most one
 * picture import at a time, written to a temporary file. An import goes from startImageLibImport
 * through writeImageLibImportData to releaseImportBuffer, which closes and removes the file;
 * checkImageLibImportTimeout ends one that stalls or takes too long. Hosts that have to wait stand
 * in m_importLine, and a nonzero m_turnFromNs means that its first host holds the turn to start.
 * The methods take no lock of their own, so callers must serialise access. Setters mostly return 1
 * when something was stored or changed and 0 otherwise.
 */
#include "device/CImageLibInfo.h"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>

#include "core/LogRateLimit.h"
#include "device/ModelServices.h"
#include "platform/DeviceRoot.h"

// The ready flag goes to 0 here, so capacity queries fail and isImageLibStorageFull answers true
// until setImageLibReady is called. Releasing the import also closes its descriptor and deletes
// its temporary file.
void CImageLibInfo::initImageLibInfo() {
    m_exportFilePath.clear();
    m_originImageDirPath.clear();
    m_thumbnailImageDirPath.clear();
    m_totalStorageCapacity = kDefaultTotalCapacity;
    m_usedStorageCapacity = 0;
    m_imageCount = 0;
    m_images.clear();
    m_replacing.clear();
    m_usage.clear();
    m_importIdMap = {};
    m_ready = 0;
    m_updating = 0;
    m_requestCount = 0;
    m_answerCount = 0;
    m_imageIds.clear();
    m_importing = 0;
    m_importFileType = 255;
    m_importFileLength = 0;
    m_importFileName.clear();
    releaseImportBuffer();
    m_importStartNs = 0;
    m_importTouchedNs = 0;
    m_importTimeFromNs = 0;
    m_importFinishing = false;
    m_importOwner = {};
    m_importLine.clear();
    m_turnFromNs = 0;
    m_readsOf.clear();
    m_exportResult = 0;
    m_importedIds.clear();
    m_importedIds.max_load_factor(1.0f);
}

// Forgets the contents but keeps the folders, the total capacity, the ready flag, and an import
// under way together with its waiting line.
void CImageLibInfo::resetImageLibInfo() {
    m_imageCount = 0;
    m_images.clear();
    m_replacing.clear();
    m_usage.clear();
    m_usedStorageCapacity = 0;
    m_importedIds.clear();
    m_updating = 0;
    m_requestCount = 0;
    m_answerCount = 0;
    m_imageIds.clear();
}

void CImageLibInfo::destroyImageLibInfo() {
    m_importedIds.clear();
    releaseImportBuffer();
    m_importFileName.clear();
    m_imageIds.clear();
    m_images.clear();
    m_usage.clear();
    m_importIdMap.pairs.clear();
}

SImageLibImageInfo* CImageLibInfo::findImage(uint32_t id) {
    auto it = m_images.find(id);
    return it == m_images.end() ? nullptr : &it->second;
}

const SImageLibImageInfo* CImageLibInfo::findImage(uint32_t id) const {
    auto it = m_images.find(id);
    return it == m_images.end() ? nullptr : &it->second;
}

int CImageLibInfo::setImageLibBaseInfo(const SImageLibBaseInfo& info) {
    // The folder is known only once the application names it: an import a
    // killed run left there goes then, while none of this run is open.
    if (info.originImageDirPath != m_originImageDirPath && !info.originImageDirPath.empty() && m_importFd < 0)
        removeInterruptedImport(info.originImageDirPath);
    m_originImageDirPath = info.originImageDirPath;
    m_thumbnailImageDirPath = info.thumbnailImageDirPath;
    m_totalStorageCapacity = info.totalStorageCapacity;
    m_usedStorageCapacity = info.usedStorageCapacity;
    // This count comes from the caller, not from m_images, so the two can differ until the records
    // have been added. getImageLibImageIds relies on that difference.
    m_imageCount = info.originImageCount;
    if (m_imageCount == 0) m_images.clear();
    return 1;
}

// emplace leaves an existing record alone, so a known id is refused with 0 unless
// beginImageLibImageReplace marked it first. The mark is updated before the early returns, because
// endImageLibImageReplaces erases a marked picture whose record was not renewed.
int CImageLibInfo::addImageLibImageInfo(uint32_t id, const SImageLibImageInfo& info) {
    const auto [it, inserted] = m_images.emplace(id, info);
    m_imageCount = static_cast<uint16_t>(m_images.size());
    const auto replacing = m_replacing.find(id);
    if (replacing != m_replacing.end()) replacing->second |= kRecordRenewed;
    if (inserted) return 1;
    if (replacing == m_replacing.end()) return 0;
    SImageLibImageInfo renewed = info;
    if (!(replacing->second & kThumbnailsRenewed))
        std::copy(std::begin(it->second.thumbnail), std::end(it->second.thumbnail), std::begin(renewed.thumbnail));
    it->second = std::move(renewed);
    return 1;
}

int CImageLibInfo::deleteImageLibImageInfo(uint32_t id) {
    const bool erased = m_images.erase(id) != 0;
    // The mark has to go with the picture. Otherwise a picture added later under the same id would
    // count as a replacement, and endImageLibImageReplaces could clear its thumbnail names.
    m_replacing.erase(id);
    m_imageCount = static_cast<uint16_t>(m_images.size());
    return erased ? 1 : 0;
}

// Starts with neither renewed bit set. An unknown id needs no mark, since addImageLibImageInfo
// simply inserts it. Marking an id again discards the progress noted so far.
void CImageLibInfo::beginImageLibImageReplace(uint32_t id) {
    if (m_images.count(id)) m_replacing[id] = 0;
}

// Settles the marked pictures once the answers are in: one without a new record is removed, and
// one with a new record but no new thumbnail names loses its old names, which belonged to the
// former picture. The loop changes m_images only, so the iteration over m_replacing stays valid.
void CImageLibInfo::endImageLibImageReplaces() {
    for (const auto& [id, renewed] : m_replacing) {
        if (!(renewed & kRecordRenewed)) {
            m_images.erase(id);
            continue;
        }
        if (renewed & kThumbnailsRenewed) continue;
        if (SImageLibImageInfo* img = findImage(id))
            for (std::string& name : img->thumbnail) name.clear();
    }
    m_replacing.clear();
    m_imageCount = static_cast<uint16_t>(m_images.size());
}

// Kinds 1 and 2 have their own slots and any other value falls back to slot 0, so an unexpected
// kind such as 7 cannot index past the array.
static size_t thumbnailSlot(uint8_t kind) { return (kind == 1 || kind == 2) ? kind : 0; }

int CImageLibInfo::setImageLibThumbnailName(uint32_t id, uint8_t kind, const std::string& name) {
    SImageLibImageInfo* img = findImage(id);
    if (!img) return 0;
    // The first name for a picture being replaced puts the old ones away:
    // the answer names the new picture's thumbnails, all in one reply.
    const auto replacing = m_replacing.find(id);
    if (replacing != m_replacing.end() && !(replacing->second & kThumbnailsRenewed)) {
        for (std::string& old : img->thumbnail) old.clear();
        // Set at the first name, so that the second and third names of the same answer do not
        // clear the ones just stored.
        replacing->second |= kThumbnailsRenewed;
    }
    img->thumbnail[thumbnailSlot(kind)] = name;
    return 1;
}

int CImageLibInfo::setImageLibImageRemark(uint32_t id, const uint8_t* bytes, size_t length) {
    SImageLibImageInfo* img = findImage(id);
    if (!img || !bytes) return 0;
    // The field has a fixed size: longer input is cut to it, so the copy cannot run into the
    // fields behind.
    std::memcpy(img->record.remark, bytes, std::min<size_t>(length, sizeof(img->record.remark)));
    return 1;
}

int CImageLibInfo::setImageLibImageName(uint32_t id, const uint8_t* bytes, size_t length) {
    SImageLibImageInfo* img = findImage(id);
    if (!img || !bytes) return 0;
    std::memcpy(img->record.showName, bytes, std::min<size_t>(length, sizeof(img->record.showName)));
    return 1;
}

// Only bit 0 changes, and 1 is returned only if that altered the byte. With flags 6, a flag of 5
// gives 7 and returns 1; the same call again returns 0.
int CImageLibInfo::setImageLibImageUsedFlag(uint32_t id, uint8_t flag) {
    SImageLibImageInfo* img = findImage(id);
    if (!img) return 0;
    const uint8_t next = static_cast<uint8_t>(flag ? (img->record.flags | 1) : (img->record.flags & ~1));
    if (next == img->record.flags) return 0;
    img->record.flags = next;
    return 1;
}

// The set refuses duplicates, so false means that an equal entry was already there.
bool CImageLibInfo::addImageLibUsageInfo(const SImageLibUsageInfo& entry) { return m_usage.insert(entry).second; }

std::vector<uint32_t> CImageLibInfo::getImageLibImageIds() const {
    std::vector<uint32_t> ids;
    // While the announced count and the stored records disagree the list is incomplete, and the
    // caller gets an empty list rather than a partial one.
    if (m_imageCount == 0 || m_imageCount != m_images.size()) return ids;
    for (const auto& [id, info] : m_images) ids.push_back(id);
    return ids;
}

int CImageLibInfo::getImageLibImageInfo(uint32_t id, SImageLibImageInfo& out) const {
    const SImageLibImageInfo* img = findImage(id);
    if (!img) return 0;
    out = *img;
    return 1;
}

std::string CImageLibInfo::getImageLibThumbnailName(uint32_t id, uint8_t kind) const {
    const SImageLibImageInfo* img = findImage(id);
    return img ? img->thumbnail[thumbnailSlot(kind)] : std::string();
}

std::string CImageLibInfo::getImageLibImageFileName(uint32_t id) const {
    const SImageLibImageInfo* img = findImage(id);
    return img ? img->fileName : std::string();
}

// On 0 both outputs are left as they were, so the caller must check the result before using them.
int CImageLibInfo::getImageLibStorageCapacity(uint64_t& total, uint64_t& used) const {
    if (!isImageLibReady()) return 0;
    total = m_totalStorageCapacity;
    used = m_usedStorageCapacity;
    return 1;
}

// A library that is not ready counts as full. A size that would fill the library exactly is
// refused too: with total 100 and used 60, size 40 gives 60 >= 60 and is full, while size 39 gives
// 60 >= 61 and fits. The first comparison also keeps total - size from going below zero.
bool CImageLibInfo::isImageLibStorageFull(uint64_t size) const {
    if (!isImageLibReady()) return true;
    // Formed so that a huge size cannot wrap around.
    return size >= m_totalStorageCapacity || m_usedStorageCapacity >= m_totalStorageCapacity - size;
}

int CImageLibInfo::setImageLibReady(uint32_t ready) {
    if (m_ready == ready) return 0;
    m_ready = ready;
    return 1;
}

int CImageLibInfo::setImageLibUpdating(uint32_t updating) {
    if (m_updating == updating) return 0;
    m_updating = updating;
    return 1;
}

int CImageLibInfo::addImageLibImageId(uint32_t id) {
    // An id the library gives again (a picture replaced under its name) is listed once.
    if (std::find(m_imageIds.begin(), m_imageIds.end(), id) == m_imageIds.end()) m_imageIds.push_back(id);
    return 1;
}

// Takes the list as given, without the duplicate check of addImageLibImageId.
int CImageLibInfo::setImageLibImageIdList(const std::vector<uint32_t>& ids) {
    m_imageIds = ids;
    return 1;
}

int CImageLibInfo::increaseImageLibRequestCount() {
    m_requestCount.fetch_add(1);
    return 1;
}

int CImageLibInfo::increaseImageLibAnswerCount() {
    m_answerCount.fetch_add(1);
    return 1;
}

int CImageLibInfo::resetImageLibRequestCounters() {
    m_requestCount = 0;
    m_answerCount = 0;
    m_imageIds.clear();
    return 1;
}

int CImageLibInfo::startImageLibImport(uint8_t fileType, uint32_t length, const std::string& name) {
    // Any earlier import file is dropped before the checks, so after a refused start no file is
    // open and writeImageLibImportData returns 0.
    releaseImportBuffer();
    m_importFileLength = 0;
    const uint64_t free =
        m_totalStorageCapacity > m_usedStorageCapacity ? m_totalStorageCapacity - m_usedStorageCapacity : 0;
    // The free figure above is held at 0 when use exceeds the total; an unsigned subtraction would
    // wrap and let any length through here.
    if (length > free || length > kMaxImportFileLength) {
        ZELVO_LOG_LIMITED(spdlog::level::err,
                          "{}: import of {} bytes exceeds the library's free capacity {} or the largest picture of {}",
                          "startImageLibImport", length, free, kMaxImportFileLength);
        return 0;
    }
    // The library's folder as the application named it, else the service's own.
    const std::string dir =
        platform::devicePath(m_originImageDirPath.empty() ? kDefaultImportDir : m_originImageDirPath);
    std::error_code ec;
    // A failure is not examined here, because the open below then fails and reports it.
    std::filesystem::create_directories(dir, ec);
    const std::string path = dir + "/" + kImportFileName;
    // The name is the same for each import, so O_TRUNC empties a leftover file. O_NOFOLLOW makes
    // the open fail if a symbolic link stands at that name, instead of writing to its target.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} cannot be made: {}", "startImageLibImport", path,
                          std::strerror(errno));
        return 0;
    }
    m_importFd = fd;
    m_importPath = path;
    m_importReceived = 0;
    m_importFileType = fileType;
    m_importFileName = name;
    m_importFileLength = length;
    // The three times start equal but serve different limits: the start for the import window, the
    // touched time for stalls, and the third for the whole time allowed.
    m_importStartNs = modelServices().steadyNanos();
    m_importTouchedNs = m_importStartNs;
    m_importTimeFromNs = m_importStartNs;
    m_importFinishing = false;
    return 1;
}

void CImageLibInfo::removeInterruptedImport(const std::string& dir) {
    const std::string path = platform::devicePath(dir) + "/" + kImportFileName;
    struct stat st {};
    // lstat looks at the entry itself, so a link or a folder of that name is left in place.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    spdlog::warn("removeInterruptedImport: {} of an import left under way removed", path);
    ::unlink(path.c_str());
}

int CImageLibInfo::writeImageLibImportData(const uint8_t* bytes, uint32_t length, uint32_t offset) {
    if (m_importFd < 0 || !bytes) return 0;
    // Summed in 64 bits: offset 4294967295 with length 2 would wrap to 1 in 32 bits and pass the
    // check against the announced length.
    const uint64_t end = uint64_t(offset) + length;
    if (end > m_importFileLength) return 0;
    for (uint32_t done = 0; done < length;) {
        // pwrite may store fewer bytes than asked, so the loop goes on from done. The explicit
        // offset lets blocks arrive in any order.
        const ssize_t n = ::pwrite(m_importFd, bytes + done, length - done, off_t(offset) + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} bytes at {} not written to {}: {}",
                              "writeImageLibImportData", length, offset,
                              m_importPath, std::strerror(errno));
            return 0;
        }
        done += static_cast<uint32_t>(n);
    }
    // Holds the furthest end written, not a sum, so a block sent twice does not count twice.
    m_importReceived = std::max(m_importReceived, end);
    return 1;
}

// May be called repeatedly: the descriptor and the path are reset, so a second call does nothing.
// The file is deleted here, so whatever is to be kept must be taken from it beforehand.
void CImageLibInfo::releaseImportBuffer() {
    if (m_importFd >= 0) ::close(m_importFd);
    m_importFd = -1;
    if (!m_importPath.empty()) ::unlink(m_importPath.c_str());
    m_importPath.clear();
    m_importReceived = 0;
}

int CImageLibInfo::setImageLibImporting(uint32_t importing) {
    if (m_importing == importing) return 0;
    m_importing = importing;
    // Must follow the assignment above, since settleImportLine hands out a turn only while no
    // import is running.
    if (!importing) beginImportTurn();
    return 1;
}

namespace {
constexpr int64_t kTurnNs = CImageLibInfo::kImportTurnMs * 1000000;
}

// Brings the line up to date in a fixed order: a lapsed turn ends, silent hosts leave, then the
// first remaining host gets the turn if no import is running. That way a turn does not go to a
// host that has stopped asking. A nonzero m_turnFromNs requires a nonempty line, as the first
// erase relies on it.
void CImageLibInfo::settleImportLine(int64_t now) {
    // A turn not taken in its time passes: its host leaves the line.
    if (m_turnFromNs != 0 && now - m_turnFromNs > kTurnNs) {
        m_importLine.erase(m_importLine.begin());
        m_turnFromNs = 0;
    }
    // Hosts that stopped asking leave it; the host whose turn it is keeps
    // the turn for its whole time.
    const auto from = m_importLine.begin() + (m_turnFromNs != 0 ? 1 : 0);
    m_importLine.erase(std::remove_if(from, m_importLine.end(),
                                      [now](const SImportWaiter& w) { return now - w.askedNs > kTurnNs; }),
                       m_importLine.end());
    if (!m_importing && m_turnFromNs == 0 && !m_importLine.empty()) m_turnFromNs = now;
}

// Being const, it cannot settle the line, so it judges each host's age itself and ignores those
// that have stopped asking.
bool CImageLibInfo::hasImportWaiter(int64_t now) const {
    if (m_turnFromNs != 0) return true;
    return std::any_of(m_importLine.begin(), m_importLine.end(),
                       [now](const SImportWaiter& w) { return now - w.askedNs <= kTurnNs; });
}

void CImageLibInfo::beginImportTurn() {
    m_turnFromNs = 0;
    settleImportLine(modelServices().steadyNanos());
}

void CImageLibInfo::noteImportWaiter(const SImportOwner& host) {
    const int64_t now = modelServices().steadyNanos();
    settleImportLine(now);
    const auto same = [&](const SImportWaiter& w) { return w.host == host; };
    if (const auto it = std::find_if(m_importLine.begin(), m_importLine.end(), same); it != m_importLine.end()) {
        // Asking again keeps the host's place and only renews its time.
        it->askedNs = now;
        return;
    }
    const auto ofAddress = std::count_if(m_importLine.begin(), m_importLine.end(),
                                         [&](const SImportWaiter& w) { return w.host.address == host.address; });
    if (static_cast<size_t>(ofAddress) >= kImportWaitPlacesPerAddress) return;
    if (m_importLine.size() >= kImportWaitPlaces) {
        // A UDP sender's address may be made up: a TCP host takes the place
        // of the last of them (not one whose turn it is).
        if (host.tcpConnection == 0) return;
        const auto first = m_importLine.begin() + (m_turnFromNs != 0 ? 1 : 0);
        auto udp = std::find_if(m_importLine.rbegin(), std::make_reverse_iterator(first),
                                [](const SImportWaiter& w) { return w.host.tcpConnection == 0; });
        if (udp == std::make_reverse_iterator(first)) return;
        // A reverse iterator's base() points one element further on, hence the std::next: for a
        // match at index 1, udp.base() is index 2 and std::next(udp).base() is index 1.
        m_importLine.erase(std::next(udp).base());
    }
    m_importLine.push_back({host, now});
    // Gives the turn at once if the line was empty and no import is running.
    settleImportLine(now);
}

// With hosts waiting, only the first in line may start, even if its turn has not begun. Settling
// first keeps a host that has gone away from blocking the others.
bool CImageLibInfo::mayStartImport(const SImportOwner& host) {
    if (m_importLine.empty()) return true;
    settleImportLine(modelServices().steadyNanos());
    return m_importLine.empty() || m_importLine.front().host == host;
}

void CImageLibInfo::takeImportTurn(const SImportOwner& host) {
    std::erase_if(m_importLine, [&](const SImportWaiter& w) { return w.host == host; });
    m_turnFromNs = 0;
}

void CImageLibInfo::dropImportWaiter(uint64_t tcpConnection) {
    // Hosts without a TCP connection carry 0 here, so going on would remove all of them from the
    // line.
    if (tcpConnection == 0) return;
    const auto ofConnection = [&](const SImportWaiter& w) { return w.host.tcpConnection == tcpConnection; };
    // Its turn, if it had one, passes to the next host in the line.
    if (m_turnFromNs != 0 && !m_importLine.empty() && ofConnection(m_importLine.front())) m_turnFromNs = 0;
    std::erase_if(m_importLine, ofConnection);
    settleImportLine(modelServices().steadyNanos());
}

bool CImageLibInfo::hasTcpImportWaiters() const {
    return std::any_of(m_importLine.begin(), m_importLine.end(),
                       [](const SImportWaiter& w) { return w.host.tcpConnection != 0; });
}

// The peer is compared over its full size, so unused bytes in it must match as well. The address
// and tcpConnection fields take no part.
bool CImageLibInfo::SImportOwner::operator==(const SImportOwner& other) const {
    return channelType == other.channelType && link.descriptor == other.link.descriptor &&
           std::memcmp(link.peer, other.link.peer, sizeof link.peer) == 0;
}

void CImageLibInfo::touchImageLibImport() { m_importTouchedNs = modelServices().steadyNanos(); }

// Counted from the start of the import; touchImageLibImport does not extend it.
bool CImageLibInfo::isImageLibImportWindowOpen() const {
    return m_importing && modelServices().steadyNanos() - m_importStartNs <= kImportWindowUs * 1000;
}

int64_t CImageLibInfo::getImageLibImportIdleMs() const {
    if (!m_importing || m_importFinishing) return 0;
    return std::max<int64_t>(0, (modelServices().steadyNanos() - m_importTouchedNs) / 1000000);
}

namespace {

// The whole time an import of `length` bytes may take, in nanoseconds.
int64_t importTimeNs(uint32_t length) {
    // Widened before multiplying: 5000000 bytes times 1000 is 5000000000, more than 32 bits hold.
    const uint64_t ms =
        CImageLibInfo::kImportLeewayMs + uint64_t{length} * 1000 / CImageLibInfo::kImportFloorBytesPerSecond;
    return static_cast<int64_t>(ms) * 1000000;
}

}  // namespace

// Takes the earliest of the limits that checkImageLibImportTimeout applies. Rounding down means 0
// can appear up to a millisecond before that check ends the import; 0 also stands for no import or
// one that is finishing.
int64_t CImageLibInfo::getImageLibImportMsLeft() const {
    if (!m_importing || m_importFinishing) return 0;
    const int64_t now = modelServices().steadyNanos();
    int64_t end =
        std::min(m_importTouchedNs + kImportStallMs * 1000000, m_importTimeFromNs + importTimeNs(m_importFileLength));
    if (hasImportWaiter(now)) end = std::min(end, m_importTouchedNs + kImportQuietWhileWaitedMs * 1000000);
    const int64_t left = end - now;
    return std::max<int64_t>(0, left / 1000000);
}

// Returns why the import was ended: 1 for no data within the stall time, 2 for the whole time used
// up, 3 for a shorter silence while another host waits. The first that applies wins. An import
// that is finishing is not timed.
int CImageLibInfo::checkImageLibImportTimeout() {
    if (!m_importing || m_importFinishing) return 0;
    const int64_t now = modelServices().steadyNanos();
    int ended = 0;
    if (now - m_importTouchedNs > kImportStallMs * 1000000)
        ended = 1;
    else if (now - m_importTimeFromNs > importTimeNs(m_importFileLength))
        ended = 2;
    else if (now - m_importTouchedNs > kImportQuietWhileWaitedMs * 1000000 && hasImportWaiter(now))
        ended = 3;
    if (ended == 0) return 0;
    // Cleared before the turn is passed on, or the next host would not get it.
    m_importing = 0;
    beginImportTurn();
    releaseImportBuffer();
    return ended;
}

int CImageLibInfo::freeImageLibImportBuffer() {
    releaseImportBuffer();
    return 1;
}

// 0xFFFF stands for a name that has no imported picture.
uint32_t CImageLibInfo::getImageLibImportedImageId(const std::string& name) const {
    auto it = m_importedIds.find(name);
    return it == m_importedIds.end() ? 0xFFFF : it->second;
}

// The entry goes when its last read ends, so m_readsOf keeps no zero counts from here, and an end
// for an id without an entry is ignored.
void CImageLibInfo::endImageLibRead(uint32_t id) {
    auto it = m_readsOf.find(id);
    if (it != m_readsOf.end() && --it->second == 0) m_readsOf.erase(it);
}

void CImageLibInfo::resetImageLibImportIdMap() {
    m_importIdMap.operationResult = 0;
    m_importIdMap.backupType = 255;
    m_importIdMap.pairs.clear();
}
