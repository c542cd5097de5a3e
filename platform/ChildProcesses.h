#pragma once
// The process groups of the programs the service runs (each in a group of its
// own, led by the program's keeper, the subreaper of all it starts): ended
// with the service. At a stop every keeper is told to end its program and all
// the program started, so no job waits for a program that the stop would
// orphan. Against a kill of the service itself, each keeper does the same when
// the thread that started it dies (PR_SET_PDEATHSIG), and the groups are
// listed in a record file, so that the next start ends what a keeper killed
// outright left running. While the service runs, a keeper its program kills
// outright hands what it kept to the service (the subreaper of all it
// starts), whose runner ends it at once (platform/ShellRunner.cpp).
// Thread-safe.
#include <chrono>
#include <string>
#include <sys/types.h>

namespace platform {

// Where the groups are listed ("" keeps no record). Set once at start-up,
// after endLeftoverChildren.
void setChildRecordFile(const std::string& path);

// Ends the groups the record of an earlier run of this boot lists and that
// still run (a group whose number now belongs to another program is left
// alone); their count. Then, round after round, the processes that still
// carry a listed group's mark in their environment (kProgramMark): those
// that left the group and lost their keeper with the service. Empties the
// record.
int endLeftoverChildren(const std::string& recordFile);

// The environment variable a program and all it starts carry
// ("ZELVO_PROGRAM_MARK=<mark>"), whose mark the record lists beside its
// group, so that the next start finds what left the group when the service
// and the keeper were both killed. A process that empties its environment
// is not found.
inline constexpr const char* kProgramMark = "ZELVO_PROGRAM_MARK";

// A new mark for a program: random, so no other program carries it.
std::string newProgramMark();

// A child group started (its leader's pid) and ended. `stopFd`, when given,
// is an eventfd that endRunningChildren counts up: the thread that waits for
// the group's end sees the stop there, and bounds its wait (a keeper the
// program stopped or killed does not end the group itself). Kept until
// childGroupEnded returns. `mark` is what its processes carry (kProgramMark).
void childGroupStarted(pid_t group, int stopFd = -1, const std::string& mark = "");
void childGroupEnded(pid_t group);

// Whether the process behind the pidfd `pidFd` ends within `grace` (a wait
// a signal cuts goes on for the time left).
bool pidFdEndsWithin(int pidFd, std::chrono::steady_clock::duration grace);

// Kills every process below the keeper `keeper` from outside it, round after
// round until none is left alive or `grace` has passed; the keeper itself is
// left to the caller. For a keeper that will not end them itself (stopped
// again and again by its program, or out of time).
void killKeeperTree(pid_t keeper, std::chrono::steady_clock::duration grace);

// Ends every program running now with all it started; their count. Each
// keeper is told to (continued too: a program may have stopped it), and its
// waiter is woken to see that it does. Later ones are not touched.
int endRunningChildren();

}  // namespace platform
