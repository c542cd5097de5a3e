#pragma once
// A quiet host beside loud ones. Each row of the table runs one kind of loud
// host (a command that pushes over every screen, sent again and again;
// churns of screens made, moved and deleted; a host that connects anew for
// each command; UDP hosts of many source addresses; readers that never read;
// hosts that reset with their reads still queued) while a quiet host sets
// its screen's freeze (a setting of one screen) and reads block 0x60 every
// half second: how long its setting took to reach the FPGA and its read to
// be answered, and whether, once the loud host stopped, the FPGA holds what
// a push of the model writes (the commands' serial order) with the quiet
// host's last value among it. Each row begins with kQuietRounds rounds of
// the quiet host alone: its own times at the machine's pace of that moment,
// which a judge of the loud rounds can scale its bounds by.
//
// The rows of pushes are drawn from the command registry: every registered
// command that, sent with a few drawn payloads to a device of four screens,
// opens a batch on every screen is a row, so a new command that pushes over
// every screen is one without a change here.
//
// Shared by test_commands_group10.LoudHosts (a few screens, under the
// sanitizers) and bench_loud_hosts (200 screens, 1,000 UDP addresses).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/EmulatedFpga.h"
#include "platform/FpgaParamAddress.h"
#include "tests/commands/group10/FpgaStateLoop.h"
#include "tests/commands/group10/HostCommandRecords.h"
#include "tests/params/files/StatePayloads.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/JoiningThread.h"

namespace loudhosts {

using namespace std::chrono_literals;
using zelvotest::Bytes;
using Clock = std::chrono::steady_clock;

// The FPGA's LAN side as the quiet host watches it: when each watched frame
// last arrived, and while `recordEverything` is on, every frame in order.
class LanWatch {
public:
    LanWatch() {
        platform::EmulatedFpga::instance().setFrameHook([this](const platform::EmulatedFpga::Frame& f) {
            if (f.link != platform::EmulatedFpga::Link::Lan) return;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_everything) m_frames.push_back(f.bytes);
            if (const auto found = m_arrived.find(f.bytes); found != m_arrived.end()) {
                found->second = Clock::now();
                m_changed.notify_all();
            }
        });
    }
    ~LanWatch() { platform::EmulatedFpga::instance().setFrameHook(nullptr); }
    LanWatch(const LanWatch&) = delete;
    LanWatch& operator=(const LanWatch&) = delete;

    void recordEverything(bool on) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_everything = on;
        m_frames.clear();
    }
    std::vector<Bytes> takeFrames() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_frames, {});
    }
    void watch(const std::vector<Bytes>& frames) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Bytes& f : frames) m_arrived.emplace(f, Clock::time_point{});
    }
    // Waits until each of `frames` arrived at or after `since`; when the last did.
    std::optional<Clock::time_point> arrivedSince(const std::vector<Bytes>& frames, Clock::time_point since,
                                                  std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        Clock::time_point last{};
        const bool all = m_changed.wait_for(lock, timeout, [&] {
            last = {};
            for (const Bytes& f : frames) {
                const auto found = m_arrived.find(f);
                if (found == m_arrived.end() || found->second < since) return false;
                last = std::max(last, found->second);
            }
            return true;
        });
        if (!all) return std::nullopt;
        return last;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_everything = false;
    std::vector<Bytes> m_frames;
    std::map<Bytes, Clock::time_point> m_arrived;
};

// A loud host: runs until `stop`, each of its steps whole.
using Loud = std::function<void(const std::atomic<bool>& stop)>;

struct Row {
    std::string what;
    Loud loud;
};

// How large the device and the loud hosts are.
struct Size {
    int screens;        // on the device
    int udpAddresses;   // UDP hosts, each from an address of its own
    int cycles;         // half-second rounds of the quiet host in a row
    int pausedReaders;  // connections that never read
    int resetReads;     // block reads each of the hosts that reset sends
    // Addresses of the hosts that connect per command (0: no such row), and
    // how many of them connect at once.
    int perCommandAddresses;
    int perCommandAtOnce = 8;
    // Only the rows whose name holds this text (the bench's --row); empty: all.
    std::string only = {};
};

