#pragma once
// The command line the seeded FPGA-state programs share: the service binary
// (a positional argument) and how many seeds, from which, of how many
// commands, for how many hosts; for the programs that run seeds side by side
// and shrink what differs, how many at a time and how many tries. Each
// program sets its defaults and adds its own options beside them.
#include <CLI/CLI.hpp>

#include <cstddef>
#include <cstdio>
#include <string>

#include "bench/support/ServiceProcess.h"

namespace bench {

struct SeedOptions {
    std::string binary;
    int seeds = 10, first = 1;
    size_t commands = 200;
    int hosts = 1;
    int jobs = 1, shrinkTries = 10;
    bool list = false;  // print the seeds' steps, run nothing
};

// The binary by default the `zelvo` of the build the program lies in. The
// programs report seed by seed: stdout is made line-buffered.
inline void addSeedOptions(CLI::App& app, SeedOptions& o, const char* argv0) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    o.binary = defaultServiceBinary(argv0);
    app.add_option("binary", o.binary, "path to zelvo");
    app.add_option("--seeds", o.seeds, "seeds to run")->check(CLI::NonNegativeNumber);
    app.add_option("--first", o.first, "first seed");
    app.add_option("--commands", o.commands, "commands drawn for each seed");
    app.add_option("--hosts", o.hosts, "hosts sending them")->check(CLI::PositiveNumber);
}

inline void addRunOptions(CLI::App& app, SeedOptions& o) {
    app.add_option("--jobs", o.jobs, "seeds run side by side")->check(CLI::PositiveNumber);
    app.add_option("--shrink-tries", o.shrinkTries, "runs a shrink may take");
}
// The options of the programs that compare the FPGA's places run by run:
// steps from a file instead of a draw, the differing places printed, a
// SIGKILL during a run, the service's roots kept. The help of the first and
// the last says what the program does with them.
struct PlaceRunOptions : SeedOptions {
    std::string stepsFile;
    size_t show = 1;  // differing places printed per oracle
    bool kill = false, keepRoots = false;
};
struct PlaceRunHelp {
    const char *kill, *steps, *keepRoots;
};
// With the seed and run options before them.
inline void addPlaceRunOptions(CLI::App& app, PlaceRunOptions& o, const char* argv0, const PlaceRunHelp& help) {
    addSeedOptions(app, o, argv0);
    addRunOptions(app, o);
    app.add_flag("--kill", o.kill, help.kill);
    app.add_option("--steps", o.stepsFile, help.steps);
    app.add_option("--show", o.show, "differing places printed for each oracle");
    app.add_flag("--keep-roots", o.keepRoots, help.keepRoots);
}

// Added last, as it stands last in the programs' help.
inline void addListOption(CLI::App& app, SeedOptions& o) {
    app.add_flag("--list", o.list, "print the seeds' steps, run nothing");
}

}  // namespace bench
