// The web backup script: run with an argument vector, exit codes as texts,
// the exported data copied into the tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/CConfigure.h"
#include "core/FileUtils.h"
#include "params/files/WebBackupScript.h"
#include "platform/ShellRunner.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace {

// Each test gets its own TempRoot, and root.at() turns a device path into one below it, so the
// script, its argument record and the export directory stay inside that root.
class WebBackupScript : public ::testing::Test {
protected:
    // A stand-in script that records its arguments, leaves a file in the
    // export directory in export mode and exits with `code`.
    void placeScript(int code) {
        const std::string script = root.at(kWebBackupScriptPath);
        zelvo::makeDirs(zelvo::getParentPath(script));
        // printf repeats its format for each argument, so the words -i and databases_fonts are
        // recorded as -i|databases_fonts|, while one joined word would give a single bar. The exit
        // comes last, so a failing code in export mode still leaves fonts.db behind. The script
        // does not make the export directory; it has to exist by the time the script runs.
        zelvotest::writeFile(script, "printf '%s|' \"$@\" > '" + argsFile() + "'\n"
                                     "if [ \"$1\" = -e ]; then echo fonts > '" + root.at("/data/local/web/webBackup/export") +
                                         "/fonts.db'; fi\nexit " + std::to_string(code) + "\n");
    }
    std::string argsFile() const { return root.path() + "/script-args"; }

    zelvotest::TempRoot root;
};

}  // namespace

TEST_F(WebBackupScript, ExitCodesBecomeTheirTextsAndTheOptionIsPassedAsWords) {
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {{1, "Databases version mismatch"}, {2, "Can not find import dir"},
                          {7, "Copy file Failed"},           {9, "Unknown error occurred"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        placeScript(c.code);
        zelvotest::LogCapture log;
        EXPECT_FALSE(webBackupScriptImport());
        EXPECT_TRUE(log.contains(std::string("web2_backup.sh  -i databases_fonts error : ") + c.text)) << log.text();
        EXPECT_EQ(zelvotest::readFile(argsFile()), "-i|databases_fonts|");
    }
    placeScript(0);
    zelvotest::LogCapture log;
    EXPECT_TRUE(webBackupScriptPrepare());
    EXPECT_EQ(zelvotest::readFile(argsFile()), "-p|databases_fonts|");
    EXPECT_FALSE(log.contains("error"));
}

TEST_F(WebBackupScript, WithoutTheWebPackageTheRunIsRecordedAndSucceeds) {
    EXPECT_TRUE(webBackupScriptPrepare());
    bool recorded = false;
    // No script is placed here, so the command is looked up among the recorded ones. The text
    // includes the quotes around each word, which shows that option and argument were quoted
    // apart.
    for (const auto& line : platform::recordedCommands())
        recorded = recorded || line.find("web2_backup.sh' '-p' 'databases_fonts'") != std::string::npos;
    EXPECT_TRUE(recorded);
}

TEST_F(WebBackupScript, ExportCopiesWhatTheScriptLeftIntoTheTreeAndReportsAFailure) {
    const std::string tree = root.path() + "/tree";
    placeScript(0);
    EXPECT_TRUE(webBackupScriptExport(tree));
    EXPECT_EQ(zelvotest::readFile(tree + "/iJetty/fonts.db"), "fonts\n");
    EXPECT_FALSE(zelvo::isDirectory(root.at("/data/local/web/webBackup/export")));

    placeScript(5);
    EXPECT_FALSE(webBackupScriptExport(tree)) << "a failed export is not reported as a success";
    // The first export already made this folder in the same tree; the check shows that a failed
    // one does not take it away.
    EXPECT_TRUE(zelvo::isDirectory(tree + "/iJetty"));
}
