// The e-mail channel of the communication manager against a real SMTP server
// (aiosmtpd) on loopback, with STARTTLS under a test CA.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/PropertyStore.h"
#include "tests/support/SmtpPeer.h"
#include "tests/support/TestSupport.h"
#include "web/CommManager.h"

namespace {

using zelvotest::SmtpTestServer;

// A mail server that greets only after `delay`, then answers EHLO and
// refuses everything else (STARTTLS among it). It notes whether EHLO came.
class SlowGreeter {
public:
    // If listening fails, no thread is started and the object stays inert; the test sees that from
    // the port, which is to be above 0.
    explicit SlowGreeter(std::chrono::milliseconds delay) {
        m_fd = zelvotest::listenOnLoopback(4, m_port);
        if (m_fd < 0) return;
        m_thread = std::thread([this, delay] { serve(delay); });
    }
    // The thread polls m_fd until it has seen the stop flag, so the socket may be closed only
    // after the join.
    ~SlowGreeter() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
    }
    int port() const { return m_port; }
    bool gotHello() const { return m_gotHello; }

private:
    // Waits up to `timeout` for `fd` to be readable, looking at the stop flag.
    bool readable(int fd, std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!m_stop && std::chrono::steady_clock::now() < until) {
            // Polls in slices of 100 ms, so a stop request is noticed soon even within a long
            // timeout. A closed connection also counts as readable; recv() then returns 0 and ends
            // the loop in serve().
            pollfd one{fd, POLLIN, 0};
            if (::poll(&one, 1, 100) == 1) return true;
        }
        return false;
    }
    void serve(std::chrono::milliseconds delay) {
        if (!readable(m_fd, std::chrono::seconds(60))) return;
        // One client is enough; further connections stay in the backlog unanswered.
        const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        // The kernel completes the TCP connection on its own, so the client's connect succeeds at
        // once and only the greeting is late. The delay is slept in short steps to keep the stop
        // flag in view.
        const auto greetAt = std::chrono::steady_clock::now() + delay;
        while (!m_stop && std::chrono::steady_clock::now() < greetAt) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string said = "220 slow.zelvo.test\r\n";
        ::send(client, said.data(), said.size(), MSG_NOSIGNAL);
        std::string pending;
        char buffer[512];
        while (readable(client, std::chrono::seconds(30))) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            pending.append(buffer, static_cast<size_t>(n));
            // One recv() may bring several lines or part of one. Each complete line gets its
            // answer and is cut off with its two end bytes; a remainder waits for the next read.
            for (size_t end; (end = pending.find("\r\n")) != std::string::npos; pending.erase(0, end + 2)) {
                const bool hello = pending.compare(0, 4, "EHLO") == 0;
                // Once set it stays set, whatever commands follow.
                m_gotHello = m_gotHello || hello;
                // The 250 answer is a single line without extensions, so STARTTLS is not on offer.
                said = hello ? "250 slow.zelvo.test\r\n" : "502 not here\r\n";
                ::send(client, said.data(), said.size(), MSG_NOSIGNAL);
            }
        }
        ::close(client);
    }

    int m_fd = -1;
    int m_port = 0;
    // Both flags are shared between the test's thread and the serving thread, hence atomic.
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_gotHello{false};
    std::thread m_thread;
};

// Holds what the mail tests share: certificates made once for the whole suite, and for each test a
// new root, a new manager and a count of the servers started. A test starts a server, builds a
// request for its port, sends it through the manager and compares the result with what the server
// received.
class EmailSender : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certificates = new zelvotest::TestCertificates(); }
    static void TearDownTestSuite() {
        delete certificates;
        certificates = nullptr;
    }
    // A fatal failure here makes the test framework skip the test body, so no test runs without
    // certificates.
    void SetUp() override { ASSERT_TRUE(certificates->ok()) << "openssl could not make the test certificates"; }

    // Starts a server with its own numbered mail directory, so that several servers in one test do
    // not mix their messages. With `trusted` false it presents the foreign certificate, which the
    // test CA does not vouch for.
    std::unique_ptr<SmtpTestServer> server(SmtpTestServer::Mode mode, bool trusted = true) {
        auto peer = std::make_unique<SmtpTestServer>(
            root.path() + "/mail" + std::to_string(++servers), mode,
            trusted ? certificates->serverCert() : certificates->foreignCert(),
            trusted ? certificates->serverKey() : certificates->foreignKey());
        // EXPECT and not ASSERT, because the fatal form can only return from functions without a
        // result. The caller gets the server even when it is not ready.
        EXPECT_TRUE(peer->ready()) << peer->log();
        return peer;
    }

    // A complete request that is good to send as it stands; tests spoil one field at a time. One
    // recipient has a display name and the other has none, so both forms of the To line occur.
    EmailRequest request(int port) {
        EmailRequest r;
        r.m_smtpServer = "127.0.0.1";
        r.m_port = port;
        r.m_senderAddress = "device@zelvo.test";
        r.m_senderName = "Zelvo";
        r.m_password = "secret";
        r.m_subject = "Health alarm";
        r.m_body = "Temperature high.";
        r.m_recipients = {{"ann@zelvo.test", "Ann"}, {"bob@zelvo.test", ""}};
        return r;
    }

    // Owned by the suite: created before its first test, deleted after its last and set back to
    // null.
    static inline zelvotest::TestCertificates* certificates = nullptr;
    zelvotest::TempRoot root;
    CommManager manager;
    int servers = 0;
};

