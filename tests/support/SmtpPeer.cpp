#include "tests/support/SmtpPeer.h"

#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace zelvotest {

namespace {

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A CA named `caName` in `dir`, and a server certificate `<server>.pem` it signed.
bool makeCaAndServer(const std::string& dir, const std::string& caName, const std::string& server) {
    const std::string ca = dir + "/" + caName;
    const std::string srv = dir + "/" + server;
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
    m_ok = makeCaAndServer(m_dir, "ca", "server") && makeCaAndServer(m_dir, "foreignca", "foreign");
}

TestCertificates::~TestCertificates() {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

SmtpTestServer::SmtpTestServer(const std::string& maildir, Mode mode, const std::string& cert, const std::string& key)
    : m_maildir(maildir), m_port(freePort(SOCK_STREAM)) {
    std::filesystem::create_directories(maildir);
    std::vector<std::string> argv{"/usr/bin/python3", std::string(ZELVO_SOURCE_DIR) + "/tests/web/peers/smtp_server.py",
                                  std::to_string(m_port), maildir, mode == Mode::StartTls ? "starttls" : "plain"};
    if (mode == Mode::StartTls) {
        argv.push_back(cert);
        argv.push_back(key);
    }
    m_process = std::make_unique<ChildProcess>(maildir + "/../smtp-" + std::to_string(m_port) + ".log", argv);
}

bool SmtpTestServer::ready() { return m_process->waitForOutput("ready"); }

std::vector<std::string> SmtpTestServer::messages() const {
    std::vector<std::string> texts;
    for (int n = 1;; ++n) {
        const std::string path = m_maildir + "/" + std::to_string(n) + ".eml";
        if (!std::filesystem::exists(path)) break;
        texts.push_back(readFile(path));
    }
    return texts;
}

std::vector<std::string> mailHeaderLines(const std::string& message) {
    std::vector<std::string> lines;
    std::istringstream in(message.substr(message.find('\n') + 1));
    std::string line;
    while (std::getline(in, line)) {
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
