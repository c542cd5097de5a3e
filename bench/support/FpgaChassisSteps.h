#pragma once
// The steps of the seeded FPGA-state benches that drive the main board's
// side of the chassis: the kinds of chassis change, a step that is a host
// command or one of those, the edits of the chassis description that the
// benches share, the line the service logs once it read one, and the steps
// file a run is written to and read back from. Each bench keeps its own
// signal table and applies the changes only it draws.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/FpgaStateRun.h"

namespace bench {

// Wait: a pause of `mode` seconds between a host's commands. Restart: the
// service started again on its saved package. NetPorts: `mode` net ports a
// fiber on the LED output board. OutputBoard: the fiber board of `layer`
// fiber ports of `mode` net ports each (`backup`: linked). OutputKind: the
// active LED output kind `mode`. InputKinds: the input ports of row `mode` of
// the bench's kinds table. FpgaLayer: the FPGA's own layer record `layer`.
enum class Change { PullMain, PlugMain, PullPreview, PlugPreview, Signal, FpgaLayer, NetPorts, Wait, Restart,
                    OutputBoard, OutputKind, InputKinds };

// An input's signal as a step sets it: on or lost, its size and rate.
struct SignalMode {
    bool on;
    unsigned width, height;
    double rate;
};

struct ChassisStep : HostStep {
    Change change = Change::PlugMain;
    uint8_t port = 0;  // Signal: which input; FpgaLayer: the input the record shows
    int mode = 0;      // Signal: a row of the signal table; see Change for the others
    int layer = 0;     // FpgaLayer: which record
    bool backup = false, inUse = true;
};

// "chassis: input 1 signal 1920x1080@60".
std::string describeSignal(uint8_t port, const SignalMode& m);

// Edits the chassis description under `root` by `edit`; whether it changed.
bool editChassisChanged(const std::string& root, const std::function<void(nlohmann::json&)>& edit);

// Applies to `d` a pull or plug of the main or the preview board, or a
// signal of `signals`; false for the other changes.
bool applyBoardChange(nlohmann::json& d, const ChassisStep& s, const SignalMode* signals);

// The text the service logs once it read the change, or none.
const char* lineOf(Change c);

// Two HDMI inputs on the main board, each with a signal, taken in through a
// pull and plug.
bool twoMainInputs(ServiceProcess& service);

// The main board (and with `preview` the preview board) put back in.
void boardsBackIn(const std::string& root, bool preview);

// A steps file: one step a line, "pull", "plug", "pullpreview",
// "plugpreview", "signal PORT ROW", "fpga RECORD PORT BACKUP [INUSE]",
// "netports N", "wait SECONDS", "restart", "board FIBERS NETPORTS LINKED",
// "outputkind KIND", "inputkinds ROW", or "[hN] CODE HEX..." (a command's code
// and payload in hex, from host N, 0 when not said); '#' starts a comment.
struct StepFileKinds {
    std::set<Change> known;  // the changes the bench applies; other words are read as commands
    int signals = 1;         // rows of its signal table
    int inputKinds = 1;      // rows of its input-kinds table
};
std::vector<ChassisStep> readSteps(const std::string& path, const StepFileKinds& kinds);
// A step as a line of a steps file.
std::string stepLine(const ChassisStep& s);
// `steps` under a heading, each after a comment line `describe` gives.
void writeSteps(const std::string& path, const std::vector<ChassisStep>& steps, const std::string& heading,
                const std::function<std::string(const ChassisStep&)>& describe);

}  // namespace bench
