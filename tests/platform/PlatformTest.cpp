#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <fstream>
#include <functional>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <vector>

#include "platform/ChildProcesses.h"
#include "platform/DeviceRoot.h"
#include "platform/PropertyStore.h"
#include "platform/ShellRunner.h"
#include "tests/support/JoiningThread.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace zelvotest;

TEST(DeviceRoot, PrefixesFixedPathsOnlyWhenRootSet) {
    TempRoot root;
    EXPECT_EQ(platform::devicePath("/data/local/fpgainfo"), root.path() + "/data/local/fpgainfo");
    EXPECT_EQ(platform::devicePath("relative/x"), "relative/x");
    platform::setDataRootForTesting("");
    EXPECT_EQ(platform::devicePath("/dev/spidev1.0"), "/dev/spidev1.0");
    EXPECT_FALSE(platform::isPcRoot());
    platform::setDataRootForTesting(root.path() + "/");
    EXPECT_EQ(platform::devicePath("/sys/x"), root.path() + "/sys/x");
}

// Threads a test binary keeps between tests (the FPGA output thread writing its
// frame log) map paths while the next test sets its own root.
TEST(DeviceRoot, PathsMappedWhileTheRootIsReplacedAreWholeRoots) {
    TempRoot root;
    const std::string first = root.path() + "/a-root-too-long-for-any-short-string";
    const std::string second = root.path() + "/another-root-too-long-for-any-short-string";
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    {
        JoiningThread reader([&] {
            while (!stop.load()) {
                const std::string path = platform::devicePath("/platform/fpga-frames.log");
                if (path != first + "/platform/fpga-frames.log" && path != second + "/platform/fpga-frames.log" &&
                    path != root.path() + "/platform/fpga-frames.log")
                    ++torn;
                ++reads;
            }
        });
        for (int i = 0; i < 20000 || reads.load() < 1000; ++i) platform::setDataRootForTesting(i % 2 ? first : second);
        stop = true;
    }
    EXPECT_EQ(torn.load(), 0);
    platform::setDataRootForTesting(root.path());
}

