#pragma once
// Frames the service could send to the host unasked. No channel leads to them
// by name (the factory never forms an "CArmToHost" name); they exist only when
// asked for by name. Each answers nothing.
#include "protocol/CBaseFrame.h"

#define ZELVO_ARM_TO_HOST_FRAME(Name)                                  \
    class Name : public CArmToHostBaseFrame {                          \
    public:                                                            \
        using CArmToHostBaseFrame::CArmToHostBaseFrame;                \
        std::list<FrameWrapperPtr> process() override { return {}; } \
    }

ZELVO_ARM_TO_HOST_FRAME(CArmToHostFrame00);
ZELVO_ARM_TO_HOST_FRAME(CArmToHostFrame00ef);
ZELVO_ARM_TO_HOST_FRAME(CArmToHostFrame00F1);
ZELVO_ARM_TO_HOST_FRAME(CArmToHostFrame00F2);
ZELVO_ARM_TO_HOST_FRAME(CArmToHostFrame00F3);
ZELVO_ARM_TO_HOST_FRAME(CArmToHostFrame00F4);
ZELVO_ARM_TO_HOST_FRAME(CArmToHostFrame00F5);

#undef ZELVO_ARM_TO_HOST_FRAME
