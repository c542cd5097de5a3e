#pragma once
// The service's main loop in the test process with the device commands
// registered as the service has them: frames go in over real TCP and UDP,
// the upload requests the handlers queue are recorded as they are queued,
// shell lines and properties land under a temporary data root.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/CApplication.h"
#include "core/CThreadManager.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "device/CDeviceSimulatorHelper.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "platform/ShellRunner.h"
#include "protocol/CFpgaToArmFrame0a.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/MainLoopThread.h"
#include "tests/support/PtyLines.h"
#include "tests/support/TestSupport.h"

namespace devicetest {

using zelvotest::Bytes;

using hostframes::command;
using hostframes::padded;

using zelvotest::kNetworkStateRequest;

// A host connection registered for the active uploads (and known to be
// registered: the answer to a later request has come).
class UploadRecipient {
public:
    explicit UploadRecipient(int port) : m_tcp(port) {
        EXPECT_TRUE(m_tcp.send(zelvotest::hexBytes("82 00 00 15 00 00 00 00 00 00 00 00 01 00 00 00 FF 00 00 00 01")));
        EXPECT_TRUE(m_tcp.send(kNetworkStateRequest));
        // Reports of what came before (queued by earlier cases of the process)
        // may arrive first; they are not what the test waits for.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool answered = false;
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            const Bytes head = m_tcp.receive(5, std::chrono::seconds(30));
            if (head.size() < 5) break;
            // The network-state answer carries its length (47) in byte 2,
            // other frames in bytes 3-4.
            answered = head[0] == 0xEA && head[2] == 47;
            const size_t length = answered ? 47 : (head[3] | head[4] << 8);
            if (length > 5) m_tcp.receive(length - 5, std::chrono::seconds(30));
        }
        EXPECT_TRUE(answered) << "the registration was not handled";
    }

    // The next uploaded block with `code` (whole in one frame) and, when
    // asked, the frame's host serial; empty when none comes.
    Bytes uploadedBlock(uint16_t code, uint16_t* serial = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const Bytes header = m_tcp.receive(32, std::chrono::seconds(30));
            if (header.size() < 32 || header[0] != 0xF8) return {};
            const size_t length = header[3] | header[4] << 8;
            const Bytes data = length > 32 ? m_tcp.receive(length - 32, std::chrono::seconds(30)) : Bytes{};
            if (data.size() >= 8 && data[0] == 0xAB && data[4] == uint8_t(code) && data[5] == code >> 8) {
                if (serial) *serial = static_cast<uint16_t>(header[13] | header[14] << 8);
                return data;
            }
        }
        return {};
    }
    bool receivesBlock(uint16_t code) { return !uploadedBlock(code).empty(); }

private:
    zelvotest::TcpHostClient m_tcp;
};

class DeviceLoop : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // No power-on load in these tests: its bridge set-up runs the same shell lines as a network change.
        const auto frozen = std::chrono::steady_clock::now();
        CFpgaToArmFrame0a::setClockForTesting([frozen] { return frozen; });
    }
    static void TearDownTestSuite() { CFpgaToArmFrame0a::setClockForTesting(nullptr); }

    void SetUp() override {
        // The device as a host meets its setters: ready, its power-on load done
        // (there is none here; a case may take readiness away).
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            m_wasReady = CDeviceSimulatorHelper::getInstance()->isDeviceParamReady();
            CDeviceSimulatorHelper::getInstance()->setDeviceParamReady(true);
        }
        // The save thread outlives the cases: what earlier ones queued is not this case's to see.
        if (CSaveProcessorParamThread* save = getThreadManager()->getSaveParamThread()) save->takeSaveRequests();
        upload = getThreadManager()->getActiveUploadThread();
        ASSERT_NE(upload, nullptr);
        upload->setQueueObserverForTesting([this](const tagSUploadBlock& r) {
            std::lock_guard<std::mutex> lock(mutex);
            uploads.push_back(r);
            cond.notify_all();
        });
    }
    void TearDown() override {
        if (upload) upload->setQueueObserverForTesting(nullptr);
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->setDeviceParamReady(m_wasReady);
    }

    // Sends `frame` and a network-state request behind it; returns what came
    // back before the request's 47-byte answer: the service is done with the frame.
    Bytes exchange(const Bytes& frame) { return zelvotest::exchange(tcp, frame); }
    // The same in one write, back as soon as the request's answer is in (the
    // table tests send hundreds): what the service sends after it is the next read's.
    Bytes quickExchange(const Bytes& frame) {
        Bytes out = frame;
        out.insert(out.end(), kNetworkStateRequest.begin(), kNetworkStateRequest.end());
        EXPECT_TRUE(tcp.send(out));
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            Bytes more = tcp.receive(1, std::chrono::seconds(1));
            if (more.empty()) continue;
            const Bytes rest = tcp.receiveFor(std::chrono::milliseconds(0));
            got.insert(got.end(), more.begin(), more.end());
            got.insert(got.end(), rest.begin(), rest.end());
            if (zelvotest::cutAtNetworkState(tcp, got)) return got;
        }
        ADD_FAILURE() << "no network-state answer";
        return {};
    }

    // The upload requests queued so far (one per block code), other than the
    // start-up progress (0x80, and 0x60 from the device itself when it
    // became ready). Entry points record their requests as they queue them.
    std::vector<tagSUploadBlock> uploadsSoFar() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<tagSUploadBlock> out;
        for (auto& r : uploads) {
            const bool startupProgress =
                r.isProtocolBlock && (r.aProtocolBlock == 0x80 || (r.aProtocolBlock == 0x60 && r.hostSerial == 0));
            if (!startupProgress) out.push_back(r);
        }
        uploads.clear();
        return out;
    }

    // The block codes of `requests`, in order.
    static std::vector<uint16_t> codesOf(const std::vector<tagSUploadBlock>& requests) {
        std::vector<uint16_t> codes;
        for (auto& r : requests)
            if (r.isProtocolBlock) codes.push_back(r.aProtocolBlock);
        return codes;
    }

    // Waits until a request for `code` was queued.
    bool waitForUpload(uint16_t code) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::seconds(30), [&] {
            for (auto& r : uploads)
                if (r.isProtocolBlock && r.aProtocolBlock == code) return true;
            return false;
        });
    }

    // The recorded shell lines that touch the bridge.
    static std::vector<std::string> bridgeCommands() {
        std::vector<std::string> out;
        for (auto& line : platform::recordedCommands())
            if (line.find("br0") != std::string::npos) out.push_back(line);
        return out;
    }

    // A suite that sets this gets pseudo-terminals as the cascade and
    // front-panel lines (made before the loop opens the lines).
    static inline bool s_serialLines = false;
    std::unique_ptr<zelvotest::PtyLine> serialLine(const char* fixedPath) {
        return s_serialLines ? std::make_unique<zelvotest::PtyLine>(root.path(), fixedPath) : nullptr;
    }

    zelvotest::TempRoot root;
    std::unique_ptr<zelvotest::PtyLine> cascadeLine = serialLine("/dev/ttyS0");
    std::unique_ptr<zelvotest::PtyLine> frontLine = serialLine("/dev/ttyS6");
    zelvotest::MainLoopThread loop;
    zelvotest::TcpHostClient tcp{loop.tcpPort()};
    CActiveUploadDataThread* upload = nullptr;

    std::mutex mutex;
    std::condition_variable cond;
    std::vector<tagSUploadBlock> uploads;

private:
    bool m_wasReady = false;

};

}  // namespace devicetest
