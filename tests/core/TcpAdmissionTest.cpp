// Which newcomers the host port takes: below both caps, or once ended
// connections made room or one of them gave its place; one address at its
// cap, or with too many of its connections on their way out none of which
// can give its place, is turned away while others are still taken;
// connections on their way out hold no place in all either.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/TcpAdmission.h"

// A namespace of its own: the unity build joins every file of the folder.
namespace tcp_admission_test {

using zelvo::ETcpAdmission;

namespace {

constexpr std::size_t kMax = 12, kLeaving = 8, kPerAddress = 3, kLeavingPerAddress = 3;

// Connections by address: live ones holding places, those on their way out,
// of these the ones that only linger (a room-making frees them) and those
// whose frames could all be kept to run without their socket (one gives its
// place to a newcomer).
struct Places final : zelvo::ITcpPlaces {
    std::map<std::string, std::size_t> held, leaving, lingering, givable;
    std::vector<std::optional<std::string>> roomMadeFor, givenBy;

    std::size_t taken() override {
        std::size_t all = 0;
        for (const auto& [address, count] : held) all += count;
        for (const auto& [address, count] : leaving) all += count;
        return all;
    }
    zelvo::STcpAddressPlaces takenInAll() override {
        zelvo::STcpAddressPlaces all;
        for (const auto& [address, count] : held) all.held += count;
        for (const auto& [address, count] : leaving) all.leaving += count;
        return all;
    }
    zelvo::STcpAddressPlaces takenBy(const std::string& address) override {
        return {held[address], leaving[address]};
    }
    void makeRoom(const char* address) override {
        roomMadeFor.push_back(address ? std::optional<std::string>(address) : std::nullopt);
        for (auto& [each, count] : lingering) {
            if (address && each != address) continue;
            leaving[each] -= count;
            count = 0;
        }
    }
    bool giveEndedPlace(const char* address) override {
        // Without an address, the one with the most on their way out gives.
        std::string from = address ? address : "";
        for (const auto& [each, count] : leaving)
            if (!address && (from.empty() || count > leaving[from])) from = each;
        givenBy.push_back(address ? std::optional<std::string>(address) : std::nullopt);
        if (givable[from] == 0) return false;
        --givable[from];
        --leaving[from];
        return true;
    }
};

}  // namespace

TEST(TcpAdmission, ANewcomerIsTakenBelowEveryBoundOrOnceEndedConnectionsMadeRoom) {
    const std::string a = "10.0.0.1", b = "10.0.0.2", c = "10.0.0.3", d = "10.0.0.4";
    using Count = std::map<std::string, std::size_t>;
    using Room = std::vector<std::optional<std::string>>;
    struct Case {
        const char* name;
        Count held, leaving, lingering;
        ETcpAdmission result;
        Room roomMadeFor;
        Count givable = {};
        Room givenBy = {};
    };
    const Case cases[] = {
        {"room everywhere", {{a, 2}, {b, 1}}, {}, {}, ETcpAdmission::Taken, {}},
        {"its address at the cap", {{a, 3}, {b, 1}}, {}, {}, ETcpAdmission::AddressPlacesTaken, {a}},
        {"its address at the cap, others of it ended", {{a, 3}}, {{a, 2}}, {{a, 2}},
         ETcpAdmission::AddressPlacesTaken, {a}},
        {"another address at its cap", {{a, 0}, {b, 3}}, {}, {}, ETcpAdmission::Taken, {}},
        // A host that closed all it had and connects again at once.
        {"every one of its address on its way out", {}, {{a, 3}}, {}, ETcpAdmission::Taken, {}},
        {"its places and those on their way out at their bound", {{a, 3}}, {{a, 3}}, {},
         ETcpAdmission::AddressPlacesTaken, {a}},
        {"on their way out past the bound, few places held", {{a, 1}}, {{a, 5}}, {},
         ETcpAdmission::AddressEndingFull, {a}, {}, {a}},
        {"on their way out past the bound, one lingers", {{a, 1}}, {{a, 5}}, {{a, 1}}, ETcpAdmission::Taken, {a}},
        {"on their way out one below the bound", {{a, 2}}, {{a, 3}}, {}, ETcpAdmission::Taken, {}},
        {"another address's on their way out", {{a, 1}, {b, 1}}, {{a, 2}, {b, 5}}, {}, ETcpAdmission::Taken, {}},
        {"another address's ended ones make no room for it", {{a, 1}}, {{a, 5}, {b, 2}}, {{b, 2}},
         ETcpAdmission::AddressEndingFull, {a}, {}, {a}},
        // Hosts that connect per command: the table is full of connections
        // that ended, whose frames still run; they hold no place.
        {"the table full, one of them ended", {{a, 2}, {b, 3}, {c, 3}, {d, 3}}, {{b, 1}}, {},
         ETcpAdmission::Taken, {}},
        {"the table full, most of them ended", {{b, 3}, {c, 3}}, {{a, 2}, {d, 4}}, {}, ETcpAdmission::Taken, {}},
        {"every place held by a live connection", {{a, 2}, {b, 3}, {c, 3}, {d, 3}, {"10.0.0.5", 1}}, {{b, 1}}, {{b, 1}},
         ETcpAdmission::AllPlacesTaken, {}},
        {"those ended at their bound in all, one lingers", {{b, 3}, {c, 3}, {d, 3}}, {{a, 2}, {b, 3}, {c, 3}},
         {{c, 1}}, ETcpAdmission::Taken, {std::nullopt}},
        {"those ended at their bound in all, none lingers", {{b, 3}, {c, 3}, {d, 3}}, {{a, 2}, {b, 3}, {c, 3}},
         {}, ETcpAdmission::AllEndingFull, {std::nullopt}, {}, {std::nullopt}},
        // Few live hosts, each address under its own bound: those ended still
        // have their bound in all, however many places are free.
        {"few live, those ended at their bound in all", {{b, 1}}, {{b, 2}, {c, 3}, {d, 3}}, {},
         ETcpAdmission::AllEndingFull, {std::nullopt}, {}, {std::nullopt}},
        {"the table full and its address past the bound, its own ended", {{a, 1}, {b, 3}, {c, 3}}, {{a, 5}},
         {{a, 1}}, ETcpAdmission::Taken, {a}},
        // Per-command hosts whose ended connections' frames still wait: one
        // of them gives its place, its frames kept to run.
        {"on their way out past the bound, one can give its place", {{a, 1}}, {{a, 5}}, {}, ETcpAdmission::Taken,
         {a}, {{a, 1}}, {a}},
        {"every one of its address on its way out, at the bound", {}, {{a, 6}}, {}, ETcpAdmission::Taken, {a},
         {{a, 6}}, {a}},
        {"on their way out past the bound, none can give", {{a, 1}}, {{a, 5}}, {}, ETcpAdmission::AddressEndingFull,
         {a}, {{a, 0}}, {a}},
        {"another address's ended ones give no place for it", {{a, 1}}, {{a, 5}, {b, 2}}, {},
         ETcpAdmission::AddressEndingFull, {a}, {{b, 2}}, {a}},
        {"its live ones at the cap, ended ones could give", {{a, 3}}, {{a, 3}}, {}, ETcpAdmission::AddressPlacesTaken,
         {a}, {{a, 3}}},
        {"those ended at their bound in all, the address with most gives", {{b, 3}, {c, 3}, {d, 3}},
         {{a, 2}, {b, 3}, {c, 3}}, {}, ETcpAdmission::Taken, {std::nullopt}, {{b, 1}}, {std::nullopt}},
        {"those ended at their bound in all, the address with most cannot give", {{b, 3}, {c, 3}, {d, 3}},
         {{a, 2}, {b, 3}, {c, 3}}, {}, ETcpAdmission::AllEndingFull, {std::nullopt}, {{a, 2}}, {std::nullopt}},
        {"every place held by a live connection, ended ones could give", {{a, 2}, {b, 3}, {c, 3}, {d, 3}, {"10.0.0.5", 1}},
         {{b, 1}}, {}, ETcpAdmission::AllPlacesTaken, {}, {{b, 1}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        zelvo::TcpAdmission admission(kMax, kLeaving, kPerAddress, kLeavingPerAddress);
        Places places;
        places.held = k.held;
        places.leaving = k.leaving;
        places.lingering = k.lingering;
        places.givable = k.givable;
        EXPECT_EQ(admission.admit(places, a), k.result);
        EXPECT_EQ(places.roomMadeFor, k.roomMadeFor);
        EXPECT_EQ(places.givenBy, k.givenBy);
    }
}

}  // namespace tcp_admission_test
