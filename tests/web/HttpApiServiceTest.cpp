// The web API of the running service over HTTP, on a PC root with a thermal
// zone, memory and CPU figures and a receiving-card file: the device
// readings, the receiving cards, the body rules of the POST routes and the
// routes that start-up registered. One service serves the whole suite.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/support/JoiningThread.h"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// Drives one live service process from both ends: tests write the files it samples under a
// temporary root, then read the results back as HTTP replies and as lines of its printed output.
// The fixture starts the process, keeps its port and makes clients, and its two polling helpers
// bridge the delay between a file changing and a reply showing it. Process and files are shared
// and not reset between tests, so an edit made by one test stays in force for those after it. A
// test that needs a particular value therefore has to wait for it.
constexpr const char* kJsonType = "appliation/json;charset=UTF-8";

// The argument is spliced in as raw JSON text, so it must be a valid JSON value by itself: "8"
// becomes the number 8. The layout is two cards on interface 0 and one on interface 1, which the
// selection counts further down depend on.
std::string cardsFile(const std::string& secondCardModel) {
    return R"({"ports":[{"boardId":1,"boardType":160,"interfaceId":0,"cards":[)"
           R"({"model":7,"powerStatus":68,"voltage":5.25,"fan1Speed":1200,"bSmokeDetected":true},)"
           R"({"model":)" + secondCardModel + R"(}]},)"
           R"({"boardId":1,"boardType":160,"interfaceId":1,"cards":[{"model":9}]}]})";
}

class HttpApiService : public ::testing::Test {
protected:
    // The files are written before the process is created, so its first samples already find them.
    // The command line carries one argument, a free UDP port number.
    static void SetUpTestSuite() {
        root = new zelvotest::TempRoot();
        zelvotest::writeFile(root->at("/sys/devices/virtual/thermal/thermal_zone0/temp"), "45000\n");
        zelvotest::writeFile(root->at("/proc/meminfo"), "MemTotal:        4000 kB\nMemAvailable:     1000 kB\n");
        zelvotest::writeFile(root->at("/proc/stat"), "cpu  100 0 100 800 0 0 0 0 0 0\n");
        zelvotest::writeFile(root->path() + "/platform/receiving-cards.json", cardsFile("8"));
        zelvo = new zelvotest::ZelvoProcess(root->path(),
                                            std::vector<std::string>{std::to_string(zelvotest::freePort(SOCK_DGRAM))});
        // Nothing can be asserted per test here, so the port is only stored; SetUp judges it
        // before each test.
        port = zelvo->webPort(180s);
    }
    static void TearDownTestSuite() {
        // The process goes before the root, because it works on files below that directory.
        delete zelvo;
        delete root;
        zelvo = nullptr;
        root = nullptr;
    }
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a service that did not
    // start fails each test at once instead of letting it run into its polling timeouts.
    void SetUp() override { ASSERT_GT(port, 0) << "the web API never listened"; }

    // Each call makes a new client, so callers share no connection and may call this from several
    // threads. The read timeout turns a stalled reply into a failed result after 30 seconds.
    static httplib::Client client() {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(30, 0);
        return c;
    }
    // Polls `path` until its body contains `text`; the last body.
    static std::string waitGet(const std::string& path, const std::string& text, std::chrono::seconds timeout = 90s) {
        // The deadline is checked only between requests, so a stalled one can overrun it by its
        // own timeout. Running out of time is not reported: the caller gets the last body
        // received, or an empty string if no request was answered, and has to check the text
        // itself.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string body;
        while (std::chrono::steady_clock::now() < deadline) {
            auto res = client().Get(path);
            // A failed request leaves the previous body in place, so the caller still has the last
            // real answer to print. The status is not looked at.
            if (res) body = res->body;
            if (body.find(text) != std::string::npos) break;
            std::this_thread::sleep_for(200ms);
        }
        return body;
    }
    // The POST twin of waitGet, with the same result on timeout. The request is sent again on each
    // round, so it should be one that may be repeated, such as a listing.
    static std::string waitPost(const std::string& path, const std::string& request, const std::string& text,
                                std::chrono::seconds timeout = 90s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string body;
        while (std::chrono::steady_clock::now() < deadline) {
            auto res = client().Post(path, request, "application/json");
            if (res) body = res->body;
            if (body.find(text) != std::string::npos) break;
            std::this_thread::sleep_for(200ms);
        }
        return body;
    }

