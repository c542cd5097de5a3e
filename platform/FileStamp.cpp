/*
 * Turns a file's modification time into one number, following links; any failed stat gives -1.
 */
#include "platform/FileStamp.h"

#include <sys/stat.h>

namespace platform {

int64_t fileStamp(const std::string& path, uint64_t& size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    size = static_cast<uint64_t>(st.st_size);
    return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace platform
