// Savers, packages and loaders on a temporary data root: what is saved comes
// back, every name carries its checksum, a damaged package is refused whole.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "core/CConfigure.h"
#include "core/MessageTopics.h"
#include "core/SelfMessager.h"
#include "core/CZipHelper.h"
#include "core/FileUtils.h"
#include "device/CInputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/BoardTypes.h"
#include "device/CPreviewBoardSimulator.h"
#include "device/StorageBudget.h"
#include "monitor/MonitorMessage.h"
#include "params/files/CBaseLoadParam.h"
#include "params/files/CBaseSaveParam.h"
#include "params/files/CLoadAllParam.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "params/store/CStoreOutputGroupParam.h"
#include "tests/device/DeviceFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using zelvotest::LogCapture;

namespace {

// Reads up to the first zero byte, which setDeviceName guarantees by never filling the last of its
// 64 bytes.
std::string packageDeviceName(CDeviceSimulatorHelper* helper) {
    return reinterpret_cast<const char*>(helper->getProcessorParam().getDeviceName());
}

// At most 63 characters are copied into a zeroed buffer: a longer name is cut, and a shorter one
// leaves no bytes of the former name behind it.
void setDeviceName(CDeviceSimulatorHelper* helper, const std::string& name) {
    uint8_t bytes[64] = {};
    name.copy(reinterpret_cast<char*>(bytes), 63);
    helper->getProcessorParam().setDeviceName(bytes);
}

// Lists one level, subdirectories included, so a "rejected" folder would count as a name. A
// directory that cannot be opened gives an empty list through the error code. Sorting is needed
// because directory iteration has no defined order, and tests index into the result.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test a model with one input board, the default output groups and the device name
// "Hall A". Tests save that model, change it, load it back and look for the old values, so the
// change in between is what proves that a load did something.
class ParamPackage : public devtest::ChassisTest {
protected:
    void SetUp() override {
        ChassisTest::SetUp();
        // Slot 16 and type 0x18 are the pair everything() lists; changing one without the other
        // would leave the board's document out of the saves.
        auto* board = static_cast<CInputBoardSimulator*>(sim->createSubBoard(16, 16, 0x18, 0, 4, 1, 0, 0));
        board->setDisabled(0);
        board->addInputPort(0x10, 0, 0);
        helper->initDefaultOutputGroups();
        setDeviceName(helper, "Hall A");
    }

    // Built anew on each call, so the group list is the model's at that moment, while the monitor
    // text is constant and can be compared with what a package holds. No output boards are listed.
    SSaveParamRequest everything() {
        SSaveParamRequest request;
        request.kind = ESaveParamType_All;
        request.outputGroups = helper->getOutputGroupIndexes();
        request.inputBoards = {{16, 0x18}};
        request.monitorText = "{\"monitor\": \"on duty\"}";
        return request;
    }

    // Saves everything as package N; its path.
    std::string savePackage(uint32_t idx) { return CSaveAllParam(everything(), "").saveParam(true, idx); }

    std::string packageDir() { return CConfigure().getSaveParamDir(); }
};

}  // namespace

TEST_F(ParamPackage, APackageHoldsTheTreeUnderChecksumNamesAndPassesUnzip) {
    const std::string path = savePackage(7);
    ASSERT_FALSE(path.empty());
    // The name is the local form of a time plus "_idx" and the number, here 7; loading and pruning
    // go by that number.
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d-\d\d-\d\d_idx7\.zip)")))
        << path;
    EXPECT_EQ(namesIn(packageDir()), std::vector<std::string>{fs::path(path).filename().string()})
        << "no temporary file is left beside it";
    // An outside tool confirms that the archive is a regular zip, not merely one CZipHelper can
    // read back. The quotes are needed because the time stamp in the name holds a space.
    EXPECT_EQ(std::system(("unzip -tqq '" + path + "' >/dev/null").c_str()), 0);

    const std::string tree = root.path() + "/unpacked";
    ASSERT_TRUE(CZipHelper().unzipToFolder(path, tree));
    size_t jsonFiles = 0;
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name.find("json") == std::string::npos) continue;
        ++jsonFiles;
        uint32_t crc = 0;
        // Two separate conditions: the name must carry a CRC at all, and it must be the CRC of the
        // bytes as they came out of the archive.
        ASSERT_TRUE(COpProcessorParamFile::getCrcFromFileName(entry.path().string(), crc)) << name;
        EXPECT_EQ(crc, COpProcessorParamFile::calcFileCrc32(entry.path().string())) << name;
    }
    // A lower bound, since every further output group would add documents of its own.
    EXPECT_GE(jsonFiles, 8u) << "basic, security, profile, monitor, input board, preview, ogParam, presetParam";
    // Each CRC covers one file alone. The MD5 in the profile's name is taken over the tree's
    // contents, so it also notices a file that was dropped or added.
    CLoadProfile profile(tree);
    EXPECT_TRUE(profile.checkProfileMd5());
    EXPECT_NE(COpProcessorParamFile::findMonitorParamFile(tree), "");
    EXPECT_EQ(zelvotest::readFile(COpProcessorParamFile::findMonitorParamFile(tree)), everything().monitorText);
}

