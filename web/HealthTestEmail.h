#pragma once
// The test mail of the health settings: one message to every receiver of a
// user's record, sent with the record's own sender settings.
#include <rapidjson/document.h>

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

// The request from a settings record: "smtp_server", "send_port" (a number or
// a decimal text), "is_ssl_on" (a bool or a number), "email_address",
// "email_password", and every string of the "rcv_mails" array as a recipient
// without a name. Keys that are absent or of another kind stay empty.
EmailRequest testEmailRequest(const rapidjson::Value& record);

// Sends the test mail of `record` (null: the user has none) through `comm`.
STestEmailOutcome sendTestEmail(ICommManager& comm, const rapidjson::Value* record);

}  // namespace web
