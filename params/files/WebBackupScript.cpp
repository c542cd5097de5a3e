#include "params/files/WebBackupScript.h"

#include <spdlog/spdlog.h>

#include <sstream>
#include <vector>

#include "core/CConfigure.h"
#include "core/FileUtils.h"
#include "platform/DeviceRoot.h"
#include "platform/ShellRunner.h"

namespace {

std::vector<std::string> scriptArguments(const std::string& script, const std::string& option) {
    std::vector<std::string> argv{"sh", script};
    std::istringstream words(option);
    for (std::string word; words >> word;) argv.push_back(word);
    return argv;
}

}  // namespace

std::string webBackupScriptErrorText(int exitCode) {
    switch (exitCode) {
        case 0: return "Success";
        case 1: return "Databases version mismatch";
        case 2: return "Can not find import dir";
        case 3: return "Can not find databases dir";
        case 4: return "Can not find screenParam dir";
        case 5: return "Can not find fonts dir";
        case 6: return "Invalid option";
        case 7: return "Copy file Failed";
        default: return "Unknown error occurred";
    }
}

bool runWebBackupScript(const std::string& option) {
    const std::string script = platform::devicePath(kWebBackupScriptPath);
    const std::vector<std::string> argv = scriptArguments(script, option);
    // A PC root has no web package: a stand-in placed under the root runs,
    // otherwise the run is only recorded.
    const int status = platform::isPcRoot() && zelvo::isRegularFile(script) ? platform::runPlacedProgram(argv)
                                                                             : platform::runProgram(argv);
    if (status == 0) return true;
    spdlog::error("web2_backup.sh {} error : {}", option, webBackupScriptErrorText(status));
    return false;
}

bool webBackupScriptExport(const std::string& tree) {
    // Made before the run too: the script writes into it.
    const std::string exportDir = CConfigure().getWebBackupExportDir();
    bool ok = runWebBackupScript(kWebBackupExportOption);
    if (zelvo::isDirectory(exportDir) && !zelvo::copyDir(exportDir, zelvo::joinPath(tree, "iJetty"))) {
        spdlog::error("{}: copy {} into the tree failed", "webBackupScriptExport", exportDir);
        ok = false;
    }
    zelvo::removeDir(exportDir);
    return ok;
}

bool webBackupScriptPrepare() { return runWebBackupScript(kWebBackupPrepareOption); }

bool webBackupScriptImport() { return runWebBackupScript(kWebBackupImportOption); }
