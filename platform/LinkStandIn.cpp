/*
 * Takes a frame's size in place of a link, adding it to running counts and logging it.
 */
#include "platform/LinkStandIn.h"

#include <spdlog/spdlog.h>

namespace platform {

LinkStandIn::LinkStandIn(std::string name) : m_name(std::move(name)) {}

void LinkStandIn::accept(std::size_t size) {
    m_frames.fetch_add(1);
    m_bytes.fetch_add(size);
    spdlog::debug("{} stand-in: took {} bytes", m_name, size);
}

}  // namespace platform
