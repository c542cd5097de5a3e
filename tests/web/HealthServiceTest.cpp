// The device checks and the health settings of the running service over
// HTTP: a temperature check raising its events as the thermal zone crosses
// the threshold, the health routes on a fresh root, and the settings saved
// into the parameter package and answered alike after a restart. One service
// serves the suite.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/FileUtils.h"
#include "platform/PropertyStore.h"
#include "tests/protocol/HostFrames.h"
#include "tests/web/HealthPaths.h"
#include "tests/support/ParamPackages.h"
#include "tests/support/RunningService.h"
#include "tests/support/SmtpPeer.h"
#include "web/CEmailSender.h"
#include "web/IHttpApiBase.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kListeningLine = "CHttpServerThread: listening on port ";
constexpr const char* kThermal = "/sys/devices/virtual/thermal/thermal_zone0/temp";
constexpr const char* kEvent = "DataSinkToMLOG publish eventType ";

// A mail server that takes connections (the kernel does, into the queue)
// and never says a word.
class SilentListener {
public:
    SilentListener() { m_fd = zelvotest::listenOnLoopback(16, m_port); }
    ~SilentListener() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int port() const { return m_port; }
    // True once a client has connected.
    bool waitForClient(std::chrono::milliseconds timeout) const {
        pollfd one{m_fd, POLLIN, 0};
        return ::poll(&one, 1, static_cast<int>(timeout.count())) == 1;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

class HealthService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service = new zelvotest::RestartableService();
        zelvotest::writeFile(service->at(kThermal), "45000\n");
        zelvotest::writeFile(service->at("/proc/meminfo"), "MemTotal:        4000 kB\nMemAvailable:     1000 kB\n");
        if (service->start()) port = listeningPort();
    }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }
    void SetUp() override { ASSERT_GT(port, 0) << "the web API never listened"; }

    static int listeningPort() {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string out = service->output();
            const size_t at = out.rfind(kListeningLine);
            if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
                return std::stoi(out.substr(at + std::string(kListeningLine).size()));
            }
            std::this_thread::sleep_for(100ms);
        }
        return 0;
    }
    static httplib::Result post(const std::string& path, const std::string& body) {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30, 0);
        return client.Post(path, body, "application/json");
    }
    // The events the sink logged since `mark`, as JSON.
    static std::vector<Json> eventsSince(size_t mark, const std::string& subType) {
        std::vector<Json> events;
        const std::string out = service->outputSince(mark);
        for (size_t at = out.find(kEvent); at != std::string::npos; at = out.find(kEvent, at + 1)) {
            // The service may be writing its last line while it is read:
            // an event whose end has not arrived yet is taken at the next look.
            const size_t message = out.find("message:", at);
            const size_t end = message == std::string::npos ? message : out.find(" ....", message);
            if (end == std::string::npos) break;
            const size_t from = message + 8;
            const Json event = Json::parse(out.substr(from, end - from));
            if (event["subType"] == subType) events.push_back(event);
        }
        return events;
    }
    static bool waitForEvents(size_t mark, const std::string& subType, size_t count) {
        return zelvotest::waitUntil([&] { return eventsSince(mark, subType).size() >= count; }, 120s);
    }
    // Waits until the stored sample shows `temperature`.
    static bool waitForTemperature(int temperature) {
        return zelvotest::waitUntil(
            [&] {
                httplib::Client client("127.0.0.1", port);
                auto res = client.Get("/monitor/device/temperature");
                return res && res->body.find("\"temperature\":" + std::to_string(temperature) + "}") !=
                                  std::string::npos;
            },
            120s);
    }

    // The saved parameter package with the highest index, or "".
    static std::string newestPackage() {
        return zelvotest::newestParamPackage(service->at("/data/local/videoProcessor/saveParam"));
    }
    // The monitor parameter text a package holds, or "".
    static std::string monitorTextOf(const std::string& package) {
        return zelvotest::paramPackageFile(package, "monitorParam", service->root().path() + "/unpacked");
    }

    // A user whose mail server is `smtpPort` on loopback, with one receiver.
    static void storeMailUser(const std::string& userId, int smtpPort) {
        const Json settings = {{"userID", userId},
                               {"data",
                                {{"email_address", "panel@zelvo.test"},
                                 {"email_password", "pw"},
                                 {"smtp_server", "127.0.0.1"},
                                 {"is_ssl_on", false},
                                 {"send_port", smtpPort},
                                 {"rcv_mails", {"ann@zelvo.test"}}}}};
        auto res = post("/monitor/health/setSettings", settings.dump());
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
    }
    // A test mail's answer: its "code", or 0 when none came.
    static int testMailCode(const std::string& userId) {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60, 0);
        auto res = client.Post("/monitor/health/sendTestEmail", R"({"userID":")" + userId + R"("})",
                               "application/json");
        return res && res->status == 200 ? Json::parse(res->body)["code"].get<int>() : 0;
    }

    static zelvotest::RestartableService* service;
    static int port;
};

