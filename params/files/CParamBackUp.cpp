#include "params/files/CParamBackUp.h"

#include <spdlog/spdlog.h>

#include <exception>

CParamBackUp::CParamBackUp() : CBaseThread(&CParamBackUp::threadBody, this, "CParamBackUp") {}

CParamBackUp::~CParamBackUp() { stop(); }

void CParamBackUp::stop() {
    m_running = false;
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_cond.notify_all();
    CBaseThread::stop();
}

void CParamBackUp::queueJob(std::string name, Job job) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.emplace_back(std::move(name), std::move(job));
    }
    m_cond.notify_one();
}

void CParamBackUp::threadBody(void* self) { static_cast<CParamBackUp*>(self)->runNextJob(); }

void CParamBackUp::runNextJob() {
    std::pair<std::string, Job> job;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this] { return !m_running || !m_jobs.empty(); });
        if (!m_running) return;
        job = std::move(m_jobs.front());
        m_jobs.pop_front();
    }
    spdlog::info("CParamBackUp/{} {} start", __func__, job.first);
    try {
        job.second();
    } catch (const std::exception& e) {
        spdlog::error("CParamBackUp/{} {} failed: {}", __func__, job.first, e.what());
        return;
    }
    spdlog::info("CParamBackUp/{} {} end", __func__, job.first);
}
