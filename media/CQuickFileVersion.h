#pragma once
// One version of a quick file as read answers see it: the descriptor they
// read through, shared by every view taken before the next change of its
// bytes. Once a write replaced it (by rename) or a delete unlinked it, its
// bytes stay on disk for those answers only: lent room of the storage budget
// (storagebudget::lend), given back when the last answer lets go, or earlier
// when the budget needs the room. The version then ends: its descriptor
// closes, the answers reading it send no frame more, and one line is logged.
// Versions end least recently read first: a host that stopped reading loses
// its answer before a host that goes on reading.
//
// Thread-safety: any thread; reads and the end of one version are
// serialised by its own mutex, which is never held while calling out.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "datablocks/CascadePushes.h"

class CQuickFileVersion : public IFileReadSource, public std::enable_shared_from_this<CQuickFileVersion> {
public:
    // Takes `fd`, open on the version at `path` (named in the log).
    CQuickFileVersion(int fd, std::string path);
    ~CQuickFileVersion() override;
    CQuickFileVersion(const CQuickFileVersion&) = delete;
    CQuickFileVersion& operator=(const CQuickFileVersion&) = delete;

    bool readAt(uint64_t offset, uint8_t* out, size_t size) override;
    // Bytes in the version; -1 once it ended or when it cannot be examined.
    int64_t size();
    bool hasEnded() const { return m_ended.load(); }

    // The file's name no longer leads to this version: its `bytes` are lent
    // until the last holder lets go. False when the budget took the room
    // back at once (the version has ended: nobody reads it any more).
    bool leave(uint64_t bytes);
    // The change that made it leave failed: it is the file's version again
    // and lends nothing.
    void stay();

private:
    // Ends the version to give its room back (the lender, any thread).
    void end();
    bool lends();
    static void giveBackOldest();

    const std::string m_path;
    std::mutex m_mutex;
    int m_fd;                // -1 once ended
    uint64_t m_lent = 0;     // bytes lent while left
    std::atomic<bool> m_ended{false};
    std::atomic<int64_t> m_lastReadNs;  // steady clock
};