// What the quiet host met in a row.
struct Figures {
    std::string what;
    // The quiet host alone, in the rounds before the loud host started.
    std::chrono::milliseconds quietSetting{0};
    std::chrono::milliseconds quietRead{0};
    std::chrono::milliseconds worstSetting{0};
    std::chrono::milliseconds medianSetting{0};
    std::chrono::milliseconds worstRead{0};
    std::chrono::milliseconds medianRead{0};
    std::chrono::seconds took{0};
    int settingsLost = 0;
    int readsLost = 0;
    bool endsInOrder = true;
};

inline std::string hexCode(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "%06x", code);
    return text;
}

inline void printFigures(const Figures& f) {
    std::printf("[ loud ] %-62s setting %5lld ms (median %4lld, alone %4lld)  read %5lld ms (median %4lld, alone "
                "%4lld)  %3llds%s%s\n",
                f.what.c_str(), static_cast<long long>(f.worstSetting.count()),
                static_cast<long long>(f.medianSetting.count()), static_cast<long long>(f.quietSetting.count()),
                static_cast<long long>(f.worstRead.count()), static_cast<long long>(f.medianRead.count()),
                static_cast<long long>(f.quietRead.count()), static_cast<long long>(f.took.count()),
                f.settingsLost + f.readsLost ? "  LOST" : "", f.endsInOrder ? "" : "  OUT OF ORDER");
    std::fflush(stdout);
}

constexpr const char* kQuietAddress = "127.0.0.9";
// A setting or a read that has not come after this long counts as lost (and
// ends the row's rounds): far past any bound on them, and short enough that
// a table whose rows all lose theirs still ends within ctest's time limit.
constexpr auto kLost = 20s;
// Rounds of the quiet host alone at the start of each row (even, as the
// loud rounds' count is: each row's first setting changes the value).
constexpr int kQuietRounds = 2;

class LoudHosts : public group10test::FpgaStateLoop {
protected:
    // Runs every row at `size`; each row's figures, as they come.
    std::vector<Figures> runTable(const Size& size, const std::function<void(const Figures&)>& each) {
        std::vector<Figures> out;
        m_screens = kDrawScreens;
        layOut();
        if (testing::Test::HasFatalFailure()) return out;
        const int port = loop.tcpPort();
        const int udpPort = loop.udpPort();
        EXPECT_TRUE(setter.connect(port, "", kQuietAddress));
        EXPECT_TRUE(reader.connect(port, "", kQuietAddress));

        // The registry is swept from a connection of its own, closed after
        // it: a command may register it for the device's reports.
        const auto wanted = [&](const std::string& what) { return what.find(size.only) != std::string::npos; };
        std::vector<std::pair<uint32_t, Bytes>> pushes;
        if (wanted("push over every screen")) {
            EXPECT_TRUE(m_prober.connect(port, "", "127.0.0.8"));
            const auto swept = Clock::now();
            pushes = pushesOverEveryScreen();
            m_prober.close();
            if (testing::Test::HasFatalFailure()) return out;
            std::printf("[ loud ] the registry swept in %lld s\n",
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - swept).count()));
            EXPECT_FALSE(pushes.empty()) << "no registered command pushes over every screen";
            std::printf("[ loud ] commands that push over every screen:");
            for (const auto& push : pushes) std::printf(" %s", hexCode(push.first).c_str());
            std::printf("\n");
        }
        m_screens = size.screens;
        for (std::size_t n = 0;; ++n) {
            // Each row on the laid-out device, its churns on the index the
            // next screen made gets.
            restore();
            if (testing::Test::HasFatalFailure()) return out;
            const int churned = nextScreenIndex();
            EXPECT_GE(churned, 0);
            if (churned < 0) return out;
            const std::vector<Row> all = rows(pushes, churned, port, udpPort, size);
            if (n >= all.size()) break;
            const Row& row = all[n];
            if (!wanted(row.what)) continue;
            SCOPED_TRACE(row.what);
            const auto start = Clock::now();
            Figures f = runBeside(row, size.cycles);
            f.what = row.what;
            f.took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
            each(f);
            out.push_back(f);
        }
        return out;
    }