// A board out since the start is in no save's lists: its document stays, a
// board plugged back or a start loads it. One whose slot holds a board of
// another type now went with the board it was for.
TEST_F(ParamPackage, ASaveOfEverythingKeepsTheDocumentsOfBoardsTheModelHoldsNoneOf) {
    // The working tree outlives a save. The test depends on that: it plants documents here between
    // package 1 and package 2.
    const std::string tree = CConfigure().getTempSaveParamDir();
    ASSERT_FALSE(savePackage(1).empty());
    // A real board document serves as the content of the planted files, so a kept one can be
    // compared byte for byte.
    const std::string held = zelvotest::readFile(COpProcessorParamFile::findInputBoardParamFile(16, 0x18, tree));
    // Without this check a document not found would read as empty text, and the comparisons below
    // could pass on nothing.
    ASSERT_NE(held, "");
    // The model holds only slot 16 with type 0x18. Slots 17 and 30 are therefore empty and their
    // documents stay, whereas type 0x19 in slot 16 contradicts the board that is there and has to
    // go.
    const struct {
        const char* what;
        bool input;
        uint16_t slot;
        uint8_t boardType;
        bool kept;
    } stored[] = {
        {"an input board out since the start", true, 17, 0x18, true},
        {"an output board out since the start", false, 30, 0x9a, true},
        {"a board replaced by one of another type", true, 16, 0x19, false},
    };
    for (const auto& c : stored) {
        const std::string dir = c.input ? COpProcessorParamFile::getInputBoardDir(tree)
                                        : COpProcessorParamFile::getOutputBoardDir(tree);
        // The planted name claims CRC 1 whatever the content is. After the save a kept document
        // must be found under the CRC of its real bytes.
        ASSERT_TRUE(CBaseSaveParam::writeTextFile(
            held, dir + "/" + COpProcessorParamFile::boardBareName(c.slot, c.boardType) + "_crc1.json"));
    }
    const std::string path = savePackage(2);
    ASSERT_FALSE(path.empty());
    const std::string unpacked = root.path() + "/unpacked";
    ASSERT_TRUE(CZipHelper().unzipToFolder(path, unpacked));
    // Both places are checked: the working tree, from which the next package will be made, and the
    // package just written.
    for (const std::string& at : {tree, unpacked}) {
        EXPECT_EQ(zelvotest::readFile(COpProcessorParamFile::findInputBoardParamFile(16, 0x18, at)), held)
            << "written from the model";
        for (const auto& c : stored) {
            const std::string file = c.input ? COpProcessorParamFile::findInputBoardParamFile(c.slot, c.boardType, at)
                                             : COpProcessorParamFile::findOutputBoardParamFile(c.slot, c.boardType, at);
            // For a dropped board the finder has no path to give, which reads as empty text, so
            // one comparison serves both outcomes.
            EXPECT_EQ(zelvotest::readFile(file), c.kept ? held : "") << c.what << " in " << at;
            if (c.kept) {
                uint32_t crc = 0;
                EXPECT_TRUE(COpProcessorParamFile::getCrcFromFileName(file, crc) &&
                            crc == COpProcessorParamFile::calcFileCrc32(file))
                    << c.what << ": " << file;
            }
        }
    }
}

TEST_F(ParamPackage, ALoadedPackageBringsTheSettingsBack) {
    const std::string path = savePackage(1);
    // Name and groups are both altered after the save, so neither expectation below can be met by
    // what was left in the model.
    setDeviceName(helper, "Changed");
    helper->deleteAllOutputGroups();
    ASSERT_EQ(helper->getOutputGroupIndexes().size(), 0u);

    CLoadAllParam loader;
    loader.setPackage(path, CConfigure().getTmpDir() + "/load");
    ASSERT_TRUE(loader.loadParam());
    EXPECT_EQ(packageDeviceName(helper), "Hall A");
    EXPECT_FALSE(helper->getOutputGroupIndexes().empty());
    EXPECT_FALSE(zelvo::isDirectory(CConfigure().getTmpDir() + "/load")) << "the load tree is never kept";
}

// The screens come back in their order, by the positions their folders
// carry: not in the folders' name order ("og10_pos0" before "og2_pos1").
TEST_F(ParamPackage, ScreensComeBackInTheirOrder) {
    while (helper->getOutputGroupIndexes().size() < 11) ASSERT_NE(helper->newOutputGroup(1, 0), nullptr);
    // Eleven groups are there so that one has a two-digit number. With group 10 moved to the
    // front, sorting by folder name would start with og0 and give a different order.
    helper->moveOutputGroup(10, 0);
    helper->moveOutputGroup(2, 1);
    const std::vector<uint8_t> order = helper->getOutputGroupIndexes();
    ASSERT_EQ(order.front(), 10);
    const std::string tree = root.path() + "/tree";
    // With false as first argument the tree is written but no package is made of it.
    CSaveAllParam(everything(), tree).saveParam(false, 0);
    helper->deleteAllOutputGroups();
    ASSERT_TRUE(CLoadOutputGroupParam(tree).loadParam());
    EXPECT_EQ(helper->getOutputGroupIndexes(), order);
}

