/*
 * Reads chassis steps from text lines, writes them back as such lines, and applies the board and
 * signal ones to the chassis description. Two word tables serve both readSteps and stepLine, so a
 * step of one word or one number is spelled in one place; a step with more fields has its own
 * branch in each, and the two must agree on field order. Changes that applyBoardChange does not
 * take are left to the caller. Edits of the description go through group10test, and a caller
 * learns from the service's log, by the text lineOf gives, when one was read.
 */
#include "bench/support/FpgaChassisSteps.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/commands/group10/FpgaFrameLogFollower.h"

namespace bench {

namespace {

constexpr uint8_t kHdmi = 0x22;

// Pads every byte to two digits (0x0a gives "0a"), because readSteps cuts the payload text in
// pairs.
std::string hex(const std::vector<uint8_t>& b) {
    std::string out;
    char two[3];
    for (uint8_t v : b) std::snprintf(two, sizeof two, "%02x", v), out += two;
    return out;
}

struct Word {
    const char* word;
    Change change;
};
// The changes of no number, and those of one number up to `most`.
constexpr Word kBare[] = {{"pull", Change::PullMain},
                          {"plug", Change::PlugMain},
                          {"pullpreview", Change::PullPreview},
                          {"plugpreview", Change::PlugPreview},
                          {"restart", Change::Restart}};
constexpr Word kOneNumber[] = {{"wait", Change::Wait},
                               {"netports", Change::NetPorts},
                               {"outputkind", Change::OutputKind},
                               {"inputkinds", Change::InputKinds}};

// The highest number readSteps lets through, itself included. InputKinds lands in the default: its
// number is a row, so 3 rows allow 0 to 2.
int mostOf(Change c, const StepFileKinds& kinds) {
    switch (c) {
    case Change::Wait: return 60;
    case Change::NetPorts: return 8;
    case Change::OutputKind: return 1;
    default: return kinds.inputKinds - 1;
    }
}

// N is deduced, so one lookup serves both tables. A word whose change the bench does not know
// gives none, and readSteps then goes on to its later branches.
template <size_t N>
std::optional<Change> changeOf(const Word (&words)[N], const std::string& word, const StepFileKinds& kinds) {
    for (const Word& w : words)
        if (word == w.word && kinds.known.count(w.change)) return w.change;
    return std::nullopt;
}

}  // namespace

std::string describeSignal(uint8_t port, const SignalMode& m) {
    char text[96];
    std::snprintf(text, sizeof text, "chassis: input %u %s %ux%u@%g", port, m.on ? "signal" : "no signal", m.width,
                  m.height, m.rate);
    return text;
}

// Compares the description with a copy taken before the edit, so plugging a board that is already
// in gives false. changeAndWait needs that answer: it must not wait for a log line that no change
// will cause.
bool editChassisChanged(const std::string& root, const std::function<void(nlohmann::json&)>& edit) {
    bool changed = false;
    group10test::editChassis(root, [&](nlohmann::json& d) {
        const nlohmann::json before = d;
        edit(d);
        changed = d != before;
    });
    return changed;
}

bool applyBoardChange(nlohmann::json& d, const ChassisStep& s, const SignalMode* signals) {
    switch (s.change) {
    case Change::PullMain: d["mainBoard"]["present"] = false; return true;
    case Change::PlugMain: d["mainBoard"]["present"] = true; return true;
    case Change::PullPreview: d["previewBoard"]["present"] = false; return true;
    case Change::PlugPreview: d["previewBoard"]["present"] = true; return true;
    case Change::Signal: {
        nlohmann::json& port = d["mainBoard"]["inputBoard"]["ports"][s.port];
        // The row is not checked here. readSteps clamps it to the table; steps made elsewhere must
        // keep to it themselves.
        const SignalMode& m = signals[s.mode];
        port["signal"] = m.on;
        // A lost signal leaves the last size and rate in the description; only the signal flag
        // goes false.
        if (m.on) port["width"] = m.width, port["height"] = m.height, port["frameRateHz"] = m.rate;
        return true;
    }
    default: return false;
    }
}

// With nullptr changeAndWait has nothing to look for and just lets a second pass, as for the
// preview board's pull and plug.
const char* lineOf(Change c) {
    switch (c) {
    case Change::PullMain: return kMainPulled;
    case Change::PlugMain: return kMainPlugged;
    case Change::Signal: return kSignalChanged;
    default: return nullptr;
    }
}

bool twoMainInputs(ServiceProcess& service) {
    group10test::editChassis(service.root(), [](nlohmann::json& d) {
        nlohmann::json ports = nlohmann::json::array();
        for (int i = 0; i < 2; ++i)
            ports.push_back({{"type", kHdmi}, {"index", i}, {"signal", true}, {"width", 1920}, {"height", 1080},
                             {"frameRateHz", 60.0}});
        // Replaces the whole port list, so inputs described before are gone.
        d["mainBoard"]["inputBoard"]["ports"] = ports;
    });
    return pullAndPlugMain(service);
}

// Only edits the description and does not wait. A caller that needs the board seen waits for it,
// as quietAfterSteps does with mainBoardIn.
void boardsBackIn(const std::string& root, bool preview) {
    group10test::setMainBoardPresent(root, true);
    if (preview) group10test::editChassis(root, [](nlohmann::json& d) { d["previewBoard"]["present"] = true; });
}

std::vector<ChassisStep> readSteps(const std::string& path, const StepFileKinds& kinds) {
    std::vector<ChassisStep> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first;
        // Skips blank lines and comments, among them the heading and descriptions writeSteps puts
        // in.
        if (!(words >> first) || first[0] == '#') continue;
        ChassisStep s;
        const auto known = [&](Change c) { return kinds.known.count(c) > 0; };
        if (const auto bare = changeOf(kBare, first, kinds)) {
            s.chassis = true, s.change = *bare;
        } else if (first == "signal" && known(Change::Signal)) {
            // Read as a number first: extracting straight into a uint8_t would take the character,
            // so "1" would become 49.
            unsigned port = 0;
            s.chassis = true, s.change = Change::Signal;
            words >> port >> s.mode;
            s.port = uint8_t(port);
            s.mode = std::clamp(s.mode, 0, kinds.signals - 1);
        } else if (const auto one = changeOf(kOneNumber, first, kinds)) {
            s.chassis = true, s.change = *one;
            words >> s.mode;
            // Out of range numbers are pulled to the nearest end: "wait 90" becomes 60 seconds.
            s.mode = std::clamp(s.mode, 0, mostOf(*one, kinds));
        } else if (first == "board" && known(Change::OutputBoard)) {
            // A field left off the line keeps the value set here, since a stream at its end does
            // not touch the variable: "board 2 4" is linked.
            int linked = 1;
            s.chassis = true, s.change = Change::OutputBoard;
            words >> s.layer >> s.mode >> linked;
            s.layer = std::clamp(s.layer, 0, 6), s.mode = std::clamp(s.mode, 0, 8), s.backup = linked != 0;
        } else if (first == "fpga" && known(Change::FpgaLayer)) {
            unsigned port = 0, backup = 0, inUse = 1;
            s.chassis = true, s.change = Change::FpgaLayer;
            words >> s.layer >> port >> backup >> inUse;
            s.port = uint8_t(port), s.backup = backup != 0, s.inUse = inUse != 0;
        } else {
            // An 'h' is no hex digit, so a host prefix cannot be mistaken for a command code. The
            // host is clamped ("h9" gives 3), and a line with nothing after the prefix is skipped.
            if (first[0] == 'h') {
                s.host = std::clamp(std::atoi(first.c_str() + 1), 0, kRacingHosts - 1);
                if (!(words >> first)) continue;
            }
            // std::stoul throws when the word does not start with a hex number, which ends the
            // whole read.
            s.code = uint32_t(std::stoul(first, nullptr, 16));
            std::string all, more;
            while (words >> more) all += more;
            // The hex was joined across blanks first, so "01 0203" and "010203" give the same
            // payload. A single digit left at the end is dropped.
            for (size_t i = 0; i + 1 < all.size(); i += 2)
                s.payload.push_back(uint8_t(std::stoul(all.substr(i, 2), nullptr, 16)));
        }
        out.push_back(s);
    }
    return out;
}