    static zelvotest::TempRoot* root;
    static zelvotest::ZelvoProcess* zelvo;
    static int port;
};

zelvotest::TempRoot* HttpApiService::root = nullptr;
zelvotest::ZelvoProcess* HttpApiService::zelvo = nullptr;
// Zero counts as "not listening" in SetUp, so the tests also fail cleanly if the port was never
// assigned.
int HttpApiService::port = 0;

TEST_F(HttpApiService, StartUpRegistersEveryRouteOnce) {
    // A total of four, together with one line for each of the four paths below, leaves no room for
    // a further GET route.
    EXPECT_EQ(zelvo->outputLines("addHttpApiInterface Get:").size(), 4u);
    for (const char* path : {"/monitor/device/temperature", "/monitor/device/cpu", "/monitor/device/memory",
                             "/monitor/device/disk"}) {
        EXPECT_EQ(zelvo->outputLines(std::string("addHttpApiInterface Get:") + path).size(), 1u) << path;
    }
    // No total is checked for POST, since the service has other POST routes, such as the settings
    // route used in the nesting test.
    for (const char* path : {"/monitor/receiver/infos", "/monitor/receiver/model", "/monitor/check/device/temperature",
                             "/monitor/check/device/cpu", "/monitor/check/device/memory",
                             "/monitor/check/device/disk"}) {
        EXPECT_EQ(zelvo->outputLines(std::string("addHttpApiInterface Post:") + path).size(), 1u) << path;
    }
}

TEST_F(HttpApiService, DeviceReadingsFollowTheSampledFiles) {
    // The reply is a tenth of the file's number: 45000 becomes 4500. Polling covers the time
    // before the first sample is taken.
    const std::string temperature =
        waitGet("/monitor/device/temperature", R"({"ret":0,"message":"success","data":{"temperature":4500}})");
    EXPECT_EQ(temperature, R"({"ret":0,"message":"success","data":{"temperature":4500}})");
    auto res = client().Get("/monitor/device/temperature");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), kJsonType);

    auto memory = client().Get("/monitor/device/memory");
    ASSERT_TRUE(memory);
    // The kB figures of the file pass through unscaled: 4000 and 1000.
    EXPECT_EQ(memory->body, R"({"ret":0,"message":"success","data":{"memoryTotal":4000,"memoryAvailable":1000}})");
    auto cpu = client().Get("/monitor/device/cpu");
    ASSERT_TRUE(cpu);
    // The first sample counts 200 busy of 1000 ticks since boot; later ones
    // see no tick pass in the unchanged file.
    const Json cpuRate = Json::parse(cpu->body)["data"]["cpuRate"];
    EXPECT_TRUE(cpuRate == 20.0 || cpuRate == 0.0) << cpu->body;

    struct statvfs info {};
    ASSERT_EQ(::statvfs(root->path().c_str(), &info), 0);
    // Widening to 64 bits before multiplying keeps a large disk from overflowing. The shift by 20
    // turns bytes into MiB: 4096-byte blocks times 262144 is 1 GiB, giving 1024.
    const int64_t rootMiB = static_cast<int64_t>((uint64_t(info.f_frsize) * info.f_blocks) >> 20);
    auto disk = client().Get("/monitor/device/disk");
    ASSERT_TRUE(disk);
    const Json diskReply = Json::parse(disk->body);
    // The size has to be asserted first, because indexing a const JSON array past its end is
    // undefined.
    ASSERT_EQ(diskReply["data"].size(), 2u);
    EXPECT_EQ(diskReply["data"][0]["path"], "/");
    EXPECT_EQ(diskReply["data"][1]["path"], "/data");
    EXPECT_EQ(diskReply["data"][0]["capacity"], rootMiB);

    // A new reading shows within a capture period.
    zelvotest::writeFile(root->at("/sys/devices/virtual/thermal/thermal_zone0/temp"), "52000\n");
    // On timeout the helper returns the old body, so the search for the whole field is what
    // decides the test.
    EXPECT_NE(waitGet("/monitor/device/temperature", "5200", 30s).find(R"("temperature":5200)"), std::string::npos);
}

