/*
 * Installs a checked folder by renames, with the disk as its only record: as long as `newDir`
 * exists, an install is committed but unfinished. commitStagedInstall first settles an earlier
 * install, then flushes, renames the checked folder to `newDir` and calls finish.
 * completeStagedInstall reaches the same finish after a restart, so finish and replace must stand
 * being run again over work partly done.
 */
#include "upgrade/StagedInstall.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>

#include "core/FileUtils.h"
#include "params/files/DurableFile.h"
#include "platform/StopPoint.h"

namespace upgradestage {

namespace {

namespace fs = std::filesystem;

// Looks at the name itself, not at what a link leads to: a dangling link still counts as present.
bool exists(const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

void stopAt(const SStagedInstall& install, const std::string& step) {
    platform::stopPoint((std::string(install.name) + ": " + step).c_str());
}

// Flushes every file of the folder's file system, so a rename after it
// never names files whose bytes are not yet on storage.
void flushFiles(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::syncfs(fd);
    ::close(fd);
}

// Removes the target first, since a rename cannot land on a folder that holds files. A stop
// between the two steps loses nothing: `from` is still in `newDir` and the next run moves it.
bool replace(const std::string& from, const std::string& to, const SStagedInstall& install, const std::string& name) {
    if (!exists(from)) return true;  // moved before a stop
    zelvo::removePath(to);
    stopAt(install, "removed " + name);
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) {
        spdlog::error("{}: cannot move {} into place: {}", install.name, name, ec.message());
        return false;
    }
    zelvo::syncDirectory(zelvo::getParentPath(to));
    stopAt(install, "moved " + name);
    return true;
}

bool finish(const SStagedInstall& install) {
    bool ok = true;
    if (install.members.empty()) {
        ok = replace(install.newDir, install.targetDir, install, fs::path(install.targetDir).filename().string());
    } else {
        zelvo::makeDirs(install.targetDir);
        // replace stands before `&& ok`, so a failed member does not keep the later ones from
        // being moved. If the second of three fails, the third still moves and the result stays
        // false.
        for (const std::string& member : install.members)
            ok = replace(zelvo::joinPath(install.newDir, member), zelvo::joinPath(install.targetDir, member), install,
                         member) && ok;
        // After a failure the folder stays, as it holds the members not yet moved and tells the
        // next start to go on.
        if (ok) zelvo::removePath(install.newDir);
    }
    if (ok) zelvo::syncDirectory(zelvo::getParentPath(install.newDir));
    return ok;
}

}  // namespace

bool commitStagedInstall(const std::string& checkedDir, const SStagedInstall& install) {
    SStagedInstall earlier = install;
    earlier.unpackDir.clear();  // holds the files being committed
    // `newDir` has to be free before the rename below, and what an earlier commit left there is
    // installed, not thrown away.
    if (!completeStagedInstall(earlier)) return false;
    flushFiles(checkedDir);
    stopAt(install, "checked");
    std::error_code ec;
    fs::rename(checkedDir, install.newDir, ec);
    if (ec) {
        spdlog::error("{}: cannot commit {}: {}", install.name, install.newDir, ec.message());
        return false;
    }
    zelvo::syncDirectory(zelvo::getParentPath(install.newDir));
    stopAt(install, "committed");
    return finish(install);
}

bool completeStagedInstall(const SStagedInstall& install) {
    if (!install.unpackDir.empty() && exists(install.unpackDir)) {
        spdlog::warn("{}: {} of an install a stop cut short removed; the staged files stay", install.name,
                     install.unpackDir);
        zelvo::removePath(install.unpackDir);
    }
    if (!exists(install.newDir)) return true;
    spdlog::warn("{}: an install was cut short after its files were checked: completing it from {}", install.name,
                 install.newDir);
    return finish(install);
}

}  // namespace upgradestage