TEST_F(EmailSender, StartTlsServerGetsOneMessagePerRecipient) {
    // The server's certificate comes from the test CA, which the sender accepts only when this
    // setting names the CA file.
    ASSERT_TRUE(platform::setProperty(CEmailSender::kCaFileSetting, certificates->caFile()));
    auto smtp = server(SmtpTestServer::Mode::StartTls);
    EmailRequest mail = request(smtp->port());
    ASSERT_TRUE(manager.sendEmail(mail)) << mail.m_resultMessage;
    EXPECT_EQ(mail.m_resultCode, 0);
    // Code 0 with an empty text is the success entry of a recipient.
    for (const auto& [address, result] : mail.m_results) EXPECT_EQ(result, (std::pair<int, std::string>{0, ""}));

    ASSERT_TRUE(smtp->waitForMessages(2)) << smtp->log();
    const auto auth = smtp->authLines();
    ASSERT_FALSE(auth.empty());
    // The server notes for each login whether it came over TLS; tls=1 in every line shows that no
    // password went out before the encryption stood.
    for (const auto& line : auth) EXPECT_EQ(line, "auth LOGIN tls=1 device@zelvo.test");

    const auto messages = smtp->messages();
    ASSERT_EQ(messages.size(), 2u);
    // The address the mail was delivered to, then the To header. Without a display name only the
    // address in angle brackets remains.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"ann@zelvo.test", "Ann <ann@zelvo.test>"}, {"bob@zelvo.test", "<bob@zelvo.test>"}};
    for (size_t i = 0; i < messages.size(); ++i) {
        const std::string& message = messages[i];
        // The first line of a stored message is the recipient the server was given, ahead of the
        // mail's own headers.
        EXPECT_EQ(message.substr(0, message.find('\n')), expected[i].first);
        EXPECT_EQ(zelvotest::mailHeader(message, "From"), "Zelvo <device@zelvo.test>");
        EXPECT_EQ(zelvotest::mailHeader(message, "To"), expected[i].second);
        EXPECT_EQ(zelvotest::mailHeader(message, "Subject"), "Health alarm");
        EXPECT_NE(zelvotest::mailHeader(message, "Date"), "");
        EXPECT_NE(zelvotest::mailHeader(message, "Message-ID").find("@zelvo.test>"), std::string::npos);
        // Exactly the five headers checked above; a plain text mail carries no MIME lines.
        EXPECT_EQ(zelvotest::mailHeaderLines(message).size(), 5u) << message;
        // The empty line ends the headers, and the body is closed with a line end it did not have
        // in the request.
        EXPECT_NE(message.find("\r\n\r\nTemperature high.\r\n"), std::string::npos) << message;
    }
    // Each recipient gets a message of its own, so the two must not share an ID.
    EXPECT_NE(zelvotest::mailHeader(messages[0], "Message-ID"), zelvotest::mailHeader(messages[1], "Message-ID"));

    // The HTML flag adds the MIME lines.
    mail.m_html = true;
    // The request is used again with its earlier results still in it. The server already holds two
    // messages, so the new one is the third, at index 2.
    mail.m_recipients = {{"ann@zelvo.test", "Ann"}};
    ASSERT_TRUE(manager.sendEmail(mail)) << mail.m_resultMessage;
    ASSERT_TRUE(smtp->waitForMessages(3));
    const std::string html = smtp->messages().at(2);
    EXPECT_EQ(zelvotest::mailHeader(html, "MIME-Version"), "1.0");
    EXPECT_EQ(zelvotest::mailHeader(html, "Content-Type"), "text/html; charset=UTF-8");
}

