// Commands given while the main board is out: once the board is back and the
// link quiet, a restart on the saved package writes nothing the FPGA does not
// hold already (the screen controls aside), against the built `zelvo`.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/FpgaParamAddress.h"
#include "tests/commands/group10/FpgaFrameLogFollower.h"
#include "tests/commands/group10/FpgaServiceState.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/RunningService.h"

using zelvotest::Bytes;

namespace {

class FpgaStateRestart : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start()) << service.output();
        log = std::make_unique<group10test::FpgaFrameLogFollower>(service.root().path());
    }

    void send(uint32_t code, const Bytes& payload) {
        zelvotest::TcpHostClient host = service.connect();
        zelvotest::exchange(host, hostframes::command(code, payload));
    }
    // Pulls the main board (false) or plugs it back (true), seen by the service.
    void mainBoard(bool present) {
        const size_t mark = service.mark();
        ASSERT_TRUE(group10test::setMainBoardPresent(service.root().path(), present));
        ASSERT_TRUE(service.waitForOutputSince(
            mark, present ? "board insert,slot = 16,boardType = 24!" : "board pullout,slot = 0x10"))
            << service.outputSince(mark);
    }
    // The places a restart writes anew, one a line.
    std::string anewAtRestart() {
        std::vector<std::string> anew;
        group10test::restartAndCompare(service, *log, fpga, anew);
        std::string out;
        for (const std::string& place : anew) out += place + "\n";
        return out;
    }

    zelvotest::RestartableService service;
    std::unique_ptr<group10test::FpgaFrameLogFollower> log;
    platform::FpgaParamState fpga;
};

}  // namespace

TEST_F(FpgaStateRestart, AllOutputPortsDisabledWhileTheMainBoardIsOutReachItOnceItIsBack) {
    mainBoard(false);
    if (HasFatalFailure()) return;
    // Every output port of the device, those of the board that is out too.
    send(0x0b3401, {1});
    mainBoard(true);
    if (HasFatalFailure()) return;
    EXPECT_EQ(anewAtRestart(), "") << "a start writes anew";
}