zelvotest::RestartableService* HealthService::service = nullptr;
int HealthService::port = 0;

TEST_F(HealthService, ATemperatureCheckRaisesOneEventPerCrossing) {
    const size_t start = service->mark();
    zelvotest::writeFile(service->at(kThermal), "45000\n");
    auto res = post("/monitor/check/device/temperature", R"({"isCheck":true,"threshold":5000,"warningInterval":300})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The memory check, over at every pass, marks the passes.
    res = post("/monitor/check/device/memory", R"({"isCheck":true,"threshold":0,"warningInterval":0})");
    ASSERT_TRUE(res);
    ASSERT_TRUE(service->waitForOutputSince(start, "MonitorDataAnlyzeManager PipelineType 0x150010 0x160001 checkFlag:1"));

    ASSERT_TRUE(waitForTemperature(4500));
    size_t mark = service->mark();
    ASSERT_TRUE(waitForEvents(mark, "memoryUsage", 2));  // a whole pass saw 4500
    EXPECT_TRUE(eventsSince(start, "temp").empty());

    zelvotest::writeFile(service->at(kThermal), "55000\n");
    ASSERT_TRUE(waitForEvents(start, "temp", 1));
    zelvotest::writeFile(service->at(kThermal), "40000\n");
    ASSERT_TRUE(waitForEvents(start, "temp", 2));
    mark = service->mark();
    ASSERT_TRUE(waitForEvents(mark, "memoryUsage", 2));  // and a further pass raised nothing

    const auto events = eventsSince(start, "temp");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], Json::parse(R"({"eventType":1179664,"subType":"temp",)"
                                     R"("eventMessage":{"value":5500.0,"type":1,"threshold":5000.0}})"));
    EXPECT_EQ(events[1], Json::parse(R"({"eventType":1179664,"subType":"temp",)"
                                     R"("eventMessage":{"value":4000.0,"type":2,"threshold":5000.0}})"));
    post("/monitor/check/device/temperature", R"({"isCheck":false})");
    post("/monitor/check/device/memory", R"({"isCheck":false})");
}

TEST_F(HealthService, HealthRoutesAnswerOnTheHttpPort) {
    auto res = post("/monitor/health/settings", R"({"userID":"u"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"code":20000,"message":"success","data":{}})");
    EXPECT_EQ(res->get_header_value("Content-Type"), "appliation/json;charset=UTF-8");

    const std::vector<std::string>& paths = healthtest::healthPaths();
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    for (const auto& path : paths) {
        EXPECT_EQ(service->output().find("addHttpApiInterface Post:" + path + "\n") != std::string::npos, true) << path;
        for (const char* body : {"", "null", "{", "{} x", "{}", "[]"}) {
            auto refused = client.Post(path, body, "application/json");
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->status, 405) << path << " " << body;
            EXPECT_TRUE(refused->body.empty());
        }
    }
    auto wrongSpelling = client.Post("/monitor/health/setSenderMail", R"({"userID":"u"})", "application/json");
    ASSERT_TRUE(wrongSpelling);
    EXPECT_EQ(wrongSpelling->status, 404);
}