TEST(ShellRunner, PcRootRecordsEveryCommandAndRunsOnlyReads) {
    TempRoot root;
    const std::string marker = root.at("/touched");
    EXPECT_EQ(platform::runCommand("touch " + marker), 0);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a changing command ran on the PC root";

    writeFile(root.at("/hello.txt"), "hi\n");
    std::string out;
    ASSERT_TRUE(platform::readCommand("cat " + root.at("/hello.txt"), out));
    EXPECT_EQ(out, "hi\n");
    // A read command chained with a write is not a read.
    ASSERT_TRUE(platform::readCommand("cat " + root.at("/hello.txt") + "; touch " + marker, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(platform::runProgram({"date", "-s", "2001-01-01"}), 0);

    auto lines = platform::recordedCommands();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "touch " + marker);
    EXPECT_EQ(lines[3], "'date' '-s' '2001-01-01'");
}

TEST(PropertyStore, RoundTripsOnPcRootAndKeepsValuesVerbatim) {
    TempRoot root;
    EXPECT_EQ(platform::getProperty("persist.net.br0.mode"), "");
    ASSERT_TRUE(platform::setProperty("persist.net.br0.mode", "static"));
    ASSERT_TRUE(platform::setProperty("persist.net.eth0.staticinfo", "a;b' $(reboot)"));
    EXPECT_EQ(platform::getProperty("persist.net.br0.mode"), "static");
    EXPECT_EQ(platform::getProperty("persist.net.eth0.staticinfo"), "a;b' $(reboot)");
    EXPECT_TRUE(platform::recordedCommands().empty());
}

TEST(ShellQuote, SurvivesQuotes) {
    std::string out;
    platform::setDataRootForTesting("");
    ASSERT_EQ(platform::runProgram({"sh", "-c", "printf %s " + platform::shellQuote("it's $HOME")}, &out), 0);
    EXPECT_EQ(out, "it's $HOME");
}

namespace {
// The process state letter of /proc/<pid>/stat ('T' stopped); 0 when gone.
char processState(pid_t pid) {
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

// Running, not a zombie waiting for a parent that reaps it.
bool processAlive(pid_t pid) {
    const char state = processState(pid);
    return state != 0 && state != 'Z';
}
}  // namespace

// On the device the service runs at real-time priority: its programs must
// not, and one that hangs is ended with its children at its time limit.
TEST(ShellRunner, ProgramsRunAtNormalSchedulingAndEndAtTheirLimit) {
    TempRoot root;
    platform::setDataRootForTesting("");  // the device: programs really run
    sched_param realTime{};
    realTime.sched_priority = 1;
    if (::sched_setscheduler(0, SCHED_FIFO, &realTime) == 0) {
        std::string stat;
        const int status = platform::runProgram({"cat", "/proc/self/stat"}, &stat);
        sched_param normal{};
        ::sched_setscheduler(0, SCHED_OTHER, &normal);
        ASSERT_EQ(status, 0);
        // Fields after the command name's ")": the 41st field (policy) is the 39th.
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
        ASSERT_GT(words.size(), 38u);
        EXPECT_EQ(words[38], "0") << "the child kept the real-time policy";
    }

    // The program's child writes its pid, then the program says it started;
    // both would outlive the limit by far if the runner let them.
    const std::string childFile = root.path() + "/child";
    const std::string script = "echo started; sleep 300 & echo $! > " + platform::shellQuote(childFile) + "; sleep 300";
    for (bool withOutput : {false, true}) {
        SCOPED_TRACE(withOutput ? "with output" : "without output");
        // A try in which the shell did not get to its child and its line
        // within the limit (a busy machine) tells nothing: the next one goes.
        std::string out;
        pid_t child = 0;
        const auto tried = [&] { return child > 0 && (!withOutput || out == "started\n"); };
        for (int attempt = 0; attempt < 5 && !tried(); ++attempt) {
            std::filesystem::remove(childFile);
            out.clear();
            const auto start = std::chrono::steady_clock::now();
            const int status = platform::runProgram({"sh", "-c", script}, withOutput ? &out : nullptr, 1);
            EXPECT_EQ(status, platform::kTimedOut);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120))
                << "the program's own end was waited for";
            if (child > 0 && processAlive(child)) ::kill(child, SIGKILL);  // a faulty runner's, from a try before
            const std::string pid = readFile(childFile);
            child = pid.find('\n') != std::string::npos ? std::stoi(pid) : 0;
        }
        ASSERT_GT(child, 0) << "the program never got to its child in five tries";
        if (withOutput) {
            EXPECT_EQ(out, "started\n");
        }
        EXPECT_TRUE(waitUntil([&] { return !processAlive(child); }, std::chrono::seconds(60)))
            << "a child outlived the time limit";
        if (processAlive(child)) ::kill(child, SIGKILL);
    }
}

namespace {
// A child that leaves its program's process group: `setsid -f` forks, and the
// fork starts a session of its own and writes its pid to `pidFile` before it
// sleeps `seconds` (then writes "late" to `lateFile`, when given).
std::string escapingChild(const std::string& pidFile, int seconds, const std::string& lateFile = "") {
    std::string inner = "echo $$ > " + platform::shellQuote(pidFile) + "; sleep " + std::to_string(seconds);
    if (!lateFile.empty()) inner += "; echo late > " + platform::shellQuote(lateFile);
    // The program goes on once the pid is written.
    return "setsid -f sh -c " + platform::shellQuote(inner) + " </dev/null >/dev/null 2>&1; until [ -s " +
           platform::shellQuote(pidFile) + " ]; do sleep 0.01; done";
}

pid_t pidIn(const std::string& file) {
    const std::string text = readFile(file);
    return text.find('\n') != std::string::npos ? std::stoi(text) : 0;
}
}  // namespace

