/*
 * Sends test mails and turns their results into codes, either in the calling thread or as jobs
 * with a thread each.
 */
#include "web/HealthTestEmail.h"

#include "web/CommManager.h"

namespace web {

STestEmailOutcome testEmailOutcome(bool sent, const EmailRequest& request) {
    STestEmailOutcome outcome;
    if (!sent) {
        // Result code 3, for example, gives 50003.
        outcome.code = kTestEmailFailedBase + request.m_resultCode;
        outcome.message = request.m_resultMessage;
    }
    return outcome;
}

STestEmailOutcome sendTestEmail(ICommManager& comm, EmailRequest request) {
    const bool sent = comm.sendEmail(request);
    return testEmailOutcome(sent, request);
}

static_assert(CTestEmailJobs::kMaxRunning == 4, "kTestEmailAllBusyText names the bound");

CTestEmailJobs::~CTestEmailJobs() { stop(); }

void CTestEmailJobs::reapFinished() {
    for (auto it = m_jobs.begin(); it != m_jobs.end();) {
        if (!it->finished) {
            ++it;
            continue;
        }
        // The thread sets finished as its last step under the mutex, so this join is short.
        if (it->thread.joinable()) it->thread.join();
        it = m_jobs.erase(it);
    }
}

CTestEmailJobs::EStart CTestEmailJobs::start(const std::string& userId, EmailRequest request, Done done) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Reaped first, so finished jobs count towards neither limit.
    reapFinished();
    if (m_stopped) return EStart::Stopped;
    for (const auto& job : m_jobs) {
        if (job.userId == userId) return EStart::UserBusy;
    }
    if (m_jobs.size() >= kMaxRunning) return EStart::AllBusy;
    SJob& job = m_jobs.emplace_back();
    job.userId = userId;
    job.sender = std::make_shared<CEmailSender>();
    // Capturing &job is sound because list nodes keep their address, even through the swap in
    // stop().
    job.thread = std::thread([this, &job, sender = job.sender, request = std::move(request),
                              done = std::move(done)]() mutable {
        const bool sent = sender->send(request);
        // Called without the mutex while the job still counts as running, so start() for this user
        // from here gives UserBusy.
        done(testEmailOutcome(sent, request));
        std::lock_guard<std::mutex> lock(m_mutex);
        job.finished = true;
    });
    return EStart::Started;
}

void CTestEmailJobs::stop() {
    std::list<SJob> jobs;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
        for (auto& job : m_jobs) job.sender->cancel();
        // Joined outside the lock, because each thread needs the mutex to set finished.
        jobs.swap(m_jobs);
    }
    for (auto& job : jobs) {
        if (job.thread.joinable()) job.thread.join();
    }
}

}  // namespace web