TEST_F(HealthService, SavedSettingsAreAnsweredAlikeAfterARestart) {
    const size_t mark = service->mark();
    auto res = post("/monitor/health/setSettings",
                    R"({"userID":"keeper","data":{"is_fan_alert":false,"rcv_temperature_limit":80,)"
                    R"("email_password":"pw-kept","limits":[1.5,2]}})");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    res = post("/monitor/health/setRcvFan", R"({"userID":"keeper","is_fan_alert":true})");
    ASSERT_TRUE(res);
    const std::string before = res->body;
    EXPECT_EQ(before.find("pw-kept"), std::string::npos);
    ASSERT_TRUE(service->waitForOutputSince(mark, "save monitor base param", 60s));

    // The newest package comes to hold the compact text, password included;
    // only the service may read it.
    const std::string record =
        R"("keeper":{"is_fan_alert":true,"rcv_temperature_limit":80,"email_password":"pw-kept","limits":[1.5,2]})";
    std::string package;
    std::string text;
    EXPECT_TRUE(zelvotest::waitUntil(
        [&] {
            package = newestPackage();
            text = package.empty() ? std::string() : monitorTextOf(package);
            return text.find(record) != std::string::npos;
        },
        60s))
        << package << ": " << text;
    struct stat st {};
    ASSERT_EQ(::stat(package.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(text.find(' '), std::string::npos) << text;

    ASSERT_TRUE(service->restart());
    port = listeningPort();
    ASSERT_GT(port, 0);
    std::string after;
    EXPECT_TRUE(zelvotest::waitUntil(
        [&] {
            auto again = post("/monitor/health/settings", R"({"userID":"keeper"})");
            after = again ? again->body : "";
            return after == before;
        },
        60s))
        << after;
}

// A setting sent again as it is stored changes nothing and writes no
// package, whichever health route brings it (each one saves) and also over a
// host command that saves whether or not its value changed: a client
// repeating one small request must not have the whole package rewritten.
TEST_F(HealthService, SettingsSentAgainUnchangedWriteNoPackage) {
    const Json record = {{"is_video_input_alert", true},  {"is_screen_freeze_alert", false},
                         {"is_screen_black_alert", true}, {"is_fan_alert", true},
                         {"rcv_temperature_limit", 70},   {"rcv_mails", {"a@zelvo.test"}},
                         {"email_address", "me@zelvo.test"}, {"send_port", 25}};
    zelvotest::TcpHostClient host = service->connect();
    ASSERT_TRUE(host.connected());
    // Dual-device backup off: saved whether or not it changed.
    const zelvotest::Bytes backupOff = hostframes::command(0x002101, {0, 0, 0, 0, 0});
    const std::string saved = "zipAndRename fileLen";
    const std::string unchanged = "the tree is as the last package holds it";

    size_t mark = service->mark();
    auto res = post("/monitor/health/setSettings", Json{{"userID", "same"}, {"data", record}}.dump());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    zelvotest::exchange(host, backupOff);
    ASSERT_TRUE(service->waitForOutputSince(mark, "save monitor base param", 60s));
    ASSERT_TRUE(service->waitForOutputSince(mark, saved, 60s)) << service->outputSince(mark);

    mark = service->mark();
    int routes = 0;
    for (const auto& [code, path] : IHttpApiBase::routeTable()) {
        if ((code & 0xFFF00) != 0x80200 || path.ends_with("/sendTestEmail")) continue;
        Json body = {{"userID", "same"}};
        if (path.ends_with("/setSettings")) {
            body["data"] = record;
        } else {
            body.update(record);
        }
        res = post(path, body.dump());
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        ++routes;
    }
    EXPECT_GE(routes, 10);
    zelvotest::exchange(host, backupOff);
    ASSERT_TRUE(service->waitForOutputSince(mark, "save monitor base param", 60s));
    ASSERT_TRUE(zelvotest::waitUntil(
        [&] {
            const std::string grown = service->outputSince(mark);
            return grown.find(saved) != std::string::npos || grown.find(unchanged) != std::string::npos;
        },
        60s));
    const std::string grown = service->outputSince(mark);
    EXPECT_EQ(grown.find(saved), std::string::npos) << grown;
}

// The test mail goes out through the service's e-mail sender with the
// user's stored settings, to a mail server that requires STARTTLS under a CA
// the setting names.
TEST_F(HealthService, TestMailGoesToEveryStoredReceiver) {
    zelvotest::TestCertificates certificates;
    ASSERT_TRUE(certificates.ok());
    // The service reads the setting at each send, from its own root.
    ASSERT_TRUE(platform::setProperty(CEmailSender::kCaFileSetting, certificates.caFile()));
    zelvotest::SmtpTestServer smtp(service->at("/smtp/tls"), zelvotest::SmtpTestServer::Mode::StartTls,
                                   certificates.serverCert(), certificates.serverKey());
    zelvotest::SmtpTestServer plain(service->at("/smtp/plain"), zelvotest::SmtpTestServer::Mode::Plain);
    ASSERT_TRUE(smtp.ready()) << smtp.log();
    ASSERT_TRUE(plain.ready()) << plain.log();

    const Json settings = {{"userID", "mailer"},
                           {"data",
                            {{"is_email_notify", true},
                             {"email_address", "panel@zelvo.test"},
                             {"email_password", "pw"},
                             {"smtp_server", "127.0.0.1"},
                             {"is_ssl_on", false},
                             {"send_port", smtp.port()},
                             {"rcv_mails", {"ann@zelvo.test", "bob@zelvo.test"}}}}};
    auto res = post("/monitor/health/setSettings", settings.dump());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);

    res = post("/monitor/health/sendTestEmail", R"({"userID":"mailer"})");
    ASSERT_TRUE(res);
    Json answer = Json::parse(res->body);
    EXPECT_EQ(answer["code"], 20000) << res->body;
    EXPECT_EQ(answer["message"], "success");
    EXPECT_EQ(answer["data"]["rcv_mails"], settings["data"]["rcv_mails"]);
    ASSERT_TRUE(smtp.waitForMessages(2)) << smtp.log();
    for (const auto& line : smtp.authLines()) EXPECT_EQ(line, "auth LOGIN tls=1 panel@zelvo.test");
    const auto messages = smtp.messages();
    ASSERT_EQ(messages.size(), 2u);
    const char* receivers[] = {"ann@zelvo.test", "bob@zelvo.test"};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(messages[i].substr(0, messages[i].find('\n')), receivers[i]);
        EXPECT_EQ(zelvotest::mailHeader(messages[i], "From"), "<panel@zelvo.test>");
        EXPECT_EQ(zelvotest::mailHeader(messages[i], "To"), "<" + std::string(receivers[i]) + ">");
        for (const char* header : {"Subject", "Date", "Message-ID"})
            EXPECT_NE(zelvotest::mailHeader(messages[i], header), "") << header;
    }

    // A receiver holding a line break gets nothing and adds no header.
    res = post("/monitor/health/setReceiverMails",
               R"({"userID":"mailer","rcv_mails":["carl@zelvo.test\r\nBcc: eve@zelvo.test"]})");
    ASSERT_TRUE(res);
    res = post("/monitor/health/sendTestEmail", R"({"userID":"mailer"})");
    ASSERT_TRUE(res);
    answer = Json::parse(res->body);
    EXPECT_NE(answer["code"], 20000) << res->body;
    EXPECT_NE(answer["message"], "success");

    // A server without STARTTLS: no login, no message, another code.
    post("/monitor/health/setReceiverMails", R"({"userID":"mailer","rcv_mails":["ann@zelvo.test"]})");
    post("/monior/health/setSenderMail", R"({"userID":"mailer","send_port":)" + std::to_string(plain.port()) + "}");
    res = post("/monitor/health/sendTestEmail", R"({"userID":"mailer"})");
    ASSERT_TRUE(res);
    answer = Json::parse(res->body);
    EXPECT_NE(answer["code"], 20000) << res->body;
    EXPECT_TRUE(plain.authLines().empty()) << plain.log();
    EXPECT_TRUE(plain.messages().empty());
    EXPECT_EQ(smtp.messages().size(), 2u);

    // More receivers than one mail may name: refused with a message, nothing sent.
    Json many = Json::array();
    for (size_t i = 0; i <= CEmailSender::kMaxRecipients; ++i) many.push_back("r" + std::to_string(i) + "@zelvo.test");
    post("/monior/health/setSenderMail", R"({"userID":"mailer","send_port":)" + std::to_string(smtp.port()) + "}");
    res = post("/monitor/health/setReceiverMails", Json{{"userID", "mailer"}, {"rcv_mails", many}}.dump());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    res = post("/monitor/health/sendTestEmail", R"({"userID":"mailer"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
    EXPECT_NE(res->body.find("at most " + std::to_string(CEmailSender::kMaxRecipients)), std::string::npos)
        << res->body;
    EXPECT_EQ(smtp.messages().size(), 2u);
}

// A mail server that never answers: the mail is answered as failed (no
// connection) in time, a second one of the same user meanwhile as busy, a
// mail of another user while four are under way as the bound of four, and
// the other routes are served all along.
TEST_F(HealthService, ASilentMailServerIsAnsweredAsFailedAndASecondMailAsBusy) {
    SilentListener silent;
    ASSERT_GT(silent.port(), 0);
    storeMailUser("silent", silent.port());

    auto first = std::async(std::launch::async, [] { return testMailCode("silent"); });
    ASSERT_TRUE(silent.waitForClient(60s));
    // Three more users' mails under way, each on a silent server of its own.
    std::vector<std::unique_ptr<SilentListener>> others;
    std::vector<std::future<int>> otherCodes;
    for (int i = 0; i < 3; ++i) {
        others.push_back(std::make_unique<SilentListener>());
        const std::string user = "silent" + std::to_string(i);
        storeMailUser(user, others.back()->port());
        otherCodes.push_back(std::async(std::launch::async, [user] { return testMailCode(user); }));
        ASSERT_TRUE(others.back()->waitForClient(60s));
    }
    // Two users with no mail under way are told the bound, not a mail of theirs.
    for (const char* user : {"fifth", "sixth"}) {
        storeMailUser(user, silent.port());
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(10, 0);
        auto res = client.Post("/monitor/health/sendTestEmail", R"({"userID":")" + std::string(user) + R"("})",
                               "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        const Json answer = Json::parse(res->body);
        EXPECT_EQ(answer["code"], 50009) << res->body;
        EXPECT_NE(answer["message"].get<std::string>().find("4 test emails are being sent"), std::string::npos)
            << res->body;
    }
    auto second = std::async(std::launch::async, [] { return testMailCode("silent"); });
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    for (int i = 0; i < 3; ++i) {
        auto res = client.Post("/monitor/health/settings", R"({"userID":"silent"})", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
    EXPECT_EQ(second.get(), 50008);
    EXPECT_EQ(first.get(), 50003);
    for (auto& code : otherCodes) EXPECT_EQ(code.get(), 50003);
}

// SIGINT ends the service at once while a test mail waits on a silent server.
TEST_F(HealthService, AStopEndsATestMailThatWaits) {
    SilentListener silent;
    ASSERT_GT(silent.port(), 0);
    storeMailUser("stopping", silent.port());
    const size_t mark = service->mark();
    auto pending = std::async(std::launch::async, [] { return testMailCode("stopping"); });
    ASSERT_TRUE(silent.waitForClient(60s));

    EXPECT_EQ(service->stop(), 0);
    // Cut short by the stop, not waited out: the mail's own wait for the
    // silent server would have ended in its time-out.
    const std::string run = zelvotest::readFile(service->root().path() + "/zelvo.out").substr(mark);
    EXPECT_NE(run.find("failed: sending was stopped"), std::string::npos) << run.substr(run.size() > 4000 ? run.size() - 4000 : 0);
    EXPECT_EQ(run.find("Timeout was reached"), std::string::npos);
    EXPECT_NE(pending.get(), 20000);

    ASSERT_TRUE(service->start());
    port = listeningPort();
    ASSERT_GT(port, 0);
}

// With the over-temperature event raised the thermal file goes: that is no
// reading, so no event follows and the route says the reading failed; the
// next good reading counts again.
TEST_F(HealthService, AFailedThermalReadingIsNoReading) {
    const size_t start = service->mark();
    zelvotest::writeFile(service->at(kThermal), "55000\n");
    auto res = post("/monitor/check/device/temperature", R"({"isCheck":true,"threshold":5000,"warningInterval":300})");
    ASSERT_TRUE(res);
    res = post("/monitor/check/device/memory", R"({"isCheck":true,"threshold":0,"warningInterval":0})");
    ASSERT_TRUE(res);
    ASSERT_TRUE(waitForEvents(start, "temp", 1));

    fs::remove(service->at(kThermal));
    const std::string failed = R"({"ret":1,"message":"reading the temperature failed"})";
    std::string answered;
    EXPECT_TRUE(zelvotest::waitUntil(
        [&] {
            httplib::Client client("127.0.0.1", port);
            auto got = client.Get("/monitor/device/temperature");
            answered = got ? got->body : "";
            return answered == failed;
        },
        120s))
        << answered;
    const size_t mark = service->mark();
    ASSERT_TRUE(waitForEvents(mark, "memoryUsage", 2));  // whole passes without a reading
    EXPECT_EQ(eventsSince(start, "temp").size(), 1u);

    zelvotest::writeFile(service->at(kThermal), "40000\n");
    ASSERT_TRUE(waitForEvents(start, "temp", 2));
    const auto events = eventsSince(start, "temp");
    EXPECT_EQ(events[1]["eventMessage"]["value"], 4000.0);
    EXPECT_EQ(events[1]["eventMessage"]["type"], 2);
    post("/monitor/check/device/temperature", R"({"isCheck":false})");
    post("/monitor/check/device/memory", R"({"isCheck":false})");
    zelvotest::writeFile(service->at(kThermal), "45000\n");
}

}  // namespace
