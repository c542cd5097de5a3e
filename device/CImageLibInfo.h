#pragma once
// The service's picture of the image library that a separate application
// manages: directories and capacity, one record per image, usage entries, the
// request/answer counters of the link, the state of a host file import, the
// image being read, export result and the id remapping of a library import.
// Lives inside CBasicData. Guarded by the model mutex, except the two link
// counters, which are atomic (requests and answers are counted on different
// threads). Setters return 1 when they changed something.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "device/RequesterLink.h"

#pragma pack(push, 1)
struct tagSImageLibImageRecord {
    uint32_t imageId;
    uint8_t imageType;
    uint8_t flags;  // bit 0 in use
    uint16_t width;
    uint16_t height;
    uint32_t size;
    uint8_t bitDepth;
    uint8_t colorSpace;
    uint8_t colorGamut;
    uint8_t remark[32];
    uint8_t showName[32];
};
static_assert(sizeof(tagSImageLibImageRecord) == 81);
#pragma pack(pop)

struct SImageLibImageInfo {
    tagSImageLibImageRecord record{};
    std::string fileName;
    std::string thumbnail[3];  // kind 0 (any other than 1 and 2), kind 1, kind 2
};

struct SImageLibBaseInfo {
    std::string originImageDirPath;
    std::string thumbnailImageDirPath;
    uint64_t totalStorageCapacity = 0;
    uint64_t usedStorageCapacity = 0;
    uint16_t originImageCount = 0;
};

struct SImageLibUsageInfo {
    uint32_t imageId = 0;
    std::string usage;
    uint32_t usageKey = 0;
    friend bool operator<(const SImageLibUsageInfo& a, const SImageLibUsageInfo& b) {
        if (a.imageId != b.imageId) return a.imageId < b.imageId;
        if (a.usage != b.usage) return a.usage < b.usage;
        return a.usageKey < b.usageKey;
    }
};

struct SImageLibImportIdMap {
    uint32_t operationResult = 0;
    uint32_t backupType = 0;  // the state; 255 after a reset
    std::vector<std::pair<uint32_t, uint32_t>> pairs;  // (old id, new id)
};

class CImageLibInfo {
public:
    static constexpr uint64_t kDefaultTotalCapacity = 1073741824ull;  // 1 GiB
    // Where an import is written while the application has named no folder.
    static constexpr const char* kDefaultImportDir = "/data/local/imageLibrary";
    // An import holds the library's other commands off for 30,000 µs after
    // its notice (they are answered busy); after that they go on beside it.
    static constexpr int64_t kImportWindowUs = 30000;
    // An import that has received nothing for 30 s has stalled and is ended,
    // so no host's record reads "running" for good.
    static constexpr int64_t kImportStallMs = 30000;
    // Nor does a host that sends a piece now and then hold the library for
    // longer than its file takes at a floor rate: whatever comes in, an
    // import still receiving ends by its notice + kImportLeewayMs (two
    // stall times) + its length at kImportFloorBytesPerSecond.
    static constexpr int64_t kImportLeewayMs = 2 * kImportStallMs;
    static constexpr uint64_t kImportFloorBytesPerSecond = 256 * 1024;

    CImageLibInfo() { initImageLibInfo(); }
    CImageLibInfo(const CImageLibInfo&) = delete;
    CImageLibInfo& operator=(const CImageLibInfo&) = delete;
    ~CImageLibInfo() { destroyImageLibInfo(); }

    void initImageLibInfo();
    void resetImageLibInfo();
    void destroyImageLibInfo();
    // Deliberately copies nothing: the live library state survives a
    // parameter load.
    static void copyImageLibInfo(CImageLibInfo& dst, const CImageLibInfo& src) {}

