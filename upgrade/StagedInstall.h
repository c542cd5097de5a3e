#pragma once
// Puts checked files in place so that a kill at any point leaves the old ones
// or the new ones, whole, once the next start has run completeStagedInstall.
// The files are unpacked and checked in a folder of their own; the commit is
// one rename of that folder to `newDir`, after its files were flushed. Then
// each member replaces its namesake in `targetDir` (with no members `newDir`
// replaces `targetDir` whole) and `newDir` goes. A start that finds `newDir`
// knows the new files were whole and completes the moves (logged). Runs on
// one thread at a time per install; no state.
#include <string>
#include <vector>

namespace upgradestage {

struct SStagedInstall {
    const char* name;                  // for the log and the stop points
    std::string newDir;                // the committed new files
    std::string targetDir;             // where they go
    std::vector<std::string> members;  // names moved into targetDir; empty: newDir becomes targetDir
    std::string unpackDir;             // where the files are unpacked and checked
};

// Commits the checked folder and completes the install; false (logged) when
// a step failed: before the commit nothing changed, after it the next start
// completes the install.
bool commitStagedInstall(const std::string& checkedDir, const SStagedInstall& install);
// At start: an unpack a stop cut short is removed (the staged files stay), an
// install a stop cut short after its commit is completed (both logged); true
// when nothing was left to complete or the completion succeeded.
bool completeStagedInstall(const SStagedInstall& install);

}  // namespace upgradestage