// The programs the service runs end with it, with every child they started,
// also one that left their group: at a stop (its waiter goes on at once) and
// when the service is killed. A program whose keeper was killed as well
// leaves its group's children to the next start.
TEST(ShellRunner, ProgramsEndWithTheServiceAndLeftoversAtTheNextStart) {
    TempRoot root;
    platform::setDataRootForTesting("");  // the device: programs really run
    const std::string record = root.path() + "/children";
    const std::string escapedFile = root.path() + "/escaped";
    platform::setChildRecordFile(record);
    {
        std::atomic<int> status{1};
        zelvotest::JoiningThread runner([&] {
            status = platform::runPackageProgram({"sh", "-c", escapingChild(escapedFile, 60) + "; sleep 60"},
                                                 root.path(), 300);
        });
        ASSERT_TRUE(waitUntil(
            [&] { return readFile(record).find(' ') != std::string::npos && pidIn(escapedFile) > 0; },
            std::chrono::seconds(30)));
        EXPECT_EQ(platform::endRunningChildren(), 1);
        runner.join();
        EXPECT_EQ(status.load(), -1);
        EXPECT_EQ(readFile(record), "") << "an ended program stays listed";
        const pid_t escaped = pidIn(escapedFile);
        EXPECT_TRUE(waitUntil([&] { return !processAlive(escaped); }, std::chrono::seconds(30)))
            << "a child that left the group outlived the stop";
        if (processAlive(escaped)) ::kill(escaped, SIGKILL);
    }

    // A service of its own, killed while its program, the program's child
    // and a child that left the group run; with `keeperToo` the program's
    // keeper (the record's group) is killed with it, and the next start
    // finds the child that left the group by the mark it carries.
    const std::string grandchildFile = root.path() + "/grandchild";
    const std::string script =
        "sleep 60 & echo $! > grandchild; " + escapingChild(escapedFile, 60) + "; wait";
    for (bool keeperToo : {false, true}) {
        SCOPED_TRACE(keeperToo ? "service and keeper killed" : "service killed");
        std::filesystem::remove(grandchildFile);
        std::filesystem::remove(escapedFile);
        const pid_t service = ::fork();
        ASSERT_GE(service, 0);
        if (service == 0) {
            platform::runPackageProgram({"sh", "-c", script}, root.path(), 300);
            ::_exit(0);
        }
        // The script may write its children's pids before the service lists it.
        ASSERT_TRUE(waitUntil(
            [&] {
                return pidIn(grandchildFile) > 0 && pidIn(escapedFile) > 0 &&
                       readFile(record).find('\n') != std::string::npos;
            },
            std::chrono::seconds(30)));
        const pid_t grandchild = pidIn(grandchildFile);
        const pid_t escaped = pidIn(escapedFile);
        std::istringstream line(readFile(record));
        std::string boot;
        pid_t keeper = 0;
        ASSERT_TRUE(line >> boot >> keeper) << readFile(record);
        if (keeperToo) {
            // Stopped first: neither the service nor the keeper's parent-death
            // signal may act before both are killed.
            ::kill(service, SIGSTOP);
            ::kill(keeper, SIGKILL);
        }
        ::kill(service, SIGKILL);
        ::waitpid(service, nullptr, 0);
        EXPECT_TRUE(waitUntil([&] { return !processAlive(keeper); }, std::chrono::seconds(30)))
            << "the program outlived the service";
        if (!keeperToo) {
            EXPECT_TRUE(waitUntil([&] { return !processAlive(grandchild) && !processAlive(escaped); },
                                  std::chrono::seconds(30)))
                << "the program's children outlived the service";
            platform::endLeftoverChildren(record);
        } else {
            EXPECT_TRUE(processAlive(grandchild));
            EXPECT_TRUE(processAlive(escaped));
            EXPECT_EQ(platform::endLeftoverChildren(record), 1);
            EXPECT_TRUE(waitUntil([&] { return !processAlive(grandchild); }, std::chrono::seconds(30)))
                << "the next start left the program's child running";
            EXPECT_TRUE(waitUntil([&] { return !processAlive(escaped); }, std::chrono::seconds(30)))
                << "the next start left the child that left the group running";
        }
        EXPECT_FALSE(std::filesystem::exists(record));
        EXPECT_EQ(platform::endLeftoverChildren(record), 0) << "nothing listed twice";
        platform::setChildRecordFile(record);
        if (processAlive(grandchild)) ::kill(grandchild, SIGKILL);
        if (processAlive(escaped)) ::kill(-escaped, SIGKILL);
    }

    // A program that kills its keeper outright after it started children in
    // sessions of their own: its runner ends them at the keeper's end, so a
    // service killed after that leaves nothing for the next start to find.
    {
        SCOPED_TRACE("keeper killed by its program, then the service");
        const std::string pidsFile = root.path() + "/killer-pids";
        const std::string returnedFile = root.path() + "/returned";
        const std::string killing =
            ": > killer-pids\n"
            "for i in 1 2 3; do setsid sh -c 'echo $$ >> killer-pids; exec sleep 60' </dev/null >/dev/null 2>&1 & done\n"
            "until [ $(wc -l < killer-pids) -ge 3 ]; do sleep 0.01; done; kill -9 $PPID";
        const pid_t service = ::fork();
        ASSERT_GE(service, 0);
        if (service == 0) {
            platform::runPackageProgram({"sh", "-c", killing}, root.path(), 300);
            writeFile(returnedFile, "returned\n");
            for (;;) ::pause();
        }
        ASSERT_TRUE(waitUntil([&] { return readFile(returnedFile) == "returned\n"; }, std::chrono::seconds(30)));
        std::vector<pid_t> pids;
        std::istringstream lines(readFile(pidsFile));
        for (pid_t p; lines >> p;) pids.push_back(p);
        EXPECT_EQ(pids.size(), 3u);
        ::kill(service, SIGKILL);
        ::waitpid(service, nullptr, 0);
        EXPECT_EQ(platform::endLeftoverChildren(record), 0);
        EXPECT_TRUE(waitUntil([&] { return std::none_of(pids.begin(), pids.end(), processAlive); },
                              std::chrono::seconds(30)))
            << "the program's children outlived its keeper, the service and the next start";
        for (pid_t p : pids)
            if (processAlive(p)) ::kill(p, SIGKILL);
        platform::setChildRecordFile(record);
    }

    // A service killed while its program stops the keeper again and again
    // from sessions of their own: the next start ends all of it.
    {
        SCOPED_TRACE("service killed while the keeper is kept stopped");
        const std::string pidsFile = root.path() + "/pids";
        const std::string stopping =
            "K=$PPID; for j in 1 2; do setsid sh -c \"echo \\$\\$ >> pids; while :; do kill -STOP $K 2>/dev/null; "
            "done\" </dev/null >/dev/null 2>&1 & done\n"
            "for i in 1 2 3; do setsid sh -c 'echo $$ >> pids; exec sleep 60' </dev/null >/dev/null 2>&1 & done\n"
            "wait";
        const pid_t service = ::fork();
        ASSERT_GE(service, 0);
        if (service == 0) {
            platform::runPackageProgram({"sh", "-c", stopping}, root.path(), 300);
            ::_exit(0);
        }
        std::vector<pid_t> pids;
        ASSERT_TRUE(waitUntil(
            [&] {
                const std::string text = readFile(pidsFile);
                std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
                pids.clear();
                for (pid_t p; lines >> p;) pids.push_back(p);
                return pids.size() >= 5 && readFile(record).find('\n') != std::string::npos;
            },
            std::chrono::seconds(30)));
        std::istringstream line(readFile(record));
        std::string boot;
        pid_t keeper = 0;
        ASSERT_TRUE(line >> boot >> keeper) << readFile(record);
        ASSERT_TRUE(waitUntil([&] { return processState(keeper) == 'T'; }, std::chrono::seconds(30)));
        ::kill(service, SIGKILL);
        ::waitpid(service, nullptr, 0);
        EXPECT_EQ(platform::endLeftoverChildren(record), 1);
        pids.push_back(keeper);
        EXPECT_TRUE(waitUntil([&] { return std::none_of(pids.begin(), pids.end(), processAlive); },
                              std::chrono::seconds(30)))
            << "the next start left the program's children running";
        for (pid_t p : pids)
            if (processAlive(p)) ::kill(p, SIGKILL);
    }
    platform::setChildRecordFile("");
}