    int setImageLibBaseInfo(const SImageLibBaseInfo& info);
    int addImageLibImageInfo(uint32_t id, const SImageLibImageInfo& info);
    int deleteImageLibImageInfo(uint32_t id);
    int setImageLibThumbnailName(uint32_t id, uint8_t kind, const std::string& name);
    // A picture uploaded again under its name keeps its id, and its record
    // stays whole until the application has told the new one: a record
    // begun here is overwritten by the next record answer for its id (its
    // thumbnail names kept) and its names by the next thumbnail answer (all
    // of them at once), so a reader finds the old picture's thumbnails until
    // the new ones are named, never none. Nothing for an id without a record.
    void beginImageLibImageReplace(uint32_t id);
    // The answers are in (or will not come): a record begun that no record
    // answer brought again goes, as the application no longer has it; one
    // whose thumbnails were not named again keeps none of the old picture's.
    void endImageLibImageReplaces();
    int setImageLibImageRemark(uint32_t id, const uint8_t* bytes, size_t length);
    int setImageLibImageName(uint32_t id, const uint8_t* bytes, size_t length);
    int setImageLibImageUsedFlag(uint32_t id, uint8_t flag);
    bool addImageLibUsageInfo(const SImageLibUsageInfo& entry);
    std::vector<uint32_t> getImageLibImageIds() const;
    int getImageLibImageInfo(uint32_t id, SImageLibImageInfo& out) const;
    std::string getImageLibThumbnailName(uint32_t id, uint8_t kind) const;
    std::string getImageLibImageFileName(uint32_t id) const;
    bool isImageLibImageExist(uint32_t id) const { return m_images.count(id) != 0; }
    int getImageLibStorageCapacity(uint64_t& total, uint64_t& used) const;
    bool isImageLibStorageFull(uint64_t size) const;
    int setImageLibReady(uint32_t ready);
    bool isImageLibReady() const { return m_ready != 0; }
    int setImageLibUpdating(uint32_t updating);
    bool isImageLibUpdating() const { return m_updating != 0; }
    int addImageLibImageId(uint32_t id);
    int setImageLibImageIdList(const std::vector<uint32_t>& ids);
    // The ids of the last library answer (and of images added since), in order.
    const std::vector<uint32_t>& getImageLibImageIdList() const { return m_imageIds; }
    uint16_t getImageLibImageCount() const { return m_imageCount; }
    const std::set<SImageLibUsageInfo>& getImageLibUsageInfos() const { return m_usage; }

    int increaseImageLibRequestCount();
    int increaseImageLibAnswerCount();
    bool isImageLibAnswerReceived() const { return m_requestCount.load() == m_answerCount.load(); }
    uint8_t getImageLibAnswerCount() const { return m_answerCount.load(); }
    int resetImageLibRequestCounters();

    // Host import of a file into the library. The data goes straight to a
    // temporary file in the library's folder (kImportFileName), never to a
    // buffer the host's length decides: a length above the largest picture
    // (kMaxImportFileLength) or the library's free capacity is refused (0).
    static constexpr uint32_t kMaxImportFileLength = 64u << 20;
    static constexpr const char* kImportFileName = ".host-import.part";
    int startImageLibImport(uint8_t fileType, uint32_t length, const std::string& name);
    // Removes the import file a killed run left in the library folder `dir`
    // (a device path as the application names it).
    static void removeInterruptedImport(const std::string& dir);
    int writeImageLibImportData(const uint8_t* bytes, uint32_t length, uint32_t offset);
    uint32_t getImageLibImportFileLength() const { return m_importFileLength; }
    // The temporary file of the import under way; empty while none runs.
    const std::string& getImageLibImportFilePath() const { return m_importPath; }
    // Bytes up to the furthest one written so far.
    uint64_t getImageLibImportReceived() const { return m_importReceived; }
    const std::string& getImageLibImportFileName() const { return m_importFileName; }
    uint8_t getImageLibImportFileType() const { return m_importFileType; }
    int setImageLibImporting(uint32_t importing);
    bool isImageLibImporting() const { return m_importing != 0; }
    // The host whose notice started the import: only its pieces go in.
    struct SImportOwner {
        int32_t channelType = 0;
        tagSRequesterLink link;
        uint64_t tcpConnection = 0;  // its TCP connection; 0 for a UDP host
        tagSFileProgressTicket progress;  // the upload's file-progress record (not compared)
        std::string address;  // its dotted IPv4 address; empty when not known (not compared)
        bool operator==(const SImportOwner& other) const;
    };
    void setImageLibImportOwner(const SImportOwner& owner) { m_importOwner = owner; }
    const SImportOwner& getImageLibImportOwner() const { return m_importOwner; }