TEST_F(HttpApiService, ReceiverRoutesListTheCapturedCards) {
    // Model 9 is the last card in the file, so waiting for it means the whole list is in. An empty
    // object, with no detectMode, selects all cards.
    const std::string all = waitPost("/monitor/receiver/infos", "{}", R"("model":9)");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(all.rfind(R"({"code":20000,"message":"success","data":{"rcvData":[)", 0), 0u) << all;
    const Json reply = Json::parse(all);
    const Json& cards = reply["data"]["rcvData"];
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[0]["model"], 7);
    EXPECT_EQ(cards[1]["model"], 8);
    EXPECT_EQ(cards[2]["model"], 9);
    EXPECT_EQ(cards[2]["interfaceId"], 1);

    std::vector<std::string> keys;
    // The JSON type in use keeps keys in the order they were parsed, so the comparison checks
    // their order as well as their names.
    for (const auto& [key, value] : cards[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"boardId", "boardType", "interfaceId", "recvIndex", "model",
                                              "armMajorVersion", "armMinorVersion", "controlArea", "monitor"}));
    std::vector<std::string> monitorKeys;
    for (const auto& [key, value] : cards[0]["monitor"].items()) monitorKeys.push_back(key);
    // The file gives this card only a few of these values, so the list also shows that the reply
    // carries keys the file leaves out.
    EXPECT_EQ(monitorKeys,
              (std::vector<std::string>{"voltage", "batteryVoltage", "externalVoltage1", "externalVoltage2",
                                        "bPower1Normal", "bPower2Normal", "bPower3Normal", "bPower4Normal",
                                        "bPower5Normal", "boardTemperature", "isNoTemperatureSensor", "temperature",
                                        "isNoHumiditySensor", "humidity", "bSmokeDetected", "bBoxDoorOpen",
                                        "bCableOK", "bFan1On", "fan1Speed", "bFan2On", "fan2Speed", "networkPackets",
                                        "errorPackets", "runTime", "lurrinDoorLockStatus", "drelnDoorLockStatus"}));
    const Json& first = cards[0]["monitor"];
    // Status 0x44: power supplies 1 and 5 only.
    EXPECT_EQ(first["bPower1Normal"], true);
    EXPECT_EQ(first["bPower2Normal"], false);
    EXPECT_EQ(first["bPower3Normal"], false);
    EXPECT_EQ(first["bPower4Normal"], false);
    EXPECT_EQ(first["bPower5Normal"], true);
    EXPECT_EQ(first["bBoxDoorOpen"], false);
    EXPECT_EQ(first["bSmokeDetected"], true);
    EXPECT_EQ(first["voltage"], 5.25);
    EXPECT_EQ(first["fan1Speed"], 1200);

    // Mode 1 selects by board (3 cards), mode 2 adds the interface (2), and mode 3 adds an index
    // range with both ends included, so 1 to 1 is one card. A reversed range or an unknown mode
    // still answers 200, with an empty list.
    struct Case {
        const char* body;
        size_t cards;
    } selections[] = {
        {R"({"detectMode":4})", 0},
        {R"({"detectMode":-1})", 0},
        {R"({"detectMode":1,"boardId":1,"boardType":160})", 3},
        {R"({"detectMode":2,"boardId":1,"boardType":160,"interfaceId":0})", 2},
        {R"({"detectMode":3,"boardId":1,"boardType":160,"interfaceId":0,"startRecvIndex":1,"endRecvIndex":1})", 1},
        {R"({"detectMode":3,"boardId":1,"boardType":160,"interfaceId":0,"startRecvIndex":1,"endRecvIndex":0})", 0},
    };
    for (const auto& one : selections) {
        SCOPED_TRACE(one.body);
        auto res = client().Post("/monitor/receiver/infos", one.body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(Json::parse(res->body)["data"]["rcvData"].size(), one.cards);
    }

    // The range 0 to 5 reaches past the two cards on this interface; only those that exist are
    // listed.
    auto model = client().Post("/monitor/receiver/model",
                               R"({"boardId":1,"boardType":160,"interfaceId":0,"startRecvIndex":0,"endRecvIndex":5})",
                               "application/json");
    ASSERT_TRUE(model);
    EXPECT_EQ(model->body,
              R"({"ret":0,"message":"success","recvData":[{"recvIndex":0,"model":7},{"recvIndex":1,"model":8}]})");
    EXPECT_EQ(model->get_header_value("Content-Type"), kJsonType);

    // An edited card file shows after the next pass.
    zelvotest::writeFile(root->path() + "/platform/receiving-cards.json", cardsFile("11"));
    EXPECT_NE(waitPost("/monitor/receiver/infos", "{}", R"("model":11)").find(R"("model":11)"), std::string::npos);
}

