#pragma once
// Writes that a power cut or kill -9 cannot leave half done: the bytes go to a
// temporary name in the target's own directory, are flushed to storage and
// renamed over the target, then the directory itself is flushed. Temporary
// names start with "." and hold neither "json" nor "zip", so no finder of the
// parameter tree or the package directory takes them for a file. No state.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/FileUtils.h"
#include "core/OutsideFile.h"

namespace zelvo {

// A fresh temporary path in the directory of `target`, unique in this process.
// That directory belongs to a writer kind below (logged when it does not:
// the start would never sweep what a kill left there).
std::string durableTempPath(const std::string& target, std::string_view tag);
// `mode` is the new file's mode (before the umask).
bool writeFileDurably(const std::string& path, std::string_view bytes, unsigned mode = 0644);
// Flushes the file, renames it and flushes the directory of the target.
bool renameDurably(const std::string& source, const std::string& target);
// Removes the temporary files a killed writer left in the directory.
void removeStaleTempFiles(const std::string& dir);
// Copies a file from outside (core/OutsideFile.h: never through a link, a
// regular file of at most `maxBytes` that fits the target's free space,
// left when the service stops) over `target` through a temporary file
// beside it, so the target is the old file or the new one, whole. Makes
// the target's folder. 0, or the errno of the step that failed (logged
// with `who`): ELOOP a link, EINVAL no regular file, EFBIG too large,
// ENOSPC no room, ECANCELED the service stops. `digest` (core/Md5.h), when
// given, takes the bytes copied.
int copyFileDurably(const SOutsidePath& source, const std::string& target, uint64_t maxBytes, const char* who,
                    Md5Context* digest = nullptr);

// Every writer of a file that another start, the image-library application or
// a host reads (a package, a backup, an export, a staged upgrade) writes it
// through this door, into its kind's folder: under a temporary name, renamed
// durably once whole. Each start removes what a killed write left in every
// folder here, so a writer added to the list is swept too; nothing cut
// short is ever under a name a finder takes.
enum class EDurableWriter : uint8_t {
    SavedPackage,        // the parameter packages the next start loads
    ManualBackUp,        // "<name>_idx<K>.zip", listed to hosts
    AutoBackUp,          // "backup_idx<K>.zip", listed to hosts
    BackUpImageLibrary,  // a manual backup's image-library archive
    ExportPack,          // a backup packed for export
    ExportHandOver,      // the export handed to the web server's folder
    ImageLibraryArchive, // the archive the image-library application reads
    UpgradePackage,      // the staged upgrade package
    FrontPanelImage,     // the staged front-panel images and logo
    BackupImport,        // a backup package staged for import
    PackedTree,          // a tree packed in the temporary folder (an export, a backup's package)
    PackedTreeTmpfs,     // the same where the device has its own /tmp
    BackUpWorkTree,      // the documents of a backup's work tree, in its subfolders
    ParamTree,           // the documents a package is packed from, in its subfolders
    ParamTreeTmpfs,      // the same where the device has its own /tmp
};
struct SDurableWriterKind {
    EDurableWriter kind;
    const char* name;
    const char* folder;  // a fixed device path (platform/DeviceRoot.h)
    bool withSubfolders = false;  // its writers write into subfolders of `folder` too
};
std::span<const SDurableWriterKind> durableWriterKinds();
// The folder of `kind` under the device root.
std::string durableWriterFolder(EDurableWriter kind);
// Copies the service's own file `source` over `target` in the folder of
// `kind` through a temporary file beside it: the target is the old file or
// the new one, whole, with the source's mode. Makes the folder; false
// (logged with `who`) when the copy failed, the target then as it was.
bool copyOwnFileDurably(EDurableWriter kind, const std::string& source, const std::string& target, const char* who);
// Each start, before any writer runs: what killed writes left in every
// writer's folder goes.
void removeInterruptedWrites();

}  // namespace zelvo