TEST_F(ParamPackage, PowerOnTakesTheNewestWholePackageAndMovesTheDamagedOneAside) {
    // The function pointer can hold the lambdas below because they capture nothing; one that
    // needed a capture would require another type here.
    struct Damage {
        const char* name;
        void (*apply)(const std::string& path);
    };
    const Damage damages[] = {
        {"one byte altered",
         [](const std::string& p) {
             std::string bytes = zelvotest::readFile(p);
             // Flips a single bit in the middle of the file. The size stays the same, so only a
             // check of the contents can notice it.
             bytes[bytes.size() / 2] ^= 0x01;
             zelvotest::writeFile(p, bytes);
         }},
        {"cut short", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        // The second round must not see packages or the "rejected" folder of the first, because
        // the package numbers are the same in both.
        zelvo::removeDir(packageDir());
        setDeviceName(helper, "Three");
        savePackage(3);
        setDeviceName(helper, "Five");
        const std::string five = savePackage(5);
        // Pruning keeps two: put the third back by hand.
        setDeviceName(helper, "Seven");
        // Package 7 is built in a tree of its own, so the working tree still holds what package 5
        // was made from.
        CSaveAllParam sevenSaver(everything(), root.path() + "/other");
        sevenSaver.saveParam(false, 7);
        // The profile comes after the documents and before the zip: its MD5 is taken over what the
        // tree holds at that point, and a document written later would no longer match it.
        ASSERT_TRUE(sevenSaver.saveProfile());
        // Returns the package's file name and its directory; an empty name means that no package
        // was made.
        const auto [sevenName, sevenDir] = sevenSaver.zipAndRename(7, packageDir());
        ASSERT_FALSE(sevenName.empty());
        damage.apply(sevenDir + "/" + sevenName);
        // A third name, found in no package, so "Five" afterwards can only come from the load.
        setDeviceName(helper, "Changed");

        CSaveProcessorParamThread save;
        LogCapture log;
        CLoadAllParam loader;
        loader.setSaveThread(&save);
        // Package 7 has the highest number and is tried first. Its damage sends it to "rejected",
        // and the search goes on with 5 and stops there.
        ASSERT_TRUE(loader.powerOnLoadParam());
        EXPECT_TRUE(log.contains("load param file success: " + five)) << log.text();
        EXPECT_EQ(packageDeviceName(helper), "Five") << "nothing of the refused package reached the model";
        // 7 + 1: a refused package still uses up its number. Counting on from the loaded 5 would
        // give 6, lower than a number already handed out.
        EXPECT_EQ(save.getSaveCount(), 8u);
        EXPECT_TRUE(zelvo::isRegularFile(packageDir() + "/rejected/" + sevenName));
        // The loaded package is the working tree now.
        const std::string working = CConfigure().getTempSaveParamDir();
        // The loaded package is unpacked apart and compared by content MD5, as the files' places
        // on disk differ.
        const std::string fiveTree = root.path() + "/five-tree";
        zelvo::removeDir(fiveTree);
        ASSERT_TRUE(CZipHelper().unzipToFolder(five, fiveTree));
        EXPECT_EQ(COpProcessorParamFile::calcDirMd5(working), COpProcessorParamFile::calcDirMd5(fiveTree));
    }
}

TEST_F(ParamPackage, WithNoWholePackageTheDefaultsAreLeftToTheStartUp) {
    const std::string path = savePackage(4);
    // A zip keeps its central directory at the end, so cutting the file to its first 100 bytes
    // loses the list of its entries. It is the only package here, which leaves nothing to fall
    // back on.
    fs::resize_file(path, 100);
    CSaveProcessorParamThread save;
    CLoadAllParam loader;
    loader.setSaveThread(&save);
    LogCapture log;
    // False tells the caller that nothing was applied, even though the search itself ran to its
    // end.
    EXPECT_FALSE(loader.powerOnLoadParam());
    EXPECT_TRUE(log.contains("powerOnLoadParam end"));
    EXPECT_EQ(save.getSaveCount(), 5u) << "the defaults are numbered above the refused package";
}

TEST_F(ParamPackage, ArchivingKeepsTheNewPackageAndTheOneBeforeAndLeavesWhatIsNoPackage) {
    // Files not named as packages are none of ours: never pruned.
    zelvotest::writeFile(packageDir() + "/stray.zip", "not a package");
    // The number still fits in 32 bits but exceeds the highest a package may have, so the name
    // counts as no package and must survive the pruning.
    zelvotest::writeFile(packageDir() + "/x_idx4294967295.zip", "past the highest number");
    // Unlike the two files above, this leftover of an interrupted write is expected to disappear:
    // it is not among the four names checked below.
    zelvotest::writeFile(packageDir() + "/.wr-videoProcessorParam_idx4-1-1.part", "killed mid-write");
    // Of the three packages only the last two remain; saving 7 drops 5.
    for (uint32_t idx : {5u, 6u, 7u}) ASSERT_FALSE(savePackage(idx).empty());
    const auto names = namesIn(packageDir());
    ASSERT_EQ(names.size(), 4u);
    // Package names start with the digits of a year, which sort before the letters of the two
    // other files. That is why the packages take the first two places.
    EXPECT_NE(names[0].find("_idx6.zip"), std::string::npos);
    EXPECT_NE(names[1].find("_idx7.zip"), std::string::npos);
    EXPECT_EQ(names[2], "stray.zip");
    EXPECT_EQ(names[3], "x_idx4294967295.zip");
}

// The count never wraps: past the highest package number the packages present
// are numbered anew in their order, and the count goes on above them.
TEST_F(ParamPackage, PastTheHighestNumberThePackagesAreNumberedAnew) {
    setDeviceName(helper, "Older");
    ASSERT_FALSE(savePackage(5).empty());
    setDeviceName(helper, "Highest");
    // Uses up the highest number, so nothing above it is left for the next save.
    ASSERT_FALSE(savePackage(COpProcessorParamFile::kMaxPackageIdx).empty());
    setDeviceName(helper, "Newest");

    CSaveProcessorParamThread save;
    save.setWriteParamFiles(true);
    // The last three callbacks would supply the lists of output groups, input boards and output
    // boards. They can stay null here, since only the basic parameters are asked for.
    save.setModelView({[] { return true; }, nullptr, nullptr, nullptr});
    // One past the maximum, the value that makes the next batch renumber the packages on disk
    // before it adds its own.
    save.setSaveCount(COpProcessorParamFile::kMaxPackageIdx + 1);
    LogCapture log;
    save.requestSaveBasicParam();
    // Runs the batch on the calling thread. The save thread is never started, so no waiting is
    // needed before looking at the result.
    save.processSaveRequests();
    EXPECT_EQ(log.count("renumbered"), 2u);
    // Packages 5 and the highest become 0 and 1 in that order, the new one gets 2, and the count
    // moves to 3. Pruning then keeps the last two, 1 and 2.
    EXPECT_EQ(save.getSaveCount(), 3u);
    const auto names = namesIn(packageDir());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(names[0].find("_idx1.zip"), std::string::npos) << "the highest, renumbered";
    EXPECT_NE(names[1].find("_idx2.zip"), std::string::npos) << "the new package";

    setDeviceName(helper, "Changed");
    // A fresh save thread starts without the count of the other; the 3 expected at the end is what
    // the loader works out from the packages found.
    CSaveProcessorParamThread next;
    CLoadAllParam loader;
    loader.setSaveThread(&next);
    ASSERT_TRUE(loader.powerOnLoadParam());
    EXPECT_EQ(packageDeviceName(helper), "Newest");
    EXPECT_EQ(next.getSaveCount(), 3u);
}

TEST_F(ParamPackage, AFileThatCannotBeWrittenMakesNoPackageAndTheNextBatchSavesEverything) {
    ASSERT_FALSE(savePackage(1).empty());
    const auto before = namesIn(packageDir());
    // The preview board's directory is taken by a file: its document cannot be written.
    const std::string tree = CConfigure().getTempSaveParamDir();
    // A regular file where a directory belongs makes creating the directory fail, so the error is
    // a real one from the file system.
    zelvo::removeDir(tree + "/previewBoard");
    zelvotest::writeFile(tree + "/previewBoard", "in the way");

    CSaveProcessorParamThread save;
    save.setWriteParamFiles(true);
    // The list callbacks stay null although the second batch saves everything; a missing callback
    // has to be tolerated.
    save.setModelView({[] { return true; }, nullptr, nullptr, nullptr});
    save.setSaveCount(2);
    LogCapture log;
    save.requestSavePreviewBoardParam();
    save.processSaveRequests();
    // The failing document stops the whole batch: a package without it would lack part of the
    // settings and still become the newest one.
    EXPECT_TRUE(log.contains("no package made"));
    EXPECT_EQ(namesIn(packageDir()), before);

    // Clears the obstacle, so the second batch fails or succeeds by the state of the saver alone.
    zelvo::removePath(tree + "/previewBoard");
    // Only the basic parameters are asked for. After a failed batch the working tree may be
    // incomplete, so the saver has to write everything instead of one document into it.
    save.requestSaveBasicParam();
    save.processSaveRequests();
    EXPECT_EQ(log.count("save all param"), 1u) << "the tree is rebuilt whole";
    EXPECT_EQ(namesIn(packageDir()).size(), 2u);
    // The count was set to 2 and the new package is 3, so the failed batch used up its number
    // without leaving a package.
    EXPECT_NE(namesIn(packageDir()).back().find("_idx3.zip"), std::string::npos);
}

// The writer and the loader hold one set of bounds: documents (parsed) each
// and together, copied files each. A tree past one makes no package, and the
// last package stays the one to load.
TEST_F(ParamPackage, ATreeTheLoaderWouldRefuseMakesNoPackageAndTheLastOneStays) {
    ASSERT_FALSE(savePackage(1).empty());
    const auto before = namesIn(packageDir());
    const std::string tree = CConfigure().getTempSaveParamDir();
    struct Excess {
        const char* name;
        std::string file;
        uint64_t bytes;
    };
    // Each file is a single byte past its bound, which pins the limit itself and not just some
    // much larger size.
    const std::vector<Excess> cases = {
        {"a document past its bound", "/outputGroup/big_crc1.json", packagebounds::kMaxDocumentBytes + 1},
        {"a copied file past its bound", "/outputGroup/og0/quickfile/big.bin", packagebounds::kMaxCopiedFileBytes + 1},
    };
    for (const Excess& excess : cases) {
        SCOPED_TRACE(excess.name);
        zelvo::makeDirs(zelvo::getParentPath(tree + excess.file));
        zelvotest::writeFile(tree + excess.file, "x");
        // Writing one byte and then growing the file gives it the wanted size without producing
        // its contents; the added part reads as zeros.
        fs::resize_file(tree + excess.file, excess.bytes);
        LogCapture log;
        // Archives the working tree with the planted file still in it. An empty path is the sign
        // that no package was made.
        EXPECT_TRUE(CSaveArchiveOnly(everything(), "").saveParam(true, 2).empty());
        EXPECT_TRUE(log.contains("would not load back, no package made"));
        EXPECT_EQ(namesIn(packageDir()), before);
        // Removed before the next case, so each refusal has one cause.
        zelvo::removeRegularFile(tree + excess.file);
    }
    // Documents together: many within their own bound.
    std::vector<std::string> documents;
    // Each document is exactly at its own bound, so only the sum can be refused. The loop adds
    // files until their sum passes the limit: if four documents filled it exactly, a fifth would
    // still be written.
    for (uint64_t total = 0; total <= packagebounds::maxDocumentsBytes(); total += packagebounds::kMaxDocumentBytes) {
        documents.push_back(tree + "/outputGroup/part" + std::to_string(documents.size()) + "_crc1.json");
        zelvotest::writeFile(documents.back(), "x");
        fs::resize_file(documents.back(), packagebounds::kMaxDocumentBytes);
    }
    EXPECT_TRUE(CSaveArchiveOnly(everything(), "").saveParam(true, 2).empty());
    EXPECT_EQ(namesIn(packageDir()), before);
    for (const auto& document : documents) zelvo::removeRegularFile(document);

    // Within the bounds the package is made, and it loads.
    const std::string path = CSaveArchiveOnly(everything(), "").saveParam(true, 2);
    // The same number 2 now succeeds, so the refusals came from the planted files and left the
    // tree usable.
    ASSERT_FALSE(path.empty());
    CLoadAllParam loader;
    loader.setPackage(path, CConfigure().getTmpDir() + "/load");
    EXPECT_TRUE(loader.loadParam());
}

TEST_F(ParamPackage, SavingAGroupLeavesOtherGroupsAndMovesAGroupToItsNewPosition) {
    savePackage(1);
    const std::string tree = CConfigure().getTempSaveParamDir();
    // Directories of other groups whose numbers start alike.
    for (const char* other : {"og10_pos3", "og11_pos4"}) fs::create_directories(tree + "/outputGroup/" + other);
    fs::create_directories(tree + "/outputGroup/og0_pos9");  // the group's stale position
    SSaveParamRequest request;
    // The request names group 0 alone. A save of single groups must not treat directories it was
    // not asked about as outdated, even when the model holds no such group, as with 10 and 11
    // here.
    request.kind = ESaveParamType_OutputGroup;
    request.outputGroups = {0};
    CSaveOutputGroupParam(request, "").saveParam(false, 0);
    const auto names = namesIn(tree + "/outputGroup");
    // The name carries the position, so og0_pos9 is a second directory for group 0. Left in place,
    // the group would exist twice in the next package.
    EXPECT_EQ(names, (std::vector<std::string>{"og0_pos0", "og10_pos3", "og11_pos4"}));
}

TEST_F(ParamPackage, LoadersReportMissingAndBrokenFilesWithoutEndingTheProcess) {
    const std::string tree = root.path() + "/tree";
    CSaveAllParam(everything(), tree).saveParam(false, 0);
    {
        LogCapture log;
        // No such board was saved. The log line shows the type in decimal: 0x90 is 144.
        EXPECT_FALSE(CLoadInputBoardParam(tree, 5, 0x90).loadParam());
        EXPECT_TRUE(log.contains("loadParam: no input board param in file, slot=5, boardType=144"));
        // The finishing line belongs to successful loads only; the call after it for slot 16 shows
        // that it does appear then.
        EXPECT_FALSE(log.contains("load input board finish"));
        EXPECT_TRUE(CLoadInputBoardParam(tree, 16, 0x18).loadParam());
        EXPECT_TRUE(log.contains("load input board finish"));
    }
    // A group file that does not parse: the groups stay as they are.
    const auto groupsBefore = helper->getOutputGroupIndexes();
    const std::string og = COpProcessorParamFile::findOgParamFile(groupsBefore.front(), tree);
    zelvotest::writeFile(og, "{\"outputGroupInfo\": [1, 2");
    // The file has to be read and parsed before the present groups are touched. Clearing them
    // first would leave the model without groups after such a failure.
    EXPECT_FALSE(CLoadOutputGroupParam(tree).loadParam());
    EXPECT_EQ(helper->getOutputGroupIndexes(), groupsBefore);
    // A document of the wrong shape is a failed load, not a crash.
    zelvotest::writeFile(COpProcessorParamFile::findBasicParamFile(tree), "{\"basic\": [1]}");
    EXPECT_FALSE(CLoadBasicParam(tree, false).loadParam());
    EXPECT_EQ(packageDeviceName(helper), "Hall A");
    // No image-library archive in the tree: nothing copied, nothing sent.
    EXPECT_FALSE(CLoadImageLibFileParam(tree).loadParam());
}

// The health settings of a loaded tree go to monitoring marked as loaded.
TEST_F(ParamPackage, TheMonitorSettingsOfATreeAreAnnouncedAsLoaded) {
    const std::string tree = root.path() + "/tree";
    CSaveAllParam(everything(), tree).saveParam(false, 0);
    const std::string topic = getMessageTopic(EMessageTopic_MonitorInfoLoadParams);
    // The handler may run on another thread than the test, so the list is guarded on both sides.
    std::mutex mutex;
    std::vector<MonitorMessage::tagMonitorParams> received;
    // Only the address matters: together with the two numbers it identifies this subscription, and
    // the same three are given again to end it.
    int owner = 0;
    SelfMessager::subscribe<MonitorMessage::tagMonitorParams>(
        topic, {1, 1, &owner, [&](MonitorMessage::tagMonitorParams& message) {
                    std::lock_guard<std::mutex> lock(mutex);
                    received.push_back(message);
                }});
    EXPECT_TRUE(CLoadMonitorParam(tree).loadParam());
    // Delivery need not be finished when loadParam returns, so the test waits for the first
    // message instead of looking once.
    EXPECT_TRUE(zelvotest::waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !received.empty();
    }));
    // Ends the subscription before the list is read without the lock and before the function
    // returns, as the handler refers to locals of this test.
    SelfMessager::unsubscribe<MonitorMessage::tagMonitorParams>(topic, {1, 1, &owner, nullptr});
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].reserved, 0);
    EXPECT_EQ(received[0].loadFlag, 1);
    EXPECT_EQ(received[0].saveFlag, 0);
    EXPECT_EQ(received[0].monitorParams, everything().monitorText);
}

