#pragma once
// Every shell command of the service goes through here (the system()/popen()
// of the device). On the device the command runs. On a PC data root each
// command line is appended to "<root>/platform/shell-commands.log" and only
// harmless read commands (cat, ls, df, uname, file, md5sum, date) really run;
// the rest are reported as having succeeded with no output, so nothing on the
// PC is changed. Thread-safe.
//
// Commands whose words come from outside (host texts, file names) must not be
// pasted into a shell line: use runProgram, which passes argv without a shell.
#include <string>
#include <vector>

namespace platform {

// system(): returns the wait status as system() does (0 = exit status 0), or -1
// when the command could not be started.
int runCommand(const std::string& commandLine);

// popen(cmd, "r"): the command's whole standard output in `output`. Returns
// false when the command could not be started.
bool readCommand(const std::string& commandLine, std::string& output);

// fork/exec without a shell, the child at normal (not real-time) scheduling
// in a process group of its own. argv[0] is the program (searched in PATH).
// Returns the exit status, or -1 when it could not be run. `output` (optional)
// receives standard output, up to the program's end. With `limitSeconds` > 0
// the program and its children are killed after that long (kTimedOut). The
// children it leaves running are killed at its end, also those that left its
// process group (setsid, a double fork): a program is done when it returns.
// At the time limit and at the service's stop (endRunningChildren) the wait
// lasts two seconds more, as a rule: a program that stopped its keeper loses
// its whole process group then. A keeper still at work ending a large tree of
// children is given up to thirty seconds, so that none is left. A program
// that kills its keeper outright hands what it started, also what left its
// group, to the service (the subreaper of all its programs start), and the
// runner ends it at once. Each program runs with the service's environment
// and a mark of its own (kProgramMark, platform/ChildProcesses.h), which
// lets the next start find what left its group if the service is killed.
// On a PC root only harmless read programs run; the others are recorded like
// runCommand.
inline constexpr int kTimedOut = -2;
int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr, int limitSeconds = 0);

// As runProgram, but it runs on a PC root too and records nothing: for a
// stand-in program that a test placed under the data root.
int runPlacedProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

// Runs a package's own program (a script under /bin/sh, say) with `workDir`
// as its working folder, at normal scheduling, and kills it with its children
// when it runs longer than `limit` (as runProgram, also at the stop);
// children it leaves running go at its end. Runs on a PC root too (the
// program comes with the package, not from the machine) and records the line
// there.
// Returns the exit status, -1 when it could not be run or ended by a signal,
// kTimedOut when the time limit ended it.
int runPackageProgram(const std::vector<std::string>& argv, const std::string& workDir, int limitSeconds);

// The command lines recorded on the PC root so far (oldest first).
std::vector<std::string> recordedCommands();

// Quote one word for a shell line ('...' with embedded quotes escaped).
std::string shellQuote(const std::string& word);

}  // namespace platform
