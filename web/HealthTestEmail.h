#pragma once
// The test mail of the health settings: one message to every receiver of a
// user's record, sent with the record's own sender settings.
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "web/CEmailSender.h"

class ICommManager;

namespace web {

constexpr int kTestEmailSent = 20000;
// A failed test mail answers this plus the sender's result code (2 to 7).
constexpr int kTestEmailFailedBase = 50000;
// A user's second test mail while the first is being sent.
constexpr int kTestEmailBusy = kTestEmailFailedBase + 8;
constexpr const char* kTestEmailBusyText = "a test email of this user is being sent";
// A test mail while as many as are sent at once (CTestEmailJobs::kMaxRunning) are under way.
constexpr int kTestEmailAllBusy = kTestEmailFailedBase + 9;
constexpr const char* kTestEmailAllBusyText = "4 test emails are being sent, as many as are sent at once";

struct STestEmailOutcome {
    int code = kTestEmailSent;
    std::string message = "success";
};

// The request from a settings record (a RapidJSON object): "smtp_server",
// "send_port" (a number or a decimal text), "is_ssl_on" (a bool or a number),
// "email_address", "email_password", and every string of the "rcv_mails"
// array as a recipient without a name. Keys that are absent or of another
// kind stay empty.
template <class Value>
EmailRequest testEmailRequest(const Value& record) {
    EmailRequest request;
    request.m_subject = "Test email";
    request.m_body = "This is a test email of the device's health alarms.";
    if (!record.IsObject()) return request;
    auto text = [&](const char* key) {
        auto it = record.FindMember(key);
        return it != record.MemberEnd() && it->value.IsString()
                   ? std::string(it->value.GetString(), it->value.GetStringLength())
                   : std::string();
    };
    request.m_smtpServer = text("smtp_server");
    request.m_senderAddress = text("email_address");
    request.m_password = text("email_password");
    auto port = record.FindMember("send_port");
    if (port != record.MemberEnd()) {
        if (port->value.IsInt()) {
            request.m_port = port->value.GetInt();
        } else if (port->value.IsString()) {
            request.m_port = std::atoi(port->value.GetString());
        }
    }
    auto tls = record.FindMember("is_ssl_on");
    if (tls != record.MemberEnd()) {
        if (tls->value.IsBool()) {
            request.m_tls = tls->value.GetBool();
        } else if (tls->value.IsNumber()) {
            request.m_tls = tls->value.GetDouble() != 0;
        }
    }
    auto receivers = record.FindMember("rcv_mails");
    if (receivers != record.MemberEnd() && receivers->value.IsArray()) {
        for (const auto& entry : receivers->value.GetArray()) {
            if (entry.IsString() && entry.GetStringLength() > 0)
                request.m_recipients.emplace(std::string(entry.GetString(), entry.GetStringLength()), "");
        }
    }
    return request;
}

// Sends the test mail through `comm`: "code" 20000 and "success" when every
// recipient was sent to, else 50000 plus the sender's code and its message.
STestEmailOutcome sendTestEmail(ICommManager& comm, EmailRequest request);

// The outcome of a finished send, as sendTestEmail answers it.
STestEmailOutcome testEmailOutcome(bool sent, const EmailRequest& request);

// Test mails on threads of their own, each with its own sender: a slow mail
// server holds neither the web API nor the alarm mails. At most one mail per
// user and kMaxRunning in all. stop() (and the destructor) cancels the
// running ones and joins them within a few seconds. Thread-safe.
class CTestEmailJobs {
public:
    static constexpr size_t kMaxRunning = 4;
    using Done = std::function<void(const STestEmailOutcome&)>;

    CTestEmailJobs() = default;
    ~CTestEmailJobs();
    CTestEmailJobs(const CTestEmailJobs&) = delete;
    CTestEmailJobs& operator=(const CTestEmailJobs&) = delete;

    enum class EStart { Started, UserBusy, AllBusy, Stopped };
    // Sends `request` for `userId` and then calls `done` on the mail's
    // thread. Anything but Started sends nothing and never calls `done`:
    // that user's mail is still being sent, kMaxRunning are, or after stop().
    EStart start(const std::string& userId, EmailRequest request, Done done);
    void stop();

private:
    struct SJob {
        std::string userId;
        std::shared_ptr<CEmailSender> sender;
        std::thread thread;
        bool finished = false;
    };
    // Joins the finished ones. Under the mutex.
    void reapFinished();

    std::mutex m_mutex;
    std::list<SJob> m_jobs;
    bool m_stopped = false;
};

}  // namespace web
