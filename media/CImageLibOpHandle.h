#pragma once
// An image-library operation to carry out (event type 11).
// Posted to the worker manager; its worker runs it on a pool thread. Every
// operation but the thumbnail read runs under one process-wide mutex, so the
// jobs that talk to the image-library application never interleave.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ApplicationParts.h"
#include "core/Backlog.h"
#include "core/CBaseEvent.h"
#include "core/CWorker.h"
#include "device/RequesterLink.h"

class CImageLibOpHandle : public CBaseEvent {
public:
    CImageLibOpHandle(std::string operation, std::vector<uint8_t> payload = {}, uint16_t requestSerial = 0,
                      tagSRequesterLink requester = {}, int32_t channelType = FrameChannelType_HTA_LAN);
    // By operation number; a number without a job only logs that nothing ran.
    CImageLibOpHandle(uint8_t fileOp, std::vector<uint8_t> payload = {}, uint16_t requestSerial = 0,
                      tagSRequesterLink requester = {}, int32_t channelType = FrameChannelType_HTA_LAN);

    // What a replaced picture is kept as, after its name, until its upload ends.
    static constexpr const char* kReplacedPictureSuffix = ".host-import.prev";
    static constexpr size_t kThumbnailHeader = 88;
    static constexpr size_t kThumbnailNameWidth = 64;
    static constexpr uint16_t kThumbnailBlock = 0x0CB1;
    // The record's length field has 16 bits: a larger thumbnail file cannot
    // be carried, and is neither read nor sent.
    static constexpr size_t kMaxThumbnailFile = 0xFFFF - kThumbnailHeader;  // 65,447 bytes

    // The job, on the calling (pool) thread.
    void run();

    // Queues the job on the worker pool; false (logged) when there is none.
    static bool post(const std::shared_ptr<CImageLibOpHandle>& job);
    // Queues a thumbnail read (operation 1) charged to the calling thread's
    // backlog sender by what it will read and answer (core/Backlog.h), so a
    // host flooding reads waits for its own. The caller holds the model lock.
    static bool postThumbnailRead(const std::shared_ptr<CImageLibOpHandle>& job);
    // What a thumbnail read of a `fileBytes` file holds until its answer is
    // handed on: the job, and the record in its frames when it can be sent.
    static size_t thumbnailReadCost(uint64_t fileBytes);
    // The library answer that a job may be waiting for was counted.
    static void notifyImageLibAnswer();
    // The operation number of a name ("updateImageLib" is 9); 0 for none.
    static uint8_t fileOpOf(const std::string& operation);

    // The thumbnail record: 88 bytes of header (marker, block code, lengths,
    // id, type, name cut to 64 bytes) and the file's bytes; empty for a file
    // past kMaxThumbnailFile.
    static std::vector<uint8_t> thumbnailRecord(uint32_t imageId, uint8_t type, const std::string& name,
                                                const std::vector<uint8_t>& file);
    // The record in block-read answer frames carrying `serial`.
    static std::vector<std::vector<uint8_t>> framingAnswer(const std::vector<uint8_t>& record, uint16_t serial);
    // Tests: the length of one waiting pass of the upload (100 ms).
    static void setImportPassForTesting(std::chrono::milliseconds pass);

    uint8_t m_fileOp;
    std::string m_operation;  // "addImage", "updateImageLibStorageCapacity", "updateImageLib", ...
    std::vector<uint8_t> m_payload;
    uint16_t m_requestSerial;
    tagSRequesterLink m_requester;
    int32_t m_channelType;
    // An upload's file-progress record, handed on from job to job.
    tagSFileProgressTicket m_progress;

private:
    // Sends a thumbnail to the requester (operation 1).
    void readFile();
    // Stores the uploaded file (operations 2 and 4); false when it was not written.
    bool writeFile();
    // Reports writeFile's check of the CRC-32 and hands the file on to addImage.
    void crcFile();
    // An upload replacing a picture keeps the old one aside until the
    // application took the new one, and puts it back when it did not.
    static void keepReplacedPicture(const std::string& path);
    static void settleReplacedPicture(bool added);
    // A service killed between an upload's swap and its end left the old
    // picture as "<name>.host-import.prev": put back where the upload never
    // took its place, removed where it did. At each library update (the
    // first of a run is the one that finds them), under the job mutex; the
    // picture this run's upload keeps is left to it.
    static void settleKilledSwaps(const std::string& directory);
    // Has the application add the stored file and reports the outcome.
    void addImage();
    void updateImageLibStorageCapacity();
    // Refreshes the mirror of the library from the application (operation 9).
    void updateImageLib();

    // Sets a half of the upload's progress and reports the blocks.
    void importProgress(bool transfer, uint8_t result, uint16_t progress, const std::vector<uint16_t>& codes);
    // Ends the import with `result` in the processing half.
    void endImport(uint8_t result);
    void uploadBlocks(const std::vector<uint16_t>& codes);

    // What writeFile found: the upload's CRC-32 (0 when not checked) and
    // whether it became the library's file.
    uint32_t m_computedCrc = 0;
    bool m_written = false;
    // A thumbnail read's share of the backlog, until its answer is handed on.
    zelvo::BacklogCharge m_charge;
    // The job belongs to the run of the service that made it.
    const uint64_t m_stopsSeen = serviceStopRequests();
};

class CImageLibWork : public CWorker {
public:
    void process(const std::shared_ptr<CBaseEvent>& event) override;
    bool match(const std::shared_ptr<CBaseEvent>& event) override;
};
