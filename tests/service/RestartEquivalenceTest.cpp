// What a host sets, a restart gives back. Seeded random host sessions
// (RestartSessions.h: every command of the registries, fields drawn from
// their edges, over TCP and UDP) run on the real service; then SIGINT, a
// start on the same data root, and every block a host can read is compared
// before and after, but the blocks and fields live by nature (listed with
// their reasons in RestartSessions.cpp and docs/params-files.md).
//
// CI runs kCiSeeds seeds of kDefaultCommands commands in kParts suites, each
// a process of its own under ctest (so they run side by side), the seeds of a
// part one after another on one service, a restart after every
// kSeedsPerRestart of them. More: ZELVO_RESTART_SEEDS=<count> (from
// ZELVO_RESTART_FIRST_SEED, default 1; shared out among the parts),
// ZELVO_RESTART_COMMANDS=<commands a seed>, ZELVO_RESTART_SEEDS_PER_RESTART,
// or bench_restart_equivalence (a restart after every seed). A failure prints its seeds and
// every command since the fresh start, one "code:payload" in hex a line
// ("udp " before a datagram), "restart" where the service restarted;
// ZELVO_RESTART_REPLAY=<file of those lines> runs them again, and with
// ZELVO_RESTART_SHRINK=1 a failing run is cut down to the fewest lines that
// still fail, which are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/device/DeviceCommands.h"
#include "commands/group10/OutputGroupCommands.h"
#include "tests/support/RestartSessions.h"
#include "tests/support/SampleInputs.h"

namespace restarteq {

constexpr int kCiSeeds = 20;
constexpr int kDefaultCommands = 200;
// Seeds of a session before its restart: a restart and its two snapshots cost
// more than a seed's commands.
constexpr int kSeedsPerRestart = 5;
constexpr int kParts = 2;

int envInt(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::atoi(text) : fallback;
}

// Seeds `first` to `first + count - 1`, each a session then a restart and a
// comparison, on one service.
void runSeeds(int first, int count, int commands, int perRestart) {
    Harness h;
    ASSERT_TRUE(h.start()) << h.failure();
    std::vector<SStep> steps;
    auto report = [&](const std::string& what, int seed) {
        std::string text = what + "\nseeds " + std::to_string(first) + " to " + std::to_string(seed) +
                           "; the steps since the fresh start (replay with ZELVO_RESTART_REPLAY=<file of them>):\n" +
                           listing(steps);
        if (envInt("ZELVO_RESTART_SHRINK", 0)) text += "shortest:\n" + listing(shrink(steps));
        return text;
    };
    std::string why;
    ASSERT_TRUE(sendPrelude(h, steps, why)) << report(why, first);
    for (int seed = first; seed < first + count; ++seed) {
        const bool restart = (seed - first + 1) % perRestart == 0 || seed + 1 == first + count;
        const SRunResult r = runSeed(h, static_cast<uint64_t>(seed), commands, steps, restart);
        ASSERT_TRUE(r.message.empty()) << report(r.message, seed);
    }
}

// The cases below share one service, started once (a start costs about ten
// seconds under the sanitizers, most of it the start-up's own timers): each
// restarts it as its check needs, and neither makes what the other reads
// (split lines; the records that keep texts). A case that failed leaves the
// next a fresh service.
class RestartEquivalence : public testing::Test {
protected:
    static void TearDownTestSuite() { s_harness.reset(); }
    void SetUp() override {
        if (!s_harness) {
            s_harness = std::make_unique<Harness>();
            ASSERT_TRUE(s_harness->start()) << s_harness->failure();
        }
    }
    void TearDown() override {
        if (HasFailure()) s_harness.reset();
    }
    static inline std::unique_ptr<Harness> s_harness;
};

// A host may still hold the id of a split line it saved before a restart:
// the next one saved after it takes another.
TEST_F(RestartEquivalence, SplitLineIdsAreNotHandedOutAgainAfterARestart) {
    Harness& h = *s_harness;
    SView view;
    ASSERT_TRUE(h.view(view) && !view.groups.empty());
    const uint8_t group = view.groups.front();
    auto ids = [&] {
        Bytes block;
        std::vector<uint8_t> out;
        EXPECT_TRUE(h.read(0x44, {1, group}, block));
        for (size_t at = 32; at + 140 <= block.size(); at += 140) out.push_back(block[at + 1]);
        return out;
    };
    auto command = [&](uint32_t code, Bytes payload) {
        SStep step;
        step.code = code;
        step.payload = std::move(payload);
        EXPECT_TRUE(h.send(step)) << h.failure();
    };
    command(0x100b01, {group});
    command(0x100b01, {group});
    const std::vector<uint8_t> saved = ids();
    ASSERT_EQ(saved.size(), 2u);
    command(0x100b02, {group, saved.back()});
    ASSERT_TRUE(h.settle()) << h.failure();
    ASSERT_TRUE(h.restart()) << h.failure();
    ASSERT_TRUE(h.settle()) << h.failure();
    command(0x100b01, {group});
    const std::vector<uint8_t> after = ids();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after.front(), saved.front());
    EXPECT_NE(after.back(), saved.back()) << "the id of the deleted line is handed out again";
    EXPECT_NE(after.back(), saved.front());
}

