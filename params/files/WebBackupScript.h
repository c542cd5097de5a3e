#pragma once
// The web package's backup script, which keeps the web application's own
// databases and fonts. Runs it through the shell; thread-safe.
#include <string>

// Runs the script with `option` (a fixed option text such as " -r restoreall");
// true when it exited with code 0.
bool runWebBackupScript(const std::string& option);
