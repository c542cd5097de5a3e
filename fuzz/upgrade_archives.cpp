// Arbitrary bytes as the archive of an application package: the kind from
// the first bytes, the listing with its checks and the unpacking into a
// fresh folder, once as a tar.gz and once as a ZIP. A first byte with bit 0
// set gzip-compresses the rest before, so that mutations reach the tar
// reader behind the gzip layer.
// Nothing may crash; a refused archive leaves no folder; an unpacked one
// holds only folders, files without set-id bits and links that stay inside
// it; nothing lands beside the fresh folders.
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "upgrade/AppArchive.h"

namespace fs = std::filesystem;

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

// The folder of this process, made on first use. The fresh folders lie two
// levels down, so that "../../x" would land at the top.
const std::string& fuzzRoot() {
    static const std::string root = [] {
        spdlog::set_level(spdlog::level::off);
        char dir[] = "/tmp/zelvo-fuzz-archives-XXXXXX";
        require(::mkdtemp(dir) != nullptr);
        fs::create_directories(std::string(dir) + "/a/b");
        return std::string(dir);
    }();
    return root;
}

std::vector<uint8_t> gzipped(const uint8_t* data, size_t size) {
    z_stream z{};
    require(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(size)) + 32);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    require(deflate(&z, Z_FINISH) == Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Only the expected names at the levels above the fresh folders.
void requireNothingBeside(const std::string& root) {
    for (const auto& [dir, allowed] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {root, {"input", "a"}}, {root + "/a", {"b"}}, {root + "/a/b", {"fresh"}}}) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            bool known = false;
            for (const auto& a : allowed) known = known || name == a;
            require(known);
        }
    }
}

// What an accepted archive left in `fresh`.
void requireSafeTree(const std::string& fresh) {
    const fs::path top = fs::canonical(fresh);
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        const fs::file_status status = entry.symlink_status();
        if (fs::is_symlink(status)) {
            const fs::path named = entry.path().parent_path() / fs::read_symlink(entry.path());
            std::error_code ec;
            fs::path resolved = fs::weakly_canonical(named, ec);
            if (ec) resolved = named.lexically_normal();  // a loop resolves nowhere
            const std::string r = resolved.string();
            require(r == top.string() || r.rfind(top.string() + "/", 0) == 0);
            continue;
        }
        require(fs::is_directory(status) || fs::is_regular_file(status));
        struct stat st {};
        require(::lstat(entry.path().c_str(), &st) == 0);
        require((st.st_mode & (S_ISUID | S_ISGID)) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const std::string& root = fuzzRoot();
    const std::vector<uint8_t> archive =
        (data[0] & 1) ? gzipped(data + 1, size - 1) : std::vector<uint8_t>(data + 1, data + size);
    const std::string input = root + "/input";
    std::ofstream(input, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(archive.data()), std::streamsize(archive.size()));
    const std::string fresh = root + "/a/b/fresh";

    const appupgrade::EArchiveKind kind = appupgrade::archiveKindOf(input);
    if (data[0] & 1) require(kind == appupgrade::EArchiveKind::Gzip);

    std::string reason;
    const bool listed = appupgrade::checkTarGz(input, &reason);
    if (!listed) require(!reason.empty());
    if (appupgrade::unpackTarGz(input, fresh, &reason)) {
        require(listed);
        requireSafeTree(fresh);
    } else {
        require(!fs::exists(fresh));
    }
    requireNothingBeside(root);

    if (appupgrade::unpackZip(input, fresh))
        requireSafeTree(fresh);
    else
        require(!fs::exists(fresh));
    requireNothingBeside(root);
    fs::remove_all(fresh);
    return 0;
}