// The texts a command keeps, each written at its whole width with no zero
// byte: drawn from both command tables, so a row or a text marked later is
// sent too.
struct SKeptTextRow {
    uint32_t code;
    size_t record;
    payloadfields::SKeptTexts kept;
    bool screen;  // a screen command: byte 0 names the screen
    SHeldIdField deviceField;
    SScreenItemField screenField;
};

std::vector<SKeptTextRow> keptTextRows() {
    std::vector<SKeptTextRow> rows;
    for (const SDeviceCommandRow& row : deviceCommandTable())
        if (row.handler && row.kept.any())
            rows.push_back({row.code, row.fields, row.kept, false, row.ids, {}});
    for (const SOutputGroupCommandRow& row : outputGroupCommandTable())
        if (row.handler && row.kept.any())
            rows.push_back({row.code, row.size, row.kept, true, {}, row.ids});
    return rows;
}

// What a record needs besides its screen, its id and its text: the count of
// a list of one entry, the least size and a font size of a subtitle.
const std::multimap<uint32_t, std::pair<size_t, uint32_t>> kRecordNeeds = {
    // The six net-port groups' names: the count, then each entry's index
    // (its first text bytes, written after it, are the text's).
    {0x005800, {0, 6}}, {0x005800, {36, 1}}, {0x005800, {70, 2}}, {0x005800, {104, 3}}, {0x005800, {138, 4}},
    {0x005800, {172, 5}},
    {0x10300c, {70, 16}},   // font size
    {0x10300c, {1146, 64}}, // display height
};