TEST_F(ParamPackage, TheSaveThreadMakesOnePackageForABurstAndSavesEverythingOnceWhenAskedTo) {
    CSaveProcessorParamThread save;
    save.setWriteParamFiles(true);
    save.setModelView({[] { return true; },
                       [this] {
                           // This callback is called from the save thread, which does not hold the
                           // model lock, so it takes the lock itself.
                           zelvo::ModelLock lock(zelvo::modelMutex());
                           return helper->getOutputGroupIndexes();
                       },
                       [] { return std::vector<SaveBoardKey>{{16, 0x18}}; }, [] { return std::vector<SaveBoardKey>{}; }});
    // Read while the test still holds the model; once the lock is let go further down, such a call
    // would need a lock of its own.
    const uint8_t group = helper->getOutputGroupIndexes().front();
    LogCapture log;
    // The save thread reads the model: the test lets go of it meanwhile.
    modelHold.unlock();
    save.start();
    // Ten requests, half a second apart, spread over about five seconds. They must end in one save
    // and one package, so a pause of 500 ms may not close a batch.
    for (int i = 0; i < 10; ++i) {
        save.requestSaveOutputGroupParam(group);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Polls for a name by its ending, because the time stamp in front of it is not known
    // beforehand.
    auto packageMade = [this](const std::string& suffix) {
        return zelvotest::waitUntil([&] {
            for (const auto& name : namesIn(packageDir()))
                if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                    return true;
            return false;
        });
    };
    // No count was set on this thread, so its numbering starts at 0.
    ASSERT_TRUE(packageMade("_idx0.zip"));
    EXPECT_EQ(log.count("save output group param"), 1u);
    EXPECT_EQ(namesIn(packageDir()).size(), 1u);

    // Both requests come right after each other and fall into one batch, where the save of
    // everything makes the one for the group needless.
    save.requestSaveOutputGroupParam(group);
    save.requestSaveAllParam();
    ASSERT_TRUE(packageMade("_idx1.zip"));
    EXPECT_EQ(log.count("save all param"), 1u);
    EXPECT_EQ(log.count("save output group param"), 1u) << "the group was covered by saving everything";
    const auto names = namesIn(packageDir());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(names[1].find("_idx1.zip"), std::string::npos);
    // Stopped while the fixture still exists, as the callbacks reach into its model.
    save.stop();
}

TEST_F(ParamPackage, APackageWithADocumentThatDoesNotParseIsRefusedBeforeAnythingIsApplied) {
    // Checksums made right over a broken group file two levels down, which
    // the CRC check does not reach.
    const std::string tree = root.path() + "/tree";
    // The name tells the outcome: "From package" is stored in the package and "Live" is set
    // afterwards, so "Live" at the end means that nothing was applied.
    setDeviceName(helper, "From package");
    CSaveAllParam(everything(), tree).saveParam(false, 0);
    const std::string og = COpProcessorParamFile::findOgParamFile(helper->getOutputGroupIndexes().front(), tree);
    // Cut off after the key, so the document cannot be parsed at all.
    zelvotest::writeFile(og, "{\"outputGroupInfo\": ");
    SSaveParamRequest none;
    // An empty request is enough here: saveProfile only renews the profile over the tree as it
    // stands. Without this step the old MD5 would refuse the package, and the broken document
    // would never be the reason.
    ASSERT_TRUE(CSaveArchiveOnly(none, tree).saveProfile());
    const std::string package = root.path() + "/crafted_idx9.zip";
    ASSERT_TRUE(CZipHelper().zipFolder(tree, package));

    setDeviceName(helper, "Live");
    const auto groups = helper->getOutputGroupIndexes();
    CLoadAllParam loader;
    loader.setPackage(package, root.path() + "/load");
    EXPECT_FALSE(loader.loadParam());
    // Tells a package turned down for its contents from a load that simply returned false.
    EXPECT_TRUE(loader.wasRefused());
    EXPECT_EQ(packageDeviceName(helper), "Live");
    EXPECT_EQ(helper->getOutputGroupIndexes(), groups);
}

// A package is read in the loader's bounds, but the model it makes may cost
// more than its text (a terse document the writer writes out in full, copied
// files beside documents): a package whose model the storage budget would not
// hold is refused whole before anything of it applies.
TEST_F(ParamPackage, APackageWhoseModelThePackageBudgetWouldNotHoldIsRefusedBeforeAnythingApplies) {
    const std::string tree = root.path() + "/tree";
    setDeviceName(helper, "From package");
    CSaveAllParam(everything(), tree).saveParam(false, 0);
    const uint8_t group = helper->getOutputGroupIndexes().front();
    // Two hundred layers as terse as the reader takes them: each costs a
    // whole layer's text once written.
    const std::string og = COpProcessorParamFile::findOgParamFile(group, tree);
    CBaseStoreParam::Json document = CBaseStoreParam::Json::parse(zelvotest::readFile(og));
    CBaseStoreParam::Json& layers = document["outputGroupInfo"]["OGLayerInfo"];
    // Each layer consists of its id alone, so the text stays short while the model gets 200
    // complete layers.
    for (int i = 0; i < 200; ++i) layers.push_back({{"OGLayerInfo_layerId", 9000 + i}});
    zelvotest::writeFile(og, document.dump());
    const std::string quickFile = tree + "/outputGroup/og" + std::to_string(group) + "_pos0/quickfile/id" +
                                  std::to_string(group) + "/complexLayout.bin";
    zelvo::makeDirs(zelvo::getParentPath(quickFile));
    // The second budget concerns copied files. This one has exactly 100000 bytes, the number the
    // limits below are built around.
    zelvotest::writeFile(quickFile, std::string(100000, 'q'));
    SSaveParamRequest none;
    // Documents and quick file were changed after the save, so the profile has to be renewed
    // before zipping.
    ASSERT_TRUE(CSaveArchiveOnly(none, tree).saveProfile());
    const std::string package = root.path() + "/terse_idx9.zip";
    ASSERT_TRUE(CZipHelper().zipFolder(tree, package));

    setDeviceName(helper, "Live");
    const auto groups = helper->getOutputGroupIndexes();
    // The 200 added layers plus the 9 the saved group already has, in line with the 209 counted at
    // the end.
    const uint64_t layersCost = (200 + 9) * storagebudget::kLayerBytes;
    struct Case {
        const char* name;
        storagebudget::SLimits limits;
        bool loads;
    };
    // Taken before any case runs, as what the present model needs; the limits are set relative to
    // it, so they hold however large the default model is.
    const uint64_t documents = storagebudget::modelDocumentBytes();
    // The first limit covers only half of the layers, the second is one byte short of the quick
    // file, and the third takes that file exactly. The loading case has to come last, because it
    // replaces the "Live" model the refusals are checked against.
    const Case cases[] = {
        {"documents short of the layers", {documents + layersCost / 2, 0}, false},
        {"copied files short of the quick file", {0, 99999}, false},
        {"room for both", {documents + 2 * layersCost, 100000}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the load, since the budget is judged while the package is being checked.
        storagebudget::setLimits(c.limits);
        LogCapture log;
        CLoadAllParam loader;
        loader.setPackage(package, root.path() + "/load");
        EXPECT_EQ(loader.loadParam(), c.loads);
        EXPECT_EQ(loader.wasRefused(), !c.loads);
        EXPECT_EQ(log.contains("holds more than a package may: refused, nothing of it applied"), !c.loads);
        if (!c.loads) {
            EXPECT_EQ(packageDeviceName(helper), "Live");
            EXPECT_EQ(helper->getOutputGroupIndexes(), groups);
        }
    }
    // The limits are not part of the fixture, so they are put back for the tests that follow in
    // the same process.
    storagebudget::setLimits({});
    EXPECT_EQ(packageDeviceName(helper), "From package");
    EXPECT_EQ(helper->getOutputGroup(group)->getOGLayerCount(), 209u);
}

// A document with a large value under a key no mapper reads loads (the value
// is skipped as it is parsed); the same value where a mapper reads would
// keep more than a document may, and refuses the package. Health settings
// longer than the settings may save refuse it too.
TEST_F(ParamPackage, ALargeUnknownValueIsSkippedAndALargeKnownOneRefusesThePackage) {
    // Makes an array of 1.5 million zeros, about 3 MB as text. Parsed, every zero becomes a JSON
    // value of its own and takes several times its two characters, so the memory limit is reached
    // well before the text looks large.
    std::string zeros = "[0";
    for (int i = 1; i < 1'500'000; ++i) zeros += ",0";
    zeros += "]";
    const std::string tree = root.path() + "/tree";
    // Builds a package from scratch with the big array under the given key, then tries to load it
    // over a model named "Live". The caller learns the result from the return value and from the
    // device name.
    auto craft = [&](const std::string& key, const std::string& monitorText) {
        // Documents of the previous call would otherwise remain in the tree and be packed again.
        fs::remove_all(tree);
        setDeviceName(helper, "From package");
        SSaveParamRequest request = everything();
        request.monitorText = monitorText;
        CSaveAllParam(request, tree).saveParam(false, 0);
        const std::string og = COpProcessorParamFile::findOgParamFile(helper->getOutputGroupIndexes().front(), tree);
        std::string text = zelvotest::readFile(og);
        // Inserted in front of the last closing brace, so the key lands at the top level of the
        // document. The leading comma is right because the saved object already has a member.
        text.insert(text.rfind('}'), ",\"" + key + "\":" + zeros);
        zelvotest::writeFile(og, text);
        SSaveParamRequest none;
        EXPECT_TRUE(CSaveArchiveOnly(none, tree).saveProfile());
        const std::string package = root.path() + "/crafted_idx9.zip";
        // The package path is the same for every call, so the former archive is removed before a
        // new one is written.
        fs::remove(package);
        EXPECT_TRUE(CZipHelper().zipFolder(tree, package));
        setDeviceName(helper, "Live");
        CLoadAllParam loader;
        loader.setPackage(package, root.path() + "/load");
        return loader.loadParam();
    };
    const std::string settings = "{\"monitor\": \"on duty\"}";
    EXPECT_TRUE(craft("someLaterSetting", settings));
    EXPECT_EQ(packageDeviceName(helper), "From package");
    // Capturing starts only now, so the message looked for cannot stem from the load that
    // succeeded.
    LogCapture log;
    // The key lands at the top level, not inside "outputGroupInfo" where the layers belong. It is
    // refused all the same, so the name decides whether a value is kept.
    EXPECT_FALSE(craft("OGLayerInfo", settings));
    EXPECT_EQ(packageDeviceName(helper), "Live");
    EXPECT_TRUE(log.contains("may take parsed"));
    // The filler alone has the highest permitted length, and the JSON around it takes the text
    // past the limit.
    const std::string longSettings =
        "{\"monitor\": \"" + std::string(MonitorMessage::tagMonitorParams::kMaxBytes, 'x') + "\"}";
    // The array goes back under the unknown key, shown above to load, which leaves the monitor
    // text as the sole reason for a refusal.
    EXPECT_FALSE(craft("someLaterSetting", longSettings)) << "health settings longer than they are saved";
    EXPECT_EQ(packageDeviceName(helper), "Live");
}

namespace {

// A plain copy of one scene group. It stays valid when the model's group is deleted or replaced,
// and the defaulted comparison covers every member, the order of the entries included.
struct SceneGroupShape {
    uint16_t id;
    std::string name;
    uint8_t flag;
    std::vector<std::pair<uint16_t, uint16_t>> entries;
    bool operator==(const SceneGroupShape&) const = default;
};

std::vector<SceneGroupShape> sceneGroupsOf(const COutputGroup& g) {
    std::vector<SceneGroupShape> out;
    for (const tagSOGPresetSceneGroup& s : g.getOGSceneGroups()) {
        // The name is taken with its full field size, so bytes after the first zero are compared
        // too.
        SceneGroupShape shape{s.id, std::string(reinterpret_cast<const char*>(s.name), sizeof s.name), s.pollingEnable,
                              {}};
        for (const tagSOGPresetSceneEntry& e : s.entries) shape.entries.push_back({e.presetId, e.interval});
        out.push_back(std::move(shape));
    }
    return out;
}

}  // namespace

// The scene groups are written as text, not as a tree: the text is the one
// the tree gave (packages saved before load as they did), and a package
// brings them back.
TEST_F(ParamPackage, SceneGroupsAreWrittenAsTheirTreeWasAndComeBackThroughAPackage) {
    COutputGroup* group = helper->getOutputGroup(helper->getOutputGroupIndexes().front());
    // Bytes that JSON cannot take as they are: 0xFF is not valid UTF-8, and the quote, the
    // backslash and the control character need escaping. The rest of the 32 bytes is zero.
    const uint8_t odd[32] = {'Z', 0xFF, '"', '\\', 0x01};
    group->setOGSceneGroupName(0, odd);
    group->enableOGSceneGroupPolling(0, 1);
    group->setOGSceneGroupPresetScenes(0, {{7, 30}});
    // Group 6 gets no entries, so an empty list is part of the comparison; group 5 then takes the
    // highest 16-bit values.
    for (uint16_t id : {5, 6}) group->addOGSceneGroup(id);
    group->setOGSceneGroupPresetScenes(5, {{1, 2}, {65535, 65535}});
    const std::vector<SceneGroupShape> saved = sceneGroupsOf(*group);

    CBaseStoreParam::SDocumentText document;
    CStoreOutputGroupParam(group->getGroupIdx(), "").saveParam(document);
    std::string written;
    // Writes the document the way a saver does, but into a string. The scene groups are added
    // during this step, so document.tree alone does not show them.
    CBaseStoreParam::writeDocument(document, nlohmann::detail::output_adapter<char>(written));
    // The expected text comes from a full tree with the same scene groups. An nlohmann object
    // keeps its keys sorted, so the order of the insertions below does not affect the dump.
    nlohmann::json tree = document.tree;
    nlohmann::json& list = tree["outputGroupInfo"]["og_scene_group"] = nlohmann::json::array();
    for (const tagSOGPresetSceneGroup& s : group->getOGSceneGroups()) {
        nlohmann::json entries = nlohmann::json::array();
        // The key "og_scene_group_id_list" appears on two levels: as the list of a scene group
        // and, inside each entry, as the preset's id.
        for (const tagSOGPresetSceneEntry& e : s.entries)
            entries.push_back({{"og_scene_group_id_list", uint64_t(e.presetId)},
                               {"og_scene_group_id_interval", uint64_t(e.interval)}});
        list.push_back({{"og_scene_group_id", uint64_t(s.id)},
                        {"og_scene_group_flag", uint64_t(s.pollingEnable)},
                        {"og_scene_group_name", CBaseStoreParam::stringToText(std::string(
                                                    reinterpret_cast<const char*>(s.name), sizeof s.name))},
                        {"og_scene_group_id_list", std::move(entries)}});
    }
    EXPECT_EQ(written, tree.dump());

    const std::string path = savePackage(1);
    // Scene groups are deleted before the load, so those compared at the end have to come from the
    // package.
    group->deleteOGSceneGroup(0xFFFF);
    CLoadAllParam loader;
    loader.setPackage(path, CConfigure().getTmpDir() + "/load");
    ASSERT_TRUE(loader.loadParam());
    // The group is looked up again: the load rebuilds the output groups, so the pointer taken at
    // the start may no longer be used.
    EXPECT_EQ(sceneGroupsOf(*helper->getOutputGroup(helper->getOutputGroupIndexes().front())), saved);
}

// Read one scene group at a time, the list keeps its rules: an element
// without its id ends it, and an element of the wrong type refuses the file.
TEST_F(ParamPackage, SceneGroupsReadOneAtATimeEndAtAnElementWithoutIdAndRefuseAWrongType) {
    const std::string path = root.path() + "/og.json";
    // Runs the two steps of a load: readJsonFile hands the scene groups to the mapper while it
    // parses, then loadParam takes the rest of the document. Either step can refuse, and "into" is
    // written only when both succeed.
    auto stage = [&](const std::string& sceneGroups, COutputGroup& into) {
        zelvotest::writeFile(path, R"({"outputGroupInfo":{"og_name":null,"og_scene_group":)" + sceneGroups + "}}");
        CStoreOutputGroupParam mapper(1, "");
        // The section comes from the mapper and is passed by pointer, so both must stay alive
        // until the file has been read.
        const CBaseStoreParam::SStreamedSection section = mapper.streamedSceneGroups();
        nlohmann::json document;
        if (!readJsonFile(path, document, &section)) return false;
        // The elements went to the mapper one by one, which leaves an empty array in their place.
        // A filled one would mean that the whole list had been held in memory.
        EXPECT_EQ(document["outputGroupInfo"]["og_scene_group"], nlohmann::json::array());
        if (!mapper.loadParam(document)) return false;
        into = *helper->getOutputGroup(1);
        return true;
    };
    COutputGroup loaded(1, 1, 0);
    ASSERT_TRUE(stage(R"([{"og_scene_group_id":1,"og_scene_group_id_list":[{"og_scene_group_id_list":7}]},{},
                          {"og_scene_group_id":2}])",
                      loaded));
    const std::vector<SceneGroupShape> groups = sceneGroupsOf(loaded);
    // The empty object has no id and ends the list, so the scene group with id 2 after it is not
    // taken over.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].id, 1);
    // The entry names a preset but no interval, and gets 10.
    EXPECT_EQ(groups[0].entries, (std::vector<std::pair<uint16_t, uint16_t>>{{7, 10}}));

    LogCapture log;
    // The id is a string here. A missing id merely ends the list, whereas one of the wrong type
    // fails the load.
    EXPECT_FALSE(stage(R"([{"og_scene_group_id":"one"}])", loaded));
    EXPECT_TRUE(log.contains("refused")) << "a wrong type is logged";
}

