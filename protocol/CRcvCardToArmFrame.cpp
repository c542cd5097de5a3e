/*
 * Registers the receiving-card report class under its name and passes results that carry data to
 * the frame dispatcher, dropping them when no application or dispatcher exists.
 */
#include "protocol/CRcvCardToArmFrame.h"

#include "core/ApplicationParts.h"
#include "core/CFrameDispatcher.h"
#include "protocol/CClassRegistry.h"

ZELVO_REGISTER_CLASS(CRcvCardToArmFrame08);

void CRcvCardToArmBaseFrame::send(FrameWrapperPtr result) {
    if (!result || !result->data || result->bufferSize <= 0) return;
    if (!isApplicationCreated()) return;
    if (CFrameDispatcher* dispatcher = getFrameDispatcher()) dispatcher->sendRawFrame(result);
}
