/*
 * Makes throwaway certificates with the openssl tool and runs a Python SMTP server as a child
 * process that writes each mail to a numbered file. The server's output carries its port, so
 * ready() must have succeeded before port() is of use. The mail files are then read back by
 * messages(), and mailHeader() picks single headers out of such a text.
 */
#include "tests/support/SmtpPeer.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace zelvotest {

namespace {

// The command's output is thrown away; a missing tool counts as a failure like any other non-zero
// status.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A CA named `caName` in `dir`, and a server certificate `<server>.pem` it signed.
bool makeCaAndServer(const std::string& dir, const std::string& caName, const std::string& server) {
    const std::string ca = dir + "/" + caName;
    const std::string srv = dir + "/" + server;
    // The order matters: the CA's key and certificate must exist before the last command signs the
    // server's request with them. That command also reads names.cnf, which adds the names a client
    // checks. The keys are made without a passphrase, so nothing prompts.
    return run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=" + caName + " Test CA' -keyout " + ca +
               ".key -out " + ca + ".pem") &&
           run("openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout " + srv + ".key -out " + srv +
               ".csr") &&
           run("openssl x509 -req -days 2 -in " + srv + ".csr -CA " + ca + ".pem -CAkey " + ca +
               ".key -CAcreateserial -extfile " + dir + "/names.cnf -out " + srv + ".pem");
}

}  // namespace

TestCertificates::TestCertificates() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelvo-certs-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    m_dir = tmpl;
    writeFile(m_dir + "/names.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    // A failure here does not throw; it only leaves ok() false for the test to check.
    m_ok = makeCaAndServer(m_dir, "ca", "server") && makeCaAndServer(m_dir, "foreignca", "foreign");
}

TestCertificates::~TestCertificates() {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

SmtpTestServer::SmtpTestServer(const std::string& maildir, Mode mode, const std::string& cert, const std::string& key)
    : m_maildir(maildir) {
    // Needed before the process starts, as the log's path goes through `maildir` and up again.
    std::filesystem::create_directories(maildir);
    // The peer binds a port the kernel picks and names it: a port picked
    // here first could be taken by another program before the peer binds it.
    std::vector<std::string> argv{"/usr/bin/python3", std::string(ZELVO_SOURCE_DIR) + "/tests/web/peers/smtp_server.py",
                                  "0", maildir, mode == Mode::StartTls ? "starttls" : "plain"};
    if (mode == Mode::StartTls) {
        argv.push_back(cert);
        argv.push_back(key);
    }
    std::filesystem::path dir(maildir);
    // A path with a trailing slash has an empty last part: "a/mail/" becomes "a/mail", and the log
    // is named smtp-mail.log.
    if (dir.filename().empty()) dir = dir.parent_path();
    const std::string leaf = dir.filename().string();
    m_process = std::make_unique<ChildProcess>(maildir + "/../smtp-" + leaf + ".log", argv);
}

bool SmtpTestServer::ready() {
    if (m_port > 0) return true;
    // "port <n>" is whole once "ready" follows it.
    if (!m_process->waitForOutput("ready")) return false;
    for (const auto& line : m_process->outputLines("port ")) {
        // outputLines() also finds "port " in the middle of a line, so only lines that begin with
        // it count.
        if (line.rfind("port ", 0) == 0) m_port = std::atoi(line.c_str() + 5);
    }
    return m_port > 0;
}

std::vector<std::string> SmtpTestServer::messages() const {
    std::vector<std::string> texts;
    // Files are numbered from 1 without gaps; the first missing number ends the list.
    for (int n = 1;; ++n) {
        const std::string path = m_maildir + "/" + std::to_string(n) + ".eml";
        if (!std::filesystem::exists(path)) break;
        texts.push_back(readFile(path));
    }
    return texts;
}

std::vector<std::string> mailHeaderLines(const std::string& message) {
    std::vector<std::string> lines;
    // Skips the recipients' line. In a text without any line end, find() gives npos, npos + 1 is
    // 0, and the whole text is kept.
    std::istringstream in(message.substr(message.find('\n') + 1));
    std::string line;
    while (std::getline(in, line)) {
        // Mail lines end in CR LF; with the CR left on, the empty line that ends the headers would
        // not be recognised.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        lines.push_back(line);
    }
    return lines;
}

std::string mailHeader(const std::string& message, const std::string& name) {
    for (const auto& line : mailHeaderLines(message)) {
        if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
    }
    return {};
}

}  // namespace zelvotest
