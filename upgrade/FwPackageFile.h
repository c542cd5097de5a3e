#pragma once
// One firmware package as it was opened for its parse: the open file and the
// identity (device, inode, size, times) it had then. The chip blocks of the
// parse hold it, so the upgraders write the bytes that were parsed, whatever
// is staged under the package's name meanwhile: a package renamed over it
// leaves this file readable until its last holder lets it go.
//
// Reads go to the open file at an offset (pread), never through the name.
// Thread-safe: the object does not change once opened; each stream over it
// keeps its own position.
#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>

#include "platform/FileIdentity.h"

class CFwPackageFile {
public:
    // Opens the regular file `path` names (a link is not followed); null
    // when it is none or does not open.
    static std::shared_ptr<const CFwPackageFile> open(const std::string& path);
    ~CFwPackageFile();
    CFwPackageFile(const CFwPackageFile&) = delete;
    CFwPackageFile& operator=(const CFwPackageFile&) = delete;

    // The name it was opened under (for log lines: another file may have it now).
    const std::string& path() const { return m_path; }
    // What the file was when it was opened.
    const platform::SFileIdentity& identity() const { return m_identity; }
    uint64_t size() const { return static_cast<uint64_t>(m_identity.size); }
    // What the open file is now (its times move when it is written in place).
    platform::SFileIdentity currentIdentity() const;
    // True while some name still leads to the file (no rename over it or
    // removal took its last).
    bool named() const;
    // Up to `length` bytes at `offset` into `out`; the count read (less at
    // the end of the file or on an error).
    size_t readAt(uint64_t offset, void* out, size_t length) const;

private:
    CFwPackageFile(int fd, std::string path, const platform::SFileIdentity& identity);
    int m_fd;
    std::string m_path;
    platform::SFileIdentity m_identity;
};

// A seekable input stream over a package's open file, without a buffer: each
// read is one pread at the stream's position, so a block head read after a
// seek costs its own bytes. The stream holds the package.
class CFwPackageStream : public std::istream {
public:
    explicit CFwPackageStream(std::shared_ptr<const CFwPackageFile> package);

private:
    class CReader : public std::streambuf {
    public:
        explicit CReader(std::shared_ptr<const CFwPackageFile> package) : m_package(std::move(package)) {}

    protected:
        int_type underflow() override;
        std::streamsize xsgetn(char_type* out, std::streamsize count) override;
        std::streamsize showmanyc() override;
        pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
        pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

    private:
        std::shared_ptr<const CFwPackageFile> m_package;
        // File offset of the byte after the get area, which holds at most
        // the one byte underflow read.
        uint64_t m_position = 0;
        char m_peeked = 0;
    };
    CReader m_reader;
};
