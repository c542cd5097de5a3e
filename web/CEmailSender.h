#pragma once
// Sends one plain or HTML e-mail to a list of recipients over SMTP (STARTTLS
// required) or SMTPS with libcurl, one SMTP transaction per recipient, and
// reports a result code and message overall and per recipient.
// The server's certificate and host name are checked against the system's CA
// store, or against the PEM file named by "persist.zelvo.smtp_cafile". The
// SASL authorisation identity is the setting "persist.zelvo.smtp_authzid"
// ("talvi" when unset). A line break in a header field refuses the message.
// Sends are serialised: the one libcurl handle is shared by all of them.
// A server that accepts and then stays silent costs at most kConnectSeconds
// to connect, kReplySeconds per reply (its greeting too), and kSendSeconds
// for a whole send: the recipients left then fail without being tried. A
// request names at most kMaxRecipients: one mail is never a flood of
// connections to an address its sender chose. cancel() ends a send within
// about a second, and every later one at once.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>

struct EmailRequest {
    // Recipient address -> recipient name; one message per entry, in address order.
    std::map<std::string, std::string> m_recipients;
    std::string m_smtpServer;
    int m_port = 0;
    std::string m_senderAddress;  // login user, envelope sender, "From:"
    std::string m_senderName;
    std::string m_password;
    std::string m_body;
    std::string m_subject;
    bool m_tls = false;   // "smtps://" (TLS from the start), else "smtp://" with STARTTLS
    bool m_html = false;  // adds the MIME and HTML content-type lines

    // Results.
    int m_resultCode = 0;
    std::string m_resultMessage;
    std::map<std::string, std::pair<int, std::string>> m_results;
};

class CEmailSender {
public:
    enum ResultCode {
        kSent = 0,
        kNotInitialised = 2,
        kNoConnection = 3,
        kLoginRefused = 4,
        kTlsFailed = 5,
        kOtherFailure = 6,
        kIncomplete = 7,
    };
    static constexpr const char* kCaFileSetting = "persist.zelvo.smtp_cafile";
    static constexpr const char* kAuthzidSetting = "persist.zelvo.smtp_authzid";
    static constexpr const char* kDefaultAuthzid = "talvi";
    static constexpr long kConnectSeconds = 10;
    static constexpr long kReplySeconds = 15;
    static constexpr long kSendSeconds = 45;
    static constexpr size_t kMaxRecipients = 10;

    CEmailSender();
    ~CEmailSender();
    CEmailSender(const CEmailSender&) = delete;
    CEmailSender& operator=(const CEmailSender&) = delete;

    // True when every recipient was sent to; the request carries the results.
    bool send(EmailRequest& request);
    // From any thread: the running send fails soon, later ones at once.
    void cancel() { m_cancelled = true; }

    // The text of one message, lines ending in CR LF; "" when a header field
    // holds a line break.
    static std::string composeMessage(const EmailRequest& request, const std::string& address,
                                      const std::string& name);
    // Our code for a libcurl result.
    static int resultCodeFor(int curlCode);
    // libcurl's read callback; `cursor` is a ReadCursor.
    static size_t readPayload(char* buffer, size_t size, size_t count, void* cursor);

    struct ReadCursor {
        const std::string* text = nullptr;
        size_t offset = 0;
    };

private:
    bool initEmailConnect(EmailRequest& request);
    bool sendEmail(EmailRequest& request);
    static void failAll(EmailRequest& request, int code, const std::string& message);

    void* m_curl = nullptr;  // CURL*
    bool m_globalInit = false;
    std::string m_systemCaFile;
    std::mutex m_sendMutex;
    std::atomic<bool> m_cancelled{false};
};
