#pragma once
// The turns of the senders whose frames wait on one slot of the raw Ethernet
// link. A host that changes settings faster than the link sends fills its
// slot; another host's setting should not wait behind all of that. Each
// pending plain frame gets a round, counted in wrappers as the link sends
// them: its sender's last round, or, when nothing of its sender waits, the
// one the link took last, plus its own length. A sender's share of the link
// so goes by what it sends, not by how many frames: a short setting is due
// ahead of the long frames of many senders, not behind one of each. A new
// frame goes ahead of other senders' frames of later rounds,
// so the senders take turns; but never ahead
// of a frame of its own sender, of a frame without a round (one that is not a
// plain write, or jumped to the front), nor of a frame it does not commute
// with. So each sender's frames keep their order, and the FPGA meets every
// frame that is not a plain write, and ends, as sending every frame in order
// leaves it.
//
// A sender here is its lane (BacklogSender::lane): the connections of one
// address take turns as one host.
//
// Two frames commute when neither writes where the other does. A parameter
// with an address (platform/FpgaParamAddress.h) writes that address; one
// without is taken to write wherever its command writes; receiving-card data
// (a transparent frame) writes the cards, where all card data writes; any
// other frame that is not a parameter, or that leaves a batch open, writes
// everywhere.
//
// Not thread-safe: the owner's queue mutex guards it.
#include <bitset>
#include <cstdint>
#include <map>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "fpga/CPendingWrites.h"
#include "fpga/OutputFrameTypes.h"

class CLinkTurns {
public:
    // Board type, chip index, slot.
    using SlotKey = std::tuple<uint8_t, uint8_t, uint16_t>;

    // Where the plain frame `frame`, queued now, goes in its slot's list:
    // the position to insert it before. Notes its round. `yields`: what the
    // link takes off other senders' pending frames when it sends `frame`.
    OutputFrameList::iterator place(const SlotKey& key, OutputFrameList& slotFrames, const COutputBaseFrame& frame,
                                    const CPendingWrites::STakeOver& yields);
    // Whether the plain frame `frame`, queued now, may stand where `at`
    // stands, a frame of its own sender it takes over whole: it may go ahead
    // of every frame behind `at` (each has a round and may be passed, as
    // place() judges). If so, it takes `at`'s round (the caller puts it in
    // `at`'s place and forgets `at`).
    bool takePlace(const OutputFrameList& slotFrames, OutputFrameList::const_iterator at,
                   const COutputBaseFrame& frame, const CPendingWrites::STakeOver& yields);
    // The frame left its slot for the link.
    void taken(const SlotKey& key, const COutputBaseFrame& frame);
    // The frame left its slot unsent.
    void forget(const COutputBaseFrame& frame);
    // Some of the frame's wrappers were taken out: it writes less.
    void writesTaken(const COutputBaseFrame& frame);
    // Nothing waits on the slot: its rounds start again.
    void slotEmptied(const SlotKey& key);
    void clear();

private:
    struct SFootprint {
        bool everywhere = false;
        std::bitset<256> commands;       // every command it writes
        std::bitset<256> wholeCommands;  // commands it writes without an address
        std::vector<uint64_t> places;    // its addresses' hashes, sorted
    };
    struct STurn {
        const void* sender = nullptr;
        uint64_t round = 0;
        SFootprint footprint;
    };
    struct SRounds {
        uint64_t passed = 0;  // the round of the last frame the link took
        std::unordered_map<const void*, uint64_t> last;
    };

    // Of the frame's wrappers but those in `without`.
    static SFootprint footprintOf(const COutputBaseFrame& frame,
                                  const std::vector<const _stFrameWrapper*>& without = {});
    static bool commute(const SFootprint& a, const SFootprint& b);
    // Whether `frame` may go ahead of `earlier`, whose footprint is `theirs`.
    static bool mayPass(const SFootprint& ours, const COutputBaseFrame& earlier, const SFootprint& theirs,
                        const CPendingWrites::STakeOver& yields);

    std::unordered_map<const COutputBaseFrame*, STurn> m_turns;
    std::map<SlotKey, SRounds> m_rounds;
};
