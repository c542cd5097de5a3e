/*
 * Checks how COpProcessorParamFile builds, parses, finds and removes the names of saved parameter
 * files. Tests that need files write them below a tree in a TempRoot, and saveWithCrc gives a file
 * its checksum name the way a saver would. The finders and removers then work on that tree, while
 * the name parsers are mostly fed tables of plain paths that need no file on disk. The tree MD5
 * test ties both halves together, because the digest ends up in the profile's own name.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/FileUtils.h"
#include "core/Md5.h"
#include "params/files/COpProcessorParamFile.h"
#include "tests/support/TestSupport.h"

using P = COpProcessorParamFile;

namespace {

// Parent directories come first because an ofstream does not create them. Binary mode keeps the
// bytes as given, and the temporary stream closes at the end of the statement, so the file is
// complete when a checksum is taken next.
void writeFile(const std::string& path, const std::string& bytes) {
    zelvo::makeDirs(zelvo::getParentPath(path));
    std::ofstream(path, std::ios::binary) << bytes;
}

// What a saver does: the bare name gets "_crc" + the file's CRC + ".json".
std::string saveWithCrc(const std::string& barePath, const std::string& bytes) {
    // The bytes must be on disk under the bare name first: calcFileCrc32 reads the file, and only
    // its result makes the final name known.
    writeFile(barePath, bytes);
    const std::string final = barePath + "_crc" + std::to_string(P::calcFileCrc32(barePath)) + ".json";
    zelvo::renameFile(barePath, final);
    return final;
}

}  // namespace

class OpProcessorParamFile : public ::testing::Test {
protected:
    // Must stay declared before tree, whose initializer calls root.path(); members are built in
    // declaration order.
    zelvotest::TempRoot root;
    std::string tree = root.path() + "/tree";
};

TEST_F(OpProcessorParamFile, BoardFilesCarryTheirZlibCrc) {
    const std::string bytes = R"({"videoInputBoardInfo":{"boardHeader":{"boardSlot":3,"boardType":16}}})";
    const std::string bare = P::getInputBoardParamPath(3, 16, tree);
    // The path getters return the bare name, without checksum and extension: slot 3 and type 16
    // give "s3b16param".
    EXPECT_EQ(bare, tree + "/inputBoard/s3b16param");
    EXPECT_EQ(P::getOutputBoardParamPath(300, 255, tree), tree + "/outputBoard/s300b255param");
    const std::string saved = saveWithCrc(bare, bytes);

    // Computed with zlib directly, so the test does not check calcFileCrc32 against itself.
    const uLong zlibCrc = crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    EXPECT_EQ(saved, tree + "/inputBoard/s3b16param_crc" + std::to_string(zlibCrc) + ".json");
    EXPECT_EQ(P::findInputBoardParamFile(3, 16, tree), saved);
    // Slot and type must both match; the same slot with type 17 finds nothing.
    EXPECT_EQ(P::findInputBoardParamFile(3, 17, tree), "");
    uint32_t crc = 0;
    ASSERT_TRUE(P::getCrcFromFileName(saved, crc));
    EXPECT_EQ(crc, zlibCrc);
    // A missing file yields 0 instead of an error.
    EXPECT_EQ(P::calcFileCrc32(tree + "/missing"), 0u);

    P::removeInputBoardParamFiles(3, 16, tree);
    EXPECT_FALSE(zelvo::isRegularFile(saved));
}

TEST_F(OpProcessorParamFile, GroupDirectoriesAreMatchedByTheWholeNumber) {
    // Position comes first and group second: (0, 2) becomes og2_pos0.
    EXPECT_EQ(P::getOgParamPath(0, 2, tree), tree + "/outputGroup/og2_pos0/ogParam");
    const std::string og1 = saveWithCrc(P::getOgParamPath(0, 1, tree), "{}");
    const std::string og10 = saveWithCrc(P::getOgParamPath(1, 10, tree), "{ }");
    const std::string preset10 = saveWithCrc(P::getPresetParamPath(1, 10, tree), "[]");

    // "og1" is also the start of "og10_pos1", so a search by prefix could return group 10's file
    // here.
    EXPECT_EQ(P::findOgParamFile(1, tree), og1);
    EXPECT_EQ(P::findPresetParamFile(1, tree), "");
    EXPECT_EQ(P::findOgParamFile(10, tree), og10);
    const auto all = P::findAllOgParamFiles(tree);
    ASSERT_EQ(all.size(), 2u);
    // Group 10 precedes group 1 because the names differ first at '0' against '_', and '0' is the
    // lower byte: "og10_pos1" sorts before "og1_pos0".
    EXPECT_EQ(all[0], std::make_pair(uint8_t(10), og10)) << "name order";
    EXPECT_EQ(all[1], std::make_pair(uint8_t(1), og1));
    EXPECT_EQ(P::findAllPresetParamFiles(tree), (std::map<uint8_t, std::string>{{10, preset10}}));

    P::removeOutputGroupItemDirs(1, tree);
    EXPECT_FALSE(zelvo::isDirectory(tree + "/outputGroup/og1_pos0"));
    EXPECT_TRUE(zelvo::isRegularFile(og10));
    P::removeOutputGroupDir(tree);
    EXPECT_FALSE(zelvo::isDirectory(tree + "/outputGroup"));
}

TEST_F(OpProcessorParamFile, NumbersComeFromTheFilesOwnNameAndNeverThrow) {
    // The last "_idx" of the file's own name counts: "logo_idx1_idx12.zip" gives 12, and a
    // directory such as "crc_idx2" adds nothing. 2147483647 is accepted and one more is refused,
    // though it would still fit in 32 bits.
    const struct {
        std::string path;
        bool isPackage;
        uint32_t idx;
    } packages[] = {
        {"/data/local/videoProcessor/saveParam/2024-03-05 14-07-09_idx7.zip", true, 7},
        {"/backUp/manualBackUp/logo_idx1_idx12.zip", true, 12},
        {"/tmp/crc_idx2/2024-03-05 14-07-09_idx2147483647.zip", true, 2147483647u},
        {"x_idx2147483648.zip", false, 0},  // past the highest package number
        {"x_idx4294967295.zip", false, 0},
        {"x_idx99999999999999999999999.zip", false, 0},
        {"x_idx.zip", false, 0},
        {"idx7.zip", false, 0},
        {"x_idx7.zip.part", false, 0},
        {"x_idx7azip", false, 0},
        {"/pack_idx3/backup.zip", false, 0},
        {"x_idx-1.zip", false, 0},
    };
    for (const auto& c : packages) {
        uint32_t idx = 0;
        EXPECT_EQ(P::getIdxFromFileName(c.path, idx), c.isPackage) << c.path;
        // The number is compared only for accepted names; the test sets no rule for the output
        // after a refusal.
        if (c.isPackage) {
            EXPECT_EQ(idx, c.idx) << c.path;
        }
    }

    // Unlike package numbers, a CRC may use the whole 32-bit range, so 4294967295 is accepted
    // here.
    const struct {
        std::string path;
        bool valid;
        uint32_t crc;
    } crcs[] = {
        {"/a/crc_idx2/basicParam_crc123.json", true, 123},
        {"profile_md5abc_crc4294967295.json", true, 4294967295u},
        {"basicParam_crc.json", false, 0},
        {"basicParam_crc99999999999.json", false, 0},
        {"basicParam_crc12x.json", false, 0},
        {"basicParam.json", false, 0},
        {"basicParam_crc12", false, 0},
    };
    for (const auto& c : crcs) {
        uint32_t crc = 0;
        EXPECT_EQ(P::getCrcFromFileName(c.path, crc), c.valid) << c.path;
        if (c.valid) {
            EXPECT_EQ(crc, c.crc) << c.path;
        }
    }

    // The directory "md5x" also holds the marker, yet the digest has to come from the file name.
    EXPECT_EQ(P::getMd5FromFileName("/md5x/profile_md5d41d8cd98f00b204e9800998ecf8427e_crc1.json"),
              "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(P::getMd5FromFileName("profile_crc1.json"), "");

    // Slots are 16-bit and board types 8-bit: 65535 and 255 pass, while 65536 and 256 are refused
    // instead of wrapping to 0.
    const struct {
        std::string path;
        bool valid;
        uint16_t slot;
        uint8_t boardType;
    } boards[] = {
        {"/t/s16b24/inputBoard/s3b16param_crc1.json", true, 3, 16},
        {"s65535b255param_crc1.json", true, 65535, 255},
        {"s65536b24param_crc1.json", false, 0, 0},
        {"s16b256param_crc1.json", false, 0, 0},
        {"s16bparam_crc1.json", false, 0, 0},
        {"s16b24_crc1.json", false, 0, 0},
        {"previewBoardParam_crc1.json", false, 0, 0},
    };
    for (const auto& c : boards) {
        uint16_t slot = 0;
        uint8_t boardType = 0;
        EXPECT_EQ(P::getBoardFromFileName(c.path, slot, boardType), c.valid) << c.path;
        if (c.valid) {
            EXPECT_EQ(slot, c.slot) << c.path;
            EXPECT_EQ(boardType, c.boardType) << c.path;
        }
    }

    // Here the number comes from a directory. With two candidates the one nearest the file wins:
    // og9_pos1 above og0_pos0 gives 0.
    const struct {
        std::string path;
        bool valid;
        uint8_t group;
    } groups[] = {
        {"/tmp/logo_idx1/outputGroup/og12_pos3/ogParam_crc1.json", true, 12},
        {"/og9_pos1/x/og0_pos0/presetParam_crc1.json", true, 0},
        {"/outputGroup/og256_pos0/ogParam_crc1.json", false, 0},
        {"/outputGroup/og_pos0/ogParam_crc1.json", false, 0},
        {"/outputGroup/group1/ogParam_crc1.json", false, 0},
    };
    for (const auto& c : groups) {
        uint8_t group = 0;
        EXPECT_EQ(P::getGroupIdxFromPath(c.path, group), c.valid) << c.path;
        if (c.valid) {
            EXPECT_EQ(group, c.group) << c.path;
        }
    }
}

TEST_F(OpProcessorParamFile, TreeMd5CoversEveryFileInPathOrder) {
    // This is the MD5 of zero bytes, so a missing tree and a tree without files look the same.
    EXPECT_EQ(P::calcDirMd5(tree), "d41d8cd98f00b204e9800998ecf8427e") << "no tree";
    zelvo::makeDirs(tree + "/outputGroup/og1_pos0");
    EXPECT_EQ(P::calcDirMd5(tree), "d41d8cd98f00b204e9800998ecf8427e") << "directories only";

    // The explicit length 6 keeps the zero byte inside the PNG text. The archive has 196625 bytes,
    // 17 more than three blocks of 64 KiB, so reading in such blocks ends on a partial one.
    const std::map<std::string, std::string> files = {
        {"profile", R"({"profile":{}})"},
        {"basicParam_crc1.json", "basic"},
        {"previewBoard/previewBoardParam_crc2.json", "preview"},
        {"outputGroup/og1_pos0/ogParam_crc3.json", "og"},
        {"outputGroup/og1_pos0/osd/id1/thumb.png", std::string("\x89PNG\0\x01", 6)},
        {"imageLib/imageLibrary.zip", std::string(3 * 65536 + 17, 'z')},
    };
    for (const auto& [rel, bytes] : files) writeFile(tree + "/" + rel, bytes);
    std::vector<std::string> order;
    for (const auto& entry : files) order.push_back(entry.first);
    std::sort(order.begin(), order.end());  // byte order of the relative paths
    // Only contents enter the digest, joined in path order; the names count solely through the
    // order they give.
    std::string all;
    for (const auto& rel : order) all += files.at(rel);
    const std::string expected = zelvo::md5Hex(all.data(), all.size());
    EXPECT_EQ(P::calcDirMd5(tree), expected);

    // The profile's final name keeps its place, so a loader gets the same MD5.
    zelvo::renameFile(tree + "/profile", tree + "/profile_md5" + expected + "_crc9.json");
    // With or without its suffix, "profile" sorts after "previewBoard/", as 'o' follows 'e'.
    EXPECT_EQ(P::calcDirMd5(tree), expected);
    EXPECT_EQ(P::getMd5FromFileName(P::findProfileFile(tree)), expected);
}

TEST_F(OpProcessorParamFile, FindersMatchByContainmentOneLevelDeep) {
    writeFile(tree + "/basicParam_crc5.json", "b");
    writeFile(tree + "/basicParam_crc6.txt", "not json");
    writeFile(tree + "/secureParam_crc7.json", "s");
    writeFile(tree + "/inputBoard/s3b16param_crc8.json", "i");
    writeFile(tree + "/inputBoard/deeper/s3b16param_crc9.json", "too deep");
    EXPECT_EQ(P::findBasicParamFile(tree), tree + "/basicParam_crc5.json");
    EXPECT_EQ(P::findMonitorParamFile(tree), "");
    // Counted are the basic, secure and s3b16 crc8 files; the .txt name lacks "json" and "deeper"
    // lies two levels down.
    EXPECT_EQ(P::findFiles("", "json", tree, true).size(), 3u) << "the tree and one level below";
    // Starting at inputBoard, "deeper" is just one level below, yet its file is left out: this
    // finder reads the given directory alone.
    EXPECT_EQ(P::findAllJsonFiles(tree + "/inputBoard"), std::vector<std::string>{tree + "/inputBoard/s3b16param_crc8.json"});
    P::removeBasicParamFiles(tree);
    P::removeSecureParamFiles("");
    EXPECT_FALSE(zelvo::isRegularFile(tree + "/basicParam_crc5.json"));
    EXPECT_TRUE(zelvo::isRegularFile(tree + "/basicParam_crc6.txt"));
    EXPECT_TRUE(zelvo::isRegularFile(tree + "/secureParam_crc7.json"));
}