// The preview board stays in the model when it is out: a save while it is
// out (pulled, or out since the start and given its document by the load)
// writes its settings, not a null document that would give it its defaults
// once plugged back.
TEST_F(ParamPackage, ThePreviewBoardOutKeepsItsSettingsInItsDocument) {
    const auto pullPreview = [&] {
        tagSBoardChangeRecord record;
        ASSERT_TRUE(helper->judgeAndDealBoardPlug(0xC0, 0xC0, 0xC0, 0, 0, EBoardSet_PreviewOutBoard, false, 0, 0,
                                                  record));
        // With the board out this getter returns null, while the object itself stays; the test
        // goes on using the pointer it fetched before.
        ASSERT_EQ(sim->getPreviewBoard(true), nullptr);
    };
    const auto savedEcho = [&] {
        const std::string tree = root.path() + "/tree";
        CSaveAllParam(everything(), tree).saveParam(false, 0);
        const std::string text = zelvotest::readFile(COpProcessorParamFile::findPreviewBoardParamFile(tree));
        // With exceptions turned off, text that does not parse gives a discarded value, which is
        // no object and so ends up as -1 like a null document.
        const auto document = nlohmann::json::parse(text, nullptr, false);
        return document.is_object() ? document["previewBoardInfo"].value("echoEnable", -1) : -1;
    };
    CPreviewBoardSimulator* preview = sim->getPreviewBoard(true);
    ASSERT_NE(preview, nullptr);
    // The test uses 1 for the saved setting and 0 further down for the default, so the two origins
    // can be told apart.
    preview->setEchoEnable(1);
    const std::string package = savePackage(1);
    ASSERT_FALSE(package.empty());

    pullPreview();
    // The document must come from the object kept in the model, although getPreviewBoard(true) no
    // longer returns it.
    EXPECT_EQ(savedEcho(), 1) << "pulled";

    // A start finds it out: its object holds the defaults until the load.
    preview->setEchoEnable(0);
    CLoadAllParam loader;
    loader.setPackage(package, CConfigure().getTmpDir() + "/load");
    ASSERT_TRUE(loader.loadParam());
    // The load has to reach a board that is out; skipping it would leave the 0 set just before.
    EXPECT_EQ(preview->getEchoEnable(), 1) << "out since the start, loaded";
    // Saves once more with the board still out, so a start followed by a save does not lose the
    // setting either.
    EXPECT_EQ(savedEcho(), 1) << "out since the start";
}
