#pragma once
// The one gate through which every outgoing frame of the service leaves. The
// frame dispatcher hands it each output frame under the dispatcher's mutex;
// the manager stamps the frame's wrappers with a sequence number and a time,
// charges those for the FPGA links to the backlog of the thread's sender
// (core/Backlog.h), fills a missing serial-line descriptor, applies the
// upgrade gate and queues
// the frame on the output thread of its channel type: the SPI thread for 10,
// the raw Ethernet thread for 11, the base thread for 1, 3-5, 7-9 and 12-19.
//
// Created (with its three threads started) by the application object and
// destroyed at process exit, which stops and joins the threads.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/FrameWrapper.h"
#include "fpga/CBaseOutputThread.h"

class CFpgaLanOutputThread;

class COutputManager {
public:
    COutputManager();
    virtual ~COutputManager();
    COutputManager(const COutputManager&) = delete;
    COutputManager& operator=(const COutputManager&) = delete;

    // Stamps the frame and queues it on its thread; a frame without thread or
    // held back by the upgrade gate is dropped.
    void setOutputBaseFrame(const OutputFramePtr& frame);
    // The thread of a channel type; none (logged) when no thread serves it.
    CBaseOutputThread* getOutputThread(int32_t channelType);
    // The raw Ethernet link's thread, made with the manager.
    CFpgaLanOutputThread* getLanOutputThread() const { return m_lan; }
    // Logs raw Ethernet wrappers shorter than the link needs; they still go.
    void updateOutputFrameControlType(const FrameWrapperPtr& sfw);
    // Gives a serial-line wrapper without descriptor the descriptor of its line.
    void fillUartFd(const FrameWrapperPtr& sfw);

private:
    std::vector<std::unique_ptr<CBaseOutputThread>> m_threads;  // base, LAN, SPI
    std::map<int32_t, CBaseOutputThread*> m_channelMap;           // built once, read-only after
    CFpgaLanOutputThread* m_lan = nullptr;
    std::string m_name = "COutputManager";
};
