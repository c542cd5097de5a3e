#pragma once
// The command line the seeded FPGA-state programs share: the service binary
// (a positional argument) and how many seeds, from which, of how many
// commands, for how many hosts. Each program adds its own options beside them.
#include <CLI/CLI.hpp>

#include <cstddef>
#include <string>

namespace bench {

inline void addSeedOptions(CLI::App& app, std::string& binary, int& seeds, int& first, size_t& commands, int& hosts) {
    app.add_option("binary", binary, "path to zelvo");
    app.add_option("--seeds", seeds, "seeds to run")->check(CLI::NonNegativeNumber);
    app.add_option("--first", first, "first seed");
    app.add_option("--commands", commands, "commands drawn for each seed");
    app.add_option("--hosts", hosts, "hosts sending them")->check(CLI::PositiveNumber);
}

}  // namespace bench