// The reverse of readSteps, except that `ask` is not written: a command read back has the default,
// true, and so ends its burst.
std::string stepLine(const ChassisStep& s) {
    char text[96];
    if (!s.chassis) {
        std::snprintf(text, sizeof text, "h%d %06x ", s.host, s.code);
        return text + hex(s.payload);
    }
    for (const Word& w : kBare)
        if (w.change == s.change) return w.word;
    for (const Word& w : kOneNumber)
        if (w.change == s.change) return std::string(w.word) + " " + std::to_string(s.mode);
    switch (s.change) {
    case Change::Signal: std::snprintf(text, sizeof text, "signal %u %d", s.port, s.mode); return text;
    case Change::FpgaLayer:
        std::snprintf(text, sizeof text, "fpga %d %u %d %d", s.layer, s.port, s.backup, s.inUse);
        return text;
    case Change::OutputBoard: std::snprintf(text, sizeof text, "board %d %d %d", s.layer, s.mode, s.backup); return text;
    default: return "?";
    }
}

void writeSteps(const std::string& path, const std::vector<ChassisStep>& steps, const std::string& heading,
                const std::function<std::string(const ChassisStep&)>& describe) {
    // std::ofstream creates the file but not the directories above it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path);
    out << "# " << heading << "\n";
    // The description must hold no line break, or its rest would stand without '#' and be read
    // back as a step.
    for (const ChassisStep& s : steps) out << "# " << describe(s) << "\n" << stepLine(s) << "\n";
}

}  // namespace bench