// Nothing is sent, and no password leaves, unless TLS stands.
TEST_F(EmailSender, NoLoginWithoutTrustedTls) {
    // One way for a login to fail: what the server offers and how the sender is set up, then the
    // expected code and whether the server may see a login at all.
    struct Case {
        const char* name;
        SmtpTestServer::Mode mode;
        bool trustedCert;
        bool caSetting;
        const char* password;
        int code;
        bool login;
    };
    // The first three never reach a trusted TLS connection, so they end with code 5 and no login.
    // In the last one TLS stands and the password is wrong: the login is seen, refused, and gives
    // code 4.
    const Case cases[] = {
        {"no STARTTLS", SmtpTestServer::Mode::Plain, true, true, "secret", 5, false},
        {"foreign certificate", SmtpTestServer::Mode::StartTls, false, true, "secret", 5, false},
        {"test CA not named", SmtpTestServer::Mode::StartTls, true, false, "secret", 5, false},
        {"login refused", SmtpTestServer::Mode::StartTls, true, true, "wrong", 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written for every case, since the setting would otherwise carry over from the case
        // before.
        ASSERT_TRUE(platform::setProperty(CEmailSender::kCaFileSetting, c.caSetting ? certificates->caFile() : ""));
        auto smtp = server(c.mode, c.trustedCert);
        EmailRequest mail = request(smtp->port());
        mail.m_password = c.password;
        EXPECT_FALSE(manager.sendEmail(mail));
        EXPECT_EQ(mail.m_resultCode, c.code);
        EXPECT_FALSE(mail.m_resultMessage.empty());
        // A failure of the connection or the login concerns the whole mail, so each recipient
        // carries the same code.
        for (const auto& [address, result] : mail.m_results) EXPECT_EQ(result.first, c.code) << address;
        // Compares whether any login was seen with what the case allows, which catches a password
        // sent too early as well as a login that was never tried.
        EXPECT_EQ(!smtp->authLines().empty(), c.login) << smtp->log();
        EXPECT_TRUE(smtp->messages().empty());
    }
}

TEST_F(EmailSender, LineBreakInAHeaderFieldRefusesThatMessage) {
    ASSERT_TRUE(platform::setProperty(CEmailSender::kCaFileSetting, certificates->caFile()));
    auto smtp = server(SmtpTestServer::Mode::StartTls);
    EmailRequest mail = request(smtp->port());
    // The break sits once in a display name and once in an address, with an ordinary recipient
    // between them. Only the two affected messages may be refused.
    mail.m_recipients = {{"ann@zelvo.test", "Ann\r\nBcc: eve@zelvo.test"},
                         {"bob@zelvo.test", "Bob"},
                         {"eve@zelvo.test\r\nX-Evil: 1", ""}};
    // One refused recipient is enough for the call to report failure, although the ordinary one
    // still gets the mail; callers have to look at m_results to learn who was served.
    EXPECT_FALSE(manager.sendEmail(mail));
    EXPECT_EQ(mail.m_resultCode, 7);
    EXPECT_EQ(mail.m_results["ann@zelvo.test"].first, 7);
    EXPECT_EQ(mail.m_results["bob@zelvo.test"], (std::pair<int, std::string>{0, ""}));
    EXPECT_EQ(mail.m_results["eve@zelvo.test\r\nX-Evil: 1"].first, 7);
    ASSERT_TRUE(smtp->waitForMessages(1));
    const auto messages = smtp->messages();
    // Besides the count, the searches below make sure that no piece of the refused fields found
    // its way into the delivered message.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].substr(0, messages[0].find('\n')), "bob@zelvo.test");
    EXPECT_EQ(messages[0].find("Bcc"), std::string::npos);
    EXPECT_EQ(messages[0].find("X-Evil"), std::string::npos);

    // A line break in the subject refuses every recipient.
    EmailRequest subject = request(smtp->port());
    subject.m_subject = "Alarm\r\nBcc: eve@zelvo.test";
    EXPECT_FALSE(manager.sendEmail(subject));
    for (const auto& [address, result] : subject.m_results) EXPECT_EQ(result.first, 7) << address;
    // Still the one message from before: the subject is part of every mail, so none of this
    // request may have been delivered.
    EXPECT_EQ(smtp->messages().size(), 1u);
}

TEST_F(EmailSender, IncompleteRequestsAndNoServer) {
    // Nothing listens on this port. Code 7 and not the connection error 3 therefore shows that the
    // fields are checked before connecting.
    EmailRequest noPassword = request(zelvotest::freePort(SOCK_STREAM));
    noPassword.m_password.clear();
    EXPECT_FALSE(manager.sendEmail(noPassword));
    EXPECT_EQ(noPassword.m_resultCode, 7);
    EXPECT_EQ(noPassword.m_resultMessage, "host, sender email address or password is empty");
    // Although nothing was tried, each recipient gets an entry with the same code and text as the
    // request.
    ASSERT_EQ(noPassword.m_results.size(), 2u);
    for (const auto& [address, result] : noPassword.m_results)
        EXPECT_EQ(result, (std::pair<int, std::string>{7, "host, sender email address or password is empty"}));

    EmailRequest nobody = request(zelvotest::freePort(SOCK_STREAM));
    nobody.m_recipients.clear();
    EXPECT_FALSE(manager.sendEmail(nobody));
    EXPECT_EQ(nobody.m_resultCode, 7);
    EXPECT_EQ(nobody.m_resultMessage, "recipient email list is empty");

    // This request is complete, so it gets as far as the connection, and the closed port gives
    // code 3.
    EmailRequest closedPort = request(zelvotest::freePort(SOCK_STREAM));
    EXPECT_FALSE(manager.sendEmail(closedPort));
    EXPECT_EQ(closedPort.m_resultCode, 3);
}

// One mail names at most kMaxRecipients: more are refused before any
// connection is made.
TEST_F(EmailSender, TooManyRecipientsAreRefusedBeforeAnyConnection) {
    ASSERT_TRUE(platform::setProperty(CEmailSender::kCaFileSetting, certificates->caFile()));
    auto smtp = server(SmtpTestServer::Mode::StartTls);
    EmailRequest many = request(smtp->port());
    many.m_recipients.clear();
    // The loop includes the limit itself and so adds kMaxRecipients + 1 entries. The running
    // number keeps the addresses distinct, so that each counts as a recipient.
    for (size_t i = 0; i <= CEmailSender::kMaxRecipients; ++i)
        many.m_recipients.emplace("r" + std::to_string(i) + "@zelvo.test", "");
    EXPECT_FALSE(manager.sendEmail(many));
    EXPECT_EQ(many.m_resultCode, 7);
    EXPECT_EQ(many.m_resultMessage, "too many recipients");
    // The other side of the limit: exactly kMaxRecipients is still accepted, and each of them must
    // receive a message.
    EmailRequest enough = request(smtp->port());
    enough.m_recipients.clear();
    for (size_t i = 0; i < CEmailSender::kMaxRecipients; ++i)
        enough.m_recipients.emplace("r" + std::to_string(i) + "@zelvo.test", "");
    EXPECT_TRUE(manager.sendEmail(enough)) << enough.m_resultMessage;
    ASSERT_TRUE(smtp->waitForMessages(CEmailSender::kMaxRecipients)) << smtp->log();
    EXPECT_EQ(smtp->messages().size(), CEmailSender::kMaxRecipients);
}

// The greeting is a reply like any other: it may take up to kReplySeconds,
// longer than the connect's own kConnectSeconds.
TEST_F(EmailSender, AGreetingSlowerThanTheConnectTimeIsWaitedFor) {
    // Two seconds beyond the connect time: a sender that used that limit for the greeting too
    // would give up before it arrives.
    SlowGreeter slow(std::chrono::seconds(CEmailSender::kConnectSeconds + 2));
    ASSERT_GT(slow.port(), 0);
    EmailRequest one = request(slow.port());
    one.m_recipients = {{"ann@zelvo.test", ""}};
    EXPECT_FALSE(manager.sendEmail(one));
    // It went on past the greeting: refused for want of STARTTLS, not timed out.
    EXPECT_TRUE(slow.gotHello());
    // The same code as for a server without STARTTLS, so the sender read the greeting and the
    // answer to EHLO before it stopped.
    EXPECT_EQ(one.m_resultCode, 5) << one.m_resultMessage;
}

}  // namespace