    // Turns between uploading hosts. A host whose notice is answered busy
    // while another host's upload runs, or another host's turn is kept,
    // waits in a line in the order of its first refusal; it keeps its place
    // while it asks again within kImportTurnMs, and loses it when it does
    // not (a made-up UDP address that asked once), when its connection ends
    // or when its turn passes. When an upload ends, in whatever way, the
    // host at the front of the line has a turn of kImportTurnMs: every other
    // notice, the ended upload's own host's too (it goes to the back), is
    // answered busy meanwhile. A turn not taken in that time passes to the
    // next host in the line. With nobody in the line a host uploads picture
    // after picture as it likes. The line holds kImportWaitPlaces hosts,
    // kImportWaitPlacesPerAddress of one address; when it is full, a host of
    // a TCP connection (whose address is its own) takes the place of the
    // last one asking by UDP, which cannot show its address is its own.
    static constexpr int64_t kImportTurnMs = 3000;
    static constexpr size_t kImportWaitPlaces = 128;
    static constexpr size_t kImportWaitPlacesPerAddress = 4;
    // While a host waits, an upload that has received nothing (since its
    // notice or its last piece) for kImportTurnMs is ended as a stalled one.
    static constexpr int64_t kImportQuietWhileWaitedMs = kImportTurnMs;
    // `host`'s notice was answered busy while another host's upload ran or
    // its turn was kept: it joins the line or keeps its place.
    void noteImportWaiter(const SImportOwner& host);
    // Whether `host` may start an upload now: nobody waits, or it is the
    // host whose turn it is (a turn whose time passed goes on here).
    bool mayStartImport(const SImportOwner& host);
    // `host`'s upload starts: its turn, if it had one, is taken.
    void takeImportTurn(const SImportOwner& host);
    // The TCP connection `tcpConnection` ended: its hosts wait no more.
    void dropImportWaiter(uint64_t tcpConnection);
    // Whether a host of a TCP connection waits.
    bool hasTcpImportWaiters() const;
    // A piece came in: the import is alive.
    void touchImageLibImport();
    // Its last piece is in: from here the jobs own the import and end it.
    void setImageLibImportFinishing() { m_importFinishing = true; }
    bool isImageLibImportFinishing() const { return m_importing != 0 && m_importFinishing; }
    // Importing, and no more than kImportWindowUs since its notice.
    bool isImageLibImportWindowOpen() const;
    // Milliseconds since the import last received something (its notice or
    // a piece); 0 while none is being received.
    int64_t getImageLibImportIdleMs() const;
    // Milliseconds until the import still receiving stalls or runs out of
    // its time (sooner while a host waits); 0 while none is being received.
    int64_t getImageLibImportMsLeft() const;
    // When the time the import's size allows began: its notice, or the
    // first notice of the uploads it replaced (see keepImportTimeFrom).
    int64_t getImageLibImportTimeFromNs() const { return m_importTimeFromNs; }
    // The import goes on with the time of the one it replaced, begun at
    // `fromNs`: a host's notice after notice never gives it new time.
    void keepImportTimeFrom(int64_t fromNs) { m_importTimeFromNs = std::min(m_importTimeFromNs, fromNs); }
    // An import still receiving that has received nothing for
    // kImportStallMs (or kImportQuietWhileWaitedMs while a host waits), or is
    // past its time: importing = 0 and its file removed; 1 when it stalled,
    // 2 when its time ran out, 3 when it was quiet while a host waited, 0
    // otherwise.
    int checkImageLibImportTimeout();
    int freeImageLibImportBuffer();
    void setImageLibImportedImageId(const std::string& name, uint32_t id) { m_importedIds[name] = id; }
    uint32_t getImageLibImportedImageId(const std::string& name) const;

