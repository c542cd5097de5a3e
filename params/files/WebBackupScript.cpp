/*
 * Joins the script's path and the option text into one shell line, so the option must bring its
 * own leading space.
 */
#include "params/files/WebBackupScript.h"

#include <spdlog/spdlog.h>

#include "platform/DeviceRoot.h"
#include "platform/ShellRunner.h"

bool runWebBackupScript(const std::string& option) {
    const std::string line = platform::devicePath("/system/web/jetty/webapps/ROOT/web2_backup.sh") + option;
    const int status = platform::runCommand(line);
    if (status != 0) spdlog::error("{}: {} returned {}", "runWebBackupScript", line, status);
    return status == 0;
}
