#include "core/CConsoleParam.h"

#include <CLI/CLI.hpp>

void CConsoleParam::process(int argc, const char* const* argv) {
    int32_t port = kDefaultUdpPort;
    CLI::App app;
    // No help option: the grammar knows only the port and the version flag.
    app.set_help_flag();
    // A port the socket layer cannot take counts as a command line that does not parse.
    app.add_option("port", port)->check(CLI::Range(1, 65535));
    app.add_flag_function("-v,--version", [](int64_t) {}, "show version");
    try {
        app.parse(argc, argv);
    } catch (const CLI::Error&) {
        return;
    }
    m_port = port;
}