    // Thumbnail reads under way, counted on their picture from the block
    // read that posts them to their end: a picture a read waits for is kept.
    void beginImageLibRead(uint32_t id) { ++m_readsOf[id]; }
    void endImageLibRead(uint32_t id);
    bool isImageLibImageReading(uint32_t id) const { return m_readsOf.count(id) != 0; }
    bool isImageLibReading() const { return !m_readsOf.empty(); }
    void setImageLibExportFilePath(const std::string& path) { m_exportFilePath = path; }
    void clearImageLibExportFilePath() { m_exportFilePath.clear(); }
    const std::string& getImageLibExportFilePath() const { return m_exportFilePath; }
    void setImageLibExportResult(uint32_t value) { m_exportResult = value; }
    uint32_t getImageLibExportResult() const { return m_exportResult; }
    void resetImageLibImportIdMap();
    SImageLibImportIdMap& getImageLibImportIdMap() { return m_importIdMap; }
    void setImageLibImportIdMap(const SImageLibImportIdMap& map) { m_importIdMap = map; }

    const std::string& getOriginImageDirPath() const { return m_originImageDirPath; }
    const std::string& getThumbnailImageDirPath() const { return m_thumbnailImageDirPath; }

private:
    // Closes and removes the import's temporary file.
    void releaseImportBuffer();
    // The upload ended: the host at the front of the line has its turn.
    void beginImportTurn();
    // Drops the hosts that stopped asking and a turn whose time passed, and
    // gives the next host in the line its turn while no upload runs.
    void settleImportLine(int64_t now);
    // Whether a host in the line still asks (the one with the turn does).
    bool hasImportWaiter(int64_t now) const;
    SImageLibImageInfo* findImage(uint32_t id);
    const SImageLibImageInfo* findImage(uint32_t id) const;

    std::string m_exportFilePath;
    std::string m_originImageDirPath;
    std::string m_thumbnailImageDirPath;
    uint64_t m_totalStorageCapacity = 0;
    uint64_t m_usedStorageCapacity = 0;
    uint16_t m_imageCount = 0;
    std::map<uint32_t, SImageLibImageInfo> m_images;
    // Records being replaced (beginImageLibImageReplace): what came again.
    static constexpr uint8_t kRecordRenewed = 1;
    static constexpr uint8_t kThumbnailsRenewed = 2;
    std::map<uint32_t, uint8_t> m_replacing;
    std::set<SImageLibUsageInfo> m_usage;
    SImageLibImportIdMap m_importIdMap;
    uint32_t m_ready = 0;
    uint32_t m_updating = 0;
    std::atomic<uint8_t> m_requestCount{0};
    std::atomic<uint8_t> m_answerCount{0};
    std::vector<uint32_t> m_imageIds;
    uint32_t m_importing = 0;
    uint8_t m_importFileType = 255;
    uint32_t m_importFileLength = 0;
    std::string m_importFileName;
    std::string m_importPath;
    int m_importFd = -1;
    uint64_t m_importReceived = 0;
    int64_t m_importStartNs = 0;    // its notice, on the model services' steady clock
    int64_t m_importTouchedNs = 0;  // its notice or its last piece
    int64_t m_importTimeFromNs = 0; // its time's start (getImageLibImportTimeFromNs)
    bool m_importFinishing = false;
    SImportOwner m_importOwner;
    struct SImportWaiter {
        SImportOwner host;
        int64_t askedNs = 0;  // it was last turned away
    };
    std::vector<SImportWaiter> m_importLine;  // in the order of first refusal
    int64_t m_turnFromNs = 0;  // the front's turn began; 0 while none is kept
    std::map<uint32_t, uint32_t> m_readsOf;  // picture id: its reads under way
    uint32_t m_exportResult = 0;  // 1 done, 255 running, other values failed
    std::unordered_map<std::string, uint32_t> m_importedIds;
};
