// The parameter store on the running service and under kill -9: the defaults
// are saved a quiet time after the device is ready, a restart loads them, and
// a save killed at any moment leaves only whole packages.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "core/CConfigure.h"
#include "core/CZipHelper.h"
#include "core/FileUtils.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "params/files/CBaseLoadParam.h"
#include "params/files/CBaseSaveParam.h"
#include "params/files/CLoadAllParam.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "tests/device/DeviceFixture.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunningService.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kStartTimeout = 90s;
constexpr const char* kSaveLoopVariable = "ZELVO_TEST_SAVE_LOOP";

// Milliseconds of the day of the first log line holding `text`; -1 when none.
int64_t lineTime(const std::string& output, const std::string& text) {
    std::regex stamp(R"(\[\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d)\.(\d{3})\][^\n]*)");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), stamp); it != std::sregex_iterator(); ++it) {
        if (it->str().find(text) == std::string::npos) continue;
        return ((std::stoll((*it)[1]) * 60 + std::stoll((*it)[2])) * 60 + std::stoll((*it)[3])) * 1000 +
               std::stoll((*it)[4]);
    }
    return -1;
}

using zelvotest::packagesIn;

// Unpacks, and every checksum of the tree holds.
::testing::AssertionResult wholePackage(const std::string& path, const std::string& scratch) {
    zelvo::removeDir(scratch);
    if (std::system(("unzip -tqq '" + path + "' >/dev/null 2>&1").c_str()) != 0)
        return ::testing::AssertionFailure() << path << " fails unzip -t";
    if (!CZipHelper().unzipToFolder(path, scratch)) return ::testing::AssertionFailure() << path << " does not unpack";
    CLoadProfile profile(scratch);
    if (!profile.checkProfileMd5()) return ::testing::AssertionFailure() << path << ": profile MD5 differs";
    for (const auto& entry : fs::recursive_directory_iterator(scratch)) {
        const std::string file = entry.path().string();
        if (!entry.is_regular_file() || entry.path().filename().string().find("json") == std::string::npos) continue;
        uint32_t crc = 0;
        if (!COpProcessorParamFile::getCrcFromFileName(file, crc) || crc != COpProcessorParamFile::calcFileCrc32(file))
            return ::testing::AssertionFailure() << file << ": CRC differs";
    }
    zelvo::removeDir(scratch);
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(ParamStoreService, DefaultsAreSavedAfterTheQuietTimeAndLoadedAtTheNextStart) {
    zelvotest::TempRoot root;
    const std::string packageDir = root.at("/data/local/videoProcessor/saveParam");
    std::string firstPackage;
    {
        zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
        ASSERT_TRUE(zelvo.waitForOutput("process: load param faild, init default param!", kStartTimeout))
            << zelvo.output();
        ASSERT_TRUE(zelvo.waitForOutput("setDeviceParamReady ready", kStartTimeout));
        ASSERT_TRUE(zelvotest::waitUntil([&] { return !packagesIn(packageDir).empty(); }, 30s)) << zelvo.output();
        ASSERT_TRUE(zelvo.waitForOutput("save all param", 60s));
        const int64_t waited = lineTime(zelvo.output(), "save all param") - lineTime(zelvo.output(), "setDeviceParamReady ready");
        EXPECT_GE(waited, 2900) << "saved before the quiet time";
        EXPECT_LE(waited, 8000) << "the defaults waited too long";
        const auto packages = packagesIn(packageDir);
        ASSERT_EQ(packages.size(), 1u);
        firstPackage = packages.front();
        EXPECT_NE(firstPackage.find("_idx0.zip"), std::string::npos);
        EXPECT_TRUE(wholePackage(packageDir + "/" + firstPackage, root.path() + "/scratch"));
        zelvo.signal(SIGINT);
        EXPECT_EQ(zelvo.waitExit(60s), 0);
    }
    {
        zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
        ASSERT_TRUE(zelvo.waitForOutput("load param file success: " + packageDir + "/" + firstPackage, kStartTimeout))
            << zelvo.output();
        ASSERT_TRUE(zelvo.waitForOutput("setDeviceParamReady ready", kStartTimeout));
        EXPECT_EQ(zelvo.output().find("init default param"), std::string::npos);
        // The working tree is the loaded package: nothing to save.
        std::this_thread::sleep_for(4s);
        EXPECT_EQ(packagesIn(packageDir), std::vector<std::string>{firstPackage});
        zelvo.signal(SIGINT);
        EXPECT_EQ(zelvo.waitExit(60s), 0);
    }
}

// A host's change goes through the shared save service into one package after
// the quiet time, and a restart brings it back without the defaults.
TEST(ParamStoreService, AHostsChangeIsSavedOnceAndBackAfterARestart) {
    using zelvotest::Bytes;
    using zelvotest::hexBytes;
    zelvotest::TempRoot root;
    const std::string packageDir = root.at("/data/local/videoProcessor/saveParam");
    // Input 0x22/0 of the board at slot 16 is named "Cam1".
    Bytes rename = hexBytes("01 04 00 56 00 00 00 00 00 00 00 F2 0B 00 00 00 10 00 18 00 22 00 43 61 6D 31");
    rename.resize(86, 0);
    // The block read of the input names of that board.
    const Bytes readNames = hexBytes("01 00 00 2A 00 00 00 00 00 00 00 00 2D 00 00 00 00 00 00 00 00 00 01 00 00 00 "
                                     "00 00 00 00 00 00 00 00 01 00 00 00 10 00 18 00");
    const Bytes named = hexBytes("10 00 18 00 22 00 00 00 43 61 6D 31");
    auto holds = [](const Bytes& bytes, const Bytes& part) {
        return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
    };
    std::string secondPackage;
    {
        zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
        ASSERT_TRUE(zelvo.waitForOutput("setDeviceParamReady ready", kStartTimeout)) << zelvo.output();
        ASSERT_TRUE(zelvotest::waitUntil([&] { return packagesIn(packageDir).size() == 1; }, 30s)) << zelvo.output();
        zelvotest::TcpHostClient host(zelvotest::tcpPortOf(zelvo));
        ASSERT_TRUE(host.connected());
        ASSERT_TRUE(host.send(rename));
        ASSERT_TRUE(zelvotest::waitUntil([&] { return packagesIn(packageDir).size() == 2; }, 30s)) << zelvo.output();
        std::this_thread::sleep_for(4s);
        const auto packages = packagesIn(packageDir);
        ASSERT_EQ(packages.size(), 2u) << "one change, one package";
        for (const auto& name : packages)
            if (name.find("_idx1.zip") != std::string::npos) secondPackage = name;
        ASSERT_FALSE(secondPackage.empty());
        EXPECT_TRUE(wholePackage(packageDir + "/" + secondPackage, root.path() + "/scratch"));
        zelvo.signal(SIGINT);
        EXPECT_EQ(zelvo.waitExit(60s), 0);
    }
    {
        zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
        ASSERT_TRUE(zelvo.waitForOutput("load param file success: " + packageDir + "/" + secondPackage, kStartTimeout))
            << zelvo.output();
        ASSERT_TRUE(zelvo.waitForOutput("setDeviceParamReady ready", kStartTimeout));
        EXPECT_EQ(zelvo.output().find("init default param"), std::string::npos);
        zelvotest::TcpHostClient host(zelvotest::tcpPortOf(zelvo));
        ASSERT_TRUE(host.send(readNames));
        Bytes answer;
        ASSERT_TRUE(zelvotest::waitUntil([&] {
            const Bytes more = host.receiveFor(200ms);
            answer.insert(answer.end(), more.begin(), more.end());
            return holds(answer, named);
        }, 60s)) << "the name is back after the restart";
        zelvo.signal(SIGINT);
        EXPECT_EQ(zelvo.waitExit(60s), 0);
    }
}

TEST(ParamStoreService, LoginSettingsOutliveARestartAndTheirPasswordIsNeverLogged) {
    using zelvotest::Bytes;
    zelvotest::RestartableService service;
    ASSERT_TRUE(service.start()) << service.output();
    const std::string packageDir = service.at("/data/local/videoProcessor/saveParam");
    ASSERT_TRUE(zelvotest::waitUntil([&] { return packagesIn(packageDir).size() == 1; }, 30s)) << service.output();
    const std::string password = "Kq7-pw!x";
    Bytes account(64, 0);
    std::memcpy(account.data(), "operator", 8);
    std::memcpy(account.data() + 32, password.data(), password.size());
    Bytes needLogin(16, 0);
    needLogin[0] = 1;
    {
        zelvotest::TcpHostClient host = service.connect();
        ASSERT_TRUE(host.connected());
        const size_t mark = service.mark();
        zelvotest::exchange(host, hostframes::command(0x001300, account));
        zelvotest::exchange(host, hostframes::command(0x001200, needLogin));
        ASSERT_TRUE(service.waitForOutputSince(mark, "save security param1")) << service.outputSince(mark);
        ASSERT_TRUE(zelvotest::waitUntil([&] { return packagesIn(packageDir).size() == 2; }, 30s))
            << service.output();
    }
    const std::string firstRun = service.output();
    ASSERT_TRUE(service.restart()) << service.output();
    zelvotest::TcpHostClient host = service.connect();
    const Bytes basic = zelvotest::readDataBlock(host, 0x60);
    ASSERT_GE(basic.size(), 106u) << service.output();
    EXPECT_EQ(basic[57], 1) << "login still required";
    EXPECT_EQ(Bytes(basic.begin() + 58, basic.begin() + 66), Bytes(account.begin(), account.begin() + 8));
    EXPECT_EQ(Bytes(basic.begin() + 90, basic.begin() + 106), Bytes(account.begin() + 32, account.begin() + 48));
    EXPECT_EQ(firstRun.find(password), std::string::npos);
    EXPECT_EQ(service.output().find(password), std::string::npos);
}

namespace {

// Each package the service logged ("zipAndRename fileLen N"): the
// millisecond of the day it was logged and its bytes, oldest first.
std::vector<std::pair<int64_t, int64_t>> loggedPackages(const std::string& output) {
    static const std::regex line(R"(\[\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d)\.(\d{3})\][^\n]*zipAndRename fileLen (\d+))");
    std::vector<std::pair<int64_t, int64_t>> out;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
        out.emplace_back(((std::stoll((*it)[1]) * 60 + std::stoll((*it)[2])) * 60 + std::stoll((*it)[3])) * 1000 +
                             std::stoll((*it)[4]),
                         std::stoll((*it)[5]));
    return out;
}

}  // namespace

// A host that renames an input each time a package has landed makes the
// service write the whole package again, the largest quick file in it: the
// saves it buys this way write no faster than the save rate on average, a
// save that wrote N bytes resting N / rate from its start.
TEST(SaveRateService, ChangesMadeAsEachPackageLandsWriteNoFasterThanTheSaveRate) {
    using zelvotest::Bytes;
    zelvotest::TempRoot root;
    const std::string packageDir = root.at("/data/local/videoProcessor/saveParam");
    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
    ASSERT_TRUE(zelvo.waitForOutput("setDeviceParamReady ready", kStartTimeout)) << zelvo.output();
    ASSERT_TRUE(zelvotest::waitUntil([&] { return packagesIn(packageDir).size() == 1; }, 30s)) << zelvo.output();
    zelvotest::TcpHostClient host(zelvotest::tcpPortOf(zelvo));
    ASSERT_TRUE(host.connected());

    // Group 0's quick file: 32 MiB that do not compress, in 16000-byte writes.
    constexpr uint32_t kSize = 32u << 20;
    constexpr uint32_t kPiece = 16000;
    auto quickFileHead = [](uint32_t start, uint32_t length, uint32_t third) {
        Bytes h(36, 0);
        for (int i = 0; i < 4; ++i) {
            h[24 + i] = uint8_t(start >> (8 * i));
            h[28 + i] = uint8_t(length >> (8 * i));
            h[32 + i] = uint8_t(third >> (8 * i));
        }
        return h;
    };
    std::mt19937 noise(90);
    Bytes data(kSize);
    for (auto& b : data) b = uint8_t(noise() >> 13);
    Bytes writes;
    for (uint32_t at = 0; at < kSize; at += kPiece) {
        const uint32_t n = std::min(kPiece, kSize - at);
        Bytes p = quickFileHead(at, n, kSize);
        p.insert(p.end(), data.begin() + at, data.begin() + at + n);
        const Bytes f = hostframes::command(0x000802, p, uint16_t(at / kPiece));
        writes.insert(writes.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(host.send(writes));
    // The CRC check saves the group, its file with it.
    ASSERT_TRUE(host.send(hostframes::command(0x000803, quickFileHead(0, kSize, zelvotest::zlibCrc(data)), 0x7001)));
    ASSERT_TRUE(zelvo.waitForOutput("calcCrc=" + std::to_string(zelvotest::zlibCrc(data)), 120s)) << zelvo.output();
    const int64_t checked = lineTime(zelvo.output(), "calcCrc=");
    const size_t before = loggedPackages(zelvo.output()).size();

    // Input 0x22/0 of the board at slot 16 renamed, another name each time.
    constexpr int kRounds = 3;
    for (int round = 0; round <= kRounds; ++round) {
        ASSERT_TRUE(zelvotest::waitUntil([&] { return loggedPackages(zelvo.output()).size() > before + round; }, 120s))
            << "round " << round << "\n" << zelvo.output();
        if (round == kRounds) break;
        Bytes rename = {0x10, 0x00, 0x18, 0x00, 0x22, 0x00, 'C', 'a', 'm', uint8_t('A' + round)};
        rename.resize(70, 0);
        ASSERT_TRUE(host.send(hostframes::command(0x040100, rename, uint16_t(0x7100 + round))));
    }
    const auto packages = loggedPackages(zelvo.output());
    ASSERT_GE(packages.size(), before + kRounds + 1);
    // Each of the first rounds' saves wrote its package at least; the last
    // one started no sooner than their rests allow.
    int64_t written = 0;
    for (size_t i = before; i < before + kRounds; ++i) written += packages[i].second;
    ASSERT_GE(written, int64_t{kRounds} * kSize) << "the packages do not hold the quick file";
    int64_t took = packages[before + kRounds].first - checked;
    if (took < 0) took += 24 * 3600 * 1000;  // past midnight
    const double rate = double(written) * 1000.0 / double(took);
    EXPECT_LE(rate, double(CSaveProcessorParamThread::kSaveBytesPerSecond))
        << written << " bytes of packages in " << took << " ms";
    std::fprintf(stderr, "%lld bytes of packages in %lld ms: %.1f MiB/s\n", static_cast<long long>(written),
                 static_cast<long long>(took), rate / (1 << 20));
    zelvo.signal(SIGINT);
    EXPECT_EQ(zelvo.waitExit(60s), 0);
}

// Run only as the child of the kill test: saves everything again and again.
TEST(ParamStoreSaveLoop, Child) {
    if (!std::getenv(kSaveLoopVariable)) GTEST_SKIP() << "runs only under the kill test";
    // The savers take the lock themselves; it is recursive.
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulator::getInstance();
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    helper->initDefaultOutputGroups();
    const std::string packageDir = CConfigure().getSaveParamDir();
    const std::string countFile = std::string(std::getenv(kSaveLoopVariable));
    for (;;) {
        uint32_t next = 0;
        for (const auto& name : packagesIn(packageDir)) {
            uint32_t idx = 0;
            if (COpProcessorParamFile::getIdxFromFileName(name, idx)) next = std::max(next, idx + 1);
        }
        SSaveParamRequest request;
        request.kind = ESaveParamType_All;
        request.outputGroups = helper->getOutputGroupIndexes();
        std::ofstream(countFile, std::ios::app) << "begin\n" << std::flush;
        const auto started = std::chrono::steady_clock::now();
        CSaveAllParam(request, "").saveParam(true, next);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        std::ofstream(countFile, std::ios::app) << next << " " << took.count() << "\n";
    }
}

class ParamStoreKill : public devtest::ChassisTest {};

TEST_F(ParamStoreKill, AKilledSaveLeavesOnlyWholePackagesAndTheNewestLoads) {
    const std::string packageDir = CConfigure().getSaveParamDir();
    const std::string countFile = root.path() + "/saves";
    std::mt19937 random(20261213);
    // The count file: "begin" as a save starts, "<idx> <ms>" once it ended.
    struct SCount {
        size_t begun = 0, saved = 0;
        int lastSaveMs = 300;  // until a save was timed
    };
    const auto counted = [&] {
        SCount c;
        std::ifstream in(countFile);
        for (std::string line; std::getline(in, line);) {
            if (line == "begin") {
                ++c.begun;
                continue;
            }
            ++c.saved;
            c.lastSaveMs = std::max(1, std::atoi(line.substr(line.find(' ') + 1).c_str()));
        }
        return c;
    };
    // Each child saves a few times and is killed inside a save it has begun,
    // however slow the machine makes it start and save. The kills are spread
    // over the whole of a save: the kth lands at a random point of the kth of
    // kKills equal parts of the last save's time, so no stretch of a save
    // goes untried for want of luck (each kill costs a process start).
    constexpr int kKills = 24;
    size_t saves = 0;
    int kills = 0;
    // Each kill waits for its save to begin (at most two minutes): however
    // slow the machine, the loop moves or fails there.
    while (kills < kKills) {
        const SCount before = counted();
        const size_t wholeSaves = std::uniform_int_distribution<size_t>(0, 2)(random);
        zelvotest::ChildProcess child(root.path() + "/child.out",
                                      {"/proc/self/exe", "--gtest_filter=ParamStoreSaveLoop.Child"},
                                      {std::string(kSaveLoopVariable) + "=" + countFile, "ZELVO_ROOT=" + root.path()});
        const bool begun = zelvotest::waitUntil(
            [&] { return counted().begun > before.begun + wholeSaves; }, 120s);
        if (begun) {
            const double part = (kills + std::uniform_real_distribution<double>(0, 1)(random)) / kKills;
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(part * counted().lastSaveMs)));
        }
        child.signal(SIGKILL);
        ASSERT_EQ(child.waitExit(), -1) << "the save loop ended on its own";
        ASSERT_TRUE(begun) << "the save loop did not begin a save";
        ++kills;
        for (const auto& name : packagesIn(packageDir))
            ASSERT_TRUE(wholePackage(packageDir + "/" + name, root.path() + "/scratch")) << "after kill " << kills;
        saves = counted().saved;
    }
    EXPECT_GE(saves, size_t(kKills) / 2) << "whole saves between the kills";
    const auto packages = packagesIn(packageDir);
    ASSERT_FALSE(packages.empty());
    // The older packages go only once the new one is whole in place: a kill
    // between the two (the last kill aims at a save's end) leaves one more
    // whole package, which the next save prunes.
    EXPECT_LE(packages.size(), CBaseSaveParam::kKeptPackages + 1);

    // The next start loads the newest.
    std::string newest;
    uint32_t newestIdx = 0;
    for (const auto& name : packages) {
        uint32_t idx = 0;
        if (COpProcessorParamFile::getIdxFromFileName(name, idx) && idx >= newestIdx) newestIdx = idx, newest = name;
    }
    zelvotest::LogCapture log;
    CSaveProcessorParamThread save;
    CLoadAllParam loader;
    loader.setSaveThread(&save);
    ASSERT_TRUE(loader.powerOnLoadParam());
    EXPECT_TRUE(log.contains("load param file success: " + packageDir + "/" + newest));
    EXPECT_EQ(save.getSaveCount(), newestIdx + 1);
}
