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

// The file-progress record (blocks 0x78/0x79) of one job: its host's link
// and the number the record was begun with. A job writes through its ticket
// only, so once its host's next job began, or its place went to another
// host, nothing it writes lands in a record that tells of another job. No
// record (job 0) for a job that could not begin one.
struct tagSFileProgressTicket {
    tagSRequesterLink owner;
    uint64_t job = 0;
    explicit operator bool() const { return job != 0; }
};

inline tagSRequesterLink makeRequesterLink(const FrameWrapperPtr& request) {
    tagSRequesterLink link;
    if (request) {
        link.descriptor = request->descriptor;
        std::memcpy(link.peer, request->peer, sizeof link.peer);
    }
    return link;
}

// One host: the same connection, or the same UDP address and port.
inline bool sameRequester(const tagSRequesterLink& a, const tagSRequesterLink& b) {
    return a.descriptor == b.descriptor && std::memcmp(a.peer, b.peer, sizeof a.peer) == 0;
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