// Every text the command tables mark as kept, written at its whole width
// (no zero byte before its end) to what the device holds (an input, an
// input group, a binding, a preset, a scene group, an OSD slot: each made
// first as a host makes it), shows whole in a block a host reads, and every
// block is the same after a restart. A text that a later row wrote over (two
// commands naming one field) is sent again alone and must show whole.
TEST_F(RestartEquivalence, EveryKeptTextAtItsWholeWidthComesBackWhole) {
    Harness& h = *s_harness;
    ASSERT_TRUE(h.settle()) << h.failure();
    SView view;
    ASSERT_TRUE(h.view(view) && !view.groups.empty()) << h.failure();
    const uint8_t group = view.groups.front();
    auto command = [&](uint32_t code, Bytes payload) {
        SStep step;
        step.code = code;
        step.payload = std::move(payload);
        EXPECT_TRUE(h.send(step)) << h.failure();
    };
    // What the rows name, made as a host makes it: an input group, a
    // binding, a scene group and a preset (a capture into slot 8).
    command(0x005f01, Bytes(40, 0));
    command(0x006601, Bytes(58, 0));
    Bytes sceneGroup(50, 0);
    sceneGroup[0] = group;
    command(0x100801, sceneGroup);
    constexpr uint16_t kCapturedPreset = 8;
    Bytes capture(4, 0);
    capture[0] = group;
    put(capture, 1, kCapturedPreset, 2);
    command(0x100705, capture);
    // A picture in the image library, uploaded as a host uploads it: a
    // notice, its bytes, then a last piece with their CRC.
    const std::string picturePath =
        (std::filesystem::temp_directory_path() / ("kept-" + std::to_string(::getpid()) + ".jpg")).string();
    ASSERT_TRUE(zelvotest::writeJpegFile(picturePath, 32, 16, std::vector<uint8_t>(32 * 16 * 3, 90)));
    const std::string pictureText = zelvotest::readFile(picturePath);
    std::filesystem::remove(picturePath);
    const Bytes picture(pictureText.begin(), pictureText.end());
    Bytes notice(56, 0);
    notice[8] = 1;
    put(notice, 12, static_cast<uint32_t>(picture.size()), 4);
    const std::string pictureName = "kept.jpg";
    std::copy(pictureName.begin(), pictureName.end(), notice.begin() + 24);
    command(0x001d01, notice);
    auto piece = [](uint32_t at, const Bytes& data, uint8_t last) {
        Bytes p(16, 0);
        p[4] = last;
        put(p, 8, at, 4);
        put(p, 12, static_cast<uint32_t>(data.size()), 4);
        p.insert(p.end(), data.begin(), data.end());
        return p;
    };
    command(0x001d02, piece(0, picture, 0));
    Bytes crc(4, 0);
    put(crc, 0, zelvotest::zlibCrc(picture), 4);
    command(0x001d02, piece(0, crc, 1));
    uint32_t imageId = 0;
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        Bytes block;
        if (!h.read(0xab1, {}, block) || le(block, 12, 4) == 0 || block.size() < 40) return false;
        imageId = le(block, 36, 4);
        return true;
    }, 120s)) << "the uploaded picture is not listed" << Harness::tail(h.output(), 60);
    ASSERT_TRUE(h.settle()) << h.failure();
    ASSERT_TRUE(h.view(view)) << h.failure();

    const std::vector<SKeptTextRow> rows = keptTextRows();
    ASSERT_FALSE(rows.empty());
    // Every kept text of every row: the row and the text's place in it.
    struct SText {
        const SKeptTextRow* row;
        size_t place;
        const payloadfields::SKeptText& kept() const { return row->kept.texts[place]; }
    };
    std::vector<SText> texts;
    for (const SKeptTextRow& row : rows)
        for (size_t place = 0; place < row.kept.texts.size(); ++place)
            if (row.kept.texts[place].width > 0) texts.push_back({&row, place});
    // A text: its row's code and its place, a Chinese character as a host
    // sends it (GB2312, whose bytes are no UTF-8), then letters, no zero
    // byte, `width` bytes (or one past them).
    auto textOf = [](const SText& t, size_t past = 0) {
        char code[24];
        std::snprintf(code, sizeof code, "%06x%zu", t.row->code, t.place);
        std::string text = std::string(code) + "\xBA\xBA";
        const size_t width = t.kept().width + past;
        for (size_t i = text.size(); i < width; ++i) text += static_cast<char>('a' + (t.row->code + t.place + i) % 26);
        text.resize(width);
        return Bytes(text.begin(), text.end());
    };
    // A text whose record gives it more bytes than the device keeps.
    auto boundedText = [](const SText& t) { return t.kept().room > t.kept().width; };
    // Row k's record with all its texts; `past` bytes more of each bounded one.
    auto payloadOf = [&](const SKeptTextRow& row, std::string& why, size_t past = 0) {
        Bytes p(row.record, 0);
        if (row.screen) p.at(0) = group;
        auto pick = [&](auto& list, const char* what) -> uint32_t {
            if (list.empty()) why = std::string("the device lists no ") + what;
            return list.empty() ? 0 : list.back();
        };
        if (!row.screen) {
            const size_t at = row.deviceField.offset;
            switch (row.deviceField.kind) {
                case EHeldId::None: break;
                case EHeldId::Input:
                    if (view.inputs.empty()) why = "the device lists no input";
                    else putVideo(p, at, view.inputs.front());
                    break;
                case EHeldId::InputGroup: p.at(at) = static_cast<uint8_t>(pick(view.inputGroups, "input group")); break;
                case EHeldId::InputBinding: p.at(at) = static_cast<uint8_t>(pick(view.inputBinds, "binding")); break;
                case EHeldId::Name: break;  // the kept text itself
                case EHeldId::Image: put(p, at, imageId, 4); break;
                case EHeldId::Backup: {
                    // The manual backup a row before asked for, once made
                    // (it takes its time): type 1 and its id.
                    uint32_t id = 0;
                    const bool listed = zelvotest::waitUntil([&] {
                        Bytes block;
                        if (!h.read(0x84, {}, block)) return false;
                        for (size_t record = 24; record + 48 <= block.size(); record += 48)
                            if (block[record] == 1) {
                                id = le(block, record + 1, 4);
                                return true;
                            }
                        return false;
                    }, 120s);
                    if (!listed) why = "the device lists no manual backup";
                    p.at(at) = 1;
                    put(p, at + 4, id, 4);
                    break;
                }
                default: why = "no maker for the id this row names"; break;
            }
        } else {
            const size_t at = row.screenField.offset;
            switch (row.screenField.kind) {
                case EScreenItem::None: break;
                case EScreenItem::Preset: put(p, at, kCapturedPreset, 2); break;
                case EScreenItem::SceneGroup: put(p, at, pick(view.sceneGroups[group], "scene group"), 2); break;
                case EScreenItem::OsdSlot: p.at(at) = static_cast<uint8_t>(pick(view.subtitles[group], "OSD slot")); break;
                default: why = "no maker for the item this row names"; break;
            }
        }
        for (auto [need, end] = kRecordNeeds.equal_range(row.code); need != end; ++need)
            put(p, need->second.first, need->second.second, 4);
        for (const SText& t : texts) {
            if (t.row != &row) continue;
            const Bytes text = textOf(t, boundedText(t) ? past : 0);
            std::copy(text.begin(), text.end(), p.begin() + t.kept().offset);
        }
        return p;
    };
    auto shownIn = [](const zelvotest::BlockSnapshot& blocks, const Bytes& text) {
        for (const auto& [key, block] : blocks)
            if (std::search(block.begin(), block.end(), text.begin(), text.end()) != block.end()) return true;
        return false;
    };

    for (const SKeptTextRow& row : rows) {
        std::string why;
        const Bytes payload = payloadOf(row, why);
        EXPECT_EQ(why, "") << std::hex << row.code << Harness::tail(h.output(), 60);
        command(row.code, payload);
    }
    ASSERT_TRUE(h.settle()) << h.failure();
    // A record that gives its text more bytes than the device keeps: one
    // byte past the bound is taken, and its first `width` bytes are kept.
    std::vector<SText> bounded;
    for (const SText& t : texts)
        if (boundedText(t)) bounded.push_back(t);
    for (const SKeptTextRow& row : rows) {
        if (std::none_of(bounded.begin(), bounded.end(), [&](const SText& t) { return t.row == &row; })) continue;
        std::string why;
        SStep step;
        step.code = row.code;
        step.payload = payloadOf(row, why, 1);
        const int got = h.ask(step);  // taken: answered 0, or not at all where the command never answers
        EXPECT_TRUE(got == 0 || got == -1) << std::hex << row.code << ": a text one byte past its bound is refused: " << std::dec << got;
    }
    ASSERT_TRUE(h.settle()) << h.failure();
    const zelvotest::SSnapshotResult before = h.snapshot();
    ASSERT_FALSE(before.linkFailed);
    std::vector<SText> overwritten;
    for (const SText& t : texts)
        if (!boundedText(t) && !shownIn(before.blocks, textOf(t))) overwritten.push_back(t);
    for (const SText& t : bounded) {
        Bytes kept = textOf(t, 1);
        kept.resize(t.kept().width);
        EXPECT_TRUE(shownIn(before.blocks, kept)) << std::hex << t.row->code << ": the text's first bytes are not kept";
        EXPECT_FALSE(shownIn(before.blocks, textOf(t, 1))) << std::hex << t.row->code << ": bytes past the bound are kept";
    }

    ASSERT_TRUE(h.restart()) << h.failure();
    ASSERT_TRUE(h.settle()) << h.failure();
    const zelvotest::SSnapshotResult after = h.snapshot();
    ASSERT_FALSE(after.linkFailed);
    EXPECT_EQ(zelvotest::describeDifferences(before.blocks, after.blocks), "") << "a restart changed what a host reads";

    // The same texts filled with bytes a host may send: each round writes
    // every text in one form, then a restart. What the device takes must
    // show as it keeps it (up to its first zero byte) and come back the same;
    // what it cannot keep it refuses (10) and keeps the text it held.
    // Each round costs a restart: a form holds more than one edge.
    struct SHostileForm {
        const char* what;
        std::vector<uint8_t> fill;  // repeated after the text's mark; empty: a zero, then the whole text
    };
    const SHostileForm kHostileForms[] = {
        {"a zero byte first, then the text (an empty text, bytes after its end)", {}},
        {"bytes with no GB2312 meaning, then 0xFF to the last byte", {0xa1, 0x20, 0x80}},
        {"two-byte characters to the last byte", {0xd6, 0xd0}},
    };
    auto hostileText = [&](const SText& t, const SHostileForm& form) {
        const size_t width = t.kept().width;
        Bytes text = textOf(t);
        if (form.fill.empty()) {
            const uint8_t head[] = {0, '~'};  // '~': no whole-width text holds it
            text.insert(text.begin(), std::begin(head), std::end(head));
            text.resize(width);
            return text;
        }
        size_t mark = 7;  // the row's code and the text's place
        if ((width - mark) % form.fill.size() != 0 && form.fill.size() == 2) ++mark;
        text.resize(mark);
        for (size_t i = 0; text.size() < width; ++i)
            text.push_back(form.fill[0] == 0xa1 && i >= form.fill.size() ? 0xff : form.fill[i % form.fill.size()]);
        return text;
    };
    // What a host reads of a text the device took: up to its first zero
    // byte, and a zero byte after it where it ends before the width.
    auto keptForm = [](const Bytes& sent) {
        Bytes kept(sent.begin(), std::find(sent.begin(), sent.end(), uint8_t(0)));
        if (!kept.empty() && kept.size() < sent.size()) kept.push_back(0);
        return kept;
    };
    for (const SHostileForm& form : kHostileForms) {
        std::map<const SText*, Bytes> sent;
        std::map<const SKeptTextRow*, int> answers;
        for (const SKeptTextRow& row : rows) {
            std::string why;
            SStep step;
            step.code = row.code;
            step.payload = payloadOf(row, why);
            for (const SText& t : texts) {
                if (t.row != &row) continue;
                sent[&t] = hostileText(t, form);
                std::copy(sent[&t].begin(), sent[&t].end(), step.payload.begin() + t.kept().offset);
            }
            answers[&row] = h.ask(step);
        }
        ASSERT_TRUE(h.settle()) << h.failure();
        // A backup's rename runs on after its command: looked for until
        // every text taken shows, or a deadline.
        auto isOverwritten = [&](const SText& t) {
            return std::any_of(overwritten.begin(), overwritten.end(),
                               [&](const SText& o) { return o.row == t.row && o.place == t.place; });
        };
        auto allShown = [&](const zelvotest::SSnapshotResult& blocks) {
            for (const SText& t : texts) {
                if (isOverwritten(t)) continue;
                const Bytes kept = keptForm(sent[&t]);
                if (answers[t.row] != 10 && !kept.empty() && !shownIn(blocks.blocks, kept)) return false;
            }
            return true;
        };
        zelvotest::SSnapshotResult shown = h.snapshot();
        for (const auto deadline = std::chrono::steady_clock::now() + 60s;
             !allShown(shown) && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(200ms);
            shown = h.snapshot();
        }
        ASSERT_FALSE(shown.linkFailed);
        for (const SText& t : texts) {
            if (isOverwritten(t)) continue;
            const int got = answers[t.row];
            const Bytes kept = keptForm(sent[&t]);
            const auto where = [&] {
                char text[160];
                std::snprintf(text, sizeof text, "%06x text %zu, %s: ", t.row->code, t.place, form.what);
                return std::string(text);
            };
            if (got == 10) {
                EXPECT_TRUE(kept.empty() || !shownIn(shown.blocks, kept)) << where() << "refused, yet shown";
            } else {
                EXPECT_TRUE(got == 0 || got == -1) << where() << "answered " << got;
                EXPECT_TRUE(kept.empty() || shownIn(shown.blocks, kept)) << where() << "taken, yet not shown as sent";
            }
        }
        ASSERT_TRUE(h.restart()) << h.failure();
        ASSERT_TRUE(h.settle()) << h.failure();
        const zelvotest::SSnapshotResult back = h.snapshot();
        ASSERT_FALSE(back.linkFailed);
        EXPECT_EQ(zelvotest::describeDifferences(shown.blocks, back.blocks), "")
            << "texts with " << form.what << ": a restart changed what a host reads";
    }

    for (const SText& t : overwritten) {
        std::string why;
        command(t.row->code, payloadOf(*t.row, why));
        ASSERT_TRUE(h.settle()) << h.failure();
        // Some rows' work runs on after their command (a manual backup is
        // listed once it is made): looked for until it shows, or a deadline.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        bool shown = false;
        while (!shown && std::chrono::steady_clock::now() < deadline) {
            shown = shownIn(h.snapshot().blocks, textOf(t));
            if (!shown) std::this_thread::sleep_for(200ms);
        }
        EXPECT_TRUE(shown)
            << std::hex << t.row->code << ": its text " << t.place << " at its whole width is shown in no block\n"
            << Harness::tail(h.output(), 40);
    }
}

