#pragma once
// The web package's backup script, which exports, prepares and imports the web
// server's databases and fonts. The service runs it with an argument vector
// (never a shell line) and acts on its exit code; on a PC data root a script
// placed under the root runs, else the run is recorded and counts as a
// success. Runs on the caller's thread; no lock.
#include <string>

inline constexpr const char* kWebBackupScriptPath = "/system/web/jetty/webapps/ROOT/web2_backup.sh";
inline constexpr const char* kWebBackupExportOption = " -e databases_fonts";
inline constexpr const char* kWebBackupPrepareOption = " -p databases_fonts";
inline constexpr const char* kWebBackupImportOption = " -i databases_fonts";

// True when the script exited with 0; otherwise logs its option and error text.
bool runWebBackupScript(const std::string& option);
std::string webBackupScriptErrorText(int exitCode);
// Export mode, then the exported data are copied into tree/"iJetty"; false
// when the script or the copy failed (the tree still gets what there was).
bool webBackupScriptExport(const std::string& tree);
bool webBackupScriptPrepare();
bool webBackupScriptImport();
