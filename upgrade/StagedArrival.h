#pragma once
// One file on its way into a staged place (the firmware package, the
// front-panel logo), from whichever door brings it: a host's web folder or
// the U disk. The file is read once, into a temporary copy beside the kept
// one, and put in place only when its contents differ; a kept file with the
// same contents keeps its identity, so whatever was learnt by reading it
// (the package's CRC, its parse) still holds.
//
// Every door shares one record of what each kept file was staged from and
// what it was right after, keyed by the file's identity (device, inode,
// size, times), never its bytes: a source that is unchanged since it gave
// the kept file its contents, beside a kept file that is unchanged too, is
// neither copied nor compared again. A host repeating the import of a
// package of up to 2 GiB costs a few stats. The record also holds the digest
// (SHA-256) of the kept file's contents, taken from the bytes that were
// copied to make it: a source never seen before, of the kept file's size and
// last bytes, is read once to its digest, and one with the kept file's
// contents (the same package through another door) is not copied, nor is
// the kept file read to compare.
//
// One arrival at a time: an arrival holds the staging lock from its making
// to its end. Not for concurrent use of one arrival.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/FileIdentity.h"
#include "platform/OutsideFile.h"

class IUpgradeFileManager;

class CStagedArrival {
public:
    // `source` as the door opens it (no link on it is followed); `kept` the
    // staged file's path as the service opens it. `who` names the copy in
    // its log lines.
    CStagedArrival(platform::SOutsidePath source, std::string kept, const char* who);
    ~CStagedArrival();
    CStagedArrival(const CStagedArrival&) = delete;
    CStagedArrival& operator=(const CStagedArrival&) = delete;

    const std::string& kept() const { return m_kept; }
    // The kept file has the source's contents already, and neither changed
    // since that was learnt: nothing needs reading.
    bool unchanged() const;
    // The source read whole holds the kept file's contents (by digest),
    // learnt only when the kept file's digest is known and both agree in size
    // and last bytes.
    bool holdsKeptContents(uint64_t maxBytes);
    // Copies the source beside the kept file, unless unchanged(). 0, or the
    // copy's errno (logged with `who`).
    int copy(uint64_t maxBytes);
    // The kept file becomes the copy unless it has the same contents
    // (`files.compareFiles`); copies first when that was not done. 0, or an
    // errno: that of the copy, or of the rename (the kept file as it was).
    int putInPlace(const IUpgradeFileManager& files, uint64_t maxBytes);
    // True once putInPlace found the kept file with the source's contents
    // (unchanged, or the same bytes): the kept file was left alone.
    bool keptAsItWas() const { return m_keptAsItWas; }

private:
    void discard();
    void record(bool sameContents);
    std::unique_lock<std::mutex> m_oneAtATime;
    platform::SOutsidePath m_source;
    std::string m_sourceText;
    std::string m_kept;
    const char* m_who;
    // Taken before the copy: a file written meanwhile differs from it next time.
    std::optional<platform::SFileIdentity> m_sourceWas;
    std::string m_arriving;  // the copy beside the kept file; empty while none was made
    std::string m_digest;    // of the bytes read from the source, once read whole
    bool m_knownSame = false;  // holdsKeptContents said so: no copy is needed
    bool m_keptAsItWas = false;
};
