// The health settings' test mail: a stored record's sender settings and
// receivers, sent through the communication manager to a real SMTP server.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>

#include "platform/PropertyStore.h"
#include "tests/support/SmtpPeer.h"
#include "tests/support/TestSupport.h"
#include "web/CommManager.h"
#include "web/HealthTestEmail.h"

namespace {

rapidjson::Document parsedRecord(const std::string& text) {
    rapidjson::Document record;
    record.Parse(text.c_str());
    return record;
}

TEST(HealthTestEmail, SendsToEveryReceiverOfTheRecord) {
    zelvotest::TempRoot root;
    zelvotest::TestCertificates certificates;
    ASSERT_TRUE(certificates.ok());
    ASSERT_TRUE(platform::setProperty(CEmailSender::kCaFileSetting, certificates.caFile()));
    zelvotest::SmtpTestServer smtp(root.path() + "/mail", zelvotest::SmtpTestServer::Mode::StartTls,
                                   certificates.serverCert(), certificates.serverKey());
    ASSERT_TRUE(smtp.ready()) << smtp.log();

    // The port as the web page may store it (a text), the TLS switch as a
    // number, and receivers among other values.
    const auto record = parsedRecord(R"({"smtp_server":"127.0.0.1","send_port":")" + std::to_string(smtp.port()) +
                                     R"(","is_ssl_on":0,"email_address":"panel@zelvo.test","email_password":"pw",)"
                                     R"("rcv_mails":["a@zelvo.test",7,"","b@zelvo.test",null]})");
    ASSERT_FALSE(record.HasParseError());
    const EmailRequest request = web::testEmailRequest(record);
    EXPECT_EQ(request.m_port, smtp.port());
    EXPECT_FALSE(request.m_tls);
    ASSERT_EQ(request.m_recipients.size(), 2u);

    CommManager manager;
    const auto sent = web::sendTestEmail(manager, web::testEmailRequest(record));
    EXPECT_EQ(sent.code, 20000);
    EXPECT_EQ(sent.message, "success");
    ASSERT_TRUE(smtp.waitForMessages(2)) << smtp.log();
    EXPECT_EQ(zelvotest::mailHeader(smtp.messages().at(0), "From"), "<panel@zelvo.test>");

    // No record, or a record without a password: nothing is sent.
    const auto none = web::sendTestEmail(manager, web::testEmailRequest(rapidjson::Value()));
    EXPECT_EQ(none.code, 50007);
    EXPECT_EQ(none.message, "host, sender email address or password is empty");
    const auto noReceivers = parsedRecord(R"({"smtp_server":"127.0.0.1","send_port":25,"email_address":"p@z",)"
                                          R"("email_password":"pw","rcv_mails":[]})");
    const auto empty = web::sendTestEmail(manager, web::testEmailRequest(noReceivers));
    EXPECT_EQ(empty.code, 50007);
    EXPECT_EQ(empty.message, "recipient email list is empty");
    EXPECT_EQ(smtp.messages().size(), 2u);
}

}  // namespace