// A program that returns while a child it started in the background still
// runs: each door returns at the program's end with what it wrote, not at
// the child's (which holds the output), and the child goes with the program
// rather than outlive it, unlisted, past the stop and the next start.
TEST(ShellRunner, AChildAProgramLeavesRunningEndsWithTheProgram) {
    TempRoot root;
    platform::setDataRootForTesting("");  // the device: programs really run
    const std::string record = root.path() + "/children";
    platform::setChildRecordFile(record);
    const std::string childFile = root.path() + "/child";
    const std::string lateFile = root.path() + "/late";
    // The child writes "late" if it lives to its own end.
    const std::string escapedFile = root.path() + "/escaped";
    const std::string escapedLateFile = root.path() + "/escaped-late";
    // A second child leaves the group; it would write "late" after two minutes.
    const std::string script = "(sleep 20; echo late > " + platform::shellQuote(lateFile) + ") & echo $! > " +
                               platform::shellQuote(childFile) + "; " +
                               escapingChild(escapedFile, 120, escapedLateFile) + "; echo started";
    struct Door {
        const char* name;
        bool output;
        std::function<int(std::string*)> run;
    };
    const std::vector<Door> doors = {
        {"package program", false,
         [&](std::string*) { return platform::runPackageProgram({"sh", "-c", script}, root.path(), 300); }},
        {"program with output and a limit", true,
         [&](std::string* out) { return platform::runProgram({"sh", "-c", script}, out, 300); }},
        {"program with output", true, [&](std::string* out) { return platform::runProgram({"sh", "-c", script}, out); }},
        {"placed program", true,
         [&](std::string* out) { return platform::runPlacedProgram({"sh", "-c", script}, out); }},
    };
    for (const Door& door : doors) {
        SCOPED_TRACE(door.name);
        std::filesystem::remove(childFile);
        std::filesystem::remove(escapedFile);
        std::string out;
        EXPECT_EQ(door.run(&out), 0);
        EXPECT_FALSE(std::filesystem::exists(lateFile)) << "the runner waited for the child's own end";
        if (door.output) {
            EXPECT_EQ(out, "started\n");
        }
        const std::string pid = readFile(childFile);
        ASSERT_NE(pid.find('\n'), std::string::npos);
        const pid_t child = std::stoi(pid);
        EXPECT_TRUE(waitUntil([&] { return !processAlive(child); }, std::chrono::seconds(60)))
            << "the child outlived the program";
        EXPECT_FALSE(std::filesystem::exists(lateFile)) << "the child lived to its own end";
        const pid_t escaped = pidIn(escapedFile);
        ASSERT_GT(escaped, 0);
        EXPECT_TRUE(waitUntil([&] { return !processAlive(escaped); }, std::chrono::seconds(60)))
            << "a child that left the program's group outlived the program";
        EXPECT_FALSE(std::filesystem::exists(escapedLateFile));
        EXPECT_EQ(readFile(record), "");
        for (pid_t p : {child, escaped})
            if (processAlive(p)) ::kill(p, SIGKILL);
        std::filesystem::remove(lateFile);
        std::filesystem::remove(escapedFile);
    }
    platform::setChildRecordFile("");
}

