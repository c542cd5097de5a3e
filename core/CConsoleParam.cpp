#include "core/CConsoleParam.h"

#include <CLI/CLI.hpp>

void CConsoleParam::process(int argc, const char* const* argv) {
    int32_t port = kDefaultUdpPort;
    CLI::App app;
    // No help option: the grammar knows only the port and the version flag.
    app.set_help_flag();
    app.add_option("port", port);
    app.add_flag_function("-v,--version", [](int64_t) {}, "show version");
    try {
        app.parse(argc, argv);
    } catch (const CLI::Error&) {
        return;
    }
    m_port = port;
}
