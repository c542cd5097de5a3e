/*
 * Checks the path, file and folder helpers and the CFileUtils class by running them on real files
 * and then reading back contents, sizes, permission bits and log text. A test that touches the
 * disk first makes its own TempRoot and builds its paths with root.at(), so its files stay under
 * that root. Many tests are a chain in which each step starts from the state the step before it
 * left, so reordering their lines changes what they prove. Failure cases mostly look twice: at the
 * returned value, and at the files that had to survive.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/CFileUtils.h"
#include "core/FileUtils.h"
#include "core/Md5.h"
#include "platform/ShellRunner.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace zelvotest;
using namespace zelvo;
namespace fs = std::filesystem;

namespace {

// Builds n characters that repeat every 23 positions starting from the seed, so seed 'a' runs from
// 'a' to 'w' and starts over. Because 23 shares no factor with a power of two, a block dropped,
// doubled or shifted by a size such as 1024 or 4096 shows up as a difference, which a run of one
// repeated letter would hide.
std::string bytes(size_t n, char seed = 'a') {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
    return s;
}

// symlink_status describes a link itself and does not go through to its target, so the bits
// returned belong to exactly the path given.
fs::perms permsOf(const std::string& path) { return fs::symlink_status(path).permissions(); }

}  // namespace

// In each row the stem and the extension put together give back the last path component. A leading
// dot does not start an extension, "." and ".." are all stem, and a trailing dot is an extension
// of its own.
TEST(FileNames, StemAndExtension) {
    struct Case {
        const char* path;
        const char* stem;
        const char* extension;
    } cases[] = {
        {"/data/x/archive.tar.gz", "archive.tar", ".gz"},
        {"/home/u/.profile", ".profile", ""},
        {"..", "..", ""},
        {".", ".", ""},
        {"a.", "a", "."},
        {"dir.d/plain", "plain", ""},
        {"param.json", "param", ".json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getFileStem(c.path), c.stem) << c.path;
        EXPECT_EQ(getFileExtension(c.path), c.extension) << c.path;
    }
    // The separator is added only when the base does not already end in one, so both spellings of
    // the base give the same path.
    EXPECT_EQ(joinPath("/a/b", "c.json"), "/a/b/c.json");
    EXPECT_EQ(joinPath("/a/b/", "c.json"), "/a/b/c.json");
    // An absolute part does not replace the base folder.
    EXPECT_EQ(joinPath("/a", "/etc/passwd"), "/a//etc/passwd");
    EXPECT_EQ(getParentPath("/a/b/c.json"), "/a/b");
}

// Only a whole ".." component climbs: names that merely hold two dots do not.
TEST(FileNames, ParentComponents) {
    // The true rows put the ".." at the start, in the middle and at the end, and also right after
    // the root slash. The false rows include a single dot, three dots and the empty path, none of
    // which climbs.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"..", true},         {"../x", true},   {"a/../b", true}, {"a/..", true},  {"/..", true},
        {"a/b", false},       {"..a/b", false}, {"a../b", false}, {"a/...", false}, {"", false},
        {"a/.hidden", false}, {"./a", false},
    };
    for (const auto& [path, climbs] : cases) EXPECT_EQ(zelvo::hasParentComponent(path), climbs) << path;
}

// A size of 0 has several meanings here: a folder, a missing path and a path that runs through a
// regular file all give it. A caller cannot tell these from an empty file by the size alone.
TEST(FileSizes, FilesFoldersAndMissingPaths) {
    TempRoot root;
    writeFile(root.at("/d/f.bin"), bytes(1234));
    writeFile(root.at("/d/sub/g.bin"), bytes(100));
    // The link points at the 1234-byte file inside the same tree. Following it would make the
    // folder total 2568 where 1234 + 100 = 1334 is expected.
    fs::create_symlink(root.at("/d/f.bin"), root.at("/d/sub/link"));
    EXPECT_EQ(getFileSize(root.at("/d/f.bin")), 1234);
    EXPECT_EQ(getFileSize(root.at("/d")), 0);
    EXPECT_EQ(getFileSize(root.at("/missing")), 0);
    EXPECT_EQ(getFileSize(root.at("/d/f.bin/below")), 0);
    // Links are not counted twice.
    EXPECT_EQ(getDirSize(root.at("/d")), 1334u);
    EXPECT_EQ(getDirSize(root.at("/d/f.bin")), 0u);
    EXPECT_EQ(getDirSize(root.at("/missing")), 0u);
}

// One file is carried through all the steps: 40 bytes, then 65, still 65 after the chunk is sent
// again, and finally 3. The two seeds give the chunks different bytes, so a chunk landing at the
// wrong place is noticed.
TEST(WriteFileAt, TruncatesAppendsAndRewritesChunksInPlace) {
    TempRoot root;
    const std::string path = root.at("/upload/new/file.bin");
    const std::string first = bytes(40, 'a');
    const std::string second = bytes(25, 'k');

    ASSERT_TRUE(writeFileAt(path, first.data(), first.size(), 0)) << "parent folders are made";
    EXPECT_EQ(readFile(path), first);

    // An offset beyond the end puts the data at the end: no hole.
    ASSERT_TRUE(writeFileAt(path, second.data(), second.size(), 100));
    EXPECT_EQ(readFile(path), first + second);

    // The same chunk sent again lands where it was, not once more at the end.
    ASSERT_TRUE(writeFileAt(path, second.data(), second.size(), 40));
    EXPECT_EQ(readFile(path), first + second);

    // Offset 0 normally truncates, but with no data the length wins and the 65 bytes stay.
    EXPECT_TRUE(writeFileAt(path, "", 0, 0)) << "length 0 does nothing";
    EXPECT_EQ(readFile(path), first + second);

    ASSERT_TRUE(writeFileAt(path, "xyz", 3, 0));
    EXPECT_EQ(readFile(path), "xyz") << "offset 0 truncates";

    writeFile(root.at("/plainfile"), "x");
    // The parent is a regular file, so the folder that would have to be made cannot exist and the
    // write must fail.
    EXPECT_FALSE(writeFileAt(root.at("/plainfile/below"), "a", 1, 0));
}

TEST(ReadFileRange, ReportsShortReadsAndKeepsTheRestOfTheBuffer) {
    TempRoot root;
    writeFile(root.at("/f"), "0123456789");
    char buf[8];
    // The filler shows which bytes the read touched: 4 of the 10 file bytes lie at or after offset
    // 6, so the last 4 of the 8 buffer places keep their '#'.
    std::fill(std::begin(buf), std::end(buf), '#');
    // Starts at a value no read here can give, so the check below proves that the count was really
    // written.
    size_t got = 99;
    ASSERT_TRUE(readFileRange(root.at("/f"), buf, sizeof buf, 6, &got));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::string(buf, 8), "6789####");

    // Starting past the end is a success with 0 bytes, while a missing file is a failure with 0
    // bytes. The returned bool is what separates the two.
    ASSERT_TRUE(readFileRange(root.at("/f"), buf, 3, 50, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(readFileRange(root.at("/missing"), buf, 3, 0, &got));
    EXPECT_EQ(got, 0u);
}

// Opening the destination for writing would empty the source when both are the same file, so each
// helper has to notice this first and report success. Comparing the path texts is not enough,
// because "/p/../p/file.json" and "/p/./file.json" name the same file in other words.
TEST(CopyAndMove, KeepTheOnlyCopyWhenSourceAndDestinationAreOne) {
    TempRoot root;
    const std::string path = root.at("/p/file.json");
    writeFile(path, "precious");
    EXPECT_TRUE(copyRegularFile(path, path));
    EXPECT_TRUE(copyRegularFile(path, root.at("/p/../p/file.json")));
    EXPECT_TRUE(moveFile(path, path));
    CFileUtils utils;
    EXPECT_TRUE(utils.CopyFile({"", path}, root.at("/p/./file.json"), 1024));
    EXPECT_EQ(readFile(path), "precious");
}

TEST(CopyAndMove, CopyMakesParentsAndMoveKeepsTheSourceWhenTheCopyFails) {
    TempRoot root;
    writeFile(root.at("/src.bin"), "data");
    ASSERT_TRUE(copyRegularFile(root.at("/src.bin"), root.at("/a/b/c/dst.bin")));
    EXPECT_EQ(readFile(root.at("/a/b/c/dst.bin")), "data");
    // The source is a folder here, and this helper copies regular files only.
    EXPECT_FALSE(copyRegularFile(root.at("/a"), root.at("/x")));

    writeFile(root.at("/blocker"), "file, not folder");
    // The destination's parent is a regular file, so the move cannot be completed. The source may
    // be removed only once the destination holds the data, which the next check confirms.
    EXPECT_FALSE(moveFile(root.at("/src.bin"), root.at("/blocker/dst.bin")));
    EXPECT_EQ(readFile(root.at("/src.bin")), "data");

    ASSERT_TRUE(moveFile(root.at("/src.bin"), root.at("/moved/dst.bin")));
    EXPECT_FALSE(fs::exists(root.at("/src.bin")));
    EXPECT_EQ(readFile(root.at("/moved/dst.bin")), "data");
    // The earlier move took the source away, so a second move has nothing to work on.
    EXPECT_FALSE(moveFile(root.at("/src.bin"), root.at("/again.bin")));
}

// The destination ends up as a replica of the source and not as a merge of both: stale.json was
// only in the old destination and must be gone afterwards.
TEST(CopyDir, ReplacesTheDestinationAndRefusesOverlaps) {
    TempRoot root;
    writeFile(root.at("/src/a.json"), "A");
    writeFile(root.at("/src/sub/b.json"), "B");
    writeFile(root.at("/dst/stale.json"), "old");
    // A copy that followed this link would start walking the whole file system from its root.
    fs::create_directory_symlink("/", root.at("/src/sub/rootlink"));

    ASSERT_TRUE(copyDir(root.at("/src"), root.at("/dst")));
    EXPECT_TRUE(fs::is_symlink(root.at("/dst/sub/rootlink"))) << "links are copied as links, not followed";
    EXPECT_EQ(readFile(root.at("/dst/a.json")), "A");
    EXPECT_EQ(readFile(root.at("/dst/sub/b.json")), "B");
    EXPECT_FALSE(fs::exists(root.at("/dst/stale.json")));

    // Refused overlaps come in three forms: the same folder, the same folder spelled with a
    // trailing slash, and a destination below the source, where the copy would run into its own
    // output.
    EXPECT_FALSE(copyDir(root.at("/src"), root.at("/src")));
    EXPECT_FALSE(copyDir(root.at("/src"), root.at("/src/")));
    EXPECT_FALSE(copyDir(root.at("/src"), root.at("/src/sub/copy")));
    // Recreating the outer folder would wipe the source first.
    EXPECT_FALSE(copyDir(root.at("/src/sub"), root.at("/src")));
    // Read after all the refusals, this shows that each was decided before anything was deleted.
    EXPECT_EQ(readFile(root.at("/src/sub/b.json")), "B");
    EXPECT_FALSE(fs::exists(root.at("/src/sub/copy")));
    EXPECT_FALSE(copyDir(root.at("/missing"), root.at("/dst")));
}

TEST(RemoveHelpers, LinksAreRemovedNotFollowed) {
    TempRoot root;
    writeFile(root.at("/keep/file"), "k");
    fs::create_directory_symlink(root.at("/keep"), root.at("/dirlink"));
    EXPECT_FALSE(removeDir(root.at("/dirlink"))) << "a link is not a folder";
    removePath(root.at("/dirlink"));
    // The status of the link itself is asked for, since a plain exists() on the path would look at
    // the link's target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.at("/dirlink"))));
    EXPECT_EQ(readFile(root.at("/keep/file")), "k");

    // Given a folder, this helper leaves it alone, so the file inside it is still there for the
    // later steps.
    removeRegularFile(root.at("/keep"));
    EXPECT_TRUE(isDirectory(root.at("/keep")));
    removePath(root.at("/missing"));

    writeFile(root.at("/tree/x/y"), "y");
    // The folder existed with a nested file, and afterwards it exists and is empty. That is the
    // difference from removeDir, which takes the folder away as well.
    recreateDir(root.at("/tree"));
    EXPECT_TRUE(isDirectory(root.at("/tree")));
    EXPECT_TRUE(fs::is_empty(root.at("/tree")));
    EXPECT_TRUE(removeDir(root.at("/tree")));
    EXPECT_FALSE(fs::exists(root.at("/tree")));
    EXPECT_FALSE(removeDir(root.at("/keep/file")));

    EXPECT_TRUE(makeDirs(root.at("/m/n/o")));
    // A true result means only that something exists at the path. A caller that needs a folder has
    // to check for one separately.
    EXPECT_TRUE(makeDirs(root.at("/keep/file"))) << "exists as anything";
    EXPECT_FALSE(makeDirs(root.at("/keep/file/below")));
}

TEST(Chmod, AddsBitsRecursivelyWithoutAShell) {
    TempRoot root;
    // A host-given name that would run a command if it reached a shell.
    const std::string dir = root.at("/x\" $(touch " + root.path() + "/pwned) \"");
    // The name contains slashes, so dir is the innermost of several nested folders, and writeFile
    // has to make them all. The modes set below start from that innermost folder.
    writeFile(dir + "/inner/f.txt", "f");
    // Fixed starting modes without any group or other bits keep the result independent of the
    // umask; otherwise the bits checked later might have been there from the start.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(dir + "/inner", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(dir + "/inner/f.txt", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    writeFile(root.at("/outside.txt"), "o");
    fs::permissions(root.at("/outside.txt"), fs::perms::owner_read, fs::perm_options::replace);
    fs::create_symlink(root.at("/outside.txt"), dir + "/inner/link");

    chmodGoRx(dir);
    using p = fs::perms;
    // These four bits are 055 in octal. The text file starts at 0600 and must gain the execute
    // bits too, because files and folders are treated alike.
    const p goRx = p::group_read | p::group_exec | p::others_read | p::others_exec;
    EXPECT_EQ(permsOf(dir) & goRx, goRx);
    EXPECT_EQ(permsOf(dir + "/inner/f.txt") & goRx, goRx);
    EXPECT_EQ(permsOf(root.at("/outside.txt")), p::owner_read) << "links below are not followed";

    chmodUgoRwx(dir + "/inner");
    EXPECT_EQ(permsOf(dir + "/inner/f.txt") & p::all, p::all);

    EXPECT_FALSE(fs::exists(root.at("/pwned")));
    // An empty command record shows that the bits were set without going through the shell runner,
    // in addition to the file that was not created.
    EXPECT_TRUE(platform::recordedCommands().empty());
}

TEST(ListRegularFiles, OnlyRegularFilesByName) {
    TempRoot root;
    writeFile(root.at("/l/a.txt"), "a");
    writeFile(root.at("/l/b"), "b");
    fs::create_directory(root.at("/l/sub"));
    fs::create_symlink(root.at("/l/a.txt"), root.at("/l/link"));
    auto names = listRegularFiles(root.at("/l"));
    // A directory is read in no promised order, so the names are sorted before being compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b"}));
    EXPECT_TRUE(listRegularFiles(root.at("/l/a.txt")).empty());
    EXPECT_TRUE(listRegularFiles(root.at("/missing")).empty());
}

TEST(FileSync, FlushesFilesAndRefusesOthers) {
    TempRoot root;
    writeFile(root.at("/f"), "x");
    EXPECT_TRUE(fsyncFile(root.at("/f")));
    EXPECT_FALSE(fsyncFile(root.at("/missing")));
    // A folder is refused even though it exists, so success here means a regular file was flushed.
    EXPECT_FALSE(fsyncFile(root.path()));
    // Renaming a file onto itself succeeds and must leave it in place, as the next rename still
    // needs it.
    EXPECT_TRUE(renameFile(root.at("/f"), root.at("/f")));
    EXPECT_TRUE(renameFile(root.at("/f"), root.at("/g")));
    EXPECT_FALSE(renameFile(root.at("/f"), root.at("/h")));
    EXPECT_EQ(readFile(root.at("/g")), "x");
}

// Of the six entries only b.rcvcmd qualifies. The others fail because the suffix is not last, has
// no dot before it or differs in case, or because the entry is a folder or a link.
TEST(CFileUtils, GetFilesByExtensionKeepsOnlyRegularFilesWithThatLastSuffix) {
    TempRoot root;
    const std::string dir = root.at("/rcv");
    writeFile(dir + "/b.rcvcmd", "1");
    writeFile(dir + "/a.rcvcmd.bak", "2");
    writeFile(dir + "/rcvcmd", "3");
    writeFile(dir + "/c.RCVCMD", "4");
    fs::create_directory(dir + "/x.rcvcmd");
    fs::create_symlink(dir + "/b.rcvcmd", dir + "/l.rcvcmd");

    CFileUtils utils;
    // The entry already in the list must survive, since matches are appended to what the caller
    // passes in.
    std::vector<std::string> names{"kept"};
    EXPECT_TRUE(utils.getFilesByExtension(dir, names, ".rcvcmd"));
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "b.rcvcmd"}));

    std::vector<std::string> none;
    // No match gives false just like a folder that cannot be opened; only the latter is tied to a
    // log line below.
    EXPECT_FALSE(utils.getFilesByExtension(dir, none, ".rcvbp"));
    LogCapture log;
    EXPECT_FALSE(utils.getFilesByExtension(root.at("/missing"), none, ".rcvcmd"));
    EXPECT_TRUE(log.contains("open pdir =null"));
    EXPECT_TRUE(none.empty());
}

TEST(CFileUtils, CopyFileCopiesLargeFilesWhole) {
    TempRoot root;
    // The extra 17 bytes make the size a multiple of no larger power of two, so the last block is
    // a partial one. The old target is longer, and without truncation 2097135 of its 'z' bytes
    // would remain at the end.
    const std::string content = bytes(3 * 1024 * 1024 + 17);
    writeFile(root.at("/big.bin"), content);
    writeFile(root.at("/out.bin"), std::string(5 * 1024 * 1024, 'z'));
    CFileUtils utils;
    LogCapture log;
    ASSERT_TRUE(utils.CopyFile({"", root.at("/big.bin")}, root.at("/out.bin"), content.size()));
    EXPECT_EQ(readFile(root.at("/out.bin")), content) << "the old longer file is truncated";
    EXPECT_TRUE(log.contains("CopyFile start"));
    // A copy that fails half way keeps the file that was there, whole.
    fs::create_directory(root.at("/folder"));
    // A folder can be opened for reading but not read, so the failure comes after the copy has
    // begun. The target must keep its old content, and the ".copying" file beside it must not be
    // left behind.
    EXPECT_FALSE(utils.CopyFile({"", root.at("/folder")}, root.at("/out.bin"), content.size()));
    EXPECT_EQ(readFile(root.at("/out.bin")), content);
    EXPECT_FALSE(fs::exists(root.at("/out.bin.copying")));

    EXPECT_FALSE(utils.CopyFile({"", root.at("/missing.bin")}, root.at("/out2.bin"), content.size()));
    EXPECT_TRUE(log.contains("CopyFile Src " + root.at("/missing.bin") + " error"));
    EXPECT_FALSE(fs::exists(root.at("/out2.bin")));
}

// Unlike copyRegularFile, CopyFile does not make missing parent folders, so the last target fails
// as well.
TEST(CFileUtils, CopyFileOntoAFullOrReadOnlyTargetFails) {
    TempRoot root;
    writeFile(root.at("/src.bin"), bytes(4096));
    writeFile(root.at("/plain"), "a file where a folder should be");
    struct Target {
        std::string path;
        const char* what;
    } targets[] = {
        {"/dev/full", "device that is always full"},
        {"/proc/version", "read-only kernel file"},
        {root.at("/plain/dst.bin"), "parent is a file"},
        {root.at("/nofolder/dst.bin"), "parent missing"},
    };
    CFileUtils utils;
    for (const auto& t : targets) {
        // System paths that this machine does not have are skipped. Targets under the temporary
        // root always run, because two of them are meant to be missing.
        if (t.path.rfind(root.path(), 0) != 0 && !fs::exists(t.path)) continue;
        // A new capture for each target keeps a line logged for an earlier one from satisfying the
        // check.
        LogCapture log;
        EXPECT_FALSE(utils.CopyFile({"", root.at("/src.bin")}, t.path, 4096)) << t.what;
        EXPECT_TRUE(log.contains("CopyFile Dest " + t.path + " error")) << t.what;
    }
}

TEST(CFileUtils, DirectoriesAndRemoval) {
    TempRoot root;
    CFileUtils utils;
    LogCapture log;
    EXPECT_FALSE(utils.isDirExist(root.at("/rcvcmd")));
    EXPECT_TRUE(log.contains(root.at("/rcvcmd") + " is not exist !"));
    utils.CreatDir(root.at("/rcvcmd"));
    EXPECT_TRUE(utils.isDirExist(root.at("/rcvcmd")));
    EXPECT_TRUE(log.contains(root.at("/rcvcmd") + " is exist !"));
    EXPECT_TRUE(log.contains("CreatDir No such file or directory"));

    utils.CreatDir(root.at("/a/b"));  // one level only
    // The parent "/a" does not exist, so nothing is made and the system's error text is logged.
    EXPECT_FALSE(fs::exists(root.at("/a/b")));
    EXPECT_TRUE(log.contains("Make Directory Error: No such file or directory"));

    writeFile(root.at("/rcvcmd/x.rcvcmd"), "x");
    EXPECT_TRUE(utils.RemoveFile(root.at("/rcvcmd/x.rcvcmd")));
    EXPECT_FALSE(utils.RemoveFile(root.at("/rcvcmd/x.rcvcmd")));
    EXPECT_TRUE(log.contains("RemoveFile error !"));
    EXPECT_TRUE(platform::recordedCommands().empty()) << "no remount without the flag";
}

TEST(CFileUtils, RemountFlagWrapsEachOperationEvenOnFailure) {
    TempRoot root;
    CFileUtils utils(1);
    // The removal fails, yet the root must still be put back to read-only, so the closing pair of
    // commands is expected as well.
    EXPECT_FALSE(utils.RemoveFile(root.at("/missing")));
    const std::vector<std::string> once = {"mount -o rw,remount /dev/root /", "sync",
                                           "mount -o ro,remount /dev/root /", "sync"};
    // The whole record is compared, so order matters: writable, sync, read-only, sync.
    EXPECT_EQ(platform::recordedCommands(), once);
    std::vector<std::string> names;
    utils.getFilesByExtension(root.path(), names, ".x");
    EXPECT_EQ(platform::recordedCommands().size(), 4u) << "listing never remounts";
}

TEST(FileMd5, DigestsWholeFilesAcrossChunks) {
    TempRoot root;
    writeFile(root.at("/empty"), "");
    writeFile(root.at("/abc"), "abc");
    // One byte past two read chunks.
    writeFile(root.at("/long"), std::string(2 * 16384 + 1, 'a'));
    EXPECT_EQ(getFileMd5(root.at("/empty")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(getFileMd5(root.at("/abc")), "900150983cd24fb0d6963f7d28e17f72");
    const std::string longContent(2 * 16384 + 1, 'a');
    // The file is digested in pieces and the expected value comes from one call over the same
    // 32769 bytes in memory, so a lost or repeated piece would change the result.
    EXPECT_EQ(getFileMd5(root.at("/long")), md5Hex(longContent.data(), longContent.size()));
    // Failure is an empty text, which cannot be confused with an empty file, whose digest has 32
    // characters.
    EXPECT_EQ(getFileMd5(root.at("/missing")), "");
    EXPECT_EQ(getFileMd5(root.path()), "") << "a folder opens but cannot be read";
}