// A keeper that is still ending its program's tree when the grace for a
// stopped keeper ends is left to finish: killed then, it would leave the
// children that left the group running for good. A level of the tree is
// held back here on purpose: a child traced by the test cannot be reaped by
// its keeper before the test has reaped it, as a deep tree holds a keeper
// for a look over /proc at each level.
TEST(ShellRunner, AKeeperStillEndingItsProgramsTreeAtTheGraceIsLeftToFinish) {
    TempRoot root;
    platform::setDataRootForTesting("");  // the device: programs really run
    const std::string heldFile = root.path() + "/held";
    const std::string escapedFile = root.path() + "/escaped";
    // The program's child (held) starts a chain of twelve shells, the last
    // of which starts a child that leaves the group (a session of its own),
    // then waits. A look over /proc that kills a level may find the next
    // one handed over already: the chain keeps that from reaching the child
    // that left the group in the same look.
    const std::string escaping = "echo $$ > " + platform::shellQuote(escapedFile) + "; exec sleep 300";
    const std::string held = "chain() { if [ $1 -gt 0 ]; then chain $(($1 - 1)) & wait; else setsid sh -c " +
                             platform::shellQuote(escaping) + " </dev/null >/dev/null 2>&1 & wait; fi; }; chain 12 & " +
                             "until [ -s " + platform::shellQuote(escapedFile) + " ]; do sleep 0.01; done; echo $$ > " +
                             platform::shellQuote(heldFile) + "; wait";
    const std::string script = "sh -c " + platform::shellQuote(held) + " & wait";
    LogCapture log(spdlog::level::warn);
    std::atomic<bool> returned{false};
    std::atomic<int> status{1};
    JoiningThread runner([&] {
        status = platform::runPackageProgram({"sh", "-c", script}, root.path(), 0);
        returned = true;
    });
    ASSERT_TRUE(waitUntil([&] { return pidIn(heldFile) > 0; }, std::chrono::seconds(30)));
    const pid_t heldChild = pidIn(heldFile);
    const pid_t escaped = pidIn(escapedFile);
    // Traced by a thread of the test, which reaps the held child only four
    // seconds after it was killed (past the two-second grace), or once the
    // runner returned.
    std::atomic<bool> traced{false};
    std::atomic<int> seizeError{0};
    std::atomic<bool> killedSeen{false};
    JoiningThread tracer([&] {
        if (::ptrace(PTRACE_SEIZE, heldChild, nullptr, nullptr) != 0) {
            seizeError = errno;
            return;
        }
        traced = true;
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(heldChild), &info, WEXITED | WSTOPPED | WNOWAIT | __WALL) != 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) break;
            // A stop of the traced child (a signal it was sent): let it go on.
            int stopped = 0;
            ::waitpid(heldChild, &stopped, __WALL);
            ::ptrace(PTRACE_CONT, heldChild, nullptr,
                     reinterpret_cast<void*>(static_cast<intptr_t>(WIFSTOPPED(stopped) ? WSTOPSIG(stopped) : 0)));
        }
        killedSeen = true;
        waitUntil([&] { return returned.load(); }, std::chrono::seconds(4));
        int reaped = 0;
        ::waitpid(heldChild, &reaped, __WALL);
    });
    ASSERT_TRUE(waitUntil([&] { return traced || seizeError != 0; }, std::chrono::seconds(30)));
    ASSERT_TRUE(traced) << "the held child could not be traced: " << std::strerror(seizeError);
    EXPECT_EQ(platform::endRunningChildren(), 1);
    const bool ended = waitUntil([&] { return returned.load(); }, std::chrono::seconds(60));
    EXPECT_TRUE(ended) << "the runner never returned";
    runner.join();
    if (!killedSeen) ::kill(heldChild, SIGKILL);  // lets the tracer go on
    tracer.join();
    EXPECT_TRUE(killedSeen.load()) << "the keeper never ended the held child";
    EXPECT_EQ(status.load(), -1);
    EXPECT_EQ(log.count("program sh: still ending its children after 2 s, given up to 30 s"), 1u) << log.text();
    EXPECT_FALSE(log.contains("killed from outside")) << log.text();
    EXPECT_TRUE(waitUntil([&] { return !processAlive(escaped); }, std::chrono::seconds(30)))
        << "a child that left the group outlived a keeper killed at its grace";
    if (processAlive(escaped)) ::kill(escaped, SIGKILL);
}

