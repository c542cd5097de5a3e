#include "fpga/CLinkTurns.h"

#include <algorithm>
#include <iterator>

#include "core/Backlog.h"
#include "core/FrameWrapper.h"
#include "fpga/COutputBaseFrame.h"
#include "fpga/FpgaParamFrame.h"
#include "platform/FpgaParamAddress.h"

namespace {

// The footprint's command of receiving-card data: its own command byte (to
// the main board), so a parameter of that command, were there one, would not
// pass it either.
constexpr uint8_t kCardData = 0xCC;

uint64_t hashOfPlace(const platform::FrameBytes& address, const _stFrameWrapper& sfw) {
    uint64_t hash = platform::hashParamAddress(address);
    for (const uint64_t part : {uint64_t{sfw.slot}, uint64_t{sfw.boardType}, uint64_t{sfw.chipIdx}})
        hash = (hash ^ part) * 0x100000001b3ULL;
    return hash;
}

bool sharePlace(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (*i == *j) return true;
        if (*i < *j) {
            ++i;
        } else {
            ++j;
        }
    }
    return false;
}

}  // namespace

CLinkTurns::SFootprint CLinkTurns::footprintOf(const COutputBaseFrame& frame,
                                               const std::vector<const _stFrameWrapper*>& without) {
    SFootprint footprint;
    std::map<uint16_t, int> open;
    for (const FrameWrapperPtr& sfw : frame.getFrameWrappers()) {
        if (!sfw || std::find(without.begin(), without.end(), sfw.get()) != without.end()) continue;
        if (const std::optional<SLanBatchFrame> batch = lanBatchFrameOf(*sfw)) {
            open[batch->number] += batch->start ? 1 : -1;
            continue;
        }
        if (sfw->controlType == FrameControlType_TRANSPARENT_RCV) {
            // Receiving-card data writes the cards, no FPGA parameter: it keeps
            // its order among card data only. A screen's make and delete send
            // it; taken to write everywhere, it held every other host's setting.
            footprint.commands.set(kCardData);
            footprint.wholeCommands.set(kCardData);
            continue;
        }
        const std::optional<uint8_t> command =
            sfw->controlType == FrameControlType_UNKNOWN ? platform::paramCommandOf(sfw->bytes()) : std::nullopt;
        if (!command) {
            footprint.everywhere = true;
            return footprint;
        }
        footprint.commands.set(*command);
        if (const std::optional<platform::FrameBytes> address = platform::paramAddressOf(sfw->bytes())) {
            footprint.places.push_back(hashOfPlace(*address, *sfw));
        } else {
            footprint.wholeCommands.set(*command);
        }
    }
    footprint.everywhere = std::any_of(open.begin(), open.end(), [](const auto& entry) { return entry.second != 0; });
    std::sort(footprint.places.begin(), footprint.places.end());
    return footprint;
}

bool CLinkTurns::commute(const SFootprint& a, const SFootprint& b) {
    if (a.everywhere || b.everywhere) return false;
    if ((a.wholeCommands & b.commands).any() || (b.wholeCommands & a.commands).any()) return false;
    return !sharePlace(a.places, b.places);
}

bool CLinkTurns::mayPass(const SFootprint& ours, const COutputBaseFrame& earlier, const SFootprint& theirs,
                         const CPendingWrites::STakeOver& yields) {
    if (commute(theirs, ours)) return true;
    // Its writes where ours go too leave the queue when ours is sent.
    if (std::find(yields.frames.begin(), yields.frames.end(), &earlier) != yields.frames.end()) return true;
    const auto some = yields.writes.find(&earlier);
    return some != yields.writes.end() && commute(footprintOf(earlier, some->second), ours);
}

OutputFrameList::iterator CLinkTurns::place(const SlotKey& key, OutputFrameList& slotFrames,
                                            const COutputBaseFrame& frame, const CPendingWrites::STakeOver& yields) {
    STurn turn;
    turn.sender = frame.senderLane();
    // A frame's round is where its sender's turns would end were the link
    // shared out wrapper by wrapper: the sender's last round (or, with
    // nothing of it left waiting, the round the link passed) plus the
    // frame's length, so a host with large frames waiting takes no more of
    // the link per turn than one with small ones, and a short setting goes
    // ahead of the long frames of many senders, not behind one of each.
    // Lengths count double: a sender with nothing left waiting ends one
    // short of a waiting sender's frame of the same length.
    SRounds& rounds = m_rounds[key];
    const auto [last, fresh] = rounds.last.try_emplace(turn.sender, 0);
    const uint64_t length = 2 * std::max<uint64_t>(1, frame.getFrameWrappers().size());
    turn.round = !fresh && last->second > rounds.passed ? last->second + length : rounds.passed + length - 1;
    last->second = turn.round;
    turn.footprint = footprintOf(frame);
    auto at = slotFrames.end();
    while (at != slotFrames.begin()) {
        const auto before = std::prev(at);
        const auto found = *before ? m_turns.find(before->get()) : m_turns.end();
        if (found == m_turns.end()) break;
        const STurn& other = found->second;
        if (other.sender == turn.sender || other.round <= turn.round ||
            !mayPass(turn.footprint, **before, other.footprint, yields))
            break;
        at = before;
    }
    m_turns.emplace(&frame, std::move(turn));
    return at;
}

bool CLinkTurns::takePlace(const OutputFrameList& slotFrames, OutputFrameList::const_iterator at,
                           const COutputBaseFrame& frame, const CPendingWrites::STakeOver& yields) {
    const auto held = *at ? m_turns.find(at->get()) : m_turns.end();
    if (held == m_turns.end() || held->second.sender != frame.senderLane()) return false;
    SFootprint footprint = footprintOf(frame);
    for (auto behind = std::next(at); behind != slotFrames.end(); ++behind) {
        const auto found = *behind ? m_turns.find(behind->get()) : m_turns.end();
        if (found == m_turns.end() || !mayPass(footprint, **behind, found->second.footprint, yields)) return false;
    }
    STurn turn{held->second.sender, held->second.round, std::move(footprint)};
    m_turns.erase(held);
    m_turns.emplace(&frame, std::move(turn));
    return true;
}

void CLinkTurns::taken(const SlotKey& key, const COutputBaseFrame& frame) {
    const auto found = m_turns.find(&frame);
    if (found == m_turns.end()) return;
    SRounds& rounds = m_rounds[key];
    rounds.passed = std::max(rounds.passed, found->second.round);
    m_turns.erase(found);
}

void CLinkTurns::forget(const COutputBaseFrame& frame) { m_turns.erase(&frame); }

void CLinkTurns::writesTaken(const COutputBaseFrame& frame) {
    if (const auto found = m_turns.find(&frame); found != m_turns.end()) found->second.footprint = footprintOf(frame);
}

void CLinkTurns::slotEmptied(const SlotKey& key) { m_rounds.erase(key); }

void CLinkTurns::clear() {
    m_turns.clear();
    m_rounds.clear();
}
