#include "web/HealthTestEmail.h"

#include "web/CommManager.h"

namespace web {

STestEmailOutcome sendTestEmail(ICommManager& comm, EmailRequest request) {
    STestEmailOutcome outcome;
    if (!comm.sendEmail(request)) {
        outcome.code = kTestEmailFailedBase + request.m_resultCode;
        outcome.message = request.m_resultMessage;
    }
    return outcome;
}

}  // namespace web
