#include "core/TcpLookAhead.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace zelvo {

std::span<const std::uint8_t> copyStreamAhead(const STcpClientContext& c, std::vector<std::uint8_t>& ahead) {
    const int fd = bufferevent_getfd(c.bev);
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
    const std::size_t held = c.writePos - c.cutEnd;
    bufferevent_lock(c.bev);
    evbuffer* input = bufferevent_get_input(c.bev);
    const std::size_t taken = evbuffer_get_length(input);
    if (ahead.size() < held + taken + static_cast<std::size_t>(queued))
        ahead.resize(held + taken + static_cast<std::size_t>(queued));
    std::copy_n(c.buffer.begin() + static_cast<std::ptrdiff_t>(c.cutEnd), held, ahead.begin());
    if (taken > 0) evbuffer_copyout(input, ahead.data() + held, taken);
    bufferevent_unlock(c.bev);
    std::size_t looked = held + taken;
    if (queued > 0) {
        const ssize_t n = ::recv(fd, ahead.data() + looked, static_cast<std::size_t>(queued), MSG_PEEK | MSG_DONTWAIT);
        looked += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    }
    return std::span<const std::uint8_t>(ahead.data(), looked);
}

TcpLookAhead::SLook TcpLookAhead::look(STcpClientContext& c, std::int64_t nowNs) {
    SLook result;
    result.waitNs = std::max(aheadLookWaitNs(nowNs, c.lastAheadLookNs), m_budget.waitNs(nowNs));
    if (result.waitNs > 0) return result;
    c.lastAheadLookNs = nowNs;
    const std::span<const std::uint8_t> ahead = copyStreamAhead(c, m_scratch);
    m_budget.spend(nowNs, ahead.size());
    result.heartbeats = freshHeartbeatsAhead(countHeartbeatsAhead(ahead, c.skipOwed), c.heartbeatsAhead);
    return result;
}

}  // namespace zelvo
