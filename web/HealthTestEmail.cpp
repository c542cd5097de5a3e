#include "web/HealthTestEmail.h"

#include <cstdlib>

#include "web/CommManager.h"

namespace web {
namespace {

std::string stringMember(const rapidjson::Value& record, const char* key) {
    auto it = record.FindMember(key);
    return it != record.MemberEnd() && it->value.IsString()
               ? std::string(it->value.GetString(), it->value.GetStringLength())
               : std::string();
}

}  // namespace

EmailRequest testEmailRequest(const rapidjson::Value& record) {
    EmailRequest request;
    if (!record.IsObject()) return request;
    request.m_smtpServer = stringMember(record, "smtp_server");
    request.m_senderAddress = stringMember(record, "email_address");
    request.m_password = stringMember(record, "email_password");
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
    request.m_subject = "Test email";
    request.m_body = "This is a test email of the device's health alarms.";
    return request;
}

STestEmailOutcome sendTestEmail(ICommManager& comm, const rapidjson::Value* record) {
    static const rapidjson::Value kNoRecord(rapidjson::kObjectType);
    EmailRequest request = testEmailRequest(record ? *record : kNoRecord);
    STestEmailOutcome outcome;
    if (!comm.sendEmail(request)) {
        outcome.code = kTestEmailFailedBase + request.m_resultCode;
        outcome.message = request.m_resultMessage;
    }
    return outcome;
}

}  // namespace web
