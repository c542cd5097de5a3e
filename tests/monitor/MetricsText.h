#pragma once
// Reading "/metrics" as a test sees it: one scrape, the series lines of a
// family, and what promtool says of the text.
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace metricstest {

// The body of "/metrics" on 127.0.0.1:port; empty when it is not served.
inline std::string scrape(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2);
    auto res = client.Get("/metrics");
    return res && res->status == 200 ? res->body : std::string();
}

// The series lines of an exposition that start with `prefix` (no comments), sorted.
inline std::vector<std::string> seriesLines(const std::string& body, const std::string& prefix) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find('\n', at);
        if (end == std::string::npos) end = body.size();
        if (body.compare(at, prefix.size(), prefix) == 0) lines.push_back(body.substr(at, end - at));
        at = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// What `promtool check metrics` says of the text (its lint remarks; the exit
// status aside).
inline std::string promtoolSays(const std::string& body) {
    const std::string path =
        std::filesystem::temp_directory_path() / ("metrics_" + std::to_string(::getpid()) + ".txt");
    std::ofstream(path) << body;
    std::string out;
    if (FILE* pipe = ::popen(("promtool check metrics < " + path + " 2>&1").c_str(), "r")) {
        char buffer[512];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    std::filesystem::remove(path);
    return out;
}

}  // namespace metricstest
