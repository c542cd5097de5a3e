// Registration of the frame bases and the arm-to-host frames.
#include "protocol/ArmToHostFrames.h"
#include "protocol/CBaseFrame.h"
#include "protocol/CClassRegistry.h"

// The host-to-arm group classes 00, 01, 04, 0b and 10 are absent from this list because
// HostGroupFrames.cpp registers them beside their own methods.
ZELVO_REGISTER_CLASS(CBaseFrame);
ZELVO_REGISTER_CLASS(CArmToHostBaseFrame);
ZELVO_REGISTER_CLASS(CArmToHostFrame00);
ZELVO_REGISTER_CLASS(CArmToHostFrame00ef);
ZELVO_REGISTER_CLASS(CArmToHostFrame00F1);
ZELVO_REGISTER_CLASS(CArmToHostFrame00F2);
ZELVO_REGISTER_CLASS(CArmToHostFrame00F3);
ZELVO_REGISTER_CLASS(CArmToHostFrame00F4);
ZELVO_REGISTER_CLASS(CArmToHostFrame00F5);
