#pragma once
// A real SMTP server for tests (python3-aiosmtpd on 127.0.0.1), with a test
// CA whose server certificate names 127.0.0.1, and a second, foreign CA whose
// certificate no client trusts.
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace zelvotest {

// Certificates made with the openssl tool in a folder of their own, removed
// when the object goes.
class TestCertificates {
public:
    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    bool ok() const { return m_ok; }
    const std::string& dir() const { return m_dir; }
    std::string caFile() const { return m_dir + "/ca.pem"; }
    // Signed by caFile(), for 127.0.0.1 and localhost.
    std::string serverCert() const { return m_dir + "/server.pem"; }
    std::string serverKey() const { return m_dir + "/server.key"; }
    // Signed by a CA nobody trusts, for the same names.
    std::string foreignCert() const { return m_dir + "/foreign.pem"; }
    std::string foreignKey() const { return m_dir + "/foreign.key"; }

private:
    std::string m_dir;
    bool m_ok = false;
};

class SmtpTestServer {
public:
    enum class Mode { StartTls, Plain };
    // Listens on a port the kernel picks; ready() once it does, and port()
    // names it from then on. Messages go to `maildir`.
    SmtpTestServer(const std::string& maildir, Mode mode, const std::string& cert = {},
                   const std::string& key = {});

    bool ready();
    int port() const { return m_port; }
    // "auth <mechanism> tls=<0|1> <login>" for every AUTH, oldest first.
    std::vector<std::string> authLines() const { return m_process->outputLines("auth "); }
    // Waits until `count` messages arrived.
    bool waitForMessages(size_t count) { return m_process->waitForLines("message ", count); }
    // The messages received, in arrival order: the envelope recipients on the
    // first line, then the message as sent.
    std::vector<std::string> messages() const;
    std::string log() const { return m_process->output(); }

private:
    std::string m_maildir;
    int m_port = 0;
    std::unique_ptr<ChildProcess> m_process;
};

// The header lines of a message (up to its empty line), without line ends.
std::vector<std::string> mailHeaderLines(const std::string& message);
// The value of the first header `name` ("Subject"), "" when absent.
std::string mailHeader(const std::string& message, const std::string& name);

}  // namespace zelvotest