// The failing steps a run printed, run again (ZELVO_RESTART_REPLAY).
void replay(const char* file) {
    std::ifstream in(file);
    ASSERT_TRUE(in) << file;
    std::vector<SStep> steps;
    for (std::string line; std::getline(in, line);)
        if (auto step = SStep::parse(line)) steps.push_back(*step);
    ASSERT_FALSE(steps.empty()) << "no steps in " << file;
    const SRunResult r = runSteps(steps);
    std::string text = r.message;
    if (!r.message.empty() && !r.broken && envInt("ZELVO_RESTART_SHRINK", 0))
        text += "\nshortest:\n" + listing(shrink(steps));
    EXPECT_TRUE(r.message.empty()) << text;
}

// Part `part` of kParts of the seeds (or the replay, in the first part).
void runPart(int part) {
    if (const char* file = std::getenv("ZELVO_RESTART_REPLAY"); file && *file) {
        if (part == 0) replay(file);
        return;
    }
    const int first = envInt("ZELVO_RESTART_FIRST_SEED", 1), count = envInt("ZELVO_RESTART_SEEDS", kCiSeeds);
    const int from = first + count * part / kParts, to = first + count * (part + 1) / kParts;
    if (from < to)
        runSeeds(from, to - from, envInt("ZELVO_RESTART_COMMANDS", kDefaultCommands),
                 std::max(1, envInt("ZELVO_RESTART_SEEDS_PER_RESTART", kSeedsPerRestart)));
}

TEST(RestartEquivalenceFirstSeeds, RandomHostSessionsComeBackTheSameAfterARestart) { runPart(0); }

TEST(RestartEquivalenceLastSeeds, RandomHostSessionsComeBackTheSameAfterARestart) { runPart(1); }
static_assert(kParts == 2, "a suite for each part");

}  // namespace restarteq
