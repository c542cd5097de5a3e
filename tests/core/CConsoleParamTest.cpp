/*
 * Feeds argument lists to CConsoleParam and checks the UDP port it settles on. Input that gives no
 * usable port falls back to 9099 without any message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CConsoleParam.h"

namespace {

TEST(CConsoleParam, UdpPortFromTheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        int port;
    };
    // Position counts: "-v 9100" gives 9100, but "9100 x" gives 9099. The range does too: 65535 is
    // taken, while 0, -5 and 70000 fall back.
    const Case cases[] = {
        {{}, 9099},
        {{"9100"}, 9100},
        {{"abc"}, 9099},
        {{"9100", "x"}, 9099},
        {{"-v"}, 9099},
        {{"--version"}, 9099},
        {{"-v", "9100"}, 9100},
        {{"-h"}, 9099},
        {{"--port=9100"}, 9099},
        {{"99999999999"}, 9099},
        {{"70000"}, 9099},
        {{"0"}, 9099},
        {{"-5"}, 9099},
        {{"65535"}, 65535},
    };
    for (const auto& c : cases) {
        // The first entry stands for the program name. The other pointers borrow from c.args,
        // which outlives the call.
        std::vector<const char*> argv{"zelvo"};
        for (const auto& a : c.args) argv.push_back(a.c_str());
        CConsoleParam param;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        param.process(static_cast<int>(argv.size()), argv.data());
        std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        EXPECT_EQ(param.getPort(), c.port) << (c.args.empty() ? "(none)" : c.args[0]);
        EXPECT_EQ(out, "") << "nothing is printed";
    }
}

}  // namespace
