/*
 * Packs and unpacks real folders through CZipHelper and judges the result by other means: the
 * names minizip reads back, the raw bytes, the unzip command and a map of the folder tree. The
 * fixture writes a small source tree under a temporary root before each test, and the tests then
 * pack, restore, damage or bound it. Archives with names or counts that the tree cannot supply are
 * built with minizip directly. A refusal shows in a false result and, in several tests, in what
 * must not have appeared on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unzip.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/CZipHelper.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace zelvotest;
namespace fs = std::filesystem;

namespace {

// Stored names in archive order, read with the archive layer itself.
std::vector<std::string> entryNames(const std::string& zipPath) {
    std::vector<std::string> names;
    unzFile uf = unzOpen64(zipPath.c_str());
    // An archive that does not open gives the same empty list as one without entries, so a
    // comparison is only telling when names are expected.
    if (!uf) return names;
    for (int rc = unzGoToFirstFile(uf); rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
        char name[512];
        unz_file_info64 info{};
        // Names must stay shorter than the 512-byte buffer, because minizip adds the terminating
        // zero only when there is room for it.
        if (unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
        names.push_back(name);
    }
    unzClose(uf);
    return names;
}

// Folder iteration has no fixed order, so name lists are compared sorted. The argument is taken by
// value and the caller's list keeps its order.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Short enough to print when a comparison fails.
std::string fingerprint(const std::string& content) {
    // A 7-byte JSON file stands as its own text, while the 300 KiB file becomes "307200 bytes,
    // hash ...". The hash is only compared within one run, as std::hash promises no stable value
    // across programs.
    if (content.size() <= 64) return content;
    return std::to_string(content.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(content));
}

// Relative path -> content ("/" for folders) of everything below `dir`.
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // Keys are relative to `dir`, so a source folder and its restored copy compare equal
        // although they lie at different places.
        std::string rel = e.path().lexically_relative(dir).string();
        // The link test has to come first: is_directory and is_regular_file follow links, and a
        // link to a file would otherwise be read and recorded as that file's content.
        if (e.is_symlink()) out[rel] = "link";
        else if (e.is_directory()) out[rel] = "/";
        else if (e.is_regular_file()) out[rel] = fingerprint(readFile(e.path().string()));
        else out[rel] = "special";
    }
    return out;
}

struct CraftedEntry {
    std::string name;
    std::string content;
    unsigned long unixMode = 0;  // 0: written as by a DOS tool
};

// Writes an archive with exactly the given names, as a hostile tool could.
void writeCraftedZip(const std::string& path, const std::vector<CraftedEntry>& entries) {
    // The function returns void because the ASSERT macros need it. A failed one leaves this helper
    // only; the calling test is marked as failed but runs on.
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    for (const auto& e : entries) {
        zip_fileinfo info{};
        // Zip keeps the Unix mode in the upper 16 bits of the external attributes. S_IFLNK | 0777
        // is 0xA1FF, which becomes 0xA1FF0000 here.
        info.external_fa = e.unixMode << 16;
        // The high byte names the system whose attributes are stored, 3 for Unix and 0 for DOS.
        // Without the 3 a reader has no reason to take the upper attribute bits as a mode, and a
        // crafted link would pass for a plain file.
        const uLong madeBy = e.unixMode ? (3u << 8) | 30u : 20u;
        // This long variant is used because it takes the made-by value as an argument. The
        // negative window bits select raw deflate, the form zip entries hold.
        ASSERT_EQ(zipOpenNewFileInZip4_64(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                          Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                          nullptr, 0, madeBy, 0, 0),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zf, e.content.data(), static_cast<unsigned>(e.content.size())), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
}

// Lets the unzip command test every entry. Only a comparison with 0 is meaningful, since
// std::system returns an encoded status; a machine without unzip gives a nonzero value too. The
// path is quoted for the shell and must hold no single quote.
int unzipTest(const std::string& zipPath) {
    return std::system(("unzip -tq '" + zipPath + "' >/dev/null 2>&1").c_str());
}

class ZipTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(root.at("/src/a.json"), "{\"a\":1}");
        writeFile(root.at("/src/sub/b.json"), "{\"b\":2}");
        std::string big(300 * 1024, '\0');
        // A fixed pattern, so that each run packs the same bytes: index 1 gives 7919 >> 3 = 989,
        // cut to 221. Only the low 11 bits of the product count, so it repeats every 2048 bytes
        // and deflates well.
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
        writeFile(root.at("/src/sub/deeper/big.bin"), big);
        fs::create_directories(root.at("/src/empty"));
    }
    TempRoot root;
};

}  // namespace

TEST_F(ZipTest, FolderRoundTripsAndUnzipAcceptsThePackage) {
    // Links and pipes are not stored.
    fs::create_symlink("/etc/passwd", root.at("/src/link"));
    // Opening a pipe for reading waits for a writer, so a packer that did not skip it would hang
    // here rather than fail.
    ASSERT_EQ(::mkfifo(root.at("/src/pipe").c_str(), 0600), 0);
    const std::string zipPath = root.at("/out/nested/pack.zip");

    ASSERT_TRUE(CZipHelper().zipFolder(root.at("/src"), zipPath)) << "the zip's folder is made";
    // Folders are entries of their own with a trailing slash, whether empty or not, which is what
    // lets "empty/" come back. The source folder itself is not named.
    EXPECT_EQ(sorted(entryNames(zipPath)),
              (std::vector<std::string>{"a.json", "empty/", "sub/", "sub/b.json", "sub/deeper/",
                                        "sub/deeper/big.bin"}));
    EXPECT_EQ(unzipTest(zipPath), 0);

    const std::string target = root.at("/restore/into/here");
    ASSERT_TRUE(CZipHelper().unzipToFolder(zipPath, target)) << "missing target folders are made";
    // The expectation is read from the source after packing and then loses the link and the pipe,
    // which tree() lists as "link" and "special" but the archive leaves out.
    auto expected = tree(root.at("/src"));
    expected.erase("link");
    expected.erase("pipe");
    EXPECT_EQ(tree(target), expected);
}

TEST_F(ZipTest, TrailingSlashAndPackageInsideTheSourceGiveTheSameNames) {
    ASSERT_TRUE(CZipHelper().zipFolder(root.at("/src"), root.at("/one.zip")));
    ASSERT_TRUE(CZipHelper().zipFolder(root.at("/src/"), root.at("/two.zip")));
    // Compared unsorted on purpose: both runs walk the same unchanged folder, so even the order
    // should agree. The check below sorts, because the new self.zip may change the order in which
    // the folder is listed.
    EXPECT_EQ(entryNames(root.at("/one.zip")), entryNames(root.at("/two.zip")));

    // The package being written is not packed into itself.
    ASSERT_TRUE(CZipHelper().zipFolder(root.at("/src"), root.at("/src/self.zip")));
    EXPECT_EQ(sorted(entryNames(root.at("/src/self.zip"))), sorted(entryNames(root.at("/one.zip"))));
    EXPECT_EQ(unzipTest(root.at("/src/self.zip")), 0);
}

TEST_F(ZipTest, EmptyFolderGivesAnArchiveWithoutEntries) {
    fs::create_directories(root.at("/nothing"));
    ASSERT_TRUE(CZipHelper().zipFolder(root.at("/nothing"), root.at("/empty.zip")));
    // Only the end-of-central-directory record, counting 0 entries.
    const std::string bytes = readFile(root.at("/empty.zip"));
    // The end record is 22 bytes long when it carries no archive comment.
    ASSERT_EQ(bytes.size(), 22u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x05\x06"));
    // Offsets 8 to 11 hold two 16-bit counts, the entries on this disk and those in total.
    EXPECT_EQ(bytes.substr(8, 4), std::string(4, '\0'));
}

TEST_F(ZipTest, BadArgumentsAreRefused) {
    CZipHelper zip;
    EXPECT_FALSE(zip.zipFolder("", root.at("/x.zip")));
    EXPECT_FALSE(zip.zipFolder(root.at("/src"), ""));
    EXPECT_FALSE(zip.zipFolder(root.at("/missing"), root.at("/x.zip")));
    EXPECT_FALSE(zip.zipFolder(root.at("/src/a.json"), root.at("/x.zip")));
    // a.json is a regular file, so no folder can be made in its place to hold the zip.
    EXPECT_FALSE(zip.zipFolder(root.at("/src"), root.at("/src/a.json/x.zip")));
    // The refused calls above that named this path must not have left even a partial file behind.
    EXPECT_FALSE(fs::exists(root.at("/x.zip")));

    ASSERT_TRUE(zip.zipFolder(root.at("/src"), root.at("/good.zip")));
    const std::string good = readFile(root.at("/good.zip"));
    // The first 99 bytes still begin with a valid local header signature, so a look at the
    // signature alone would let them through.
    writeFile(root.at("/small.zip"), good.substr(0, 99));
    // Only the first four bytes change; the directory at the end stays whole, so the start of the
    // file is what has to be checked.
    writeFile(root.at("/magic.zip"), "PK\x05\x06" + good.substr(4));
    struct Case {
        std::string zip;
        std::string target;
        const char* why;
    } cases[] = {
        {"", root.at("/t1"), "empty zip path"},
        {root.at("/good.zip"), "", "empty target"},
        {root.at("/missing.zip"), root.at("/t2"), "missing file"},
        {root.at("/src"), root.at("/t3"), "a folder"},
        {root.at("/small.zip"), root.at("/t4"), "99 bytes or less"},
        {root.at("/magic.zip"), root.at("/t5"), "no local header signature"},
        {root.at("/good.zip"), root.at("/src/a.json"), "target is a file"},
    };
    // Each case gets a new helper, so a refusal cannot depend on state left by the case before.
    for (const auto& c : cases) {
        EXPECT_FALSE(CZipHelper().unzipToFolder(c.zip, c.target)) << c.why;
    }
    EXPECT_FALSE(CZipHelper::isZipFile(root.at("/small.zip")));
    EXPECT_TRUE(CZipHelper::isZipFile(root.at("/good.zip")));
}

TEST_F(ZipTest, CraftedNamesNeverEscapeTheTarget) {
    const std::string padding(200, 'p');  // well above the 100-byte floor
    const std::string outside = root.at("/outside");
    fs::create_directories(outside);
    // The mode also picks the content: an entry with a mode carries the path of the outside
    // folder, as a stored link keeps its destination in its data, and the others carry "escaped".
    struct Case {
        std::string name;
        unsigned long unixMode;
    } cases[] = {
        {"../x", 0},
        {"../../outside/x", 0},
        {"sub/../../x", 0},
        {"sub/..", 0},
        {root.at("/outside/abs"), 0},
        {"/abs", 0},
        {"evil-link", S_IFLNK | 0777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string zipPath = root.at("/crafted.zip");
        // A harmless entry first: the whole archive must be refused anyway.
        writeCraftedZip(zipPath, {{"ok.txt", padding}, {c.name, c.unixMode ? outside : "escaped", c.unixMode}});
        // The target lies two levels below the root so that escapes land where they can be seen:
        // "../x" and "sub/../../x" would both end up at /target/x, and "../../outside/x" in the
        // outside folder.
        const std::string target = root.at("/target/t");
        // Leftovers of the previous case would spoil the emptiness check below.
        fs::remove_all(root.at("/target"));
        EXPECT_FALSE(CZipHelper().unzipToFolder(zipPath, target));
        // fs::is_empty throws for a missing path, so this also needs the target folder to have
        // been made although the archive was refused.
        EXPECT_TRUE(fs::is_empty(target)) << "nothing extracted";
        EXPECT_FALSE(fs::exists(root.at("/target/x")));
        EXPECT_FALSE(fs::exists("/abs"));
        EXPECT_TRUE(fs::is_empty(outside));
    }
}

TEST_F(ZipTest, LinksInTheTargetAreNotFollowed) {
    const std::string outside = root.at("/outside");
    writeFile(outside + "/victim.txt", "original");
    const std::string target = root.at("/target");
    fs::create_directories(target);
    // The names in the archives below are harmless in themselves. The danger lies in links already
    // in the target, so checking names alone would not stop either write.
    fs::create_directory_symlink(outside, target + "/sub");
    fs::create_symlink(outside + "/victim.txt", target + "/file.txt");

    const std::string padding(200, 'p');
    // Following the folder link would create new.txt in the outside folder; the second archive
    // would overwrite victim.txt through the file link.
    writeCraftedZip(root.at("/folder.zip"), {{"sub/new.txt", padding}});
    EXPECT_FALSE(CZipHelper().unzipToFolder(root.at("/folder.zip"), target));
    writeCraftedZip(root.at("/file.zip"), {{"file.txt", padding}});
    EXPECT_FALSE(CZipHelper().unzipToFolder(root.at("/file.zip"), target));

    EXPECT_EQ(readFile(outside + "/victim.txt"), "original");
    EXPECT_FALSE(fs::exists(outside + "/new.txt"));
}

TEST_F(ZipTest, DamagedDataIsReportedNotWrittenAsGood) {
    ASSERT_TRUE(CZipHelper().zipFolder(root.at("/src"), root.at("/pack.zip")));
    std::string bytes = readFile(root.at("/pack.zip"));
    // Flip bytes in the middle of the big compressed entry.
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    // Inverting alters each of the 64 bytes for certain, and the length stays the same, so the
    // offsets in the directory still fit.
    writeFile(root.at("/bad.zip"), bytes);
    EXPECT_FALSE(CZipHelper().unzipToFolder(root.at("/bad.zip"), root.at("/restore")));
}

// Entries named with the suffix (parsed) are bounded each and together; the
// others (copied) each; all together by the total. Counted on what really
// inflates, and the tree check gives the same answer before packing.
TEST_F(ZipTest, ParsedAndCopiedEntriesHaveTheirOwnLimits) {
    // a.json 7 bytes, sub/b.json 7, sub/deeper/big.bin 300 KiB.
    const std::string zipPath = root.at("/out/limits.zip");
    // The zip lies outside the source, so the tree check further down still counts just the six
    // packed entries.
    ASSERT_TRUE(CZipHelper().zipFolder(root.at("/src"), zipPath));
    struct Case {
        const char* name;
        CZipHelper::UnpackLimits limits;
        bool unpacks;
    };
    const uint64_t big = 300 * 1024;
    // In order, the values bound the total, each parsed entry, the suffix, all parsed entries
    // together, each copied entry and the number of entries. A 0 sets no bound, and a bound may be
    // reached exactly: the total is 7 + 7 + 307200 = 307214, so big + 14 passes and big + 13 does
    // not.
    const std::vector<Case> cases = {
        {"within every limit", {big + 14, 7, ".json", 14, big}, true},
        {"one document too large", {0, 6, ".json", 0, 0}, false},
        {"documents together too large", {0, 7, ".json", 13, 0}, false},
        {"a copied file too large", {0, 7, ".json", 14, big - 1}, false},
        {"a copied file is no document", {0, 7, ".json", 14, 0}, true},
        {"everything together too large", {big + 13, 0, ".json", 0, 0}, false},
        // a.json, empty/, sub/, sub/b.json, sub/deeper/, sub/deeper/big.bin
        {"as many entries as allowed", {0, 0, ".json", 0, 0, 6}, true},
        {"one entry too many", {0, 0, ".json", 0, 0, 5}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CZipHelper zip;
        zip.setUnpackLimits(c.limits);
        // A folder for each case keeps the output of one out of the next.
        const std::string target = root.at(std::string("/limits/") + c.name);
        EXPECT_EQ(zip.unzipToFolder(zipPath, target), c.unpacks);
        EXPECT_EQ(CZipHelper::treeWithinLimits(root.at("/src"), c.limits), c.unpacks);
    }
}

// A writer that ran out of the end record's 16 bits writes 0xFFFF there and
// no zip64 record; the reader walks the directory to its end. Every entry is
// the same empty file, so the unpacking stays cheap.
TEST_F(ZipTest, AnEndRecordOf0xFFFFEntriesWithoutZip64IsWalkedToItsEnd) {
    // 65'535 is the largest count 16 bits can hold and equals the marker itself; 65'536 no longer
    // fits.
    for (int entries : {65'535, 65'536}) {
        SCOPED_TRACE(entries);
        const std::string zipPath = root.at("/out/many" + std::to_string(entries) + ".zip");
        // minizip creates the file but not the folders above it.
        fs::create_directories(root.at("/out"));
        zipFile zf = zipOpen64(zipPath.c_str(), APPEND_STATUS_CREATE);
        ASSERT_NE(zf, nullptr);
        for (int i = 0; i < entries; ++i) {
            zip_fileinfo info{};
            // Method 0 stores without compression. All entries share one name, so unpacking leaves
            // a single file.
            ASSERT_EQ(zipOpenNewFileInZip64(zf, "empty", &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0), ZIP_OK);
            ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
        }
        ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
        // The end record's two counts say 0xFFFF.
        const std::string bytes = readFile(zipPath);
        // Guards the subtractions below, which would wrap around on a shorter file.
        ASSERT_GE(bytes.size(), 22u);
        EXPECT_EQ(bytes.substr(bytes.size() - 22, 4), std::string("PK\x05\x06", 4));
        EXPECT_EQ(bytes.substr(bytes.size() - 14, 4), std::string("\xFF\xFF\xFF\xFF", 4));
        EXPECT_EQ(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos) << "no zip64 record";

        const std::string target = root.at("/many/" + std::to_string(entries));
        EXPECT_TRUE(CZipHelper().unzipToFolder(zipPath, target));
        EXPECT_TRUE(fs::is_regular_file(target + "/empty"));

        // The same directory cut short by one record is refused, with a line
        // (once: the line is paced).
        if (entries != 65'535) continue;
        // Done for 65'535 only: one record less leaves 65'534, short of the stated count, whereas
        // 65'536 would still leave 65'535.
        std::string cut = bytes;
        // The entries hold no data, so the last match of this signature is the last directory
        // record.
        const size_t lastRecord = cut.rfind(std::string("PK\x01\x02", 4));
        ASSERT_NE(lastRecord, std::string::npos);
        // Spoiling the signature in place keeps the file's length and offsets, so only a walk
        // along the records can notice.
        cut[lastRecord + 2] = 0x7F;  // no record signature any more
        writeFile(zipPath, cut);
        LogCapture log;
        EXPECT_FALSE(CZipHelper().unzipToFolder(zipPath, root.at("/cut/" + std::to_string(entries))));
        EXPECT_TRUE(log.contains("cannot be read past entry")) << "the refusal says why";
    }
}