private:
    // The device the registry's pushes are told on.
    static constexpr int kDrawScreens = 4;

    std::vector<Row> rows(const std::vector<std::pair<uint32_t, Bytes>>& pushes, int churned, int port, int udpPort,
                          const Size& size) {
        std::vector<Row> out;
        for (const auto& push : pushes)
            out.push_back({"push over every screen " + hexCode(push.first),
                           [port, frame = push.second](const std::atomic<bool>& stop) {
                               zelvotest::TcpHostClient host;
                               if (!host.connect(port, "", "127.0.0.2")) return;
                               while (!stop) zelvotest::exchange(host, frame);
                           }});
        const Bytes make = devicetest::command(0x100c01, statepayloads::newScreen(0));
        const Bytes remove = devicetest::command(0x100c02, {uint8_t(churned)});
        // A move that leaves the quiet host's screen where it is.
        const uint8_t other = uint8_t(groupIndexes().back());
        const Bytes moveUp = devicetest::command(0x100c04, {uint8_t(churned), other});
        const Bytes moveBack = devicetest::command(0x100c04, {other, uint8_t(churned)});
        // Makes, moves and deletes over one connection of another address.
        out.push_back({"churn: makes, moves, deletes over TCP", [=](const std::atomic<bool>& stop) {
                           zelvotest::TcpHostClient host;
                           if (!host.connect(port, "", "127.0.0.3")) return;
                           while (!stop)
                               for (const Bytes& step : {make, moveUp, moveBack, remove})
                                   zelvotest::exchange(host, step);
                       }});
        // The same churn from the quiet host's own address, each delete on a
        // new connection: two hosts behind one address.
        out.push_back({"churn from the quiet host's address, new connections", [=](const std::atomic<bool>& stop) {
                           zelvotest::TcpHostClient host;
                           if (!host.connect(port, "", kQuietAddress)) return;
                           while (!stop) {
                               zelvotest::exchange(host, make);
                               zelvotest::TcpHostClient once;
                               if (!once.connect(port, "", kQuietAddress)) return;
                               zelvotest::exchange(once, remove);
                           }
                       }});
        // Every command on a connection of its own, from a few addresses.
        out.push_back({"a connection per command", [=](const std::atomic<bool>& stop) {
                           for (int n = 0; !stop; ++n)
                               for (const Bytes& step : {make, remove}) {
                                   zelvotest::TcpHostClient once;
                                   if (!once.connect(port, "", "127.0.3." + std::to_string(1 + n % 4))) return;
                                   zelvotest::exchange(once, step);
                               }
                       }});
        // Hosts that connect per command from many addresses, several at
        // once: each sends its command with a heartbeat behind it and closes
        // once the echo came, its command often still to run, so the ended
        // connections fill their bound and newcomers keep coming. Every
        // command of an admitted connection runs, so theirs still run after
        // they stop: the more at once, the longer (a minute at the bench's
        // size).
        if (size.perCommandAddresses > 0)
            out.push_back({"connections per command from " + std::to_string(size.perCommandAddresses) +
                               " addresses, closed behind their commands",
                           [=](const std::atomic<bool>& stop) {
                               const int atOnce = size.perCommandAtOnce;
                               std::vector<zelvotest::JoiningThread> hosts;
                               for (int k = 0; k < atOnce; ++k)
                                   hosts.emplace_back([=, &stop] {
                                       for (int n = k; !stop; n += atOnce)
                                           for (const Bytes& step : {make, remove}) {
                                               const int a = n % size.perCommandAddresses;
                                               const std::string from = "127.10." + std::to_string(a / 250) + "." +
                                                                        std::to_string(1 + a % 250);
                                               zelvotest::TcpHostClient once;
                                               if (!once.connect(port, "", from,
                                                                 zelvotest::TcpHostClient::Heartbeat::Off))
                                                   continue;
                                               Bytes paced = step;
                                               paced.insert(paced.end(), zelvotest::kHeartbeat.begin(),
                                                            zelvotest::kHeartbeat.end());
                                               if (once.send(paced)) once.receive(zelvotest::kHeartbeat.size());
                                           }
                                   });
                               for (zelvotest::JoiningThread& host : hosts) host.join();
                           }});
        // Makes and deletes by UDP, each pair from an address of its own;
        // every fiftieth pair waits for the answer to a probe behind it.
        out.push_back({"UDP makes and deletes from " + std::to_string(size.udpAddresses) + " addresses",
                       [=](const std::atomic<bool>& stop) {
                           const Bytes probe = hostframes::asking(0x100c02, {250});
                           for (int n = 0; !stop; ++n) {
                               const int a = n % size.udpAddresses;
                               zelvotest::UdpHostClient host("127.4." + std::to_string(a / 250) + "." +
                                                             std::to_string(1 + a % 250));
                               host.sendTo(udpPort, make);
                               host.sendTo(udpPort, remove);
                               if (n % 50 == 49) {
                                   host.sendTo(udpPort, probe);
                                   host.receive(30s);
                               }
                           }
                       }});
        // Connections that send block reads and never read an answer.
        out.push_back({"paused readers: " + std::to_string(size.pausedReaders) + " connections",
                       [=](const std::atomic<bool>& stop) {
                           const Bytes reads = blockReads(2000);
                           std::vector<std::unique_ptr<zelvotest::TcpHostClient>> hosts;
                           std::vector<zelvotest::JoiningThread> senders;
                           for (int i = 0; i < size.pausedReaders; ++i) {
                               auto host = std::make_unique<zelvotest::TcpHostClient>();
                               if (!host->connect(port, "", "127.0.5." + std::to_string(1 + i))) break;
                               zelvotest::TcpHostClient* h = host.get();
                               hosts.push_back(std::move(host));
                               senders.emplace_back(
                                   [h, &reads, &stop] {
                                       while (!stop && h->send(reads)) {
                                       }
                                   },
                                   [h] { h->shutdown(); });
                           }
                           // Until the row ends: a host that pauses its reads stays.
                           while (!stop) std::this_thread::sleep_for(50ms);
                           senders.clear();
                       }});
        // A hundred hosts, one after another, that queue block reads and
        // reset before their answers.
        out.push_back({"100 hosts that reset mid-work", [=](const std::atomic<bool>& stop) {
                           const Bytes reads = blockReads(size.resetReads);
                           for (int n = 0; !stop && n < 100; ++n) {
                               zelvotest::TcpHostClient host;
                               if (!host.connect(port, "", "127.0.6." + std::to_string(1 + n % 100))) return;
                               host.send(reads);
                               host.reset();
                           }
                       }});
        return out;
    }

    static Bytes blockReads(int count) {
        Bytes reads;
        const Bytes one = zelvotest::blockReadRequest(0x60);
        for (int i = 0; i < count; ++i) reads.insert(reads.end(), one.begin(), one.end());
        return reads;
    }

    // The quiet host's setting of its screen: the freeze, a setting of one
    // screen that always reaches the FPGA (a brightness reaches it only
    // through the ports of a LED output board, which this device has none of).
    static Bytes setting(int group, bool on) { return devicetest::command(0x101100, {uint8_t(group), uint8_t(on)}); }

    // Screens up to m_screens; the first is the quiet host's.
    void layOut() {
        for (int made = int(groupIndexes().size()); made < m_screens; ++made) ASSERT_GE(makeScreen(), 0);
        m_laidOut = groupIndexes();
        m_target = m_laidOut.front();
    }
    // Back to the laid-out device: screens past the laid-out ones are
    // deleted, those missing made again.
    void restore() {
        const std::vector<int> before = groupIndexes();
        for (int idx : before)
            if (std::find(m_laidOut.begin(), m_laidOut.end(), idx) == m_laidOut.end() && !m_laidOut.empty())
                exchange(devicetest::command(0x100c02, {uint8_t(idx)}));
        layOut();
        if (groupIndexes() != before) quiet();
    }

    static bool isMarker(const Bytes& f) {
        return f.size() > kLanFrameHeaderSize + 2 && f[kLanFrameHeaderSize] == 0xD5 &&
               f[kLanFrameHeaderSize + 1] == 0x5D;
    }

    // The frames the quiet host's setting writes, sent on a quiet link (the
    // batch frames around them aside: their numbers change each time).
    std::vector<Bytes> settingFrames(bool on) {
        quiet();
        watch.recordEverything(true);
        zelvotest::exchange(setter, setting(m_target, on));
        quiet();
        std::vector<Bytes> frames = watch.takeFrames();
        watch.recordEverything(false);
        std::erase_if(frames, [](const Bytes& f) { return isMarker(f) || platform::isParamBatchFrame(f); });
        return frames;
    }

    // The screens whose batches `frames` open (a batch frame names its screen).
    static std::set<int> batchedScreens(const std::vector<Bytes>& frames) {
        std::set<int> screens;
        for (const Bytes& f : frames)
            if (platform::isParamBatchFrame(f) && f.size() > kLanFrameHeaderSize + 5 && f[kLanFrameHeaderSize + 4] == 1)
                screens.insert(f[kLanFrameHeaderSize + 5]);
        return screens;
    }

    // Sends `codes`, each with a few drawn payloads (all zeros, zeros after
    // ones, a one and zeros, all ones), on a device of kDrawScreens screens;
    // whether, once the link is quiet, the frames they wrote opened a batch
    // on every screen the device had before and after them.
    bool batchOnEveryScreen(const std::vector<uint32_t>& codes) {
        if (int(groupIndexes().size()) < m_screens) restore();
        const std::vector<int> before = groupIndexes();
        watch.recordEverything(true);
        for (uint32_t code : codes) zelvotest::exchange(m_prober, drawsOf(code));
        quiet();
        const std::set<int> batched = batchedScreens(watch.takeFrames());
        watch.recordEverything(false);
        const std::vector<int> after = groupIndexes();
        return std::all_of(before.begin(), before.end(), [&](int idx) {
            return std::find(after.begin(), after.end(), idx) == after.end() || batched.count(idx) != 0;
        });
    }
    static Bytes drawsOf(uint32_t code) {
        static const auto records = hostcommands::records();
        const auto record = records.find(code);
        Bytes frames;
        for (int draw : {0, 1, 10, 11}) {
            const Bytes f = hostcommands::drawn(code, record == records.end() ? 64 : record->second, draw);
            frames.insert(frames.end(), f.begin(), f.end());
        }
        return frames;
    }

    // Every registered command that, with a few drawn payloads, opens a
    // batch on every screen; the frames that did. The registry is swept a
    // few codes at a time, and the codes of a few that did one by one.
    std::vector<std::pair<uint32_t, Bytes>> pushesOverEveryScreen() {
        const Bytes& ask = zelvotest::kNetworkStateRequest;
        const uint32_t networkStateCode = uint32_t(ask[0] | ask[1] << 8) << 8 | ask[2];
        // A device reset (whatever it carries), the FPGA debug frames the
        // waits' markers are, and what keeps the link busy until the same
        // host ends it (cyclic preset loads, scene-group polling, a batch a
        // host opens and leaves).
        static constexpr uint32_t kLeft[] = {0x005100, 0x00cb00, 0x100602, 0x100803, 0x101700};
        std::vector<uint32_t> codes = hostcommands::registered();
        EXPECT_GT(codes.size(), 300u) << "the command registry is not whole";
        std::erase_if(codes, [&](uint32_t code) {
            return code == networkStateCode || std::find(std::begin(kLeft), std::end(kLeft), code) != std::end(kLeft);
        });
        constexpr std::size_t kFew = 16;
        std::vector<std::pair<uint32_t, Bytes>> found;
        for (std::size_t at = 0; at < codes.size(); at += kFew) {
            const std::vector<uint32_t> few(codes.begin() + long(at),
                                            codes.begin() + long(std::min(at + kFew, codes.size())));
            if (!batchOnEveryScreen(few)) continue;
            for (uint32_t code : few)
                if (batchOnEveryScreen({code})) found.emplace_back(code, drawsOf(code));
            if (testing::Test::HasFatalFailure()) return found;
        }
        return found;
    }

    static std::chrono::milliseconds median(std::vector<std::chrono::milliseconds> v) {
        if (v.empty()) return {};
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

    // Runs the quiet host alone for kQuietRounds half-seconds, then `row`
    // beside it for `cycles`.
    Figures runBeside(const Row& row, int cycles) {
        Figures figures;
        if (m_learntFor != m_target) {
            m_first = settingFrames(true);
            m_second = settingFrames(false);
            m_learntFor = m_target;
        }
        const std::vector<Bytes>& first = m_first;
        const std::vector<Bytes>& second = m_second;
        EXPECT_FALSE(first.empty()) << "the quiet host's setting writes nothing on the FPGA";
        EXPECT_NE(first, second);
        if (first.empty() || first == second) return figures;
        watch.watch(first);
        watch.watch(second);

        // The quiet host's times alone, then beside the loud host.
        std::vector<std::chrono::milliseconds> settings[2];
        std::vector<std::chrono::milliseconds> reads[2];
        int rounds = 0;  // the settings sent
        std::atomic<bool> stop{false};
        {
            zelvotest::JoiningThread loud;
            // The quiet host's own pace: a setting and a read every half second.
            auto next = Clock::now();
            for (int cycle = 0; cycle < kQuietRounds + cycles; ++cycle) {
                const int beside = cycle >= kQuietRounds;
                if (cycle == kQuietRounds) loud = zelvotest::JoiningThread([&] { row.loud(stop); }, [&] { stop = true; });
                std::this_thread::sleep_until(next);
                next += 500ms;
                const std::vector<Bytes>& expected = cycle % 2 == 0 ? first : second;
                const auto sent = Clock::now();
                EXPECT_TRUE(setter.send(setting(m_target, cycle % 2 == 0)));
                ++rounds;
                const auto asked = Clock::now();
                const Bytes block = zelvotest::readDataBlock(reader, 0x60, 0, kLost);
                reads[beside].push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked));
                if (block.empty()) ++figures.readsLost;
                const std::optional<Clock::time_point> reached = watch.arrivedSince(expected, sent, kLost);
                if (!reached) {
                    ++figures.settingsLost;
                    break;
                }
                settings[beside].push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*reached - sent));
            }
            stop = true;
            loud.join();
        }
        const auto worst = [](const std::vector<std::chrono::milliseconds>& v) {
            return v.empty() ? std::chrono::milliseconds{0} : *std::max_element(v.begin(), v.end());
        };
        figures.quietSetting = worst(settings[0]);
        figures.quietRead = worst(reads[0]);
        figures.worstSetting = worst(settings[1]);
        figures.worstRead = worst(reads[1]);
        figures.medianSetting = median(settings[1]);
        figures.medianRead = median(reads[1]);

        // The end: the quiet host's last value is on the FPGA, and a push of
        // the model writes nothing new.
        quiet();
        const group10test::Places now = places();
        const std::vector<Bytes>& last = (rounds - 1) % 2 == 0 ? first : second;
        for (const Bytes& f : last) {
            const std::optional<platform::FrameBytes> address = platform::paramAddressOf(f);
            const auto held = now.find(address ? *address : f);
            if (held == now.end() || held->second != f) figures.endsInOrder = false;
        }
        EXPECT_TRUE(figures.endsInOrder) << "the FPGA does not hold the quiet host's last value";
        std::string anew;
        for (const std::string& line : anewAtStart()) anew += line + "\n";
        if (!anew.empty()) figures.endsInOrder = false;
        EXPECT_EQ(anew, "") << "the FPGA ends otherwise than the commands' serial order leaves it";
        return figures;
    }

    // The index the next screen made gets (made and deleted to learn it).
    int nextScreenIndex() {
        const int idx = makeScreen();
        if (idx >= 0) exchange(devicetest::command(0x100c02, {uint8_t(idx)}));
        return idx;
    }

    LanWatch watch;
    // The quiet host: one connection sets, another reads, both from its address.
    zelvotest::TcpHostClient setter;
    zelvotest::TcpHostClient reader;
    zelvotest::TcpHostClient m_prober;
    int m_screens = kDrawScreens;
    std::vector<int> m_laidOut;
    // The screen the quiet host sets, and the frames of its setting on and
    // off (learnt once for each screen it sets).
    int m_target = 0;
    int m_learntFor = -1;
    std::vector<Bytes> m_first;
    std::vector<Bytes> m_second;
};

}  // namespace loudhosts
