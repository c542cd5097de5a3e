/*
 * Hands results to the dispatcher; each failed check drops the result silently, so callers get no
 * sign of it.
 */
#include "protocol/CFpgaToArmBaseFrame.h"

#include "core/ApplicationParts.h"
#include "core/CFrameDispatcher.h"

void CFpgaToArmBaseFrame::send(FrameWrapperPtr result) {
    if (!result || !result->data || result->bufferSize <= 0) return;
    if (!isApplicationCreated()) return;
    if (CFrameDispatcher* dispatcher = getFrameDispatcher()) dispatcher->sendRawFrame(result);
}
