#pragma once
// Where the answers and reports of a job go: the descriptor and peer of the
// host request that started it, copied as they are (all zero for jobs the
// device starts itself).
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/FrameWrapper.h"

#pragma pack(push, 1)
struct tagSRequesterLink {
    int64_t descriptor = 0;
    uint8_t peer[16] = {};
};
static_assert(sizeof(tagSRequesterLink) == 24);
#pragma pack(pop)

inline tagSRequesterLink makeRequesterLink(const FrameWrapperPtr& request) {
    tagSRequesterLink link;
    if (request) {
        link.descriptor = request->descriptor;
        std::memcpy(link.peer, request->peer, sizeof link.peer);
    }
    return link;
}

// One frame of a job's answer, addressed to its requester.
inline FrameWrapperPtr makeAnswerWrapper(const std::vector<uint8_t>& bytes, int32_t channelType,
                                         const tagSRequesterLink& link, const char* debug) {
    FrameWrapperPtr frame = makeFrameWrapper(true);
    frame->assignData(bytes.data(), bytes.size());
    frame->channelType = channelType;
    frame->descriptor = link.descriptor;
    std::memcpy(frame->peer, link.peer, sizeof link.peer);
    frame->debug = debug;
    return frame;
}

// A wrapper that names the requester again, for the uploads of a job that
// kept only the record; none for an all-zero record.
inline FrameWrapperPtr makeRequesterFrame(const tagSRequesterLink& link) {
    static constexpr uint8_t kNoPeer[sizeof link.peer] = {};
    if (link.descriptor == 0 && std::memcmp(link.peer, kNoPeer, sizeof kNoPeer) == 0) return nullptr;
    auto frame = std::make_shared<_stFrameWrapper>();
    frame->descriptor = link.descriptor;
    std::memcpy(frame->peer, link.peer, sizeof link.peer);
    return frame;
}
