/*
 * Keeps a package file open under one descriptor and reads it by absolute offset, either directly
 * or through an input stream. The descriptor is closed when the last shared holder lets go, and a
 * stream is such a holder. Each stream keeps its own position, so several can read one file
 * without moving each other.
 */
#include "upgrade/FwPackageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::shared_ptr<const CFwPackageFile> CFwPackageFile::open(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link as the last path part; O_NONBLOCK keeps the open from
    // waiting on a FIFO, which the regular-file test then refuses.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<const CFwPackageFile>(new CFwPackageFile(fd, path, platform::SFileIdentity(st)));
}

CFwPackageFile::CFwPackageFile(int fd, std::string path, const platform::SFileIdentity& identity)
    : m_fd(fd), m_path(std::move(path)), m_identity(identity) {}

CFwPackageFile::~CFwPackageFile() { ::close(m_fd); }

platform::SFileIdentity CFwPackageFile::currentIdentity() const {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) return {};
    return platform::SFileIdentity(st);
}

bool CFwPackageFile::named() const {
    struct stat st {};
    // The link count drops to 0 once the file's last name is gone, though its data stays readable
    // here.
    return ::fstat(m_fd, &st) == 0 && st.st_nlink > 0;
}

size_t CFwPackageFile::readAt(uint64_t offset, void* out, size_t length) const {
    size_t done = 0;
    while (done < length) {
        const ssize_t got =
            ::pread(m_fd, static_cast<char*>(out) + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        // End of file and a read error both end the loop, so callers see either as a count below
        // `length`.
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

CFwPackageStream::CFwPackageStream(std::shared_ptr<const CFwPackageFile> package)
    : std::istream(nullptr), m_reader(std::move(package)) {
    // The base is built before m_reader and starts without a buffer, which sets badbit; rdbuf
    // attaches the reader and clears that state.
    rdbuf(&m_reader);
}

CFwPackageStream::CReader::int_type CFwPackageStream::CReader::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (m_package->readAt(m_position, &m_peeked, 1) != 1) return traits_type::eof();
    // m_position now lies past the peeked byte: after a peek at 10 it is 11, and the logical
    // position is 11 - 1 = 10.
    ++m_position;
    setg(&m_peeked, &m_peeked, &m_peeked + 1);
    return traits_type::to_int_type(m_peeked);
}

std::streamsize CFwPackageStream::CReader::xsgetn(char_type* out, std::streamsize count) {
    if (count <= 0) return 0;
    std::streamsize taken = 0;
    // The peeked byte goes out first: with one peeked at 10, a read of 4 takes it, then 3 more
    // from 11.
    if (gptr() < egptr()) {
        *out = *gptr();
        gbump(1);
        taken = 1;
    }
    const size_t got = m_package->readAt(m_position, out + taken, static_cast<size_t>(count - taken));
    m_position += got;
    return taken + static_cast<std::streamsize>(got);
}

std::streamsize CFwPackageStream::CReader::showmanyc() {
    const uint64_t at = m_position - static_cast<uint64_t>(egptr() - gptr());
    return at < m_package->size() ? static_cast<std::streamsize>(m_package->size() - at) : -1;
}

CFwPackageStream::CReader::pos_type CFwPackageStream::CReader::seekoff(off_type offset, std::ios_base::seekdir dir,
                                                                        std::ios_base::openmode which) {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    const auto current = static_cast<off_type>(m_position - static_cast<uint64_t>(egptr() - gptr()));
    off_type base = 0;
    if (dir == std::ios_base::cur) base = current;
    else if (dir == std::ios_base::end) base = static_cast<off_type>(m_package->size());
    const off_type target = base + offset;
    if (target < 0) return pos_type(off_type(-1));
    // Drops the peeked byte, which would otherwise be returned as the first byte at the new
    // position.
    setg(nullptr, nullptr, nullptr);
    m_position = static_cast<uint64_t>(target);
    return pos_type(target);
}

CFwPackageStream::CReader::pos_type CFwPackageStream::CReader::seekpos(pos_type position,
                                                                        std::ios_base::openmode which) {
    return seekoff(off_type(position), std::ios_base::beg, which);
}