TEST_F(HttpApiService, PostBodiesMustBeOneJsonObject) {
    // These cover empty input, cut-off input, text after a complete object, valid JSON that is not
    // an object, and a key without a value.
    for (const char* body : {"", "null", "{", "{} x", "[]", "\"text\"", "7", "true", "{\"isCheck\"}"}) {
        SCOPED_TRACE(body);
        for (const char* path : {"/monitor/check/device/cpu", "/monitor/receiver/infos", "/monitor/receiver/model"}) {
            auto res = client().Post(path, body, "application/json");
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 405) << path;
            EXPECT_TRUE(res->body.empty()) << path;
            EXPECT_FALSE(res->has_header("Content-Type")) << path;
        }
    }
    // A check route needs "isCheck", by its exact name.
    for (const char* body : {"{}", R"({"ischeck":true})"}) {
        auto res = client().Post("/monitor/check/device/cpu", body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 405) << body;
    }
    // Nesting is bounded: a body of brackets within the size cap is refused,
    // and the service lives on to answer.
    const std::string deep = R"({"isCheck":true,"a":)" + std::string(30000, '[') + std::string(30000, ']') + "}";
    for (const char* path : {"/monitor/check/device/cpu", "/monitor/receiver/infos", "/monitor/health/setSettings"}) {
        auto res = client().Post(path, deep, "application/json");
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 405) << path;
    }
    // The value of "isCheck" does not matter here, false and a string pass too, and modest nesting
    // is accepted.
    for (const char* body : {R"({"isCheck":true})", R"({"isCheck":false})", R"({"isCheck":"true"})",
                             R"({"isCheck":true,"a":[[[{"b":[1]}]]]})"}) {
        auto res = client().Post("/monitor/check/device/cpu", body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << body;
        EXPECT_EQ(res->body, R"({"ret":0,"message":"success"})");
        EXPECT_EQ(res->get_header_value("Content-Type"), kJsonType);
    }
    // A POST route does not answer a GET.
    auto wrongMethod = client().Get("/monitor/receiver/infos");
    ASSERT_TRUE(wrongMethod);
    EXPECT_EQ(wrongMethod->status, 404);
}

TEST_F(HttpApiService, ConcurrentRequestsEachGetAWholeReply) {
    waitGet("/monitor/device/temperature", "temperature");
    std::vector<zelvotest::JoiningThread> threads;
    std::atomic<int> bad{0};
    // Odd threads post and even ones get, so two kinds of reply are in flight together: 6 threads
    // of 25 requests make 150.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t, &bad] {
            // Each thread has its own client, kept alive so that its requests can reuse one
            // connection.
            auto c = client();
            c.set_keep_alive(true);
            for (int i = 0; i < 25; ++i) {
                auto res = (t % 2) ? c.Post("/monitor/receiver/infos", "{}", "application/json")
                                   : c.Get("/monitor/device/disk");
                // A missing result is tested first, as the later checks dereference it.
                // Json::accept reports malformed text without throwing, so a cut-off or mixed
                // reply is counted and no exception leaves the thread.
                if (!res || res->status != 200 || !Json::accept(res->body)) ++bad;
            }
        });
    }
    // The count is final only once all the threads have ended.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
