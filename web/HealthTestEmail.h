#pragma once
// The test mail of the health settings: one message to every receiver of a
// user's record, sent with the record's own sender settings.
#include <cstdlib>
#include <string>

#include "web/CEmailSender.h"

class ICommManager;

namespace web {

constexpr int kTestEmailSent = 20000;
// A failed test mail answers this plus the sender's result code (2 to 7).
constexpr int kTestEmailFailedBase = 50000;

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

}  // namespace web
