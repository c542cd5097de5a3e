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
// Added last, as it stands last in the programs' help.
inline void addListOption(CLI::App& app, SeedOptions& o) {
    app.add_flag("--list", o.list, "print the seeds' steps, run nothing");
}

}  // namespace bench