// A program that stops its keeper (SIGSTOP, which no process can refuse)
// does not hold its runner past the time limit or the stop: the keeper is
// continued to end the program, and one stopped again and again goes with
// its whole group after a short grace. Nothing of the program is left, also
// none of the children that left the group (setsid), stoppers included, nor
// those of a program that kills its keeper outright: they come back to the
// runner's process, which ends and reaps them.
TEST(ShellRunner, AProgramThatStopsItsKeeperEndsAtTheLimitAndAtTheStop) {
    TempRoot root;
    platform::setDataRootForTesting("");  // the device: programs really run
    const std::string keeperFile = root.path() + "/keeper";
    const std::string childFile = root.path() + "/child";
    struct Case {
        const char* what;
        const char* stopper;  // how the program stops its keeper ($PPID)
        int limitSeconds;     // 0: none, the service stops instead
        int status;
        size_t children;      // pids the program writes to "child"
        bool killsKeeper = false;  // the program kills its keeper rather than stop it
    };
    const Case cases[] = {
        {"stopped once, at the time limit", "kill -STOP $PPID", 1, platform::kTimedOut, 1},
        {"stopped again and again, at the stop",
         "(while kill -STOP $PPID 2>/dev/null; do sleep 0.001; done) </dev/null >/dev/null 2>&1 &", 0, -1, 1},
        // Stoppers and children in sessions of their own, which a kill of
        // the keeper's group misses; the stoppers spin on after it.
        {"stopped again and again by setsid children, with setsid children, at the stop",
         "K=$PPID; for j in 1 2; do setsid sh -c \"echo \\$\\$ >> child; while :; do kill -STOP $K 2>/dev/null; "
         "done\" </dev/null >/dev/null 2>&1 & done\n"
         "for i in 1 2 3; do setsid sh -c 'echo $$ >> child; exec sleep 60' </dev/null >/dev/null 2>&1 & done\n"
         "until [ $(wc -l < child) -ge 6 ]; do sleep 0.01; done",
         0, -1, 6},
        // Its setsid children lose their keeper (their subreaper) with it.
        {"killed outright after it started setsid children, before the limit",
         "for i in 1 2 3; do setsid sh -c 'echo $$ >> child; exec sleep 60' </dev/null >/dev/null 2>&1 & done\n"
         "until [ $(wc -l < child) -ge 4 ]; do sleep 0.01; done; kill -9 $PPID",
         300, -1, 4, true},
        {"killed outright by a group kill after it started setsid children, with a stop",
         "for i in 1 2; do setsid sh -c 'setsid sh -c \"echo \\$\\$ >> child; exec sleep 60\" & echo $$ >> child; "
         "exec sleep 60' </dev/null >/dev/null 2>&1 & done\n"
         "until [ $(wc -l < child) -ge 5 ]; do sleep 0.01; done; kill -9 0",
         0, -1, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(keeperFile);
        std::filesystem::remove(childFile);
        const std::string script = "echo $PPID > keeper; sleep 60 & echo $! >> child\n" + std::string(c.stopper) +
                                   "\nwait";
        std::atomic<bool> returned{false};
        std::atomic<int> status{1};
        JoiningThread runner([&] {
            status = platform::runPackageProgram({"sh", "-c", script}, root.path(), c.limitSeconds);
            returned = true;
        });
        std::vector<pid_t> children;
        const auto readChildren = [&] {
            const std::string text = readFile(childFile);
            std::istringstream lines(text.substr(0, text.rfind('\n') + 1));  // whole lines only
            children.clear();
            for (pid_t p; lines >> p;) children.push_back(p);
            return children.size() >= c.children;
        };
        ASSERT_TRUE(waitUntil([&] { return pidIn(keeperFile) > 0 && readChildren(); }, std::chrono::seconds(30)));
        const pid_t keeper = pidIn(keeperFile);
        if (!c.killsKeeper) {
            // Stopped, or already let go: at a time limit the runner continues the
            // keeper to end the program, which on a busy machine may come before
            // a look here sees it stopped. A runner that waits for a stopped
            // keeper leaves it stopped, so the look still finds it.
            ASSERT_TRUE(waitUntil([&] { return processState(keeper) == 'T' || (c.limitSeconds > 0 && returned.load()); },
                                  std::chrono::seconds(30)));
            if (c.limitSeconds == 0) EXPECT_EQ(platform::endRunningChildren(), 1);
        } else if (c.limitSeconds == 0) {
            // Its runner may not have seen the keeper's end yet.
            ASSERT_TRUE(waitUntil([&] { return !processAlive(keeper); }, std::chrono::seconds(30)));
            EXPECT_LE(platform::endRunningChildren(), 1);
        }
        // The limit (or the stop) and the grace, with room for a busy machine.
        const bool ended = waitUntil([&] { return returned.load(); }, std::chrono::seconds(30));
        EXPECT_TRUE(ended) << "the runner waits for a stopped keeper";
        if (!ended) {
            ::kill(-keeper, SIGKILL);  // lets a faulty runner go on
            ::kill(keeper, SIGCONT);
        }
        runner.join();
        EXPECT_EQ(status.load(), c.status);
        const auto allEnded = [&] {
            return !processAlive(keeper) &&
                   std::none_of(children.begin(), children.end(), [](pid_t p) { return processAlive(p); });
        };
        EXPECT_TRUE(waitUntil(allEnded, std::chrono::seconds(30)))
            << "the program outlived its keeper's end: " << [&] {
                   std::string states;
                   for (pid_t p : children) states += readFile("/proc/" + std::to_string(p) + "/stat") + "\n";
                   return states;
               }();
        if (c.killsKeeper) {
            // Reaped by the runner once it has ended them, not left as this process's zombies.
            for (pid_t p : children) EXPECT_NE(processState(p), 'Z') << p;
        }
        children.push_back(keeper);
        for (pid_t p : children)
            if (processAlive(p)) ::kill(p, SIGKILL);
    }
}
